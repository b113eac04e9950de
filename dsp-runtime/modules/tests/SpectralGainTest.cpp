// The spectral gain tables: the gains that silence looks up, the limits of the dB member, its
// gain output, and spectra no table position may escape.

#include <cmath>
#include <limits>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

constexpr uint32_t LINEAR = 0xBEEF43C4, DECIBEL = 0xBEEF43C5;
constexpr float FRAME_RATE = 62.5f;
constexpr uint32_t BINS = 4;

class SpectralGainTest : public ModuleTest {
 protected:
  uint32_t spectrum(uint32_t channels = 1) { return wire(channels, 2 * BINS, true, FRAME_RATE); }
  // Runs `frames` blocks of a constant spectrum of value x and answers y / x of every word.
  std::vector<float> settledGain(uint32_t m, uint32_t in, uint32_t out, float x, int frames) {
    const uint32_t words = wordCount(in);
    for (int k = 0; k < frames; ++k) {
      fillFloats(in, std::vector<float>(words, x));
      run(m);
    }
    std::vector<float> ratio;
    for (float y : readFloats(out)) ratio.push_back(y / x);
    return ratio;
  }
};

std::vector<uint32_t> linearWords(float minGainDb, float rho) {
  std::vector<uint32_t> w(15, 0);
  w[0] = fbits(minGainDb);
  w[1] = fbits(rho);
  return w;
}
std::vector<uint32_t> decibelWords(float minGainDb, float overestimateDb) {
  std::vector<uint32_t> w(16, 0);
  w[0] = fbits(minGainDb);
  w[1] = fbits(overestimateDb);
  return w;
}

TEST_F(SpectralGainTest, SetDerivesTheConstantsWhateverTheLayoutWrote) {
  const uint32_t in = spectrum(), out = spectrum();
  auto words = linearWords(-30, 2);
  for (uint32_t k = 3; k < 15; ++k) words[k] = fbits(123.0f);
  const uint32_t m = module(LINEAR, {in}, {out}, words);
  EXPECT_FLOAT_EQ(bitsf(word(m, 2)), std::pow(10.0f, -1.5f));
  EXPECT_EQ(bitsf(word(m, 3)), 2000.0f);
  EXPECT_EQ(bitsf(word(m, 5)), 12.0f);
  EXPECT_EQ(bitsf(word(m, 9)), 5.0f);
  EXPECT_EQ(bitsf(word(m, 13)), 0.3119f);
  EXPECT_FLOAT_EQ(bitsf(word(m, 14)), std::exp(-1.0f / (FRAME_RATE * 0.3119f)));
  // A first-order low-pass has unit gain at DC: (b0 + b1) / (1 + a1) = 1.
  for (uint32_t section : {6u, 10u}) {
    const float b0 = bitsf(word(m, section)), b1 = bitsf(word(m, section + 1)), a1 = bitsf(word(m, section + 2));
    EXPECT_NEAR((b0 + b1) / (1.0f + a1), 1.0f, 1e-5f) << section;
  }
  const uint32_t d = module(DECIBEL, {in}, {out}, decibelWords(-30, 3));
  EXPECT_FLOAT_EQ(bitsf(word(d, 3)), std::pow(10.0f, 0.3f));
}

// Quiet spectra (far below the 3e-10 floor) look up the table's first entry: 0.23835 in the linear
// table before its floor, -21.092 dB in the dB table before its lower limit.
TEST_F(SpectralGainTest, QuietSpectraSettleOnTheFirstTableEntry) {
  const uint32_t in = spectrum(), out = spectrum();
  const uint32_t low = module(LINEAR, {in}, {out}, linearWords(-60, 1));
  for (float g : settledGain(low, in, out, 1e-9f, 200)) EXPECT_NEAR(g, 0.23835f, 1e-4f);

  const uint32_t floored = module(LINEAR, {in}, {out}, linearWords(-6, 1));
  for (float g : settledGain(floored, in, out, 1e-9f, 200)) EXPECT_NEAR(g, std::pow(10.0f, -0.3f), 1e-4f);

  const uint32_t in2 = spectrum(2), out2 = spectrum(2), gains = wire(2, BINS, false, FRAME_RATE);
  const uint32_t db = module(DECIBEL, {in2}, {out2, gains}, decibelWords(-25, 0));
  const float expected = std::pow(10.0f, -21.092f / 20.0f);
  for (float g : settledGain(db, in2, out2, 1e-9f, 200)) EXPECT_NEAR(g, expected, 1e-4f);
  for (float g : readFloats(gains)) EXPECT_NEAR(g, expected, 1e-4f) << "the applied gains go out";

  // The lower limit in dB holds before the smoothing.
  const uint32_t limited = module(DECIBEL, {in2}, {out2}, decibelWords(-12, 0));
  for (float g : settledGain(limited, in2, out2, 1e-9f, 200)) EXPECT_NEAR(g, std::pow(10.0f, -0.6f), 1e-4f);
}

// Loud, rising spectra push both ratios to the far end of the tables; NaN and infinity must not
// move a position outside them either (the fixture checks every heap guard).
TEST_F(SpectralGainTest, NoSpectrumMovesTheLookupOutsideTheTable) {
  const uint32_t in = spectrum(3), out = spectrum(3);
  const uint32_t lin = module(LINEAR, {in}, {out}, linearWords(-30, 1));
  const uint32_t db = module(DECIBEL, {in}, {out}, decibelWords(-30, 0));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  float level = 1e-3f;
  for (int k = 0; k < 50; ++k, level *= 1.5f) {
    for (float x : {level, nan, inf, -inf, 1e30f}) {
      fillFloats(in, std::vector<float>(wordCount(in), x));
      run(lin);
      run(db);
    }
  }
  // What holds is that every lookup stayed inside its table: ASan sees every read, the fixture
  // every heap guard.
}

TEST_F(SpectralGainTest, ShapesThatDoNotFitAreRefused) {
  const uint32_t in = spectrum(2), shortOut = wire(1, 2 * BINS, true, FRAME_RATE), gains = wire(1, 2, false);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(DECIBEL, {in}, {shortOut}, decibelWords(-30, 0), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(DECIBEL, {in}, {spectrum(2), gains}, decibelWords(-30, 0), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a gain output too short for every bin and channel";
  EXPECT_EQ(module(LINEAR, {}, {shortOut}, linearWords(-30, 1), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
