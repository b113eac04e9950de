// Block routing, per-sample modules and measurements: frame ranges, reversal, decimation by
// dropping, run counts across blocks, the dither generator, the dead band, differentiators,
// histograms, hysteresis, the slew limiter and the peak hold.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Drives modules through hand-built wires and compares the outputs with exact words or narrow
// bounds. A test creates wires, creates a module over them with its initial public words as the
// last list, fills the inputs, runs it and reads the outputs back. Module state lives on between
// run calls, and several tests depend on that, so the order of fills and runs is part of what they
// check. fill and read carry raw 32-bit words, while fillFloats and readFloats carry floats.
constexpr uint32_t CONCATENATE = 0xBEEF0CC5, FRAME_RANGE = 0xBEEF0CC7, REVERSE = 0xBEEF0CC8, KEEP_DTH = 0xBEEF0CED,
                   RUN_LENGTH = 0xBEEF0CDA, NOTHING = 0xBEEF0CDF, DITHER = 0xBEEF0CEC, DEAD_BAND = 0xBEEF0CE0,
                   DIFFERENTIATOR = 0xBEEF0CEB, FRACT_DIFFERENTIATOR = 0xBEEF0CEA, HISTOGRAM = 0xBEEF0D06,
                   SMOOTHED_HISTOGRAM = 0xBEEF0D5A, HYSTERESIS = 0xBEEF0D07, INTEGRATOR = 0xBEEF0D0A,
                   BLOCK_DIFFERENCE = 0xBEEF0D2C, SLEW = 0xBEEF0D37, PEAK_HOLD = 0xBEEF0D29;

using RoutingTest = ModuleTest;

Floats frames(std::initializer_list<float> v) { return Floats(v); }

// Both ends of the range are inclusive, so -2 .. 3 gives six frames: two zeros, then samples 0 to
// 3. The size of expected also sets the length of the output wire.
struct RangeCase {
  int32_t s, e;
  Floats expected;
};

TEST_F(RoutingTest, AFrameRangePadsWithZerosOutsideTheBlock) {
  const RangeCase cases[] = {
      {-2, 3, {0, 0, 1, 2, 3, 4}},
      {6, 9, {7, 8, 0, 0}},
      {8, 11, {0, 0, 0, 0}},
      {2, 1, {0, 0}},
      {INT32_MIN, INT32_MAX, Floats(8, 0.0f)},
  };
  for (const RangeCase& c : cases) {
    const uint32_t in = wire(1, 8), out = wire(1, uint32_t(c.expected.size()));
    const uint32_t m = module(FRAME_RANGE, {in}, {out}, {uint32_t(c.s), uint32_t(c.e)});
    fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
    // The stale nines make sure the zeros are written by the module and not left over from a fresh
    // wire.
    fill(out, Words(c.expected.size(), 9));
    run(m);
    EXPECT_EQ(readFloats(out), c.expected) << c.s << " .. " << c.e;
  }
}

TEST_F(RoutingTest, BlocksAreJoinedReversedAndThinned) {
  // The inputs hold 2 x 2 and 1 x 2 samples, six in all, and the output has room for seven, so the
  // last sample must be padded with zero.
  const uint32_t a = wire(2, 2), b = wire(1, 2), joined = wire(1, 7);
  const uint32_t join = module(CONCATENATE, {a, b}, {joined});
  fillFloats(a, {1, 2, 3, 4});
  fillFloats(b, {5, 6});
  run(join);
  EXPECT_EQ(readFloats(joined), (Floats{1, 2, 3, 4, 5, 6, 0}));

  const uint32_t spectrum = wire(1, 6, true), reversed = wire(1, 6, true);
  const uint32_t reverse = module(REVERSE, {spectrum}, {reversed});
  fillFloats(spectrum, {1, -1, 2, -2, 3, -3});
  run(reverse);
  EXPECT_EQ(readFloats(reversed), (Floats{3, -3, 2, -2, 1, -1})) << "points keep their pairs";

  const uint32_t in = wire(2, 8), kept = wire(2, 2);
  // With D = 3, frames 0 and 3 are kept whole, both channels together. Frame 6 would be next, but
  // the output has only two frames.
  const uint32_t keep = module(KEEP_DTH, {in}, {kept}, {3});
  Floats x;
  for (int t = 0; t < 8; ++t) x.insert(x.end(), {float(t), float(10 * t)});
  fillFloats(in, x);
  run(keep);
  EXPECT_EQ(readFloats(kept), (Floats{0, 0, 3, 30}));
  EXPECT_EQ(setWord(keep, 0, 0), DSP_OUT_OF_RANGE);
  // setWord refuses a zero D, so it is written straight to the word's address. This shows that run
  // copes with the value on its own and gives zeros.
  ASSERT_EQ(WriteWord(instance(), valueAddress(keep, 8), 0, 0), DSP_OK);
  run(keep);
  EXPECT_EQ(readFloats(kept), Floats(4, 0.0f)) << "D = 0 refused";
}

