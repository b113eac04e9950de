// Gain computers, loudness-compensated volumes and the block RMS meter on their edge values.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

class GainLawTest : public ModuleTest {};

// Turns decibels into a linear amplitude, so db(-20) is 0.1 and db(0) is 1.
float db(float level) { return std::pow(10.0f, level / 20.0f); }

// Below the threshold T the gain in dB is (1 - R)(T - x): for x = -60 that is 0.5 x 20 = 10. Above
// T it is exactly one, which is why -39.99 can be compared without a tolerance.
TEST_F(GainLawTest, FloatComputerFollowsItsStaticCurve) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(0xBEEF0CEF, {in}, {out}, {fbits(-40.0f), fbits(0.5f), 0, 0, 0, 0, 0, 0, 0});
  fillFloats(in, {db(-60.0f), db(-39.99f), db(-20.0f), db(-60.0f)});
  run(m);
  const std::vector<float> y = readFloats(out);
  EXPECT_NEAR(y[0], db(10.0f), 0.02f) << "-60 dB with T -40, R 0.5 is a 10 dB boost";
  EXPECT_EQ(y[1], 1.0f) << "at the threshold the gain is exactly one";
  EXPECT_EQ(y[2], 1.0f);
  // Word 5 keeps the gain of the block's last sample as float bits.
  EXPECT_EQ(bitsf(word(m, 5)), y[3]);
}

TEST_F(GainLawTest, KneeEdgesMeetTheirNeighbours) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  // The third word is the knee half-width W = 10, so the knee runs from -50 to -30 dB. At its
  // lower end the straight line gives 0.5 x 10 = 5 dB, and the curve has to meet it there.
  const uint32_t m = module(0xBEEF0CEF, {in}, {out}, {fbits(-40.0f), fbits(0.5f), fbits(10.0f), 0, 0, 0, 0, 0, 0});
  // Just inside and just outside each knee edge.
  fillFloats(in, {db(-30.001f), db(-29.999f), db(-50.001f), db(-49.999f)});
  run(m);
  const std::vector<float> y = readFloats(out);
  EXPECT_NEAR(y[0], y[1], 1e-3f) << "no step at T + W";
  EXPECT_NEAR(y[2], y[3], 2e-3f) << "no step at T - W";
  EXPECT_NEAR(y[3], db(5.0f), 0.02f) << "at T - W the gain is (1 - R) W dB";
}

TEST_F(GainLawTest, FractComputerAboveThresholdAndBypassed) {
  const uint32_t in = wire(1, 2), out = wire(1, 2);
  const uint32_t m = module(0xBEEF0CEE, {in}, {out}, Words{fbits(-40.0f), fbits(0.5f), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // 0.5 is about -6 dB, well above the threshold, so the computed gain is unity less rounding. The
  // kept 0x7FFFFF00 shifted right by 7 is 0x00FFFFFE, while bypass writes the exact 0x01000000.
  fill(in, {0x40000000, 0x40000000});
  run(m);
  EXPECT_EQ(read(out), (std::vector<uint32_t>{0x00FFFFFE, 0x00FFFFFE}));
  EXPECT_EQ(word(m, 5), 0x7FFFFF00u);
  setState(m, MODULE_BYPASS);  // bypass: unity in the output's Q8.24
  run(m);
  EXPECT_EQ(read(out), (std::vector<uint32_t>{0x01000000, 0x01000000}));
}

TEST_F(GainLawTest, EmptyWireKeepsTheLastGain) {
  for (uint32_t classId : {0xBEEF0CEFu, 0xBEEF0CEEu}) {
    const uint32_t in = wire(1, 0), out = wire(1, 0);
    // The fixed-point class has 13 public words and the float one 9, but the last gain is word 5
    // in both.
    Words words(classId == 0xBEEF0CEF ? 9 : 13, 0);
    words[0] = fbits(-40.0f), words[1] = fbits(0.5f);
    const uint32_t m = module(classId, {in}, {out}, words);
    // With no frames there is no last sample to store, so this marker has to survive the run.
    ASSERT_EQ(setWord(m, 5, 0x12345678), DSP_OK);
    run(m);
    EXPECT_EQ(word(m, 5), 0x12345678u) << std::hex << classId;
  }
}

TEST_F(GainLawTest, VolumeWritesFlatAndBoostedNumerators) {
  const uint32_t in = wire(1, 8), out = wire(1, 8);
  // At 0 dB the numerator equals the inner's denominator.
  const uint32_t flat = module(0xBEEF081A, {in}, {out}, {0, 0, 0, 0, fbits(10.0f), fbits(1.0f), 0, 0});
  // The volume creates its filter as an inner module, which gets the next id. Its words 2 to 4 are
  // the numerator, and 5 and 6 are the denominator after its leading one.
  const uint32_t inner = flat + 1;
  EXPECT_FLOAT_EQ(bitsf(word(inner, 2)), 1.0f);
  EXPECT_FLOAT_EQ(bitsf(word(inner, 3)), bitsf(word(inner, 5)));
  EXPECT_FLOAT_EQ(bitsf(word(inner, 4)), bitsf(word(inner, 6)));
  ASSERT_EQ(setWord(flat, 0, fbits(-20.0f)), DSP_OK);
  // At -20 dB the plain gain c is 0.1 and the boost d is 0.1 x 2.162 = 0.2162. The first numerator
  // word becomes 0.3162, while the second follows c alone.
  const float c = 0.1f, d = 0.1f * (std::pow(10.0f, 0.5f) - 1.0f);
  EXPECT_NEAR(bitsf(word(inner, 2)), c + d, 1e-5f);
  EXPECT_NEAR(bitsf(word(inner, 3)), c * bitsf(word(inner, 5)), 1e-5f);
}

TEST_F(GainLawTest, BlockRmsOfAConstant) {
  // The output wire has one frame for the whole block, holding one RMS per channel. Squaring
  // removes the sign, so -1.0 reads as 1.0.
  const uint32_t in = wire(2, 4), out = wire(2, 1);
  const uint32_t m = module(0xBEEF08DA, {in}, {out}, {fbits(1e-9f), 0, 0});  // x = 0
  fillFloats(in, {0.5f, -1.0f, 0.5f, -1.0f, 0.5f, -1.0f, 0.5f, -1.0f});
  run(m);
  EXPECT_EQ(readFloats(out), (std::vector<float>{0.5f, 1.0f}));
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
