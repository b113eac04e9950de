// The iAP2 receive path (parser, run loop, delivery) against memcpy of the same bytes, and the
// cost of an idle connected link turned by the 1 ms run timer against an idle event loop.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/MainEventLoop.h"
#include "common/Timer.h"
#include "iap2_link/tests/LinkHarness.h"

namespace {

constexpr uint8_t kEASession = 3;

// One full cycle of sequence numbers after the connected link's last received one, so that
// the stream can be fed again and again.
std::vector<uint8_t> dataStream(LinkHarness& link, size_t payloadLength) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> payload(payloadLength, 0xA5);
  // The uint8_t wraps, so 256 packets end on the number they started from: with recvSeq 200 they
  // run 201 to 255, then 0 to 200, and the next pass begins at 201 again, as the link expects.
  uint8_t seq = link.link()->recvSeq;
  for (int i = 0; i < 256; ++i) {
    seq = static_cast<uint8_t>(seq + 1);
    std::vector<uint8_t> bytes = LinkHarness::packet(kiAP2PacketControlACK, seq, link.link()->sentSeq, kEASession, payload);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

void receive(benchmark::State& state, size_t payloadLength, size_t readSize) {
  LinkHarness link;
  // Must come before dataStream, which reads the connected link's sequence numbers.
  link.connect();
  std::vector<uint8_t> stream = dataStream(link, payloadLength);
  size_t delivered = 0;
  for (auto _ : state) {
    for (size_t offset = 0; offset < stream.size(); offset += readSize) {
      size_t length = std::min(readSize, stream.size() - offset);
      link.feed(std::vector<uint8_t>(stream.begin() + offset, stream.begin() + offset + length));
    }
    // Emptied on every pass so that the harness's records don't grow with the iteration count;
    // only the byte total is kept.
    for (auto& item : link.delivered) delivered += item.second.size();
    link.delivered.clear();
    link.sent.clear();
  }
  // Rejected or repeated packets would distort the rate, so the total must match exactly: 64-byte
  // payloads give 256 * 64 = 16384 bytes a pass.
  if (delivered != state.iterations() * 256 * payloadLength) state.SkipWithError("bytes were not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void memcpyAnchor(benchmark::State& state, size_t streamSize) {
  std::vector<uint8_t> source(streamSize, 0xA5), target(streamSize);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), streamSize);
    // Nothing reads the target, so without these two barriers the compiler could drop the copy.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamSize));
}

void BM_iAP2ReceiveMaxPackets(benchmark::State& state) { receive(state, 2048 - 10, 64 * 1024); }
void BM_iAP2ReceiveSmallPackets(benchmark::State& state) { receive(state, 64, 64 * 1024); }
void BM_MemcpyMaxPacketStream(benchmark::State& state) { memcpyAnchor(state, 256 * 2048); }
// Takes 10 bytes around each payload, as the 2048 - 10 above does: 256 * 74 = 18944 bytes.
void BM_MemcpySmallPacketStream(benchmark::State& state) { memcpyAnchor(state, 256 * (64 + 10)); }
BENCHMARK(BM_iAP2ReceiveMaxPackets);
BENCHMARK(BM_MemcpyMaxPacketStream);
BENCHMARK(BM_iAP2ReceiveSmallPackets);
BENCHMARK(BM_MemcpySmallPacketStream);

// Sums the CPU time of all the process's threads, so work done on the event loop's thread is
// counted too.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// One second of wall time: wake-ups per second and CPU share.
void idle(benchmark::State& state, bool withLink) {
  using velmora::quillwren::MainEventLoop;
  // Both idle benchmarks share the one loop, which is started once and left running.
  static bool started = false;
  if (!started) {
    MainEventLoop::instance().startAsio();
    started = true;
  }
  for (auto _ : state) {
    std::atomic<int> wakeups{0};
    std::unique_ptr<LinkHarness> link;
    std::unique_ptr<velmora::quillwren::QuietTimer> runTimer;
    if (withLink) {
      link = std::make_unique<LinkHarness>();
      link->connect();
      runTimer = std::make_unique<velmora::quillwren::QuietTimer>(1, [&] {
        ++wakeups;
        iAP2LinkRunLoopRunOnce(link->runLoop(), nullptr);
      }, false);
    }
    // Read after the link and timer are set up, so that connecting isn't charged to the idle
    // second.
    double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu = processCpuSeconds() - cpuBefore;
    // The callback uses wakeups and link by reference. The timer goes first, and the pause gives a
    // callback already under way time to finish before they are destroyed.
    runTimer.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.counters["wakeups_per_s"] = wakeups.load();
    // Relative to one core over one second: 0.02 s of CPU time gives 2.
    state.counters["cpu_percent"] = cpu * 100.0;
  }
}
void BM_iAP2IdleConnectedLink(benchmark::State& state) { idle(state, true); }
void BM_IdleEventLoop(benchmark::State& state) { idle(state, false); }
// One iteration already lasts a second, and each would overwrite the counters of the one before.
BENCHMARK(BM_iAP2IdleConnectedLink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleEventLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
