// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/StatisticsKernels.h"

#include <array>
#include <bit>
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

// Eight-lane vectors of the compilers' vector extension (GCC and clang): the extremum search
// needs lane-wise selects, which neither compiler forms from a plain loop without fast-math.
template <typename T>
struct LanesOf;
template <>
struct LanesOf<float> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct LanesOf<int32_t> {
  typedef int32_t type __attribute__((vector_size(32)));
};
template <typename T>
using Lanes = typename LanesOf<T>::type;
using LaneIndices = Lanes<int32_t>;
typedef uint32_t LaneWords __attribute__((vector_size(32)));
constexpr int32_t LANES = 8;
constexpr int32_t GROUP = 4 * LANES;

// What is compared: the element, or its magnitude; each on one word and on eight lanes.
struct Self {
  template <typename V>
  V operator()(V x) const {
    return x;
  }
};
struct FloatMagnitude {
  float operator()(float x) const { return std::fabs(x); }
  Lanes<float> operator()(Lanes<float> v) const { return Lanes<float>(LaneIndices(v) & FRACT32_MAX); }
};
// Two's-complement negation: 0x80000000 stays the most negative word, the smallest magnitude.
struct FractMagnitude {
  int32_t operator()(int32_t x) const { return x < 0 ? int32_t(0u - uint32_t(x)) : x; }
  LaneIndices operator()(LaneIndices v) const { return v < 0 ? LaneIndices(0u - LaneWords(v)) : v; }
};

