// One crash-report run as the loop thread sees it: the dump read, trimmed to its magic and
// turned into the report's JSON text (a 1 MB dump and a 4 MB one, about the largest the phone
// session takes), against nlohmann's own dump of the same byte array (a JSON value per
// byte), the form the report text avoids; and a run that finds a 30 MB dump, too large to
// send, which it records and removes unread. Counters: the run's peak heap in MB and its
// time against the loop's 100 ms budget.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <new>
#include <random>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "crash/CrashManager.h"
#include "interapp/MediaTelemetry.h"

using namespace velmora::quillwren;

// Heap in use and its peak, counted by this binary's operator new (malloc underneath, which
// GCC's inlining check cannot see through).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<size_t> g_inUse{0};
std::atomic<size_t> g_peak{0};

void* counted(void* block) {
  if (!block) throw std::bad_alloc();
  const size_t now = g_inUse += malloc_usable_size(block);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
}  // namespace

void* operator new(size_t size) { return counted(std::malloc(size)); }
void* operator new[](size_t size) { return counted(std::malloc(size)); }
void operator delete(void* block) noexcept {
  if (block) g_inUse -= malloc_usable_size(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  if (block) g_inUse -= malloc_usable_size(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  if (block) g_inUse -= malloc_usable_size(block);
  std::free(block);
}
void operator delete[](void* block, size_t size) noexcept { operator delete(block, size); }

namespace {

constexpr double kBudgetMs = 100.0;

class SinkBroker : public IEventBroker {
 public:
  void publish(std::unique_ptr<Event>) override {}
  bool subscribe(const std::shared_ptr<IEventObserver>&) override { return true; }
  bool unsubscribe(ComponentId) override { return true; }
  void processEvents() override {}
  void pause() override {}
  void resume() override {}
  void notifyObserver(const std::shared_ptr<IEventObserver>&, const Event*) override {}
};

class NoTelemetry : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(nlohmann::json, bool) override {}
};

std::vector<uint8_t> dumpBytes(size_t size) {
  std::mt19937 generator(1);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  std::copy_n("MDMP", 4, bytes.begin() + 200);
  return bytes;
}

void reportPeak(benchmark::State& state, size_t base) {
  state.counters["peak_heap_MB"] = double(g_peak.load() - base) / 1e6;
  state.counters["budget_ms"] = kBudgetMs;
}

const bool g_quiet = [] {
  setLogThreshold(LOG_WARNING);
  return true;
}();

// The whole run on a dump file on the loop: its longest turn (the stall the loop sees) and the
// time until the report went out. The phone's answer never comes, so the file stays.
class CountingBroker : public SinkBroker {
 public:
  void publish(std::unique_ptr<Event>) override { ++published; }
  std::atomic<int> published{0};
};

void BM_CrashReportRun(benchmark::State& state) {
  bench::startQuietLoop(true);
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string dir = bench::scratchDirectory() + "/crash-" + std::to_string(size);
  std::filesystem::create_directories(dir + "/crashes/0.48.2");
  std::filesystem::create_directories(dir + "/browser");
  const std::vector<uint8_t> bytes = dumpBytes(size);
  std::ofstream(dir + "/crashes/0.48.2/dump.dmp", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  double longestTurnMs = 0;
  for (auto _ : state) {
    auto broker = std::make_shared<CountingBroker>();
    std::unique_ptr<CrashManager> manager;
    std::promise<void> made;
    MainEventLoop::instance().post([&] {
      manager = std::make_unique<CrashManager>(broker, std::make_shared<NoTelemetry>(), dir + "/crashes",
                                               dir + "/browser", dir + "/misc");
      made.set_value();
    });
    made.get_future().wait();
    const size_t base = g_inUse.load();
    g_peak = base;
    // Turns of the loop are timed by posting a probe behind each piece.
    const auto start = std::chrono::steady_clock::now();
    MainEventLoop::instance().post([&] {
      const auto turn = std::chrono::steady_clock::now();
      manager->uploadCrashDumps();
      longestTurnMs = std::max(longestTurnMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - turn).count());
    });
    auto last = std::chrono::steady_clock::now();
    while (broker->published.load() == 0) {
      std::promise<void> probe;
      MainEventLoop::instance().post([&] { probe.set_value(); });
      probe.get_future().wait();
      const auto now = std::chrono::steady_clock::now();
      longestTurnMs = std::max(longestTurnMs, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    reportPeak(state, base);
    std::promise<void> gone;
    MainEventLoop::instance().post([&] {
      manager.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
  state.counters["longest_stall_ms"] = longestTurnMs;
}

// A run that finds a dump too large to send: its size alone decides, nothing is read.
void BM_CrashReportRunTooLarge(benchmark::State& state) {
  bench::startQuietLoop(true);
  setLogThreshold(LOG_ERROR);  // not the warning each of its thousands of runs gives
  const std::string dir = bench::scratchDirectory() + "/crash-too-large";
  std::filesystem::create_directories(dir + "/crashes/0.48.2");
  std::filesystem::create_directories(dir + "/browser");
  const std::string dump = dir + "/crashes/0.48.2/dump.dmp";
  for (auto _ : state) {
    std::ofstream(dump, std::ios::binary).close();
    std::filesystem::resize_file(dump, static_cast<uintmax_t>(state.range(0)));  // sparse
    std::promise<double> took;
    MainEventLoop::instance().post([&] {
      CrashManager manager(std::make_shared<CountingBroker>(), std::make_shared<NoTelemetry>(), dir + "/crashes",
                           dir + "/browser", dir + "/misc");
      const size_t base = g_inUse.load();
      g_peak = base;
      const auto start = std::chrono::steady_clock::now();
      manager.uploadCrashDumps();
      took.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      reportPeak(state, base);
    });
    state.SetIterationTime(took.get_future().get());
  }
}

// The report text alone, from bytes in memory.
void BM_CrashReportText(benchmark::State& state) {
  const std::vector<uint8_t> bytes = dumpBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const size_t base = g_inUse.load();
    g_peak = base;
    std::string text = crashReportText("SN", "0.48.2", "1.0", "id", bytes);
    benchmark::DoNotOptimize(text.data());
    reportPeak(state, base);
  }
}

// Anchor: the same object through nlohmann, a JSON value per byte.
void BM_NlohmannDump(benchmark::State& state) {
  const std::vector<uint8_t> bytes = dumpBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const size_t base = g_inUse.load();
    g_peak = base;
    const nlohmann::json report{{"minidump", bytes},
                                {"parameters", {{"lang.name", "c++"}, {"crash.id", "id"}}},
                                {"serial", "SN"},
                                {"version_os", "1.0"},
                                {"version_software", "0.48.2"}};
    std::string text = report.dump();
    benchmark::DoNotOptimize(text.data());
    reportPeak(state, base);
  }
}

BENCHMARK(BM_CrashReportRun)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CrashReportRunTooLarge)->Arg(30000000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_CrashReportText)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannDump)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
