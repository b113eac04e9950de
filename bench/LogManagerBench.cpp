// Telemetry records: AddPitstopLog from three threads, in memory and kept on disk, while the
// loop sends every tenth-record batch and a phone stand-in answers it; the loop thread's
// longest wait for the queue's mutex meanwhile (a probe on the loop takes the mutex the way a
// flush does); one settings write as the anchor. And one statistics collection (OOM
// directory, /proc/meminfo, five pidof, df -m, uptime, thermal zones): its duration, with one
// bare "df -m" run as its anchor, and the longest wait of the loop while a connection starts
// one, against a 100 ms budget.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "common/CommandRunner.h"
#include "common/MainEventLoop.h"
#include "log/LogManager.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using nlohmann::json;

namespace {

constexpr double kStallBudgetMs = 100.0;
constexpr int kProbeWindowMs = 1500;

// Answers every pitstop call on the loop, as the phone link would.
class AnsweringBroker : public IEventBroker {
 public:
  void publish(std::unique_ptr<Event> event) override {
    const auto* call = eventCast<EventId::REMOTE_CONTROL_CALL>(event.get());
    if (!call) return;
    const uint32_t id = call->get<2>();
    MainEventLoop::instance().post([this, id] {
      if (auto target = manager.lock()) {
        EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER,
                                                            CallResult(std::string("true")), id, ComponentId::LOG);
        target->onEvent(&result);
      }
    });
  }
  bool subscribe(const std::shared_ptr<IEventObserver>&) override { return true; }
  bool unsubscribe(ComponentId) override { return true; }
  void processEvents() override {}
  void pause() override {}
  void resume() override {}
  void notifyObserver(const std::shared_ptr<IEventObserver>&, const Event*) override {}
  std::weak_ptr<log::LogManager> manager;
};

struct Telemetry {
  std::shared_ptr<AnsweringBroker> broker = std::make_shared<AnsweringBroker>();
  std::shared_ptr<storage::StorageClient> settings;
  std::shared_ptr<log::LogManager> manager;
};

Telemetry& telemetry() {
  static Telemetry* shared = [] {
    bench::startQuietLoop(true);
    auto* t = new Telemetry;
    const std::string data = bench::scratchDirectory() + "/log-data";
    bench::runOrDie("mkdir -p " + data);
    t->settings = std::make_shared<storage::StorageClient>(data + "/settings", false);
    log::LogManager::Seams seams;
    seams.paths.oomDirectory = bench::scratchDirectory() + "/oom";
    bench::runOnLoopAndWait([&] {
      t->manager = std::make_shared<log::LogManager>(t->broker, t->settings, "", data, true, seams);
      t->broker->manager = t->manager;
      // Connected, without the collection that a connection starts (measured on its own).
      EventOf<EventId::REMOTE_CONTROL_CONNECTION_STATUS> status(ComponentId::REMOTE_CONTROL_MANAGER, "", true, false, 2);
      t->manager->onEvent(&status);
    });
    return t;
  }();
  return *shared;
}

// The longest time a task on the loop waited for the queue's mutex while it ran.
class MutexProbe {
 public:
  void start(log::LogManager& manager) {
    m_stop = false;
    m_longestNs = 0;
    schedule(manager);
  }
  int64_t stop() {
    m_stop = true;
    bench::runOnLoopAndWait([] {});
    return m_longestNs.load();
  }

 private:
  void schedule(log::LogManager& manager) {
    MainEventLoop::instance().post([this, &manager] {
      if (m_stop) return;
      const auto before = std::chrono::steady_clock::now();
      (void)manager.pendingInMemory();  // takes the mutex like the start of a flush
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
      if (waited > m_longestNs) m_longestNs = waited;
      schedule(manager);
    });
  }
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_longestNs{0};
};

MutexProbe g_probe;

void BM_AddPitstopLog(benchmark::State& state) {
  Telemetry& t = telemetry();
  const bool persist = state.range(0) != 0;
  if (state.thread_index() == 0) g_probe.start(*t.manager);
  int64_t n = 0;
  const std::string producer = std::to_string(state.thread_index());
  for (auto _ : state) {
    t.manager->AddPitstopLog(json{{"timestamp", 1700000000000 + n},
                                  {"type", "voice_request"},
                                  {"producer", producer},
                                  {"n", n}},
                             persist);
    ++n;
  }
  if (state.thread_index() == 0) {
    state.counters["loop_longest_mutex_wait_us"] = static_cast<double>(g_probe.stop()) / 1000.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddPitstopLog)->ArgName("persist")->Arg(0)->Arg(1)->Threads(3)->UseRealTime();

// Anchor: one write of the settings store (the same file store the disk queue uses).
void BM_SettingsWriteAnchor(benchmark::State& state) {
  Telemetry& t = telemetry();
  for (auto _ : state) t.settings->setString("bench_key", "a value", true, std::chrono::system_clock::now());
}
BENCHMARK(BM_SettingsWriteAnchor);

// One collection, start to end, on the calling thread (the daemon runs it on a worker).
void BM_CollectSystemStats(benchmark::State& state) {
  Telemetry& t = telemetry();
  for (auto _ : state) {
    try {
      t.manager->CollectSystemStats();
    } catch (const std::exception&) {
      // No thermal zones on a build machine: the collection ends there, as on the device.
    }
  }
}
BENCHMARK(BM_CollectSystemStats)->Unit(benchmark::kMillisecond)->Iterations(20);

// The loop while a connection starts a collection: the longest time a task posted to the
// loop waited, against the 100 ms budget.
void BM_CollectionLoopStall(benchmark::State& state) {
  Telemetry& t = telemetry();
  double longestMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench::runOnLoopAndWait([&] {
      EventOf<EventId::REMOTE_CONTROL_CONNECTION_STATUS> status(ComponentId::REMOTE_CONTROL_MANAGER, "", true, false, 2);
      t.manager->onEvent(&status);
    });
    longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Probe the loop for longer than a collection takes (see BM_CollectSystemStats).
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kProbeWindowMs)) {
      const auto posted = std::chrono::steady_clock::now();
      bench::runOnLoopAndWait([] {});
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench::runOnLoopAndWait([&] { t.manager->waitForStatistics(); });
  }
  state.counters["longest_loop_wait_ms"] = longestMs;
  state.counters["share_of_100ms_budget"] = longestMs / kStallBudgetMs;
}
BENCHMARK(BM_CollectionLoopStall)->Unit(benchmark::kMillisecond)->Iterations(20);

// Anchor of the stall: the same probe of the loop with no collection running.
void BM_LoopProbeAnchor(benchmark::State& state) {
  telemetry();
  double longestMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kProbeWindowMs)) {
      const auto posted = std::chrono::steady_clock::now();
      bench::runOnLoopAndWait([] {});
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.counters["longest_loop_wait_ms"] = longestMs;
}
BENCHMARK(BM_LoopProbeAnchor)->Unit(benchmark::kMillisecond)->Iterations(5);

// Anchor: the one command of the collection that does the most, run bare.
void BM_DfAnchor(benchmark::State& state) {
  ShellCommandRunner shell;
  for (auto _ : state) benchmark::DoNotOptimize(shell.run("df -m"));
}
BENCHMARK(BM_DfAnchor)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
