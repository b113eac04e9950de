// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/DynamicsKernels.h"

#include <cmath>
#include <cstddef>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/ElementWise.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"

namespace velmora::dsp {

using elementwise::GlideFloat;
using elementwise::SMALLEST_NORMAL;
using std::ptrdiff_t;

namespace {

constexpr int32_t Q824_ONE = 0x01000000;

// The largest of 0 and the values; NaNs never win (the extremum search ignores them, and an
// all-NaN block compares false against 0).
float blockPeak(const float* src, int32_t n) {
  const float largest = VecMaxIndex(src, n, nullptr);
  return largest > 0.0f ? largest : 0.0f;
}

// The static curve of DynamicsGainCore on levels, in place.
void staticGainCurve(float* v, int32_t n, float threshold, float knee, float slope, float inverseKnee, float offset) {
  // The buffer holds levels on entry, decibels from here on, and linear gains after the last call,
  // so the three steps depend on this order.
  VecDb20Approx(v, v, n);
  if (knee == 0.0f) {
    for (int32_t i = 0; i < n; ++i) {
      const float d = v[i] - threshold;
      // With threshold -20 and slope 0.75, a level of -8 dB is 12 over and gives -9 dB before the
      // offset.
      const float gainDb = d < 0.0f ? 0.0f : -slope * d;
      v[i] = gainDb + offset;
    }
  } else {
    const float minusThreshold = -threshold;
    const float scale = -(knee * slope);
    for (int32_t i = 0; i < n; ++i) {
      const float u = (v[i] + minusThreshold) * inverseKnee;
      // u is the distance from the threshold in knee widths. The middle case is (u + 1)^2 / 4,
      // which is 0 with slope 0 at u = -1 and 1 with slope 1 at u = 1, so it joins both neighbours
      // smoothly. At the threshold, knee 6 and slope 0.5 give 0.25 x 6 x 0.5 = 0.75 dB of
      // reduction.
      const float bend = u > 1.0f ? u : u < -1.0f ? 0.0f : ((u + 2.0f) * u + 1.0f) * 0.25f;
      v[i] = bend * scale + offset;
    }
  }
  VecUndb20Approx(v, v, n);
}

}  // namespace

float AgcComputeGain(const float* src, float* gainOut, int32_t n, float* levelState, float levelAttack,
                     float levelRelease, float gainAttack, float gainRelease, float gain, float reference,
                     float slope, float offset) {
  const float peak = blockPeak(src, n);
  float level = *levelState;
  // The comparison uses the level from before this block's update, and its outcome picks both the
  // level and the gain coefficient.
  const bool rising = level < peak;
  const float levelCoeff = rising ? levelAttack : levelRelease;
  const float gainCoeff = rising ? gainAttack : gainRelease;
  // The level takes one step per block, whatever n is, while the gain below moves once per sample;
  // the two coefficient pairs therefore work at different rates.
  level = levelCoeff * peak + (1.0f - levelCoeff) * level;
  *levelState = level;
  const float magnitude = std::fabs(level);
  const float levelDb = magnitude >= SMALLEST_NORMAL ? std::log(magnitude) * DB20_PER_LN : DB20_FLOOR;
  // With level 0.1 (-20 dB), reference -10, slope 0.5 and offset 0, the target is +5 dB, a gain of
  // about 1.78.
  const float target = std::exp((offset - slope * (levelDb - reference)) * LN_PER_DB20);
  // The gain comes in by value and has no state word here, so the caller must pass the returned
  // gain to the next call for the glide to continue without a jump.
  return GlideFloat(gain, target, gainCoeff, n, [gainOut](ptrdiff_t i, float g) { gainOut[i] = g; });
}

void AgcComputeGainFract(int32_t* gainOut, int32_t instantLevel, int32_t smoothLevel, int32_t gateLevel,
                         int32_t reference, int32_t slope, int32_t maxBoost, int32_t maxCut, int32_t heldGain,
                         int32_t fallFactor, int32_t riseFactor, int32_t* gainState, int32_t coeff, int32_t n) {
  if (n <= 0) return;
  int32_t target;  // Q8.24
  if (instantLevel < gateLevel) {
    // No signal: the held setting, nudged toward unity (factors e^(+-k) / 4).
    const int32_t factor = heldGain <= Q824_ONE ? riseFactor : fallFactor;
    // The factors are stored as quarters because a fract32 cannot hold values above 1; the 4
    // restores them. A riseFactor of 0.275 means 1.1, so a held gain of 0.5 gives a target of
    // 0.55.
    target = SaturateFract32(int64_t(Q31Mul(heldGain, factor)) * 4);
  } else {
    const int32_t distance = SaturateFract32(int64_t(smoothLevel) - reference);
    // Negating in 64 bits avoids overflow at the most negative product. The cut limit is applied
    // first and the boost limit second, so maxBoost wins if the two conflict.
    int64_t gainDb = -int64_t(Q31Mul(slope, distance));
    const int64_t lowest = -int64_t(maxCut);
    gainDb = gainDb < lowest ? lowest : gainDb;
    gainDb = gainDb > maxBoost ? maxBoost : gainDb;
    const int32_t word = SaturateFract32(gainDb);
    VecPow2Fract(&word, &target, 1);  // dB / 128 is the Q8.24 decibel word
  }
  // The target is fixed for the block, so its share c x target is computed once. The 16 turns
  // Q8.24 into Q28: target 1.0 with coeff 0.5 gives 0x08000000.
  const int32_t step = SaturateFract32(int64_t(Q31Mul(target, coeff)) * 16);  // Q28
  const int32_t keep = coeff < 1 ? FRACT32_MAX : FRACT32_MAX - coeff;
  int32_t g = *gainState;
  for (int32_t i = 0; i < n; ++i) {
    g = SaturateFract32(int64_t(Q31Mul(g, keep)) + step);
    gainOut[i] = g;
  }
  *gainState = g;
}

float DynamicsGainCore(const float* src, float* dst, int32_t n, float* envState, float attack, float release,
                       float threshold, float knee, float slope, float inverseKnee, float offset) {
  if (n <= 0) {
    // An empty block evaluates the curve on a local copy, because staticGainCurve overwrites its
    // buffer and the envelope must survive.
    float held = *envState;
    staticGainCurve(&held, 1, threshold, knee, slope, inverseKnee, offset);
    return held;
  }
  float env = *envState;
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[i];
    const float c = x > env ? attack : release;
    env = env * (1.0f - c) + x * c;
    dst[i] = env;
  }
  *envState = env;
  // The envelope state is stored before this call, since dst changes from envelope to gains in
  // place and its last element is no longer the envelope.
  staticGainCurve(dst, n, threshold, knee, slope, inverseKnee, offset);
  return dst[n - 1];
}

