// The signal generator kernels behind C linkage, for the numpy/scipy reference test (ctypes).
#include "dsp-runtime/kernels/GeneratorKernels.h"

using namespace velmora::dsp;

extern "C" {

// Keeps the wrappers visible to ctypes even when the library is built with hidden symbols by
// default.
#define QW_EXPORT __attribute__((visibility("default")))

QW_EXPORT float qwk_GenSine(float* d, float* p, float* inc, int32_t n, float target, float glide) {
  return GenSine(d, p, inc, n, target, glide);
}
// The sample count comes last here but before target and glide in the float form, so the argument
// types declared in Python must follow each signature separately.
QW_EXPORT void qwk_GenSineFract(int32_t* d, int32_t* p, int32_t* inc, int32_t target, int32_t glide, int32_t n) {
  GenSineFract(d, p, inc, target, glide, n);
}
QW_EXPORT void qwk_GenSineQuadrature(float* d, float* x, float* y, int32_t ch, float c, float s, int32_t n) {
  GenSineQuadrature(d, x, y, ch, c, s, n);
}
QW_EXPORT void qwk_GenSquare(float* d, float* p, int32_t n, float inc) { GenSquare(d, p, n, inc); }
QW_EXPORT void qwk_GenTriangle(float* d, float* p, int32_t n, float inc) { GenTriangle(d, p, n, inc); }
// The phase goes in by value, and the advanced phase is the return value, which the caller must
// pass to the next call.
QW_EXPORT float qwk_GenSawtooth(float* d, int32_t n, float p, float inc) { return GenSawtooth(d, n, p, inc); }

}  // extern "C"
