/*
 * Moves samples through caller-owned circular buffers: strided writes, reads, fills and
 * accumulation, 16-bit delay lines and multi-tap delay sums. The kernels keep no state of their
 * own; positions travel through index pointers, or through a start value that the fixed-point
 * multi-tap kernels return advanced. The single-index kernels hand a per-element lambda to
 * CircWalk, and the delay lines hand theirs to DelayWalk, so wrapping is handled in those two
 * places. Incoming positions are first reduced into the buffer, so they may be negative or past
 * the end. A buffer length below 1 moves nothing and leaves the positions alone.
 */
#include "dsp-runtime/kernels/CircularKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {
namespace {

// x modulo length in 0 ... length - 1 (length >= 1).
int32_t IntoRange(int32_t x, int32_t length) {
  // The remainder takes the sign of x: -1 % 8 is -1, which becomes 7.
  const int32_t r = x % length;
  return r < 0 ? r + length : r;
}

// The Circ family's walk: op(i, position) for n elements, one compare-and-adjust per wrap.
template <typename Op>
void CircWalk(int32_t length, int32_t* index, int32_t step, int32_t n, Op op) {
  // Returning here also avoids a remainder by zero below.
  if (length < 1) return;
  int32_t position = IntoRange(*index, length);
  // Leaves the step shorter than the buffer with its sign kept, so one correction per element is
  // enough. A step of 9 in a buffer of 8 becomes 1 and takes the run path.
  step %= length;
  if (step == 1) {
    // Forward runs up to the end of the buffer: plain loops the compiler can vectorise.
    for (int32_t i = 0; i < n;) {
      // position is below length here, so a run has at least one element and the loop advances.
      const int32_t run = std::min(n - i, length - position);
      for (int32_t j = 0; j < run; ++j) op(i + j, position + j);
      i += run;
      position += run;
      if (position == length) position = 0;
    }
    *index = position;
    // With n <= 0 no element is visited, yet the index has been stored back reduced into range.
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    op(i, position);
    // At most one of the two corrections applies: with length 8, position 1 and step -3 give -2,
    // then 6.
    position += step;
    if (position >= length) position -= length;
    if (position < 0) position += length;
  }
  *index = position;
}

// The delay lines' walk: both indices step by one.
template <typename Op>
void DelayWalk(int32_t length, int32_t* writeIndex, int32_t* readIndex, int32_t n, Op op) {
  // The delay is (write - read) modulo length. Equal indices return the sample just stored; a read
  // index one ahead of the write index gives a delay of length - 1.
  if (length < 1) return;
  int32_t w = IntoRange(*writeIndex, length), r = IntoRange(*readIndex, length);
  // Runs up to the next wrap of either index; within a run each sample is stored before it is
  // read, as the element order demands.
  for (int32_t i = 0; i < n;) {
    // With length 8, w = 6, r = 1 and n = 10 the runs are 2, 5 and 3 long, ending at w = 0 and r =
    // 3.
    const int32_t run = std::min({n - i, length - w, length - r});
    for (int32_t j = 0; j < run; ++j) op(i + j, w + j, r + j);
    i += run;
    w += run;
    r += run;
    if (w == length) w = 0;
    if (r == length) r = 0;
  }
  *writeIndex = w;
  *readIndex = r;
}

int64_t ShiftSum(int64_t acc, int32_t shift) {
  // The count is widened before negation so that the lowest int32 is handled, and held at 63, the
  // largest valid shift. Right shifts round toward minus infinity.
  if (shift <= 0) return acc >> (-int64_t(shift) > 63 ? 63 : -int64_t(shift));
  // Handled apart because the factor 2^shift below would not fit int64 from shift = 63 on.
  if (shift > 62) return acc == 0 ? 0 : acc > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  const int64_t limit = std::numeric_limits<int64_t>::max() >> shift;
  if (acc > limit) return std::numeric_limits<int64_t>::max();
  // The lower test may reuse limit: -limit - 1 times 2^shift is exactly the int64 minimum, so
  // saturating there changes nothing.
  if (acc < -limit) return std::numeric_limits<int64_t>::min();
  // A product is used because acc may be negative; the limits above keep it in range.
  return acc * (int64_t(1) << shift);
}

// The fixed-point multi-tap loop; term(position, tap) gives the Q31 product.
template <typename Term>
int32_t MultiTapFixed(const int32_t* delays, int32_t* dst, int32_t taps, int32_t n, int32_t start, int32_t length,
                      int32_t shift, Term term) {
  // start comes back untouched and dst is not written.
  if (length < 1) return start;
  int32_t position = IntoRange(start, length);
  for (int32_t i = 0; i < n; ++i) {
    // Tap products are summed in 64 bits and saturated once after the shift, so partial sums may
    // leave the fract32 range and return.
    int64_t acc = 0;
    for (int32_t t = 0; t < taps; ++t) {
      // Delays count back from position modulo length: in a buffer of 8 a delay of 8 reads the
      // same word as 0, and -1 the same as 7.
      int32_t p = position - IntoRange(delays[t], length);
      if (p < 0) p += length;
      acc += term(p, t);
    }
    dst[i] = SaturateFract32(ShiftSum(acc, shift));
    if (++position == length) position = 0;
  }
  // The caller passes this value as start of the next block to continue where this one ended.
  return position;
}

}  // namespace

