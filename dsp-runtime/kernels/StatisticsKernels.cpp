// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/StatisticsKernels.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/ElementWise.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

using elementwise::Accumulate;
using std::ptrdiff_t;

namespace {

// Sum of term(x) over a contiguous vector in sixteen partial sums (groups of sixteen, then of
// four into the first four), then the single elements; the fixed-size inner loops become four
// four-lane additions.
template <typename Term>
float partialSums(const float* src, int32_t n, Term term) {
  std::array<float, 16> acc{};
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 16; ++k) acc[size_t(k)] += term(src[i + k]);
  }
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) acc[size_t(k)] += term(src[i + k]);
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += term(src[i]);
  for (int k = 0; k < 4; ++k) acc[size_t(k)] += acc[size_t(k + 4)] + acc[size_t(k + 8)] + acc[size_t(k + 12)];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + tail;
}

template <typename Term>
float stridedSum(const float* src, int32_t stride, int32_t n, Term term) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += term(src[ptrdiff_t(i) * stride]);
  return sum;
}

constexpr auto IDENTITY = [](float x) { return x; };
constexpr auto SQUARE = [](float x) { return x * x; };

int32_t squareFract(int32_t x) { return Q31Mul(x, x); }

int32_t sqrtFract(int32_t x) {
  int32_t root = 0;
  VecSqrtFract(&x, 1, &root, 1, 1);
  return root;
}

// First index whose element equals the extremum found by a lane-parallel reduction, so that the
// result is the first occurrence, as a scan with strict comparisons gives.
template <typename T, typename Key>
int32_t firstIndexOf(const T* src, int32_t stride, int32_t n, T value, Key key) {
  for (int32_t i = 0; i < n; ++i) {
    if (key(src[ptrdiff_t(i) * stride]) == value) return i;
  }
  return 0;
}

// Running extremum over key(x): better(a, b) says a replaces b. Sixteen lanes keep the
// contiguous case vectorisable; the element that wins is then looked up by value.
template <typename T, typename Key, typename Better>
T extremum(const T* src, int32_t stride, int32_t n, int32_t* index, Key key, Better better) {
  if (n <= 0) {
    if (index) *index = 0;
    return T(0);
  }
  T best = key(src[0]);
  if (stride == 1 && n >= 32) {
    std::array<T, 16> lanes;
    lanes.fill(best);
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      for (int k = 0; k < 16; ++k) {
        const T v = key(src[i + k]);
        lanes[size_t(k)] = better(v, lanes[size_t(k)]) ? v : lanes[size_t(k)];
      }
    }
    for (; i < n; ++i) best = better(key(src[i]), best) ? key(src[i]) : best;
    for (const T v : lanes) best = better(v, best) ? v : best;
  } else {
    for (int32_t i = 1; i < n; ++i) {
      const T v = key(src[ptrdiff_t(i) * stride]);
      best = better(v, best) ? v : best;
    }
  }
  // A NaN result means every element is NaN: the first one is it.
  const int32_t at = best == best ? firstIndexOf(src, stride, n, best, key) : 0;
  if (index) *index = at;
  return key(src[ptrdiff_t(at) * stride]);
}

// NaN-ignoring strict comparisons: a number replaces a NaN, a NaN never replaces anything.
constexpr auto FLOAT_GREATER = [](float a, float b) { return a > b || (b != b && a == a); };
constexpr auto FLOAT_LESS = [](float a, float b) { return a < b || (b != b && a == a); };
constexpr auto INT_GREATER = [](int32_t a, int32_t b) { return a > b; };
constexpr auto INT_LESS = [](int32_t a, int32_t b) { return a < b; };
constexpr auto FLOAT_SELF = [](float x) { return x; };
constexpr auto INT_SELF = [](int32_t x) { return x; };
constexpr auto FLOAT_MAGNITUDE = [](float x) { return std::fabs(x); };
// Two's-complement negation: 0x80000000 stays the most negative word, the smallest magnitude.
constexpr auto FRACT_MAGNITUDE = [](int32_t x) { return x < 0 ? int32_t(0u - uint32_t(x)) : x; };

