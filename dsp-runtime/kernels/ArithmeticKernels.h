#pragma once
// Element-wise arithmetic in float, fract32 (Q1.31) and int32: absolute values, sums and
// differences, mid/side, products with a post-shift, quotients, reciprocals, roots, shifts and
// clamps.
//
// Strides count elements; a destination may equal a source; counts of 0 or less write nothing.
// Int32 arithmetic wraps; fract32 saturates where noted and otherwise wraps like int32.

#include <cstdint>

#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

// |x| by clearing the sign bit (NaN stays NaN).
void VecAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// |x|, with 0x80000000 giving 0x7FFFFFFF.
void VecAbsFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);

void VecAdd(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n);
// Saturated sum.
void VecAddFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n);
// Wrapping sum.
void VecAddInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n);
void VecAddConst(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float c, int32_t n);
void VecSub(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n);
// Saturated difference.
void VecSubFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n);
// Wrapping difference, contiguous.
void VecSubInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
// Post-shift of the Q31 product (negative counts shift right, positive ones saturate).
void VecMulShiftFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                      int32_t dstStride, int16_t shift, int32_t n);

// mid = (L + R) x 0.5, side = (L - R) x 0.5.
void VecMidSide(const float* left, const float* right, float* mid, float* side, int32_t n);
// mid = (L >> 1) + (R >> 1), side = (L >> 1) - (R >> 1): cannot overflow.
void VecMidSideFract(const int32_t* left, const int32_t* right, int32_t* mid, int32_t* side, int32_t n);
// mid = (L + R) / 2, side = (L - R) / 2: wrapping sums, division truncating toward zero.
void VecMidSideInt(const int32_t* left, const int32_t* right, int32_t* mid, int32_t* side, int32_t n);

// num / den; a divisor of 0 (either sign) gives 0.
void VecDivide(const float* num, const float* den, float* dst, int32_t n);
// 1 / x by true division (0 gives an infinity).
void VecReciprocal(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// 1 / x in a fract32 word with q integer bits, saturated: the Q1.31 word of (1 / x) x 2^-q.
// 0 gives 0x7FFFFFFF and -1 (the word 0xFFFFFFFF) gives 0x80000000.
void VecReciprocalFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t q,
                        int32_t n);
// 1 / x in Q1.30 of a normalised x in [0x40000000, 0x7FFFFFFF]: a table seed and two Newton
// steps.
void FractReciprocal(int32_t x, int32_t* result);

// sqrtf(|x|).
void VecSqrtAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// Fract32 square root by a reciprocal-root seed and two fixed-point Newton steps; relative error
// up to about 5e-6. Defined for x >= 0 (levels and energies); negative inputs give 0.
void VecSqrtFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);
// shift >= 0: saturating left shift whose upper bound is inclusive (x >= 0x7FFFFFFF >> shift
// gives 0x7FFFFFFF); shift < 0: arithmetic right shift. Zero stays zero.
void VecShiftFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t shift,
                   int32_t n);

// min(max(x, lo), hi): lo > hi gives hi. Contiguous.
void VecClamp(const float* src, float* dst, int32_t n, float lo, float hi);
// The same with signed 32-bit comparisons; serves int32 and fract32.
void VecClampInt(const int32_t* src, int32_t* dst, int32_t lo, int32_t hi, int32_t n);

}  // namespace velmora::dsp
