// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/ConversionKernels.h"

#include <cmath>
#include <limits>

#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/kernels/ElementWise.h"

namespace velmora::dsp {

using elementwise::SMALLEST_NORMAL;
using elementwise::TruncateSaturated;
using elementwise::TWO_POW_31;
using elementwise::Unary;

namespace {

// Where the fast decibel kernel clamps zero and subnormals: just above 2^-126.
constexpr float DB_APPROX_LOWEST = std::bit_cast<float>(0x00800028u);
constexpr float LARGEST = std::numeric_limits<float>::max();

// 2^e for |e| <= 126, built in the exponent field.
float powerOfTwo(int32_t e) { return std::bit_cast<float>(uint32_t(e + 127) << 23); }

int32_t log2Fract(int32_t x, int32_t inBits, int32_t outShift) {
  // Polynomial in the normalised mantissa plus e x 20 log10(2) / 64, all scaled by 2^-5.
  constexpr int32_t C0 = int32_t(0xD9E66F9Du) >> 5, C1 = 0x0C0A8C0F >> 5, C2 = 0x49CD9D6B >> 5,
                    C3 = int32_t(0xCCF5C2B5u) >> 5, C4 = 0x0F563115 >> 5;
  const int32_t k = RedundantSignBits(x);
  const int32_t m = x == 0 ? 0 : int32_t(uint32_t(x) << k);
  const int16_t e = int16_t(inBits - 1 - k);
  int32_t acc = SaturateFract32(int64_t(e) * C1 + C0);
  acc = SaturateFract32(int64_t(acc) + Q31Mul(m, C2));
  const int32_t m2 = Q31Mul(m, m);
  acc = SaturateFract32(int64_t(acc) + Q31Mul(m2, C3));
  const int32_t m3 = Q31Mul(m, m2);
  acc = SaturateFract32(int64_t(acc) + Q31Mul(m3, C4));
  return PostShift(acc, int16_t(12 - outShift));  // acc is 20 log10(X) / 2048
}

int32_t pow2Fract(int32_t w) {
  const int32_t t = Q31Mul(w, 0x002A854B);  // log2 of the gain, 17 fraction bits
  const int32_t octaves = t * 128;          // Q8.24; |t| < 2^22, so no overflow
  const int32_t i = octaves >> 24;
  const int32_t f = octaves & 0x00FFFFFF;
  const int32_t f2 = Q31Mul(f, f) * 128;
  const int32_t f3 = Q31Mul(f, f2) * 128;
  int32_t p = SaturateFract32(int64_t(0x00FFFFFE) + Q31Mul(f, 0x00B225F0) * 128);
  p = SaturateFract32(int64_t(p) + Q31Mul(f2, 0x003990C0) * 128);
  p = SaturateFract32(int64_t(p) + Q31Mul(f3, 0x00144951) * 128);
  if (i >= 8) return FRACT32_MAX;
  return PostShift(p, int16_t(i));
}

int32_t log10Fract(int32_t w) {
  if (w == 0) return FRACT32_MIN;
  // 0x80000000 has no int32 magnitude; the largest one stands in for it.
  const uint32_t a = w == FRACT32_MIN ? uint32_t(FRACT32_MAX) : uint32_t(w < 0 ? -w : w);
  const int32_t j = std::countl_zero(a) - 1;
  const int32_t m = int32_t(a << j);  // bit 30 set
  const int32_t g = int32_t(uint32_t(Q31Mul(m, 0x04ED0D44)) + 0xEF86A157u);
  const int32_t l = int32_t(0x18167F57u + uint32_t(Q31Mul(m, g)));
  // log2(w / 2^23) in Q6.26; 0x20000000 adds the 8 of the Q9.23 input.
  const int32_t log2 = int32_t(uint32_t(Q31Mul(m, l)) + 0xF376D202u - uint32_t(j) * (1u << 26) + 0x20000000u);
  return int32_t((int64_t(log2) * 80807124) >> 31);  // x log10(2) in Q4.28
}

}  // namespace

void VecFloatToFract(const float* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](float x) { return TruncateSaturated(x * TWO_POW_31); });
}

void VecFractToFloat(const int32_t* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](int32_t w) { return float(w) * (1.0f / TWO_POW_31); });
}

void VecFloatToInt(const float* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](float x) {
    // The negation follows the conversion: -3e9 gives -0x7FFFFFFF.
    return x >= 0.0f ? TruncateSaturated(std::floor(x + 0.5f)) : -TruncateSaturated(std::floor(0.5f - x));
  });
}

void VecIntToFloat(const int32_t* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, [](int32_t w) { return float(w); });
}

void VecCopyWord32(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n) {
  VecCopy(src, srcStride, dst, dstStride, n);
}

void VecDb20(const float* src, float* dst, int32_t n) {
  Unary(src, 1, dst, 1, n, [](float x) {
    const float a = std::fabs(x);
    return a >= SMALLEST_NORMAL ? std::log(a) * DB20_PER_LN : DB20_FLOOR;
  });
}

void VecDb20Approx(const float* src, float* dst, int32_t n) {
  Unary(src, 1, dst, 1, n, [](float x) {
    float a = std::fabs(x);
    a = a > DB_APPROX_LOWEST ? a : DB_APPROX_LOWEST;  // zero, subnormals and NaN
    a = a < LARGEST ? a : LARGEST;                    // infinity
    const uint32_t bits = std::bit_cast<uint32_t>(a);
    const float mantissa = std::bit_cast<float>((bits & 0x807FFFFFu) | 0x3F000000u);  // [0.5, 1)
    const float exponent = float(int32_t((bits >> 23) & 0xFF) - 126);
    return (Log2Polynomial(mantissa) + exponent) * DB20_PER_OCTAVE;
  });
}

void VecUndb20(const float* src, float* dst, int32_t n) {
  Unary(src, 1, dst, 1, n, [](float x) { return std::exp(x * LN_PER_DB20); });
}

void VecUndb20Approx(const float* src, float* dst, int32_t n) {
  Unary(src, 1, dst, 1, n, [](float x) {
    float t = x * OCTAVES_PER_DB20;
    // Beyond +-160 octaves every result is infinity or zero already; NaN goes to zero.
    t = t > -160.0f ? t : -160.0f;
    t = t < 160.0f ? t : 160.0f;
    const float whole = std::floor(t);
    const float p = Pow2Polynomial(t - whole);
    // p x 2^i in two exact steps of at most 2^80 each, so that only the last one rounds.
    const int32_t i = int32_t(whole);
    const int32_t half = i >> 1;
    return p * powerOfTwo(half) * powerOfTwo(i - half);
  });
}

void VecLog2Fract(const int32_t* src, int32_t* dst, int32_t n, int32_t inBits, int32_t outShift) {
  Unary(src, 1, dst, 1, n, [inBits, outShift](int32_t x) { return log2Fract(x, inBits, outShift); });
}

void VecPow2Fract(const int32_t* src, int32_t* dst, int32_t n) { Unary(src, 1, dst, 1, n, pow2Fract); }

void VecLog10Fract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n) {
  Unary(src, srcStride, dst, dstStride, n, log10Fract);
}

}  // namespace velmora::dsp
