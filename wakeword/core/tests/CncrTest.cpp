/*
 * Exercises the threading layer: mutexes, condition variables, thread creation and joining, and
 * the installation of its operation records. The multi-thread tests mostly pass a Shared block to
 * captureless lambdas; its value only grows and acts as the signal, raised by add and awaited by
 * waitUntil. Handles made by cncrThreadNew are joined first and released afterwards, so stack data
 * lent to a worker outlives it. The remaining tests pin down which calls are refused and with what
 * code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using wwe::testing::Owned;

// State shared with worker threads, guarded by `mutex`.
struct Shared {
  Owned<CncrMutex> mutex{cncrMutexNew(0)};
  Owned<CncrCond> cond{cncrCondNew()};
  int value = 0;
  CncrThread* thread = nullptr;
  int joinResult = -1;

  // Loops because a wakeup only means that value may have changed. The caller must not hold the
  // mutex already: a wait with the mutex held twice is refused.
  void waitUntil(int wanted) {
    cncrMutexLock(mutex);
    while (value < wanted) EXPECT_EQ(cncrCondWait(cond, mutex), 0);
    cncrMutexUnlock(mutex);
  }
  // The change and the broadcast happen under the mutex, so a waiter cannot test the old value and
  // then miss the wakeup.
  void add(int n) {
    cncrMutexLock(mutex);
    value += n;
    cncrCondBroadcast(cond);
    cncrMutexUnlock(mutex);
  }
};

TEST(Threads, RecursiveMutexLockedTwiceIsFreeAfterTwoUnlocks) {
  Shared shared;
  ASSERT_EQ(cncrMutexLock(shared.mutex), 0);
  ASSERT_EQ(cncrMutexLock(shared.mutex), 0);
  ASSERT_EQ(cncrMutexUnlock(shared.mutex), 0);
  ASSERT_EQ(cncrMutexUnlock(shared.mutex), 0);
  // The worker proves the mutex is free: had one of the two levels stayed locked, add would block
  // there and the join below would not return.
  CncrThread* worker = cncrThreadNew(
      [](void* data) -> void* {
        static_cast<Shared*>(data)->add(1);  // takes the mutex on another thread
        return nullptr;
      },
      &shared);
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(cncrThreadJoin(worker, nullptr), 0);
  rcRelease(worker);
  EXPECT_EQ(shared.value, 1);
}

TEST(Threads, JoinReturnsTheThreadResult) {
  // Static, because a lambda without captures can still reach it and its address stays valid after
  // the thread ends.
  static int answer = 42;
  CncrThread* worker = cncrThreadNew([](void*) -> void* { return &answer; }, nullptr);
  void* result = nullptr;
  EXPECT_EQ(cncrThreadJoin(worker, &result), 0);
  EXPECT_EQ(result, &answer);
  rcRelease(worker);
}

TEST(Threads, JoiningItselfIsADeadlock) {
  Shared shared;
  // Held while the thread is created, so the handle is stored under the same mutex the worker
  // takes before reading it.
  cncrMutexLock(shared.mutex);
  shared.thread = cncrThreadNew(
      [](void* data) -> void* {
        auto* s = static_cast<Shared*>(data);
        s->waitUntil(1);  // until the creator has stored the handle
        cncrMutexLock(s->mutex);
        CncrThread* self = s->thread;
        cncrMutexUnlock(s->mutex);
        // Called with the mutex released; the result goes through joinResult because the worker
        // itself returns null.
        int rc = cncrThreadJoin(self, nullptr);
        cncrMutexLock(s->mutex);
        s->joinResult = rc;
        cncrMutexUnlock(s->mutex);
        return nullptr;
      },
      &shared);
  ASSERT_NE(shared.thread, nullptr);
  cncrMutexUnlock(shared.mutex);
  // Raises value from 0 to 1, which lets the worker go on to its self-join. It follows the unlock
  // so that add holds the mutex once.
  shared.add(1);
  // The refused self-join must leave the thread joinable by its creator. Once this returns,
  // joinResult can be read without the mutex.
  EXPECT_EQ(cncrThreadJoin(shared.thread, nullptr), 0);
  EXPECT_EQ(shared.joinResult, CNCR_RC_DEADLOCK);
  rcRelease(shared.thread);
}

TEST(Threads, BroadcastWakesEveryWaiter) {
  Shared shared;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  // A thread function receives a single pointer, so the two addresses travel together in this
  // struct.
  struct Context {
    Shared* shared;
    std::atomic<int>* woken;
  } context{&shared, &woken};
  std::vector<CncrThread*> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(cncrThreadNew(
        [](void* data) -> void* {
          auto* c = static_cast<Context*>(data);
          c->shared->add(1);                    // one more waiter is ready
          c->shared->waitUntil(kWaiters + 100);  // released by the one broadcast below
          c->woken->fetch_add(1);
          return nullptr;
        },
        &context));
  }
  // Four workers add 1 each, so value reaches 4; adding 100 then makes it 104, exactly what they
  // wait for. A worker that has not yet begun to wait sees 104 and passes straight through.
  shared.waitUntil(kWaiters);
  shared.add(100);
  for (CncrThread* t : waiters) {
    EXPECT_EQ(cncrThreadJoin(t, nullptr), 0);
    rcRelease(t);
  }
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Threads, StaticMutexesAreSharedCellsAndGuardAcrossThreads) {
  // Numbers outside the static range give null, and cncrStaticMutex also rejects 0, which asks
  // cncrMutexNew for a fresh mutex each time.
  EXPECT_EQ(cncrMutexNew(5), nullptr);
  EXPECT_EQ(cncrMutexNew(-1), nullptr);
  EXPECT_EQ(cncrStaticMutex(0), nullptr);
  CncrMutex* two = cncrMutexNew(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(cncrMutexNew(2), two);
  EXPECT_EQ(cncrStaticMutex(2), two);
  EXPECT_NE(cncrMutexNew(3), two);
  Owned<CncrMutex> a(cncrMutexNew(0));
  Owned<CncrMutex> b(cncrMutexNew(0));
  EXPECT_NE(static_cast<CncrMutex*>(a), static_cast<CncrMutex*>(b));

  // Counting under static mutex 1 from several threads loses no increment.
  static int counter = 0;
  // The counter is a plain int, so a missing lock could lose updates: 4 threads times 10000
  // increments must give exactly 40000.
  std::vector<CncrThread*> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(cncrThreadNew(
        [](void*) -> void* {
          CncrMutex* guard = cncrStaticMutex(1);
          for (int n = 0; n < 10000; ++n) {
            cncrMutexLock(guard);
            ++counter;
            cncrMutexUnlock(guard);
          }
          return nullptr;
        },
        nullptr));
  }
  for (CncrThread* t : threads) {
    cncrThreadJoin(t, nullptr);
    rcRelease(t);
  }
  EXPECT_EQ(counter, 40000);
}

TEST(Threads, RecordsAreInstalledOnce) {
  Owned<CncrMutex> used(cncrMutexNew(0));  // first use installed the defaults
  // Once defaults are in place even a null record is refused, while cncrInit may still be called
  // again and reports success.
  EXPECT_EQ(cncrSetThreadOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
  EXPECT_EQ(cncrSetStaticMutexOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
  EXPECT_EQ(cncrInit(), 0);
  EXPECT_EQ(wweConfig(WWE_CONFIG_THREADS), WWE_RC_OK);
  CncrOps defaults{};
  EXPECT_EQ(cncrDefaultOps(&defaults), 0);
  EXPECT_NE(defaults.condWait, nullptr);
}

TEST(Threads, NullHandlesAreRefused) {
  Owned<CncrMutex> used(cncrMutexNew(0));
  EXPECT_EQ(cncrMutexLock(nullptr), CNCR_RC_INVALID);
  EXPECT_EQ(cncrMutexUnlock(nullptr), CNCR_RC_INVALID);
  // Passes a real mutex, so the null condition is the only reason for refusal.
  EXPECT_EQ(cncrCondWait(nullptr, used), CNCR_RC_INVALID);
  EXPECT_EQ(cncrCondBroadcast(nullptr), CNCR_RC_INVALID);
  EXPECT_EQ(cncrThreadJoin(nullptr, nullptr), CNCR_RC_INVALID);
  EXPECT_EQ(cncrThreadNew(nullptr, nullptr), nullptr);
}

TEST(ThreadsDeathTest, WaitWithTheMutexHeldTwiceIsRefused) {
  Owned<CncrMutex> mutex(cncrMutexNew(0));
  Owned<CncrCond> cond(cncrCondNew());
  cncrMutexLock(mutex);
  cncrMutexLock(mutex);
  // A recursive mutex held twice would stay locked through the wait and shut every
  // signaller out: debug builds stop, release builds refuse.
  int rc = CNCR_RC_INVALID;
  // In a debug build the statement runs in a child process, so rc here keeps its starting value.
  // In a release build it runs in place and rc receives the refusal code. The check below holds
  // both ways.
  EXPECT_DEBUG_DEATH(rc = cncrCondWait(cond, mutex), "held more than once");
  EXPECT_EQ(rc, CNCR_RC_INVALID);
  // Two unlocks balance the two locks, since the refused wait must leave the mutex held as it was.
  cncrMutexUnlock(mutex);
  cncrMutexUnlock(mutex);
}

}  // namespace
