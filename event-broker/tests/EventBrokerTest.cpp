// The broker under the loop started by the test main: deliveries happen on the loop thread,
// the tests wait for them with runOnLoop (posted after the broker's own posted drains, so it
// runs after them) or with promises.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/testing/TestSupport.h"
#include "event-broker/CrashSignalHook.h"
#include "event-broker/MainThreadNotifyEventBroker.h"
#include "event-broker/PerfDecorator.h"

using namespace velmora::quillwren;
namespace qwt = velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

const auto kWait = qwt::scaled(10s);

// A text per delivery: "<observer>:<setup status text>", or "<observer>:<event name>".
using Trace = std::vector<std::string>;

std::string describe(const Event* event) {
  if (auto* status = eventCast<EventId::SETUP_STATUS>(event)) return status->get<0>();
  return nameOf(event->id);
}

// Writes one line per delivery into a trace shared by the observers of a test, so the trace shows
// the order across observers. It needs no lock: onEvent runs on the loop thread, and the tests
// read the trace there or after a runOnLoop.
class Observer : public IEventObserver {
 public:
  Observer(ComponentId id, Trace& trace, std::function<void(const Event*)> reaction = nullptr)
      : IEventObserver(id), m_trace(trace), m_reaction(std::move(reaction)) {}
  void onEvent(const Event* event) override {
    EXPECT_TRUE(MainEventLoop::isAsioThread());
    // Recorded before the reaction runs, so whatever the reaction publishes appears later in the
    // trace.
    m_trace.push_back(std::string(nameOf(getComponentId())) + ":" + describe(event));
    if (m_reaction) m_reaction(event);
  }

 private:
  Trace& m_trace;
  std::function<void(const Event*)> m_reaction;
};

auto status(ComponentId source, const std::string& text) { return EventOf<EventId::SETUP_STATUS>(source, text); }

// Waits until everything published so far from this thread has been delivered.
void settle() { qwt::runOnLoop([] {}); }

// Gives each test an unpaused broker, a shared trace and owned observers. add and publishOnLoop do
// their work on the loop thread; a test that calls publishEvent directly publishes from its own
// thread, which posts a drain and needs settle before the trace is read.
struct BrokerTest : ::testing::Test {
  std::shared_ptr<MainThreadNotifyEventBroker> broker = std::make_shared<MainThreadNotifyEventBroker>(false);
  Trace trace;
  // The broker holds observers weakly, so this vector is what keeps them alive for the length of
  // the test.
  std::vector<std::shared_ptr<Observer>> observers;

  std::shared_ptr<Observer> add(ComponentId id, std::function<void(const Event*)> reaction = nullptr) {
    auto observer = std::make_shared<Observer>(id, trace, std::move(reaction));
    observers.push_back(observer);
    // The observer list has no lock, so it is changed on the loop thread, between drains.
    qwt::runOnLoop([&] { EXPECT_TRUE(broker->subscribe(observer)); });
    return observer;
  }
  // The drain runs inside this call, so unless the broker is paused the event has been delivered
  // on return.
  void publishOnLoop(const std::string& text, ComponentId source = ComponentId::TEST) {
    qwt::runOnLoop([&] { broker->publishEvent(status(source, text)); });
  }
  ~BrokerTest() override {
    // Posted drains finish first; the broker is then destroyed on the loop thread, where no drain
    // can be running at the same time.
    settle();
    qwt::runOnLoop([&] { broker.reset(); });
  }
};

}  // namespace

TEST_F(BrokerTest, DeliversInRegistrationOrderAndNeverToThePublisher) {
  add(ComponentId::REMOTE_CONTROL_MANAGER);
  add(ComponentId::FRONTEND_MANAGER);
  add(ComponentId::IAP2);
  // The publisher is registered second and is passed over; event b comes from an id that is not
  // registered, so it reaches all three.
  publishOnLoop("a", ComponentId::FRONTEND_MANAGER);
  broker->publishEvent(status(ComponentId::MOCK_A, "b"));  // from the test thread
  settle();
  EXPECT_EQ(trace, (Trace{"REMOTE_CONTROL_MANAGER:a", "IAP2:a", "REMOTE_CONTROL_MANAGER:b", "FRONTEND_MANAGER:b",
                          "IAP2:b"}));
}

