/*
 * Filters strided blocks of 32-bit fixed-point samples through second-order recursive sections,
 * with several ways of rounding and limiting the sums. The plain kernel and modes 1 to 3 hand a
 * per-sample step to one shared loop, which loads the coefficients, carries two past inputs and
 * two past outputs, and writes them back to the caller's state at the end. The cascades and mode 0
 * run their own loops, since their state has other formats: Q28 words in the first, 48-bit outputs
 * split over two words in the second. Blocks of one channel must be passed in order with the same
 * state, and state left in one format cannot be continued in another.
 */
#include "dsp-runtime/kernels/FixedBiquadKernels.h"

#include <algorithm>

#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

namespace {

using Wide = __int128;

constexpr int64_t INT64_HI = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_LO = std::numeric_limits<int64_t>::min();
// A 56-bit sum leaves 8 guard bits above the 48-bit values that mode 0 feeds back.
constexpr int64_t S56_HI = (int64_t(1) << 55) - 1;
constexpr int64_t S56_LO = -(int64_t(1) << 55);
constexpr int64_t S24_HI = (int64_t(1) << 23) - 1;
constexpr int64_t S24_LO = -(int64_t(1) << 23);

// Takes the value in 128 bits so that a sum beyond the 64-bit range is compared before it is
// narrowed.
constexpr int64_t clampTo(Wide v, int64_t lo, int64_t hi) { return v > hi ? hi : v < lo ? lo : int64_t(v); }

// v x 2^s: left shifts saturate to [lo, hi], right shifts are arithmetic.
constexpr int64_t shiftSaturated(int64_t v, int32_t s, int64_t lo, int64_t hi) {
  // The count stops at 63, the largest defined for a 64-bit value; by then only the sign is left,
  // 0 or -1.
  if (s <= 0) return v >> std::min(-s, 63);
  // Capping at 64 loses nothing: a nonzero v times 2^64 is already past either 64-bit limit, and
  // the product still fits in 128 bits.
  return clampTo(Wide(v) * (Wide(1) << std::min(s, 64)), lo, hi);
}

// Q31 product with the upper clamp only, the coefficient possibly the negated 0x80000000.
constexpr int64_t q31(int64_t c, int64_t v) { return std::min<int64_t>((c * v) >> 31, FRACT32_MAX); }

// The words are widened before a1 and a2 are negated: the negative of 0x80000000 is 2^31, which a
// 32-bit word cannot hold.
struct Coeffs {
  int64_t b0, b1, b2, ma1, ma2;
  // Skips only terms whose coefficients are zero, so the outputs of a call do not depend on it;
  // what it changes is the stored x2 and y2.
  bool firstOrder;
};

Coeffs load(const int32_t* c) { return {c[0], c[1], c[2], -int64_t(c[3]), -int64_t(c[4]), c[2] == 0 && c[4] == 0}; }

// The direct-form-I walk shared by BiquadFract and modes 1-3: `step` maps (x, x1, x2, y1, y2)
// to y; the first-order path passes zero second-order coefficients and stores {x1, x1, y1, y1}.
template <typename Step>
void directForm1(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                 int32_t* state, int32_t n, Step step) {
  if (n <= 0) return;
  Coeffs c = load(coeffs);
  int32_t x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
  for (int32_t k = 0; k < n; ++k) {
    // Read before out is written, so a block may be filtered in place when both strides are equal.
    const int32_t x = in[int64_t(k) * inStride];
    const int32_t y = step(c, x, x1, x2, y1, y2);
    out[int64_t(k) * outStride] = y;
    // The older value moves first; the other order would put the new sample into both places.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  // This replaces the true second-last values, so a later call with nonzero b2 or a2 starts from a
  // repeated newest sample.
  if (c.firstOrder) {
    x2 = x1;
    y2 = y1;
  }
  state[0] = x1;
  state[1] = x2;
  state[2] = y1;
  state[3] = y2;
}

int32_t fractStep(const Coeffs& c, int32_t shift, int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
  // Each product is floored to Q31 on its own, but the 64-bit sum is limited only after the shift,
  // so a partial sum may pass full scale and come back.
  int64_t acc = q31(c.b0, x) + q31(c.b1, x1) + q31(c.ma1, y1);
  if (!c.firstOrder) acc += q31(c.b2, x2) + q31(c.ma2, y2);
  return SaturateFract32(ShiftClamped64(acc, shift));
}

template <bool Saturate>
void cascadeFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                  int32_t* state, const int32_t* shifts, int32_t n, int32_t numSections) {
  if (n <= 0) return;
  for (int32_t i = 0; i < numSections; ++i) {
    const int32_t* src = i == 0 ? in : out;
    const int64_t b0 = coeffs[5 * i], b1 = coeffs[5 * i + 1], b2 = coeffs[5 * i + 2];
    const int64_t ma1 = -int64_t(coeffs[5 * i + 3]), ma2 = -int64_t(coeffs[5 * i + 4]);
    // A shift the set function never makes still gives a defined shift count.
    const int32_t down = std::clamp(28 - shifts[i], 0, 63);
    int32_t* s = state + 4 * i;
    int64_t x1 = s[0], x2 = s[1], y1 = s[2], y2 = s[3];
    for (int32_t k = 0; k < n; ++k) {
      // Q31 becomes Q28 here, so a product with a Q31 coefficient is Q59 and a right shift by 28
      // returns to Q31. With b0 = 2^30, x = 2^30 and a section shift of 1: 2^30 x 2^27 = 2^57,
      // shifted right by 27, gives 2^30.
      const int64_t x = src[int64_t(k) * inStride] >> 3;
      // Five products of at most 2^31 x 2^28 in magnitude: the sum stays far inside 64 bits.
      const int64_t acc = b0 * x + b1 * x1 + b2 * x2 + ma1 * y1 + ma2 * y2;
      // For a shifted sum of 2^31 the saturating form gives 2^31 - 1 and the wrapping form -2^31.
      const int32_t y = Saturate ? SaturateFract32(acc >> down) : int32_t(uint32_t(uint64_t(acc >> down)));
      out[int64_t(k) * outStride] = y;
      x2 = x1;
      x1 = x;
      y2 = y1;
      // The feedback is taken from the limited or wrapped output, not from the wide sum.
      y1 = y >> 3;
    }
    s[0] = int32_t(x1);
    s[1] = int32_t(x2);
    s[2] = int32_t(y1);
    s[3] = int32_t(y2);
  }
}

// Floors away the low 8 bits. A negated 0x80000000 comes out as 2^23, one above S24_HI, so the
// products must be formed in 64 bits.
constexpr int64_t top24(int64_t v) { return v >> 8; }

}  // namespace

void BiquadFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                 int32_t* state, int32_t shift, int32_t n) {
  directForm1(in, inStride, out, outStride, coeffs, state, n,
              [shift](const Coeffs& c, int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
                return fractStep(c, shift, x, x1, x2, y1, y2);
              });
}

void BiquadFractContiguous(const int32_t* in, int32_t* out, const int32_t* coeffs, int32_t* state, int32_t shift,
                           int32_t n) {
  BiquadFract(in, 1, out, 1, coeffs, state, shift, n);
}

void BiquadCascadeFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                        int32_t* state, const int32_t* shifts, int32_t n, int32_t numSections) {
  cascadeFract<false>(in, inStride, out, outStride, coeffs, state, shifts, n, numSections);
}

void BiquadCascadeFractMono(const int32_t* in, int32_t* out, const int32_t* coeffs, int32_t* state,
                            const int32_t* shifts, int32_t n, int32_t numSections) {
  cascadeFract<true>(in, 1, out, 1, coeffs, state, shifts, n, numSections);
}

void BiquadFractMode1(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n) {
  // Brings the numerator sum to the scale of a1 and a2 before the two are added; the final
  // denShift then restores both. With numShift 2 and denShift 1 the numerator moves left by 1 and
  // then by 1 again.
  const int32_t align = int32_t(numShift) - denShift;
  directForm1(in, inStride, out, outStride, coeffs, state, n,
              [&](const Coeffs& c, int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
                // The order of additions matters because each partial sum is limited: 2^30 + 2^30
                // clamps to 2^31 - 1, and adding -2^30 then leaves 2^30 - 1, not 2^30.
                int32_t num = SaturateFract32(q31(c.b0, x) + q31(c.b1, x1));
                if (!c.firstOrder) num = SaturateFract32(num + q31(c.b2, x2));
                int32_t f = SaturateFract32(int64_t(PostShift(num, align)) + q31(c.ma1, y1));
                if (!c.firstOrder) f = SaturateFract32(f + q31(c.ma2, y2));
                return PostShift(f, denShift);
              });
}

void BiquadFractMode2(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n) {
  const int32_t align = int32_t(numShift) - denShift;
  // Even one doubled product can leave 64 bits: -2^31 times -2^31, doubled, is 2^63, which clamps
  // to 2^63 - 1.
  auto add = [](int64_t acc, int64_t c, int64_t v) { return clampTo(Wide(acc) + Wide(2) * c * v, INT64_LO, INT64_HI); };
  directForm1(in, inStride, out, outStride, coeffs, state, n,
              [&](const Coeffs& c, int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
                int64_t acc = add(add(0, c.b0, x), c.b1, x1);
                if (!c.firstOrder) acc = add(acc, c.b2, x2);
                acc = shiftSaturated(acc, align, INT64_LO, INT64_HI);
                acc = add(acc, c.ma1, y1);
                if (!c.firstOrder) acc = add(acc, c.ma2, y2);
                // A left shift comes before the high word is taken, so low bits move up into the
                // output: a sum of 2^31 with denShift 1 gives 1, where the other order would give
                // 0.
                if (denShift > 0) return int32_t(shiftSaturated(acc, denShift, INT64_LO, INT64_HI) >> 32);
                // For right shifts the order makes no difference, as both steps floor.
                return int32_t((acc >> 32) >> std::min(-int32_t(denShift), 31));
              });
}

