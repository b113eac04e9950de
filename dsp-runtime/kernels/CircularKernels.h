#pragma once
// Circular buffers, 16-bit delay lines and multi-tap delays. The buffer, its length and the moving
// index belong to the caller; an index is read once and written back once per call so that the
// next block continues where this one stopped.
//
// Caller words are brought into range once per call: an index or tap delay outside 0 ... length - 1
// is taken modulo length, a step modulo length; a length below 1 does nothing. Values in range give
// the results of the plain definitions.

#include <cstdint>

namespace velmora::dsp {

// Q15 storage of a fract32 sample: (x + 0x8000) >> 16, the top clamped to 0x7FFF. Read back << 16.
int16_t Fract32ToStored16(int32_t x);
// Q15 storage of a float sample: x 32768, half-up above zero, toward zero below, -32767 lowest.
// Read back x 3.0518509e-5 (1 / 32767), so full scale returns as 1.0.
int16_t FloatToStored16(float x);
float Stored16ToFloat(int16_t s);

// After each element the index moves by step (|step| <= length; one wrap per element).
void CircWrite(void* buf, int32_t length, int32_t* index, int32_t step, const void* src, int32_t srcStride, int32_t n);
void CircRead(const void* buf, int32_t length, int32_t* index, int32_t step, void* dst, int32_t dstStride, int32_t n);
// CircRead into a circular destination: the destination moves by dstStep and restarts at dstBase
// when it reaches dstBase + dstLength.
void CircReadWrap(const void* buf, int32_t length, int32_t* index, int32_t step, void** dst, void* dstBase,
                  int32_t dstLength, int32_t dstStep, int32_t n);
void CircAccumulate(float* buf, int32_t length, int32_t* index, int32_t step, const float* src, int32_t srcStride,
                    int32_t n);
// Saturated fract32 sums.
void CircAccumulateFract(int32_t* buf, int32_t length, int32_t* index, int32_t step, const int32_t* src,
                         int32_t srcStride, int32_t n);
void CircFill(float* buf, int32_t length, int32_t* index, int32_t step, float value, int32_t n);
void CircFillInt(int32_t* buf, int32_t length, int32_t* index, int32_t step, int32_t value, int32_t n);
void CircWriteFract16(int16_t* buf16, int32_t length, int32_t* index, int32_t step, const int32_t* src,
                      int32_t srcStride, int32_t n);

// Per sample: store the input at writeIndex, then output the sample at readIndex (so equal
// indices give the quantised input); both advance by one.
void DelayLine16Fract(int16_t* buf16, int32_t length, int32_t* writeIndex, int32_t* readIndex, const int32_t* src,
                      int32_t* dst, int32_t n);
void DelayLine16(int16_t* buf16, int32_t length, int32_t* writeIndex, int32_t* readIndex, const float* src,
                 float* dst, int32_t n);

// dst[o] = sum over taps of gains[t] x buf[start + o - delays[t]] (positions modulo length),
// eight outputs at a time; exactly n outputs are written.
void MultiTapDelay(const int32_t* delays, float* dst, const float* gains, int32_t taps, int32_t n, int32_t start,
                   int32_t length, const float* buf);
// The fixed-point forms: Q31 terms summed in 64 bits, shifted (left for shift >= 1, right
// otherwise) and saturated. Return the index after the last output.
int32_t MultiTapDelay16Fract(const int32_t* delays, int32_t* dst, const int16_t* gains, int32_t taps, int32_t n,
                             int32_t start, int32_t length, const int16_t* buf16, int32_t shift);
int32_t MultiTapDelayFract(const int32_t* delays, int32_t* dst, const int32_t* gains, int32_t taps, int32_t n,
                           int32_t start, int32_t length, const int32_t* buf, int32_t shift);

}  // namespace velmora::dsp
