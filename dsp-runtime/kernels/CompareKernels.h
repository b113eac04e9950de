#pragma once
// Comparison and logic kernels: relational tests giving int32 truth values (1 or 0), range
// tests, bitwise AND, OR and XOR, and a zero-crossing detector.
//
// Relational kernels walk contiguous vectors; float tests follow IEEE rules (every test with a
// NaN is false except not-equal). The integer forms compare signed words and serve int32 and
// fract32 data alike. A destination may be the buffer of a source; counts of 0 or less write
// nothing.

#include <cstdint>

namespace velmora::dsp {

// Operation codes the comparison modules store.
enum RelationalOp : int32_t {
  RELATIONAL_EQ = 0,
  RELATIONAL_NE = 1,
  RELATIONAL_LT = 2,
  RELATIONAL_LE = 3,
  RELATIONAL_GT = 4,
  RELATIONAL_GE = 5,
};

// dst[i] = a[i] op b[i]
void VecCompareEq(const float* a, const float* b, int32_t* dst, int32_t n);
void VecCompareNe(const float* a, const float* b, int32_t* dst, int32_t n);
void VecCompareLt(const float* a, const float* b, int32_t* dst, int32_t n);
void VecCompareLe(const float* a, const float* b, int32_t* dst, int32_t n);
void VecCompareGt(const float* a, const float* b, int32_t* dst, int32_t n);
void VecCompareGe(const float* a, const float* b, int32_t* dst, int32_t n);
// dst[i] = src[i] op c
void VecCompareEqConst(const float* src, int32_t* dst, int32_t n, float c);
void VecCompareNeConst(const float* src, int32_t* dst, int32_t n, float c);
void VecCompareLtConst(const float* src, int32_t* dst, int32_t n, float c);
void VecCompareLeConst(const float* src, int32_t* dst, int32_t n, float c);
void VecCompareGtConst(const float* src, int32_t* dst, int32_t n, float c);
void VecCompareGeConst(const float* src, int32_t* dst, int32_t n, float c);
// Signed: dst[i] = a[i] op b[i]
void VecCompareEqInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
void VecCompareNeInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
void VecCompareLtInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
void VecCompareLeInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
void VecCompareGtInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
void VecCompareGeInt(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n);
// Signed: dst[i] = src[i] op c
void VecCompareEqConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);
void VecCompareNeConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);
void VecCompareLtConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);
void VecCompareLeConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);
void VecCompareGtConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);
void VecCompareGeConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n);

// Range test lo <= x <= hi. mode >= 2: flags[i] for every sample; mode 1: only flags[0], the
// block's verdict; mode 0: no flags. *result = 1 when every sample was in range (also for
// n <= 0). The float form tests x < lo or x > hi, so a NaN sample counts as in range.
void VecInRange(const float* src, int32_t* flags, int32_t mode, int32_t* result, float lo, float hi, int32_t n);
void VecInRangeInt(const int32_t* src, int32_t* flags, int32_t lo, int32_t hi, int32_t mode, int32_t* result,
                   int32_t n);

// Bitwise, strided (strides count words).
void VecAndInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n);
void VecOrInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst, int32_t dstStride,
              int32_t n);
void VecXorInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n);
// dst[i] = src[i] AND mask, contiguous.
void VecAndConstInt(const int32_t* src, int32_t* dst, int32_t mask, int32_t n);

// Zero crossings of a fract32 signal: 0x7FFFFFFF where one is found, else 0. direction > 0
// finds rising ones, < 0 falling ones, 0 either. *state holds the sign of the last sample
// seen (-1 or +1, 0 before the first ever); zero counts as positive. The caller keeps one state
// word per channel.
void VecZeroCrossFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t direction,
                       int32_t* state, int32_t n);

}  // namespace velmora::dsp
