// The circular-buffer, delay-line and multi-tap kernels' examples, and caller words (indices,
// steps, tap delays, block sizes) that must not lead them outside the caller's buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "dsp-runtime/kernels/CircularKernels.h"

using namespace velmora::dsp;

TEST(CircWrite, StepsAcrossTheWrapBothWays) {
  struct Case {
    int32_t index, step;
    std::vector<int32_t> positions;
    int32_t indexAfter;
  } cases[] = {
      {3, 1, {3, 4, 0, 1}, 2},   // words 1 ... 4 land at 3, 4, 0, 1
      {0, -1, {0, 4, 3, 2}, 1},  // at 0, 4, 3, 2
      {13, 1, {3, 4, 0, 1}, 2},  // an index past the end is taken modulo the length
      {-2, 6, {3, 4, 0, 1}, 2},  // so are a negative index and a step above the length
  };
  for (const auto& c : cases) {
    std::vector<int32_t> buf(5, 0);
    const int32_t src[4] = {1, 2, 3, 4};
    int32_t index = c.index;
    CircWrite(buf.data(), 5, &index, c.step, src, 1, 4);
    std::vector<int32_t> want(5, 0);
    for (int32_t k = 0; k < 4; ++k) want[size_t(c.positions[size_t(k)])] = k + 1;
    EXPECT_EQ(buf, want) << c.index << " step " << c.step;
    EXPECT_EQ(index, c.indexAfter) << c.index << " step " << c.step;
  }
  int32_t index = 4;
  int32_t word = 9;
  CircWrite(&word, 0, &index, 1, &word, 1, 3);  // no buffer: nothing happens
  EXPECT_EQ(index, 4);
}

TEST(Stored16, FollowsTheQ15Rules) {
  struct FractCase {
    uint32_t x;
    int16_t stored;
  } fractCases[] = {{0x7FFF8000u, 0x7FFF}, {0x7FFF7FFFu, 0x7FFF}, {0x80000000u, -32768}, {0x00008000u, 1},
                    {0xFFFF7FFFu, -1},     {0x12345678u, 0x1234}, {0x12348000u, 0x1235}};
  for (const auto& c : fractCases) EXPECT_EQ(Fract32ToStored16(int32_t(c.x)), c.stored) << std::hex << c.x;
  struct FloatCase {
    float x;
    int16_t stored;
    float back;
  } floatCases[] = {{1.0f, 32767, 1.0f}, {-1.0f, -32767, -1.0f}, {-3.0f, -32767, -1.0f}, {0.25f, 8192, 0.25000763f},
                    {-1.3f / 32768, 0, 0.0f}, {-1.6f / 32768, -1, -3.0518509e-5f}};
  for (const auto& c : floatCases) {
    EXPECT_EQ(FloatToStored16(c.x), c.stored) << c.x;
    EXPECT_FLOAT_EQ(Stored16ToFloat(c.stored), c.back) << c.x;
  }
}

TEST(DelayLine16Fract, EqualIndicesReturnTheQuantisedInput) {
  int16_t buf[4] = {};
  int32_t w = 1, r = 1;
  const int32_t src[2] = {0x12345678, 0x12348000};
  int32_t dst[2];
  DelayLine16Fract(buf, 4, &w, &r, src, dst, 2);
  EXPECT_EQ(dst[0], 0x12340000);
  EXPECT_EQ(dst[1], 0x12350000);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(r, 3);
  // Indices outside the line are brought into it.
  w = -1, r = 9;
  DelayLine16Fract(buf, 4, &w, &r, src, dst, 2);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(r, 3);
}

TEST(MultiTapDelay, WritesExactlyTheBlockAndStaysInTheBuffer) {
  std::vector<float> buf(16);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = float(i);
  const int32_t delays[2] = {0, 35};  // 35 is past the buffer: taken modulo 16 (3)
  const float gains[2] = {1.0f, 0.5f};
  std::vector<float> dst(12, -1.0f);
  MultiTapDelay(delays, dst.data(), gains, 2, 11, 14, 16, buf.data());
  for (int32_t o = 0; o < 11; ++o) {
    const float want = float((14 + o) % 16) + 0.5f * float((14 + o - 3 + 16) % 16);
    EXPECT_EQ(dst[size_t(o)], want) << o;
  }
  EXPECT_EQ(dst[11], -1.0f);  // the twelfth slot is not the block's
}