// Applies a whole-vector statistic to each block.
template <typename In, typename Out, typename Statistic>
void perBlock(const In* src, Out* dst, int32_t total, int32_t blocks, Statistic statistic) {
  if (blocks < 1) return;
  // A negative total gives empty blocks; they read nothing.
  const int32_t length = total / blocks > 0 ? total / blocks : 0;
  for (int32_t b = 0; b < blocks; ++b) dst[b] = statistic(src + ptrdiff_t(b) * length, length);
}

}  // namespace

// ---- float, contiguous ----

float VecSum(const float* src, int32_t n) { return partialSums(src, n, IDENTITY); }
float VecEnergy(const float* src, int32_t n) { return partialSums(src, n, SQUARE); }
float VecMean(const float* src, int32_t n) { return VecSum(src, n) / float(n); }
float VecMeanSquare(const float* src, int32_t n) { return VecEnergy(src, n) / float(n); }
float VecRms(const float* src, int32_t n) { return std::sqrt(VecMeanSquare(src, n)); }

float VecVariance(const float* src, int32_t n) {
  if (n <= 0) return 0.0f / float(n);
  const float mean = VecMean(src, n);
  return partialSums(src, n, [mean](float x) { return (x - mean) * (x - mean); }) / float(n);
}

float VecStdDev(const float* src, int32_t n) { return std::sqrt(VecVariance(src, n)); }

// ---- float, strided ----

float VecSumStrided(const float* src, int32_t stride, int32_t n) { return stridedSum(src, stride, n, IDENTITY); }
float VecEnergyStrided(const float* src, int32_t stride, int32_t n) { return stridedSum(src, stride, n, SQUARE); }
float VecMeanStrided(const float* src, int32_t stride, int32_t n) { return VecSumStrided(src, stride, n) / float(n); }
float VecMeanSquareStrided(const float* src, int32_t stride, int32_t n) {
  return VecEnergyStrided(src, stride, n) / float(n);
}
float VecRmsStrided(const float* src, int32_t stride, int32_t n) {
  return std::sqrt(VecMeanSquareStrided(src, stride, n));
}

float VecVarianceStrided(const float* src, int32_t stride, int32_t n) {
  if (n <= 0) return 0.0f / float(n);
  const float mean = VecMeanStrided(src, stride, n);
  return stridedSum(src, stride, n, [mean](float x) { return (x - mean) * (x - mean); }) / float(n);
}

float VecStdDevStrided(const float* src, int32_t stride, int32_t n) {
  return std::sqrt(VecVarianceStrided(src, stride, n));
}

// ---- fract32 ----

int32_t VecSumFract(const int32_t* src, int32_t n) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += uint32_t(src[i]);
  return int32_t(sum);
}

int64_t VecEnergyFract(const int32_t* src, int32_t n) {
  int64_t sum = 0;  // at most n x (2^31 - 1): no overflow for any int32 n
  for (int32_t i = 0; i < n; ++i) sum += squareFract(src[i]);
  return sum;
}

int32_t VecMeanFract(const int32_t* src, int32_t n) {
  if (n < 1) return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += src[i];
  return int32_t(sum / n);
}

int32_t VecMeanSquareFract(const int32_t* src, int32_t n) {
  return n < 1 ? 0 : int32_t(VecEnergyFract(src, n) / n);
}

int32_t VecRmsFract(const int32_t* src, int32_t n) { return sqrtFract(VecMeanSquareFract(src, n)); }

int32_t VecVarianceFract(const int32_t* src, int32_t n) {
  if (n < 1) return 0;
  const int64_t mean = VecMeanFract(src, n);
  // |x - mean| < 2^32, so its square fits in 64 unsigned bits and n terms of at most 2^33 fit
  // the unsigned sum.
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t d = src[i] - mean;
    const uint64_t magnitude = uint64_t(d < 0 ? -d : d);
    sum += (magnitude * magnitude) >> 31;
  }
  const uint64_t variance = sum / uint64_t(n);
  return variance > uint64_t(FRACT32_MAX) ? FRACT32_MAX : int32_t(variance);
}

