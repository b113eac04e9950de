/*
 * Turns a drift time into a per-sample decay factor, keeps a host-set tap or point count within
 * what was allocated, and shapes residual gains through a curve of straight segments. The
 * allocated size of the breakpoint array is the shared limit: the count word fixes it at creation,
 * and later reads of that word are held to it. Coefficients are derived when parameters are set,
 * and the per-block step only evaluates them.
 */
#include "dsp-runtime/modules/KalmanSupport.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/ComplexKernels.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/CurveKernels.h"

namespace velmora::dsp::modules {

float KalmanTransition(float sampleRate, float tau) {
  const float largest = std::bit_cast<float>(KALMAN_MAX_TRANSITION_BITS);
  // At fs = 100 and tau = 1 this gives exp(-0.01), about 0.990.
  const float a = std::exp(-1.0f / (sampleRate * tau));
  return a < largest ? a : largest;
}

namespace kalman_support_modules {
namespace {

uint32_t pointsAllocated(const ModuleCall& call, const GainCurve& curve) {
  // Each point takes two floats, x then y; the clamp comes before the narrowing so a huge size
  // cannot wrap.
  return uint32_t(std::min<uint64_t>(call.allocated(curve.pointsArray) / 2, UINT32_MAX));
}

// Points in use: the word, held to what the arrays were made for.
uint32_t pointsInUse(const ModuleCall& call, const GainCurve& curve) {
  const int32_t p = call.intWord(curve.countWord);
  return p <= 0 ? 0 : std::min(uint32_t(p), pointsAllocated(call, curve));
}

}  // namespace
}  // namespace kalman_support_modules

int32_t AllocateGainCurve(const ModuleCall& call, const GainCurve& curve, uint32_t preference) {
  const int32_t p = call.intWord(curve.countWord);
  const uint64_t points = p > 0 ? uint64_t(p) : 0;
  if (int32_t status = AllocatePrivateArray(call, curve.pointsArray, 2 * points, preference); status != DSP_OK) {
    return status;
  }
  // P points bound P - 1 segments, so 5 points need 10 and 16 floats; testing for zero first keeps
  // the unsigned P - 1 from wrapping.
  return AllocatePrivateArray(call, curve.coeffsArray, points > 0 ? 4 * (points - 1) : 0, preference);
}

int32_t CheckCurvePoints(const ModuleCall& call, const GainCurve& curve) {
  using namespace kalman_support_modules;
  const int32_t p = call.intWord(curve.countWord);
  const uint32_t allowed = pointsAllocated(call, curve);
  // The sign is tested first, since a negative count cast to unsigned would look huge and be
  // written back as the maximum instead of 0.
  if (p < 0 || uint32_t(p) > allowed) {
    call.word(curve.countWord) = p < 0 ? 0 : allowed;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

uint32_t DeriveGainCurve(const ModuleCall& call, const GainCurve& curve) {
  using namespace kalman_support_modules;
  const uint32_t p = pointsInUse(call, curve);
  if (p < 2) return p;
  float* points = call.array<float>(curve.pointsArray, 2 * uint64_t(p));
  float* coeffs = call.array<float>(curve.coeffsArray, 4 * uint64_t(p - 1));
  if (!points || !coeffs) return 0;
  for (uint32_t i = 0; i + 1 < p; ++i) {
    float* x0 = &points[2 * i];
    float* x1 = &points[2 * i + 2];
    if (*x0 == *x1) {
      // Pulled 1 % apart so that the slope exists.
      const float spread = 0.01f * std::fabs(*x0);
      // A pair at x = 0 has no magnitude to scale, so it gets a fixed 0.01.
      const float d = spread == 0.0f ? 0.01f : spread;
      if (i == 0) {
        *x0 = *x0 - d;
      } else if (i + 2 == p) {
        *x1 = *x0 + d;
      } else {
        *x0 = *x0 + 0.01f * (points[2 * i - 2] - *x0);
      }
    }
    const float y0 = points[2 * i + 1], y1 = points[2 * i + 3];
    float* c = &coeffs[4 * i];
    c[0] = 0.0f;
    c[1] = 0.0f;
    // Straight line as a cubic, measured from the left point: (-20, -10) to (0, 0) stores slope
    // 0.5 and constant -10.
    c[2] = (y1 - y0) / (*x1 - *x0);
    c[3] = y0;
  }
  return p;
}

void ApplyGainCurve(const ModuleCall& call, const GainCurve& curve, float* gains, float* spectrum, uint32_t bins) {
  using namespace kalman_support_modules;
  const uint32_t p = pointsInUse(call, curve);
  // The gains pass through dB and back even when no points are in use.
  VecDb20Approx(gains, gains, int32_t(bins));
  if (p >= 1) {
    const float* points = call.array<float>(curve.pointsArray, 2 * uint64_t(p));
    const float* coeffs = call.array<float>(curve.coeffsArray, 4 * uint64_t(p - 1));
    if (points && coeffs) PiecewiseCubic(gains, points, int32_t(p) - 1, coeffs, gains, int32_t(bins));
  }
  VecUndb20Approx(gains, gains, int32_t(bins));
  VecCplxMulReal(gains, 1, spectrum, 2, spectrum, 2, int32_t(bins));
}

int32_t CheckTapWord(const ModuleCall& call, uint32_t word, uint32_t allocatedTaps) {
  const int32_t n = call.intWord(word);
  if (n < 0 || uint32_t(n) > allocatedTaps) {
    call.word(word) = n < 0 ? 0 : allocatedTaps;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

}  // namespace velmora::dsp::modules
