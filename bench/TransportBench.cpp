// Loopback TCP through the phone transport (frames per second at 100 bytes, MB/s at
// 31,680 bytes, the size of an OTA chunk), in both directions, with a raw blocking
// send/recv loop over the same loopback in the same run as the anchor.
//
// Each iteration moves a batch of frames and waits until the far side has all of them.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/MainEventLoop.h"
#include "interapp/MessageFraming.h"
#include "phone-tcp/TcpSocketTransportFactory.h"

using namespace velmora::quillwren;

namespace {

size_t batchFor(size_t payloadSize) { return payloadSize <= 1024 ? 512 : 32; }

class Listener {
 public:
  Listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(m_fd); }
  int port() const { return m_port; }
  int accept() const { return ::accept(m_fd, nullptr, nullptr); }

 private:
  int m_fd;
  int m_port;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

void sendAll(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads frames the way the transport does (header, then exactly the body) and counts them.
void countFrames(int fd, std::atomic<uint64_t>& frames) {
  std::vector<uint8_t> body;
  uint8_t header[kFrameHeaderSize];
  while (bench::recvExactly(fd, header, sizeof header)) {
    body.resize(frameLength(header));
    if (!bench::recvExactly(fd, body.data(), body.size())) return;
    frames.fetch_add(1, std::memory_order_release);
  }
}

void waitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

class CountingDelegate : public ITransportDelegate {
 public:
  void onConnected() override { connected.store(true); }
  void onServiceDisconnected() override {}
  void onSocketDisconnected() override {}
  void onSocketErrorOccured(const std::error_code&, SocketErrorAction) override {}
  void onSendError(uint32_t, const std::string&) override {}
  void onBinaryData(const std::vector<uint8_t>&) override { frames.fetch_add(1, std::memory_order_release); }
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> frames{0};
};

struct TransportLink {
  TransportLink() {
    bench::startQuietLoop(false);
    bench::runOnLoopAndWait([&] { transport = TcpSocketTransportFactory("127.0.0.1", listener.port()).create(&delegate); });
    peer = listener.accept();
    while (!delegate.connected.load()) std::this_thread::yield();
  }
  ~TransportLink() {
    bench::runOnLoopAndWait([&] { transport.reset(); });
    ::close(peer);
  }
  Listener listener;
  CountingDelegate delegate;
  std::unique_ptr<ITransportClient> transport;
  int peer = -1;
};

void report(benchmark::State& state, size_t payloadSize, size_t batch) {
  state.SetItemsProcessed(int64_t(state.iterations() * batch));
  state.SetBytesProcessed(int64_t(state.iterations() * batch * payloadSize));
}

// The daemon sends: sendBinaryData on the loop, a blocking reader on the far side.
void transportSend(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t batch = batchFor(size);
  TransportLink link;
  std::atomic<uint64_t> received{0};
  std::thread reader([&] { countFrames(link.peer, received); });
  const std::vector<uint8_t> payload(size, 0x5a);
  uint64_t target = 0;
  for (auto _ : state) {
    target += batch;
    MainEventLoop::instance().post([&] {
      for (size_t i = 0; i < batch; ++i) link.transport->sendBinaryData(payload, uint32_t(i));
    });
    waitFor(received, target);
  }
  ::shutdown(link.peer, SHUT_RDWR);
  reader.join();
  report(state, size, batch);
}

// The daemon receives: a blocking writer on the far side, the read loop to onBinaryData.
void transportReceive(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t batch = batchFor(size);
  TransportLink link;
  const std::vector<uint8_t> frame = frameMessage(std::vector<uint8_t>(size, 0x5a));
  uint64_t target = 0;
  for (auto _ : state) {
    target += batch;
    for (size_t i = 0; i < batch; ++i) sendAll(link.peer, frame.data(), frame.size());
    waitFor(link.delegate.frames, target);
  }
  report(state, size, batch);
}

// The anchor: one blocking send per frame, a blocking header-then-body reader.
void rawSendRecv(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t batch = batchFor(size);
  Listener listener;
  int sender = connectTo(listener.port());
  int receiver = listener.accept();
  std::atomic<uint64_t> received{0};
  std::thread reader([&] { countFrames(receiver, received); });
  const std::vector<uint8_t> frame = frameMessage(std::vector<uint8_t>(size, 0x5a));
  uint64_t target = 0;
  for (auto _ : state) {
    target += batch;
    for (size_t i = 0; i < batch; ++i) sendAll(sender, frame.data(), frame.size());
    waitFor(received, target);
  }
  ::close(sender);
  reader.join();
  ::close(receiver);
  report(state, size, batch);
}

}  // namespace

BENCHMARK(transportSend)->Arg(100)->Arg(31680)->UseRealTime();
BENCHMARK(transportReceive)->Arg(100)->Arg(31680)->UseRealTime();
BENCHMARK(rawSendRecv)->Arg(100)->Arg(31680)->UseRealTime();

BENCHMARK_MAIN();
