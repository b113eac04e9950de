// The arithmetic, conversion, curve and mixing kernels behind C linkage, for the numpy/scipy
// reference test (ctypes) and the matrix-mix comparison with numpy.
#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/CurveKernels.h"
#include "dsp-runtime/kernels/MixKernels.h"

using namespace velmora::dsp;

// C linkage keeps each symbol's name unmangled, so ctypes can look it up by its plain name.
// Default visibility keeps it exported even if the library is built with hidden symbols.
#define QW_EXPORT extern "C" __attribute__((visibility("default")))

// Kernels of one shape share a signature; F = float, I = int32.
using F = float;
using I = int32_t;

// Every source or destination pointer is followed by its own stride, and the count comes last. The
// qwk_ prefix is needed: a global wrapper with the kernel's own name and signature would make the
// inner call ambiguous with the one the using directive brings in.
#define UNARY(name, In, Out) \
  QW_EXPORT void qwk_##name(const In* s, I ss, Out* d, I ds, I n) { name(s, ss, d, ds, n); }
#define BINARY(name, T) \
  QW_EXPORT void qwk_##name(const T* a, I as, const T* b, I bs, T* d, I ds, I n) { name(a, as, b, bs, d, ds, n); }
// These kernels take no strides, so a stepped numpy view has to be copied to a contiguous array
// first.
#define CONTIGUOUS(name, In, Out) \
  QW_EXPORT void qwk_##name(const In* s, Out* d, I n) { name(s, d, n); }
#define MID_SIDE(name, T) \
  QW_EXPORT void qwk_##name(const T* l, const T* r, T* m, T* s, I n) { name(l, r, m, s, n); }

// Float and int32 pointers do not convert to each other, so a wrong letter in this list stops the
// build unless the kernel has a matching overload. ctypes gives no such check: the caller's arrays
// must have the right dtype.
UNARY(VecAbs, F, F)
UNARY(VecAbsFract, I, I)
UNARY(VecReciprocal, F, F)
UNARY(VecSqrtAbs, F, F)
UNARY(VecSqrtFract, I, I)
UNARY(VecFloatToFract, F, I)
UNARY(VecFractToFloat, I, F)
UNARY(VecFloatToInt, F, I)
UNARY(VecIntToFloat, I, F)
UNARY(VecLog10Fract, I, I)
BINARY(VecAdd, F)
BINARY(VecAddFract, I)
BINARY(VecAddInt, I)
BINARY(VecSub, F)
BINARY(VecSubFract, I)
BINARY(VecMul, F)
BINARY(VecMulFract, I)
CONTIGUOUS(VecDb20, F, F)
CONTIGUOUS(VecDb20Approx, F, F)
CONTIGUOUS(VecUndb20, F, F)
CONTIGUOUS(VecUndb20Approx, F, F)
CONTIGUOUS(VecPow2Fract, I, I)
MID_SIDE(VecMidSide, F)
MID_SIDE(VecMidSideFract, I)
MID_SIDE(VecMidSideInt, I)

QW_EXPORT void qwk_VecSubInt(const I* a, const I* b, I* d, I n) { VecSubInt(a, b, d, n); }
QW_EXPORT void qwk_VecAddConst(const F* s, I ss, F* d, I ds, F c, I n) { VecAddConst(s, ss, d, ds, c, n); }
QW_EXPORT void qwk_VecMulShiftFract(const I* a, I as, const I* b, I bs, I* d, I ds, int16_t shift, I n) {
  VecMulShiftFract(a, as, b, bs, d, ds, shift, n);
}
QW_EXPORT void qwk_VecDivide(const F* num, const F* den, F* d, I n) { VecDivide(num, den, d, n); }
QW_EXPORT void qwk_VecReciprocalFract(const I* s, I ss, I* d, I ds, I q, I n) { VecReciprocalFract(s, ss, d, ds, q, n); }
// Returns the word by value, so the caller needs no output buffer.
QW_EXPORT I qwk_FractReciprocal(I x) {
  I r = 0;
  FractReciprocal(x, &r);
  return r;
}
QW_EXPORT void qwk_VecShiftFract(const I* s, I ss, I* d, I ds, I shift, I n) { VecShiftFract(s, ss, d, ds, shift, n); }
// The count precedes the bounds here but follows them in VecClampInt. Arguments in the wrong order
// would still compile, because int and float convert implicitly.
QW_EXPORT void qwk_VecClamp(const F* s, F* d, I n, F lo, F hi) { VecClamp(s, d, n, lo, hi); }
QW_EXPORT void qwk_VecClampInt(const I* s, I* d, I lo, I hi, I n) { VecClampInt(s, d, lo, hi, n); }
QW_EXPORT void qwk_VecLog2Fract(const I* s, I* d, I n, I inBits, I outShift) { VecLog2Fract(s, d, n, inBits, outShift); }

