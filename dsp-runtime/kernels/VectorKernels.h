#pragma once
// Common vector kernels: copy, fill, scale and gain glides.
//
// Vectors are arrays of 32-bit words; element i lies at base + i x stride (strides count
// elements). Kernels keep no state: every buffer and gain-state word belongs to the caller.
// Source and destination are either the same buffer or disjoint. Counts of 0 or less do
// nothing and leave gain states alone. Smoothed gains move before they are applied:
// g = g x (1 - c) + c x T as one fused multiply-add, then the sample is scaled.

#include <cstdint>

#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

void VecCopy(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n);
// VecCopy of two interleaved channels: as given, and one word further on.
void VecCopy2Ch(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n);
void VecFill(float* dst, int32_t stride, int32_t n, float value);
void VecFillWord(void* dst, int32_t stride, uint32_t value, int32_t n);

void VecScale(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, int32_t n);
void VecScaleFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                   int16_t shift, int32_t n);
// dst = src x gain + dst, fused.
void VecMac(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, int32_t n);

// Float glide toward target; a gain within 1e-10 of the target scales by the stored gain.
void VecScaleSmooth(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float target, float coeff,
                    float* gain, int32_t n);
// Fract32 glide: g = saturate(c x T + g x (1 - c)) on every element, then post-shifted.
void VecScaleSmoothFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t* gain,
                         int32_t target, int16_t shift, int32_t coeff, int32_t n);
// One glide advanced once per frame and applied to every channel of an interleaved block.
void VecScaleSmoothInterleaved(const float* src, float* dst, int32_t channels, float* gain, float target,
                               float coeff, int32_t frames);
// The block in `segments` equal parts, part j gliding toward targets[j].
void ScaleSmoothSegments(const float* src, float* dst, int32_t channels, float* gain, float coeff,
                         const float* targets, int32_t segments, int32_t frames);
// VecScaleSmoothFract on each channel of an interleaved block with one shared trajectory.
void ScaleSmoothPerChannelFract(const int32_t* src, int32_t* dst, int32_t channels, int32_t* gain, int32_t target,
                                int16_t shift, int32_t coeff, int32_t frames);
// Writes the gliding gain itself.
void VecRampToTarget(float* dst, float* state, int32_t n, float target, float coeff);

// One-pole coefficient for a glide of tauMs milliseconds updated every samplesPerUpdate
// samples; 1 (instant) when tau x fs < 100 x samplesPerUpdate.
float TimeConstantToCoeff(int32_t samplesPerUpdate, float tauMs, float sampleRate);

}  // namespace velmora::dsp
