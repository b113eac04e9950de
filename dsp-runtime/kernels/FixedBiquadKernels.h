#pragma once
// Fract32 second-order sections: direct form I with a post-shift, the Q28 cascade (wrapping for
// multichannel wires, saturating for mono) and four kernels that reproduce the arithmetic of
// fixed-point processors (precision modes 0 to 3).
//
// Coefficients are five fract32 words {b0, b1, b2, a1, a2} of a section scaled down by a power
// of two; the kernels negate a1 and a2 themselves. Products follow Fract32.h unless a kernel
// says otherwise. State words belong to the caller, zeros are a filter at rest:
// - BiquadFract and modes 1-3: {x1, x2, y1, y2} per channel. With b2 = a2 = 0 (tested once per
//   call) the second-order terms are skipped and the state is stored as {x1, x1, y1, y1}.
// - The cascades: {x1, x2, y1, y2} per section, each the sample shifted right by 3 (Q28);
//   section i at state + 4i, coefficients at coeffs + 5i, its shift shifts[i].
// - Mode 0: {x1, x2, y1 low, y1 high, y2 low, y2 high}: y1 and y2 are 48-bit values.
// n <= 0 or numSections <= 0 writes nothing. Later cascade sections work in place in out.

#include <cstdint>

namespace velmora::dsp {

// saturate((P(b0, x) + P(b1, x1) + P(b2, x2) + P(-a1, y1) + P(-a2, y2)) x 2^shift).
void BiquadFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                 int32_t* state, int32_t shift, int32_t n);
void BiquadFractContiguous(const int32_t* in, int32_t* out, const int32_t* coeffs, int32_t* state, int32_t shift,
                           int32_t n);

// Full 64-bit products of Q28 values, y = low 32 bits of (sum >> (28 - shift)): wraps on overflow.
void BiquadCascadeFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                        int32_t* state, const int32_t* shifts, int32_t n, int32_t numSections);
// The same, the output saturated to fract32.
void BiquadCascadeFractMono(const int32_t* in, int32_t* out, const int32_t* coeffs, int32_t* state,
                            const int32_t* shifts, int32_t n, int32_t numSections);

// b0..b2 were scaled by 2^-numShift, a1 and a2 by 2^-denShift.
// Mode 0: 24-bit operands, 56-bit sums, 48-bit feedback in six state words.
void BiquadFractMode0(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n);
// Mode 1: Q31 products, every partial sum saturated to fract32.
void BiquadFractMode1(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n);
// Mode 2: Q63 products, 64-bit saturating sums, the high word out.
void BiquadFractMode2(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n);
// Mode 3: 24-bit operands and sums; the low 8 bits of every output are zero.
void BiquadFractMode3(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* coeffs,
                      int32_t* state, int16_t numShift, int16_t denShift, int32_t n);

}  // namespace velmora::dsp