void BiquadFractMode3(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n) {
  const int32_t align = int32_t(numShift) - denShift;
  auto sat24 = [](int64_t v) { return clampTo(v, S24_LO, S24_HI); };
  // Both operands are Q23, and so is the result. Two factors of -2^23 give 2^23, just over the
  // 24-bit range, which sat24 catches after the addition.
  auto term = [](int64_t c, int64_t v) { return (top24(c) * top24(v)) >> 23; };
  directForm1(in, inStride, out, outStride, coeffs, state, n,
              [&](const Coeffs& c, int32_t x, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
                int64_t num = sat24(term(c.b0, x) + term(c.b1, x1));
                if (!c.firstOrder) num = sat24(num + term(c.b2, x2));
                num = shiftSaturated(num, align, S24_LO, S24_HI);
                int64_t f = sat24(num + term(c.ma1, y1));
                if (!c.firstOrder) f = sat24(f + term(c.ma2, y2));
                // Multiplying by 256 puts the 24-bit result in the top of the word. When it
                // returns as y1 or y2, top24 recovers it exactly.
                return int32_t(sat24(shiftSaturated(f, denShift, S24_LO, S24_HI)) * 256);
              });
}

void BiquadFractMode0(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n) {
  if (n <= 0) return;
  const int32_t align = int32_t(numShift) - denShift;
  const int64_t b0 = top24(coeffs[0]), b1 = top24(coeffs[1]), b2 = top24(coeffs[2]);
  const int64_t ma1 = top24(-int64_t(coeffs[3])), ma2 = top24(-int64_t(coeffs[4]));
  // The high word carries the sign; the low one must be widened as unsigned, or its top bit would
  // spill into the high part.
  auto y48 = [](int32_t low, int32_t high) { return int64_t(uint64_t(int64_t(high)) << 32 | uint32_t(low)); };
  // A 24-bit coefficient times a 48-bit value at full precision, in the Q47 scale.
  auto feedback = [](int64_t c, int64_t y) { return 2 * c * (y >> 24) + (((y & 0xFFFFFF) * c) >> 23); };
  int64_t x1 = state[0], x2 = state[1];
  int64_t y1 = y48(state[2], state[3]), y2 = y48(state[4], state[5]);
  for (int32_t k = 0; k < n; ++k) {
    const int64_t x = in[int64_t(k) * inStride];
    // Q23 times Q23 is Q46, and doubling makes it Q47, the scale of the feedback. For 0.5 x 0.5,
    // 2^22 x 2^22 doubled is 2^45, which the output shift by 16 turns into 2^29, or 0.25 in Q31.
    int64_t sum = 2 * (b0 * top24(x) + b1 * top24(x1) + b2 * top24(x2));
    sum = shiftSaturated(sum, align, S56_LO, S56_HI);
    sum = clampTo(Wide(sum) + feedback(ma1, y1) + feedback(ma2, y2), S56_LO, S56_HI);
    sum = shiftSaturated(sum, denShift, S56_LO, S56_HI);
    // The output is limited from the 56-bit sum, separately from the feedback, which keeps 16 more
    // low bits.
    out[int64_t(k) * outStride] = SaturateFract32(sum >> 16);
    // The stored feedback keeps 48 bits: a high part above 0x7FFF pins the whole value to the top,
    // one below -0x8000 pins only the high part.
    int64_t high = sum >> 32;
    int64_t low = int64_t(uint32_t(uint64_t(sum)));
    // A sum of 2^47 has a high part of 0x8000 and is stored as 2^47 - 1.
    if (high > 0x7FFF) {
      high = 0x7FFF;
      low = 0xFFFFFFFF;
    } else if (high < -0x8000) {
      high = -0x8000;
    }
    y2 = y1;
    y1 = int64_t(uint64_t(high) << 32 | uint64_t(low));
    x2 = x1;
    x1 = x;
  }
  state[0] = int32_t(x1);
  state[1] = int32_t(x2);
  // Splits the value so that y48 rebuilds it exactly on the next call: raw low bits here, the
  // signed upper part in the next word.
  state[2] = int32_t(uint32_t(uint64_t(y1)));
  state[3] = int32_t(y1 >> 32);
  state[4] = int32_t(uint32_t(uint64_t(y2)));
  state[5] = int32_t(y2 >> 32);
}

}  // namespace velmora::dsp
