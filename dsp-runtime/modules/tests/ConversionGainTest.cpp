// Conversions and fixed gains: the bit cases, bypass equal to process for conversions, and the
// time-window gate's regions.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

// Drives conversions, gains and a time-window gate from tables of rows, each naming a class, its
// creation words and the wire contents expected after a run. Conversion and gain rows hold raw
// 32-bit words, so floats, fractions and integers share one fill and compare path and must match
// bit for bit. Conversions run a second time in bypass, with the output overwritten in between.
// Gain rows can also list words the module derives from its settings. Separate tests cover wires
// of unequal shape, per-channel gains and complex points.
struct ConversionCase {
  const char* name;
  uint32_t classId;
  std::vector<uint32_t> words;
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;
};

// A fraction is its value times 2^31, so 0.25 becomes 0x20000000 while 1.5 and -1.5 stop at the
// ends of the range. Rounding to integers moves halves away from zero: 2.5 gives 3 and -0.5 gives
// -1. The selectable class takes its input and output type from two words, 0 for float, 1 for
// fraction and any other code for integer, so {0, 5} rounds floats to integers and {9, 0} turns
// integers into floats.
const ConversionCase CONVERSIONS[] = {
    {"FloatToFractTruncatesAndSaturates", 0xBEEF0FDC, {},
     {fbits(1.5f), fbits(-1.5f), fbits(0.25f), fbits(-0.9999999f)},
     {0x7FFFFFFF, 0x80000000, 0x20000000, uint32_t(int32_t(-0.9999999f * 2147483648.0))}},
    {"FloatToIntRoundsHalfAwayFromZero", 0xBEEF0FDD, {}, {fbits(2.5f), fbits(-0.5f), fbits(-2.5f), fbits(3e9f)},
     {3, uint32_t(-1), uint32_t(-3), 0x7FFFFFFF}},
    {"FractToFloat", 0xBEEF0FDE, {}, {0x40000000, 0x80000000, 0, 1}, {fbits(0.5f), fbits(-1.0f), 0, fbits(0x1p-31f)}},
    {"FractToIntKeepsBits", 0xBEEF0FDF, {}, {0x40000000, 0x80000000, 7, 0}, {0x40000000, 0x80000000, 7, 0}},
    {"IntToFloat", 0xBEEF0FE1, {}, {3, uint32_t(-7), 0, 1u << 24}, {fbits(3.0f), fbits(-7.0f), 0, fbits(16777216.0f)}},
    {"IntToFractKeepsBits", 0xBEEF0FE2, {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"SelectableSameTypeCopies", 0xBEEF0866, {1, 1}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"SelectableFractToIntKeepsBits", 0xBEEF0866, {1, 2}, {0x40000000, 5, 6, 7}, {0x40000000, 5, 6, 7}},
    {"SelectableAnyOtherCodeIsInt", 0xBEEF0866, {0, 5}, {fbits(2.5f), fbits(-0.5f), 0, fbits(1.0f)},
     {3, uint32_t(-1), 0, 1}},
    {"SelectableIntToFloat", 0xBEEF0866, {9, 0}, {3, 0, 0, 0}, {fbits(3.0f), 0, 0, 0}},
};

class ConversionTest : public ModuleTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, ConvertsAndBypassConvertsAlike) {
  const ConversionCase& c = GetParam();
  const uint32_t in = wire(2, 2);
  const uint32_t out = wire(2, 2);
  const uint32_t m = module(c.classId, {in}, {out}, c.words);
  fill(in, c.in);
  run(m);
  EXPECT_EQ(read(out), c.out);
  // Without this fill the first run's results would still be on the wire, and a bypass that wrote
  // nothing would pass.
  fill(out, {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD});
  setState(m, MODULE_BYPASS);
  run(m);
  EXPECT_EQ(read(out), c.out) << "a bypassed conversion still converts";
}

// Row names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Conversions, ConversionTest, ::testing::ValuesIn(CONVERSIONS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, ConversionPairsOfDifferentShapesEachUseTheirOwnSize) {
  // The pairs hold 2, 3 and 6 values; a size taken from the first pair alone would leave the
  // others partly unconverted.
  const uint32_t in0 = wire(1, 2), in1 = wire(3, 1), in2 = wire(2, 3);
  const uint32_t out0 = wire(1, 2), out1 = wire(3, 1), out2 = wire(2, 3);
  const uint32_t m = module(0xBEEF0FE1, {in0, in1, in2}, {out0, out1, out2});
  fill(in0, {1, 2});
  fill(in1, {3, 4, 5});
  fill(in2, {6, 7, 8, 9, 10, 11});
  run(m);
  EXPECT_EQ(readFloats(out0), (std::vector<float>{1, 2}));
  EXPECT_EQ(readFloats(out1), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(readFloats(out2), (std::vector<float>{6, 7, 8, 9, 10, 11}));
}

