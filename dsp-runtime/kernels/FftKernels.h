#pragma once
// The library's own transforms, in place on interleaved complex data (word 2k = real part of
// point k, word 2k + 1 = imaginary part): the fixed-point FFT with a block exponent, the float
// radix-2 FFT and its packed real-signal step. Stateless; nothing is allocated.

#include <cstdint>

namespace velmora::dsp {

// Twiddles of a 1024-point transform over half a circle: entry k = cos / sin(2 pi k / 1024) x 2^31,
// truncated toward zero and saturated to 0x7FFFFFFF.
inline constexpr int32_t FFT_FRACT_TABLE_SIZE = 512;
extern const int32_t* const FftCosTableFract;
extern const int32_t* const FftSinTableFract;
// Entry k = the 10-bit bit reversal of k + 1 (256 entries).
extern const int16_t* const FftBitReverseTable;

// Number of bits after the sign bit that equal it (31 for 0 and -1), capped at limit.
int32_t CountSignBitsFract(int32_t x, int32_t limit);
// If headroom < needed, shifts every word right arithmetically by needed - headroom (at most 31)
// and returns that count; otherwise returns 0 and changes nothing.
int32_t BlockShiftRightFract(int32_t* data, int32_t words, int32_t headroom, int32_t needed);
// a*b + c*d (subtract false) or a*b - c*d in Q31 from 16-bit partial products: the low x low
// products are dropped, no rounding, no saturation (wrapping 32-bit sums).
int32_t MulPairFract(int32_t a, int32_t b, int32_t c, int32_t d, bool subtract);

// Puts the N = words / 2 complex points into bit-reversed order; N outside 4 ... 1024 (or not a
// power of two) leaves the data unchanged.
void FftFractBitReverse(int32_t* data, int32_t words);
// Forward decimation-in-time FFT of bit-reversed input with block floating point: the output
// equals DFT(input) / 2^E, E being the result. N must be a power of two in 1 ... 1024; other sizes
// return 0 and change nothing.
int16_t FftFract(int32_t n, int32_t* data, const int32_t* cosTable, const int32_t* sinTable);
// FftFract with the library's tables.
int16_t FftFractScaled(int32_t* data, int32_t n);

// Complex radix-2 FFT of N points (a power of two) in single precision; sign +1 forward
// (e^-j), -1 inverse scaled by 1/N. Other N or signs change nothing.
void FftFloat(float* data, int32_t n, int32_t sign);
// Real FFT of n samples (a power of two >= 4) through an n/2-point FftFloat. Forward (sign +1)
// gives the packed half spectrum: word 0 = X[0], word 1 = X[n/2] (both real), words 2k, 2k + 1 =
// X[k] for 0 < k < n/2, unscaled. Any other sign takes that layout back to the n samples.
void RealFftPostProcess(float* data, int32_t n, int32_t sign);

}  // namespace velmora::dsp