int32_t VecStdDevFract(const int32_t* src, int32_t n) { return sqrtFract(VecVarianceFract(src, n)); }

// ---- extremum ----

float VecMaxIndex(const float* src, int32_t n, int32_t* index) {
  return extremum(src, 1, n, index, FLOAT_SELF, FLOAT_GREATER);
}
float VecMinIndex(const float* src, int32_t n, int32_t* index) {
  return extremum(src, 1, n, index, FLOAT_SELF, FLOAT_LESS);
}
int32_t VecMaxIndexFract(const int32_t* src, int32_t n, int32_t* index) {
  return extremum(src, 1, n, index, INT_SELF, INT_GREATER);
}
int32_t VecMinIndexFract(const int32_t* src, int32_t n, int32_t* index) {
  return extremum(src, 1, n, index, INT_SELF, INT_LESS);
}
float VecMaxIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum(src, stride, n, index, FLOAT_SELF, FLOAT_GREATER);
}
float VecMinIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum(src, stride, n, index, FLOAT_SELF, FLOAT_LESS);
}
float VecMaxAbsIndex(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum(src, stride, n, index, FLOAT_MAGNITUDE, FLOAT_GREATER);
}
int32_t VecMaxAbsIndexFract(const int32_t* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum(src, stride, n, index, FRACT_MAGNITUDE, INT_GREATER);
}
float VecMaxAbs(const float* src, int32_t stride, int32_t n, int32_t* index) {
  const float result = extremum(src, stride, n, nullptr, FLOAT_MAGNITUDE, FLOAT_GREATER);
  if (index) *index = 0;
  return result;
}

// ---- blocks ----

namespace {

float blockMax(const float* s, int32_t n) { return VecMaxIndex(s, n, nullptr); }
float blockMin(const float* s, int32_t n) { return VecMinIndex(s, n, nullptr); }
float blockMaxAbs(const float* s, int32_t n) { return VecMaxAbs(s, 1, n, nullptr); }
int32_t blockMaxFract(const int32_t* s, int32_t n) { return VecMaxIndexFract(s, n, nullptr); }
int32_t blockMinFract(const int32_t* s, int32_t n) { return VecMinIndexFract(s, n, nullptr); }
int32_t blockMaxAbsFract(const int32_t* s, int32_t n) { return VecMaxAbsIndexFract(s, 1, n, nullptr); }
int32_t blockEnergyFract(const int32_t* s, int32_t n) { return SaturateFract32(VecEnergyFract(s, n)); }

}  // namespace

#define QW_DEFINE_BLOCK_STATISTIC(Name, floatKernel, fractKernel)                              \
  void VecBlock##Name(const float* src, float* dst, int32_t total, int32_t blocks) {           \
    perBlock(src, dst, total, blocks, floatKernel);                                            \
  }                                                                                            \
  void VecBlock##Name##Fract(const int32_t* src, int32_t* dst, int32_t total, int32_t blocks) { \
    perBlock(src, dst, total, blocks, fractKernel);                                            \
  }
QW_DEFINE_BLOCK_STATISTIC(Max, blockMax, blockMaxFract)
QW_DEFINE_BLOCK_STATISTIC(Min, blockMin, blockMinFract)
QW_DEFINE_BLOCK_STATISTIC(MaxAbs, blockMaxAbs, blockMaxAbsFract)
QW_DEFINE_BLOCK_STATISTIC(Mean, VecMean, VecMeanFract)
QW_DEFINE_BLOCK_STATISTIC(MeanSquare, VecMeanSquare, VecMeanSquareFract)
QW_DEFINE_BLOCK_STATISTIC(Rms, VecRms, VecRmsFract)
QW_DEFINE_BLOCK_STATISTIC(Variance, VecVariance, VecVarianceFract)
QW_DEFINE_BLOCK_STATISTIC(StdDev, VecStdDev, VecStdDevFract)
QW_DEFINE_BLOCK_STATISTIC(Sum, VecSum, VecSumFract)
QW_DEFINE_BLOCK_STATISTIC(Energy, VecEnergy, blockEnergyFract)
#undef QW_DEFINE_BLOCK_STATISTIC

