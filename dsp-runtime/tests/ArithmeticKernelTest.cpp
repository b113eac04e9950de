// Corner cases of the arithmetic, conversion, curve and mixing kernels, where a fault shows in
// one word. Whole ranges are checked against numpy in arithmetic_kernel_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/CurveKernels.h"
#include "dsp-runtime/kernels/MixKernels.h"

namespace velmora::dsp {
namespace {

// A literal such as 0xC0000000 is unsigned and would be a narrowing error inside a braced int32_t
// initialiser. The cast reinterprets it as two's complement, here -0x40000000, which is -0.5 as a
// fract.
constexpr int32_t w(uint32_t bits) { return int32_t(bits); }
// As fracts the two rails are -1.0 and just under +1.0. The range is lopsided: negating MIN or
// multiplying it by itself has no exact result, which is why MIN turns up in so many cases below.
constexpr int32_t MIN = FRACT32_MIN;
constexpr int32_t MAX = FRACT32_MAX;

// One fract32 kernel of one input, applied to one word.
template <typename Kernel>
int32_t one(Kernel kernel, int32_t x) {
  int32_t out = 0;
  kernel(&x, &out);
  return out;
}

// The redundant sign bits are the copies of the sign bit below the top one, which is how far a
// word can shift left without overflow. For example, 1 has 30 and reaches 0x40000000.
TEST(Fract32Helpers, RedundantSignBitsAndClampedShifts) {
  EXPECT_EQ(RedundantSignBits(0), 31);
  EXPECT_EQ(RedundantSignBits(-1), 31);
  EXPECT_EQ(RedundantSignBits(1), 30);
  EXPECT_EQ(RedundantSignBits(0x40000000), 0);
  EXPECT_EQ(RedundantSignBits(MIN), 0);
  EXPECT_EQ(RedundantSignBits(w(0xC0000000)), 1);
  EXPECT_EQ(SaturatingAdd(MAX, 1), MAX);
  EXPECT_EQ(SaturatingAdd(MIN, -1), MIN);
  // Opposite signs cannot overflow, so this sum is exact.
  EXPECT_EQ(SaturatingAdd(MIN, MAX), -1);
  EXPECT_EQ(SaturatingSub(0, MIN), MAX);
  // -1 - MIN is exactly 2^31 - 1, so it reaches MAX without clamping, whereas 0 - MIN above is one
  // too large and does clamp.
  EXPECT_EQ(SaturatingSub(-1, MIN), MAX);
  EXPECT_EQ(SaturatingSub(-2, MAX), MIN);
  EXPECT_EQ(SaturatingSub(MIN, MIN), 0);
  EXPECT_EQ(Q31Mul(MIN, MIN), MAX);
  // -2^31 x (2^31 - 1) / 2^31 is -(2^31 - 1), one above MIN, so only MIN x MIN needs to saturate.
  EXPECT_EQ(Q31Mul(MIN, MAX), MIN + 1);
  // The exact product is -2^-31 of a unit; the arithmetic shift rounds it down to -1, not to 0.
  EXPECT_EQ(Q31Mul(-1, 1), -1);
  EXPECT_EQ(ShiftClamped64(-5, -1), -3);
  // A right shift longer than the word leaves only the sign, -1 for a negative value.
  EXPECT_EQ(ShiftClamped64(-5, -100), -1);
  // Left shifts clamp at 2^40 in either direction: 2^70 comes back as 2^40, and -3 shifted by 63
  // as -2^40. Zero stays zero for any count, as the 1000 below shows.
  EXPECT_EQ(ShiftClamped64(int64_t(1) << 40, 30), int64_t(1) << 40);
  EXPECT_EQ(ShiftClamped64(-3, 63), -(int64_t(1) << 40));
  EXPECT_EQ(ShiftClamped64(0, 1000), 0);
  EXPECT_EQ(ShiftClamped64(3, 2), 12);
}

TEST(ArithmeticKernels, FractSaturationCorners) {
  struct Case {
    const char* what;
    // The two-operand kernels share this signature, so saturating and wrapping ones can sit in one
    // table.
    void (*kernel)(const int32_t*, int32_t, const int32_t*, int32_t, int32_t*, int32_t, int32_t);
    int32_t a, b, expected;
  };
  const Case cases[] = {
      {"add top", VecAddFract, MAX, 1, MAX},     {"add bottom", VecAddFract, MIN, -1, MIN},
      {"add wraps", VecAddInt, MAX, 1, MIN},     {"sub bottom", VecSubFract, MIN, 1, MIN},
      {"sub top", VecSubFract, 0, MIN, MAX},     {"mul -1 x -1", VecMulFract, MIN, MIN, MAX},
  };
  for (const Case& c : cases) {
    int32_t out = 0;
    c.kernel(&c.a, 1, &c.b, 1, &out, 1, 1);
    EXPECT_EQ(out, c.expected) << c.what;
  }
  int32_t a = MIN, out = 0;
  VecMulShiftFract(&a, 1, &a, 1, &out, 1, 0, 1);
  EXPECT_EQ(out, MAX);
  // The expected word is MAX >> 1, not the exact 0.5 (0x40000000): the product saturates before
  // the right shift is applied.
  VecMulShiftFract(&a, 1, &a, 1, &out, 1, -1, 1);
  EXPECT_EQ(out, 0x3FFFFFFF);
  const auto abs = [](const int32_t* s, int32_t* d) { VecAbsFract(s, 1, d, 1, 1); };
  EXPECT_EQ(one(abs, MIN), MAX);
  EXPECT_EQ(one(abs, 0), 0);
  EXPECT_EQ(one(abs, -7), 7);
}

TEST(ArithmeticKernels, MidSideRoundsTowardZeroAndRunsInPlace) {
  int32_t left[] = {3, MAX, MIN}, right[] = {-4, MAX, MIN};
  int32_t mid[3], side[3];
  // Division truncates: (3 - 4) / 2 gives 0, where an arithmetic shift would give -1.
  VecMidSideInt(left, right, mid, side, 3);
  EXPECT_EQ(mid[0], 0);  // -1 / 2
  EXPECT_EQ(side[0], 3);  // 7 / 2
  EXPECT_EQ(mid[1], -1);  // the sum wraps to -2
  // Outputs alias inputs, so the kernel must read both words before it writes either. Each side is
  // halved before the sum: MAX >> 1 is 0x3FFFFFFF, and twice that is MAX - 1, so the addition
  // cannot overflow.
  VecMidSideFract(left, right, left, right, 3);  // mid into left, side into right
  EXPECT_EQ(left[1], MAX - 1);
  EXPECT_EQ(right[1], 0);
  EXPECT_EQ(left[2], MIN);
  float l[] = {1.0f, -3.0f}, r[] = {3.0f, 1.0f};
  // The aliases are crossed this time, which catches a kernel that writes mid before it has read
  // the right channel for side.
  VecMidSide(l, r, r, l, 2);  // mid into right, side into left
  EXPECT_EQ(r[0], 2.0f);
  EXPECT_EQ(l[0], -1.0f);
  EXPECT_EQ(r[1], -1.0f);
  EXPECT_EQ(l[1], -2.0f);
}

TEST(ArithmeticKernels, DivideGivesZeroForZeroDivisorsOnEveryPath) {
  // Nine elements leave a remainder after groups of four or eight, so zero divisors fall both in a
  // vector body and in a scalar tail.
  const std::vector<float> num(9, 1.0f);
  const std::vector<float> den = {0.0f, 2.0f, -0.0f, 4.0f, 0.0f, 8.0f, 3.0f, 0.0f, -0.0f};
  // The 7.0 fill makes an element the kernel skipped stand out from a genuine zero.
  std::vector<float> out(9, 7.0f);
  VecDivide(num.data(), den.data(), out.data(), 9);
  const float expected[] = {0, 0.5f, 0, 0.25f, 0, 0.125f, 1.0f / 3.0f, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[size_t(i)], expected[i]) << i;
  float x = 0.0f;
  // Unlike VecDivide, the reciprocal does not replace a zero divisor: 1 / 0 stays infinite.
  VecReciprocal(&x, 1, &x, 1, 1);
  EXPECT_TRUE(std::isinf(x));
}

TEST(ArithmeticKernels, FractReciprocals) {
  struct Case {
    // The result is the fract 1 / x scaled by 2^-q. For x = 0.5 and q = 2 that is 0.5, but it
    // comes out as 0x3FFFFFFF because it is shifted down from a saturated 2^31.
    int32_t x, q, expected;
  };
  const Case cases[] = {
      {0x40000000, 1, MAX},  // 1 / 0.5 x 2^-1 = 1.0 saturates
      {0x40000000, 2, 0x3FFFFFFF},
      {0, 1, MAX},
      {-1, 1, MIN},
      {0x20000000, 4, 0x1FFFFFFF},      // 4 x 2^-4 = 0.25, from the saturated 2^31 shifted right
      {w(0xC0000000), 2, w(0xC0000000)}, // 1 / -0.5 x 2^-2 = -0.5
      {0x40000000, MIN, MAX},            // any q a host writes: the shift saturates instead of overflowing
      {0x40000000, MAX, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 0;
    VecReciprocalFract(&c.x, 1, &out, 1, c.q, 1);
    EXPECT_EQ(out, c.expected) << std::hex << c.x << " q " << c.q;
  }
  // r x x returns to 2^61 within a few units of r, across the normalised range.
  for (int64_t x = 0x40000000; x <= 0x7FFFFFFF; x += 0x00123457) {
    // The loop counter is 64-bit because the last step goes past 0x7FFFFFFF, which would overflow
    // an int32_t.
    int32_t r = 0;
    FractReciprocal(int32_t(x), &r);
    // At x = 2^30 the ideal value is 2^31, which no int32_t holds; the tolerance of 16 also covers
    // the saturated MAX there.
    const double expected = std::ldexp(1.0, 61) / double(x);
    EXPECT_NEAR(double(r), expected, 16.0) << std::hex << x;
  }
}

TEST(ArithmeticKernels, ShiftFractUpperBoundIsInclusive) {
  struct Case {
    int32_t x, shift, expected;
  };
  // 0x3FFFFFFF << 1 would fit as 0x7FFFFFFE, yet it gives MAX: a value equal to MAX >> shift
  // already saturates. One less shifts exactly. At shift 31 that bound is itself 0, so the zero
  // rows check that zero is not pushed to MAX. Shifts of 40 and -40 exceed the word and must end
  // at a rail or at the sign.
  const Case cases[] = {
      {0x3FFFFFFF, 1, MAX}, {0x3FFFFFFE, 1, 0x7FFFFFFC}, {w(0xC0000000), 1, MIN}, {w(0xC0000001), 1, w(0x80000002)},
      {-3, -1, -2},         {MIN, -40, -1},              {5, -40, 0},             {1, 40, MAX},
      {-1, 40, MIN},        {0, 31, 0},                  {0, 40, 0},              {7, 0, 7},
  };
  for (const Case& c : cases) {
    int32_t out = 0;
    VecShiftFract(&c.x, 1, &out, 1, c.shift, 1);
    EXPECT_EQ(out, c.expected) << std::hex << c.x << " shift " << std::dec << c.shift;
  }
}

TEST(ArithmeticKernels, SqrtFractCorners) {
  const auto root = [](const int32_t* s, int32_t* d) { VecSqrtFract(s, 1, d, 1, 1); };
  EXPECT_EQ(one(root, 0), 0);
  EXPECT_EQ(one(root, -5), 0);
  // The root is of the fract value, so 0.5 gives 0.7071. The tolerance is relative, 5e-6 of the
  // result.
  EXPECT_NEAR(one(root, 0x40000000), 0.70710678 * 2147483648.0, 0.70710678 * 2147483648.0 * 5e-6);
  EXPECT_NEAR(one(root, MAX), 2147483647.0, 2147483647.0 * 5e-6);
  // The smallest positive word is 2^-31; its root is 2^-15.5, or 2^15.5 = 46341 units.
  EXPECT_NEAR(one(root, 1), 46341.0, 2.0);
}

TEST(ArithmeticKernels, ClampWithCrossedBoundsGivesHi) {
  float x[] = {-5.0f, 0.0f, 5.0f};
  // With lo above hi the order of the two comparisons shows: -5 is raised to 1, then cut to -1.
  // Applying hi first would end at lo.
  VecClamp(x, x, 3, 1.0f, -1.0f);
  for (float v : x) EXPECT_EQ(v, -1.0f);
  int32_t y[] = {MIN, 0, MAX};
  VecClampInt(y, y, 10, -10, 3);
  for (int32_t v : y) EXPECT_EQ(v, -10);
}

TEST(ConversionKernels, FloatToWords) {
  struct Case {
    float x;
    int32_t fract, integer;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The integer conversion rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The
  // last row gives 1 because 0.49999997 + 0.5 rounds to 1.0 in float before truncation. The
  // integer result also bottoms out at -MAX, while the fract one reaches MIN. NaN gives 0 in both.
  const Case cases[] = {
      {1.0f, MAX, 1},           {-1.0f, MIN, -1},       {0.5f, 0x40000000, 1}, {-1e-10f, 0, 0},
      {nan, 0, 0},              {2.5f, MAX, 3},         {-2.5f, MIN, -3},      {-0.4f, w(0xCCCCCCC0), 0},
      {3e9f, MAX, MAX},         {-3e9f, MIN, w(0x80000001)}, {0.49999997f, 0x3FFFFFC0, 1},
  };
  for (const Case& c : cases) {
    int32_t fract = 0, integer = 0;
    VecFloatToFract(&c.x, 1, &fract, 1, 1);
    VecFloatToInt(&c.x, 1, &integer, 1, 1);
    EXPECT_EQ(fract, c.fract) << c.x;
    EXPECT_EQ(integer, c.integer) << c.x;
  }
}

TEST(ConversionKernels, DecibelCorners) {
  const float in[] = {0.0f, 1.0f, -10.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN()};
  float exact[5], fast[5];
  VecDb20(in, exact, 5);
  VecDb20Approx(in, fast, 5);
  // The floor is the level of the smallest normal float, about 1.18e-38. Zero, the subnormal 1e-40
  // and NaN all land on it, and a negative input is measured by its magnitude.
  EXPECT_EQ(exact[0], -758.5956f);
  EXPECT_EQ(exact[1], 0.0f);
  EXPECT_NEAR(exact[2], 20.0f, 2e-5f);
  EXPECT_EQ(exact[3], -758.5956f);
  EXPECT_EQ(exact[4], -758.5956f);
  EXPECT_NEAR(fast[0], -758.6f, 0.05f);
  EXPECT_NEAR(fast[1], 0.0f, 0.01f);
  EXPECT_NEAR(fast[2], 20.0f, 0.01f);
  EXPECT_NEAR(fast[4], -758.6f, 0.05f);

  // 1000 dB is 10^50, beyond float range, and -1000 dB is 10^-50, below it; these rows pin the
  // overflow to infinity and the underflow to zero.
  const float db[] = {0.0f, 20.0f, 1000.0f, -1000.0f, std::numeric_limits<float>::quiet_NaN()};
  float gain[5], approx[5];
  VecUndb20(db, gain, 5);
  VecUndb20Approx(db, approx, 5);
  EXPECT_EQ(gain[0], 1.0f);
  EXPECT_NEAR(approx[0], 0.99629f, 1e-5f);  // the polynomial's own value at 0
  EXPECT_NEAR(approx[1], 10.0f, 10.0f * 0.006f);
  EXPECT_TRUE(std::isinf(approx[2]));
  EXPECT_EQ(approx[3], 0.0f);
  EXPECT_EQ(approx[4], 0.0f);
}

TEST(ConversionKernels, FixedPointLevels) {
  int32_t x[] = {MAX, 0x40000000, 0}, db[3];
  // The output is in dB x 262144, so half scale reads -6.0206 x 262144. Zero has no logarithm and
  // gives a finite floor near -205.69 dB.
  VecLog2Fract(x, db, 3, 1, 14);  // dB x 2^18
  EXPECT_NEAR(db[0], 0.0, 0.01 * 262144);
  EXPECT_NEAR(db[1], -6.0206 * 262144, 0.01 * 262144);
  EXPECT_NEAR(db[2], -205.69 * 262144, 0.05 * 262144);

  // Levels are dB x 2^24 and gains are linear x 2^24, which tops out just under 128, or about 42.1
  // dB. So 43 dB must saturate, while 0 dB lands two units under 1.0.
  int32_t levels[] = {0, 20 << 24, 43 << 24, -(40 << 24)}, gains[4];
  VecPow2Fract(levels, gains, 4);
  EXPECT_EQ(gains[0], 0x00FFFFFE);
  EXPECT_NEAR(gains[1] / 16777216.0, 10.0, 10.0 * 1e-4);
  EXPECT_EQ(gains[2], MAX);
  EXPECT_NEAR(gains[3] / 16777216.0, 0.01, 1e-4);

  // In Q9.23, 1 << 23 is 1.0. Zero gives MIN as its logarithm, and -10 gives the same word as 10
  // because the sign is dropped.
  int32_t q923[] = {1 << 23, 0, 10 << 23, -(10 << 23)}, logs[4];
  VecLog10Fract(q923, 1, logs, 1, 4);
  EXPECT_NEAR(logs[0] / 8388608.0, 0.0, 4.1e-4);
  EXPECT_EQ(logs[1], MIN);
  EXPECT_NEAR(logs[2] / 8388608.0, 1.0, 4.1e-4);
  EXPECT_EQ(logs[3], logs[2]);
}

TEST(CurveKernels, PolynomialExamples) {
  // The highest power comes first: 2x^2 + 0x + 1 is 19 at x = 3. With N = 1 only c[0] is used, so
  // the result is 2 whatever x is.
  const float c[] = {2.0f, 0.0f, 1.0f};
  float x[] = {3.0f, -1.0f}, y[2];
  VecPolynomial(x, 1, y, 1, 3, c, 2);
  EXPECT_EQ(y[0], 19.0f);
  EXPECT_EQ(y[1], 3.0f);
  VecPolynomial(x, 1, y, 1, 1, c, 2);
  EXPECT_EQ(y[0], 2.0f);
  EXPECT_EQ(y[1], 2.0f);
  // 0.5x + 0.5 with x just under 1.0 sits at the top of the range and must come out as MAX, not
  // wrap to a negative word.
  const int32_t cf[] = {0x40000000, 0x40000000};
  int32_t xf = MAX, yf = 0;
  VecPolynomialFract(&xf, 1, &yf, 1, 2, cf, 1, 1);
  EXPECT_EQ(yf, MAX);
}

TEST(CurveKernels, PiecewiseEndsAreExactAndBreakpointsContinuous) {
  // Two segments on (0, 1), (1, 2), (2, 0): y = 1 + dx, then y = 2 - 2 dx.
  const float points[] = {0.0f, 1.0f, 1.0f, 2.0f, 2.0f, 0.0f};
  // Four coefficients per segment, highest power first, applied to the distance from the segment's
  // left point. The Hermite row below drops the constant and takes it from the point's y.
  const float cubic[] = {0, 0, 1, 1, 0, 0, -2, 2};
  const float hermite[] = {0, 0, 1, 0, 0, -2};
  // Inputs outside the points hold the end values: -5 gives 1 and 9 gives 0. At x = 1 both
  // segments meet at 2, and 1.5 gives 2 - 2 x 0.5 = 1.
  const float x[] = {-5.0f, 0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 9.0f};
  const float expected[] = {1.0f, 1.0f, 1.5f, 2.0f, 1.0f, 0.0f, 0.0f};
  float y[7], z[7];
  PiecewiseCubic(x, points, 2, cubic, y, 7);
  PiecewiseHermite(x, points, 2, hermite, z, 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(y[i], expected[i]) << x[i];
    EXPECT_EQ(z[i], expected[i]) << x[i];
  }
}

TEST(CurveKernels, PiecewiseFractNegativeSaturationGivesZero) {
  const int32_t points[] = {MIN, 0x100, 0, 0x200, MAX, 0x300};
  // Segment 0 drives the sum below the negative limit; segment 1 is a small positive constant.
  const int32_t coeffs[] = {0, 0, MIN, MIN, 0, 0, 0, 0x00001000};
  const int32_t x[] = {MIN, -100, 100, MAX};
  int32_t y[4];
  PiecewiseFract(x, points, 2, coeffs, y, 4);
  EXPECT_EQ(y[0], 0x100);
  // Slope and constant are both -1.0 and the distance is nearly full scale, so the sum is near
  // -2.0. Negative overflow gives 0 here, not MIN. The first and last inputs return the y of the
  // end points without using the coefficients.
  EXPECT_EQ(y[1], 0);
  EXPECT_EQ(y[2], 0x00000800 << 9);  // half-scale 0x800, shifted by 9: the constant shifted by 8
  EXPECT_EQ(y[3], 0x300);
}

TEST(CurveKernels, SoftClipExamples) {
  const float x[] = {0.4f, -0.5f, 1.5f, -1.5f, 1e30f};
  float y[5];
  // Up to and including the knee the input passes unchanged. Above it the excess is compressed:
  // with u = (1.5 - 0.5) / 0.5 = 2, the output is 0.5 + 0.5 x u / (1 + u) = 0.8333, which nears
  // the limit but does not pass it.
  VecSoftClip(x, y, 5, 0.5f, 1.0f);
  EXPECT_EQ(y[0], 0.4f);
  EXPECT_EQ(y[1], -0.5f);
  EXPECT_NEAR(y[2], 0.833333f, 1e-6f);
  EXPECT_NEAR(y[3], -0.833333f, 1e-6f);
  EXPECT_NEAR(y[4], 1.0f, 1e-6f);
  const int32_t xf[] = {0x33333333, w(0xC0000000), MAX, MIN};
  int32_t yf[4];
  VecSoftClipFract(xf, 0x40000000, MAX, yf, 4);
  EXPECT_EQ(yf[0], 0x33333333);
  EXPECT_EQ(yf[1], w(0xC0000000));
  EXPECT_NEAR(yf[2], 0.75 * 2147483648.0, 8.0);  // 0.5 + 0.5 x 0.5
  EXPECT_EQ(yf[3], -yf[2]);                       // full-scale negative clips like positive
}

TEST(MixKernels, MacSaturatesAtBothRailsAndMulAddWraps) {
  int32_t x[] = {0x40000000, w(0xC0000000)}, acc[] = {MAX, MIN};
  // Each step adds 0.5 x 0.5 doubled by the shift, that is 0.5 or -0.5, to an accumulator already
  // at its rail.
  VecMacFract(x, 1, acc, 1, 0x40000000, 1, 2);
  EXPECT_EQ(acc[0], MAX);
  EXPECT_EQ(acc[1], MIN);
  const int32_t a = 0x40000000, b = 0x40000000, c = MAX;
  int32_t d = 0;
  VecMulAddFract(&a, 1, &b, 1, &c, 1, &d, 1, 1);
  // 0.5 x 0.5 is 0x20000000; adding 0x7FFFFFFF wraps to this negative word, since this kernel does
  // not saturate.
  EXPECT_EQ(d, w(0x9FFFFFFF));
  const int32_t src = MAX;
  VecScaleOffsetFract(&src, 1, &d, 1, 0x40000000, 2, MIN, 1);
  // MAX x 0.5 shifted by 2 is 0xFFFFFFFC, beyond int32, and the offset MIN brings it back to
  // 0x7FFFFFFC. Clamping before the offset would give -1 instead.
  EXPECT_EQ(d, 0x7FFFFFFC);
}

TEST(MixKernels, SettledInterleavedMacSnapsToTheTarget) {
  const float target = 1e-9f;
  float gain = 1.05e-9f;
  // The kernel accumulates, so the destination must start at zero for the products to be read back
  // directly.
  float src[4] = {1, 2, 3, 4}, dst[4] = {};
  VecMacSmoothInterleaved(src, dst, 2, &gain, target, 0.1f, 2);
  EXPECT_EQ(gain, target);
  EXPECT_EQ(dst[3], 4.0f * target);
  // The scaling glide keeps its stored state instead; the accumulating one keeps it too.
  gain = 1.05e-9f;
  VecMacSmooth(src, 1, dst, 1, target, 0.1f, &gain, 4);
  EXPECT_EQ(gain, 1.05e-9f);
}

TEST(MixKernels, StereoGainsFillAnInterleavedPair) {
  const float mono[] = {1.0f, 2.0f, 3.0f};
  float stereo[6] = {};
  // A destination stride of 2 steps over whole pairs: sample 2.0 writes 1.0 and -2.0 to slots 2
  // and 3.
  VecMacStereoGains(mono, 1, stereo, 2, 0.5f, -1.0f, 3);
  const float expected[] = {0.5f, -1.0f, 1.0f, -2.0f, 1.5f, -3.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stereo[i], expected[i]) << i;
}

TEST(MixKernels, MatrixGainIndexingDiffersBetweenFloatAndFract) {
  // Two inputs, three outputs; only gains[1] is nonzero.
  const float in[] = {1.0f, 10.0f};
  const float gains[6] = {0, 1.0f, 0, 0, 0, 0};
  float out[3];
  // Index 1 is input 0 x 3 outputs + output 1.
  MatrixMix(in, 2, out, 3, gains, 1);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);  // input 0 to output 1
  const int32_t inF[] = {0x100, 0x1000};
  const int32_t gainsF[6] = {0, 0x40000000, 0, 0, 0, 0};
  int32_t outF[3];
  // Index 1 is output 0 x 2 inputs + input 1. The gain 0.5 with a shift of 1 is unity, so 0x1000
  // arrives unchanged.
  MatrixMixFract(inF, 2, outF, 3, gainsF, 1, 1);
  EXPECT_EQ(outF[0], 0x1000);  // input 1 to output 0
  EXPECT_EQ(outF[1], 0);
}

TEST(MixKernels, MatrixFractShiftsThenTruncates) {
  const int32_t in[] = {MAX, MAX}, gains[] = {MAX, MAX};
  int32_t out = 0;
  MatrixMixFract(in, 2, &out, 1, gains, 1, 1);
  // Each product is about 2^31 - 2, the sum 2^32 - 4, and the shift makes it 2^33 - 8. Only the
  // low 32 bits are kept, so the result is -8 instead of a saturated MAX.
  EXPECT_EQ(out, w(0xFFFFFFF8));
  const int32_t identity = 0x40000000;
  // The odd inputs show that the low bit survives until after the shift: halving -1 to a whole
  // word first and then doubling it would return -2.
  for (int32_t x : {MAX, MIN, -1, 12345}) {
    MatrixMixFract(&x, 1, &out, 1, &identity, 1, 1);
    EXPECT_EQ(out, x);
  }
}

TEST(Kernels, NonPositiveCountsWriteNothing) {
  // The first two words serve as input and the last two as output, so a single stray write changes
  // one of the nines checked at the end.
  float f[4] = {9, 9, 9, 9};
  int32_t i[4] = {9, 9, 9, 9};
  // The glide kernels also hold state through these pointers, and an empty block must not advance
  // it.
  float gain = 0.5f;
  int32_t fractGain = 7;
  for (int32_t n : {0, -1}) {
    VecAbs(f, 1, f + 2, 1, n);
    VecAdd(f, 1, f, 1, f + 2, 1, n);
    VecAddFract(i, 1, i, 1, i + 2, 1, n);
    VecDivide(f, f, f + 2, n);
    VecSqrtFract(i, 1, i + 2, 1, n);
    VecShiftFract(i, 1, i + 2, 1, 3, n);
    VecFloatToFract(f, 1, i + 2, 1, n);
    VecDb20Approx(f, f + 2, n);
    VecUndb20Approx(f, f + 2, n);
    VecPow2Fract(i, i + 2, n);
    VecPolynomial(f, 1, f + 2, 1, 1, f, n);
    PiecewiseFract(i, i, 0, i, i + 2, n);
    VecSoftClip(f, f + 2, n, 0.5f, 1.0f);
    VecMacSmooth(f, 1, f + 2, 1, 1.0f, 0.1f, &gain, n);
    VecMacSmoothFract(i, 1, i + 2, 1, &fractGain, 0x40000000, 0, 0x100000, n);
    VecMacSmoothInterleaved(f, f + 2, 2, &gain, 0.5f, 0.1f, n);
    VecMulAdd(f, 1, f, 1, f, 1, f + 2, 1, n);
    VecScaleOffsetFract(i, 1, i + 2, 1, 1, 1, 1, n);
    MatrixMix(f, 1, f + 2, 1, f, n);
    MatrixMixFract(i, 1, i + 2, 1, i, 1, n);
  }
  // Four frames but no output channels: the count alone would let the loop run, so the channel
  // count has to stop the write.
  MatrixMix(f, 1, f + 2, 0, f, 4);
  MatrixMixFract(i, 1, i + 2, 0, i, 1, 4);
  for (float v : f) EXPECT_EQ(v, 9.0f);
  for (int32_t v : i) EXPECT_EQ(v, 9);
  EXPECT_EQ(gain, 0.5f);
  EXPECT_EQ(fractGain, 7);
}

}  // namespace
}  // namespace velmora::dsp
