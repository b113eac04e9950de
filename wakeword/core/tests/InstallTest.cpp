// Process-wide records (allocator, thread and static-mutex operations) are installed once per
// process, so every case here runs in a freshly started copy of this binary.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

class FreshProcess : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the binary again for each death test and runs only that test up
  // to its statement. The "fast" style merely forks, so the child would inherit whatever records
  // the parent had already installed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a new copy of this binary (nothing installed there yet) and expects it to end
// without a failed expectation.
void expectInFreshProcess(const std::function<void()>& body) {
  // Expectations that fail in the child are not seen by the parent, so they are turned into exit
  // code 1. A failed ASSERT only leaves the body, and the exit line still reports it. The empty
  // pattern accepts any output.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Allocator -------------------------------------------------------------------------------

struct Counts {
  int allocations = 0;
  int frees = 0;
  // The size that reached the allocator, after any rounding, not the size the caller asked for.
  size_t lastReallocation = 0;
  intptr_t controlValues[2] = {0, 0};
  // What countingControl and countingInit return; a test sets these to play a failing allocator.
  int controlResult = 0;
  int initResult = 0;
};
// Starts from zero in every case because each one runs in its own process.
Counts g_counts;

void* countingAllocate(void*, size_t size) {
  ++g_counts.allocations;
  return std::malloc(size);
}
void countingFree(void*, void* block) {
  ++g_counts.frees;
  std::free(block);
}
// Leaves the allocation and free counts alone; only the size is recorded.
void* countingReallocate(void*, void* block, size_t size) {
  g_counts.lastReallocation = size;
  return std::realloc(block, size);
}
int countingControl(void*, intptr_t first, intptr_t second) {
  g_counts.controlValues[0] = first;
  g_counts.controlValues[1] = second;
  return g_counts.controlResult;
}
int countingInit(void*) { return g_counts.initResult; }
size_t generousSize(void*, size_t size) { return size + 100; }

// Fills the three entries the tests need and leaves the others null; a test adds init, control or
// goodSize itself.
MemAllocator countingRecord() {
  MemAllocator record{};
  record.allocate = countingAllocate;
  record.free = countingFree;
  record.reallocate = countingReallocate;
  return record;
}

TEST_F(FreshProcess, CustomAllocatorServesEveryBlockAndCannotBeReplaced) {
  expectInFreshProcess([] {
    MemAllocator record = countingRecord();
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &record), WWE_RC_OK);
    void* object = rcAlloc(10, nullptr);
    memFree(memAlloc(3));
    // The object was never retained, yet one release frees it, which makes up the second of the
    // two expected frees.
    rcRelease(object);
    EXPECT_EQ(g_counts.allocations, 2);
    EXPECT_EQ(g_counts.frees, 2);
    // Even the same record is refused while one is installed.
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &record), WWE_RC_ALLOCATOR_IN_USE);
    EXPECT_EQ(memSetAllocator(nullptr), 0);  // uninstalled: the next block is the default's
    memFree(memAlloc(3));
    EXPECT_EQ(g_counts.allocations, 2);
  });
}

TEST_F(FreshProcess, FirstAllocationInstallsTheDefault) {
  expectInFreshProcess([] {
    MemAllocator record = countingRecord();
    // The block is freed at once, but the default allocator stays installed, so a single
    // allocation is enough to close the door to a custom record.
    memFree(memAlloc(1));
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &record), WWE_RC_ALLOCATOR_IN_USE);
  });
}

TEST_F(FreshProcess, IncompleteOrRefusingRecordsAreNotInstalled) {
  expectInFreshProcess([] {
    MemAllocator incomplete = countingRecord();
    incomplete.free = nullptr;
    // The same incomplete record is tried through both entry points, which report it with their
    // own codes.
    EXPECT_EQ(memSetAllocator(&incomplete), MEM_RC_INCOMPLETE);
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &incomplete), WWE_RC_ALLOCATOR_INCOMPLETE);
    MemAllocator refusing = countingRecord();
    refusing.init = countingInit;
    g_counts.initResult = MEM_RC_NO_MEMORY;
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &refusing), WWE_RC_NO_MEMORY);
    g_counts.initResult = 0;
    // This succeeds only because neither refusal above left a record installed; otherwise the
    // answer would be WWE_RC_ALLOCATOR_IN_USE.
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR, &refusing), WWE_RC_OK);
  });
}

