// Gain computers and meters inside the runtime: the neutral bypass of every gain computer, words
// that would turn into infinity or NaN, the state rules (gate hysteresis, recovery, staged
// envelope, fader, readouts) and the meters' modes and presets.

#include <cmath>
#include <numbers>

#include "dsp-runtime/modules/tests/GainTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

// Builds single gain computers, meters and detectors on small wires, runs them block by block and
// compares output words and internal state with hand-worked values. Each test follows one path:
// wires first, then the module with its public words, then input data, a run, and reads of the
// output wire or of the module's words. State lives in the module between runs, so the order of
// runs and writes within a test is part of what it checks. Expected words are often exact bit
// patterns, such as this one for 1.0f.
constexpr uint32_t ONE = 0x3F800000;

// Each frame repeats one sample for all channels, interleaved, which is the word order the wires
// expect. The phase starts at zero, and amplitude is the peak, so the mean square over whole
// cycles is amplitude squared over two.
std::vector<float> sine(uint32_t frames, float amplitude, float cyclesPerFrame, uint32_t channels = 1) {
  std::vector<float> out;
  for (uint32_t t = 0; t < frames; ++t) {
    for (uint32_t c = 0; c < channels; ++c) {
      out.push_back(amplitude * std::sin(2.0f * std::numbers::pi_v<float> * cyclesPerFrame * float(t)));
    }
  }
  return out;
}

using DynamicsMeterTest = GainModuleTest;

// Unity depends on the number format of the class: 1.0 is 2^28 = 0x10000000 in Q28 and 2^24 =
// 0x01000000 in Q8.24.
TEST_F(DynamicsMeterTest, BypassedGainComputersGiveUnityInTheirOutputsFormat) {
  struct Case {
    uint32_t classId;
    Words words;
    uint32_t unity;
  } cases[] = {
      {0xBEEF0CB3, floats({-20, 0, 2, 10, 5, 100, 50}), ONE},
      {0xBEEF0802, floats({-20, 10, 10, 2, -60, 10}), ONE},
      {0xBEEF0CB4, floats({-20, 10, 10, 2, -60, 10}), 0x10000000},  // Q28
      {0xBEEF0804, floats({-20, 0, 0, 0, 2, 1, 100}), ONE},
      {0xBEEF0882, floats({-20, 0, 0, 0, 2, 1, 100}), 0x01000000},  // Q8.24
      {0xBEEF0803, floats({-40, 3, 1, 100, 5}), ONE},
      {0xBEEF0CBC, floats({1, 10, 0.5f, 100, 1}), ONE},
      {0xBEEF0CB1, floats({1, 100}), ONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.classId);
    const uint32_t in = wire(1, 16), out = wire(1, 16);
    const uint32_t m = make(c.classId, {in}, {out}, c.words);
    // The output is filled with a pattern that is no unity word, so a bypass that left the wire
    // untouched would fail.
    fill(out, Words(16, 0x12345678));
    setState(m, 1);
    run(m);
    EXPECT_EQ(read(out), Words(16, c.unity));
  }
}

// A ratio r gives the slope 1 - 1/r, which is infinite at r = 0. Counting 0 as 1 gives 1 - 1/1 =
// 0, the slope word expected from the float classes and the fixed-point one.
TEST_F(DynamicsMeterTest, ARatioOfZeroOrAWireWithoutRateKeepsEveryWordFinite) {
  const uint32_t in = wire(1, 8), out = wire(1, 8);
  const uint32_t core = make(0xBEEF0804, {in}, {out}, floats({-20, 0, 0, 0, 0, 1, 100}));
  EXPECT_EQ(floatWord(core, 2), 0.0f) << "ratio 0 counts as 1";
  const uint32_t agc = make(0xBEEF0CB3, {in}, {out}, floats({-20, 0, 0, 10, 5, 100, 50}));
  EXPECT_EQ(floatWord(agc, 8), 0.0f);
  const uint32_t fixedCore = make(0xBEEF0882, {in}, {out}, floats({-20, 0, 0, 0, 0, 1, 100}));
  EXPECT_EQ(word(fixedCore, 2), 0u);

  const uint32_t silentIn = wire(1, 8, false, 0.0f), silentOut = wire(1, 8, false, 0.0f);
  // The last two values land in words 10 and 11, the coefficients that creation would otherwise
  // derive from the rate. With a rate of 0 that derivation would divide by zero, so the given 0.25
  // and 0.5 have to survive.
  Words words = floats({-20, 10, 10, 2, -60, 10, 0, 0, 1, 0, 0.25f, 0.5f});
  const uint32_t gated = make(0xBEEF0802, {silentIn}, {silentOut}, words);
  EXPECT_EQ(floatWord(gated, 10), 0.25f) << "no rate: the layout's coefficients stay";
  EXPECT_EQ(floatWord(gated, 11), 0.5f);
  fillFloats(silentIn, std::vector<float>(8, 0.5f));
  run(gated);
  for (float g : readFloats(silentOut)) EXPECT_TRUE(std::isfinite(g));
}

