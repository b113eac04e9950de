/*
 * Exercises the allocator that serves three heaps out of one block of words per runtime instance.
 * An allocation walks a list of preferred heaps, takes the first with room, raises that heap's
 * used count and returns a word index into the block; index 0 means failure, since that word is a
 * guard. Resetting the instance rewinds the counts and clears the memory. Guard words at the start
 * of each heap and around each allocation let a walk after the pump find a module that wrote past
 * its buffer.
 */
#include <gtest/gtest.h>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class HeapTest : public DspTest {};

// Heap sizes are in words of four bytes, while allocation requests are in bytes.
InstanceOptions sizes(uint32_t heap1, uint32_t heap2, uint32_t heap3) {
  InstanceOptions options;
  options.heap1Words = heap1;
  options.heap2Words = heap2;
  options.heap3Words = heap3;
  return options;
}

// A harness whose three heaps have their own sizes.
struct SizedRuntime {
  Pin input;
  Pin output;
  RuntimeInstance* instance;
  // The class table is installed before the instance is created. The pins are members because the
  // instance is given their addresses, and the destructor body destroys the instance while they
  // still exist.
  explicit SizedRuntime(InstanceOptions options) {
    InstallTestClassTable();
    instance = CreateRuntimeInstance(options, &input, &output);
  }
  ~SizedRuntime() { DestroyRuntimeInstance(instance); }
};

bool isGuard(const RuntimeInstance& instance, HeapRef ref) { return instance.heap.words[ref] == GUARD_WORD; }

TEST_F(HeapTest, BlockHoldsHeapOneTwoThreeWithGuardsAndUsedCountsOfOne) {
  SizedRuntime rt(sizes(100, 200, 300));
  const RuntimeInstance& instance = *rt.instance;
  EXPECT_EQ(instance.heap.totalWords, 600u);
  EXPECT_EQ(instance.heapBase[1], 0u);
  EXPECT_EQ(instance.heapBase[2], 100u);
  EXPECT_EQ(instance.heapBase[3], 300u);
  for (int h = 1; h <= 3; ++h) {
    EXPECT_EQ(instance.heapUsed[h], 1u);
    EXPECT_TRUE(isGuard(instance, instance.heapBase[h]));
  }
  uint32_t report[6];
  HeapReport(instance, report);
  // The report lists the free words of heaps 1, 3 and 2, then their sizes in the same order. Free
  // is one less than the size because of the guard.
  EXPECT_EQ(std::vector<uint32_t>(report, report + 6), (std::vector<uint32_t>{99, 299, 199, 100, 300, 200}));
}

TEST_F(HeapTest, TenBytesAlignedTo16ReserveEightWordsWithThreeGuards) {
  SizedRuntime rt(sizes(100, 100, 100));
  RuntimeInstance& instance = *rt.instance;
  int32_t status = 1;
  // Words 1 to 8 are reserved. The result is rounded up to word 4, its 10 bytes take up words 4 to
  // 6, and guards stand at 3, 7 and 8.
  const HeapRef ref = InstanceHeapAlloc(instance, 10, 16, 1, &status);
  ASSERT_EQ(status, DSP_OK);
  EXPECT_EQ(instance.heapUsed[1], 1u + 8u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(instance.heap.words + ref) % 16, 0u);
  EXPECT_EQ(ref, 4u);  // word 1 rounded up to the next 16-byte boundary of the 64-byte aligned block
  EXPECT_TRUE(isGuard(instance, ref - 1));  // moved by the rounding
  EXPECT_TRUE(isGuard(instance, ref + 3));  // result + 12 bytes
  EXPECT_TRUE(isGuard(instance, 8));        // last word of the reservation (words 1-8)
  EXPECT_EQ(instance.heap.words[ref], 0u);
  EXPECT_EQ(instance.heap.words[ref + 2], 0u);
}

TEST_F(HeapTest, ExactFitDoesNotFitAndFallsToTheNextHeap) {
  SizedRuntime rt(sizes(100, 100, 200));
  RuntimeInstance& instance = *rt.instance;
  // Alignment 4 reserves (bytes + 7) / 4 words: 392 bytes need 99 words, exactly what is free.
  int32_t status = DSP_OK;
  // The request must be strictly smaller than the free space. Heap 1 has 99 words free, so a need
  // of 99 is refused, and the used count stays as it was.
  EXPECT_EQ(InstanceHeapAlloc(instance, 392, 4, 1, &status), 0u);
  EXPECT_EQ(status, DSP_HEAPS_FULL);
  EXPECT_EQ(instance.heapUsed[1], 1u);
  // The preference is read from its lowest nibble up: 0x31 tries heap 1, then heap 3. A request of
  // 388 bytes needs 98 words, which still fits in heap 1; the next one finds it nearly full and
  // moves on.
  const HeapRef fromHeap3 = InstanceHeapAlloc(instance, 392 - 4, 4, 0x31, &status);
  EXPECT_EQ(status, DSP_OK);
  EXPECT_EQ(fromHeap3, instance.heapBase[1] + 1);  // 98 words fit strictly in heap 1
  EXPECT_EQ(InstanceHeapAlloc(instance, 392, 4, 0x31, &status), instance.heapBase[3] + 1);
}

TEST_F(HeapTest, PreferenceListFallsThroughToHeapTwo) {
  SizedRuntime rt(sizes(20, 50, 20));
  RuntimeInstance& instance = *rt.instance;
  int32_t status = DSP_OK;
  // 100 bytes need 26 words, too many for the 20 of heaps 1 and 3. Their used counts stay at 1, so
  // a failed try reserves nothing.
  const HeapRef ref = InstanceHeapAlloc(instance, 100, 4, PREFER_HEAP_1_3_2, &status);
  EXPECT_EQ(status, DSP_OK);
  EXPECT_GE(ref, instance.heapBase[2]);
  EXPECT_LT(ref, instance.heapBase[3]);
  EXPECT_EQ(instance.heapUsed[1], 1u);
  EXPECT_EQ(instance.heapUsed[3], 1u);
}

