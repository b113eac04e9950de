// Reassembly of the WAMP frames that the iPhone's accessory session carries: 64 KiB blocks of
// many small frames and 600 KB frames in 64 KiB blocks through the transport's frame reader,
// against memcpy of the same blocks. The large-frame run also reports the process's peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <cstring>

#include "common/Log.h"
#include "phone-iap2/iAP2BtSocketTransport.h"
#include "phone-iap2/iAP2Utilities.h"

namespace {

using namespace velmora::quillwren;
using Local = asio::local::stream_protocol;

constexpr size_t kBlockSize = 65536;

struct CountingDelegate : ITransportDelegate {
  size_t frames = 0;
  size_t bytes = 0;
  void onConnected() override {}
  void onServiceDisconnected() override {}
  void onSocketDisconnected() override {}
  void onSocketErrorOccured(const std::error_code&, SocketErrorAction) override {}
  void onSendError(uint32_t, const std::string&) override {}
  void onBinaryData(const std::vector<uint8_t>& message) override {
    ++frames;
    bytes += message.size();
  }
};

// A transport adopting one end of a socketpair, its accessory session open; the loop never
// runs, so only the frame reader works.
struct OpenTransport {
  std::shared_ptr<iAP2Manager> manager = std::make_shared<iAP2Manager>(nullptr, nullptr, nullptr, nullptr);
  CountingDelegate delegate;
  std::unique_ptr<BasicIap2BtSocketTransport<Local>> transport;
  int peer = -1;

  OpenTransport() {
    setLogThreshold(LOG_WARNING);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    peer = fds[1];
    BasicIap2BtSocketTransportFactory<Local> factory("F0:99:B6:00:00:01", 0, false, fds[0],
                                                     Iap2TransportLinks{manager, nullptr, nullptr},
                                                     [](const std::string&, int) { return Local::endpoint(); });
    transport = factory.createTransport(&delegate);
    std::vector<uint8_t> start = iAP2Utilities::buildMessage({0xEA00, {{0, {3}, {}}, {1, {0, 7}, {}}}});
    manager->handleControlMessage(start.data(), start.size());
  }
  ~OpenTransport() {
    transport.reset();
    manager.reset();
    close(peer);
  }
};

// The stream of frames of payloadSize bytes, cut into 64 KiB blocks (the last one shorter),
// with whole frames only: the stream ends on a frame boundary.
std::vector<std::vector<uint8_t>> blocksOf(size_t payloadSize, size_t streamSize) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> payload(payloadSize);
  for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(i * 31);
  while (stream.size() + 4 + payloadSize <= streamSize) {
    uint32_t length = static_cast<uint32_t>(payloadSize);
    uint8_t header[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    stream.insert(stream.end(), header, header + 4);
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 0; at < stream.size(); at += kBlockSize)
    blocks.emplace_back(stream.begin() + static_cast<long>(at),
                        stream.begin() + static_cast<long>(std::min(stream.size(), at + kBlockSize)));
  return blocks;
}

size_t totalBytes(const std::vector<std::vector<uint8_t>>& blocks) {
  size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  return total;
}

void reassemble(benchmark::State& state, size_t payloadSize, size_t streamSize) {
  OpenTransport open;
  auto blocks = blocksOf(payloadSize, streamSize);
  size_t framesPerRun = (totalBytes(blocks)) / (payloadSize + 4);
  for (auto _ : state) {
    for (const auto& block : blocks) open.transport->recvProcessed(block);
  }
  if (open.delegate.frames != framesPerRun * state.iterations()) state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(blocks)));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(open.delegate.frames),
                                                      benchmark::Counter::kIsRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void memcpyBlocks(benchmark::State& state, size_t payloadSize, size_t streamSize) {
  auto blocks = blocksOf(payloadSize, streamSize);
  std::vector<uint8_t> target(kBlockSize);
  for (auto _ : state) {
    for (const auto& block : blocks) {
      std::memcpy(target.data(), block.data(), block.size());
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(blocks)));
}

// Hundreds of small frames per block: 100-byte messages, 16 blocks.
BENCHMARK_CAPTURE(reassemble, small_frames_100B, 100, 16 * kBlockSize);
BENCHMARK_CAPTURE(memcpyBlocks, small_frames_100B, 100, 16 * kBlockSize);
BENCHMARK_CAPTURE(reassemble, frames_1KiB, 1024, 16 * kBlockSize);
BENCHMARK_CAPTURE(memcpyBlocks, frames_1KiB, 1024, 16 * kBlockSize);
// Large frames spanning many blocks.
BENCHMARK_CAPTURE(reassemble, frames_600KB, 600 * 1000, 4 * 600 * 1000 + 16);
BENCHMARK_CAPTURE(memcpyBlocks, frames_600KB, 600 * 1000, 4 * 600 * 1000 + 16);

}  // namespace

BENCHMARK_MAIN();
