#pragma once
// Internal to the kernels: element-wise loops over strided vectors.
//
// Each template runs one loop over unit strides, which the compiler vectorises, and one over
// arbitrary strides. The operation sees the elements by value, so a destination equal to a
// source is safe.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp::elementwise {

using std::ptrdiff_t;

// Full scale of a fract32 word as a float: word = value x 2^31.
inline constexpr float TWO_POW_31 = 2147483648.0f;
// 2^-126: below it a level is taken as silence rather than fed to a logarithm.
inline constexpr float SMALLEST_NORMAL = std::numeric_limits<float>::min();
// A gliding gain this close to its target is settled; every glide kernel uses the same distance.
inline constexpr float SETTLED_DISTANCE = 1e-10f;

// a + b with two's-complement wrap, as the integer (not fract) kernels define it.
constexpr int32_t WrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// dst[i] = op(src[i])
template <typename In, typename Out, typename Op>
inline void Unary(const In* src, int32_t srcStride, Out* dst, int32_t dstStride, int32_t n, Op op) {
  if (srcStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = op(src[i]);
    return;
  }
  for (int32_t i = 0; i < n; ++i) dst[ptrdiff_t(i) * dstStride] = op(src[ptrdiff_t(i) * srcStride]);
}

// dst[i] = op(a[i], b[i])
template <typename T, typename Op>
inline void Binary(const T* a, int32_t aStride, const T* b, int32_t bStride, T* dst, int32_t dstStride, int32_t n,
                   Op op) {
  if (aStride == 1 && bStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = op(a[i], b[i]);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    dst[ptrdiff_t(i) * dstStride] = op(a[ptrdiff_t(i) * aStride], b[ptrdiff_t(i) * bStride]);
  }
}

// dst[i] = op(a[i], b[i], c[i])
template <typename T, typename Op>
inline void Ternary(const T* a, int32_t aStride, const T* b, int32_t bStride, const T* c, int32_t cStride, T* dst,
                    int32_t dstStride, int32_t n, Op op) {
  if (aStride == 1 && bStride == 1 && cStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = op(a[i], b[i], c[i]);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    dst[ptrdiff_t(i) * dstStride] =
        op(a[ptrdiff_t(i) * aStride], b[ptrdiff_t(i) * bStride], c[ptrdiff_t(i) * cStride]);
  }
}

// dst[i] = op(src[i], dst[i]): the accumulating kernels.
template <typename In, typename T, typename Op>
inline void Accumulate(const In* src, int32_t srcStride, T* dst, int32_t dstStride, int32_t n, Op op) {
  if (srcStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = op(src[i], dst[i]);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    T& d = dst[ptrdiff_t(i) * dstStride];
    d = op(src[ptrdiff_t(i) * srcStride], d);
  }
}

// Runs body(post) with post(y) the post-shift of a Q31 product (PostShift), specialised for
// the sign of the count so that the loop inside body has no branch on it.
template <typename Body>
inline void WithPostShift(int32_t shift, Body body) {
  if (shift > 0) {
    // y x 2^s saturated, in 32-bit lanes; a count of 31 already saturates as any larger one.
    const int32_t s = shift < 31 ? shift : 31;
    const int32_t hi = FRACT32_MAX >> s, lo = FRACT32_MIN >> s;
    body([s, hi, lo](int32_t y) { return y > hi ? FRACT32_MAX : y < lo ? FRACT32_MIN : int32_t(uint32_t(y) << s); });
  } else if (shift < 0) {
    const int32_t s = shift < -31 ? 31 : -shift;
    body([s](int32_t y) { return y >> s; });
  } else {
    body([](int32_t y) { return y; });
  }
}

// Float to int32 by truncation toward zero, saturating; NaN gives 0. The one conversion that
// every float-to-word kernel uses (a plain cast is undefined outside the int32 range).
// Written as selects on a clamped value so that the loops around it stay vectorisable.
inline int32_t TruncateSaturated(float y) {
  constexpr float LARGEST_BELOW_2_POW_31 = 2147483520.0f;
  float clamped = y > -2147483648.0f ? y : -2147483648.0f;
  clamped = clamped < LARGEST_BELOW_2_POW_31 ? clamped : LARGEST_BELOW_2_POW_31;
  const int32_t truncated = int32_t(clamped);
  const int32_t saturated = y >= 2147483648.0f ? INT32_MAX : truncated;
  return y == y ? saturated : 0;
}

// Gain glides: the gain moves before each element i, then apply(i, gain) uses it. They return
// the final gain for the caller's state word.
// Float: g = g x (1 - c) + c x T as one fused multiply-add.
template <typename Apply>
inline float GlideFloat(float g, float target, float coeff, int32_t n, Apply apply) {
  const float k = coeff * target;
  const float d = 1.0f - coeff;
  for (int32_t i = 0; i < n; ++i) {
    g = std::fma(g, d, k);
    apply(ptrdiff_t(i), g);
  }
  return g;
}

// Fract32: g = saturate(c x T + g x (1 - c)), the sum in 64 bits.
template <typename Apply>
inline int32_t GlideFract(int32_t g, int32_t target, int32_t coeff, int32_t n, Apply apply) {
  const int32_t k = Q31Mul(target, coeff);
  const int32_t d = Fract32Complement(coeff);
  for (int32_t i = 0; i < n; ++i) {
    g = SaturateFract32(int64_t(k) + Q31Mul(g, d));
    apply(ptrdiff_t(i), g);
  }
  return g;
}

}  // namespace velmora::dsp::elementwise
