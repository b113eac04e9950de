// The FFT kernels' bit examples and size guards, and the float FFT plans against a double DFT.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/FftKernels.h"
#include "dsp-runtime/kernels/FloatFft.h"

using namespace velmora::dsp;

namespace {

// Sums the definition directly in double precision as the reference for the float transforms. x
// holds n interleaved real and imaginary pairs; sign 1 gives the forward exponent, and the result
// is not scaled by n in either direction.
std::vector<std::complex<double>> Dft(const std::vector<float>& x, int n, int sign) {
  std::vector<std::complex<double>> out(static_cast<size_t>(n));
  for (int m = 0; m < n; ++m)
    for (int k = 0; k < n; ++k)
      out[size_t(m)] += std::complex<double>(x[size_t(2 * k)], x[size_t(2 * k + 1)]) *
                        std::polar(1.0, -sign * 2.0 * M_PI * double(k) * m / n);
  return out;
}

// The fixed seed makes a failing run repeatable. Callers derive it from n, so each size gets its
// own data in [-1, 1).
std::vector<float> RandomFloats(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

}  // namespace

TEST(FftTables, HoldTheirFixedEntries) {
  // The tables step through a circle of 1024, so entry 256 is a quarter turn. Q31 has no 1.0,
  // which is why the peaks are 0x7FFFFFFF.
  EXPECT_EQ(FftCosTableFract[0], 0x7FFFFFFF);
  EXPECT_EQ(FftCosTableFract[256], 0);
  EXPECT_EQ(FftSinTableFract[0], 0);
  EXPECT_EQ(FftSinTableFract[256], 0x7FFFFFFF);
  // Entry k holds the ten-bit reversal of k + 1, since index 0 maps to itself and needs no entry:
  // 1 becomes 512, 2 becomes 256, 3 becomes 768, and 256 becomes 2.
  EXPECT_EQ(FftBitReverseTable[0], 512);
  EXPECT_EQ(FftBitReverseTable[1], 256);
  EXPECT_EQ(FftBitReverseTable[2], 768);
  EXPECT_EQ(FftBitReverseTable[255], 2);
}

TEST(FftFract, ImpulseAndConstantGiveTheirExactWords) {
  std::vector<int32_t> impulse(16, 0);
  impulse[0] = 0x40000000;
  // The transform expects its points already in bit-reversed order, so this call has to come
  // first.
  FftFractBitReverse(impulse.data(), 16);
  // The return value is the block exponent: the true spectrum is the stored words times 2 to that
  // power. An impulse of 0.5 has 0.5 in each bin, stored as 0x10000000 = 0.125 with exponent 2.
  EXPECT_EQ(FftFractScaled(impulse.data(), 8), 2);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(impulse[size_t(2 * k)], 0x10000000) << k;
    EXPECT_EQ(impulse[size_t(2 * k + 1)], 0) << k;
  }

  std::vector<int32_t> constant(16, 0);
  for (int k = 0; k < 8; ++k) constant[size_t(2 * k)] = 0x7FFFFFFF;
  FftFractBitReverse(constant.data(), 16);
  // Eight samples of nearly 1 sum to nearly 8, stored as about 0.5 with exponent 4. The result
  // falls 9 short of 2^30, and word 8, the real part of bin 4, keeps 3; these are exact
  // fixed-point rounding residues, so a changed rounding step shows here.
  EXPECT_EQ(FftFractScaled(constant.data(), 8), 4);
  for (int k = 0; k < 16; ++k) {
    const int32_t expected = k == 0 ? 1073741815 : k == 8 ? 3 : 0;
    EXPECT_EQ(constant[size_t(k)], expected) << "word " << k;
  }
}

TEST(FftFract, ZerosAndUnsupportedSizesChangeNothing) {
  std::vector<int32_t> zeros(64, 0);
  EXPECT_EQ(FftFractScaled(zeros.data(), 32), 0);
  EXPECT_EQ(zeros, std::vector<int32_t>(64, 0));

  // 4096 words are 2048 complex points, so even the largest refused size would stay inside the
  // vector if it were wrongly accepted. The multiplier wraps modulo 2^32 and spreads the values,
  // so a moved word is noticed.
  std::vector<int32_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = int32_t(i * 2654435761u);
  const auto original = data;
  for (int32_t n : {1, 3, 6, 2048, 0, -8}) {
    // A refused size returns 0, just as a block of zeros does, so the exponent alone does not tell
    // a caller that nothing was transformed.
    EXPECT_EQ(FftFractScaled(data.data(), n), 0) << n;
    EXPECT_EQ(data, original) << n;
  }
  for (int32_t points : {2, 3, 6, 2048, 0, -4}) {
    // The second argument counts words, two per complex point, whereas FftFractScaled takes the
    // number of points.
    FftFractBitReverse(data.data(), 2 * points);
    EXPECT_EQ(data, original) << points;
  }
  FftFractBitReverse(data.data(), 17);  // an odd word count is no complex vector
  EXPECT_EQ(data, original);
}

