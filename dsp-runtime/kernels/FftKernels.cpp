/*
 * Runs in-place Fourier transforms on interleaved complex words, in fixed point with a block
 * exponent and in float. The fixed-point path takes two calls: FftFractBitReverse reorders the
 * points, then FftFractScaled or FftFract runs the butterflies, shifting the whole block down when
 * a stage could overflow and returning the total shift. FftFloat reorders its own input, and
 * RealFftPostProcess wraps a half-length FftFloat for real signals. The only shared state is a
 * constant table set built during static initialisation.
 */
#include "dsp-runtime/kernels/FftKernels.h"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp {
namespace {

constexpr int32_t kMaxFractPoints = 1024;
constexpr int32_t kBitReverseEntries = 256;

struct FractTables {
  std::array<int32_t, FFT_FRACT_TABLE_SIZE> cos{};
  std::array<int32_t, FFT_FRACT_TABLE_SIZE> sin{};
  std::array<int16_t, kBitReverseEntries> bitReverse{};
};

// cos(0) = 1 scales to 2^31, one past the int32 range, so the top is clamped; -1 scales to -2^31,
// which fits.
int32_t TruncatedQ31(double v) {
  const double scaled = std::trunc(v * 2147483648.0);
  return scaled >= 2147483647.0 ? INT32_MAX : int32_t(scaled);
}

uint32_t BitReverse(uint32_t k, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1u) << (bits - 1 - b);
  return r;
}

FractTables MakeTables() {
  FractTables t;
  const double pi = std::acos(-1.0);
  for (int k = 0; k < FFT_FRACT_TABLE_SIZE; ++k) {
    t.cos[k] = TruncatedQ31(std::cos(2.0 * pi * k / kMaxFractPoints));
    t.sin[k] = TruncatedQ31(std::sin(2.0 * pi * k / kMaxFractPoints));
  }
  // Exact zeros where the double argument leaves a residue.
  t.cos[256] = 0;
  t.sin[0] = 0;
  for (int k = 0; k < kBitReverseEntries; ++k) t.bitReverse[k] = int16_t(BitReverse(uint32_t(k + 1), 10));
  return t;
}

// The exported pointers below alias these arrays, so the object must stay const and live as long
// as the program.
const FractTables kTables = MakeTables();

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Minimum over all words of the sign-bit count, from the limit 31: the count of a word is the
// leading zeros of x ^ (x >> 31) minus one, so one OR over the vector gives the minimum.
int32_t HeadroomFract(const int32_t* data, int32_t words) {
  // A word and its complement fold to the same pattern, so -1 adds no bits. For {0x10000000, -1}
  // the OR has 3 leading zeros and the headroom is 2; an all-zero block gives 31.
  uint32_t bits = 0;
  for (int32_t i = 0; i < words; ++i) bits |= uint32_t(data[i] ^ (data[i] >> 31));
  return std::countl_zero(bits) - 1;
}

// Swaps points k and bitrev(k) (log2 N bits) for every k below its partner; j walks the
// reversed count by carrying from the top bit down.
template <typename T>
void BitReversePoints(T* data, int32_t n) {
  // For n = 8, j runs 4, 2, 6, 1, ... as k runs 1, 2, 3, 4, ...; the test k < j swaps 1 with 4 and
  // 3 with 6 once each and leaves palindromes such as 2 alone.
  for (int32_t k = 1, j = 0; k < n; ++k) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (k < j) {
      std::swap(data[2 * k], data[2 * j]);
      std::swap(data[2 * k + 1], data[2 * j + 1]);
    }
  }
}

}  // namespace

const int32_t* const FftCosTableFract = kTables.cos.data();
const int32_t* const FftSinTableFract = kTables.sin.data();
const int16_t* const FftBitReverseTable = kTables.bitReverse.data();

int32_t CountSignBitsFract(int32_t x, int32_t limit) {
  const int32_t count = std::countl_zero(uint32_t(x ^ (x >> 31))) - 1;
  return count < limit ? count : limit;
}

