// A 1 ms periodic QuietTimer over 20 s: how many firings arrive and how far the last one
// drifts from its nominal instant, next to a plain thread sleeping to absolute 1 ms
// deadlines (clock_nanosleep on CLOCK_MONOTONIC) over the same 20 s.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/Timer.h"

using namespace velmora::quillwren;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

namespace {

constexpr int kPeriodMs = 1;
constexpr int kFirings = 20000;  // 20 s

// Lateness of every firing behind its nominal instant (armed + k periods), in µs.
void report(benchmark::State& state, Clock::time_point armed, const std::vector<Clock::time_point>& firings) {
  std::vector<double> lateUs;
  for (size_t k = 0; k < firings.size(); ++k) {
    auto nominal = armed + std::chrono::milliseconds(kPeriodMs * (k + 1));
    lateUs.push_back(std::chrono::duration<double, std::micro>(firings[k] - nominal).count());
  }
  std::vector<double> sorted = lateUs;
  std::sort(sorted.begin(), sorted.end());
  state.counters["firings"] = double(firings.size());
  state.counters["expected"] = kFirings;
  state.counters["drift_last_us"] = lateUs.empty() ? 0 : lateUs.back();
  state.counters["late_median_us"] = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  state.counters["late_p99_us"] = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
  state.counters["late_max_us"] = sorted.empty() ? 0 : sorted.back();
  state.counters["early"] = double(std::count_if(lateUs.begin(), lateUs.end(), [](double us) { return us < 0; }));
}

void BM_QuietTimerPeriodic1ms(benchmark::State& state) {
  bench::startQuietLoop(false);  // the timer alone keeps the loop awake, as in the daemon
  for (auto _ : state) {
    std::vector<Clock::time_point> firings;
    firings.reserve(kFirings);
    std::promise<void> done;
    Clock::time_point armed;
    std::unique_ptr<QuietTimer> timer;
    MainEventLoop::instance().post([&] {
      armed = Clock::now();
      timer = std::make_unique<QuietTimer>(kPeriodMs, [&] {
        firings.push_back(Clock::now());
        if (firings.size() == kFirings) done.set_value();
      }, false);
    });
    done.get_future().wait();
    std::promise<void> released;
    MainEventLoop::instance().post([&] {
      timer.reset();
      released.set_value();
    });
    released.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(firings.back() - armed).count());
    report(state, armed, firings);
  }
}

void BM_ClockNanosleepAbsolute1ms(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Clock::time_point> firings;
    firings.reserve(kFirings);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    Clock::time_point armed = Clock::now();
    for (int k = 0; k < kFirings; ++k) {
      next.tv_nsec += kPeriodMs * 1000000L;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
      firings.push_back(Clock::now());
    }
    state.SetIterationTime(std::chrono::duration<double>(firings.back() - armed).count());
    report(state, armed, firings);
  }
}

}  // namespace

BENCHMARK(BM_ClockNanosleepAbsolute1ms)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietTimerPeriodic1ms)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
