#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "vsdk/LockFreeCircularAudioBuffer.h"

using velmora::vsdk::LockFreeCircularAudioBuffer;

TEST(Ring, CapacityIsThePowerOfTwoAtOrAboveTheRequest) {
  const struct {
    uint32_t requested, capacity;
  } cases[] = {{80000, 131072}, {131072, 131072}, {32000, 32768}, {1, 1}, {3, 4}, {524288, 524288}};
  for (const auto& c : cases) {
    LockFreeCircularAudioBuffer<int16_t> ring(c.requested);
    EXPECT_EQ(ring.capacity(), c.capacity) << c.requested;
    EXPECT_EQ(ring.used(), 0u);
    EXPECT_EQ(ring.available(), c.capacity);
  }
}

TEST(Ring, FullIsTellFromEmptyAndAFullRingAcceptsNothing) {
  LockFreeCircularAudioBuffer<int16_t> ring(8);
  std::vector<int16_t> in(12);
  std::iota(in.begin(), in.end(), 1);
  EXPECT_EQ(ring.write(in.data(), 12), 8u);  // only the free count
  EXPECT_EQ(ring.used(), 8u);
  EXPECT_EQ(ring.available(), 0u);
  EXPECT_EQ(ring.write(in.data(), 1), 0u);

  std::vector<int16_t> out(8, -1);
  EXPECT_EQ(ring.read(out.data(), 20), 8u);
  EXPECT_EQ(out, std::vector<int16_t>(in.begin(), in.begin() + 8));
  std::vector<int16_t> untouched(4, -7);
  EXPECT_EQ(ring.read(untouched.data(), 4), 0u);
  EXPECT_EQ(untouched, std::vector<int16_t>(4, -7));
}

TEST(Ring, CopiesAcrossTheEndAndIndicesWrapAtTwiceTheCapacity) {
  LockFreeCircularAudioBuffer<int32_t> ring(8);
  int32_t next = 0, expected = 0;
  // Steps of 5 cross the storage end and, over many rounds, the 2x capacity index wrap.
  for (int round = 0; round < 50; ++round) {
    int32_t block[5];
    for (int32_t& s : block) s = next++;
    ASSERT_EQ(ring.write(block, 5), 5u);
    ASSERT_EQ(ring.used(), 5u);
    ASSERT_EQ(ring.available(), 3u);
    int32_t out[5];
    ASSERT_EQ(ring.read(out, 5), 5u);
    for (int32_t s : out) ASSERT_EQ(s, expected++);
  }
}

TEST(Ring, PeekNewestLeavesTheReadIndexAndDropOldestAdvancesIt) {
  LockFreeCircularAudioBuffer<int16_t> ring(8);
  int16_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ring.write(in, 6);
  int16_t out[8] = {};
  ring.read(out, 4);      // read index 4
  ring.write(in + 6, 4);  // crosses the end: holds 5..10
  int16_t peek[3] = {};
  EXPECT_EQ(ring.peekNewest(peek, 3), 3u);
  EXPECT_EQ(peek[0], 8);
  EXPECT_EQ(peek[2], 10);
  EXPECT_EQ(ring.used(), 6u);
  int16_t all[8] = {};
  EXPECT_EQ(ring.peekNewest(all, 8), 6u);  // at most what is held
  EXPECT_EQ(all[0], 5);
  ring.dropOldest(2);
  EXPECT_EQ(ring.read(out, 8), 4u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[3], 10);
  ring.dropOldest(5);  // more than held drops what is there
  EXPECT_EQ(ring.used(), 0u);
}

// Positions count every sample written, past the wrap of the indices; a peek at a position gives
// only samples still held.
TEST(Ring, PeekAtAPositionGivesTheSamplesHeldFromThere) {
  LockFreeCircularAudioBuffer<int16_t> ring(8);
  int16_t in[40];
  for (int16_t i = 0; i < 40; ++i) in[i] = i;
  for (int i = 0; i < 40; i += 5) {  // the history's way: drop the oldest to make room
    if (ring.available() < 5) ring.dropOldest(5 - ring.available());
    ring.write(in + i, 5);
  }
  EXPECT_EQ(ring.written(), 40u);
  int16_t out[8] = {};
  EXPECT_EQ(ring.peekAt(35, out, 8), 5u);
  EXPECT_EQ(out[0], 35);
  EXPECT_EQ(ring.peekAt(32, out, 3), 3u);
  EXPECT_EQ(out[2], 34);
  EXPECT_EQ(ring.peekAt(31, out, 8), 0u);  // no longer held
  EXPECT_EQ(ring.peekAt(40, out, 8), 0u);  // not written yet
  EXPECT_EQ(ring.used(), 8u);
}

// Two threads move 768-frame x 4-channel blocks through a small ring; every sample arrives once
// and in order (run under ThreadSanitizer as well).
TEST(Ring, TwoThreadStressKeepsEverySampleInOrder) {
  constexpr uint32_t kBlock = 768 * 4;
  constexpr int32_t kTotal = kBlock * 400;
  LockFreeCircularAudioBuffer<int32_t> ring(kBlock * 3);
  std::thread producer([&] {
    std::vector<int32_t> block(kBlock);
    int32_t next = 0;
    while (next < kTotal) {
      for (uint32_t i = 0; i < kBlock; ++i) block[i] = next + static_cast<int32_t>(i);
      uint32_t done = 0;
      while (done < kBlock) {
        done += ring.write(block.data() + done, kBlock - done);
        if (done < kBlock) std::this_thread::yield();
      }
      next += kBlock;
    }
  });
  std::vector<int32_t> out(1000);
  int32_t expected = 0;
  bool inOrder = true;
  while (expected < kTotal) {
    const uint32_t got = ring.read(out.data(), static_cast<uint32_t>(out.size()));
    for (uint32_t i = 0; i < got; ++i) inOrder &= out[i] == expected++;
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.used(), 0u);
}