TEST(FftFract, HelpersFollowTheirDefinitions) {
  // The count is of bits below the sign bit that merely repeat it, capped at limit. 0x00FFFFFF
  // starts with eight zeros, one of them the sign, hence 7; 0 and -1 consist of nothing else and
  // reach the limit.
  struct Case {
    int32_t x, limit, count;
  } cases[] = {{0, 31, 31}, {-1, 31, 31}, {1, 31, 30}, {0x40000000, 31, 0}, {INT32_MIN, 31, 0},
               {0x00FFFFFF, 31, 7}, {-0x01000000, 31, 7}, {0, 5, 5}};
  for (const auto& c : cases) EXPECT_EQ(CountSignBitsFract(c.x, c.limit), c.count) << c.x;

  int32_t words[3] = {-8, 8, 7};
  // The block is shifted by the last argument less the third, and the shift made is returned: 2 -
  // 2 leaves it alone, while 2 - 0 turns -8, 8, 7 into -2, 2, 1.
  EXPECT_EQ(BlockShiftRightFract(words, 3, 2, 2), 0);
  EXPECT_EQ(words[0], -8);
  EXPECT_EQ(BlockShiftRightFract(words, 3, 0, 2), 2);
  EXPECT_EQ(words[0], -2);
  EXPECT_EQ(words[2], 1);
  // The shift is held at 31, since shifting a 32-bit word by 32 or more is undefined. Negative
  // words end at -1 and the others at 0.
  EXPECT_EQ(BlockShiftRightFract(words, 3, 0, 40), 31);
  EXPECT_EQ(words[0], -1);
  EXPECT_EQ(words[1], 0);

  // 0.5 x 0.5 + 0.25 x 0.5 = 0.375; the dropped low products leave the exact value here.
  EXPECT_EQ(MulPairFract(0x40000000, 0x40000000, 0x20000000, 0x40000000, false), 0x30000000);
  // With the flag set the second product is subtracted: 0.25 - 0.125 = 0.125.
  EXPECT_EQ(MulPairFract(0x40000000, 0x40000000, 0x20000000, 0x40000000, true), 0x10000000);
  // -1 x -1 wraps like the 32-bit sums of the transform.
  EXPECT_EQ(MulPairFract(INT32_MIN, INT32_MIN, 0, 0, false), INT32_MIN);
}

TEST(RealFftPostProcess, FourSamplesAndBack) {
  float data[4] = {1, 0, 0, 0};
  // The input is the time samples themselves, not a half-size spectrum. An impulse has 1 in every
  // bin; the first two floats hold the purely real bins 0 and 2, and the next two the real and
  // imaginary parts of bin 1.
  RealFftPostProcess(data, 4, 1);
  EXPECT_EQ(data[0], 1.0f);
  EXPECT_EQ(data[1], 1.0f);
  EXPECT_EQ(data[2], 1.0f);
  EXPECT_EQ(data[3], 0.0f);
  // The backward call includes the scaling, so the caller must not divide by n again.
  RealFftPostProcess(data, 4, -1);
  EXPECT_FLOAT_EQ(data[0], 1.0f);
  EXPECT_FLOAT_EQ(data[1], 0.0f);
  EXPECT_FLOAT_EQ(data[2], 0.0f);
  EXPECT_FLOAT_EQ(data[3], 0.0f);

  std::vector<float> small = {1, 2, 3};
  RealFftPostProcess(small.data(), 3, 1);  // not a power of two
  // A transform of {1, 2} would give 3 and -1, so the unchanged values show that size 2 is refused
  // as well.
  RealFftPostProcess(small.data(), 2, 1);
  EXPECT_EQ(small, (std::vector<float>{1, 2, 3}));
}

