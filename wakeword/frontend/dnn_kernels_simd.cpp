// The accelerated dot products: NEON on ARM, SSE4.1 on x86 (the unit the probe reports as
// "sse4_1"), the plain kernels elsewhere. The float body keeps the NEON lane order on both:
// two four-lane accumulators, each product rounded before it is added (never fused), the
// lanes added pairwise, then a float tail, so both give the same bits for normal products.
// Built with -ffp-contract=off, and with -msse4.1 on x86 (this file only).

#include <cstdint>

#include "wakeword/frontend/dnn_internal.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#define WWE_DNN_NEON 1
#elif defined(__SSE4_1__)
#include <smmintrin.h>
#define WWE_DNN_SSE 1
#endif

namespace {

// Scalar lead-in up to the 16-byte boundary of x (at most 7 elements), so the vector loads of
// the activations are aligned; the wrapped sum does not depend on where the steps start.
uint32_t leadIn(const int16_t* x, uint32_t n) {
  uint32_t misaligned = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(x) & 15u) / 2u;
  uint32_t lead = misaligned == 0 ? 0 : 8 - misaligned;
  return lead < n ? lead : n;
}

uint32_t scalarSum(const int16_t* x, const int8_t* w, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return sum;
}

}  // namespace

extern "C" {

#if defined(WWE_DNN_NEON)

int32_t dotS16S8Neon(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale) {
  uint32_t k = leadIn(x, n);
  uint32_t sum = scalarSum(x, w, k);
  int32x4_t low = vdupq_n_s32(0);
  int32x4_t high = vdupq_n_s32(0);
  for (; k + 16 <= n; k += 16) {
    int8x16_t weights = vld1q_s8(w + k);
    int16x8_t w0 = vmovl_s8(vget_low_s8(weights));
    int16x8_t w1 = vmovl_s8(vget_high_s8(weights));
    int16x8_t x0 = vld1q_s16(x + k);
    int16x8_t x1 = vld1q_s16(x + k + 8);
    low = vmlal_s16(low, vget_low_s16(x0), vget_low_s16(w0));
    high = vmlal_s16(high, vget_high_s16(x0), vget_high_s16(w0));
    low = vmlal_s16(low, vget_low_s16(x1), vget_low_s16(w1));
    high = vmlal_s16(high, vget_high_s16(x1), vget_high_s16(w1));
  }
  // Lane arithmetic wraps exactly like the scalar sum.
  uint32x4_t lanes = vaddq_u32(vreinterpretq_u32_s32(low), vreinterpretq_u32_s32(high));
  sum += vgetq_lane_u32(lanes, 0) + vgetq_lane_u32(lanes, 1) + vgetq_lane_u32(lanes, 2) +
         vgetq_lane_u32(lanes, 3);
  sum += scalarSum(x + k, w + k, n - k);
  return wwe::dnn::scaleSum(static_cast<int32_t>(sum), scale);
}

float dotF32Neon(const float* x, const float* w, uint32_t n) {
  float32x4_t a0 = vdupq_n_f32(0.0f);
  float32x4_t a1 = vdupq_n_f32(0.0f);
  uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    a0 = vaddq_f32(a0, vmulq_f32(vld1q_f32(x + k), vld1q_f32(w + k)));
    a1 = vaddq_f32(a1, vmulq_f32(vld1q_f32(x + k + 4), vld1q_f32(w + k + 4)));
  }
  float32x4_t both = vaddq_f32(a0, a1);
  float32x2_t pairs = vpadd_f32(vget_low_f32(both), vget_high_f32(both));
  float sum = vget_lane_f32(pairs, 0) + vget_lane_f32(pairs, 1);
  for (; k < n; ++k) sum = sum + x[k] * w[k];
  return sum;
}

#elif defined(WWE_DNN_SSE)

namespace {

// 16 products of x[0..15] and w[0..15], summed in pairs into four 32-bit lanes. A pair of
// products never exceeds 2^23, so only the lane sums wrap, exactly like the scalar sum.
inline __m128i step16(const int16_t* x, const int8_t* w) {
  __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  __m128i w0 = _mm_cvtepi8_epi16(weights);
  __m128i w1 = _mm_cvtepi8_epi16(_mm_srli_si128(weights, 8));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
  __m128i x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(x + 8));
  return _mm_add_epi32(_mm_madd_epi16(x0, w0), _mm_madd_epi16(x1, w1));
}

}  // namespace

int32_t dotS16S8Neon(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale) {
  uint32_t k = leadIn(x, n);
  uint32_t sum = scalarSum(x, w, k);
  __m128i a0 = _mm_setzero_si128();
  __m128i a1 = _mm_setzero_si128();
  // Two independent chains hide the latency of the multiply-add.
  for (; k + 32 <= n; k += 32) {
    a0 = _mm_add_epi32(a0, step16(x + k, w + k));
    a1 = _mm_add_epi32(a1, step16(x + k + 16, w + k + 16));
  }
  for (; k + 16 <= n; k += 16) a0 = _mm_add_epi32(a0, step16(x + k, w + k));
  __m128i lanes = _mm_add_epi32(a0, a1);
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(lanes));
  sum += scalarSum(x + k, w + k, n - k);
  return wwe::dnn::scaleSum(static_cast<int32_t>(sum), scale);
}

float dotF32Neon(const float* x, const float* w, uint32_t n) {
  __m128 a0 = _mm_setzero_ps();
  __m128 a1 = _mm_setzero_ps();
  uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + k), _mm_loadu_ps(w + k)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + k + 4), _mm_loadu_ps(w + k + 4)));
  }
  // Lanes as NEON's pairwise add takes them: (l0 + l1) + (l2 + l3).
  alignas(16) float lane[4];
  _mm_store_ps(lane, _mm_add_ps(a0, a1));
  float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (; k < n; ++k) sum = sum + x[k] * w[k];
  return sum;
}

#else

int32_t dotS16S8Neon(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale) {
  return dotS16S8(x, w, n, scale);
}

float dotF32Neon(const float* x, const float* w, uint32_t n) { return dotF32(x, w, n); }

#endif

}  // extern "C"