struct GainCase {
  const char* name;
  uint32_t classId;
  std::vector<uint32_t> words;
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;
  std::vector<std::pair<uint32_t, uint32_t>> derived;  // public word, value after set
};

// Fraction gains are kept as a mantissa and a left shift. Gain 1 is 0x40000000 with shift 1: 3
// becomes (3 * 2^30) >> 31 = 1, then 2, and -3 rounds down to -2, then -4, which is how the lowest
// bit is lost. Gain 3 is 0.75 with shift 2, so 0x10000000 becomes 0x30000000. The integer row
// wraps: 0x7FFFFFFF * 2 + 1 = 0xFFFFFFFF. The zero-gain row starts its derived words at 5 to show
// that they are replaced.
const GainCase GAINS[] = {
    {"FloatGain", 0xBEEF0FF6, {fbits(0.5f)}, {fbits(1.0f), fbits(-3.0f)}, {fbits(0.5f), fbits(-1.5f)}, {}},
    {"FloatDbGain", 0xBEEF0FF4, {fbits(20.0f), 0}, {fbits(1.0f), 0}, {fbits(std::exp(20.0f * 0.115129255f)), 0}, {}},
    {"FractZeroDbClearsTheLsb", 0xBEEF08B9, {0, 0, 0}, {3, uint32_t(-3)}, {2, uint32_t(-4)},
     {{1, 0x40000000}, {2, 1}}},
    {"FractTwelveDbSaturates", 0xBEEF08B9, {fbits(12.0f), 0, 0}, {0x40000000, 0xC0000000}, {0x7FFFFFFF, 0x80000000},
     {}},
    {"FractLinearGainTruncatesTheMantissa", 0xBEEF08BB, {fbits(0.7f), 0, 0}, {0x7FFFFFFF, 0},
     {uint32_t(int32_t((int64_t(0x7FFFFFFF) * int32_t(0.7f * 2147483648.0f)) >> 31)), 0},
     {{1, uint32_t(int32_t(double(0.7f) * 2147483648.0))}, {2, 0}}},
    {"FractLinearGainOfZero", 0xBEEF08BB, {0, 5, 5}, {0x7FFFFFFF, 1}, {0, 0}, {{1, 0}, {2, 0}}},
    {"FloatScaleOffset", 0xBEEF0817, {fbits(2.0f), fbits(0.5f)}, {fbits(1.0f), fbits(-1.0f)},
     {fbits(2.5f), fbits(-1.5f)}, {}},
    {"IntScaleOffsetWraps", 0xBEEF08CD, {2, 1}, {0x7FFFFFFF, 3}, {0xFFFFFFFF, 7}, {}},
    {"FractScaleOffsetHalfAndQuarter", 0xBEEF08B8, {fbits(0.5f), fbits(0.25f), 0, 0, 0}, {0x40000000, 0},
     {0x40000000, 0x20000000}, {{2, 0x20000000}, {3, 0x40000000}, {4, 0}}},
    {"FractScaleOffsetGainThree", 0xBEEF08B8, {fbits(3.0f), 0, 0, 0, 0}, {0x10000000, 0}, {0x30000000, 0},
     {{3, 0x60000000}, {4, 2}}},
    {"Conjugate", 0xBEEF0CD1, {}, {fbits(1.0f), fbits(2.0f)}, {fbits(1.0f), fbits(-2.0f)}, {}},
};

class GainTest : public ModuleTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, ScalesAndDerivesItsWords) {
  const GainCase& c = GetParam();
  const uint32_t in = wire(1, 2);
  const uint32_t out = wire(1, 2);
  const uint32_t m = module(c.classId, {in}, {out}, c.words);
  fill(in, c.in);
  run(m);
  EXPECT_EQ(read(out), c.out);
  for (auto [k, value] : c.derived) EXPECT_EQ(word(m, k), value) << "word " << k;
}

