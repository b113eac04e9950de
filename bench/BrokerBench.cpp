// Event broker: throughput from 8 publishing threads to 14 observers, and the latency of a
// publish on another thread until onEvent, each next to bare asio::post on the same loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "bench/BenchSupport.h"
#include "event-broker/MainThreadNotifyEventBroker.h"
#include "event-broker/PerfDecorator.h"

using namespace velmora::quillwren;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProducers = 8;
constexpr int kObservers = 14;
// Across 8 producers this makes 8,000,000 events per iteration, or 112,000,000 onEvent calls with
// 14 observers.
constexpr uint32_t kEventsPerProducer = 1000000;
using Numbered = GenericEvent<EventId::EXAMPLE_GENERIC_EVENT1, uint32_t, uint32_t>;  // producer, sequence
using Stamped = GenericEvent<EventId::EXAMPLE_GENERIC_EVENT4, int64_t>;             // publish time, ns

// Steady-clock time has an arbitrary start, so a single value means nothing by itself; only the
// difference of two stamps from this process does, even when they come from different threads.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The 14 observers: all count, the first also checks every producer's order.
struct CountingObserver : IEventObserver {
  explicit CountingObserver(ComponentId id) : IEventObserver(id) {}
  void onEvent(const Event*) override { ++count; }
  uint64_t count = 0;
};

// Its plain fields need no lock as long as they are read in a task on the loop once events flow,
// as the throughput benchmark does.
struct OrderObserver : IEventObserver {
  OrderObserver() : IEventObserver(ComponentId::FRONTEND_MANAGER) {}
  void onEvent(const Event* event) override {
    // The cast is unchecked, so nothing but Numbered events may be published on a broker this
    // observer is subscribed to.
    auto* numbered = static_cast<const Numbered*>(event);
    uint32_t producer = numbered->get<0>();
    if (numbered->get<1>() != next[producer]) ++outOfOrder;
    // Resuming from the sequence just seen, not the one expected, keeps one gap from marking all
    // later events. With 0, 1, 3, 2, 4 the count ends at 3: 3 arrives where 2 was due, 2 where 4
    // was due, and 4 where 3 was due.
    next[producer] = numbered->get<1>() + 1;
    if (++received == target) done.set_value();
  }
  std::vector<uint32_t> next = std::vector<uint32_t>(kProducers, 0);
  uint64_t outOfOrder = 0;
  uint64_t received = 0;
  // Must be set before the first publish: received is raised before the comparison, so a target of
  // 0 is never met and done never fires.
  uint64_t target = 0;
  std::promise<void> done;
};

// The same body runs for the bare broker and for the one wrapped in PerfDecorator, so the gap
// between the two results is the wrapper's cost.
template <typename Broker>
void BM_BrokerThroughput(benchmark::State& state) {
  // The loop has to be running before runOnLoopAndWait, which otherwise would block without end.
  bench::startQuietLoop(true);
  uint64_t outOfOrder = 0, missing = 0, extraDeliveries = 0, leftQueued = 0;
  for (auto _ : state) {
    auto broker = std::make_shared<Broker>(false);
    auto order = std::make_shared<OrderObserver>();
    order->target = uint64_t{kProducers} * kEventsPerProducer;
    std::vector<std::shared_ptr<CountingObserver>> others;
    bench::runOnLoopAndWait([&] {
      broker->subscribe(order);
      // Starts at 1 because the order observer is already subscribed: 13 more make 14.
      for (int i = 1; i < kObservers; ++i) {
        others.push_back(std::make_shared<CountingObserver>(static_cast<ComponentId>(i)));
        broker->subscribe(others.back());
      }
    });
    auto allDelivered = order->done.get_future();
    auto start = Clock::now();
    std::vector<std::thread> producers;
    // p is captured by value since the loop changes it while earlier threads still run; the broker
    // is shared by reference and stays until after the joins.
    for (uint32_t p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (uint32_t i = 0; i < kEventsPerProducer; ++i)
          broker->publish(std::make_unique<Numbered>(ComponentId::TEST, p, i));
      });
    for (auto& producer : producers) producer.join();
    // Delivery must finish without any further publish.
    bool complete = allDelivered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Covers starting the threads, publishing, and the wait for the order observer's last event,
    // or up to 60 seconds more after the joins if that never comes. Setup and the tallies below
    // stay outside.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bench::runOnLoopAndWait([&] {
      outOfOrder += order->outOfOrder;
      // Shows only events lost at a producer's end: if the last sequence seen is 999,997, next is
      // 999,998 and 2 are missing. A gap further up shows in outOfOrder instead.
      for (uint32_t next : order->next) missing += kEventsPerProducer - next;
      for (auto& other : others) extraDeliveries += other->count - order->received;
      leftQueued += complete ? 0 : order->target - order->received;
      broker.reset();
    });
  }
  // Counts published events, not onEvent calls; multiply the rate by deliveries_per_event for
  // those.
  state.SetItemsProcessed(int64_t(state.iterations()) * kProducers * kEventsPerProducer);
  state.counters["deliveries_per_event"] = kObservers;
  state.counters["out_of_order"] = double(outOfOrder);
  state.counters["missing"] = double(missing);
  state.counters["observer_mismatch"] = double(extraDeliveries);
  state.counters["left_queued"] = double(leftQueued);
}