void EnvelopeAttackReleaseFract(const int32_t* src, int32_t* dst, int32_t* envState, int32_t attack, int32_t release,
                                int32_t threshold, int32_t slope, int32_t offset, int32_t knee,
                                int32_t inverseKneeScaled, int32_t n) {
  if (n <= 0) return;
  int32_t env = *envState;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = src[i];
    const int32_t c = env < x ? attack : release;
    // Each operand is scaled by c before subtracting, and both subtraction and addition saturate.
    env = SaturatingAdd(env, SaturatingSub(Q31Mul(c, x), Q31Mul(c, env)));
    dst[i] = env;
  }
  *envState = env;

  VecLog2Fract(dst, dst, n, 1, 8);  // levels in dB / 128

  // Inside the knee u = (level - threshold) / knee runs over [-1, 1] in Q8.24, scaled down by
  // 2^shift so that a large multiplier (a narrow knee) cannot overflow the product.
  int32_t multiplier = inverseKneeScaled;
  int32_t shift = 0;
  const int32_t signBits = RedundantSignBits(multiplier) < 30 ? RedundantSignBits(multiplier) : 30;
  if (signBits < 6) {
    shift = 6 - signBits;
    multiplier >>= shift;
  }
  const int32_t unit = Q824_ONE >> shift;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = SaturatingSub(dst[i], threshold);
    int32_t reduction;  // dB / 128
    // The order of these tests also covers knee 0: positive distances take the line, the rest give
    // 0, and the multiplier is not used.
    if (d > knee) {
      // Above the knee the curve is the hard-knee line; formed directly, it cannot overflow.
      reduction = Q31Mul(slope, d);
    } else if (d < -int64_t(knee) || knee <= 0) {
      reduction = 0;
    } else {
      // Q31Mul of a dB / 128 distance and the multiplier needs the factor 128 to become Q8.24:
      // with shift 0, 1 dB over a 1 dB knee is 2^24 x 2^24 / 2^31 x 128 = 2^24, or 1.0.
      int32_t u = SaturateFract32(int64_t(Q31Mul(d, multiplier)) * 128);
      // Rounding in the multiplier can push u slightly past the knee ends; the clamp keeps the
      // parabola on its interval.
      u = u > unit ? unit : u < -unit ? -unit : u;
      // (u + 1)^2 / 4 at the scale of u: the Q31 square loses 7 + shift bits, the quarter 2.
      const int32_t bend = SaturateFract32(int64_t(Q31Mul(u + unit, u + unit)) << (5 + shift));
      const int32_t value = Q31Mul(slope, bend);
      // The left shift undoes the Q8.24 scale of value and the earlier scaling by shift. At the
      // threshold with shift 0, knee 6 dB and slope 0.5, it gives 6 x 2^14 x 2^7, which is 0.75
      // dB.
      reduction = SaturateFract32(ShiftClamped64(Q31Mul(knee, value), 7 + shift));
    }
    dst[i] = SaturatingSub(offset, reduction);
  }
  VecPow2Fract(dst, dst, n);
}

