#pragma once
// Statistics, extremum, sorting and sample-and-hold kernels.
//
// Three families of the same statistics: float contiguous, fract32 contiguous (…Fract) and
// float strided (…Strided, one channel of an interleaved buffer; strides count words). Float
// sums run in single precision; the contiguous ones keep sixteen partial sums, so their last
// bits differ from a plain loop's. Variances are two-pass and divide by n. Empty vectors give
// 0 for sums and energies and 0 / n (NaN for n = 0) for the float means; every fract32 statistic
// of an empty vector is 0. Fract32 squares are Q31 products, saturated only for 0x80000000
// squared.
//
// Kernels keep no state and allocate nothing.

#include <cstdint>

namespace velmora::dsp {

float VecSum(const float* src, int32_t n);
float VecEnergy(const float* src, int32_t n);
float VecMean(const float* src, int32_t n);
float VecMeanSquare(const float* src, int32_t n);
float VecRms(const float* src, int32_t n);
float VecVariance(const float* src, int32_t n);
float VecStdDev(const float* src, int32_t n);

// The 32-bit sum, wrapping modulo 2^32.
int32_t VecSumFract(const int32_t* src, int32_t n);
// The 64-bit sum of the Q31 squares.
int64_t VecEnergyFract(const int32_t* src, int32_t n);
// 64-bit sum / n, truncated toward zero.
int32_t VecMeanFract(const int32_t* src, int32_t n);
int32_t VecMeanSquareFract(const int32_t* src, int32_t n);
// VecSqrtFract of the mean square.
int32_t VecRmsFract(const int32_t* src, int32_t n);
// Sum of (x - mean)^2 >> 31 over n, the differences exact, limited to 0x7FFFFFFF.
int32_t VecVarianceFract(const int32_t* src, int32_t n);
int32_t VecStdDevFract(const int32_t* src, int32_t n);

float VecSumStrided(const float* src, int32_t stride, int32_t n);
float VecEnergyStrided(const float* src, int32_t stride, int32_t n);
float VecMeanStrided(const float* src, int32_t stride, int32_t n);
float VecMeanSquareStrided(const float* src, int32_t stride, int32_t n);
float VecRmsStrided(const float* src, int32_t stride, int32_t n);
float VecVarianceStrided(const float* src, int32_t stride, int32_t n);
float VecStdDevStrided(const float* src, int32_t stride, int32_t n);

// Extremum with the index of its first occurrence. Float forms ignore NaNs (the result is NaN
// only when every element is); fract32 magnitudes negate negative words, so 0x80000000 is the
// smallest magnitude. n <= 0 reads nothing and gives 0 at index 0. A null index pointer is
// allowed everywhere.
float VecMaxIndex(const float* src, int32_t n, int32_t* index);
float VecMinIndex(const float* src, int32_t n, int32_t* index);
int32_t VecMaxIndexFract(const int32_t* src, int32_t n, int32_t* index);
int32_t VecMinIndexFract(const int32_t* src, int32_t n, int32_t* index);
float VecMaxIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index);
float VecMinIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index);
float VecMaxAbsIndex(const float* src, int32_t stride, int32_t n, int32_t* index);
int32_t VecMaxAbsIndexFract(const int32_t* src, int32_t stride, int32_t n, int32_t* index);
// The largest magnitude; *index is set to 0.
float VecMaxAbs(const float* src, int32_t stride, int32_t n, int32_t* index);

// Block statistics: the first blocks x (total / blocks) elements in `blocks` equal parts, one
// figure per part into dst; the rest is ignored, blocks < 1 writes nothing. The fract32 energy
// saturates to the fract32 range, the fract32 sum wraps.
#define QW_BLOCK_STATISTICS(X) \
  X(Max) X(Min) X(MaxAbs) X(Mean) X(MeanSquare) X(Rms) X(Variance) X(StdDev) X(Sum) X(Energy)
#define QW_DECLARE_BLOCK_STATISTIC(Name)                                                 \
  void VecBlock##Name(const float* src, float* dst, int32_t total, int32_t blocks);      \
  void VecBlock##Name##Fract(const int32_t* src, int32_t* dst, int32_t total, int32_t blocks);
QW_BLOCK_STATISTICS(QW_DECLARE_BLOCK_STATISTIC)
#undef QW_DECLARE_BLOCK_STATISTIC

// dst[i] += src[i]^2, one fused multiply-add.
void VecSquareAccumulate(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// dst[i] = saturate(dst[i] + Q31 square of src[i]).
void VecSquareAccumulateFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);

// Ascending in place: an iterative quicksort on a fixed stack of 64 index pairs, smaller part
// first, so it needs no heap and at most log2(n) + 1 pairs; short ranges finish by insertion,
// and when partitions keep splitting badly (many equal values) the rest goes to heapsort, so
// the time stays within n log n. The order of equal values and the places of NaNs are
// unspecified; it ends whatever the values. Returns the deepest stack use.
int32_t SortFloats(float* values, int32_t n);
inline constexpr int32_t SORT_STACK_PAIRS = 64;

// dst[i] = *held after *held takes src[i] wherever ctrl[i] is nonzero; words are copied bit
// for bit, and *held keeps the last one for the next call.
void VecSampleHold(const void* src, int32_t srcStride, void* dst, int32_t dstStride, const int32_t* ctrl,
                   int32_t ctrlStride, uint32_t* held, int32_t n);

}  // namespace velmora::dsp