TEST_F(DynamicsMeterTest, TheAgcCoreDerivesCoefficientsOnlyWithTheTimeWordsBit) {
  const uint32_t in = wire(1, 48), out = wire(1, 48);
  const uint32_t m = make(0xBEEF0CB3, {in}, {out}, floats({-20, 0, 2, 10, 5, 100, 50}));
  // 48 kHz, N = 48: glide max(5, 5) = 5 ms (240 samples), follower max(1 ms, 5 ms) = 240 samples.
  EXPECT_NEAR(floatWord(m, 10), 1.0f - std::exp(-48.0f / 240.0f), 1e-6f);
  // Word 10 advances once per block and so has the 48 frames in its exponent: 1 - exp(-0.2), about
  // 0.181. Word 11 advances per sample: 1 - exp(-1/240), about 0.0042.
  EXPECT_NEAR(floatWord(m, 11), 1.0f - std::exp(-1.0f / 240.0f), 1e-7f);
  const float before = floatWord(m, 11);
  // Public word k has mask bit 8 + k, so word 4 is bit 12 and word 3 is bit 11. The 8 ms written
  // here is stored but takes effect at the later write of word 3, where 8 ms x 48 kHz gives the
  // 384 samples.
  ASSERT_EQ(setMasked(m, 4, fbits(8.0f), 1u << 12), DSP_OK);
  EXPECT_EQ(floatWord(m, 11), before) << "word 4 alone changes nothing";
  ASSERT_EQ(setMasked(m, 3, fbits(10.0f), 1u << 11), DSP_OK);
  EXPECT_NEAR(floatWord(m, 11), 1.0f - std::exp(-1.0f / 384.0f), 1e-7f) << "with word 3's bit, word 4 counts";
}

// Silence lies below the gate level, so the gain recovers towards unity instead of following the
// input. A gain of 0 could not rise by multiplication, so the first step starts from 1e-6.
TEST_F(DynamicsMeterTest, GatedAgcRecoversFromZeroDuringSilenceAndLimitsItsBoost) {
  const uint32_t in = wire(1, 480), out = wire(1, 480);
  // Recovery 100 dB/s at 480 frames: k = 10 ms x 100 dB/s = 1 dB per block.
  Words words = floats({-20, 6, 12, 2, -60, 10});
  words.push_back(1);
  words.push_back(fbits(100.0f));
  const uint32_t m = make(0xBEEF0802, {in}, {out}, words);
  // Word 12 holds the recovery factor per block, 10^(1/20) or about 1.122 for 1 dB.
  const float rise = floatWord(m, 12);
  EXPECT_NEAR(20.0f * std::log10(rise), 1.0f, 1e-4f);
  fillFloats(in, std::vector<float>(480, 0.0f));
  run(m);
  EXPECT_NEAR(floatWord(m, 14), 1e-6f * rise, 1e-12f);
  run(m, 3);
  EXPECT_NEAR(floatWord(m, 14), 1e-6f * std::pow(rise, 4.0f), 1e-11f);
  // From 1e-6, or -120 dB, unity is about 120 blocks away at 1 dB each, and 204 have run by now.
  // The gain then steps to either side of 1, and one step up is 0.122, which explains the
  // tolerance of 0.13.
  run(m, 200);
  EXPECT_NEAR(floatWord(m, 14), 1.0f, 0.13f) << "alternates around unity";

  // 30 dB below the target with slope 0.5 asks for +15 dB; the boost limit is +12 dB. The
  // smoothed power starts at the level, so the first block already sees it.
  const float level = std::pow(10.0f, -50.0f / 20.0f) * std::sqrt(2.0f);
  // Half the squared peak is the mean square of a sine. The factor sqrt(2) in level makes the RMS
  // -50 dB, so the word written is 1e-5. Without this seed the smoothed power would still carry
  // the silence of the earlier blocks.
  ASSERT_EQ(setWord(m, 15, fbits(level * level / 2.0f)), DSP_OK);
  fillFloats(in, sine(480, level, 0.01f));
  run(m);
  EXPECT_NEAR(20.0f * std::log10(floatWord(m, 14)), 12.0f, 1e-3f);
}