TEST_F(BrokerTest, PublishOnTheLoopOutsideADrainDeliversBeforeReturning) {
  add(ComponentId::LOG);
  qwt::runOnLoop([&] {
    broker->publishEvent(status(ComponentId::TEST, "now"));
    EXPECT_EQ(trace, (Trace{"LOG:now"}));
  });
}

TEST_F(BrokerTest, SecondObserverWithTheSameIdIsRefusedUntilTheFirstIsGone) {
  qwt::LogCapture capture;
  auto first = add(ComponentId::OTA_DOWNLOADER);
  auto second = std::make_shared<Observer>(ComponentId::OTA_DOWNLOADER, trace);
  qwt::runOnLoop([&] { EXPECT_FALSE(broker->subscribe(second)); });
  EXPECT_TRUE(capture.contains("Attempt to register the same component twice to EventBroker: OTA_DOWNLOADER"));
  // The vector and first are the two owners. With both gone the broker's weak entry has expired,
  // and subscribe skips it when it compares ids.
  observers.clear();
  first.reset();
  // Accepted before any pruning removed the expired entry.
  qwt::runOnLoop([&] { EXPECT_TRUE(broker->subscribe(second)); });
  publishOnLoop("x");
  EXPECT_EQ(trace, (Trace{"OTA_DOWNLOADER:x"}));
}

// Covers an id that was never registered and one already removed. Each refusal logs one warning,
// and no drain is running, so the entry is erased at once.
TEST_F(BrokerTest, UnsubscribeRemovesOnlyARegisteredLiveObserver) {
  qwt::LogCapture capture;
  add(ComponentId::STORAGE);
  qwt::runOnLoop([&] {
    EXPECT_FALSE(broker->unsubscribe(ComponentId::OTA));
    EXPECT_TRUE(broker->unsubscribe(ComponentId::STORAGE));
    EXPECT_FALSE(broker->unsubscribe(ComponentId::STORAGE));
  });
  EXPECT_EQ(capture.count("Attempt to remove not subscribed component from EventBroker: OTA"), 1u);
  EXPECT_EQ(capture.count("Attempt to remove not subscribed component from EventBroker: STORAGE"), 1u);
  publishOnLoop("x");
  EXPECT_TRUE(trace.empty());
}

TEST_F(BrokerTest, PausedBrokerQueuesAndResumeDeliversInPerThreadOrder) {
  broker->pause();
  add(ComponentId::SETUP_MANAGER);
  broker->publishEvent(status(ComponentId::TEST, "main 1"));
  std::thread([&] {
    broker->publishEvent(status(ComponentId::TEST, "other 1"));
    broker->publishEvent(status(ComponentId::TEST, "other 2"));
  }).join();
  publishOnLoop("loop 1");
  broker->publishEvent(status(ComponentId::TEST, "main 2"));
  settle();
  EXPECT_TRUE(trace.empty());
  // Called from the test thread, so it posts a drain rather than delivering itself; settle waits
  // for it.
  broker->resume();
  settle();
  ASSERT_EQ(trace.size(), 5u);
  auto position = [&](const std::string& text) { return std::find(trace.begin(), trace.end(), text) - trace.begin(); };
  // The queue keeps order within one publishing thread but not between threads, so only pairs from
  // the same thread are compared.
  EXPECT_LT(position("SETUP_MANAGER:main 1"), position("SETUP_MANAGER:main 2"));
  EXPECT_LT(position("SETUP_MANAGER:other 1"), position("SETUP_MANAGER:other 2"));
  // position returns the trace size, 5, for a missing text, so this only checks that the event
  // arrived.
  EXPECT_LT(position("SETUP_MANAGER:loop 1"), 5);
}

