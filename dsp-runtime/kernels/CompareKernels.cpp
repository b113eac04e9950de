/*
 * Turns samples into int32 truth values and combines or masks such words. Two small loops, vector
 * against vector and vector against constant, carry the relational kernels, and a macro list
 * stamps the public functions out of them with one standard functor per relation. The range tests
 * share a template that takes the out-of-range test as a lambda. The only state kept between calls
 * is the zero-crossing detector's sign word, which the caller owns and must pass back with the
 * next block.
 */
#include "dsp-runtime/kernels/CompareKernels.h"

#include <cstddef>
#include <functional>

#include "dsp-runtime/kernels/ElementWise.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

using elementwise::Binary;
using std::ptrdiff_t;

namespace {

// The loops write one int32 truth value per element; both forms vectorise as compares and
// selects.
template <typename T, typename Op>
void compareVectors(const T* a, const T* b, int32_t* dst, int32_t n, Op op) {
  for (int32_t i = 0; i < n; ++i) dst[i] = op(a[i], b[i]) ? 1 : 0;
}

template <typename T, typename Op>
void compareConst(const T* src, T c, int32_t* dst, int32_t n, Op op) {
  for (int32_t i = 0; i < n; ++i) dst[i] = op(src[i], c) ? 1 : 0;
}

// outOfRange(x) decides; mode and result as documented in the header.
template <typename T, typename OutOfRange>
void inRange(const T* src, int32_t* flags, int32_t mode, int32_t* result, int32_t n, OutOfRange outOfRange) {
  // Starts at 1 and is only ANDed afterwards, so one failing sample clears it for good and an
  // empty block reports in range.
  int32_t all = 1;
  if (mode >= 2) {
    for (int32_t i = 0; i < n; ++i) {
      // The verdict is taken before flags[i] is stored, so the flags may overwrite the samples
      // they come from.
      const int32_t in = outOfRange(src[i]) ? 0 : 1;
      flags[i] = in;
      all &= in;
    }
  } else {
    for (int32_t i = 0; i < n; ++i) all &= outOfRange(src[i]) ? 0 : 1;
    // The n > 0 test keeps an empty block from touching flags[0]; *result is written regardless.
    if (mode == 1 && n > 0) flags[0] = all;
  }
  *result = all;
}

}  // namespace

// The six relations in each of the four forms.
#define QW_RELATIONS(X) \
  X(Eq, std::equal_to<>) \
  X(Ne, std::not_equal_to<>) \
  X(Lt, std::less<>) \
  X(Le, std::less_equal<>) \
  X(Gt, std::greater<>) \
  X(Ge, std::greater_equal<>)

// Argument order differs between the constant forms: the float one ends with n, c, the integer one
// takes c straight after src.
#define QW_DEFINE_COMPARE(Name, Op)                                                                  \
  void VecCompare##Name(const float* a, const float* b, int32_t* dst, int32_t n) {                   \
    compareVectors(a, b, dst, n, Op{});                                                              \
  }                                                                                                  \
  void VecCompare##Name##Const(const float* src, int32_t* dst, int32_t n, float c) {                 \
    compareConst(src, c, dst, n, Op{});                                                              \
  }                                                                                                  \
  void VecCompare##Name##Int(const int32_t* a, const int32_t* b, int32_t* dst, int32_t n) {          \
    compareVectors(a, b, dst, n, Op{});                                                              \
  }                                                                                                  \
  void VecCompare##Name##ConstInt(const int32_t* src, int32_t c, int32_t* dst, int32_t n) {          \
    compareConst(src, c, dst, n, Op{});                                                              \
  }
QW_RELATIONS(QW_DEFINE_COMPARE)
#undef QW_DEFINE_COMPARE
#undef QW_RELATIONS

void VecInRange(const float* src, int32_t* flags, int32_t mode, int32_t* result, float lo, float hi, int32_t n) {
  // Both tests are false for a NaN. Rewriting this as !(x >= lo && x <= hi) would turn NaN samples
  // into failures.
  inRange(src, flags, mode, result, n, [lo, hi](float x) { return x < lo || x > hi; });
}

void VecInRangeInt(const int32_t* src, int32_t* flags, int32_t lo, int32_t hi, int32_t mode, int32_t* result,
                   int32_t n) {
  inRange(src, flags, mode, result, n, [lo, hi](int32_t x) { return x < lo || x > hi; });
}

void VecAndInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](int32_t x, int32_t y) { return x & y; });
}

void VecOrInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst, int32_t dstStride,
              int32_t n) {
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](int32_t x, int32_t y) { return x | y; });
}

void VecXorInt(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
               int32_t dstStride, int32_t n) {
  // On 0/1 truth values, XOR with 1 inverts a flag.
  Binary(a, aStride, b, bStride, dst, dstStride, n, [](int32_t x, int32_t y) { return x ^ y; });
}

void VecAndConstInt(const int32_t* src, int32_t* dst, int32_t mask, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i] & mask;
}

void VecZeroCrossFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t direction,
                       int32_t* state, int32_t n) {
  // Leaves before *state is touched, so an empty block keeps the sign history.
  if (n <= 0) return;
  int32_t previous = *state;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t sign = src[ptrdiff_t(i) * srcStride] < 0 ? -1 : 1;
    bool crossing;
    if (direction > 0) {
      // Tests for -1 rather than "not 1", so the initial state 0 never reports a rising crossing
      // on the first sample.
      crossing = sign > 0 && previous == -1;
    } else if (direction < 0) {
      crossing = sign < 0 && previous == 1;
    } else {
      // State 0 equals neither sign, so in this mode the first sample ever seen is reported.
      crossing = sign != previous;
    }
    // With direction 0 and state 1, the samples 5, -3, 0 give 0, FRACT32_MAX, FRACT32_MAX, since
    // zero counts as positive.
    dst[ptrdiff_t(i) * dstStride] = crossing ? FRACT32_MAX : 0;
    previous = sign;
  }
  *state = previous;
}

}  // namespace velmora::dsp