// Running extremum of key(x) with the index of its first occurrence: an element replaces the
// running value only when strictly greater (MAXIMUM) or smaller, so NaNs never do. The search
// starts at the first element that is not NaN (the result stays NaN only when all are). The
// contiguous path keeps eight (value, index) lanes; ties between lanes go to the lower index.
template <bool MAXIMUM, typename T, typename Key>
T extremum(const T* src, int32_t stride, int32_t n, int32_t* index, Key key) {
  const auto better = [](T a, T b) { return MAXIMUM ? a > b : a < b; };
  int32_t start = 0;
  while (start < n && key(src[ptrdiff_t(start) * stride]) != key(src[ptrdiff_t(start) * stride])) ++start;
  if (n <= 0 || start == n) {
    if (index) *index = 0;
    return n <= 0 ? T(0) : key(src[0]);
  }
  T best = key(src[ptrdiff_t(start) * stride]);
  int32_t at = start;
  int32_t i = start + 1;
  if (stride == 1 && n - i >= GROUP) {
    // GROUP / LANES independent chains, so that the compare-and-select latency overlaps.
    constexpr int32_t CHAINS = GROUP / LANES;
    Lanes<T> values[CHAINS];
    LaneIndices where[CHAINS], position[CHAINS];
    for (int32_t c = 0; c < CHAINS; ++c) {
      values[c] = Lanes<T>{} + best;
      where[c] = LaneIndices{} + start;
      position[c] = LaneIndices{0, 1, 2, 3, 4, 5, 6, 7} + (i + c * LANES);
    }
    for (; i + GROUP <= n; i += GROUP) {
      for (int32_t c = 0; c < CHAINS; ++c) {
        Lanes<T> v;
        std::memcpy(&v, src + i + c * LANES, sizeof v);
        v = key(v);
        const LaneIndices wins = MAXIMUM ? v > values[c] : v < values[c];
        values[c] = wins ? v : values[c];
        where[c] = wins ? position[c] : where[c];
        position[c] += GROUP;
      }
    }
    for (int32_t c = 0; c < CHAINS; ++c) {
      for (int32_t k = 0; k < LANES; ++k) {
        if (better(values[c][k], best) || (values[c][k] == best && where[c][k] < at)) {
          best = values[c][k];
          at = where[c][k];
        }
      }
    }
  }
  for (; i < n; ++i) {
    const T v = key(src[ptrdiff_t(i) * stride]);
    if (better(v, best)) {
      best = v;
      at = i;
    }
  }
  if (index) *index = at;
  return best;
}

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
  // Squares of at most 2^62 shifted as unsigned, and the one saturating square counted apart:
  // both sums vectorise. The total stays below n x 2^31, far from the 64-bit limit.
  uint64_t sum = 0;
  int64_t saturated = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum += uint64_t(int64_t(src[i]) * src[i]) >> 31;
    saturated += src[i] == FRACT32_MIN ? 1 : 0;
  }
  return int64_t(sum) - saturated;  // 2^31 becomes 0x7FFFFFFF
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
  return extremum<true>(src, 1, n, index, Self{});
}
float VecMinIndex(const float* src, int32_t n, int32_t* index) {
  return extremum<false>(src, 1, n, index, Self{});
}
int32_t VecMaxIndexFract(const int32_t* src, int32_t n, int32_t* index) {
  return extremum<true>(src, 1, n, index, Self{});
}
int32_t VecMinIndexFract(const int32_t* src, int32_t n, int32_t* index) {
  return extremum<false>(src, 1, n, index, Self{});
}
float VecMaxIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum<true>(src, stride, n, index, Self{});
}
float VecMinIndexStrided(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum<false>(src, stride, n, index, Self{});
}
float VecMaxAbsIndex(const float* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum<true>(src, stride, n, index, FloatMagnitude{});
}
int32_t VecMaxAbsIndexFract(const int32_t* src, int32_t stride, int32_t n, int32_t* index) {
  return extremum<true>(src, stride, n, index, FractMagnitude{});
}
float VecMaxAbs(const float* src, int32_t stride, int32_t n, int32_t* index) {
  const float result = extremum<true>(src, stride, n, nullptr, FloatMagnitude{});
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

// Short ranges finish by insertion, which beats further partitions there. NaNs compare false
// and stay where the scan leaves them.
constexpr int32_t INSERTION_RANGE = 16;

void insertionSort(float* v, int32_t low, int32_t high) {
  for (int32_t i = low + 1; i < high; ++i) {
    const float x = v[i];
    int32_t j = i;
    for (; j > low && x < v[j - 1]; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Heapsort: the fallback that bounds the sort at n log n when partitions keep splitting
// badly (many equal values put every one on the same side of its pivot).
void siftDown(float* v, int32_t root, int32_t n) {
  const float x = v[root];
  for (;;) {
    const int64_t left = 2 * int64_t(root) + 1;
    if (left >= n) break;
    int32_t child = int32_t(left);
    if (child + 1 < n && v[child] < v[child + 1]) ++child;
    if (!(x < v[child])) break;
    v[root] = v[child];
    root = child;
  }
  v[root] = x;
}

void heapSort(float* v, int32_t n) {
  for (int32_t i = n / 2 - 1; i >= 0; --i) siftDown(v, i, n);
  for (int32_t end = n - 1; end > 0; --end) {
    std::swap(v[0], v[end]);
    siftDown(v, 0, end);
  }
}

}  // namespace

int32_t SortFloats(float* values, int32_t n) {
  struct Range {
    int32_t low, high;  // high exclusive
  };
  std::array<Range, SORT_STACK_PAIRS> stack;
  int32_t depth = 0, deepest = 0;
  if (n < 2) return 0;
  // Partitions whose smaller part holds less than 1/16 of the range may happen about log2(n)
  // times before the remaining ranges go to heapsort: the whole sort stays within n log n.
  int32_t lopsidedLeft = 2 * int32_t(std::bit_width(uint32_t(n)));
  stack[size_t(depth++)] = {0, n};
  deepest = depth;
  while (depth > 0) {
    const Range range = stack[size_t(depth - 1)];
    if (range.high - range.low <= INSERTION_RANGE) {
      insertionSort(values, range.low, range.high);
      --depth;
      continue;
    }
    if (lopsidedLeft < 0) {
      heapSort(values + range.low, range.high - range.low);
      --depth;
      continue;
    }
    medianToFront(values, range.low, range.high);
    const int32_t m = partition(values, range.low, range.high);
    Range lower{range.low, m}, upper{m + 1, range.high};
    if (lower.high - lower.low < upper.high - upper.low) std::swap(lower, upper);
    if (upper.high - upper.low < (range.high - range.low) / 16) --lopsidedLeft;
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
