#pragma once
// Multiply-accumulate with fixed, smoothed and paired gains, element-wise products and the
// scale-with-offset family, and the two matrix mixers.
//
// Conventions of VectorKernels.h: strides count elements, the caller owns buffers and gain
// states, a destination may equal a source, counts of 0 or less write nothing and leave gain
// states alone. Fract32 products, saturation and post-shifts follow Fract32.h. VecMac itself
// lives with the common kernels.

#include <cstdint>

#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp {

// dst = saturate(dst + post-shift(Q31 product(src, gain))).
void VecMacFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                 int16_t shift, int32_t n);
// VecScaleSmooth's glide, accumulated: dst = src x g + dst, fused.
void VecMacSmooth(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float target, float coeff,
                  float* gain, int32_t n);
// VecScaleSmoothFract's glide, accumulated with saturation.
void VecMacSmoothFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t* gain,
                       int32_t target, int16_t shift, int32_t coeff, int32_t n);
// One glide for every channel of an interleaved block, accumulated. A settled gain snaps its
// state to the target (unlike the scaling form).
void VecMacSmoothInterleaved(const float* src, float* dst, int32_t channels, float* gain, float target, float coeff,
                             int32_t frames);
// A mono source into the two adjacent words at each destination position, each fused.
void VecMacStereoGains(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain0,
                       float gain1, int32_t n);
// dst = x a + (b y): b y rounded first, the rest fused. Unit strides; dst may be x or y.
void VecWeightedSum(const float* x, const float* y, float* dst, int32_t n, float a, float b);

void VecMul(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
            int32_t n);
void VecMulFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, int32_t* dst,
                 int32_t dstStride, int32_t n);
// a x b + c, fused.
void VecMulAdd(const float* a, int32_t aStride, const float* b, int32_t bStride, const float* c, int32_t cStride,
               float* dst, int32_t dstStride, int32_t n);
// c + Q31 product(a, b), the sum wrapping in 32 bits.
void VecMulAddFract(const int32_t* a, int32_t aStride, const int32_t* b, int32_t bStride, const int32_t* c,
                    int32_t cStride, int32_t* dst, int32_t dstStride, int32_t n);
// src x gain + offset, fused.
void VecScaleOffset(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, float offset,
                    int32_t n);
// saturate((Q31 product(src, gain) shifted by shift) + offset): the shifted product is not
// clamped, so the offset can bring it back into range.
void VecScaleOffsetFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                         int32_t shift, int32_t offset, int32_t n);
// src x gain + offset, wrapping.
void VecScaleOffsetInt(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                       int32_t offset, int32_t n);

// Interleaved frames; in and out are different buffers. Input-major gains: the gain from input
// k to output o is gains[k x outChannels + o]. Sums are fused in input order.
void MatrixMix(const float* in, int32_t inChannels, float* out, int32_t outChannels, const float* gains,
               int32_t frames);
// Output-major gains: gains[o x inChannels + k]. Full products summed in 64 bits, shifted right
// by 31 - shift, low 32 bits kept: no saturation (the gains are scaled by 2^-shift).
void MatrixMixFract(const int32_t* in, int32_t inChannels, int32_t* out, int32_t outChannels, const int32_t* gains,
                    int32_t shift, int32_t frames);

}  // namespace velmora::dsp
