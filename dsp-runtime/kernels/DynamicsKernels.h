#pragma once
// Gain computers of the automatic gain controls, compressors and expanders, the staged
// envelope and the envelope followers.
//
// Each call handles one block of one channel; every state word (level, gain, envelope, stage,
// release request) belongs to the caller. Coefficients are one-pole coefficients c of
// TimeConstantToCoeff: y = c x target + (1 - c) x y. The fract32 twins carry decibels as
// dB / 128 (the Q8.24 decibel word, dB x 2^24) and gains in Q8.24 or Q28. Counts of 0 or less
// write nothing and leave the states alone, except where noted. Strides count words.

#include <cstdint>

namespace velmora::dsp {

// Automatic gain control: the block peak (the largest of 0 and the values, NaNs ignored; a
// level signal, not magnitudes) drives the level state with the attack pair when it is above
// the level, the release pair otherwise; the target gain is
// 10^((offset - slope x (levelDb - reference)) / 20) with levelDb = 20 log10 |level| (-758.5956
// below the smallest normal float), and the gain glides toward it once per sample into
// gainOut. Returns the final gain. The level state moves even for n <= 0 (from a peak of 0).
float AgcComputeGain(const float* src, float* gainOut, int32_t n, float* levelState, float levelAttack,
                     float levelRelease, float gainAttack, float gainRelease, float gain, float reference,
                     float slope, float offset);

// Gated fixed-point twin, Q28 gains (1.0 = 0x10000000). With instantLevel below gateLevel the
// target is heldGain (Q8.24) times riseFactor x 4 when heldGain <= 1.0, else times
// fallFactor x 4; heldGain is a setting and is not written back. Otherwise the gain in dB / 128,
// -(slope x (smoothLevel - reference)) clamped to [-maxCut, maxBoost], becomes the Q8.24 target
// through VecPow2Fract. The gain state glides toward the target once per sample.
void AgcComputeGainFract(int32_t* gainOut, int32_t instantLevel, int32_t smoothLevel, int32_t gateLevel,
                         int32_t reference, int32_t slope, int32_t maxBoost, int32_t maxCut, int32_t heldGain,
                         int32_t fallFactor, int32_t riseFactor, int32_t* gainState, int32_t coeff, int32_t n);

// Compressor/expander core: an attack/release envelope of the level signal src, then the
// static curve: gain dB = offset - slope x max(level dB - threshold, 0) for knee 0; for knee > 0
// a quadratic bend over threshold +- knee dB that meets that line at both ends
// (inverseKnee = 1 / knee). Decibels go through the fast polynomial kernels (VecDb20Approx,
// VecUndb20Approx), so unity is 0.99629. Writes n gains; returns the last one (for n <= 0 the
// gain of the held envelope).
float DynamicsGainCore(const float* src, float* dst, int32_t n, float* envState, float attack, float release,
                       float threshold, float knee, float slope, float inverseKnee, float offset);

// Fixed-point twin of DynamicsGainCore on a fract32 level signal: thresholds, offset and knee
// in dB / 128, slope fract32, inverseKneeScaled = fract32 of 1 / (128 x knee dB), or 0x64000000
// (a 0.01 dB knee) for knee 0. Writes n Q8.24 gains.
void EnvelopeAttackReleaseFract(const int32_t* src, int32_t* dst, int32_t* envState, int32_t attack, int32_t release,
                                int32_t threshold, int32_t slope, int32_t offset, int32_t knee,
                                int32_t inverseKneeScaled, int32_t n);

// Envelope stages multiplied onto a signal: 0 attack (toward peakLevel), 1 decay, 2 sustain
// (where a nonzero *releaseRequest is taken and cleared), 3 release (never ends by itself).
// A stage word outside 0-3 counts as release.
enum EnvelopeStage : int32_t {
  ENVELOPE_ATTACK = 0,
  ENVELOPE_DECAY = 1,
  ENVELOPE_SUSTAIN = 2,
  ENVELOPE_RELEASE = 3,
};
void GainEnvelopeStages(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float attackCoeff,
                        float decayCoeff, float sustainLevel, float releaseCoeff, float peakLevel,
                        int32_t* releaseRequest, int32_t* stage, float* env, int32_t n);

// y follows |x| with the attack coefficient while |x| is above it, the release one otherwise.
void EnvelopeFollower(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float attack, float release,
                      float* state, int32_t n);
// The same in fract32 with saturated Q31 products; |0x80000000| stays 0x80000000, the most
// negative value, so that sample takes the release path.
void EnvelopeFollowerFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t attack,
                           int32_t release, int32_t* state, int32_t n);

}  // namespace velmora::dsp