// The threshold of -20 dB is a power of 0.01. The four amplitudes give 0.04, 0.0025, 0.0081 and
// 0.0121, so the last two steps close in on it from both sides. Equal words 6 and 7 mean that the
// opening and closing levels coincide.
TEST_F(DynamicsMeterTest, NoiseGateWithoutHysteresisSwitchesAtOnePower) {
  const uint32_t in = wire(1, 64), out = wire(1, 64);
  // Attack and release 0 (instant), glide 0: the output is the target at once.
  const uint32_t m = make(0xBEEF0803, {in}, {out}, floats({-20, 0, 0, 0, 0}));
  EXPECT_EQ(floatWord(m, 6), floatWord(m, 7));
  struct Step {
    float amplitude;  // of a constant block: power amplitude^2
    uint32_t closed;
    float gain;
  } steps[] = {{0.2f, 0, 1.0f}, {0.05f, 1, 0.0f}, {0.09f, 1, 0.0f}, {0.11f, 0, 1.0f}};
  for (const Step& s : steps) {
    fillFloats(in, std::vector<float>(64, s.amplitude));
    run(m);
    EXPECT_EQ(word(m, 5), s.closed) << s.amplitude;
    EXPECT_EQ(readFloats(out)[63], s.gain) << s.amplitude;
  }
}

// Creation and whole-value writes leave the stage coefficients alone; a masked write carrying
// exactly the bit of one time word derives its coefficient. Until then the coefficients are 0 and
// the envelope cannot move, even with a full-scale input.
TEST_F(DynamicsMeterTest, StagedEnvelopeDerivesCoefficientsOnlyForExactSingleBitMasks) {
  const uint32_t in = wire(2, 16), out = wire(2, 16);
  const uint32_t m = make(0xBEEF0CBC, {in}, {out}, floats({1, 10, 0.5f, 100, 1}));
  fillFloats(in, std::vector<float>(32, 1.0f));
  run(m, 3);
  for (float y : readFloats(out)) EXPECT_EQ(y, 0.0f) << "zero coefficients hold the envelope still";
  ASSERT_EQ(setWord(m, 0, fbits(1.0f)), DSP_OK);
  EXPECT_EQ(floatWord(m, 7), 0.0f) << "a value access carries more than one bit";
  // Bit 8 belongs to public word 0. For 1 ms at 48 kHz the result is 1 - exp(-1/48), about 0.0206.
  ASSERT_EQ(setMasked(m, 0, fbits(1.0f), 1u << 8), DSP_OK);
  EXPECT_NEAR(floatWord(m, 7), 1.0f - std::exp(-1000.0f / (48000.0f * 1.0f)), 1e-6f);
  run(m);
  const std::vector<float> y = readFloats(out);
  EXPECT_GT(y[31], 0.0f);
  EXPECT_EQ(y[30], y[31]) << "both channels follow the same stages";
}

// Word 0 selects the direction and word 4 is the current gain, which starts at 1.0 here, so a fade
// in has nothing left to do. The second output carries one done flag per block.
TEST_F(DynamicsMeterTest, FaderReportsDoneAndHoldsItsEndGain) {
  const uint32_t in = wire(1, 48), out = wire(1, 48), flag = wire(1, 1);
  Words words = {0};  // fading in
  for (float v : {10.0f, 1.0f, 0.0f, 1.0f}) words.push_back(fbits(v));
  const uint32_t m = make(0xBEEF0D5E, {in}, {out, flag}, words);
  fillFloats(in, std::vector<float>(48, 0.5f));
  run(m);
  EXPECT_EQ(read(flag)[0], 1u) << "already at 1.0: done on the first block";
  EXPECT_EQ(floatWord(m, 4), 1.0f);
  ASSERT_EQ(setWord(m, 0, 1), DSP_OK);  // fade out over 10 ms = 480 samples
  EXPECT_EQ(word(m, 3), 0u);
  run(m);
  EXPECT_EQ(read(flag)[0], 0u);
  EXPECT_LT(floatWord(m, 4), 1.0f);
  // The fade of 480 samples takes 10 blocks of 48. With the block before, 11 have run, so the end
  // is passed and the gain must rest at 0 instead of going below it.
  run(m, 10);
  EXPECT_EQ(read(flag)[0], 1u);
  EXPECT_EQ(floatWord(m, 4), 0.0f);
  run(m);
  for (float y : readFloats(out)) EXPECT_EQ(y, 0.0f);
}