void GainEnvelopeStages(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float attackCoeff,
                        float decayCoeff, float sustainLevel, float releaseCoeff, float peakLevel,
                        int32_t* releaseRequest, int32_t* stage, float* env, int32_t n) {
  if (n <= 0) return;
  int32_t current = *stage;
  int32_t request = *releaseRequest;
  float e = *env;
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[ptrdiff_t(i) * srcStride];
    float out;
    switch (current) {
      case ENVELOPE_ATTACK: {
        // The test sees the envelope before this sample's step, and the new stage starts with the
        // next sample. The 0.01 margin is needed because a one-pole only approaches its target:
        // with peak 1.0 the attack ends once e reaches 0.99.
        const int32_t next = e >= peakLevel - 0.01f ? ENVELOPE_DECAY : ENVELOPE_ATTACK;
        e = attackCoeff * peakLevel + (1.0f - attackCoeff) * e;
        out = e * x;
        current = next;
        break;
      }
      case ENVELOPE_DECAY: {
        const float before = e;
        // Decay heads for 0 rather than for sustainLevel, and the stage ends after crossing that
        // level. With sustainLevel 0 it ends only when e is 0 or less.
        e = e * (1.0f - decayCoeff);
        out = e * x;
        if (before <= sustainLevel) current = ENVELOPE_SUSTAIN;
        break;
      }
      case ENVELOPE_SUSTAIN:
        out = sustainLevel * x;
        // Pinning e removes the decay's undershoot, so release starts from exactly sustainLevel.
        e = sustainLevel;
        // A request is looked at in this stage only. One raised during attack or decay stays
        // pending until the first sustain sample, and the release begins on the sample after.
        if (request != 0) {
          request = 0;
          current = ENVELOPE_RELEASE;
        }
        break;
      default:  // release, and any word a host wrote that names no stage
        // An unknown stage word is replaced, so the caller reads back 3. No stage leads out of
        // release; a new attack needs the caller to write stage 0, and it climbs from the current
        // envelope.
        current = ENVELOPE_RELEASE;
        e = e * (1.0f - releaseCoeff);
        out = e * x;
        break;
    }
    dst[ptrdiff_t(i) * dstStride] = out;
  }
  *env = e;
  *stage = current;
  *releaseRequest = request;
}

void EnvelopeFollower(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float attack, float release,
                      float* state, int32_t n) {
  if (n <= 0) return;
  float y = *state;
  for (int32_t i = 0; i < n; ++i) {
    const float a = std::fabs(src[ptrdiff_t(i) * srcStride]);
    const float c = a > y ? attack : release;
    // With attack 0.5 and release 0.1, a state of 0 fed |x| = 1 twice goes to 0.5 and 0.75; a
    // following zero gives 0.675.
    y = a * c + y * (1.0f - c);
    dst[ptrdiff_t(i) * dstStride] = y;
  }
  *state = y;
}

void EnvelopeFollowerFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t attack,
                           int32_t release, int32_t* state, int32_t n) {
  if (n <= 0) return;
  int32_t y = *state;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = src[ptrdiff_t(i) * srcStride];
    const int32_t a = x < 0 ? int32_t(0u - uint32_t(x)) : x;  // 0x80000000 stays itself
    const int32_t c = a > y ? attack : release;
    // FRACT32_MAX stands in for 1.0, which Q1.31 cannot hold. The two products are added in 64
    // bits, so only the final sum is saturated.
    y = SaturateFract32(int64_t(Q31Mul(y, SaturatingSub(FRACT32_MAX, c))) + Q31Mul(c, a));
    dst[ptrdiff_t(i) * dstStride] = y;
  }
  *state = y;
}

}  // namespace velmora::dsp
