// The FFT module classes: the fixed-point edge values, the float round trips on several
// channels, and the sizes a layout may not give them.

#include <cmath>
#include <random>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// Runs float and fixed-point transforms on known signals and checks bins, round trips and the
// sizes creation refuses. A module reads its input wire, works in a scratch wire and writes its
// output wire, so a forward module feeds an inverse one by sharing the wire between them, and they
// must run in that order. Block lengths count words: N complex points take 2N, and the half
// spectrum of N real samples takes N + 2.
constexpr uint32_t COMPLEX_FRACT = 0xBEEF0CCD, COMPLEX_FLOAT = 0xBEEF0CCE, REAL_FRACT = 0xBEEF0CF4,
                   REAL_FLOAT = 0xBEEF0CF5, INVERSE_FRACT = 0xBEEF0D08, INVERSE_FLOAT = 0xBEEF0D09;

// Adds the scratch wire that each transform needs besides its input and output; it is passed apart
// from the pins.
class FftModuleTest : public ModuleTest {
 protected:
  // A transform with its scratch wire.
  uint32_t transform(uint32_t classId, uint32_t in, uint32_t out, uint32_t scratch, Words words = {},
                     int32_t* status = nullptr) {
    return module(classId, {in}, {out}, std::move(words), status, {scratch});
  }
};

// The seed makes the data repeatable, so a failing size and index can be reproduced.
std::vector<float> randomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Four real samples give three complex bins, 0 to N/2, with the zero imaginary parts of the first
// and last written out. The alternating signal puts its whole sum, 4, into bin 2.
TEST_F(FftModuleTest, FourPointRealTransformsGiveTheUnpackedHalfSpectrum) {
  const uint32_t in = wire(1, 4), bins = wire(1, 6, true), scratch = wire(1, 8);
  const uint32_t m = transform(REAL_FLOAT, in, bins, scratch);
  fillFloats(in, {1, 0, 0, 0});
  run(m);
  EXPECT_EQ(readFloats(bins), (std::vector<float>{1, 0, 1, 0, 1, 0}));
  fillFloats(in, {1, -1, 1, -1});
  run(m);
  EXPECT_EQ(readFloats(bins), (std::vector<float>{0, 0, 0, 0, 4, 0}));
}