// The shift divides the block by 2^count, rounding toward minus infinity, so the caller must add
// the count to its exponent. The cap of 31 keeps the shift defined for 32-bit words.
int32_t BlockShiftRightFract(int32_t* data, int32_t words, int32_t headroom, int32_t needed) {
  if (headroom >= needed) return 0;
  const int32_t shift = needed - headroom > 31 ? 31 : needed - headroom;
  for (int32_t i = 0; i < words; ++i) data[i] >>= shift;
  return shift;
}

// With a = aHi x 2^16 + aLo, the product over 2^31 is 2 aHi bHi plus the cross terms over 2^15.
// The cross terms of both products are combined before the one shift, so they are floored once.
// 0x40000000 squared gives 2 x 0x4000 x 0x4000 = 0x20000000, that is 0.5 x 0.5 = 0.25.
int32_t MulPairFract(int32_t a, int32_t b, int32_t c, int32_t d, bool subtract) {
  const int64_t aHi = a >> 16, bHi = b >> 16, cHi = c >> 16, dHi = d >> 16;
  const int64_t aLo = a & 0xFFFF, bLo = b & 0xFFFF, cLo = c & 0xFFFF, dLo = d & 0xFFFF;
  const int64_t p = aLo * bHi + aHi * bLo;
  const int64_t q = cLo * dHi + cHi * dLo;
  const uint32_t high = uint32_t(2 * aHi * bHi);
  const uint32_t other = uint32_t(2 * cHi * dHi);
  if (subtract) return int32_t(uint32_t((p - q) >> 15) + high - other);
  return int32_t(uint32_t((p + q) >> 15) + high + other);
}

void FftFractBitReverse(int32_t* data, int32_t words) {
  const int32_t n = words / 2;
  if (words % 2 != 0 || n < 4 || n > kMaxFractPoints || !IsPowerOfTwo(n)) return;
  BitReversePoints(data, n);
}

int16_t FftFract(int32_t n, int32_t* data, const int32_t* cosTable, const int32_t* sinTable) {
  if (n <= 1 || n > kMaxFractPoints || !IsPowerOfTwo(n)) return 0;
  const int32_t stages = std::countr_zero(uint32_t(n));
  int16_t exponent = 0;
  int32_t step = kMaxFractPoints;
  for (int32_t g = 0; g < stages; ++g) {
    // The first two stages only multiply by 1 or -j, so a component at most doubles and one spare
    // bit is enough. Later twiddles can grow it by 1 + sqrt 2, about 2.41, which takes two. The
    // exponent therefore stays at or below 18 for 1024 points.
    const int32_t needed = g < 2 ? 1 : 2;
    exponent = int16_t(exponent + BlockShiftRightFract(data, 2 * n, HeadroomFract(data, 2 * n), needed));
    // Twiddle spacing in a 1024-point circle, whatever n is: at g = 2 the step is 128, so k = 1
    // reads entry 128, an angle of 45 degrees.
    step /= 2;
    const int32_t span = 1 << g;
    for (int32_t k = 0; k < span; ++k) {
      const bool minusJ = g == 1 && k == 1;
      const int32_t c = g == 0 || (g == 1 && k == 0) ? INT32_MAX : minusJ ? 0 : cosTable[k * step];
      const int32_t s = g == 0 || (g == 1 && k == 0) ? 0 : minusJ ? INT32_MAX : sinTable[k * step];
      for (int32_t start = 0; start < n; start += 2 * span) {
        int32_t* x0 = data + 2 * (start + k);
        int32_t* x1 = data + 2 * (start + k + span);
        // The product is x1 times (c - js): real part xr c + xi s, imaginary part xi c - xr s.
        const int32_t b = MulPairFract(x1[0], c, x1[1], s, false);
        // The -j twiddle: the imaginary part takes the sum form with the opposite sign.
        const int32_t w = minusJ ? int32_t(0u - uint32_t(MulPairFract(x1[1], c, x1[0], s, false))) : MulPairFract(x1[1], c, x1[0], s, true);
        const int32_t re = x0[0], im = x0[1];
        x0[0] = int32_t(uint32_t(re) + uint32_t(b));
        x0[1] = int32_t(uint32_t(im) + uint32_t(w));
        x1[0] = int32_t(uint32_t(re) - uint32_t(b));
        x1[1] = int32_t(uint32_t(im) - uint32_t(w));
      }
    }
  }
  return exponent;
}