// A handler on the loop thread that publishes: inside an inline drain (the publish came from
// the loop thread) its event follows the current one; inside a posted drain (the publish came
// from another thread) it is delivered at once, before the rest of the list sees the current
// one.
TEST_F(BrokerTest, NestedPublishFollowsTheCurrentEventInAnInlineDrain) {
  add(ComponentId::REMOTE_CONTROL_MANAGER, [&](const Event* event) {
    if (describe(event) == "outer") broker->publishEvent(status(ComponentId::REMOTE_CONTROL_MANAGER, "nested"));
  });
  add(ComponentId::FRONTEND_MANAGER);
  add(ComponentId::VSDK);
  // The inline drain holds the guard, so the nested publish only queues and returns. The outer
  // drain takes nested once outer has reached VSDK, and its publisher is skipped.
  publishOnLoop("outer");
  EXPECT_EQ(trace, (Trace{"REMOTE_CONTROL_MANAGER:outer", "FRONTEND_MANAGER:outer", "VSDK:outer",
                          "FRONTEND_MANAGER:nested", "VSDK:nested"}));
}

TEST_F(BrokerTest, NestedPublishIsDeliveredAtOnceInAPostedDrain) {
  add(ComponentId::REMOTE_CONTROL_MANAGER, [&](const Event* event) {
    if (describe(event) == "outer") broker->publishEvent(status(ComponentId::REMOTE_CONTROL_MANAGER, "nested"));
  });
  add(ComponentId::FRONTEND_MANAGER);
  add(ComponentId::VSDK);
  broker->publishEvent(status(ComponentId::TEST, "outer"));  // test thread: a posted drain
  settle();
  // A posted drain does not take the guard, so the nested publish can drain at once: nested
  // reaches the later two observers while outer is still at the first.
  EXPECT_EQ(trace, (Trace{"REMOTE_CONTROL_MANAGER:outer", "FRONTEND_MANAGER:nested", "VSDK:nested",
                          "FRONTEND_MANAGER:outer", "VSDK:outer"}));
}

TEST_F(BrokerTest, ThrowingHandlerIsLoggedAndDeliveryGoesOn) {
  qwt::LogCapture capture;
  add(ComponentId::MOCK_A, [](const Event* event) {
    if (describe(event) == "std") throw std::runtime_error("handler failed");
    // Not derived from std::exception, so it ends in the broker's second catch clause.
    if (describe(event) == "other") throw 42;
  });
  add(ComponentId::MOCK_B);
  publishOnLoop("std");
  broker->publishEvent(status(ComponentId::TEST, "other"));
  settle();
  publishOnLoop("after");  // the drain guard was released despite the non-standard throw
  EXPECT_EQ(trace, (Trace{"MOCK_A:std", "MOCK_B:std", "MOCK_A:other", "MOCK_B:other", "MOCK_A:after",
                          "MOCK_B:after"}));
  EXPECT_TRUE(capture.contains("handler failed"));
  EXPECT_TRUE(capture.contains("unknown exception"));
}

// MOCK_B leaves while the list is being walked, so its entry is only emptied and the walk goes on
// to MOCK_C. The nested drain skips the empty entry and leaves it in place, because the outer
// drain is still walking the list. The outermost drain erases it when it ends, which leaves a
// count of 2.
TEST_F(BrokerTest, ObserverMayUnsubscribeItselfInsideOnEvent) {
  add(ComponentId::MOCK_A);
  add(ComponentId::MOCK_B, [&](const Event*) { broker->unsubscribe(ComponentId::MOCK_B); });
  add(ComponentId::MOCK_C, [&](const Event* event) {
    // Also from inside a nested drain.
    if (describe(event) == "first") broker->publishEvent(status(ComponentId::MOCK_C, "nested"));
  });
  broker->publishEvent(status(ComponentId::TEST, "first"));
  settle();
  publishOnLoop("second");
  EXPECT_EQ(trace, (Trace{"MOCK_A:first", "MOCK_B:first", "MOCK_C:first", "MOCK_A:nested", "MOCK_A:second",
                          "MOCK_C:second"}));
  EXPECT_EQ(broker->observerCount(), 2u);
}