TEST_F(RoutingTest, ARunContinuesAcrossBlocks) {
  const uint32_t in = wire(1, 3), last = wire(1, 1), run1 = wire(1, 1), in2 = wire(1, 2);
  const uint32_t m = module(RUN_LENGTH, {in}, {last, run1}, {0, 0});
  fill(in, {5, 5, 7});
  run(m);
  // The block 5, 5, 7 ends in a run of one. The next block adds three more sevens to it, hence 4
  // below.
  EXPECT_EQ(read(run1)[0], 1u);
  fill(in, {7, 7, 7});
  run(m);
  EXPECT_EQ(read(last)[0], 7u);
  EXPECT_EQ(read(run1)[0], 4u);
  setState(m, 1);
  fill(in, {1, 2, 9});
  run(m);
  EXPECT_EQ(read(last)[0], 9u);
  EXPECT_EQ(read(run1)[0], 1u);
  // One wire serves as input and as both outputs, so a stray write by the module would show up in
  // the samples.
  const uint32_t idle = module(NOTHING, {in2}, {in2, in2}, {0, 0, 0});
  fill(in2, {3, 4});
  run(idle);
  EXPECT_EQ(read(in2), (Words{3, 4}));
}

TEST_F(RoutingTest, TheDitherGeneratorStepsItsCongruentialState) {
  const uint32_t in = wire(1, 2), out = wire(1, 2);
  // The words are the mode, the shift and the generator state, which starts at 0. Mode 1 draws
  // once per sample, so after two samples word 2 holds the second draw.
  const uint32_t rect = module(DITHER, {in}, {out}, {1, 31, 0});
  fill(in, {100, 0x7FFFFFFF});
  run(rect);
  const uint32_t x1 = 1013904223u, x2 = 1664525u * x1 + 1013904223u;
  EXPECT_EQ(read(out)[0], 100u) << "1013904223 >> 31 is 0";
  EXPECT_EQ(read(out)[1], uint32_t(0x7FFFFFFF + (int32_t(x2) >> 31))) << "wrapping sum";
  EXPECT_EQ(word(rect, 2), x2);
  const uint32_t tri = module(DITHER, {in}, {out}, {2, 4, 0});
  fill(in, {0, 0});
  run(tri);
  // Mode 2 uses two draws for one sample. Each is halved before the addition so that the sum fits
  // a signed word, and the remaining shift is 4 - 1 = 3.
  EXPECT_EQ(int32_t(read(out)[0]), ((int32_t(x2) >> 1) + (int32_t(x1) >> 1)) >> 3);
  // A shift beyond the word is held at 31.
  ASSERT_EQ(setWord(rect, 1, 200), DSP_OK);
  run(rect);
}

TEST_F(RoutingTest, TheDeadBandHoldsSmallChangesAndDifferentiatorsScaleByTheRate) {
  const uint32_t in = wire(1, 4, false, 1000.0f), out = wire(1, 4, false, 1000.0f);
  // The change is measured from the held output, not from the previous input: 0.05 is within 0.1
  // of 0 and gives 0, 0.5 passes, and 0.55 is within 0.1 of 0.5 and is held there.
  const uint32_t band = module(DEAD_BAND, {in}, {out}, {fbits(0.1f), fbits(-0.1f), 0});
  fillFloats(in, {0, 0.05f, 0.5f, 0.55f});
  run(band);
  EXPECT_EQ(readFloats(out), (Floats{0, 0, 0.5f, 0.5f}));
  // The word is a gain and the previous sample starts at 0: (1 - 0) * 0.5 * 1000 = 500, then (3 -
  // 1) * 0.5 * 1000 = 1000.
  const uint32_t slope = module(DIFFERENTIATOR, {in}, {out}, {fbits(0.5f)});
  fillFloats(in, {1, 3, 3, 2});
  run(slope);
  EXPECT_EQ(readFloats(out), (Floats{500, 1000, 0, -500}));
  const uint32_t fractSlope = module(FRACT_DIFFERENTIATOR, {in}, {out}, {fbits(1.0f), 0});
  EXPECT_EQ(int32_t(word(fractSlope, 1)), 0x00FA0000) << "1000 / 2^17 in Q31";
  fill(in, {0x40000000, 0x40000000, 0x80000000, 0x7FFFFFFF});
  run(fractSlope);
  const Words y = read(out);
  EXPECT_EQ(int32_t(y[1]), 0);
  EXPECT_LT(int32_t(y[2]), 0);
  EXPECT_GT(int32_t(y[3]), 0) << "the full swing fits after the halving";
}

using MeasurementTest = ModuleTest;

