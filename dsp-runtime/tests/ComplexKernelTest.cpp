// The complex, polar and spectral kernels' examples, and caller words that must not lead them
// outside the caller's buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp-runtime/kernels/ComplexKernels.h"

using namespace velmora::dsp;

// The cases pin the results at the edges as well as the ordinary angles. For y = -0.1, x = -1 the
// unwrapped angle is pi + 0.09967 = 3.24126, and taking off 2 pi gives -3.04193.
TEST(VecCplxAngle, TakesItsOctantsAndWrapsAbovePi) {
  struct Case {
    float y, x, angle, tolerance;
  } cases[] = {
      {0.0f, 0.0f, -1.5707964f, 0.0f},     // code -1, reciprocal 2^23 of the zero denominator
      {0.0f, -1.0f, 3.1415927f, 0.0f},     // exactly pi: not wrapped
      {-0.1f, -1.0f, -3.04193f, 2e-5f},    // above pi, wrapped
      {1.0f, 1.0f, 0.7854096f, 1e-7f},     // P(1)
      {1.0f, 0.0f, 1.5707964f, 2e-5f},
      {-1.0f, 0.0f, -1.5707964f, 2e-5f},
  };
  for (const auto& c : cases) {
    float angle = 0.0f, scratch[2];
    VecCplxAngle(&c.y, 1, &c.x, 1, &angle, scratch, 1);
    // A tolerance of 0 demands exact equality, so the first two rows fix the very float returned,
    // including a finite answer for 0/0 where a plain division would give NaN.
    EXPECT_NEAR(angle, c.angle, c.tolerance) << c.y << ", " << c.x;
  }
}

// The input word covers -2 to 2 radians, so 0x40000000 means 1 radian and the largest word nearly
// 2, whose sine is 0.9093.
TEST(SinFract, GivesItsWordsAndIsOdd) {
  EXPECT_EQ(SinFract(0x40000000), 1807045168);
  EXPECT_EQ(SinFract(-0x40000000), -1807045168);
  EXPECT_EQ(SinFract(0), 0);
  EXPECT_NEAR(SinFract(0x7FFFFFFF) / 2147483648.0, 0.9093231, 3e-5);
  for (int32_t x : {1, 12345, 0x20000000, 0x5FFFFFFF, 0x7FFFFFFF}) EXPECT_EQ(SinFract(-x), -SinFract(x)) << x;
  // INT32_MIN stays out of the loop above because its negation overflows int32_t; it is compared
  // with sin(-2) instead.
  EXPECT_NEAR(SinFract(INT32_MIN) / 2147483648.0, std::sin(-2.0), 3e-5);
}

TEST(VecUnwrapPhase, AddsTurnsAndNeverStalls) {
  const float src[2] = {3.0f, -3.0f};
  float dst[2];
  // The step from 3 to -3 is -6, below -pi, so one turn is added: -3 + 6.2831855 = 3.2831855.
  VecUnwrapPhase(src, 1, dst, 1, 2);
  EXPECT_EQ(dst[0], 3.0f);
  EXPECT_FLOAT_EQ(dst[1], 3.2831855f);

  float untouched = 7.0f;
  // Zero and negative counts must return before the first sample is copied, or the 7 would be
  // overwritten.
  VecUnwrapPhase(src, 1, &untouched, 1, 0);
  VecUnwrapPhase(src, 1, &untouched, 1, -3);
  EXPECT_EQ(untouched, 7.0f);

  // Phases whose turns cannot move them in single precision end the call all the same.
  const float wild[4] = {0.0f, std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
  float out[4];
  // At 1e30 a float's spacing is far larger than 2 pi, so adding a turn changes nothing and a loop
  // waiting for the step to shrink would run for ever. Returning at all is the main check; only
  // the first, ordinary phase has a value to compare.
  VecUnwrapPhase(wild, 1, out, 1, 4);
  EXPECT_EQ(out[0], 0.0f);
}

TEST(RangeKernels, MatchTheirExamplesAndWriteOnlyTheFullLength) {
  const float a[3] = {1, 2, 3}, b[2] = {1, 1};
  float dst[4] = {9, 9, 9, 9};
  // Only the first two values of a take part: {1, 2} with {1, 1} has 2 + 2 - 1 = 3 results, so the
  // fourth requested slot keeps its 9.
  VecConvolveRange(a, 1, 2, b, 1, 2, dst, 1, 4, 0);
  EXPECT_EQ(std::vector<float>(dst, dst + 4), (std::vector<float>{1, 3, 2, 9}));
  float early[2] = {9, 9};
  VecConvolveRange(a, 1, 2, b, 1, 2, early, 1, 2, -1);
  EXPECT_EQ(std::vector<float>(early, early + 2), (std::vector<float>{0, 1}));
  float corr[5] = {9, 9, 9, 9, 9};
  VecCorrelateRange(a, 1, 3, b, 1, 2, corr, 1, 5, 0);
  EXPECT_EQ(std::vector<float>(corr, corr + 5), (std::vector<float>{1, 3, 5, 3, 9}));
  // Empty operands and counts write nothing.
  VecCorrelateRange(a, 1, 0, b, 1, 2, corr, 1, 5, 0);
  VecConvolveRange(a, 1, 3, b, 1, 2, corr, 1, 0, 0);
  // The 1 is left from the correlation above and serves as the marker that neither empty call
  // wrote.
  EXPECT_EQ(corr[0], 1.0f);
}

TEST(CplxMulSplitCircular, KeepsAnyIndexWithinTheHistory) {
  constexpr int32_t bins = 3, partitions = 2, history = bins * partitions;
  // Coefficients of 1 + 0i pass the history through, so each output bin is simply the sum of that
  // bin over both partitions.
  std::vector<float> hr(history), hi(history, 0.0f), cr(history, 1.0f), ci(history, 0.0f);
  for (int32_t i = 0; i < history; ++i) hr[size_t(i)] = float(i);
  struct Case {
    int32_t index;
    float first;  // out[0] = X[start] + X[start + bins mod history]
  } cases[] = {{0, 0 + 3}, {3, 3 + 0}, {6, 0 + 3}, {-3, 3 + 0}, {4, 3 + 0}, {2000000001, 0 + 3}, {INT32_MIN, 3 + 0}};
  for (const auto& c : cases) {
    float outRe[bins] = {}, outIm[bins] = {};
    CplxMulSplitCircular(hr.data(), hi.data(), cr.data(), ci.data(), outRe, outIm, history, partitions, c.index, bins);
    EXPECT_EQ(outRe[0], c.first) << c.index;
    // Bin 2 lies two floats into each partition, so it adds 2 per partition to the first bin's
    // sum: 2 + 5 = 7 = 3 + 4.
    EXPECT_EQ(outRe[2], c.first + 2 * partitions) << c.index;
  }
  // A history shorter than one spectrum is no history.
  float outRe[bins] = {5, 5, 5}, outIm[bins] = {};
  CplxMulSplitCircular(hr.data(), hi.data(), cr.data(), ci.data(), outRe, outIm, 2, partitions, 0, bins);
  EXPECT_EQ(outRe[0], 5.0f);
}

TEST(VecCplxMul, HonoursEveryStride) {
  const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  float dst[8] = {};
  // (1 + 2i)(5 + 6i) = -7 + 16i goes to floats 0 and 1, and the next product, -11 + 52i, to 4 and
  // 5. The zeros between them show that the gap is skipped.
  VecCplxMul(a, 2, b, 2, dst, 4, 2);
  EXPECT_EQ(std::vector<float>(dst, dst + 8), (std::vector<float>{-7, 16, 0, 0, -11, 52, 0, 0}));
}
