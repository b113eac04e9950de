// The complex, polar and spectral kernels behind C linkage, for the numpy reference test (ctypes).
#include "dsp-runtime/kernels/ComplexKernels.h"

using namespace velmora::dsp;

extern "C" {

#define QW_EXPORT __attribute__((visibility("default")))

// Strides count floats, not complex values: 2 walks packed pairs, and a destination stride of 4
// leaves two floats untouched between results.
QW_EXPORT void qwk_VecCplxMul(const float* a, int32_t as, const float* b, int32_t bs, float* d, int32_t ds, int32_t n) {
  VecCplxMul(a, as, b, bs, d, ds, n);
}
QW_EXPORT void qwk_VecCplxMulReal(const float* r, int32_t rs, const float* z, int32_t zs, float* d, int32_t ds,
                                  int32_t n) {
  VecCplxMulReal(r, rs, z, zs, d, ds, n);
}
QW_EXPORT void qwk_VecCplxAbs(const float* s, int32_t ss, float* d, int32_t ds, int32_t n) { VecCplxAbs(s, ss, d, ds, n); }
QW_EXPORT void qwk_VecCplxAbsSquared(const float* s, int32_t ss, float* d, int32_t ds, int32_t n) {
  VecCplxAbsSquared(s, ss, d, ds, n);
}
QW_EXPORT void qwk_VecCplxAbsFract(const int32_t* s, int32_t ss, int32_t* d, int32_t ds, int32_t n) {
  VecCplxAbsFract(s, ss, d, ds, n);
}
// The caller supplies the scratch space. Neither it nor d has a stride, so both are contiguous
// while y and x may be strided.
QW_EXPORT void qwk_VecCplxAngle(const float* y, int32_t ys, const float* x, int32_t xs, float* d, float* scratch,
                                int32_t n) {
  VecCplxAngle(y, ys, x, xs, d, scratch, n);
}
QW_EXPORT void qwk_VecCosPoly(const float* s, int32_t ss, float* d, int32_t ds, int32_t n) { VecCosPoly(s, ss, d, ds, n); }
QW_EXPORT void qwk_VecSinPoly(const float* s, int32_t ss, float* d, int32_t ds, int32_t n) { VecSinPoly(s, ss, d, ds, n); }
// The argument's full scale stands for 2 radians: 0x40000000 is 0.5 in Q31 and yields sin(1),
// about 0.8415 of full scale.
QW_EXPORT int32_t qwk_SinFract(int32_t x) { return SinFract(x); }
QW_EXPORT void qwk_VecPolarToCplx(const float* m, int32_t ms, const float* a, int32_t as, float* d, int32_t n) {
  VecPolarToCplx(m, ms, a, as, d, n);
}
QW_EXPORT void qwk_VecUnwrapPhase(const float* s, int32_t ss, float* d, int32_t ds, int32_t n) {
  VecUnwrapPhase(s, ss, d, ds, n);
}
// length is the float count of each history array, for instance 6 for 3 bins in 2 partitions. The
// index is passed by value, so the caller must advance it between blocks.
QW_EXPORT void qwk_CplxMulSplitCircular(const float* hr, const float* hi, const float* cr, const float* ci, float* outRe,
                                        float* outIm, int32_t length, int32_t partitions, int32_t index, int32_t bins) {
  CplxMulSplitCircular(hr, hi, cr, ci, outRe, outIm, length, partitions, index, bins);
}
// start is the position in the full result that lands in d[0]. It may be negative, and positions
// before the first overlap come out as 0. The correlation below takes its arguments in the same
// order.
QW_EXPORT void qwk_VecConvolveRange(const float* a, int32_t as, int32_t al, const float* b, int32_t bs, int32_t bl,
                                    float* d, int32_t ds, int32_t count, int32_t start) {
  VecConvolveRange(a, as, al, b, bs, bl, d, ds, count, start);
}
QW_EXPORT void qwk_VecCorrelateRange(const float* a, int32_t as, int32_t al, const float* b, int32_t bs, int32_t bl,
                                     float* d, int32_t ds, int32_t count, int32_t start) {
  VecCorrelateRange(a, as, al, b, bs, bl, d, ds, count, start);
}

}  // extern "C"