TEST(FftFloat, InverseAfterForwardGivesTheInputBack) {
  for (int32_t n : {1, 2, 8, 256}) {
    auto data = RandomFloats(size_t(2 * n), unsigned(n));
    const auto original = data;
    FftFloat(data.data(), n, 1);
    // The reference needs the saved copy, because FftFloat has already overwritten data in place.
    const auto dft = Dft(original, n, 1);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(data[size_t(2 * k)], dft[size_t(k)].real(), 1e-4) << n;
      EXPECT_NEAR(data[size_t(2 * k + 1)], dft[size_t(k)].imag(), 1e-4) << n;
    }
    FftFloat(data.data(), n, -1);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_NEAR(data[i], original[i], 1e-6) << n;
  }
  std::vector<float> odd = {1, 2, 3, 4, 5, 6};
  FftFloat(odd.data(), 3, 1);
  // Sign 0 names neither direction and must leave the data alone, even though 2 is a valid size.
  FftFloat(odd.data(), 2, 0);
  EXPECT_EQ(odd, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(FloatFftPlan, MatchesTheDftInBothKindsAndRefusesOtherSizes) {
  for (int32_t n : {0, 2, 12, 32768, -8}) {
    EXPECT_EQ(FloatFftPlan::create(FloatFftKind::Complex, n), nullptr) << n;
    EXPECT_EQ(FloatFftPlan::create(FloatFftKind::Real, n), nullptr) << n;
  }
  for (int32_t n : {4, 8, 64, 1024}) {
    auto complexPlan = FloatFftPlan::create(FloatFftKind::Complex, n);
    // ASSERT rather than EXPECT: the plan is dereferenced next, and a null one would crash the
    // whole test program.
    ASSERT_NE(complexPlan, nullptr);
    const auto input = RandomFloats(size_t(2 * n), unsigned(n) + 1);
    const auto dft = Dft(input, n, 1);
    std::vector<float> spectrum(input.size());
    complexPlan->forward(input.data(), spectrum.data());
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(spectrum[size_t(2 * k)], dft[size_t(k)].real(), 1e-3) << n;
      EXPECT_NEAR(spectrum[size_t(2 * k + 1)], dft[size_t(k)].imag(), 1e-3) << n;
    }
    complexPlan->backward(spectrum.data(), spectrum.data());  // in place
    for (size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(spectrum[i], input[i], 1e-5) << n;

    auto realPlan = FloatFftPlan::create(FloatFftKind::Real, n);
    ASSERT_NE(realPlan, nullptr);
    auto samples = RandomFloats(size_t(n), unsigned(n) + 2);
    std::vector<float> interleaved(size_t(2 * n), 0.0f);
    for (int32_t k = 0; k < n; ++k) interleaved[size_t(2 * k)] = samples[size_t(k)];
    const auto realDft = Dft(interleaved, n, 1);
    // A real transform of n samples has n / 2 + 1 complex bins, so n + 2 floats: for n = 8, bins 0
    // to 4 in 10 floats. Unlike RealFftPostProcess, it gives the first and last bin their own
    // imaginary slots.
    std::vector<float> bins(static_cast<size_t>(n + 2));
    realPlan->realForward(samples.data(), bins.data());
    for (int32_t k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(bins[size_t(2 * k)], realDft[size_t(k)].real(), 1e-3) << n;
      EXPECT_NEAR(bins[size_t(2 * k + 1)], realDft[size_t(k)].imag(), 1e-3) << n;
    }
    std::vector<float> back(static_cast<size_t>(n));
    realPlan->realBackward(bins.data(), back.data());
    for (int32_t k = 0; k < n; ++k) EXPECT_NEAR(back[size_t(k)], samples[size_t(k)], 1e-5) << n;
  }
}

TEST(FftFractBitReverse, IsThePermutationForEverySize) {
  for (int32_t n = 4; n <= 1024; n *= 2) {
    std::vector<int32_t> data(size_t(2 * n));
    // Each word carries its own index, so after the call a point's value tells where it came from.
    for (size_t i = 0; i < data.size(); ++i) data[i] = int32_t(i);
    FftFractBitReverse(data.data(), 2 * n);
    // For a power of two the trailing zeros are its base-2 logarithm. With n = 8 that is 3 bits,
    // so point 3 (011) must hold point 6 (110), words 12 and 13.
    const int bits = std::countr_zero(uint32_t(n));
    for (int32_t k = 0; k < n; ++k) {
      int32_t r = 0;
      for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
      ASSERT_EQ(data[size_t(2 * k)], 2 * r) << n << " point " << k;
      ASSERT_EQ(data[size_t(2 * k + 1)], 2 * r + 1) << n << " point " << k;
    }
  }
}
