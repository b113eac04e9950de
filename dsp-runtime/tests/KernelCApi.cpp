// The vector kernels behind C linkage, for the numpy/scipy reference test (ctypes).
#include "dsp-runtime/kernels/VectorKernels.h"

using namespace velmora::dsp;

extern "C" {

// Default visibility keeps each wrapper in the dynamic symbol table even when the library is built
// with hidden symbols, and C linkage leaves its name unmangled, so ctypes can look it up by the
// exact string.
#define QW_EXPORT __attribute__((visibility("default")))

QW_EXPORT void qwk_VecCopy(const void* s, int32_t ss, void* d, int32_t ds, int32_t n) { VecCopy(s, ss, d, ds, n); }
QW_EXPORT void qwk_VecCopy2Ch(const void* s, int32_t ss, void* d, int32_t ds, int32_t n) {
  VecCopy2Ch(s, ss, d, ds, n);
}
QW_EXPORT void qwk_VecFill(float* d, int32_t stride, int32_t n, float v) { VecFill(d, stride, n, v); }
// The count comes last here, while VecFill takes it before the value. ctypes has no header to
// check against, so the Python declarations must follow each signature's own order.
QW_EXPORT void qwk_VecFillWord(void* d, int32_t stride, uint32_t v, int32_t n) { VecFillWord(d, stride, v, n); }
QW_EXPORT void qwk_VecScale(const float* s, int32_t ss, float* d, int32_t ds, float g, int32_t n) {
  VecScale(s, ss, d, ds, g, n);
}
QW_EXPORT void qwk_VecScaleFract(const int32_t* s, int32_t ss, int32_t* d, int32_t ds, int32_t g, int16_t shift,
                                 int32_t n) {
  VecScaleFract(s, ss, d, ds, g, shift, n);
}
QW_EXPORT void qwk_VecMac(const float* s, int32_t ss, float* d, int32_t ds, float g, int32_t n) {
  VecMac(s, ss, d, ds, g, n);
}
QW_EXPORT void qwk_VecScaleSmooth(const float* s, int32_t ss, float* d, int32_t ds, float t, float c, float* g,
                                  int32_t n) {
  VecScaleSmooth(s, ss, d, ds, t, c, g, n);
}
// The gain pointer is in-out state and stands before the target here; in the float version it
// follows target and coefficient.
QW_EXPORT void qwk_VecScaleSmoothFract(const int32_t* s, int32_t ss, int32_t* d, int32_t ds, int32_t* g, int32_t t,
                                       int16_t shift, int32_t c, int32_t n) {
  VecScaleSmoothFract(s, ss, d, ds, g, t, shift, c, n);
}
QW_EXPORT void qwk_VecScaleSmoothInterleaved(const float* s, float* d, int32_t ch, float* g, float t, float c,
                                             int32_t frames) {
  VecScaleSmoothInterleaved(s, d, ch, g, t, c, frames);
}
// One target is read per segment, so the caller's array needs at least that many entries. The
// frame count is the total over all segments, not the length of one.
QW_EXPORT void qwk_ScaleSmoothSegments(const float* s, float* d, int32_t ch, float* g, float c, const float* targets,
                                       int32_t segments, int32_t frames) {
  ScaleSmoothSegments(s, d, ch, g, c, targets, segments, frames);
}
QW_EXPORT void qwk_ScaleSmoothPerChannelFract(const int32_t* s, int32_t* d, int32_t ch, int32_t* g, int32_t t,
                                              int16_t shift, int32_t c, int32_t frames) {
  ScaleSmoothPerChannelFract(s, d, ch, g, t, shift, c, frames);
}
QW_EXPORT void qwk_VecRampToTarget(float* d, float* state, int32_t n, float t, float c) {
  VecRampToTarget(d, state, n, t, c);
}
// ctypes assumes an int result unless told otherwise, so the Python side has to set the result
// type to a C float for this one; the int32_t functions below match the default.
QW_EXPORT float qwk_TimeConstantToCoeff(int32_t n, float tau, float fs) { return TimeConstantToCoeff(n, tau, fs); }
QW_EXPORT int32_t qwk_FloatToFract32(float x) { return FloatToFract32(x); }
QW_EXPORT int32_t qwk_Q31Mul(int32_t a, int32_t b) { return Q31Mul(a, b); }
QW_EXPORT int32_t qwk_PostShift(int32_t y, int32_t s) { return PostShift(y, s); }

}  // extern "C"
