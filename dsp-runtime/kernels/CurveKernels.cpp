// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/CurveKernels.h"

#include <cmath>
#include <cstddef>

#include "dsp-runtime/kernels/ElementWise.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

using elementwise::Unary;
using std::ptrdiff_t;

namespace {

// These bounds hold half-scale words: a value clamped to them can be doubled and still fit an
// int32, reaching 0x7FFFFFFE at the top and 0x80000000 at the bottom.
constexpr int64_t HALF_MAX = (int64_t(1) << 30) - 1;
constexpr int64_t HALF_MIN = -(int64_t(1) << 30);

int64_t clampHalf(int64_t v) { return v > HALF_MAX ? HALF_MAX : v < HALF_MIN ? HALF_MIN : v; }

// Segment of x for x[0] < x < x[S]: the interior breakpoints strictly below x.
template <typename T>
int32_t segmentOf(T x, const T* points, int32_t S) {
  int32_t k = 0;
  // Interior breakpoints alone are counted, so k stays within 0 to S - 1. An x equal to a
  // breakpoint stays in the segment to its left: with x at 0, 1, 2, 3, input 1 gives k = 0 and 1.5
  // gives k = 1.
  for (int32_t j = 1; j < S; ++j) k += points[2 * j] < x ? 1 : 0;
  return k;
}

// Evaluates a float piecewise curve; segment(k, dx) gives the value inside segment k.
template <typename Segment>
void piecewise(const float* src, const float* points, int32_t S, float* dst, int32_t n, Segment segment) {
  if (S < 0) return;
  const float x0 = points[0], y0 = points[1];
  const float xS = points[2 * S], yS = points[2 * S + 1];
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[i];
    if (x <= x0) {
      dst[i] = y0;
    } else if (x >= xS) {
      dst[i] = yS;
    } else {
      // A NaN fails both end tests and arrives here; it compares false with the breakpoints too,
      // so it is evaluated in segment 0 and stays NaN.
      const int32_t k = segmentOf(x, points, S);
      dst[i] = segment(k, x - points[2 * k]);
    }
  }
}

// One half-scale Horner step of PiecewiseFract: the halved sum c + dx x acc, with dx = 2 g.
int64_t halfStep(int64_t g, int64_t acc, int32_t c) {
  // g x acc >> 30 is already the full product dx x acc, rounded; the next line halves both addends
  // so their sum cannot overflow. With dx = 0.5, acc = 0.5 and c = 0.25 the step returns 0.25,
  // half of 0.5.
  const int64_t h = (g * acc + (int64_t(1) << 29)) >> 30;
  return (int64_t(c) >> 1) + (h >> 1);
}

int32_t piecewiseFract(int32_t x, const int32_t* points, int32_t S, const int32_t* coeffs) {
  // End values leave as stored, without the shift by 8 that interior results get, so the y words
  // must already be at output scale for the curve to join up.
  if (x <= points[0]) return points[1];
  if (x >= points[2 * S]) return points[2 * S + 1];
  int32_t k = 0;
  while (k + 1 < S && points[2 * (k + 1)] < x) ++k;
  // Halving before subtracting keeps distances of up to nearly 2 in range: from -0.75 to 0.75 dx
  // is 1.5, beyond Q1.31, but g is 0.75.
  const int64_t g = int64_t(x >> 1) - (points[2 * k] >> 1);
  const int32_t* c = coeffs + ptrdiff_t(4) * k;
  // Clamping comes before doubling, so each intermediate saturates at full scale instead of
  // wrapping.
  int64_t t = clampHalf(halfStep(g, c[0], c[1])) * 2;
  t = clampHalf(halfStep(g, t, c[2])) * 2;
  const int64_t last = halfStep(g, t, c[3]);
  if (last < HALF_MIN) return 0;
  // One of the nine places undoes the half scale and the other eight are the output shift. The
  // unsigned shift drops the high bits without signed overflow.
  return int32_t(uint32_t(int32_t(last < HALF_MAX ? last : HALF_MAX)) << 9);
}