TEST_F(MeasurementTest, TheHistogramCountsCentredBinsAndBothTails) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  // Bin k is centred on k with width 1, so 0.49 falls in bin 0 and 0.5 in bin 1. -0.6 and 3.5 fall
  // outside the four bins and go to the tail counts in words 5 and 6, yet word 4 still counts all
  // four samples.
  const uint32_t m = module(HISTOGRAM, {in}, {out}, {4, 0, fbits(1.0f), 0, 0, 0, 0});
  fillFloats(in, {0.49f, 0.5f, -0.6f, 3.5f});
  run(m);
  EXPECT_EQ(read(out), (Words{1, 1, 0, 0}));
  EXPECT_EQ(word(m, 4), 4u);
  EXPECT_EQ(word(m, 5), 1u);
  EXPECT_EQ(word(m, 6), 1u);
  ASSERT_EQ(setWord(m, 3, 1), DSP_OK);
  fillFloats(in, {NAN, 1.0f, 1.2f, 2.7f});
  run(m);
  EXPECT_EQ(read(out), (Words{0, 2, 0, 1})) << "cleared first";
  EXPECT_EQ(setWord(m, 0, 1000), DSP_OUT_OF_RANGE) << "K beyond the counts";
  EXPECT_EQ(word(m, 0), 4u);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8), 1000, 0), DSP_OK);
  run(m);
}

TEST_F(MeasurementTest, TheSmoothedHistogramResetsFreezesAndZeroesSpareWords) {
  const uint32_t in = wire(1, 8), freeze = wire(1, 1), reset = wire(1, 1), out = wire(1, 10);
  const uint32_t m = module(SMOOTHED_HISTOGRAM, {in, freeze, reset}, {out},
                            {8, 1, 0, fbits(8.0f), fbits(10.0f), 0, 0, 0});
  // Reset takes effect even while freeze is set: the eight bins become 1/8 each, and the two words
  // beyond them are zeroed over the stale sevens.
  fill(freeze, {1});
  fill(reset, {1});
  fill(out, Words(10, 7));
  run(m);
  Floats expected(8, 0.125f);
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(readFloats(out), expected);
  fill(reset, {0});
  fillFloats(in, Floats(8, 0.5f));
  run(m, 3);
  EXPECT_EQ(readFloats(out), expected) << "frozen";
  fill(freeze, {0});
  run(m, 1000);
  const Floats h = readFloats(out);
  EXPECT_NEAR(h[0], 1.0f, 1e-3f) << "0.5 lies in (0, 1]";
  EXPECT_NEAR(h[1], 0.0f, 1e-3f);
}

TEST_F(MeasurementTest, ControlSignalsFollowTheirRules) {
  const uint32_t in = wire(1, 5, false, 1000.0f), out = wire(1, 5, false, 1000.0f);
  // The output turns to 1 above 0.5 and back to 0 below -0.5. Between the two it keeps its last
  // value, so 0 and -0.4 still give 1.
  const uint32_t hyst = module(HYSTERESIS, {in}, {out}, {fbits(0.5f), fbits(-0.5f)});
  fillFloats(in, {0, 0.6f, 0, -0.4f, -0.6f});
  run(hyst);
  EXPECT_EQ(read(out), (Words{0, 1, 1, 1, 0}));

  const uint32_t slew = module(SLEW, {in}, {out}, {1, fbits(-1.0f), fbits(1.0f), 0, 0, 0});
  fillFloats(in, Floats(5, 10.0f));
  run(slew);
  EXPECT_EQ(readFloats(out), (Floats{1, 2, 3, 4, 5}));
  run(slew);
  EXPECT_EQ(readFloats(out), (Floats{6, 7, 8, 9, 10})) << "ten samples at 1 per ms at 1 kHz";

  // Five samples at 1 kHz last 5 ms, the same as the 0.005 s given, so a constant 1 integrates to
  // 1.
  const uint32_t integrate = module(INTEGRATOR, {in}, {out}, {fbits(0.005f)});
  fillFloats(in, Floats(5, 1.0f));
  run(integrate);
  EXPECT_NEAR(readFloats(out)[4], 1.0f, 1e-6f);
  const uint32_t difference = module(BLOCK_DIFFERENCE, {in}, {out}, {fbits(0.001f)});
  // The first run takes in a block of ones, which the second run then subtracts sample by sample.
  run(difference);
  fillFloats(in, {1, 2, 3, 4, 5});
  run(difference);
  EXPECT_EQ(readFloats(out), (Floats{0, 1, 2, 3, 4}));
}

TEST_F(MeasurementTest, APeakIsHeldForItsBlocksThenReleased) {
  const uint32_t in = wire(2, 1), out = wire(2, 1);
  const uint32_t m = module(PEAK_HOLD, {in}, {out}, {0, fbits(1.0f), fbits(10.0f), 0, 0, 0});
  EXPECT_EQ(word(m, 5), 48u) << "1 ms at 48 kHz";
  fillFloats(in, {1.0f, -0.5f});
  run(m);
  fillFloats(in, {0.0f, 0.0f});
  // 48 silent blocks of one frame use up the hold exactly, so the peak still stands here and
  // starts to fall only on the next run.
  run(m, 48);
  const Floats held = readFloats(out);
  EXPECT_EQ(held, (Floats{1.0f, 0.5f})) << "each element on its own";
  run(m);
  EXPECT_LT(readFloats(out)[0], 1.0f);
  setState(m, 1);
  run(m);
  // In state 1 both elements read 1.0, including the one whose peak was 0.5.
  EXPECT_EQ(readFloats(out), (Floats{1.0f, 1.0f}));
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
