/*
 * Does the arithmetic on spectra: products, magnitudes, angles, phase unwrapping and sums of
 * products over filter partitions or sliding ranges. The float polynomial kernels share one Horner
 * evaluator and differ in their coefficient tables, while the fixed-point sine has its own integer
 * loop. Convolution and correlation are one loop with two index rules. Nothing is kept between
 * calls: history, scratch space and the partition index come from the caller.
 */
#include "dsp-runtime/kernels/ComplexKernels.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/MixKernels.h"

namespace velmora::dsp {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kTwoPi = 6.2831855f;

// Polynomial in u from the highest coefficient down, one fused step per coefficient.
template <size_t N>
float Horner(float u, const float (&coefficients)[N]) {
  // For coefficients {a, b, c} this yields (a u + b) u + c, so the tables must list the highest
  // power first.
  float p = coefficients[0];
  for (size_t i = 1; i < N; ++i) p = std::fma(u, p, coefficients[i]);
  return p;
}

// Coefficients in t^2; the caller multiplies by t, which makes the result odd. At t = 1 they sum
// to about 0.78541, against pi/4 = 0.78540.
constexpr float kAtanPoly[] = {0.0208351f, -0.085133f, 0.180141f, -0.3302995f, 0.999866f};
constexpr float kCosPoly[] = {1.736915e-9f,  -2.7113379e-7f, 2.4773424e-5f, -0.0013887971f,
                              0.041666523f, -0.49999991f,   1.0f};
constexpr float kSinPoly[] = {1.3533383e-10f, -2.4701643e-8f, 2.7532296e-6f, -1.9840311e-4f,
                              0.0083333142f,  -0.16666666f,   1.0f};

// One loop shape for the range kernels: y[i] = sum over valid j of b[j] x a[i - j + offset].
void RangeSum(const float* a, int32_t aStride, int32_t aLength, const float* b, int32_t bStride, int32_t bLength,
              float* dst, int32_t dstStride, int32_t count, int32_t start, bool correlate) {
  // With both lengths at least 1, total below is at least 1 and the j limits stay meaningful.
  if (aLength < 1 || bLength < 1 || count < 1) return;
  const int64_t total = int64_t(aLength) + bLength - 1;
  // Clamping to the full length leaves later dst slots untouched. Lengths 4 and 3 give total 6, so
  // start 4 with count 5 writes two values.
  const int64_t end = std::min(int64_t(start) + count, total);
  for (int64_t i = start; i < end; ++i) {
    float acc = 0.0f;
    if (i >= 0) {
      // Convolution pairs b[j] with a[i - j]; correlation with a[j + i - (bLength - 1)].
      const int64_t jFirst = correlate ? std::max<int64_t>(0, bLength - 1 - i) : std::max<int64_t>(0, i - aLength + 1);
      // The limits keep the index into a within 0 ... aLength - 1. For lengths 4 and 3 at i = 4,
      // convolution runs j = 1 ... 2 and pairs b[1] with a[3] and b[2] with a[2]; correlation at i
      // = 0 has only j = 2, pairing b[2] with a[0].
      const int64_t jLast = correlate ? std::min<int64_t>(bLength - 1, aLength - 1 + bLength - 1 - i)
                                      : std::min<int64_t>(i, bLength - 1);
      for (int64_t j = jFirst; j <= jLast; ++j) {
        const int64_t ai = correlate ? j + i - (bLength - 1) : i - j;
        acc = std::fma(b[j * bStride], a[ai * aStride], acc);
      }
    }
    // Slots count from start, so a negative start puts zeros first. Each output rereads several
    // inputs, so dst must not overlap a or b.
    dst[(i - start) * dstStride] = acc;
  }
}

}  // namespace

void VecCplxMul(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
                int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // All four parts are loaded before either store; writing the real part first would otherwise
    // spoil the imaginary one when dst is a or b.
    const float ar = a[i * aStride], ai = a[i * aStride + 1];
    const float br = b[i * bStride], bi = b[i * bStride + 1];
    dst[i * dstStride] = std::fma(ar, br, -(ai * bi));
    dst[i * dstStride + 1] = std::fma(ar, bi, ai * br);
  }
}

void VecCplxMulDense(const float* a, const float* b, float* dst, int32_t n) { VecCplxMul(a, 2, b, 2, dst, 2, n); }

void VecCplxMulReal(const float* r, int32_t rStride, const float* z, int32_t zStride, float* dst,
                    int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float gain = r[i * rStride];
    const float re = z[i * zStride], im = z[i * zStride + 1];
    dst[i * dstStride] = re * gain;
    dst[i * dstStride + 1] = im * gain;
  }
}

void VecCplxAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float re = src[i * srcStride], im = src[i * srcStride + 1];
    // The squares are formed in single precision without scaling, so a part of 1e20 already gives
    // infinity.
    dst[i * dstStride] = std::sqrt(std::fma(re, re, im * im));
  }
}

void VecCplxAbsSquared(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float re = src[i * srcStride], im = src[i * srcStride + 1];
    dst[i * dstStride] = re * re + im * im;
  }
}

void VecCplxAbsFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t re = src[i * srcStride], im = src[i * srcStride + 1];
    // The squares are added in 64 bits because the sum can pass full scale: parts of 0.8 give
    // 1.28, which saturates to just below 1 before the root.
    const int32_t energy = SaturateFract32(int64_t(Q31Mul(re, re)) + Q31Mul(im, im));
    VecSqrtFract(&energy, 1, &dst[i * dstStride], 1, 1);
  }
}

void VecAtan2(const float* y, int32_t yStride, const float* x, int32_t xStride, float* dst, int32_t dstStride,
              int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i * dstStride] = std::atan2(y[i * yStride], x[i * xStride]);
}

// Works in two passes. The first picks a sector per point, parks its code in dst and stores a
// numerator and denominator whose ratio stays within -1 ... 1, where the polynomial holds. The
// second forms the ratio, evaluates the arctangent and adds code x pi/2. For y = 1, x = -2 the
// code is 2 and the ratio -0.5, so the angle is pi - 0.4636 = 2.678.
void VecCplxAngle(const float* y, int32_t yStride, const float* x, int32_t xStride, float* dst, float* scratch,
                  int32_t n) {
  if (n < 1) return;
  float* numerators = scratch;
  float* denominators = scratch + n;
  for (int32_t i = 0; i < n; ++i) {
    const float a = y[i * yStride], b = x[i * xStride];
    float code = 0.0f, num = a, den = b;
    if (b < a) {
      if (a > -b) {
        // The point lies above both diagonals, so the angle is pi/2 + atan(-x / y); dividing by y
        // keeps the ratio small.
        code = 1.0f, num = -b, den = a;
      } else {
        code = 2.0f;
      }
    } else if (!(a > -b)) {
      code = -1.0f, num = -b, den = a;
    }
    dst[i] = code;
    numerators[i] = num;
    denominators[i] = den;
  }
  for (int32_t i = 0; i < n; ++i) {
    // Below 2^-23 the reciprocal is held at 2^23, which avoids dividing by zero. The numerator is
    // no larger than the denominator, so t still stays below 1 in size.
    const float reciprocal = std::fabs(denominators[i]) < 1.1920929e-7f ? 8388608.0f : 1.0f / denominators[i];
    const float t = numerators[i] * reciprocal;
    const float angle = std::fma(t, Horner(t * t, kAtanPoly), dst[i] * kHalfPi);
    // Only code 2 gets past pi: y = -1, x = -2 gives pi + 0.4636 = 3.605, which wraps to -2.678.
    dst[i] = angle > kPi ? angle - kTwoPi : angle;
    denominators[i] = reciprocal;
  }
}

void VecCosPoly(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[i * srcStride];
    dst[i * dstStride] = Horner(x * x, kCosPoly);
  }
}

void VecSinPoly(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[i * srcStride];
    dst[i * dstStride] = x * Horner(x * x, kSinPoly);
  }
}

// Evaluates an odd polynomial on the magnitude and puts the sign back at the end, so SinFract(-x)
// is exactly -SinFract(x). The magnitude is 64-bit because that of the lowest int32 does not fit
// in 32 bits.
int32_t SinFract(int32_t x) {
  const int64_t m = x < 0 ? -int64_t(x) : int64_t(x);
  // Squaring 30 fraction bits and shifting by 31 leaves 29, the scale of the coefficients:
  // 0x20000000 is 1.0. An input of 0x40000000 (1.0) gives q = 0x20000000.
  const int64_t q = (m * m) >> 31;
  static constexpr int64_t kCoefficients[] = {1479, -106522, 4473924, -89478485, 0x20000000};
  int64_t acc = ((q * -6) >> 31) * 4 + kCoefficients[0];
  // The product of two 29-bit fractions has 27 left after the shift; the factor 4 restores 29.
  for (size_t c = 1; c < std::size(kCoefficients); ++c) acc = ((q * acc) >> 31) * 4 + kCoefficients[c];
  // 30 + 29 - 31 leaves 28 fraction bits, and the factor 8 brings them to 31.
  const int64_t y = ((m * acc) >> 31) * 8;
  if (y > 0x7FFFFFFE) return x < 0 ? -FRACT32_MAX : FRACT32_MAX;
  return int32_t(x < 0 ? -y : y);
}

