/*
 * Exercises the ring buffer at its edges: where it wraps, fills, empties or refuses a request.
 * Elements enter through bufferWrite, or through a bufferWritePtr reservation closed by
 * bufferWriteCommit; they leave through bufferRead or bufferSkip, while bufferPeek and
 * bufferReadPtr look without consuming. Small hand-traced cases fix the exact counts and contents,
 * and a closing randomized run feeds operation bytes to a differential check. No test shares a
 * buffer with another, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "wakeword/core/tests/Differential.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Owns one reference to a new buffer for the test's duration.
struct OwnedBuffer : wwe::testing::Owned<buffer> {
  OwnedBuffer(size_t capacity, size_t elementSize, size_t chunk, int mode)
      : Owned(bufferNew(capacity, elementSize, chunk, mode)) {}
};

// Consecutive values make an element's value equal to its position in the stream, so a lost or
// reordered element shows up directly in a comparison.
std::vector<int> sequence(int first, int count) {
  std::vector<int> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// Capacity 8, chunk 4, six elements written and five read: r = 5, w = 6.
void fillToReadFiveWriteSix(buffer* b) {
  // Expects a fresh, empty buffer of int. One element, the value 5, stays unread, and the next
  // write begins two slots before the end of the ring.
  std::vector<int> six = sequence(0, 6);
  ASSERT_EQ(bufferWrite(b, six.data(), 6), 6u);
  std::vector<int> sink(5);
  ASSERT_EQ(bufferRead(b, sink.data(), 5), 5u);
}

// The caller fills one contiguous region although it crosses the end of the ring. Without the copy
// on commit, the last two elements would read back as the stale 0 and 1 left there by the first
// write.
TEST(Buffer, ReservationRunsIntoSpareAreaAndCommitCopiesItToTheStart) {
  OwnedBuffer b(8, sizeof(int), 4, BUFFER_DEFER);
  fillToReadFiveWriteSix(b);
  size_t granted = 0;
  auto* region = static_cast<int*>(bufferWritePtr(b, 4, &granted));
  ASSERT_EQ(granted, 4u);  // two before the end of the ring, two in the spare area
  for (int i = 0; i < 4; ++i) region[i] = 100 + i;
  bufferWriteCommit(b, 4);
  EXPECT_EQ(bufferAvailable(b), 5u);
  // The spare elements now sit at ring indices 0 and 1: reading in order sees all of them.
  std::vector<int> out(5);
  EXPECT_EQ(bufferPeek(out.data(), out.size() * sizeof(int), b, 0, 5), 5u);
  EXPECT_EQ(out, (std::vector<int>{5, 100, 101, 102, 103}));
}

// After the skip five elements are unread, 7 to 11, but the region stops at the chunk size of 4.
// It joins ring index 7 with indices 0 to 2, so 11 needs another call.
TEST(Buffer, WrappedReadRegionIsContiguousUpToTheChunk) {
  OwnedBuffer b(8, sizeof(int), 4, BUFFER_DEFER);
  fillToReadFiveWriteSix(b);
  std::vector<int> more = sequence(6, 6);  // fills indices 6, 7, 0..3
  ASSERT_EQ(bufferWrite(b, more.data(), 6), 6u);
  bufferSkip(b, 2);  // r = 7: one element before the end of the ring
  size_t count = 0;
  auto* region = static_cast<const int*>(bufferReadPtr(b, &count));
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::vector<int>(region, region + 4), (std::vector<int>{7, 8, 9, 10}));
}

TEST(Buffer, FullDeferBufferGrantsNothing) {
  OwnedBuffer b(4, 1, 2, BUFFER_DEFER);
  ASSERT_EQ(bufferWrite(b, "abcd", 4), 4u);
  // Starts nonzero so that the check below proves a refused reservation writes 0 to the count.
  size_t granted = 9;
  EXPECT_EQ(bufferWritePtr(b, 1, &granted), nullptr);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(bufferWrite(b, "e", 1), 0u);
}

// Reserving two slots in a full ring succeeds here because "a" and "b" are given up for "e" and
// "f". The unread count therefore stays at 4 and does not grow to 6.
TEST(Buffer, FullOverwriteBufferDropsTheOldestAndStaysFull) {
  OwnedBuffer b(4, 1, 2, BUFFER_OVERWRITE);
  ASSERT_EQ(bufferWrite(b, "abcd", 4), 4u);
  size_t granted = 0;
  auto* region = static_cast<char*>(bufferWritePtr(b, 2, &granted));
  ASSERT_EQ(granted, 2u);
  std::memcpy(region, "ef", 2);
  bufferWriteCommit(b, 2);
  EXPECT_EQ(bufferAvailable(b), 4u);
  // The fifth byte remains zero and terminates the four characters read, as the string comparison
  // requires.
  char out[5] = {};
  EXPECT_EQ(bufferRead(b, out, 4), 4u);
  EXPECT_STREQ(out, "cdef");
}

TEST(Buffer, SecondReservationBeforeCommitIsRefused) {
  OwnedBuffer b(8, 1, 4, BUFFER_DEFER);
  size_t first = 0;
  ASSERT_NE(bufferWritePtr(b, 2, &first), nullptr);
  size_t second = 5;
  EXPECT_EQ(bufferWritePtr(b, 2, &second), nullptr);
  EXPECT_EQ(second, 0u);
  // Committing fewer elements than were granted still closes the reservation, so the next request
  // succeeds.
  bufferWriteCommit(b, 1);
  EXPECT_NE(bufferWritePtr(b, 2, &second), nullptr);
}

// The total lies beyond the 32-bit range of 4294967296, while the positions still report it
// exactly.
TEST(Buffer, CountersStayExactOverFiveBillionElements) {
  OwnedBuffer b(1024, 1, 1024, BUFFER_DEFER);
  const uint64_t total = 5000000000ull;
  for (uint64_t done = 0; done < total;) {
    size_t granted = 0;
    // The ring is emptied on each pass, so a whole chunk can be granted again. The last pass asks
    // for only 512, since 5000000000 is 4882812 * 1024 + 512.
    bufferWritePtr(b, static_cast<size_t>(std::min<uint64_t>(1024, total - done)), &granted);
    bufferWriteCommit(b, granted);
    bufferSkip(b, granted);
    done += granted;
  }
  EXPECT_EQ(bufferWritePosition(b), 5e9);
  EXPECT_EQ(bufferReadPosition(b), 5e9);
  // The counters were rebased by whole capacities before they could wrap.
  EXPECT_EQ((total - bufferWriteIndex(b)) % 1024, 0u);
  // Leaves room for one more full capacity before a 32-bit counter would overflow.
  EXPECT_LE(bufferWriteIndex(b), UINT32_MAX - 1024);
  EXPECT_EQ(bufferAvailable(b), 0u);
}

TEST(Buffer, SkipBeyondUnreadEmptiesTheBuffer) {
  OwnedBuffer b(8, 1, 1, BUFFER_DEFER);
  bufferWrite(b, "abc", 3);
  // The skip is clamped to the three unread elements, so the read position ends at 3 and never
  // passes the write position.
  bufferSkip(b, 100);
  EXPECT_EQ(bufferAvailable(b), 0u);
  size_t count = 1;
  EXPECT_EQ(bufferReadPtr(b, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bufferReadPosition(b), 3.0);
}

TEST(Buffer, PeekHonoursOffsetAndDestinationSize) {
  OwnedBuffer b(8, 2, 2, BUFFER_DEFER);
  std::vector<uint16_t> values = {1, 2, 3, 4, 5};
  bufferWrite(b, values.data(), 5);
  uint16_t out[8] = {};
  EXPECT_EQ(bufferPeek(out, sizeof out, b, 5, 3), 0u);  // offset equal to the unread count
  // Three limits apply: the 8 requested, the 4 unread from offset 1, and the 6 bytes of room. The
  // smallest wins, and the untouched fourth output stays 0.
  EXPECT_EQ(bufferPeek(out, 3 * sizeof(uint16_t), b, 1, 8), 3u);  // room for three
  EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{2, 3, 4, 0}));
  EXPECT_EQ(bufferPeek(out, 3, b, 0, 8), 1u);  // three bytes hold one element
  EXPECT_EQ(bufferAvailable(b), 5u);            // nothing consumed
}

TEST(Buffer, CopyBetweenDifferentElementSizesCopiesNothing) {
  OwnedBuffer from(8, 2, 1, BUFFER_DEFER);
  OwnedBuffer to(8, 4, 1, BUFFER_DEFER);
  bufferWrite(from, "abcd", 2);
  // Both rings count in elements, so a copy between 2-byte and 4-byte elements has no common unit
  // and is refused whole.
  EXPECT_EQ(bufferCopy(to, from, 0, 2), 0u);
  EXPECT_EQ(bufferAvailable(to), 0u);
}

TEST(Buffer, ResetKeepsStorageAndZeroesPositions) {
  OwnedBuffer b(4, 1, 2, BUFFER_DEFER);
  bufferWrite(b, "abcd", 4);
  bufferSkip(b, 3);
  bufferReset(b);
  EXPECT_EQ(bufferAvailable(b), 0u);
  EXPECT_EQ(bufferWritePosition(b), 0.0);
  // All four slots accept data again, although one element was still unread before the reset.
  EXPECT_EQ(bufferWrite(b, "wxyz", 4), 4u);
}

TEST(Buffer, CreationRaisesCapacityAndRefusesImpossibleShapes) {
  // A capacity of 2 could not hold a chunk of 6, so it is raised to the chunk size.
  OwnedBuffer raised(2, 4, 6, BUFFER_DEFER);
  EXPECT_EQ(bufferCapacity(raised), 6u);
  OwnedBuffer noChunk(5, 1, 0, BUFFER_DEFER);  // chunk 0 is taken as 1
  EXPECT_EQ(bufferWrite(noChunk, "abcdef", 6), 5u);
  EXPECT_EQ(bufferNew(8, 0, 1, BUFFER_DEFER), nullptr);
  EXPECT_EQ(bufferNew(size_t{1} << 31, 1, 1, BUFFER_DEFER), nullptr);
  // 16 elements of this size would exceed what size_t can express, so creation fails before a
  // wrapped byte count could be used.
  EXPECT_EQ(bufferNew(16, SIZE_MAX / 4, 1, BUFFER_DEFER), nullptr);
}

TEST(Buffer, AgreesWithDequeModelOnRandomOperations) {
  // The fixed seed and direct use of the engine's output give the same byte sequences everywhere,
  // so a reported run number can be reproduced. Each run holds 4 to 303 bytes.
  std::mt19937 random(20240611);
  for (int run = 0; run < 10000; ++run) {
    std::vector<uint8_t> ops(4 + random() % 300);
    for (auto& byte : ops) byte = static_cast<uint8_t>(random());
    std::string failure = wwe::testing::runBufferDifferential(ops.data(), ops.size());
    ASSERT_EQ(failure, "") << "run " << run;
  }
}

}  // namespace