// Forward then inverse returns the input, on three channels at once.
TEST_F(FftModuleTest, FloatRoundTripsReturnTheInputOnEveryChannel) {
  for (uint32_t n : {4u, 8u, 64u, 512u, 4096u}) {
    const uint32_t channels = 3;
    const uint32_t in = wire(channels, n), bins = wire(channels, n + 2, true), back = wire(channels, n + 2);
    // One scratch wire serves all the transforms of this size, since they run one after another
    // and keep nothing in it that a later one needs.
    const uint32_t scratch = wire(1, 2 * n);
    const uint32_t forward = transform(REAL_FLOAT, in, bins, scratch);
    const uint32_t inverse = transform(INVERSE_FLOAT, bins, back, scratch);
    const auto x = randomFloats(size_t(channels) * n, n);
    fillFloats(in, x);
    run(forward);
    run(inverse);
    const auto y = readFloats(back);
    // The inverse writes blocks of n + 2 frames, so the loop covers the n frames of signal and
    // leaves the two extra ones unchecked.
    for (size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(y[k], x[k], 1e-5f) << n << " at " << k;

    const uint32_t cin = wire(channels, 2 * n, true), cmid = wire(channels, 2 * n, true),
                   cout = wire(channels, 2 * n, true);
    const uint32_t cf = transform(COMPLEX_FLOAT, cin, cmid, scratch, {0});
    // The direction word selects the transform: 0 is forward and -1 inverse. No gain is passed, so
    // the inverse itself includes the factor 1/N.
    const uint32_t cb = transform(COMPLEX_FLOAT, cmid, cout, scratch, {uint32_t(-1)});
    const auto z = randomFloats(size_t(channels) * 2 * n, n + 1);
    fillFloats(cin, z);
    run(cf);
    run(cb);
    const auto w = readFloats(cout);
    for (size_t k = 0; k < z.size(); ++k) ASSERT_NEAR(w[k], z[k], 1e-5f) << n << " at " << k;
  }
}

TEST_F(FftModuleTest, FractComplexTransformEdgeValues) {
  const uint32_t in = wire(1, 16, true), out = wire(1, 16, true), back = wire(1, 16, true), scratch = wire(1, 16);
  const uint32_t forward = transform(COMPLEX_FRACT, in, out, scratch, {0, 0});
  Words impulse(16, 0);
  // An impulse of 0.5 has 0.5 in all eight bins, which needs no scaling at the output. Internal
  // scaling against overflow therefore has to be undone in full.
  impulse[0] = 0x40000000;
  fill(in, impulse);
  run(forward);
  Words flat;
  for (int k = 0; k < 8; ++k) flat.insert(flat.end(), {0x40000000u, 0u});
  EXPECT_EQ(read(out), flat) << "the block exponent is undone";

  // Inverse with the gain 1/8: point 0 = 0x3FFFFFF3, residues of a few units elsewhere.
  const uint32_t inverse = transform(COMPLEX_FRACT, out, back, scratch, {uint32_t(-1), 0x10000000});
  // The gain 0x10000000 is 2^28 / 2^31 = 1/8, which balances the sum over eight points. Rounding
  // in the fixed-point stages leaves the small errors allowed below.
  run(inverse);
  const auto y = read(back);
  EXPECT_EQ(y[0], 0x3FFFFFF3u);
  for (size_t k = 1; k < y.size(); ++k) EXPECT_LE(std::abs(int32_t(y[k])), 3) << k;

  Words full;
  for (int k = 0; k < 8; ++k) full.insert(full.end(), {0x7FFFFFFFu, 0u});
  fill(in, full);
  // Eight samples close to 1.0 sum to almost 8 in bin 0, far beyond the fract32 range, so the word
  // must stop at the maximum and not wrap to a negative value.
  run(forward);
  const auto s = read(out);
  EXPECT_EQ(s[0], 0x7FFFFFFFu) << "bin 0 saturates";
  EXPECT_EQ(int32_t(s[8]), 48) << "bin 4 keeps the residue";
}

TEST_F(FftModuleTest, FractRealTransformsAndTheirInverse) {
  const uint32_t n = 16;
  const uint32_t in = wire(2, n), bins = wire(2, n + 2, true), back = wire(2, n), scratch = wire(1, 2 * n);
  const uint32_t forward = transform(REAL_FRACT, in, bins, scratch);
  const uint32_t inverse = transform(INVERSE_FRACT, bins, back, scratch, {0x08000000});  // 1/16
  // Channel 0 an impulse of 0.5, channel 1 a cosine at bin 2.
  Words x(2 * n, 0);
  x[0] = 0x40000000;
  // The amplitude of 2^25 leaves headroom: bin 2 collects amplitude x N / 2 = 2^25 x 8 = 2^28,
  // which still fits in 31 bits.
  for (uint32_t t = 0; t < n; ++t) x[2 * t + 1] = uint32_t(int32_t(0x02000000 * std::cos(2 * M_PI * 2 * t / n)));
  fill(in, x);
  run(forward);
  const auto s = read(bins);
  // A bin takes four words here, the real and imaginary parts of channel 0 and then those of
  // channel 1. The tolerance of 64 is in units of 2^-31.
  for (uint32_t k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(s[4 * k], 0x40000000u) << k;
    EXPECT_EQ(s[4 * k + 1], 0u) << k;
    const double expected = k == 2 ? 0x02000000 * double(n) / 2 : 0.0;
    EXPECT_NEAR(double(int32_t(s[4 * k + 2])), expected, 64.0) << k;
  }
  run(inverse);
  const auto y = read(back);
  for (uint32_t t = 0; t < 2 * n; ++t) EXPECT_NEAR(double(int32_t(y[t])), double(int32_t(x[t])), 64.0) << t;
}

// Block lengths are in words, so a complex input of 24 is 12 points.
struct SizeCase {
  uint32_t classId;
  uint32_t inBlock, outBlock;
  bool complexIn;
};

TEST_F(FftModuleTest, UnsupportedSizesFailCreationInBothTypes) {
  // The refused sizes are those that are not a power of two, such as 12 and 24 points, those with
  // 2 points, and fixed-point ones of 2048 points.
  const SizeCase cases[] = {
      {COMPLEX_FRACT, 24, 24, true},       {COMPLEX_FRACT, 4096, 4096, true}, {COMPLEX_FLOAT, 24, 24, true},
      {COMPLEX_FLOAT, 4, 4, true},         {REAL_FRACT, 12, 14, false},      {REAL_FRACT, 2048, 2050, false},
      {REAL_FLOAT, 2, 4, false},           {REAL_FLOAT, 24, 26, false},      {INVERSE_FRACT, 14, 12, true},
      {INVERSE_FLOAT, 26, 26, true},       {INVERSE_FLOAT, 4, 4, true},
  };
  for (const SizeCase& c : cases) {
    const uint32_t in = wire(1, c.inBlock, c.complexIn), out = wire(1, c.outBlock, !c.complexIn);
    const uint32_t scratch = wire(1, 8);  // the size is refused before the scratch is looked at
    int32_t status = DSP_OK;
    // The word count fits each class, so the size stays the reason for the refusal.
    const uint32_t publicWords = c.classId == COMPLEX_FRACT ? 2 : c.classId == COMPLEX_FLOAT || c.classId == INVERSE_FRACT ? 1 : 0;
    EXPECT_EQ(transform(c.classId, in, out, scratch, Words(publicWords, 0), &status), 0u) << std::hex << c.classId << " " << c.inBlock;
    EXPECT_EQ(status, DSP_OUT_OF_RANGE) << std::hex << c.classId << " " << std::dec << c.inBlock;
  }
  // Shapes that do not fit the transform: a scratch wire too short, an output of other channels.
  const uint32_t in = wire(2, 64), bins = wire(2, 66, true), oneChannel = wire(1, 66, true);
  int32_t status = DSP_OK;
  // A real transform of 64 samples is given 128 scratch words elsewhere; 32 are too few.
  EXPECT_EQ(transform(REAL_FLOAT, in, bins, wire(1, 32), {}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(transform(REAL_FRACT, in, oneChannel, wire(1, 128), {}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