int16_t Fract32ToStored16(int32_t x) {
  // Adding half of the dropped 16 bits rounds to nearest, ties upward: 0x00018000 gives 2. The
  // 64-bit sum holds 0x7FFF8000 + 0x8000 = 0x80000000, which the next line caps at 0x7FFF.
  const int64_t sum = int64_t(x) + 0x8000;
  return sum > 0x7FFFFFFE ? int16_t(0x7FFF) : int16_t(sum >> 16);
}

int16_t FloatToStored16(float x) {
  const float q = x * 32768.0f;
  // Positive full scale is 32768, one more than int16 holds, so it is capped before the cast.
  if (q >= 32768.0f) return 0x7FFF;
  // NaN lands on the floor like the most negative inputs.
  return int16_t((q > -32768.0f ? q : -32768.0f) + 0.5f);
}

// The factor maps 0x7FFF to about 1.0, while FloatToStored16 scales by 32768: a stored 0.5 is
// 16384 and reads back as about 0.500015.
float Stored16ToFloat(int16_t s) { return float(s) * 3.0518509e-5f; }

void CircWrite(void* buf, int32_t length, int32_t* index, int32_t step, const void* src, int32_t srcStride,
               int32_t n) {
  // Elements are copied as raw 32-bit words without conversion, so buffer and source must share
  // one format.
  auto* words = static_cast<uint32_t*>(buf);
  const auto* in = static_cast<const uint32_t*>(src);
  CircWalk(length, index, step, n, [&](int32_t i, int32_t p) { words[p] = in[int64_t(i) * srcStride]; });
}

void CircRead(const void* buf, int32_t length, int32_t* index, int32_t step, void* dst, int32_t dstStride,
              int32_t n) {
  const auto* words = static_cast<const uint32_t*>(buf);
  auto* out = static_cast<uint32_t*>(dst);
  CircWalk(length, index, step, n, [&](int32_t i, int32_t p) { out[int64_t(i) * dstStride] = words[p]; });
}

void CircReadWrap(const void* buf, int32_t length, int32_t* index, int32_t step, void** dst, void* dstBase,
                  int32_t dstLength, int32_t dstStep, int32_t n) {
  // The source index does not move in this case either.
  if (dstLength < 1) return;
  const auto* words = static_cast<const uint32_t*>(buf);
  auto* base = static_cast<uint32_t*>(dstBase);
  // The destination pointer is turned into a word offset from dstBase and reduced, so it must
  // point into the same array as dstBase.
  int32_t offset = IntoRange(int32_t(static_cast<uint32_t*>(*dst) - base), dstLength);
  dstStep = IntoRange(dstStep, dstLength);
  CircWalk(length, index, step, n, [&](int32_t, int32_t p) {
    base[offset] = words[p];
    offset += dstStep;
    // Reaching or passing the end restarts at dstBase itself: with dstLength 8 and a step of 3 the
    // offsets run 0, 3, 6, 0.
    if (offset >= dstLength) offset = 0;
  });
  // The caller's pointer moves only if the walk ran, in step with the index.
  if (length >= 1) *dst = base + offset;
}

void CircAccumulate(float* buf, int32_t length, int32_t* index, int32_t step, const float* src, int32_t srcStride,
                    int32_t n) {
  // Elements are added one after another, so a walk longer than the buffer adds again to the same
  // words: length 4, step 1 and n = 6 hit two positions twice.
  CircWalk(length, index, step, n, [&](int32_t i, int32_t p) { buf[p] += src[int64_t(i) * srcStride]; });
}