// Expects input already in bit-reversed order; natural-order data needs FftFractBitReverse first.
int16_t FftFractScaled(int32_t* data, int32_t n) { return FftFract(n, data, FftCosTableFract, FftSinTableFract); }

void FftFloat(float* data, int32_t n, int32_t sign) {
  if (!IsPowerOfTwo(n) || (sign != 1 && sign != -1)) return;
  BitReversePoints(data, n);
  for (int32_t span = 1; span < n; span *= 2) {
    const float theta = -6.2831855f / float(sign * 2 * span);
    const float half = std::sin(theta / 2.0f);
    // Holds cos(theta) - 1 in a form that keeps its precision for small angles. At span 2 both wpr
    // and wpi are -1 going forward, which steps the twiddle from 1 to -j.
    const float wpr = -2.0f * half * half;
    const float wpi = std::sin(theta);
    float wr = 1.0f, wi = 0.0f;
    for (int32_t m = 0; m < span; ++m) {
      for (int32_t i = m; i < n; i += 2 * span) {
        float* xi = data + 2 * i;
        float* xj = data + 2 * (i + span);
        const float tr = std::fma(wr, xj[0], -(wi * xj[1]));
        const float ti = std::fma(wr, xj[1], wi * xj[0]);
        // The xj words are written first because they need the old xi, which the two lines after
        // them overwrite.
        xj[0] = xi[0] - tr;
        xj[1] = xi[1] - ti;
        xi[0] += tr;
        xi[1] += ti;
      }
      // The old wr is still needed for wi, so the new one waits in nextR.
      const float nextR = std::fma(wr, wpr, -(wi * wpi)) + wr;
      wi = wi + std::fma(wi, wpr, wr * wpi);
      wr = nextR;
    }
  }
  if (sign == -1) VecScale(data, 1, data, 1, 1.0f / float(n), 2 * n);
}

void RealFftPostProcess(float* data, int32_t n, int32_t sign) {
  if (n < 4 || !IsPowerOfTwo(n)) return;
  const int32_t points = n / 2;
  const bool forward = sign == 1;
  const float c2 = forward ? -0.5f : 0.5f;
  const float theta = (forward ? -3.14159265358979f : 3.14159265358979f) / float(points);
  // Even samples act as real parts and odd ones as imaginary parts. Forward, the transform must
  // run before the split below; the inverse undoes the split first and transforms last.
  if (forward) FftFloat(data, points, 1);
  const float half = std::sin(theta / 2.0f);
  const float wpr = -2.0f * half * half;
  const float wpi = std::sin(theta);
  float wr = 1.0f + wpr, wi = wpi;
  // Each pass separates bins i and n/2 - i together, since each needs the other's old value. For n
  // = 8 it pairs bin 1 with bin 3.
  for (int32_t i = 1; i < n / 4; ++i) {
    const int32_t i1 = 2 * i, i2 = i1 + 1, i3 = n - 2 * i, i4 = i3 + 1;
    const float h1r = 0.5f * (data[i1] + data[i3]);
    const float h1i = 0.5f * (data[i2] - data[i4]);
    const float h2r = -c2 * (data[i2] + data[i4]);
    const float h2i = c2 * (data[i1] - data[i3]);
    data[i1] = h1r + wr * h2r - wi * h2i;
    data[i2] = h1i + wr * h2i + wi * h2r;
    data[i3] = h1r - wr * h2r + wi * h2i;
    data[i4] = -h1i + wr * h2i + wi * h2r;
    const float nextR = std::fma(wr, wpr, -(wi * wpi)) + wr;
    wi = wi + std::fma(wi, wpr, wr * wpi);
    wr = nextR;
  }
  // Bin n/4 is its own partner and only needs conjugating, the same step in both directions.
  data[n / 2 + 1] = -data[n / 2 + 1];
  const float d0 = data[0], d1 = data[1];
  if (forward) {
    data[0] = d0 + d1;
    data[1] = d0 - d1;
  } else {
    // Undoes the forward sum and difference: 5 and 3 became 8 and 2, and half of 10 and of 6
    // restores them.
    data[0] = 0.5f * (d0 + d1);
    data[1] = 0.5f * (d0 - d1);
    FftFloat(data, points, -1);
  }
}

}  // namespace velmora::dsp
