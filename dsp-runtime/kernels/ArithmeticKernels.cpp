// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/ArithmeticKernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/ElementWise.h"

namespace velmora::dsp {

using elementwise::Binary;
using elementwise::TruncateSaturated;
using elementwise::TWO_POW_31;
using elementwise::Unary;
using elementwise::WrapAdd;

namespace {

// Serves both as the numerator of the scaled quotient in reciprocalFract and as the Q1.30 scale of
// the root seed.
constexpr float TWO_POW_30 = 1073741824.0f;

// Subtracting as unsigned makes overflow wrap modulo 2^32; on signed operands it would be
// undefined.
int32_t wrapSub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// Reciprocal seeds in Q1.30: entry i is the mean of 1/x at the ends of [(64 + i) / 128,
// (65 + i) / 128), rounded.
constexpr std::array<int32_t, 64> RECIPROCAL_SEEDS = [] {
  std::array<int32_t, 64> table{};
  for (int i = 0; i < 64; ++i) {
    // For i = 0 the ends give 128/64 = 2 and 128/65 = 1.9692, mean 1.9846. A mean is below 2
    // throughout, so the Q1.30 word fits int32.
    const double mean = (128.0 / (64 + i) + 128.0 / (65 + i)) / 2.0;
    table[size_t(i)] = int32_t(mean * 1073741824.0 + 0.5);
  }
  return table;
}();

int32_t reciprocalFract(int32_t x, int32_t q) {
  // 0 and -1 are answered before q is looked at, so their results are the same for every q.
  if (x == 0) return FRACT32_MAX;
  if (x == -1) return FRACT32_MIN;
  const int32_t k = RedundantSignBits(x);
  // Shifting out the k redundant sign bits gives m a magnitude of at least 2^30. With x = X / 2^31
  // and m = X 2^k, the quotient 2^30 / m equals (1 / x) 2^-(k + 1), hence the final shift of k + 1
  // - q. For x = 0x60000000 (0.75), k = 0 and y is 0.6667; q = 1 shifts by 0, and 0.6667 is 1.3333
  // / 2.
  const int32_t m = int32_t(uint32_t(x) << k);
  // 2^30 / m in single precision, in Q1.31: m = 2^30 gives exactly 2^31, which saturates.
  const int32_t y = TruncateSaturated((TWO_POW_30 / float(m)) * TWO_POW_31);
  // q is a host word: any value, so the shift is formed wide and held where it already saturates.
  return PostShift(y, int32_t(std::clamp<int64_t>(int64_t(k) + 1 - q, -64, 64)));
}

int32_t sqrtFract(int32_t x) {
  // Past this test x is positive, so there is a leading bit to normalise and the signed left shift
  // below is well defined.
  if (x <= 0) return 0;
  // An even normalising shift halves exactly in the root: m is in [0.25, 1).
  const int32_t j = RedundantSignBits(x) / 2;
  // For x = 0x10000000 (0.125) there are 2 redundant sign bits, so j = 1 and m = 0x40000000 (0.5).
  // Its root 0.7071 shifted right by j gives 0.3536, the root of 0.125.
  const int32_t m = x << (2 * j);
  // Reciprocal-root seed by the float bit trick, in Q1.30.
  const float mf = float(m) / TWO_POW_31;
  // Halving the float's bits halves its exponent, and subtracting from the constant negates it,
  // giving 1 / sqrt(m) to within a few percent. The true value lies in (1, 2], so r needs an
  // integer bit.
  const float seed = std::bit_cast<float>(0x5F3759DFu - (std::bit_cast<uint32_t>(mf) >> 1));
  int32_t r = TruncateSaturated(seed * TWO_POW_30);
  // Each step computes r (1.5 - m r^2 / 2), which roughly squares the relative error: about 3e-2
  // falls to 2e-3 and then to about 5e-6.
  for (int step = 0; step < 2; ++step) {
    const int32_t r2 = Q31Mul(r, r);                                 // Q2.29
    const int32_t t = Q31Mul(m >> 1, r2);                            // m/2 x r^2, Q2.29
    // 0x30000000 is 1.5 x 2^29, matching the Q2.29 scale of t.
    const int32_t d = SaturateFract32(int64_t(0x30000000) - t);      // 1.5 - t
    // Q1.30 times Q2.29 leaves Q31Mul with 28 fraction bits; the factor 4 restores 30.
    r = SaturateFract32(int64_t(Q31Mul(r, d)) * 4);                  // back to Q1.30
  }
  // m times 1 / sqrt(m) is sqrt(m). The product has 30 fraction bits, so it is doubled to Q1.31
  // before j undoes the normalisation.
  return SaturateFract32(int64_t(Q31Mul(m, r)) * 2) >> j;
}

int32_t shiftFract(int32_t x, int32_t s) {
  // Counts beyond 31 are held at 31, which leaves 0 or -1. The test comes before the negation, so
  // the lowest int32 is not negated.
  if (s < 0) return x >> (s < -31 ? 31 : -s);
  // Zero must leave first: from s = 31 on, hi is 0 and zero would otherwise saturate to
  // FRACT32_MAX.
  if (x == 0) return 0;
  // For s = 4 hi is 0x07FFFFFF, and that input gives 0x7FFFFFFF rather than the plain shift's
  // 0x7FFFFFF0. From s = 32 on the bounds are 0 and -1, so a nonzero x saturates by its sign.
  const int32_t hi = s < 32 ? FRACT32_MAX >> s : 0;
  const int32_t lo = s < 32 ? FRACT32_MIN >> s : -1;
  if (x >= hi) return FRACT32_MAX;
  if (x <= lo) return FRACT32_MIN;
  return int32_t(uint32_t(x) << s);
}

}  // namespace

void VecAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](float x) { return std::fabs(x); });
}

void VecAbsFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  // The lowest word is tested first because its negation does not fit int32.
  Unary(src, srcStride, dst, dstStride, n,
        [](int32_t x) { return x == FRACT32_MIN ? FRACT32_MAX : x < 0 ? -x : x; });
}

void VecAdd(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](float x, float y) { return x + y; });
}

void VecAddFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, SaturatingAdd);
}

void VecAddInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, WrapAdd);
}

void VecAddConst(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float c, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [c](float x) { return x + c; });
}

void VecSub(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](float x, float y) { return x - y; });
}

void VecSubFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, SaturatingSub);
}

void VecSubInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n) { Binary(a, 1, b, 1, dst, 1, n, wrapSub); }

void VecMulShiftFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                      int32_t dstStride, int16_t shift, int32_t n) {
  // The post-shift arrives as a callable, so the choice of shift stays outside the element loop.
  elementwise::WithPostShift(shift, [&](auto post) {
    Binary(a, aStride, b, bStride, dst, dstStride, n, [post](int32_t x, int32_t y) { return post(Q31Mul(x, y)); });
  });
}

// The mid/side kernels read both inputs before writing, so mid or side may be left or right.
void VecMidSide(const float* left, const float* right, float* mid, float* side, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float l = left[i], r = right[i];
    mid[i] = (l + r) * 0.5f;
    side[i] = (l - r) * 0.5f;
  }
}

void VecMidSideFract(const int32_t* left, const int32_t* right, int32_t* mid, int32_t* side, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Halved inputs lie in [-2^30, 2^30 - 1], so both results fit. Each low bit is dropped before
    // the sum: L = 3, R = 1 gives mid 1, where VecMidSideInt gives 2.
    const int32_t l = left[i] >> 1, r = right[i] >> 1;
    mid[i] = l + r;
    side[i] = l - r;
  }
}

void VecMidSideInt(const int32_t* left, const int32_t* right, int32_t* mid, int32_t* side, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = left[i], r = right[i];
    // The wrap happens before the halving: two inputs of 0x7FFFFFFF sum to -2 and give mid -1. A
    // sum of -3 gives -1, where an arithmetic shift would give -2.
    mid[i] = WrapAdd(l, r) / 2;
    side[i] = wrapSub(l, r) / 2;
  }
}

void VecDivide(const float* num, const float* den, float* dst, int32_t n) {
  // A NaN divisor compares unequal to 0, so it still reaches the division and yields NaN.
  Binary(num, 1, den, 1, dst, 1, n, [](float x, float d) { return d == 0.0f ? 0.0f : x / d; });
}

void VecReciprocal(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](float x) { return 1.0f / x; });
}

void VecReciprocalFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t q,
                        int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [q](int32_t x) { return reciprocalFract(x, q); });
}

void FractReciprocal(int32_t x, int32_t* result) {
  // For a normalised x the top byte is 64 to 127, and the mask removes the leading one: 0x60000000
  // gives 96 and entry 32. The mask also keeps the index inside the table for any other x.
  int32_t r = RECIPROCAL_SEEDS[size_t((x >> 24) & 63)];
  for (int step = 0; step < 2; ++step) {
    const int32_t e = Q31Mul(r, x);  // x r / 2, about one half
    // This is the Newton step r (2 - x r), written as 2 r (1 - e). For x = 0.75 the seed 1.3265
    // becomes 1.3333 after one step. Saturation covers x = 0x40000000, whose reciprocal 2 is just
    // above the Q1.30 range.
    r = SaturateFract32(int64_t(Q31Mul(r, Fract32Complement(e))) * 2);
  }
  *result = r;
}

void VecSqrtAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](float x) { return std::sqrt(std::fabs(x)); });
}

void VecSqrtFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, sqrtFract);
}

void VecShiftFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t shift,
                   int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [shift](int32_t x) { return shiftFract(x, shift); });
}

void VecClamp(const float* src, float* dst, int32_t n, float lo, float hi) {
  Unary(src, 1, dst, 1, n, [lo, hi](float x) {
    // Comparisons with NaN are false, so a NaN input passes through both selections unchanged.
    const float up = x < lo ? lo : x;
    return hi < up ? hi : up;
  });
}

void VecClampInt(const int32_t* src, int32_t* dst, int32_t lo, int32_t hi, int32_t n) {
  Unary(src, 1, dst, 1, n, [lo, hi](int32_t x) {
    const int32_t up = x < lo ? lo : x;
    return hi < up ? hi : up;
  });
}

}  // namespace velmora::dsp
