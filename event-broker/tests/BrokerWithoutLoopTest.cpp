// Before the loop thread exists (start-up), every publisher drains inline on its own
// thread, one at a time behind the drain guard. This binary never starts the loop.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "event-broker/MainThreadNotifyEventBroker.h"

using namespace velmora::quillwren;

namespace {
constexpr uint32_t kProducers = 4;
constexpr uint32_t kRounds = 6000;
constexpr uint32_t kPerBurst = 1;
using Numbered = GenericEvent<EventId::EXAMPLE_GENERIC_EVENT2, uint32_t, uint32_t>;  // producer, sequence

struct Counter : IEventObserver {
  std::vector<uint32_t> next = std::vector<uint32_t>(kProducers, 0);
  uint32_t outOfOrder = 0;
  uint32_t received = 0;
  Counter() : IEventObserver(ComponentId::MOCK_A) {}
  void onEvent(const Event* event) override {
    auto* numbered = static_cast<const Numbered*>(event);
    if (numbered->get<1>() != next[numbered->get<0>()]) ++outOfOrder;
    next[numbered->get<0>()] = numbered->get<1>() + 1;
    ++received;
  }
};
}  // namespace

// A publisher that finds the guard taken leaves its event to the drain that holds it; that
// drain looks at the queue again after releasing the guard. So at the end of every burst
// nothing is left queued, although no later publish comes to pick it up.
TEST(BrokerWithoutLoop, ConcurrentInlineDrainsLeaveNothingQueuedAfterABurst) {
  MainThreadNotifyEventBroker broker(false);
  auto counter = std::make_shared<Counter>();
  broker.subscribe(counter);
  std::barrier sync(kProducers + 1);
  uint32_t stranded = 0;
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      uint32_t sequence = 0;
      std::minstd_rand random(p + 1);
      for (uint32_t round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        for (uint32_t i = 0; i < kPerBurst; ++i) {
          // Staggered publishes, so that some land while another thread ends its drain.
          for (volatile uint32_t spin = random() % 128; spin > 0; spin = spin - 1) {
          }
          broker.publish(std::make_unique<Numbered>(ComponentId::TEST, p, sequence++));
        }
        sync.arrive_and_wait();
      }
    });
  for (uint32_t round = 1; round <= kRounds; ++round) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // The barrier orders every drain of this burst before this read.
    if (counter->received != round * kProducers * kPerBurst) {
      ++stranded;
      broker.processEvents();  // pick them up so the next round starts clean
    }
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(stranded, 0u) << "bursts that ended with events still queued";
  EXPECT_EQ(counter->received, kRounds * kProducers * kPerBurst);
  EXPECT_EQ(counter->outOfOrder, 0u);
}

TEST(BrokerWithoutLoop, EventsPublishedWhilePausedWaitForResume) {
  MainThreadNotifyEventBroker broker;  // paused, as start-up creates it
  auto counter = std::make_shared<Counter>();
  broker.publish(std::make_unique<Numbered>(ComponentId::TEST, 0, 0));
  broker.subscribe(counter);  // registered after the publish, before the resume
  broker.publish(std::make_unique<Numbered>(ComponentId::TEST, 0, 1));
  EXPECT_EQ(counter->received, 0u);
  broker.resume();
  EXPECT_EQ(counter->received, 2u);
  EXPECT_EQ(counter->outOfOrder, 0u);
}