TEST_F(HeapTest, PreferenceCodes) {
  struct Case {
    uint32_t preference;
    uint64_t bytes;
    int32_t status;
  };
  const Case cases[] = {
      {0, 4, DSP_NO_HEAP_NAMED},     // first nibble names no heap
      {0x4, 4, DSP_NO_HEAP_NAMED},   // low two bits of the nibble are 0
      {1, 400, DSP_HEAPS_FULL},      // heap 1 too small, no further nibble
      {0x21, 4000, DSP_HEAPS_FULL},  // no heap of the list has room
      {0x2, 4, DSP_OK},
  };
  for (const Case& c : cases) {
    SizedRuntime rt(sizes(100, 100, 100));
    // A start value that no case expects shows that the call sets the status on success as well as
    // on failure.
    int32_t status = 99;
    const HeapRef ref = InstanceHeapAlloc(*rt.instance, c.bytes, 4, c.preference, &status);
    EXPECT_EQ(status, c.status) << std::hex << c.preference;
    EXPECT_EQ(ref != 0, c.status == DSP_OK);
    if (c.status != DSP_OK) {
      for (int h = 1; h <= 3; ++h) EXPECT_EQ(rt.instance->heapUsed[h], 1u);
    }
  }
}

TEST_F(HeapTest, HeapBlockThatCannotBeAllocatedIsRetriedAtTheFirstAllocation) {
  // Three heaps of this size come to about 48 GiB, and the instance is still created, only without
  // a block. Each allocation then tries again to get one, so shrinking the sizes is enough to
  // recover.
  SizedRuntime rt(sizes(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
  RuntimeInstance& instance = *rt.instance;
  EXPECT_EQ(instance.heap.words, nullptr);
  int32_t status = DSP_OK;
  EXPECT_EQ(InstanceHeapAlloc(instance, 16, 4, 1, &status), 0u);
  EXPECT_EQ(status, DSP_HEAP_ALLOCATION_FAILED);
  instance.heapSize[1] = instance.heapSize[2] = instance.heapSize[3] = 64;  // sizes a host could choose
  EXPECT_NE(InstanceHeapAlloc(instance, 16, 4, 1, &status), 0u);
  EXPECT_EQ(status, DSP_OK);
}

TEST_F(HeapTest, ResetRestartsAtWordOneWithZeroedMemory) {
  TestRuntime rt(1024);
  RuntimeInstance& instance = rt.instance();
  int32_t status = DSP_OK;
  const HeapRef first = InstanceHeapAlloc(instance, 64, 4, 1, &status);
  EXPECT_EQ(first, 1u);  // never 0: word 0 is the guard
  // The pattern makes the zeros after the reset meaningful: they can only come from clearing, not
  // from memory that was never written.
  for (int i = 0; i < 16; ++i) instance.heap.words[first + i] = 0x12345678;
  InstanceHeapAlloc(instance, 64, 4, 1, &status);
  ResetInstance(instance);
  EXPECT_EQ(instance.heapUsed[1], 1u);
  EXPECT_EQ(InstanceHeapAlloc(instance, 64, 4, 1, &status), first);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(instance.heap.words[first + i], 0u);
  EXPECT_TRUE(isGuard(instance, 0));
}

TEST_F(HeapTest, AllocateHeapMemoryUsesTheCurrentInstanceWithAlignment16) {
  TestRuntime rt(1024);
  int32_t status = DSP_OK;
  const HeapRef ref = AllocateHeapMemory(40, PREFER_HEAP_3, &status);
  EXPECT_EQ(status, DSP_OK);
  EXPECT_GT(ref, rt.instance().heapBase[3]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rt.instance().heap.words + ref) % 16, 0u);
  // Without a current instance the call reports an error and returns 0 instead of using the last
  // instance.
  dspState().currentInstance = nullptr;
  EXPECT_EQ(AllocateHeapMemory(40, PREFER_HEAP_3, &status), 0u);
  EXPECT_EQ(status, DSP_NO_INSTANCE);
}

TEST_F(HeapTest, GuardWalkAfterThePumpCatchesAModuleWritingPastItsBuffer) {
#ifndef QW_DSP_HEAP_GUARDS
  // GTEST_SKIP returns from the test body, so the overrunning module does not run in a build that
  // would not notice it.
  GTEST_SKIP() << "release builds compile the guard walk after the pump out";
#endif
  TestRuntime rt(4096);
  const uint32_t in = rt.wire(2, 16);
  const uint32_t out = rt.wire(2, 16);
  const uint32_t good = rt.module(TEST_PASS_THROUGH, {in, out});
  const uint32_t layout = rt.layout(2);
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 0, &good, 1), DSP_OK);
  // A first pump with only the well-behaved module shows that the count starts at 0 and that
  // ordinary processing leaves the guards whole.
  PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  EXPECT_EQ(brokenGuards, 0u);
  EXPECT_EQ(CheckHeapGuards(rt.instance()), 0u);

  const uint32_t bad = rt.module(TEST_OVERRUN, {in, out});
  ASSERT_EQ(AddModulesToLayout(rt.instance(), layout, 1, &bad, 1), DSP_OK);
  // Set before the pump, because the guard walk runs as part of it. The overrunning module must
  // then add exactly one broken guard.
  expectBrokenGuards = true;
  PumpLayout(rt.instance(), rt.ref(layout), nullptr, nullptr);
  EXPECT_EQ(brokenGuards, 1u);
}

}  // namespace
}  // namespace velmora::dsp::testing