TEST_F(BrokerTest, DestroyedObserverGetsNothingAndIsPrunedAtThe128thDrain) {
  auto leaving = add(ComponentId::MOCK_A);
  add(ComponentId::MOCK_B);
  qwt::runOnLoop([&] {
    // Every publish on the loop thread outside a drain is exactly one drain.
    for (int i = 1; i < 100; ++i) broker->publishEvent(status(ComponentId::TEST, "x"));
    // Drops both strong references, one in the vector and one in leaving, after 99 drains.
    std::erase(observers, leaving);
    leaving.reset();
    // 28 more drains make 127, so the expired entry is skipped but still counted.
    for (int i = 100; i < 128; ++i) broker->publishEvent(status(ComponentId::TEST, "x"));
    EXPECT_EQ(broker->observerCount(), 2u);
    // Drain 128 triggers the pruning when it ends.
    broker->publishEvent(status(ComponentId::TEST, "x"));
    EXPECT_EQ(broker->observerCount(), 1u);
  });
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "MOCK_A:x"), 99);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "MOCK_B:x"), 128);
}

constexpr uint32_t kProducers = 8;
constexpr uint32_t kPerProducer = 5000;

// Several producers publish while the loop thread also publishes from inside handlers. Every
// event arrives exactly once and in per-producer order, and the last ones arrive without any
// further publish to wake the broker (no event stays queued while the loop is idle).
TEST(BrokerStress, ManyProducersEveryEventOnceInOrderNoneLeftQueued) {
  using Numbered = GenericEvent<EventId::EXAMPLE_GENERIC_EVENT1, uint32_t, uint32_t>;  // producer, sequence
  auto broker = std::make_shared<MainThreadNotifyEventBroker>(false);

  // Checks order and counts arrivals without locks, since onEvent runs on the loop thread alone.
  // It owns the broker while the broker holds it weakly, so there is no ownership cycle.
  struct Counter : IEventObserver {
    std::shared_ptr<MainThreadNotifyEventBroker> broker;
    std::vector<uint32_t> next = std::vector<uint32_t>(kProducers + 1, 0);
    uint32_t outOfOrder = 0;
    uint32_t received = 0;
    uint32_t loopPublished = 0;
    std::promise<void> all;
    Counter() : IEventObserver(ComponentId::MOCK_A) {}
    void onEvent(const Event* event) override {
      auto* numbered = static_cast<const Numbered*>(event);
      uint32_t producer = numbered->get<0>();
      if (numbered->get<1>() != next[producer]) ++outOfOrder;
      // Stored before the publish below, which can start a nested drain and re-enter this method
      // with the next event of the same producer.
      next[producer] = numbered->get<1>() + 1;
      // Every 100th event also makes the loop thread publish, racing the producers.
      if (producer < kProducers && numbered->get<1>() % 100 == 0)
        broker->publish(std::make_unique<Numbered>(ComponentId::MOCK_B, kProducers, loopPublished++));
      // Each producer has 50 sequence numbers divisible by 100, so 8 x 5000 events bring 400 more
      // and the total is 40400. The equality holds once, as a promise may be set only once.
      if (++received == kProducers * kPerProducer + kProducers * kPerProducer / 100) all.set_value();
    }
  };
  auto counter = std::make_shared<Counter>();
  counter->broker = broker;
  qwt::runOnLoop([&] { broker->subscribe(counter); });
  auto allDelivered = counter->all.get_future();

  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) broker->publish(std::make_unique<Numbered>(ComponentId::TEST, p, i));
    });
  for (auto& producer : producers) producer.join();
  // Nothing publishes after the joins, so a stranded event would make this wait run out.
  ASSERT_EQ(allDelivered.wait_for(kWait), std::future_status::ready) << "events left queued";
  qwt::runOnLoop([&] {
    EXPECT_EQ(counter->outOfOrder, 0u);
    // With no event out of order, a next number of 5000 means that 0 to 4999 each arrived exactly
    // once.
    for (uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(counter->next[p], kPerProducer) << p;
    // The counter and the test are the two owners; both let go on the loop thread, so the broker
    // is destroyed there.
    counter->broker.reset();
    broker.reset();
  });
}

