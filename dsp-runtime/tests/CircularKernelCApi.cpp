// The circular-buffer, delay-line and multi-tap kernels behind C linkage, for the numpy reference
// test (ctypes).
#include "dsp-runtime/kernels/CircularKernels.h"

using namespace velmora::dsp;

extern "C" {

// Default visibility keeps each wrapper in the shared library's dynamic symbol table even under a
// hidden-by-default build, which ctypes needs to find it by name.
#define QW_EXPORT __attribute__((visibility("default")))

// The index goes in by pointer because the kernel writes the advanced position back: four words
// from index 3 at step 1 in a buffer of 5 leave it at 2, ready for the next block.
QW_EXPORT void qwk_CircWrite(void* b, int32_t l, int32_t* i, int32_t s, const void* src, int32_t ss, int32_t n) {
  CircWrite(b, l, i, s, src, ss, n);
}
QW_EXPORT void qwk_CircRead(const void* b, int32_t l, int32_t* i, int32_t s, void* d, int32_t ds, int32_t n) {
  CircRead(b, l, i, s, d, ds, n);
}
QW_EXPORT void qwk_CircAccumulateFract(int32_t* b, int32_t l, int32_t* i, int32_t s, const int32_t* src, int32_t ss,
                                       int32_t n) {
  CircAccumulateFract(b, l, i, s, src, ss, n);
}
QW_EXPORT void qwk_CircWriteFract16(int16_t* b, int32_t l, int32_t* i, int32_t s, const int32_t* src, int32_t ss,
                                    int32_t n) {
  CircWriteFract16(b, l, i, s, src, ss, n);
}
QW_EXPORT void qwk_DelayLine16(int16_t* b, int32_t l, int32_t* w, int32_t* r, const float* s, float* d, int32_t n) {
  DelayLine16(b, l, w, r, s, d, n);
}
// Here the buffer comes last and start stands before its length l, the reverse of the Circ calls.
// Both are plain integers, so ctypes cannot notice a swap.
QW_EXPORT void qwk_MultiTapDelay(const int32_t* delays, float* d, const float* g, int32_t taps, int32_t n,
                                 int32_t start, int32_t l, const float* b) {
  MultiTapDelay(delays, d, g, taps, n, start, l, b);
}
QW_EXPORT int32_t qwk_MultiTapDelay16Fract(const int32_t* delays, int32_t* d, const int16_t* g, int32_t taps,
                                           int32_t n, int32_t start, int32_t l, const int16_t* b, int32_t shift) {
  return MultiTapDelay16Fract(delays, d, g, taps, n, start, l, b, shift);
}

}  // extern "C"
