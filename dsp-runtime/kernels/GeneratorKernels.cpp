/*
 * Fills buffers with sine, square, triangle, sawtooth and ramp waves and with pseudo-random words.
 * The oscillators write the sample for the current phase and then advance, so the state they leave
 * belongs to the first sample of the next block; the noise generator advances first. Where a phase
 * wraps, at most one period is taken off per sample, so increments have to stay below a period.
 */
#include "dsp-runtime/kernels/GeneratorKernels.h"

#include <cmath>

#include "dsp-runtime/kernels/ComplexKernels.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {
namespace {

constexpr float kTwoPi = 6.2831855f;

}  // namespace

float GenSine(float* dst, float* phase, float* increment, int32_t n, float targetIncrement, float glideCoeff) {
  if (n < 1) return targetIncrement;
  float p = *phase, inc = *increment;
  const float keep = 1.0f - glideCoeff;
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = std::sin(p);
    p += inc;
    if (p >= kTwoPi) p -= kTwoPi;
    // One-pole glide: from 0.1 toward 0.2 with a coefficient of 0.25, the next increment is 0.075
    // + 0.05 = 0.125.
    inc = std::fma(inc, keep, glideCoeff * targetIncrement);
  }
  *phase = p;
  *increment = inc;
  return dst[n - 1];
}

void GenSineFract(int32_t* dst, int32_t* phase, int32_t* increment, int32_t targetIncrement, int32_t glideCoeff,
                  int32_t n) {
  int32_t p = *phase, inc = *increment;
  for (int32_t i = 0; i < n; ++i) {
    // Folds the phase into the first quarter turn: the second half is the first one negated, and
    // angles past a quarter are mirrored. A phase of 1000000000 gives g = 156685143 and a negated
    // sample. Four times the largest g is 1686629712, which still fits in 32 bits.
    const bool negate = p > PI_Q28;
    int32_t g = negate ? p - PI_Q28 : p;
    if (g > HALF_PI_Q28) g = PI_Q28 - g;
    const int32_t sample = SinFract(SaturateFract32(int64_t(g) * 4));
    dst[i] = negate ? -sample : sample;
    const int64_t next = int64_t(p) + inc;
    p = next > FRACT32_MAX ? FRACT32_MAX - TWO_PI_Q28 : next < FRACT32_MIN ? FRACT32_MIN : int32_t(next);
    if (p > TWO_PI_Q28 - 1) p -= TWO_PI_Q28;
    // Without a glide the increment holds: the truncating product by FRACT32_MAX would take one
    // unit off every sample and stop the oscillator within minutes.
    // The complement saturates: a negative coefficient (a rewritten word) must not overflow.
    if (glideCoeff != 0)
      inc = SaturateFract32(int64_t(Q31Mul(targetIncrement, glideCoeff)) + Q31Mul(inc, Fract32Complement(glideCoeff)));
  }
  if (n > 0) {
    *phase = p;
    *increment = inc;
  }
}

void GenSineQuadrature(float* dst, float* x, float* y, int32_t channels, float cosStep, float sinStep, int32_t n) {
  float re = *x, im = *y;
  for (int32_t i = 0; i < n; ++i) {
    if (channels == 1) {
      dst[i] = im;
    } else {
      dst[2 * i] = re;
      dst[2 * i + 1] = im;
    }
    // Rotates by the step angle. The new re is held back because the im update still needs the old
    // one.
    const float nextRe = std::fma(re, cosStep, -(sinStep * im));
    im = std::fma(re, sinStep, im * cosStep);
    re = nextRe;
  }
  // A phasor of zero length has no direction to restore: it stays silent.
  const float squared = re * re + im * im;
  const float r = squared > 0.0f ? 1.0f / std::sqrt(squared) : 0.0f;
  *x = r * re;
  *y = r * im;
}

void GenSquare(float* dst, float* phase, int32_t n, float increment) {
  float p = *phase;
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = std::sin(p) >= 0.0f ? 1.0f : -1.0f;
    p += increment;
    if (p > kTwoPi) p -= kTwoPi;
  }
  *phase = p;
}

void GenTriangle(float* dst, float* phase, int32_t n, float increment) {
  float p = *phase;
  for (int32_t i = 0; i < n; ++i) {
    // The period is 4: phases -2, -1, 0, 1 and 2 give 1, 0, -1, 0 and 1, so wrapping from 2 to -2
    // leaves no jump.
    dst[i] = std::fabs(p) - 1.0f;
    p += increment;
    if (p > 2.0f) p -= 4.0f;
  }
  *phase = p;
}

float GenSawtooth(float* dst, int32_t n, float phase, float increment) {
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = phase;
    phase += increment;
    if (phase > 1.0f) phase -= 2.0f;
  }
  return phase;
}

void GenRampInt(int32_t* dst, int32_t* value, int32_t step, int32_t n) {
  int64_t v = *value;
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = int32_t(uint32_t(uint64_t(v)));
    v += step;
    // The 64-bit sum cannot overflow before it wraps: 2147483640 + 10 becomes 3, and 3 - 10
    // becomes 2147483640.
    if (v > FRACT32_MAX) v -= FRACT32_MAX;
    if (v < 0) v += FRACT32_MAX;
  }
  *value = int32_t(uint32_t(uint64_t(v)));
}

void GenWhiteNoise(int32_t* dst, uint32_t* state, int32_t n) {
  uint32_t s = *state;
  for (int32_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32. Both constants are odd, so the lowest bit simply
    // alternates from sample to sample.
    s = s * 1664525u + 1013904223u;
    dst[i] = int32_t(s);
  }
  *state = s;
}

}  // namespace velmora::dsp