TEST_F(FreshProcess, ControlEntryIsReachedThroughConfigKeyOne) {
  expectInFreshProcess([] {
    // No record with a control entry is installed yet, so the call has nothing to reach.
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR_CONTROL, intptr_t{1}, intptr_t{2}), WWE_RC_NOT_SUPPORTED);
    MemAllocator record = countingRecord();
    record.control = countingControl;
    ASSERT_EQ(memSetAllocator(&record), 0);
    EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR_CONTROL, intptr_t{7}, intptr_t{9}), WWE_RC_OK);
    EXPECT_EQ(g_counts.controlValues[0], 7);
    EXPECT_EQ(g_counts.controlValues[1], 9);
    // Each code returned by the control entry and the public code it must become. 77 is not among
    // the named codes and falls back to WWE_RC_FAILED.
    struct {
      int allocatorRc;
      int publicRc;
    } mapping[] = {{MEM_RC_FAILED, WWE_RC_FAILED}, {MEM_RC_IN_USE, WWE_RC_ALLOCATOR_IN_USE},
                   {MEM_RC_NO_MEMORY, WWE_RC_NO_MEMORY}, {MEM_RC_INCOMPLETE, WWE_RC_ALLOCATOR_INCOMPLETE},
                   {MEM_RC_NOT_SUPPORTED, WWE_RC_NOT_SUPPORTED}, {77, WWE_RC_FAILED}};
    for (auto m : mapping) {
      g_counts.controlResult = m.allocatorRc;
      EXPECT_EQ(wweConfig(WWE_CONFIG_ALLOCATOR_CONTROL, intptr_t{0}, intptr_t{0}), m.publicRc);
    }
  });
}

TEST_F(FreshProcess, ReallocationAsksTheRecordForAGoodSize) {
  expectInFreshProcess([] {
    MemAllocator record = countingRecord();
    ASSERT_EQ(memSetAllocator(&record), 0);
    void* block = memRealloc(memAlloc(4), 13);
    EXPECT_EQ(g_counts.lastReallocation, 16u);  // rounded up to a multiple of 8
    memFree(block);
    // An installed record cannot be replaced, so it has to be removed before the one with goodSize
    // goes in.
    memSetAllocator(nullptr);
    record.goodSize = generousSize;
    ASSERT_EQ(memSetAllocator(&record), 0);
    block = memRealloc(memAlloc(4), 13);
    // 13 is rounded up to 16 first and generousSize then adds 100. Asking generousSize with the
    // raw 13 would have given 113.
    EXPECT_EQ(g_counts.lastReallocation, 116u);
    memFree(block);
  });
}

TEST_F(FreshProcess, AllocatorThatRunsDryStopsTheProcess) {
  // The parent only builds the record; installing it happens inside the death statement, so the
  // parent's own allocator is untouched. The message names 1 byte although 0 was requested,
  // because an empty request is raised to one byte.
  MemAllocator dry = countingRecord();
  dry.allocate = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_DEATH(
      {
        memSetAllocator(&dry);
        memAlloc(0);
      },
      "FATAL ERROR: Failed to malloc\\(\\) 1 bytes\\.");
}

// ---- Thread and static-mutex operations --------------------------------------------------------