int32_t softClipFract(int32_t x, int32_t knee, int32_t limit) {
  // Full-scale negative has no int32 magnitude; it is clipped like full-scale positive rather
  // than passed through as a negative "magnitude" below the knee.
  const int32_t a = x == FRACT32_MIN ? FRACT32_MAX : x < 0 ? -x : x;
  if (a < knee) return x;
  const int64_t range = int64_t(limit) - knee;
  const int64_t over = int64_t(a) - knee;
  const int64_t h = clampHalf((range >> 1) + (over >> 1));  // (a + limit - 2 knee) / 2
  const float den = float(h * 2) / 2147483648.0f;
  const int32_t r = FloatToFract32((float(over) / 2147483648.0f) / den);
  // The shift by 32 rather than 31 gives half the product, matching the halved knee. For x =
  // -0.75, knee 0.5 and limit 0.75: the denominator is 0.5, r is 0.5, and the result is -(0.5 +
  // 0.125) = -0.625.
  const int64_t m = (int64_t(knee) >> 1) + ((range * r + (int64_t(1) << 30)) >> 32);
  int32_t magnitude;
  if (m < HALF_MIN) {
    magnitude = FRACT32_MIN;
  } else {
    const int32_t doubled = int32_t((m < HALF_MAX ? m : HALF_MAX) * 2);
    magnitude = doubled < limit ? doubled : limit;
  }
  // Unsigned negation lets a magnitude of 0x80000000 wrap to itself instead of overflowing.
  return x < 0 ? int32_t(0u - uint32_t(magnitude)) : magnitude;
}

}  // namespace

void VecPolynomial(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t N,
                   const float* coeffs, int32_t n) {
  // The general path reads coeffs[0] unconditionally, so an empty polynomial is handled without
  // touching coeffs.
  if (N <= 0) {
    Unary(src, srcStride, dst, dstStride, n, [](float) { return 0.0f; });
    return;
  }
  Unary(src, srcStride, dst, dstStride, n, [N, coeffs](float x) {
    float y = coeffs[0];
    for (int32_t k = 1; k < N; ++k) y = std::fma(y, x, coeffs[k]);
    return y;
  });
}

void VecPolynomialFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t N,
                        const int32_t* coeffs, int32_t shift, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [N, coeffs, shift](int32_t x) {
    if (N <= 0) return 0;
    // Summation runs from the constant term upward with a running power of x. The 64-bit sum may
    // pass full scale and return: 0.75 + 0.75 - 1.0 ends at 0.5, where a sum saturated at each
    // step would not.
    int64_t acc = coeffs[N - 1];
    int32_t power = x;
    for (int32_t k = N - 2; k >= 0; --k) {
      acc += Q31Mul(power, coeffs[k]);
      power = Q31Mul(power, x);
    }
    // Shifting the finished sum lets coefficients above 1 be stored scaled down: 2.0 is stored as
    // 0.5 with shift 2.
    return SaturateFract32(ShiftClamped64(acc, shift));
  });
}

void PiecewiseCubic(const float* src, const float* points, int32_t S, const float* coeffs, float* dst, int32_t n) {
  piecewise(src, points, S, dst, n, [coeffs](int32_t k, float dx) {
    const float* c = coeffs + ptrdiff_t(4) * k;
    return std::fma(std::fma(std::fma(c[0], dx, c[1]), dx, c[2]), dx, c[3]);
  });
}

void PiecewiseHermite(const float* src, const float* points, int32_t S, const float* coeffs, float* dst,
                      int32_t n) {
  piecewise(src, points, S, dst, n, [coeffs, points](int32_t k, float dx) {
    const float* c = coeffs + ptrdiff_t(3) * k;
    // The constant term is the breakpoint's own y, so a segment stores three coefficients and the
    // stride differs from the cubic form.
    return std::fma(std::fma(std::fma(c[0], dx, c[1]), dx, c[2]), dx, points[2 * k + 1]);
  });
}

void PiecewiseFract(const int32_t* src, const int32_t* points, int32_t S, const int32_t* coeffs, int32_t* dst,
                    int32_t n) {
  if (S < 0) return;
  Unary(src, 1, dst, 1, n, [points, S, coeffs](int32_t x) { return piecewiseFract(x, points, S, coeffs); });
}

void VecSoftClip(const float* src, float* dst, int32_t n, float knee, float limit) {
  const float c = limit - 2.0f * knee;
  const float span = limit - knee;
  Unary(src, 1, dst, 1, n, [knee, c, span](float x) {
    const float a = std::fabs(x);
    if (a < knee) return x;
    // At |x| = knee the fraction is 0, so the two branches meet. With knee 0.5 and limit 1, x = -2
    // gives -(0.5 + 1.5 / 2 x 0.5) = -0.875.
    return std::copysign(std::fma((a - knee) / (c + a), span, knee), x);
  });
}

void VecSoftClipFract(const int32_t* src, int32_t knee, int32_t limit, int32_t* dst, int32_t n) {
  Unary(src, 1, dst, 1, n, [knee, limit](int32_t x) { return softClipFract(x, knee, limit); });
}

}  // namespace velmora::dsp
