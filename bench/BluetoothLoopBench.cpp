// What the Bluetooth management's synchronous D-Bus calls cost the event loop: the delay of
// a posted no-op task queued right behind the manager's "Paired" read from the mocked
// Bluetooth daemon (private bus), beside the same task on an idle loop and one bare D-Bus
// round trip (a property read from this thread).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>

#include "bench/BenchSupport.h"
#include "glib/GlibDbus.h"
#include "glib/testing/PrivateBlueZBus.h"
#include "phone-bt/PairingAgent.h"

using namespace velmora::quillwren;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPhoneMac = "11:22:33:44:55:66";

struct BusSetup {
  BusSetup() {
    bench::startQuietLoop(true);
    if (!bus.addDevice(kPhoneMac, "Bench Phone")) std::abort();
    dbus = std::make_shared<GlibDbus>();
    agent = std::make_shared<PairingAgent>(nullptr, dbus);  // publishes only during a pairing
  }
  testing::PrivateBlueZBus bus;
  std::shared_ptr<GlibDbus> dbus;
  std::shared_ptr<PairingAgent> agent;
};

BusSetup& setup() {
  static BusSetup instance;
  return instance;
}

// Posts the no-op (after busyWork, when given, is posted first) and waits until it ran; the
// time from posting the no-op to its start.
double noOpDelayUs(const std::function<void()>& busyWork) {
  if (busyWork) MainEventLoop::instance().post(busyWork);
  std::promise<Clock::time_point> ran;
  Clock::time_point posted = Clock::now();
  MainEventLoop::instance().post([&ran] { ran.set_value(Clock::now()); });
  return std::chrono::duration<double, std::micro>(ran.get_future().get() - posted).count();
}

void report(benchmark::State& state, double totalUs, int64_t count) {
  state.counters["noop_delay_us"] = count ? totalUs / double(count) : 0;
}

void BM_NoOpOnIdleLoop(benchmark::State& state) {
  setup();
  double total = 0;
  for (auto _ : state) total += noOpDelayUs(nullptr);
  report(state, total, state.iterations());
}

void BM_NoOpBehindPairedRead(benchmark::State& state) {
  auto& s = setup();
  double total = 0;
  for (auto _ : state) total += noOpDelayUs([&s] { benchmark::DoNotOptimize(s.agent->isDevicePaired(kPhoneMac)); });
  report(state, total, state.iterations());
}

void BM_DbusRoundTrip(benchmark::State& state) {
  auto& s = setup();
  const std::string path = GlibDbus::devicePath(kPhoneMac);
  for (auto _ : state) benchmark::DoNotOptimize(s.dbus->getBooleanProperty(path, "Paired"));
}

BENCHMARK(BM_NoOpOnIdleLoop)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoOpBehindPairedRead)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DbusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
