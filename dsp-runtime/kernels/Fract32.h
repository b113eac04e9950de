#pragma once
// Fract32 (signed Q1.31) arithmetic shared by every fixed-point kernel and module.
//
// A fract32 word c stands for c / 2^31. Products round toward minus infinity (arithmetic
// shift, no rounding constant); gains of any size travel as a mantissa and a post-shift.

#include <bit>
#include <cstdint>
#include <limits>

namespace velmora::dsp {

inline constexpr int32_t FRACT32_MAX = std::numeric_limits<int32_t>::max();
inline constexpr int32_t FRACT32_MIN = std::numeric_limits<int32_t>::min();

// Clamps a 64-bit intermediate to the fract32 range.
constexpr int32_t SaturateFract32(int64_t v) {
  return v > FRACT32_MAX ? FRACT32_MAX : v < FRACT32_MIN ? FRACT32_MIN : int32_t(v);
}

// saturate(a + b) in 32-bit arithmetic (vectorises in 32-bit lanes): on overflow the sum's sign
// differs from both operands', and the result is the rail on a's side.
constexpr int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int32_t sum = int32_t(uint32_t(a) + uint32_t(b));
  return ((a ^ sum) & (b ^ sum)) < 0 ? (a >> 31) ^ FRACT32_MAX : sum;
}

// saturate(a - b), the same way.
constexpr int32_t SaturatingSub(int32_t a, int32_t b) {
  const int32_t difference = int32_t(uint32_t(a) - uint32_t(b));
  return ((a ^ b) & (a ^ difference)) < 0 ? (a >> 31) ^ FRACT32_MAX : difference;
}

// (a x b) >> 31; only 0x80000000 x 0x80000000 exceeds the range, so only the top is clamped.
// Every other product lies in [-2^62 + 2^31, 2^62), so its shifted value fits in 32 bits and
// never equals 0x80000000: the low word of a logical shift is the result, and 0x80000000 there
// marks the one product to clamp. This form vectorises without 64-bit lane shifts.
constexpr int32_t Q31Mul(int32_t a, int32_t b) {
  const int32_t product = int32_t(uint32_t(uint64_t(int64_t(a) * b) >> 31));
  return product == FRACT32_MIN ? FRACT32_MAX : product;
}

// Applies a signed 16-bit post-shift count to a Q31 product: left shifts saturate without
// losing bits before the clamp; right shifts are arithmetic (32 or more leaves the sign).
constexpr int32_t PostShift(int32_t y, int32_t shift) {
  if (shift > 0) {
    // Any nonzero value shifted by 32 is already out of range, so larger counts saturate alike.
    const int32_t s = shift < 32 ? shift : 32;
    return SaturateFract32(int64_t(y) * (int64_t(1) << s));
  }
  if (shift < 0) {
    const int32_t s = -shift < 31 ? -shift : 31;
    return y >> s;
  }
  return y;
}

// Redundant sign bits: how far x can be shifted left before bits 31 and 30 differ (31 for 0
// and -1).
constexpr int32_t RedundantSignBits(int32_t x) {
  return std::countl_zero(uint32_t(x ^ (x >> 31))) - 1;
}

// Shifts a 64-bit intermediate left by s >= 0, or right arithmetically by -s. Left shifts clamp
// to +-2^40 instead of overflowing: far outside fract32 yet far from the 64-bit limits, so a
// later sum with a fract32 word still saturates the way the exact value would.
constexpr int64_t ShiftClamped64(int64_t v, int32_t s) {
  constexpr int64_t LIMIT = int64_t(1) << 40;
  if (s <= 0) return v >> (s < -62 ? 63 : -s);
  if (s >= 40) return v > 0 ? LIMIT : v < 0 ? -LIMIT : 0;
  const int64_t bound = LIMIT >> s;
  if (v > bound) return LIMIT;
  if (v < -bound) return -LIMIT;
  return v * (int64_t(1) << s);
}

// One minus c, saturated: a negative c (a coefficient word a host rewrote) gives 0x7FFFFFFF.
constexpr int32_t Fract32Complement(int32_t c) { return SaturateFract32(int64_t(FRACT32_MAX) - c); }

// Rounds half away from zero in single precision; -1 and below give 0x80000000, 1 and above
// 0x7FFFFFFF. NaN gives 0.
int32_t FloatToFract32(float x);

struct Fract32Gain {
  int32_t mantissa;  // FloatToFract32 of m in [0.5, 1)
  int16_t shift;     // binary exponent: gain = m x 2^shift
};
// Splits a float gain with frexpf for the fract32 kernels.
Fract32Gain SplitFract32Gain(float gain);

}  // namespace velmora::dsp