// Short staggered bursts from other threads: each burst must be delivered in full without a
// later publish to wake the broker, even when it lands while a posted drain is ending.
TEST(BrokerStress, EveryBurstFromOtherThreadsIsDeliveredWithoutALaterPublish) {
  constexpr uint32_t kBurstProducers = 3;
  constexpr uint32_t kRounds = 1500;
  using Numbered = GenericEvent<EventId::EXAMPLE_GENERIC_EVENT3, uint32_t>;
  // Keeps the loop from idling between bursts, so that a round takes microseconds.
  auto busy = asio::make_work_guard(MainEventLoop::instance().ioContext());
  auto broker = std::make_shared<MainThreadNotifyEventBroker>(false);
  struct Counter : IEventObserver {
    // Atomic because the test thread polls it while the loop thread counts.
    std::atomic<uint32_t> received{0};
    Counter() : IEventObserver(ComponentId::MOCK_A) {}
    void onEvent(const Event*) override { received.fetch_add(1); }
  };
  auto counter = std::make_shared<Counter>();
  qwt::runOnLoop([&] { broker->subscribe(counter); });

  // Counts the producers and the test thread. They meet twice a round, before the burst and after
  // every publish has returned.
  std::barrier sync(kBurstProducers + 1);
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kBurstProducers; ++p)
    producers.emplace_back([&, p] {
      std::minstd_rand random(p + 1);
      for (uint32_t round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        // volatile keeps the compiler from removing the empty loop, which delays the publish by 0
        // to 2047 steps.
        for (volatile uint32_t spin = random() % 2048; spin > 0; spin = spin - 1) {
        }
        broker->publish(std::make_unique<Numbered>(ComponentId::TEST, round));
        sync.arrive_and_wait();
      }
    });
  uint32_t stranded = 0;
  for (uint32_t round = 1; round <= kRounds; ++round) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // The second meeting orders only the publishes, and the posted drain may still be pending, so
    // the count is polled: 3 after round 1, 4500 after round 1500.
    if (!qwt::waitUntil([&] { return counter->received.load() == round * kBurstProducers; }, 5s)) {
      ++stranded;
      // Delivers the leftovers, since the expected count of the next round includes them.
      qwt::runOnLoop([&] { broker->processEvents(); });
    }
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(stranded, 0u) << "bursts that stayed queued until something else happened";
  qwt::runOnLoop([&] { broker.reset(); });
  busy.reset();
}