void VecPolarToCplx(const float* mag, int32_t magStride, const float* angle, int32_t angleStride, float* dst,
                    int32_t n) {
  // Cosines fill the even slots and are scaled before the sines fill the odd ones. Both angle and
  // mag are read again after dst has been partly written, so dst must overlap neither.
  VecCosPoly(angle, angleStride, dst, 2, n);
  VecMul(dst, 2, mag, magStride, dst, 2, n);
  VecSinPoly(angle, angleStride, dst + 1, 2, n);
  VecMul(dst + 1, 2, mag, magStride, dst + 1, 2, n);
}

void VecUnwrapPhase(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  if (n < 1) return;
  // Ordinary phases need a few turns; the cap keeps an infinite or huge phase (whose turns do not
  // change it in single precision) from stalling the caller.
  constexpr int kMaxTurns = 64;
  float previous = src[0];
  dst[0] = previous;
  for (int32_t i = 1; i < n; ++i) {
    float x = src[i * srcStride];
    // Compares with the unwrapped predecessor, so added turns carry forward: 3.0, -3.0, -2.9
    // becomes 3.0, 3.283, 3.383. A NaN fails the test and is stored as it is, and the sample after
    // it is then taken unchanged.
    for (int turn = 0; turn < kMaxTurns && std::fabs(previous - x) > kPi; ++turn) x += x < previous ? kTwoPi : -kTwoPi;
    dst[i * dstStride] = x;
    previous = x;
  }
}

void CplxMulSplitCircular(const float* histRe, const float* histIm, const float* coefRe, const float* coefIm,
                          float* outRe, float* outIm, int32_t historyLength, int32_t partitions, int32_t index,
                          int32_t bins) {
  // historyLength >= bins leaves at least one whole partition, so the modulo below never divides
  // by zero.
  if (bins < 1 || partitions < 1 || historyLength < bins) return;
  // Whole partitions only, and a start that is one of them: no point is read outside the history.
  const int32_t history = historyLength - historyLength % bins;
  // With bins 4 and historyLength 10, history is 8; index 13 becomes 5, then 4, and the partitions
  // start at 4, 0, 4 and so on.
  int32_t newest = index % history;
  if (newest < 0) newest += history;
  newest -= newest % bins;
  for (int32_t p = 0; p < partitions; ++p) {
    // start is a multiple of bins below history, so the inner loops run straight through without
    // wrapping. The sum is 64-bit because p x bins may exceed int32.
    const int32_t start = int32_t((int64_t(newest) + int64_t(p) * bins) % history);
    const float* xr = histRe + start;
    const float* xi = histIm + start;
    const float* hr = coefRe + int64_t(p) * bins;
    const float* hi = coefIm + int64_t(p) * bins;
    // The first partition assigns and the later ones add, so the caller need not clear the
    // outputs. They must not overlap the history or coefficients, which are still being read.
    if (p == 0) {
      for (int32_t k = 0; k < bins; ++k) {
        outRe[k] = std::fma(xr[k], hr[k], -(xi[k] * hi[k]));
        outIm[k] = std::fma(xr[k], hi[k], xi[k] * hr[k]);
      }
    } else {
      for (int32_t k = 0; k < bins; ++k) {
        outRe[k] += std::fma(xr[k], hr[k], -(xi[k] * hi[k]));
        outIm[k] += std::fma(xr[k], hi[k], xi[k] * hr[k]);
      }
    }
  }
}

void VecConvolveRange(const float* a, int32_t aStride, int32_t aLength, const float* b, int32_t bStride,
                      int32_t bLength, float* dst, int32_t dstStride, int32_t count, int32_t start) {
  RangeSum(a, aStride, aLength, b, bStride, bLength, dst, dstStride, count, start, false);
}

void VecCorrelateRange(const float* a, int32_t aStride, int32_t aLength, const float* b, int32_t bStride,
                       int32_t bLength, float* dst, int32_t dstStride, int32_t count, int32_t start) {
  // Zero lag lands at output index bLength - 1, where a[j] meets b[j].
  RangeSum(a, aStride, aLength, b, bStride, bLength, dst, dstStride, count, start, true);
}

}  // namespace velmora::dsp