TEST_F(DynamicsMeterTest, SoftClipperReadoutsAreTheGainRatio) {
  const uint32_t in = wire(2, 4), out = wire(2, 4);
  const uint32_t f = make(0xBEEF0850, {in}, {out}, floats({-6}));
  const uint32_t q = make(0xBEEF08CC, {in}, {out}, {fbits(-6.0f), 0});
  // Samples are interleaved, so index 6 is channel 0 of the last frame and index 7 is channel 1.
  // The readout is the output over the input of that last frame, and a zero input has no such
  // ratio.
  fillFloats(in, {0, 0, 0, 0, 0, 0, 0.9f, 0.0f});
  run(f);
  const Words readout = fetchArray(f, 8 + 2 + 2, 2);
  const float y = readFloats(out)[6];
  EXPECT_FLOAT_EQ(bitsf(readout[0]), y / 0.9f);
  EXPECT_LT(bitsf(readout[0]), 1.0f);
  EXPECT_EQ(readout[1], 0u) << "a last input of 0 keeps the readout";

  fill(in, {0, 0, 0, 0, 0, 0, 0x73333333, 0});  // 0.9
  run(q);
  const Words fixed = fetchArray(q, 8 + 3 + 2, 2);
  const float ratio = bitsf(fixed[0]);
  EXPECT_GT(ratio, 0.5f);
  EXPECT_LT(ratio, 1.0f) << "a fraction, not 0 or 1";
  // Both words are converted to float before the division; an integer division would give 0 for
  // any output smaller than the input. Channel 1 had a zero input and reads 1.0 in this class,
  // where the float class reads 0.
  EXPECT_NEAR(ratio, float(int32_t(read(out)[6])) / float(0x73333333), 1e-6f);
  EXPECT_EQ(bitsf(fixed[1]), 1.0f);
}

// Each case breaks the pin layout in its own way: a second input, a missing output, differing
// channel counts or an output the class does not have. Creation has to return handle 0 together
// with the status, so no half-built module stays behind the handle.
TEST_F(DynamicsMeterTest, GainComputersRefuseTheWrongPins) {
  const uint32_t a = wire(1, 8), b = wire(1, 8), c = wire(2, 8);
  struct Case {
    uint32_t classId;
    Words inputs, outputs;
  } cases[] = {
      {0xBEEF0CB3, {a, b}, {c}}, {0xBEEF0802, {a}, {}},     {0xBEEF0CBC, {c}, {a}},  {0xBEEF0850, {a}, {c}},
      {0xBEEF0D5E, {a}, {c}},    {0xBEEF0CB1, {a}, {c}},    {0xBEEF086A, {a}, {b}},  {0xBEEF087F, {a}, {}},
  };
  for (const Case& k : cases) {
    int32_t status = DSP_OK;
    EXPECT_EQ(make(k.classId, k.inputs, k.outputs, {}, &status), 0u) << std::hex << k.classId;
    EXPECT_EQ(status, DSP_OUT_OF_RANGE) << std::hex << k.classId;
  }
}

TEST_F(DynamicsMeterTest, DetectorFlagsASineAboveItsThreshold) {
  const uint32_t in = wire(2, 64);
  const uint32_t m = make(0xBEEF086A, {in}, {}, floats({-20, 1, 100}));
  std::vector<float> x = sine(64, 0.2f, 1.0f / 16.0f, 2);
  // Odd indices are channel 1. The threshold of -20 dB is an amplitude of 0.1, which puts 0.05
  // below it and the peak of 0.2 in channel 0 above it.
  for (size_t k = 1; k < x.size(); k += 2) x[k] = 0.05f;  // channel 1 below 0.1
  fillFloats(in, x);
  // A cycle lasts 16 frames, so frame 4 of each cycle hits the peak exactly. The 20 blocks give
  // the envelope 80 cycles to settle within 0.001 of 0.2.
  run(m, 20);
  const Words flags = readArray(m, 8 + 6 + 1, 2);
  EXPECT_EQ(flags, (Words{1, 0}));
  EXPECT_NEAR(bitsf(readArray(m, 8 + 6, 1)[0]), 0.2f, 1e-3f);
}

