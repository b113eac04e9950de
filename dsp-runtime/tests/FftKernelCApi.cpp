// The FFT kernels behind C linkage, for the numpy reference test (ctypes).
#include "dsp-runtime/kernels/FftKernels.h"

using namespace velmora::dsp;

extern "C" {

#define QW_EXPORT __attribute__((visibility("default")))

QW_EXPORT void qwk_FftFractBitReverse(int32_t* d, int32_t words) { FftFractBitReverse(d, words); }
QW_EXPORT int16_t qwk_FftFractScaled(int32_t* d, int32_t n) { return FftFractScaled(d, n); }
QW_EXPORT void qwk_FftFloat(float* d, int32_t n, int32_t sign) { FftFloat(d, n, sign); }
QW_EXPORT void qwk_RealFftPostProcess(float* d, int32_t n, int32_t sign) { RealFftPostProcess(d, n, sign); }
QW_EXPORT const int32_t* qwk_FftCosTableFract() { return FftCosTableFract; }
QW_EXPORT const int32_t* qwk_FftSinTableFract() { return FftSinTableFract; }

}  // extern "C"
