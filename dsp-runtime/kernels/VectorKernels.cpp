// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/VectorKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dsp-runtime/kernels/ElementWise.h"

namespace velmora::dsp {

using elementwise::SETTLED_DISTANCE;
using std::ptrdiff_t;

namespace {

// The comparison is strict and false for NaN, so a NaN gain or target takes the glide path rather
// than the constant-gain shortcut.
bool settled(float target, float gain) { return std::fabs(target - gain) < SETTLED_DISTANCE; }

}  // namespace

// Rounds to the nearest step, halves away from zero, and saturates outside [-1, 1). NaN fails both
// range tests and must be caught before the cast, which is undefined for it. The largest float
// below 1 scales to 2^31 - 128, so the cast still fits after the rounding step.
int32_t FloatToFract32(float x) {
  if (x < -1.0f) return FRACT32_MIN;
  if (x >= 1.0f) return FRACT32_MAX;
  if (std::isnan(x)) return 0;
  float y = x * 2147483648.0f;
  y = y > 0.0f ? y + 0.5f : y - 0.5f;
  return int32_t(y);
}

// For a finite nonzero gain, frexp leaves a mantissa of magnitude 0.5 up to but not including 1,
// so FloatToFract32 never saturates here. A gain of 3.0 becomes 0.75 x 2^2, returned as 1610612736
// and exponent 2; zero gives 0 and 0.
Fract32Gain SplitFract32Gain(float gain) {
  int exponent = 0;
  const float mantissa = std::frexp(gain, &exponent);
  return {FloatToFract32(mantissa), int16_t(exponent)};
}

void VecCopy(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n) {
  if (n <= 0 || (src == dst && srcStride == dstStride)) return;
  auto* s = static_cast<const uint32_t*>(src);
  auto* d = static_cast<uint32_t*>(dst);
  if (srcStride == 1 && dstStride == 1) {
    std::memmove(d, s, size_t(n) * 4);
    return;
  }
  for (int32_t i = 0; i < n; ++i) d[ptrdiff_t(i) * dstStride] = s[ptrdiff_t(i) * srcStride];
}

void VecCopy2Ch(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n) {
  if (n <= 0 || (src == dst && srcStride == dstStride)) return;
  const auto* s = static_cast<const char*>(src);
  auto* d = static_cast<char*>(dst);
  // Word pairs that cannot overlap move as one 64-bit unit each (complex points between wires
  // and transforms); anything else goes word by word, first words before second words.
  const auto span = [n](const char* p, int32_t stride) {
    // Byte offset of the last pair, negative for a negative stride, hence the min and max below;
    // the extra 8 covers that pair's own two words. With n = 3, stride 2 spans [p, p + 24) and
    // stride -2 spans [p - 16, p + 8).
    const ptrdiff_t last = ptrdiff_t(n - 1) * stride * 4;
    const auto at = reinterpret_cast<uintptr_t>(p);
    return std::pair{at + std::min<ptrdiff_t>(last, 0), at + std::max<ptrdiff_t>(last, 0) + 8};
  };
  const auto [s0, s1] = span(s, srcStride);
  const auto [d0, d1] = span(d, dstStride);
  // The ranges are half-open, so buffers that merely touch still count as disjoint.
  if (s1 <= d0 || d1 <= s0) {
    const ptrdiff_t ss = ptrdiff_t(srcStride) * 4, ds = ptrdiff_t(dstStride) * 4;
    for (int32_t i = 0; i < n; ++i) std::memcpy(d + i * ds, s + i * ss, 8);
    return;
  }
  VecCopy(src, srcStride, dst, dstStride, n);
  VecCopy(s + 4, srcStride, d + 4, dstStride, n);
}

void VecFill(float* dst, int32_t stride, int32_t n, float value) {
  VecFillWord(dst, stride, std::bit_cast<uint32_t>(value), n);
}

void VecFillWord(void* dst, int32_t stride, uint32_t value, int32_t n) {
  auto* d = static_cast<uint32_t*>(dst);
  if (n <= 0) return;
  if (stride == 1) {
    std::fill_n(d, n, value);
    return;
  }
  for (int32_t i = 0; i < n; ++i) d[ptrdiff_t(i) * stride] = value;
}

void VecScale(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, int32_t n) {
  if (srcStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = src[i] * gain;
    return;
  }
  for (int32_t i = 0; i < n; ++i) dst[ptrdiff_t(i) * dstStride] = src[ptrdiff_t(i) * srcStride] * gain;
}

void VecScaleFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t gain,
                   int16_t shift, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    dst[ptrdiff_t(i) * dstStride] = PostShift(Q31Mul(src[ptrdiff_t(i) * srcStride], gain), shift);
  }
}