// Anchor: the same 8 threads posting bare handlers to the loop.
void BM_AsioPostThroughput(benchmark::State& state) {
  bench::startQuietLoop(true);
  for (auto _ : state) {
    // fetch_add returns the value before the addition, hence the + 1 in the handler: exactly one
    // handler sees 8,000,000 and fulfils the promise, which may be set only once.
    std::atomic<uint64_t> handled{0};
    std::promise<void> done;
    const uint64_t target = uint64_t{kProducers} * kEventsPerProducer;
    auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&] {
        for (uint32_t i = 0; i < kEventsPerProducer; ++i)
          asio::post(MainEventLoop::instance().ioContext(), [&] {
            if (handled.fetch_add(1, std::memory_order_relaxed) + 1 == target) done.set_value();
          });
      });
    for (auto& producer : producers) producer.join();
    done.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kProducers * kEventsPerProducer);
}

// Latency: one thread publishes, the last of 14 observers notes the time and raises a flag
// that the thread waits for. Iteration time is that round trip; one_way_ns is publish to
// onEvent of the last observer.
struct StampObserver : IEventObserver {
  StampObserver() : IEventObserver(ComponentId::TEST) {}
  void onEvent(const Event* event) override {
    // The sum is updated before the release store, so a thread that reads arrived as true with
    // acquire also sees this addition.
    oneWayNs += nowNs() - static_cast<const Stamped*>(event)->get<0>();
    arrived.store(true, std::memory_order_release);
  }
  int64_t oneWayNs = 0;
  std::atomic<bool> arrived{false};
};

template <typename Broker>
void BM_PublishToOnEventLatency(benchmark::State& state) {
  bench::startQuietLoop(true);
  auto broker = std::make_shared<Broker>(false);
  std::vector<std::shared_ptr<CountingObserver>> others;
  auto last = std::make_shared<StampObserver>();
  bench::runOnLoopAndWait([&] {
    // 13 counting observers go in ahead of the stamping one, which is subscribed last so that its
    // stamp includes their turns.
    for (int i = 0; i < kObservers - 1; ++i) {
      others.push_back(std::make_shared<CountingObserver>(static_cast<ComponentId>(i)));
      broker->subscribe(others.back());
    }
    broker->subscribe(last);
  });
  for (auto _ : state) {
    // Has to come before the publish; clearing afterwards could wipe out a signal already given
    // and leave the wait below spinning forever.
    last->arrived.store(false, std::memory_order_relaxed);
    auto start = Clock::now();
    // The stamp is an argument, taken before make_unique allocates, so one_way_ns includes
    // building the event as well as queueing it.
    broker->publish(std::make_unique<Stamped>(ComponentId::MOCK_A, nowNs()));
    // Spinning keeps the cost of putting this thread to sleep and waking it out of the round trip.
    while (!last->arrived.load(std::memory_order_acquire)) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  bench::runOnLoopAndWait([&] {
    // An average over the run: one-way times of 2000, 3000 and 4000 ns give 3000.
    state.counters["one_way_ns"] = double(last->oneWayNs) / double(state.iterations());
    broker.reset();
  });
}

void BM_AsioPostLatency(benchmark::State& state) {
  bench::startQuietLoop(true);
  std::atomic<bool> arrived{false};
  int64_t oneWayNs = 0;
  for (auto _ : state) {
    arrived.store(false, std::memory_order_relaxed);
    auto start = Clock::now();
    // stamp is initialised when the lambda is created, before the post, so queueing counts here as
    // it does for the broker.
    asio::post(MainEventLoop::instance().ioContext(), [&, stamp = nowNs()] {
      oneWayNs += nowNs() - stamp;
      arrived.store(true, std::memory_order_release);
    });
    while (!arrived.load(std::memory_order_acquire)) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["one_way_ns"] = double(oneWayNs) / double(state.iterations());
}

}  // namespace

// With manual time only the values given to SetIterationTime count. Two iterations are fixed
// because each already handles 8,000,000 events.
BENCHMARK(BM_AsioPostThroughput)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerThroughput<MainThreadNotifyEventBroker>)
    ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerThroughput<PerfDecorator<MainThreadNotifyEventBroker>>)
    ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioPostLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishToOnEventLatency<MainThreadNotifyEventBroker>)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishToOnEventLatency<PerfDecorator<MainThreadNotifyEventBroker>>)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