void CircAccumulateFract(int32_t* buf, int32_t length, int32_t* index, int32_t step, const int32_t* src,
                         int32_t srcStride, int32_t n) {
  // Saturation follows each addition, so with repeated visits the order of the elements can change
  // the result.
  CircWalk(length, index, step, n,
           [&](int32_t i, int32_t p) { buf[p] = SaturatingAdd(buf[p], src[int64_t(i) * srcStride]); });
}

void CircFill(float* buf, int32_t length, int32_t* index, int32_t step, float value, int32_t n) {
  CircWalk(length, index, step, n, [&](int32_t, int32_t p) { buf[p] = value; });
}

void CircFillInt(int32_t* buf, int32_t length, int32_t* index, int32_t step, int32_t value, int32_t n) {
  CircWalk(length, index, step, n, [&](int32_t, int32_t p) { buf[p] = value; });
}

void CircWriteFract16(int16_t* buf16, int32_t length, int32_t* index, int32_t step, const int32_t* src,
                      int32_t srcStride, int32_t n) {
  CircWalk(length, index, step, n,
           [&](int32_t i, int32_t p) { buf16[p] = Fract32ToStored16(src[int64_t(i) * srcStride]); });
}

void DelayLine16Fract(int16_t* buf16, int32_t length, int32_t* writeIndex, int32_t* readIndex, const int32_t* src,
                      int32_t* dst, int32_t n) {
  DelayWalk(length, writeIndex, readIndex, n, [&](int32_t i, int32_t w, int32_t r) {
    buf16[w] = Fract32ToStored16(src[i]);
    // The stored word becomes the upper half, with the low 16 bits zero. Going through uint16_t
    // prevents sign extension: 0x8000 becomes 0x80000000.
    dst[i] = int32_t(uint32_t(uint16_t(buf16[r])) << 16);
  });
}

void DelayLine16(int16_t* buf16, int32_t length, int32_t* writeIndex, int32_t* readIndex, const float* src,
                 float* dst, int32_t n) {
  DelayWalk(length, writeIndex, readIndex, n, [&](int32_t i, int32_t w, int32_t r) {
    buf16[w] = FloatToStored16(src[i]);
    dst[i] = Stored16ToFloat(buf16[r]);
  });
}

void MultiTapDelay(const int32_t* delays, float* dst, const float* gains, int32_t taps, int32_t n, int32_t start,
                   int32_t length, const float* buf) {
  if (length < 1) return;
  // Each tap serves up to eight consecutive outputs before the next tap is taken, so its delay is
  // reduced once per group.
  constexpr int32_t kGroup = 8;
  int32_t position = IntoRange(start, length);
  for (int32_t o = 0; o < n; o += kGroup) {
    // The last group may be partial: only the outputs asked for are written.
    const int32_t count = n - o < kGroup ? n - o : kGroup;
    float acc[kGroup] = {};
    for (int32_t t = 0; t < taps; ++t) {
      int32_t p = position - IntoRange(delays[t], length);
      if (p < 0) p += length;
      const float gain = gains[t];
      for (int32_t k = 0; k < count; ++k) {
        // Each output adds its taps in list order with one rounding per tap, so reordering the
        // taps can change the low bits.
        acc[k] = std::fma(gain, buf[p], acc[k]);
        if (++p == length) p = 0;
      }
    }
    for (int32_t k = 0; k < count; ++k) dst[o + k] = acc[k];
    // The sum is formed in 64 bits because it may pass int32, and the remainder copes with buffers
    // shorter than a group: position 4 plus 8 in a buffer of 5 gives 2.
    position = int32_t((int64_t(position) + count) % length);
  }
}

int32_t MultiTapDelay16Fract(const int32_t* delays, int32_t* dst, const int16_t* gains, int32_t taps, int32_t n,
                             int32_t start, int32_t length, const int16_t* buf16, int32_t shift) {
  // Doubling the product of two Q15 words gives Q31. Two inputs of -32768 give 2^31, which needs
  // the 64-bit product.
  return MultiTapFixed(delays, dst, taps, n, start, length, shift,
                       [&](int32_t p, int32_t t) { return int64_t(buf16[p]) * gains[t] * 2; });
}

int32_t MultiTapDelayFract(const int32_t* delays, int32_t* dst, const int32_t* gains, int32_t taps, int32_t n,
                           int32_t start, int32_t length, const int32_t* buf, int32_t shift) {
  // Q31Mul brings each product back to Q31 before summing, so both fixed-point kernels apply shift
  // to sums of the same scale.
  return MultiTapFixed(delays, dst, taps, n, start, length, shift,
                       [&](int32_t p, int32_t t) { return int64_t(Q31Mul(buf[p], gains[t])); });
}

}  // namespace velmora::dsp
