#pragma once
// Per-bin arithmetic of the frequency-domain modules: complex products, magnitudes and angles,
// polynomial sine and cosine, polar to rectangular conversion, phase unwrapping, the partitioned
// spectral multiply-accumulate and direct convolution and correlation over a range of outputs.
//
// Complex vectors are interleaved (re, im) floats; strides count floats (a dense vector has
// stride 2) and counts count complex points. Counts of 0 or less write nothing.

#include <cstdint>

namespace velmora::dsp {

// dst = a x b (not conjugated), each part one product then one fused multiply-add. dst may equal
// a or b.
void VecCplxMul(const float* a, int32_t aStride, const float* b, int32_t bStride, float* dst, int32_t dstStride,
                int32_t n);
void VecCplxMulDense(const float* a, const float* b, float* dst, int32_t n);
// dst = z x r for a real r.
void VecCplxMulReal(const float* r, int32_t rStride, const float* z, int32_t zStride, float* dst,
                    int32_t dstStride, int32_t n);
// sqrt(re^2 + im^2), the sum fused.
void VecCplxAbs(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
void VecCplxAbsSquared(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// Fract32 magnitude: saturated sum of the Q31 squares, then VecSqrtFract.
void VecCplxAbsFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);

// atan2f(y, x).
void VecAtan2(const float* y, int32_t yStride, const float* x, int32_t xStride, float* dst, int32_t dstStride,
              int32_t n);
// Fast atan2 by octant codes and an odd degree-9 polynomial (error about 1.2e-5 rad); dst and
// scratch are dense, scratch holds 2n floats (numerators, then reciprocals of the denominators).
void VecCplxAngle(const float* y, int32_t yStride, const float* x, int32_t xStride, float* dst, float* scratch,
                  int32_t n);
// Polynomial cosine and sine without range reduction: inputs within [-pi, pi].
void VecCosPoly(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
void VecSinPoly(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// Sine of a Q2.30 angle (radians, range +-2) as a fract32 word.
int32_t SinFract(int32_t x);
// dst (dense interleaved) = mag x (cos angle, sin angle) by the polynomial forms.
void VecPolarToCplx(const float* mag, int32_t magStride, const float* angle, int32_t angleStride, float* dst,
                    int32_t n);
// Adds or removes whole turns so that neighbours differ by at most pi; the first element is
// taken as it is (no history between calls).
void VecUnwrapPhase(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);

// out[k] = sum over partitions p of X[(index + p bins) mod historyLength + k] x H[p bins + k], in
// split form: the history holds the spectra of the last `partitions` blocks (the newest at
// index), the coefficients one filter segment per partition. The index is brought to a whole
// partition within the history first.
void CplxMulSplitCircular(const float* histRe, const float* histIm, const float* coefRe, const float* coefIm,
                          float* outRe, float* outIm, int32_t historyLength, int32_t partitions, int32_t index,
                          int32_t bins);
// Linear convolution (numpy.convolve) and cross-correlation (numpy.correlate 'full') for output
// indices start ... start + count - 1; indices below 0 give 0, slots past the full length
// aLength + bLength - 1 are not written.
void VecConvolveRange(const float* a, int32_t aStride, int32_t aLength, const float* b, int32_t bStride,
                      int32_t bLength, float* dst, int32_t dstStride, int32_t count, int32_t start);
void VecCorrelateRange(const float* a, int32_t aStride, int32_t aLength, const float* b, int32_t bStride,
                       int32_t bLength, float* dst, int32_t dstStride, int32_t count, int32_t start);

}  // namespace velmora::dsp