void VecSquareAccumulate(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Accumulate(src, srcStride, dst, dstStride, n, [](float x, float d) { return std::fma(x, x, d); });
}

void VecSquareAccumulateFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Accumulate(src, srcStride, dst, dstStride, n, [](int32_t x, int32_t d) { return SaturatingAdd(d, squareFract(x)); });
}

// ---- sorting ----

namespace {

// Moves the median of the first, middle and last elements to the front, where the partition
// takes its pivot: sorted, reversed and organ-pipe inputs then split evenly instead of one
// element at a time. Comparisons with NaN are false, which only makes a worse pivot.
void medianToFront(float* v, int32_t low, int32_t high) {
  const int32_t middle = low + (high - low) / 2;
  const int32_t last = high - 1;
  const float a = v[low], b = v[middle], c = v[last];
  int32_t median;
  if (a < b) {
    median = b < c ? middle : a < c ? last : low;
  } else {
    median = a < c ? low : b < c ? last : middle;
  }
  std::swap(v[low], v[median]);
}

// Hole-moving partition around the first element. Scans pass elements that are not strictly
// below (from the top) or not strictly above (from the bottom) the pivot, so each scan moves
// until the two meet even when NaNs are present. Returns the pivot's final place.
int32_t partition(float* v, int32_t low, int32_t high) {
  const float pivot = v[low];
  int32_t lo = low;
  int32_t hi = high - 1;
  while (lo < hi) {
    while (lo < hi && !(v[hi] < pivot)) --hi;
    if (lo < hi) v[lo++] = v[hi];  // the hole moves to hi
    while (lo < hi && !(v[lo] > pivot)) ++lo;
    if (lo < hi) v[hi--] = v[lo];  // the hole moves to lo
  }
  v[lo] = pivot;
  return lo;
}

}  // namespace

int32_t SortFloats(float* values, int32_t n) {
  struct Range {
    int32_t low, high;  // high exclusive
  };
  std::array<Range, SORT_STACK_PAIRS> stack;
  int32_t depth = 0, deepest = 0;
  if (n < 2) return 0;
  stack[size_t(depth++)] = {0, n};
  deepest = depth;
  while (depth > 0) {
    const Range range = stack[size_t(depth - 1)];
    if (range.high - range.low < 2) {
      --depth;
      continue;
    }
    if (range.high - range.low > 2) medianToFront(values, range.low, range.high);
    const int32_t m = partition(values, range.low, range.high);
    Range lower{range.low, m}, upper{m + 1, range.high};
    if (lower.high - lower.low < upper.high - upper.low) std::swap(lower, upper);
    // The larger part replaces the range, the smaller goes on top: each level on the stack at
    // most halves the range above it, so the depth stays within log2(n) + 1 < 64.
    stack[size_t(depth - 1)] = lower;
    stack[size_t(depth++)] = upper;
    deepest = depth > deepest ? depth : deepest;
  }
  return deepest;
}

void VecSampleHold(const void* src, int32_t srcStride, void* dst, int32_t dstStride, const int32_t* ctrl,
                   int32_t ctrlStride, uint32_t* held, int32_t n) {
  if (n <= 0) return;
  const auto* s = static_cast<const uint32_t*>(src);
  auto* d = static_cast<uint32_t*>(dst);
  uint32_t value = *held;
  for (int32_t i = 0; i < n; ++i) {
    if (ctrl[ptrdiff_t(i) * ctrlStride] != 0) value = s[ptrdiff_t(i) * srcStride];
    d[ptrdiff_t(i) * dstStride] = value;
  }
  *held = value;
}

}  // namespace velmora::dsp
