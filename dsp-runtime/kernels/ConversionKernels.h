#pragma once
// Conversions between float, fract32 (Q1.31) and int32, and between linear values and
// decibels: exact float forms on logf/expf, fast float forms on two shared polynomials, and
// fixed-point forms in Q8.24 (decibels and gains up to 128) and Q9.23.
//
// Counts of 0 or less write nothing; a destination may equal its source.

#include <bit>
#include <cstdint>

namespace velmora::dsp {

// log2(m) for a mantissa m in [0.5, 1): ((L0 m + L1) m + L2) m + L3, each step rounded.
inline constexpr float LOG2_POLY[4] = {
    std::bit_cast<float>(0x3F9DA1A8u), std::bit_cast<float>(0xC083CAF5u), std::bit_cast<float>(0x40C0B3FBu),
    std::bit_cast<float>(0xC04892E0u)};
// 2^f for f in [0, 1), Horner from P0 to P5. Its value at f = 0 is 0.99629, not 1; the fast
// kernels keep that.
inline constexpr float POW2_POLY[6] = {
    std::bit_cast<float>(0x3B784D61u), std::bit_cast<float>(0xBA8B46C2u), std::bit_cast<float>(0x3D9FFACDu),
    std::bit_cast<float>(0x3E5B8D48u), std::bit_cast<float>(0x3F355DCAu), std::bit_cast<float>(0x3F7F0CD9u)};

inline constexpr float DB20_PER_LN = std::bit_cast<float>(0x410AF967u);       // 20 / ln 10
inline constexpr float DB10_PER_LN = std::bit_cast<float>(0x408AF967u);       // 10 / ln 10
inline constexpr float DB20_PER_OCTAVE = std::bit_cast<float>(0x40C0A8C1u);   // 20 log10 2
inline constexpr float DB10_PER_OCTAVE = std::bit_cast<float>(0x4040A8C1u);   // 10 log10 2
inline constexpr float LN_PER_DB20 = 0.115129255f;                            // ln 10 / 20
inline constexpr float OCTAVES_PER_DB20 = std::bit_cast<float>(0x3E2A152Du);  // log2(10) / 20
inline constexpr float OCTAVES_PER_DB10 = std::bit_cast<float>(0x3EAA152Du);  // log2(10) / 10
// 20 log10 and 10 log10 of the smallest normal float, 2^-126: what zero maps to.
inline constexpr float DB20_FLOOR = std::bit_cast<float>(0xC43DA61Eu);  // -758.5956
inline constexpr float DB10_FLOOR = std::bit_cast<float>(0xC3BDA61Eu);  // -379.2978

inline constexpr float Log2Polynomial(float m) {
  return ((LOG2_POLY[0] * m + LOG2_POLY[1]) * m + LOG2_POLY[2]) * m + LOG2_POLY[3];
}
inline constexpr float Pow2Polynomial(float f) {
  float p = POW2_POLY[0];
  for (int k = 1; k < 6; ++k) p = p * f + POW2_POLY[k];
  return p;
}

// x x 2^31 truncated toward zero and saturated; NaN gives 0.
void VecFloatToFract(const float* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);
// w / 2^31, rounded to nearest.
void VecFractToFloat(const int32_t* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// Rounds half away from zero in single precision, saturating to +-0x7FFFFFFF; NaN gives 0.
void VecFloatToInt(const float* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);
void VecIntToFloat(const int32_t* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t n);
// fract32 <-> int32 is the word unchanged.
void VecCopyWord32(const void* src, int32_t srcStride, void* dst, int32_t dstStride, int32_t n);

// 20 log10|x| by logf; zero, subnormals and NaN give DB20_FLOOR.
void VecDb20(const float* src, float* dst, int32_t n);
// 20 log10|x| from the exponent and LOG2_POLY, within 0.01 dB; zero, subnormals and NaN give
// about -758.6.
void VecDb20Approx(const float* src, float* dst, int32_t n);
// 10^(x / 20) by expf.
void VecUndb20(const float* src, float* dst, int32_t n);
// 10^(x / 20) from POW2_POLY and the exponent, within 0.05 dB (0.99629 at 0 dB). Results
// beyond the float range are infinity or zero; NaN gives 0.
void VecUndb20Approx(const float* src, float* dst, int32_t n);

// 20 log10 of X = (x / 2^31) x 2^(inBits - 1), written as 20 log10(X) x 2^(1 - outShift) in
// Q1.31 (outShift 14: dB x 2^18). Inputs are levels, x >= 0.
void VecLog2Fract(const int32_t* src, int32_t* dst, int32_t n, int32_t inBits, int32_t outShift);
// 10^(dB / 20) for Q8.24 decibels, as a Q8.24 gain saturating at 0x7FFFFFFF (above 42.1 dB).
void VecPow2Fract(const int32_t* src, int32_t* dst, int32_t n);
// log10 of a Q9.23 word's magnitude, in Q9.23 (within 4.1e-4); 0 gives 0x80000000.
void VecLog10Fract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t n);

}  // namespace velmora::dsp
