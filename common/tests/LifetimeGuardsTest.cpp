/*
 * Exercises two small base classes: one whose copies report that the original object is gone, and
 * one that numbers the instances of a class and counts those alive. The tests create objects, copy
 * or destroy them in a fixed order and read the flag or the counters in between. The counters
 * belong to the type and outlast its objects, so the exact numbers expected here hold only while
 * no other test creates the same types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/Cancellable.h"
#include "common/CountedClass.h"

using namespace velmora::quillwren;

namespace {
struct Component : Cancellable {};
struct Transport : CountedClass<Transport> {};
struct OtherTransport : CountedClass<OtherTransport> {};
}  // namespace

TEST(Cancellable, CopiesSeeTheOwnerGoButNeverSetTheFlag) {
  std::optional<Component> owner(std::in_place);
  // This copies only the Cancellable part of the Component. The copy stays usable after the owner
  // is destroyed, which the last check relies on.
  Cancellable task = *owner;
  {
    Cancellable copyOfCopy = task;
  }
  EXPECT_FALSE(task.isCancelled()) << "destroying a copy never sets the flag";
  owner.reset();
  EXPECT_TRUE(task.isCancelled());
}

TEST(Cancellable, FlagIsSeenFromAnotherThread) {
  auto owner = std::make_unique<Component>();
  Cancellable task = *owner;
  std::thread reader([task] {
    while (!task.isCancelled()) std::this_thread::yield();
  });
  // If the flag never reached the reader, join() below would hang instead of an expectation
  // failing.
  owner.reset();
  reader.join();
}

TEST(CountedClass, NumbersPerClassFromOneAndCountsLiveInstances) {
  auto first = std::make_unique<Transport>();
  auto second = std::make_unique<Transport>();
  OtherTransport other;
  EXPECT_EQ(first->instanceNumber(), 1u);
  EXPECT_EQ(second->instanceNumber(), 2u);
  EXPECT_EQ(other.instanceNumber(), 1u) << "each class has its own counter";
  EXPECT_EQ(Transport::liveInstances(), 2u);
  first.reset();
  second.reset();
  Transport third;
  EXPECT_EQ(third.instanceNumber(), 3u) << "numbers are never reused";
  EXPECT_EQ(Transport::liveInstances(), 1u);
  EXPECT_EQ(Transport::createdInstances(), 3u);
}

TEST(CountedClass, ConcurrentCreationGivesDistinctNumbers) {
  struct Session : CountedClass<Session> {};
  std::vector<std::vector<uint32_t>> numbers(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The temporary Session dies at the end of the statement, so the live count ends at zero. A
      // thread appends only to its own vector, so no lock is needed.
      for (int i = 0; i < 1000; ++i) numbers[t].push_back(Session().instanceNumber());
    });
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (auto& n : numbers) all.insert(all.end(), n.begin(), n.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 4000 distinct numbers with 4000 as the largest leave no gaps from 1 upwards.
  EXPECT_EQ(all.back(), 4000u);
  EXPECT_EQ(Session::liveInstances(), 0u);
}