TEST(PerfDecorator, LogsEveryDeliveryAndWarnsAboveOneMillisecond) {
  // The limit itself draws no warning, and whole milliseconds are cut off, not rounded: 1500000 ns
  // prints as 1 ms.
  struct Case {
    int64_t elapsedNs;
    const char* warning;  // nullptr: none
  } cases[] = {{999999, nullptr}, {1000000, nullptr}, {1000001, "1 ms"}, {1500000, "1 ms"}, {25000000, "25 ms"}};
  // The threshold outlives this test, so the old value is put back at the end.
  int previous = logThreshold();
  setLogThreshold(LOG_VERBOSE);
  for (const auto& c : cases) {
    qwt::LogCapture capture;
    logDeliveryTime(ComponentId::LOG, EventOf<EventId::OTA_FAILED>(ComponentId::OTA), c.elapsedNs);
    EXPECT_TRUE(capture.contains("↓↓↓ \t LOG->onEvent(OTA::OTA_FAILED), " + std::to_string(c.elapsedNs) + "ns"));
    if (c.warning)
      EXPECT_TRUE(capture.contains(std::string("WARNING: SLOW LOG->onEvent(OTA::OTA_FAILED), ") + c.warning + " ↓↓↓"))
          << c.elapsedNs;
    else
      EXPECT_FALSE(capture.contains("WARNING: SLOW")) << c.elapsedNs;
  }
  // Without verbose logging only the warning remains.
  setLogThreshold(LOG_INFO);
  qwt::LogCapture capture;
  logDeliveryTime(static_cast<ComponentId>(77), EventOf<EventId::OTA_FAILED>(ComponentId::OTA), 3000000);
  EXPECT_FALSE(capture.contains("↓↓↓ \t"));
  EXPECT_TRUE(capture.contains("WARNING: SLOW UNKNOWN->onEvent(OTA::OTA_FAILED), 3 ms ↓↓↓"));
  setLogThreshold(previous);
}

TEST(PerfDecorator, TimesEveryDeliveryButTheVoiceStream) {
  int previous = logThreshold();
  setLogThreshold(LOG_VERBOSE);
  qwt::LogCapture capture;
  auto broker = std::make_shared<PerfDecorator<MainThreadNotifyEventBroker>>(false);
  Trace trace;
  auto observer = std::make_shared<Observer>(ComponentId::REMOTE_CONTROL_MANAGER, trace);
  qwt::runOnLoop([&] {
    broker->subscribe(observer);
    broker->publishEvent(events::RemoteControlCallStream(ComponentId::VSDK, "com.velmora.quillwren.voice.data", "{}"));
    broker->publishEvent(EventOf<EventId::UI_CONNECTED>(ComponentId::FRONTEND_MANAGER));
    broker.reset();
  });
  setLogThreshold(previous);
  EXPECT_EQ(trace, (Trace{"REMOTE_CONTROL_MANAGER:REMOTE_CONTROL_CALL_STREAM", "REMOTE_CONTROL_MANAGER:UI_CONNECTED"}));
  EXPECT_TRUE(capture.contains("↓↓↓ \t REMOTE_CONTROL_MANAGER->onEvent(FRONTEND_MANAGER::UI_CONNECTED), "));
  EXPECT_FALSE(capture.contains("REMOTE_CONTROL_CALL_STREAM"));
}

TEST(CrashSignalHook, Sigusr1PublishesCrashNowFromTest) {
  auto broker = std::make_shared<MainThreadNotifyEventBroker>(false);
  std::promise<void> received;
  struct Receiver : IEventObserver {
    std::promise<void>& received;
    Receiver(ComponentId id, std::promise<void>& r) : IEventObserver(id), received(r) {}
    void onEvent(const Event* event) override {
      // A promise can be set only once, so the test sends a single signal.
      if (event->id == EventId::CRASH_NOW && event->source == ComponentId::TEST) received.set_value();
    }
  };
  Trace testTrace;
  auto receiver = std::make_shared<Receiver>(ComponentId::CRASH_MANAGER, received);
  auto publisherTwin = std::make_shared<Observer>(ComponentId::TEST, testTrace);
  qwt::runOnLoop([&] {
    // Registered ahead of the receiver, so the event has already passed it by when the promise is
    // set.
    broker->subscribe(publisherTwin);
    broker->subscribe(receiver);
  });
  // Has to come before the kill: the default action of SIGUSR1 ends the process.
  installCrashSignalHook(broker);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(received.get_future().wait_for(kWait), std::future_status::ready);
  settle();
  EXPECT_TRUE(testTrace.empty()) << "an observer registered as TEST is its publisher";
  // The hook is never destroyed and would keep the broker alive, so its reference is dropped
  // before the reset.
  installCrashSignalHook(nullptr);
  qwt::runOnLoop([&] { broker.reset(); });
}
