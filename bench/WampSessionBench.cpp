// Latency of one CALL round trip through the WAMP session to the test phone and back
// (session encode, TCP transport, the Python phone's parse and RESULT, decode, request table,
// delegate), against the anchor measured in the same run: a bare TCP echo round trip of a
// frame of the same size to the same Python process. Both report p50 and p99 in µs.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "interapp/MessageFraming.h"
#include "interapp/WampAuthKey.h"
#include "interapp/WampEncoding.h"
#include "interapp/WampSession.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;

namespace {

// The canned answer and both benchmarks use these strings, so the CALL and the echoed frame carry
// the same procedure and arguments.
constexpr const char* kProcedure = "com.velmora.bench.echo";
constexpr const char* kArguments = R"({"id": "velmora:image:abc", "size": 248, "text": "round trip"})";

// The test phone with a canned echo answer and a raw echo listener, started once.
struct Phone {
  Phone() {
    bench::startQuietLoop(true);
    keyFile = bench::scratchDirectory() + "/wamp.key";
    // The temporary stream is closed at the end of this statement, so the key is written out
    // before the phone is started with the same path.
    std::ofstream(keyFile, std::ios::binary) << std::string(wamp::kWampKeySize, 'k');
    ::chmod(keyFile.c_str(), 0600);
    wamp::setWampKeyFile(keyFile);
    peer = std::make_unique<testing::PythonPeer>(
        "wamp_phone.py", std::vector<std::string>{"--key-file", keyFile, "--echo-port", "0", "--quiet"});
    port = peer->listeningPort();
    auto echo = peer->waitForLine("echo-listening ");
    // The prefix is 15 characters long, so "echo-listening 40123" gives 40123. Without that line
    // the port stays 0, which only the echo benchmark uses.
    echoPort = echo ? std::stoi(echo->substr(15)) : 0;
    peer->command(std::string("answer ") + kProcedure + " {\"echo\": true}");
  }
  std::string keyFile;
  std::unique_ptr<testing::PythonPeer> peer;
  int port = 0;
  int echoPort = 0;
};

// The static is built on the first call, so whichever benchmark runs first starts the phone, ahead
// of its timed loop.
Phone& phone() {
  static Phone instance;
  return instance;
}

class CountingDelegate : public wamp::IWampSessionDelegate {
 public:
  void onWampEvent(const std::string&, const std::string&) override {}
  void onWampResult(uint32_t, ComponentId, const wamp::WampPayload&) override {
    // Pairs with the acquire load in the wait loop of wampCallRoundTrip.
    results.fetch_add(1, std::memory_order_release);
  }
  void onWampError(uint32_t, ComponentId, const std::string&) override { errors.fetch_add(1); }
  void onTransportConnected() override {}
  void onTransportDisconnected() override {}
  void onTransportErrorOccured(const std::error_code&, ITransportDelegate::SocketErrorAction) override {}
  void onWampSessionEstablished(const std::string&) override { established.store(true); }
  void onWampSessionDisconnected() override {}

  std::atomic<uint64_t> results{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> established{false};
};

// Sorts the caller's samples in place and picks by index, rounding down: of 1000 samples, p50 is
// index 499 (0.50 * 999 = 499.5) and p99 is index 989. The early return also keeps size() - 1 from
// wrapping round on an empty vector.
void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double fraction) { return microseconds[size_t(fraction * double(microseconds.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

double microsecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void wampCallRoundTrip(benchmark::State& state) {
  Phone& p = phone();
  // Declared before the session, which is given its address, so that it is destroyed after it.
  CountingDelegate delegate;
  std::unique_ptr<wamp::WampSession> session;
  bench::runOnLoopAndWait([&] {
    session = std::make_unique<wamp::WampSession>(
        &delegate, "BENCH", std::make_shared<TcpSocketTransportFactory>("127.0.0.1", p.port), false);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!delegate.established.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!delegate.established.load()) {
    state.SkipWithError("the test phone did not welcome the session");
    return;
  }
  std::vector<double> latencies;
  // Counts the calls issued. Each iteration raises it by one, then waits until results plus errors
  // reach it, so one call is in flight at a time: the first sends request 1 and waits while 0 < 1.
  uint64_t answered = 0;
  for (auto _ : state) {
    // Taken before the post, so the hand-over to the event loop is part of the latency.
    auto start = std::chrono::steady_clock::now();
    uint32_t requestId = uint32_t(++answered);
    MainEventLoop::instance().post([&, requestId] { session->call(kProcedure, kArguments, requestId, ComponentId::TEST); });
    while (delegate.results.load(std::memory_order_acquire) + delegate.errors.load() < answered) std::this_thread::yield();
    latencies.push_back(microsecondsSince(start));
  }
  bench::runOnLoopAndWait([&] { session.reset(); });
  // An error ends the wait just as a result does, so the loop goes on after a failed call, but a
  // single one marks the whole run as failed.
  if (delegate.errors.load() != 0) state.SkipWithError("a call failed");
  reportPercentiles(state, latencies);
}

// The anchor: a frame as large as the CALL message, echoed by the same Python process.
void tcpEchoRoundTrip(benchmark::State& state) {
  Phone& p = phone();
  wamp::WampCall call;
  call.procedure = kProcedure;
  call.argsKw = kArguments;
  const std::vector<uint8_t> frame = frameMessage(wamp::toMsgpack(wamp::toJson(call)));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns off Nagle's algorithm, which could hold back a small frame and add its delay to the
  // anchor.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(p.echoPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    state.SkipWithError("cannot reach the echo listener");
    return;
  }
  std::vector<uint8_t> back(frame.size());
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A short send counts as a failure, since the phone would echo fewer bytes than recvExactly
    // waits for. MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()) ||
        !bench::recvExactly(fd, back.data(), back.size())) {
      state.SkipWithError("echo failed");
      break;
    }
    latencies.push_back(microsecondsSince(start));
  }
  ::close(fd);
  reportPercentiles(state, latencies);
}

}  // namespace

// Much of a round trip happens in the phone's process, so wall time is the measure, not this
// thread's CPU time. Two seconds of running gather more samples for the p99.
BENCHMARK(tcpEchoRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(wampCallRoundTrip)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
