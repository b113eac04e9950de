#pragma once
// Oscillators and noise: each kernel advances a phase or generator state sample by sample and
// writes it back, so a waveform continues seamlessly from one block to the next. n < 1 writes
// nothing and leaves the state as it was unless stated otherwise.

#include <cstdint>

namespace velmora::dsp {

// Q28 radians of the fract32 sine's phase.
inline constexpr int32_t PI_Q28 = 843314857;
inline constexpr int32_t HALF_PI_Q28 = 421657428;
inline constexpr int32_t TWO_PI_Q28 = 1686629713;

// sinf(phase), phase in [0, 2 pi); the increment glides toward the target by glideCoeff per
// sample. Returns the last sample (targetIncrement when n < 1).
float GenSine(float* dst, float* phase, float* increment, int32_t n, float targetIncrement, float glideCoeff);
// The same on a Q28 phase through SinFract, with Q31 glide.
void GenSineFract(int32_t* dst, int32_t* phase, int32_t* increment, int32_t targetIncrement, int32_t glideCoeff,
                  int32_t n);
// A rotating phasor (x, y): one channel gets y, otherwise interleaved (x, y) pairs. The phasor is
// renormalised at the end of every call (also for n < 1).
void GenSineQuadrature(float* dst, float* x, float* y, int32_t channels, float cosStep, float sinStep, int32_t n);
// +1 where sinf(phase) >= 0, else -1.
void GenSquare(float* dst, float* phase, int32_t n, float increment);
// |phase| - 1 with the phase in -2 ... 2.
void GenTriangle(float* dst, float* phase, int32_t n, float increment);
// The phase itself in -1 ... 1; returns the phase after the last sample.
float GenSawtooth(float* dst, int32_t n, float phase, float increment);
// An int ramp within 0 ... 0x7FFFFFFF, restarting near the other end when it leaves it.
void GenRampInt(int32_t* dst, int32_t* value, int32_t step, int32_t n);
// 32-bit LCG: state = state x 1664525 + 1013904223, written out raw.
void GenWhiteNoise(int32_t* dst, uint32_t* state, int32_t n);

}  // namespace velmora::dsp