TEST_F(DynamicsMeterTest, LevelMeterModesAndPresets) {
  const uint32_t in = wire(2, 32), out = wire(1, 32);
  std::vector<float> x;
  for (int t = 0; t < 32; ++t) x.insert(x.end(), {0.25f, -0.75f});
  fillFloats(in, x);

  const uint32_t block = make(0xBEEF086B, {in}, {out}, {0x10});
  fill(out, Words(32, 0xCAFE));
  run(block);
  EXPECT_EQ(read(out), Words(32, 0xCAFE)) << "block mode leaves the output alone";
  // The meter advances once per 32 frames, so its rate is 48000 / 32 = 1500 per second and the
  // coefficient is about 0.264.
  EXPECT_NEAR(floatWord(block, 3), 1.0f - std::exp(-1000.0f / (1500.0f * 2.17f)), 1e-6f) << "per-block coefficient";
  EXPECT_GT(bitsf(readArray(block, 8 + 5, 2)[1]), bitsf(readArray(block, 8 + 5, 2)[0]));

  // No times are passed here, so the 5 and 1087 read back come from the preset of mode 0. Mode 3
  // further down keeps the two times given by the host.
  const uint32_t sample = make(0xBEEF086B, {in}, {out}, {0});
  EXPECT_EQ(floatWord(sample, 1), 5.0f);
  EXPECT_EQ(floatWord(sample, 2), 1087.0f);
  run(sample);
  const uint32_t single = wire(1, 32), singleOut = wire(1, 32);
  // A one-channel meter fed with the samples of channel 1 gives the reference. Exact equality
  // holds because both meters start fresh and perform the same arithmetic on the same values.
  const uint32_t reference = make(0xBEEF086B, {single}, {singleOut}, {0});
  fillFloats(single, std::vector<float>(32, -0.75f));
  run(reference);
  EXPECT_EQ(read(out), read(singleOut)) << "the output holds the last channel";

  const uint32_t host = make(0xBEEF086B, {in}, {out}, {3, fbits(20.0f), fbits(300.0f)});
  EXPECT_EQ(floatWord(host, 1), 20.0f);
  EXPECT_EQ(floatWord(host, 2), 300.0f);
  EXPECT_NEAR(floatWord(host, 3), 1.0f - std::exp(-1000.0f / (48000.0f * 20.0f * 0.434f)), 1e-7f);
}

// The two wires hold four words each, four ones and four zeros, so the mean square is 4 / 8 = 0.5.
// Without inputs there is nothing to average: the float class shows NaN in its readouts, while the
// fixed-point class has no NaN and reads 0.
TEST_F(DynamicsMeterTest, RmsMeterWithoutSmoothingAndWithoutInputs) {
  const uint32_t a = wire(1, 4), b = wire(2, 2), out = wire(1, 1);
  // A period short enough that x underflows to 0: the smoothed mean square is the block's.
  const uint32_t m = make(0xBEEF087F, {a, b}, {out}, floats({1e-6f}));
  fillFloats(a, {1, 1, 1, 1});
  fillFloats(b, {0, 0, 0, 0});
  run(m);
  EXPECT_EQ(floatWord(m, 7), 0.5f);
  EXPECT_EQ(floatWord(m, 1), std::sqrt(0.5f));
  EXPECT_EQ(readFloats(out)[0], std::sqrt(0.5f));

  const uint32_t none = make(0xBEEF087F, {}, {out}, floats({10}));
  run(none);
  for (uint32_t k : {1u, 2u, 6u, 7u}) EXPECT_TRUE(std::isnan(floatWord(none, k))) << k;
  const uint32_t fixedNone = make(0xBEEF08AE, {}, {}, floats({10}));
  run(fixedNone);
  EXPECT_EQ(word(fixedNone, 2), 0u) << "the fixed-point meter reads silence";
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
