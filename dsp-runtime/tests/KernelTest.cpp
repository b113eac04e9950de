/*
 * Pins the vector kernels to exact values at their edges: rounding and saturation of the
 * fixed-point helpers, the conversion of time constants, and how fills, copies and gain glides
 * treat counts, strides and channels. The glide tests pass a gain by pointer, which a kernel
 * reads, advances and writes back, so one call continues where the last one ended. Several tests
 * use a source of ones, which makes each output sample equal to the gain applied to it. Exact
 * comparison is the norm, with a small tolerance only where two channel layouts are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp {
namespace {

// Lets the tests write negative fixed-point values as bit patterns. A literal such as 0x80000000
// is unsigned, and putting it straight into a braced int32_t would be an ill-formed narrowing.
constexpr int32_t f32(uint32_t bits) { return int32_t(bits); }

TEST(Fract32, ProductRoundsDownAndClampsOnlyAtTheTop) {
  // -1 x -1 is 2^62, and shifted right by 31 that is 2^31, one more than int32_t holds. It is the
  // one product that needs the clamp.
  EXPECT_EQ(Q31Mul(f32(0x80000000), f32(0x80000000)), 0x7FFFFFFF);
  EXPECT_EQ(Q31Mul(0x40000000, 0x40000000), 0x20000000);
  EXPECT_EQ(Q31Mul(-1, 1), -1);  // -2^-62 rounds toward minus infinity
  EXPECT_EQ(Q31Mul(1, 1), 0);
  // -2^31 x (2^31 - 1) shifted right by 31 is -(2^31 - 1), which fits, so the lower end needs no
  // clamp.
  EXPECT_EQ(Q31Mul(f32(0x80000000), 0x7FFFFFFF), f32(0x80000001));
}

TEST(Fract32, PostShiftSaturatesLeftAndShiftsRightArithmetically) {
  struct Case {
    int32_t y;
    int32_t shift;
    int32_t expected;
  };
  // The pairs sit on either side of the limits: 0x1FFFFFFF x 4 is 0x7FFFFFFC and still fits,
  // 0x20000000 x 4 is 2^31 and clamps. Counts of 32 and more are undefined for a C++ shift, so
  // they must be dealt with before shifting: -5 by -40 ends at -1, 5 by -32 at 0, and 0 stays 0
  // for a left shift of 100.
  const Case cases[] = {
      {-3, -1, -2}, {3, -1, 1}, {0x1FFFFFFF, 2, 0x7FFFFFFC}, {0x20000000, 2, 0x7FFFFFFF},
      {-0x20000001, 2, f32(0x80000000)}, {5, 0, 5}, {-5, -40, -1}, {5, -32, 0}, {1, 31, 0x7FFFFFFF},
      {1, 32767, 0x7FFFFFFF}, {-1, 32767, f32(0x80000000)}, {0, 100, 0}, {f32(0x80000000), -32768, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PostShift(c.y, c.shift), c.expected) << c.y << " << " << c.shift;
}

TEST(Fract32, FloatToFract32RoundsHalfAwayFromZero) {
  struct Case {
    float x;
    uint32_t expected;
  };
  // Scaling is by 2^31, so 2^-32 becomes 0.5 and rounds out to 1, while 2^-33 becomes 0.25 and
  // rounds to 0. 1.0 itself would be 2^31 and saturates. NaN needs its own case, because
  // converting it to an integer is undefined in C++.
  const Case cases[] = {
      {1.0f, 0x7FFFFFFF}, {-1.0f, 0x80000000}, {0.5f, 0x40000000}, {-0.25f, 0xE0000000},
      {2.0f, 0x7FFFFFFF}, {-7.0f, 0x80000000}, {0.0f, 0}, {std::ldexp(1.0f, -32), 1},   // 0.5 LSB -> 1
      {-std::ldexp(1.0f, -32), 0xFFFFFFFF}, {std::ldexp(1.0f, -33), 0}, {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(uint32_t(FloatToFract32(c.x)), c.expected) << c.x;
  EXPECT_EQ(Fract32Complement(0x7FFFFFFF), 0);
  EXPECT_EQ(Fract32Complement(int32_t(0x88888888)), 0x7FFFFFFF) << "a negative coefficient saturates";
  const Fract32Gain gain = SplitFract32Gain(3.0f);  // 0.75 x 2^2
  EXPECT_EQ(gain.mantissa, 0x60000000);
  EXPECT_EQ(gain.shift, 2);
}

TEST(VectorKernels, ScaleFractCorners) {
  int32_t data[] = {f32(0x80000000), 0x7FFFFFFF, -3};
  int32_t out[3];
  VecScaleFract(data, 1, out, 1, f32(0x80000000), 0, 1);
  EXPECT_EQ(out[0], 0x7FFFFFFF);
  // 0x7FFFFFFF x 0.5 is 0x3FFFFFFF, and two places to the left exceeds the range. The clamp
  // therefore has to sit in the shift as well as in the product.
  VecScaleFract(data + 1, 1, out, 1, 0x40000000, 2, 1);
  EXPECT_EQ(out[0], 0x7FFFFFFF);
  VecScaleFract(data + 2, 1, out, 1, 0x7FFFFFFF, -1, 1);  // product -3, shifted right: -2
  EXPECT_EQ(out[0], -2);
}

TEST(VectorKernels, TimeConstantToCoeff) {
  EXPECT_EQ(TimeConstantToCoeff(1, 0.0f, 48000.0f), 1.0f);
  EXPECT_EQ(TimeConstantToCoeff(1, 0.002f, 48000.0f), 1.0f);  // 96 < 100
  // A negative time constant also falls under the limit of 100 for the product of time and rate,
  // so it means an immediate jump and not a growing exponential.
  EXPECT_EQ(TimeConstantToCoeff(1, -5.0f, 48000.0f), 1.0f);
  // 1 - expf(-1000 / 480000) with a correctly rounded expf; an exp one unit off in the last
  // place (as vectorised float32 exps may be) gives 0.0020810962.
  EXPECT_EQ(TimeConstantToCoeff(1, 10.0f, 48000.0f), 0.0020811558f);
  // A coefficient of 1 has no exact fixed-point form and becomes the largest value, whose
  // complement is 0.
  EXPECT_EQ(FloatToFract32(TimeConstantToCoeff(1, 0.0f, 48000.0f)), 0x7FFFFFFF);
}

TEST(VectorKernels, NonPositiveCountsLeaveOutputAndStateAlone) {
  float src[4] = {1, 2, 3, 4};
  float dst[4] = {9, 9, 9, 9};
  float gain = 0.5f;
  int32_t fract[4] = {1, 2, 3, 4};
  int32_t fractGain = 7;
  for (int32_t n : {0, -3}) {
    VecScaleSmooth(src, 1, dst, 1, 1.0f, 0.1f, &gain, n);
    VecRampToTarget(dst, &gain, n, 1.0f, 0.1f);
    VecScaleSmoothInterleaved(src, dst, 2, &gain, 1.0f, 0.1f, n);
    VecScaleSmoothFract(fract, 1, fract, 1, &fractGain, 0x40000000, 0, 0x100000, n);
    ScaleSmoothPerChannelFract(fract, fract, 2, &fractGain, 0x40000000, 0, 0x100000, n);
    // The count under test is the number of segments, with two frames fixed. Zero has to be caught
    // before the frames are divided among the segments.
    ScaleSmoothSegments(src, dst, 2, &gain, 0.1f, src, n, 2);
    VecScale(src, 1, dst, 1, 3.0f, n);
    VecCopy(src, 1, dst, 1, n);
    VecFill(dst, 1, n, 5.0f);
  }
  EXPECT_EQ(gain, 0.5f);
  EXPECT_EQ(fractGain, 7);
  for (float v : dst) EXPECT_EQ(v, 9.0f);
  EXPECT_EQ(fract[3], 4);
}

TEST(VectorKernels, SettledGainScalesByTheStoredStateWithoutSnapping) {
  const float target = 1e-9f;
  const float stored = 1.05e-9f;  // within 1e-10 of the target, and not equal to it in float
  float gain = stored;
  float src[3] = {2, 4, 8};
  float dst[3];
  // The distance of 5e-11 is below the settling limit, so the kernel takes its constant-gain path.
  // Had it glided with a coefficient of 0.5, the stored gain would have moved; had it snapped, the
  // gain would equal the target.
  VecScaleSmooth(src, 1, dst, 1, target, 0.5f, &gain, 3);
  EXPECT_EQ(gain, stored);
  EXPECT_EQ(dst[2], 8 * stored);
}

TEST(VectorKernels, FirstOutputAlreadyUsesTheFirstStep) {
  float src[2] = {1, 1};
  float dst[2];
  float gain = 0.0f;
  VecScaleSmooth(src, 1, dst, 1, 1.0f, 1.0f, &gain, 2);  // c = 1: lands on the target at once
  // The gain moves before it is multiplied in. With the opposite order this sample would be 0, the
  // gain passed in.
  EXPECT_EQ(dst[0], 1.0f);
  EXPECT_EQ(gain, 1.0f);
}

TEST(VectorKernels, FillWritesExactlyNElementsForShortVectors) {
  for (int32_t n = 1; n <= 5; ++n) {
    // Four guard elements lie in front, and at least three remain behind even for n = 5, so a
    // kernel that writes whole groups of elements past n is noticed.
    std::vector<float> buffer(12, -1.0f);
    VecFill(buffer.data() + 4, 1, n, 3.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(buffer[i], (i >= 4 && i < 4 + n) ? 3.0f : -1.0f) << n << " " << i;
  }
  uint32_t words[9] = {};
  // The stride counts elements: words 0, 3 and 6 are written, and word 7 shows that nothing
  // follows the last one.
  VecFillWord(words, 3, 0xDEADBEEF, 3);
  EXPECT_EQ(words[6], 0xDEADBEEFu);
  EXPECT_EQ(words[7], 0u);
}

TEST(VectorKernels, CopiesAreBitwiseAndTwoChannelCopyTakesBothChannels) {
  const uint32_t nan = 0x7FA00001;  // a signalling NaN pattern survives
  uint32_t src[6] = {nan, 1, 2, 3, 4, 5};
  uint32_t dst[6] = {};
  // The stride of 2 counts words and the 3 counts frames, so all six words are copied. The plain
  // copy below takes words 0, 2 and 4 with the same stride.
  VecCopy2Ch(src, 2, dst, 2, 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst[i], src[i]);
  uint32_t strided[3] = {};
  VecCopy(src, 2, strided, 1, 3);
  EXPECT_EQ(strided[2], 4u);
}

TEST(VectorKernels, InterleavedGlideGivesTheSameFrameGainsForTwoAndThreeChannels) {
  const int frames = 64;
  std::vector<float> two(2 * frames, 1.0f), three(3 * frames, 1.0f);
  float g2 = 0.1f, g3 = 0.1f;
  VecScaleSmoothInterleaved(two.data(), two.data(), 2, &g2, 0.8f, 0.05f, frames);
  VecScaleSmoothInterleaved(three.data(), three.data(), 3, &g3, 0.8f, 0.05f, frames);
  for (int f = 0; f < frames; ++f) {
    // The gain must advance once per frame and not once per sample; otherwise three channels would
    // glide faster than two. The tolerance allows for different rounding in the two cases.
    EXPECT_FLOAT_EQ(two[2 * f], three[3 * f]);
    EXPECT_EQ(two[2 * f + 1], two[2 * f]);
    EXPECT_EQ(three[3 * f + 2], three[3 * f]);
  }
  EXPECT_FLOAT_EQ(g2, g3);
  // One channel behaves as the strided glide.
  std::vector<float> one(frames, 1.0f), strided(frames, 1.0f);
  float a = 0.1f, b = 0.1f;
  VecScaleSmoothInterleaved(one.data(), one.data(), 1, &a, 0.8f, 0.05f, frames);
  VecScaleSmooth(strided.data(), 1, strided.data(), 1, 0.8f, 0.05f, &b, frames);
  // Exact equality, since a single channel has to give the same bits through either entry point.
  EXPECT_EQ(one, strided);
}

TEST(VectorKernels, SegmentsCarryTheGlideOnAndSkipTheRemainder) {
  const int channels = 2, frames = 10;
  std::vector<float> src(channels * frames, 1.0f), dst(channels * frames, -7.0f);
  const float targets[3] = {1.0f, 0.0f, 1.0f};
  float gain = 0.0f;
  // Ten frames over three segments give 10 / 3 = 3 frames each, so segment k starts at frame 3k
  // and index 6 x 2 + 1 is the second channel of frame 6. The coefficient of 1 puts every segment
  // on its target from its first frame.
  ScaleSmoothSegments(src.data(), dst.data(), channels, &gain, 1.0f, targets, 3, frames);
  EXPECT_EQ(dst[0], 1.0f);                  // segment 0: 3 frames toward 1
  EXPECT_EQ(dst[3 * channels], 0.0f);       // segment 1
  EXPECT_EQ(dst[6 * channels + 1], 1.0f);   // segment 2
  EXPECT_EQ(dst[9 * channels], -7.0f);      // frame 9 is past 3 x (10 / 3)
  EXPECT_EQ(gain, 1.0f);
}

}  // namespace
}  // namespace velmora::dsp