void VecMac(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float gain, int32_t n) {
  if (srcStride == 1 && dstStride == 1) {
    for (int32_t i = 0; i < n; ++i) dst[i] = std::fma(src[i], gain, dst[i]);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    float& d = dst[ptrdiff_t(i) * dstStride];
    d = std::fma(src[ptrdiff_t(i) * srcStride], gain, d);
  }
}

void VecScaleSmooth(const float* src, int32_t srcStride, float* dst, int32_t dstStride, float target, float coeff,
                    float* gain, int32_t n) {
  if (n <= 0) return;
  float g = *gain;
  // The stored gain is left as it is, not snapped to the target, so a remaining difference below
  // the threshold persists across calls.
  if (settled(target, g)) {
    VecScale(src, srcStride, dst, dstStride, g, n);
    return;
  }
  *gain = elementwise::GlideFloat(g, target, coeff, n, [&](ptrdiff_t i, float gi) {
    dst[i * dstStride] = src[i * srcStride] * gi;
  });
}

void VecScaleSmoothFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t* gain,
                         int32_t target, int16_t shift, int32_t coeff, int32_t n) {
  // Returning here keeps *gain untouched. Unlike the float glide there is no settled shortcut, so
  // the gain recursion runs on every call with elements.
  if (n <= 0) return;
  *gain = elementwise::GlideFract(*gain, target, coeff, n, [&](ptrdiff_t i, int32_t g) {
    dst[i * dstStride] = PostShift(Q31Mul(src[i * srcStride], g), shift);
  });
}

void VecScaleSmoothInterleaved(const float* src, float* dst, int32_t channels, float* gain, float target,
                               float coeff, int32_t frames) {
  if (frames <= 0 || channels <= 0) return;
  float g = *gain;
  if (settled(target, g)) {
    VecScale(src, 1, dst, 1, g, channels * frames);
    return;
  }
  const float k = coeff * target;
  const float d = 1.0f - coeff;
  for (int32_t f = 0; f < frames; ++f) {
    // The gain moves once per frame, before the frame is scaled, so its channels share one value.
    // From g = 0 with target 1 and coeff 0.25, the first two frames use 0.25 and 0.4375.
    g = std::fma(g, d, k);
    const ptrdiff_t base = ptrdiff_t(f) * channels;
    for (int32_t c = 0; c < channels; ++c) dst[base + c] = src[base + c] * g;
  }
  *gain = g;
}

void ScaleSmoothSegments(const float* src, float* dst, int32_t channels, float* gain, float coeff,
                         const float* targets, int32_t segments, int32_t frames) {
  if (segments <= 0) return;
  // Integer division: 10 frames in 4 segments give length 2, and the last 2 frames are not
  // written. With more segments than frames the length is 0 and the gain stays put.
  const int32_t length = frames / segments;
  for (int32_t j = 0; j < segments; ++j) {
    const ptrdiff_t offset = ptrdiff_t(j) * length * channels;
    // The shared gain pointer carries the glide across boundaries: each segment starts from the
    // gain the previous one reached.
    VecScaleSmoothInterleaved(src + offset, dst + offset, channels, gain, targets[j], coeff, length);
  }
}

void ScaleSmoothPerChannelFract(const int32_t* src, int32_t* dst, int32_t channels, int32_t* gain, int32_t target,
                                int16_t shift, int32_t coeff, int32_t frames) {
  if (frames <= 0 || channels <= 0) return;
  const int32_t initial = *gain;
  int32_t g = initial;
  for (int32_t c = 0; c < channels; ++c) {
    // Each channel restarts from the same gain and so repeats the same trajectory; without this,
    // channel 1 would begin where channel 0 ended. The last channel's final gain therefore serves
    // for them all.
    g = initial;
    VecScaleSmoothFract(src + c, channels, dst + c, channels, &g, target, shift, coeff, frames);
  }
  *gain = g;
}

void VecRampToTarget(float* dst, float* state, int32_t n, float target, float coeff) {
  if (n <= 0) return;
  const float k = coeff * target;
  const float d = 1.0f - coeff;
  float g = *state;
  for (int32_t i = 0; i < n; ++i) {
    g = std::fma(g, d, k);
    dst[i] = g;
  }
  *state = g;
}

float TimeConstantToCoeff(int32_t samplesPerUpdate, float tauMs, float sampleRate) {
  const float n = float(samplesPerUpdate);
  // Catches time constants shorter than a tenth of an update, including a zero tauMs, which would
  // otherwise divide by zero below.
  if (tauMs * sampleRate < n * 100.0f) return 1.0f;
  // The exponent is minus one over the updates per time constant. At 48000 Hz, 32 samples per
  // update and 10 ms, that is 1500 updates per second, or 15 per time constant, giving 1 -
  // exp(-1/15), about 0.0645.
  return 1.0f - std::exp(-1000.0f / ((sampleRate / n) * tauMs));
}

}  // namespace velmora::dsp