TEST_F(FreshProcess, NothingInstalledMeansNineUntilFirstUse) {
  expectInFreshProcess([] {
    // Null arguments show the order of the checks: the missing record is reported before the
    // arguments are looked at.
    EXPECT_EQ(cncrThreadJoin(nullptr, nullptr), CNCR_RC_NOT_INSTALLED);
    EXPECT_EQ(cncrCondBroadcast(nullptr), CNCR_RC_NOT_INSTALLED);
    EXPECT_EQ(cncrCondWait(nullptr, nullptr), CNCR_RC_NOT_INSTALLED);
    EXPECT_EQ(cncrMutexLock(nullptr), CNCR_RC_NOT_INSTALLED);
    EXPECT_EQ(wweConfig(WWE_CONFIG_THREADS), WWE_RC_OK);  // installs the defaults
    // The same call as at the start now gets as far as its arguments and rejects them.
    EXPECT_EQ(cncrThreadJoin(nullptr, nullptr), CNCR_RC_INVALID);
    EXPECT_EQ(cncrSetThreadOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
  });
}

TEST_F(FreshProcess, ExplicitDefaultsInstallOnce) {
  expectInFreshProcess([] {
    EXPECT_EQ(cncrSetThreadOps(nullptr), 0);
    EXPECT_EQ(cncrSetThreadOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
    // Installing the thread operations has installed the static-mutex operations too, so these are
    // refused although nobody set them directly.
    EXPECT_EQ(cncrSetStaticMutexOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
  });
}

void* detachedWorker(void* data) {
  pthread_detach(pthread_self());  // nobody can join it under these operations
  // Tells the test that the worker ran, since joining is not available.
  static_cast<std::atomic<int>*>(data)->store(1);
  return nullptr;
}

TEST_F(FreshProcess, CustomOpsWithoutJoinStillStartThreadsAndLock) {
  expectInFreshProcess([] {
    CncrOps ops{};
    ASSERT_EQ(cncrDefaultOps(&ops), 0);
    // Starting from the full default record and removing one entry shows that join is optional:
    // the record is accepted and only the join call reports that it is missing.
    ops.threadJoin = nullptr;
    ASSERT_EQ(cncrSetThreadOps(&ops), 0);
    std::atomic<int> ran{0};
    CncrThread* thread = cncrThreadNew(detachedWorker, &ran);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(cncrThreadJoin(thread, nullptr), CNCR_RC_NOT_SUPPORTED);
    // Gives up the handle without waiting for the thread. The loop after it does the waiting,
    // because the worker writes to `ran` on this stack.
    rcRelease(thread);
    while (ran.load() == 0) std::this_thread::yield();
    // Kind-0 mutexes lock through the static-mutex record, which installing the thread
    // operations made sure of.
    CncrMutex* mutex = static_cast<CncrMutex*>(rcRetain(cncrMutexNew(0)));
    EXPECT_EQ(cncrMutexLock(mutex), 0);
    EXPECT_EQ(cncrMutexUnlock(mutex), 0);
    rcRelease(mutex);
  });
}

// Custom static mutexes: plain POSIX mutexes of their own, counting the locks.
pthread_mutex_t g_ownStatic[5] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                  PTHREAD_MUTEX_INITIALIZER};
std::atomic<int> g_ownLocks{0};
// One bit per static mutex id whose init entry has run.
int g_initIds = 0;

TEST_F(FreshProcess, CustomStaticMutexOpsServeTheStaticCells) {
  expectInFreshProcess([] {
    CncrStaticMutexOps ops{
        [](void** cell, int id) {
          // Id 3 sets bit 3, value 8; a second id adds its own bit, so the value shows which cells
          // were set up.
          g_initIds |= 1 << id;
          *cell = &g_ownStatic[id];
          return 0;
        },
        [](void*) { return 0; },
        [](void* m) {
          g_ownLocks++;
          return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : 1;
        },
        [](void* m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : 1; }};
    ASSERT_EQ(cncrSetStaticMutexOps(&ops), 0);
    CncrMutex* three = cncrMutexNew(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(cncrMutexLock(three), 0);
    EXPECT_EQ(cncrMutexUnlock(three), 0);
    // Only the cell that was asked for has been initialised, so cells are set up on demand and not
    // all at once.
    EXPECT_EQ(g_initIds, 1 << 3);
    EXPECT_EQ(g_ownLocks.load(), 1);
    EXPECT_EQ(cncrInit(), 0);  // the default thread operations take static mutex 4 through them
    // Bits 3 and 4 give 24, and the lock taken inside cncrInit raises the count to 2.
    EXPECT_EQ(g_initIds, (1 << 3) | (1 << 4));
    EXPECT_EQ(g_ownLocks.load(), 2);
  });
}

TEST_F(FreshProcess, ConcurrentFirstUseInstallsOneRecord) {
  expectInFreshProcess([] {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads race to be the first user. Each locks a mutex of its own and the shared static
    // mutex 4, so both kinds are exercised while installation may still be under way.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&failures] {
        CncrMutex* mutex = static_cast<CncrMutex*>(rcRetain(cncrMutexNew(0)));
        CncrMutex* guard = cncrStaticMutex(4);
        if (mutex == nullptr || guard == nullptr || cncrMutexLock(mutex) != 0 ||
            cncrMutexUnlock(mutex) != 0 || cncrMutexLock(guard) != 0 || cncrMutexUnlock(guard) != 0) {
          // Counts a thread at most once, whichever step failed.
          failures++;
        }
        // Only the thread's own mutex is released; no reference to the static one was taken here.
        rcRelease(mutex);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The race has left a record installed, so an explicit installation now comes too late.
    EXPECT_EQ(cncrSetThreadOps(nullptr), CNCR_RC_ALREADY_INSTALLED);
  });
}

}  // namespace