// N is the number of coefficients and n the number of samples; the two differ only in case.
QW_EXPORT void qwk_VecPolynomial(const F* s, I ss, F* d, I ds, I N, const F* c, I n) {
  VecPolynomial(s, ss, d, ds, N, c, n);
}
QW_EXPORT void qwk_VecPolynomialFract(const I* s, I ss, I* d, I ds, I N, const I* c, I shift, I n) {
  VecPolynomialFract(s, ss, d, ds, N, c, shift, n);
}
// S counts segments: p holds S + 1 (x, y) pairs, and c holds four coefficients per segment.
QW_EXPORT void qwk_PiecewiseCubic(const F* s, const F* p, I S, const F* c, F* d, I n) { PiecewiseCubic(s, p, S, c, d, n); }
// Takes three coefficients per segment, not four, since the constant term is the y of the
// segment's left point.
QW_EXPORT void qwk_PiecewiseHermite(const F* s, const F* p, I S, const F* c, F* d, I n) {
  PiecewiseHermite(s, p, S, c, d, n);
}
QW_EXPORT void qwk_PiecewiseFract(const I* s, const I* p, I S, const I* c, I* d, I n) { PiecewiseFract(s, p, S, c, d, n); }
QW_EXPORT void qwk_VecSoftClip(const F* s, F* d, I n, F knee, F limit) { VecSoftClip(s, d, n, knee, limit); }
// Knee and limit come before the destination, unlike in the float version.
QW_EXPORT void qwk_VecSoftClipFract(const I* s, I knee, I limit, I* d, I n) { VecSoftClipFract(s, knee, limit, d, n); }

// The destination is an accumulator, read as well as written, so the caller must fill it before
// the call.
QW_EXPORT void qwk_VecMacFract(const I* s, I ss, I* d, I ds, I gain, int16_t shift, I n) {
  VecMacFract(s, ss, d, ds, gain, shift, n);
}
// The gain is passed by pointer because it is the state of the glide, which has to be carried from
// one block to the next.
QW_EXPORT void qwk_VecMacSmooth(const F* s, I ss, F* d, I ds, F target, F coeff, F* gain, I n) {
  VecMacSmooth(s, ss, d, ds, target, coeff, gain, n);
}
// Gain state precedes the target here, while the float version has the target first.
QW_EXPORT void qwk_VecMacSmoothFract(const I* s, I ss, I* d, I ds, I* gain, I target, int16_t shift, I coeff, I n) {
  VecMacSmoothFract(s, ss, d, ds, gain, target, shift, coeff, n);
}
// The count is in frames, so both buffers hold channels x frames samples.
QW_EXPORT void qwk_VecMacSmoothInterleaved(const F* s, F* d, I channels, F* gain, F target, F coeff, I frames) {
  VecMacSmoothInterleaved(s, d, channels, gain, target, coeff, frames);
}
QW_EXPORT void qwk_VecMacStereoGains(const F* s, I ss, F* d, I ds, F g0, F g1, I n) {
  VecMacStereoGains(s, ss, d, ds, g0, g1, n);
}
QW_EXPORT void qwk_VecWeightedSum(const F* x, const F* y, F* d, I n, F a, F b) { VecWeightedSum(x, y, d, n, a, b); }
QW_EXPORT void qwk_VecMulAdd(const F* a, I as, const F* b, I bs, const F* c, I cs, F* d, I ds, I n) {
  VecMulAdd(a, as, b, bs, c, cs, d, ds, n);
}
QW_EXPORT void qwk_VecMulAddFract(const I* a, I as, const I* b, I bs, const I* c, I cs, I* d, I ds, I n) {
  VecMulAddFract(a, as, b, bs, c, cs, d, ds, n);
}
QW_EXPORT void qwk_VecScaleOffset(const F* s, I ss, F* d, I ds, F gain, F offset, I n) {
  VecScaleOffset(s, ss, d, ds, gain, offset, n);
}
QW_EXPORT void qwk_VecScaleOffsetFract(const I* s, I ss, I* d, I ds, I gain, I shift, I offset, I n) {
  VecScaleOffsetFract(s, ss, d, ds, gain, shift, offset, n);
}
QW_EXPORT void qwk_VecScaleOffsetInt(const I* s, I ss, I* d, I ds, I gain, I offset, I n) {
  VecScaleOffsetInt(s, ss, d, ds, gain, offset, n);
}
// The gains are laid out by input: with three outputs, gains[1] feeds input 0 to output 1.
QW_EXPORT void qwk_MatrixMix(const F* in, I inCh, F* out, I outCh, const F* gains, I frames) {
  MatrixMix(in, inCh, out, outCh, gains, frames);
}
// The gains are laid out by output, the transpose of the float version: with two inputs, gains[1]
// feeds input 1 to output 0.
QW_EXPORT void qwk_MatrixMixFract(const I* in, I inCh, I* out, I outCh, const I* gains, I shift, I frames) {
  MatrixMixFract(in, inCh, out, outCh, gains, shift, frames);
}