TEST(MultiTapDelay16Fract, HalfGainUndoneByTheShift) {
  const int16_t buf[4] = {0x1234, -0x4000, 0x7FFF, -0x8000};
  const int32_t delays[1] = {0};
  const int16_t gains[1] = {0x4000};
  int32_t dst[4];
  EXPECT_EQ(MultiTapDelay16Fract(delays, dst, gains, 1, 4, 0, 4, buf, 1), 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(dst[k], int32_t(buf[k]) * 65536) << k;
  // Shifts far beyond the word saturate instead of overflowing.
  EXPECT_EQ(MultiTapDelay16Fract(delays, dst, gains, 1, 4, 0, 4, buf, 200), 0);
  EXPECT_EQ(dst[0], INT32_MAX);
  EXPECT_EQ(dst[3], INT32_MIN);
  MultiTapDelay16Fract(delays, dst, gains, 1, 4, 0, 4, buf, -200);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[3], -1);
}

TEST(CircReadWrap, RestartsTheDestinationAndKeepsItInside) {
  const int32_t buf[5] = {10, 11, 12, 13, 14};
  int32_t ring[3] = {};
  struct Case {
    int32_t offset, dstStep;
    std::vector<int32_t> ring;
    int32_t offsetAfter;
  } cases[] = {
      {1, 1, {13, 11, 12}, 1},   // 11 at 1, 12 at 2, restart: 13 at 0
      {2, 2, {12, 0, 13}, 0},    // 11 at 2; 4 is past the end: 12 at 0; 13 at 2; restart
      {7, 1, {13, 11, 12}, 1},   // an offset outside the ring is taken modulo its length
      {1, -2, {13, 11, 12}, 1},  // a negative step modulo the length (1)
  };
  for (const auto& c : cases) {
    std::fill(std::begin(ring), std::end(ring), 0);
    void* dst = ring + (c.offset % 3);
    if (c.offset >= 3) dst = reinterpret_cast<char*>(static_cast<void*>(ring)) + c.offset * 4;  // outside on purpose
    int32_t index = 1;
    CircReadWrap(buf, 5, &index, 1, &dst, ring, 3, c.dstStep, 3);
    EXPECT_EQ(std::vector<int32_t>(ring, ring + 3), c.ring) << c.offset << " step " << c.dstStep;
    EXPECT_EQ(static_cast<int32_t*>(dst) - ring, c.offsetAfter) << c.offset << " step " << c.dstStep;
    EXPECT_EQ(index, 4);
  }
}

TEST(CircFill, FillsAndAccumulatesAlongTheWalk) {
  float buf[4] = {1, 1, 1, 1};
  int32_t index = 3;
  CircFill(buf, 4, &index, 2, 5.0f, 2);  // 3, then 1
  EXPECT_EQ(std::vector<float>(buf, buf + 4), (std::vector<float>{1, 5, 1, 5}));
  EXPECT_EQ(index, 3);
  const float add[3] = {1, 2, 3};
  CircAccumulate(buf, 4, &index, -1, add, 1, 3);  // 3, 2, 1
  EXPECT_EQ(std::vector<float>(buf, buf + 4), (std::vector<float>{1, 8, 3, 6}));
  int32_t words[2] = {0, 0};
  index = 0;
  CircFillInt(words, 2, &index, 1, -7, 0);  // n = 0: nothing written, index unchanged
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(index, 0);
  const int32_t big[1] = {INT32_MAX};
  int32_t sums[1] = {5};
  CircAccumulateFract(sums, 1, &index, 1, big, 1, 1);
  EXPECT_EQ(sums[0], INT32_MAX);
}

TEST(MultiTapDelayFract, SumsQ31Terms) {
  const int32_t buf[4] = {0x40000000, 0x20000000, -0x40000000, 0x10000000};
  const int32_t delays[2] = {0, 1};
  const int32_t gains[2] = {0x40000000, 0x40000000};  // 0.5 each
  int32_t dst[4];
  EXPECT_EQ(MultiTapDelayFract(delays, dst, gains, 2, 4, 1, 4, buf, 0), 1);
  EXPECT_EQ(dst[0], 0x10000000 + 0x20000000);   // buf[1] / 2 + buf[0] / 2
  EXPECT_EQ(dst[1], -0x20000000 + 0x10000000);  // buf[2] / 2 + buf[1] / 2
  EXPECT_EQ(dst[3], 0x20000000 + 0x08000000);   // position 0 and its wrap back to 3
}