INSTANTIATE_TEST_SUITE_P(Gains, GainTest, ::testing::ValuesIn(GAINS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, FractChannelGainsShareTheLargestExponent) {
  const uint32_t in = wire(2, 2);
  const uint32_t out = wire(2, 2);
  const uint32_t m = module(0xBEEF08BE, {in}, {out}, {0});
  EXPECT_EQ(int32_t(word(m, 0)), 0) << "two zero gains have exponent 0";
  ASSERT_EQ(setFloatArray(m, 9, {0.5f, 3.0f}), DSP_OK);
  // The gain 3.0 needs shift 2 to fit as 0.75, and 0.5 has to use the same shift, so its mantissa
  // drops to 0.125, or 0x10000000.
  EXPECT_EQ(word(m, 0), 2u);
  EXPECT_EQ(readArray(m, 10, 2), (std::vector<uint32_t>{0x10000000, 0x60000000}));
  fill(in, {0x10000000, 0x10000000, 0x20000000, 0x20000000});
  run(m);
  // Samples are interleaved by channel, so the gains alternate: 0x10000000 * 0.5 = 0x08000000,
  // then 0x10000000 * 3 = 0x30000000.
  EXPECT_EQ(read(out), (std::vector<uint32_t>{0x08000000, 0x30000000, 0x10000000, 0x60000000}));
}

TEST_F(ModuleTest, FloatChannelGainsScaleEachChannel) {
  const uint32_t in = wire(3, 2);
  const uint32_t out = wire(3, 2);
  const uint32_t m = module(0xBEEF0FF9, {in}, {out});
  // One gain per channel, applied again in each frame: the second frame of twos becomes 2, -4, 1.
  ASSERT_EQ(setFloatArray(m, 8, {1.0f, -2.0f, 0.5f}), DSP_OK);
  fillFloats(in, {1, 1, 1, 2, 2, 2});
  run(m);
  EXPECT_EQ(readFloats(out), (std::vector<float>{1, -2, 0.5f, 2, -4, 1}));
}

// The region runs from start up to but not including stop; kept lists the frames that must
// survive, in two ranges when the region wraps.
struct GateCase {
  const char* name;
  int32_t start;
  int32_t stop;
  std::vector<std::pair<int, int>> kept;  // [from, to) frame ranges
};

// From 60 to 4 keeps frames 60 to 63 and 0 to 3. Equal ends keep nothing rather than the whole
// block, and -5 to 1000 is cut to 0 to 64.
const GateCase GATES[] = {
    {"Inside", 10, 20, {{10, 20}}},
    {"WrapsAroundTheBlockEnd", 60, 4, {{60, 64}, {0, 4}}},
    {"StartEqualStopGatesAllOff", 7, 7, {}},
    {"ClampedToTheBlock", -5, 1000, {{0, 64}}},
};

class GateTest : public ModuleTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, KeepsTheRegionScaledAndWindowed) {
  const GateCase& c = GetParam();
  const uint32_t in = wire(2, 64);
  const uint32_t out = wire(2, 64);
  const uint32_t m = module(0xBEEF0D4D, {in}, {out}, {uint32_t(c.start), uint32_t(c.stop), fbits(2.0f), 0});
  std::vector<float> window(64);
  std::vector<float> input(128);
  for (int f = 0; f < 64; ++f) {
    // The window differs in each frame and the two channels have opposite signs, so a shifted
    // window or swapped channel shows. All products are exact in float, which allows the exact
    // comparison below.
    window[f] = 1.0f + f / 64.0f;
    input[2 * f] = float(f);
    input[2 * f + 1] = -float(f);
  }
  ASSERT_EQ(setFloatArray(m, 12, window), DSP_OK);
  fillFloats(in, input);
  run(m);
  const std::vector<float> output = readFloats(out);
  for (int f = 0; f < 64; ++f) {
    bool kept = false;
    for (auto [from, to] : c.kept) kept = kept || (f >= from && f < to);
    for (int ch = 0; ch < 2; ++ch) {
      // The window is indexed by the frame in the block, not by the distance from start. Frame 10
      // of the first case gives 10 * 2 * 1.15625 = 23.125.
      const float expected = kept ? input[2 * f + ch] * 2.0f * window[f] : 0.0f;
      EXPECT_EQ(output[2 * f + ch], expected) << "frame " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gate, GateTest, ::testing::ValuesIn(GATES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, ComplexGateWindowsBothPartsOfEachPoint) {
  const uint32_t in = wire(1, 8, true);  // 4 points
  const uint32_t out = wire(1, 8, true);
  const uint32_t m = module(0xBEEF0D4D, {in}, {out}, {1, 3, fbits(0.5f), 0});
  ASSERT_EQ(setFloatArray(m, 12, {1.0f, 2.0f, 4.0f, 8.0f}), DSP_OK);
  fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
  run(m);
  // Start, stop and window count complex points, not floats. Points 1 and 2 are kept: (3, 4) * 0.5
  // * 2 stays (3, 4), and (5, 6) * 0.5 * 4 is (10, 12).
  EXPECT_EQ(readFloats(out), (std::vector<float>{0, 0, 3, 4, 10, 12, 0, 0}));
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
