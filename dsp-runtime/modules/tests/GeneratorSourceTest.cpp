// Fades, oscillators, generators, modulated delays, smoothers and sources: the edge cases of
// each, as tables where one behaviour has several cases, and the guards against words a host
// rewrites (periods below a sample, rings and rates out of range, a load generator asked to
// hold the pump).

#include <cfloat>
#include <cmath>
#include <numbers>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Names ending in _FRACT are the fixed-point versions of float classes, and several tests run both
// through one body. QUAD_FIXED and QUAD_CONTROL write the same silence as QUAD when their phasor
// is zero.
constexpr uint32_t FADE = 0xBEEF081D, FADE_FRACT = 0xBEEF089B, PHASE_SINE = 0xBEEF0D14, QUAD_CONTROL = 0xBEEF08B4,
                   QUAD_FIXED = 0xBEEF08C3, MULTI = 0xBEEF0876, GLIDE = 0xBEEF0879, QUAD = 0xBEEF0FFB,
                   IMPULSES_MS = 0xBEEF0875, IMPULSES_MS_FRACT = 0xBEEF0892, IMPULSES_SAMPLES = 0xBEEF0890,
                   PULSES = 0xBEEF0878, PULSES_FRACT = 0xBEEF08AB, ALLPASS = 0xBEEF0CB7, MOD_ALLPASS = 0xBEEF0CBB,
                   MOD_DELAY = 0xBEEF0CE2, MOD_DELAY_FRACT = 0xBEEF0CE1, ENVELOPE = 0xBEEF0CB5,
                   SMOOTHER = 0xBEEF0CC0, SMOOTHER_FRACT = 0xBEEF0CBF, RANDOM = 0xBEEF0D1A, RANDOM_FRACT = 0xBEEF0D19,
                   CONSTANT_FRACT = 0xBEEF0FD4, PHASED_IMPULSES = 0xBEEF0FE0, SCRUBBER = 0xBEEF0D0F,
                   WATCHER = 0xBEEF0FD1, LOAD = 0xBEEF0D62, ID_PUBLISHER = 0xBEEF0D55;
// Full scale in Q31. +1.0 itself cannot be stored, so fixed-point outputs that mean one are
// compared with this.
constexpr uint32_t ONE_Q31 = 0x7FFFFFFF;

// Adds runs over several blocks to the module fixture, because most edge cases here lie in the
// state carried from one block to the next.
class GeneratorTest : public ModuleTest {
 protected:
  // Runs the module `blocks` times and joins output `out` of every block.
  Words blocksOf(uint32_t m, uint32_t out, int blocks) {
    // The output has to be copied after every run, as the next one writes to the same wire.
    Words all;
    for (int b = 0; b < blocks; ++b) {
      run(m);
      const Words w = read(out);
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  }
  Floats floatBlocksOf(uint32_t m, uint32_t out, int blocks) {
    Floats all;
    // Reinterprets the bits of each word as a float; it does not convert the number.
    for (uint32_t w : blocksOf(m, out, blocks)) all.push_back(bitsf(w));
    return all;
  }
};

// ---- Triggered fades ---------------------------------------------------------------------------

TEST_F(GeneratorTest, TriggeredFadeDipsAndReturnsAcrossBlocksThenClearsItsTrigger) {
  for (uint32_t classId : {FADE, FADE_FRACT}) {
    SCOPED_TRACE(classId);
    const bool fract = classId == FADE_FRACT;
    const uint32_t in = wire(2, 100), out = wire(2, 100), env = wire(1, 100);
    Words words(14, 0);
    // Words 1 and 3 are the fade-out and fade-in times in ms, with the hold time between them at
    // 0. Set turns them into samples in words 4 to 6: 10 ms at 48 kHz is 480.
    words[1] = words[3] = fbits(10.0f);
    const uint32_t m = module(classId, {in}, {out}, words, nullptr, {env});
    EXPECT_EQ(word(m, 4), 480u);
    EXPECT_EQ(word(m, 5), 0u);
    EXPECT_EQ(word(m, 6), 480u);
    fill(in, Words(200, fract ? 0x40000000u : fbits(0.5f)));
    // The trigger is raised once, before the first run, and process lowers it again when the fade
    // is over.
    EXPECT_EQ(setWord(m, 0, 1), DSP_OK);
    std::vector<double> envelope;
    // Ten blocks of 100 cover the 480 + 480 samples of the fade and leave 40 to show the envelope
    // resting at full scale.
    for (int b = 0; b < 10; ++b) {
      run(m);
      for (uint32_t w : read(env)) envelope.push_back(fract ? int32_t(w) / 2147483648.0 : bitsf(w));
      const Words y = read(out);
      // Every channel is the input times the envelope of its frame.
      for (uint32_t t = 0; t < 100; ++t) {
        const double e = envelope[b * 100 + t];
        const double y0 = fract ? int32_t(y[2 * t]) / 2147483648.0 : bitsf(y[2 * t]);
        ASSERT_NEAR(y0, 0.5 * e, 1e-6);
        ASSERT_EQ(y[2 * t], y[2 * t + 1]);
      }
    }
    for (int n = 0; n < 480; ++n) {
      ASSERT_NEAR(envelope[n], 0.5 + 0.5 * std::cos(std::numbers::pi * n / 480), 5e-6) << n;
      ASSERT_NEAR(envelope[480 + n], 0.5 - 0.5 * std::cos(std::numbers::pi * n / 480), 5e-6) << n;
    }
    // The fade-out stops just short of zero at sample 479. The zero itself is sample 480, the
    // first of the fade-in, so it is not written twice.
    EXPECT_GT(envelope[479], 0.0);
    // In fixed point the resting value is 0x7FFFFFFF, a hair below one.
    for (int n = 960; n < 1000; ++n) ASSERT_EQ(envelope[n], fract ? 2147483647.0 / 2147483648.0 : 1.0);
    EXPECT_EQ(word(m, 0), 0u);
    EXPECT_EQ(word(m, 13), 0u);
  }
}

TEST_F(GeneratorTest, TriggeredFadeWithNoFadeOutTakesOneSampleThenHolds) {
  const uint32_t in = wire(1, 8), out = wire(1, 8), env = wire(1, 8);
  Words words(14, 0);
  words[2] = fbits(0.1f);  // 4.8 -> 5 samples of hold
  const uint32_t m = module(FADE, {in}, {out}, words, nullptr, {env});
  // A time of 0 still takes one sample, so neither fade has a length of zero.
  EXPECT_EQ(word(m, 4), 1u);
  EXPECT_EQ(word(m, 5), 5u);
  EXPECT_EQ(word(m, 6), 1u);
  EXPECT_EQ(setWord(m, 0, 1), DSP_OK);
  run(m);
  // Sample 0 is the fade-out's single step at 1, samples 1 to 5 are the hold, sample 6 is the
  // fade-in's zero and sample 7 is back at 1.
  EXPECT_EQ(readFloats(env), (Floats{1, 0, 0, 0, 0, 0, 0, 1}));  // the fade-in's one sample starts at 0
  EXPECT_EQ(word(m, 0), 0u);
}

// ---- Phasor oscillators -------------------------------------------------------------------------

TEST_F(GeneratorTest, PhaseInputSineAtAQuarterTurnStepsThroughTheAxes) {
  // Nine frames are not a whole number of four-step turns, so the second block must begin at step
  // 1 and the third at step 2. A phase restarted with each block would fail.
  const uint32_t in = wire(1, 9), out = wire(2, 9);
  const uint32_t m = module(PHASE_SINE, {in}, {out}, {0, 0, fbits(std::numbers::pi_v<float> / 2)});
  const Floats y = floatBlocksOf(m, out, 3);
  const float want[] = {0, 1, 0, -1};
  for (size_t t = 0; t < y.size() / 2; ++t) {
    ASSERT_NEAR(y[2 * t], want[t % 4], 1e-6) << t;
    ASSERT_EQ(y[2 * t], y[2 * t + 1]);
  }
  // Member 11 is the stored phase. After 27 quarter turns the raw sum is 13.5 pi, which wraps to
  // -pi / 2.
  const float phase = bitsf(readArray(m, 11, 1)[0]);
  EXPECT_LE(std::fabs(phase), std::numbers::pi_v<float> + 1e-6f) << phase;

  // An input far beyond a turn, or one that is not a number, leaves the phase in range.
  fillFloats(in, Floats(9, 1e7f));
  run(m);
  fillFloats(in, Floats(9, NAN));
  // The second run begins from whatever phase the NaN block left behind.
  run(m, 2);
  // A comparison with NaN is false, so this also fails if the stored phase itself is NaN.
  EXPECT_TRUE(std::fabs(bitsf(readArray(m, 11, 1)[0])) <= std::numbers::pi_v<float>);
}

// These oscillators turn a stored phasor step by step, and turning zero gives zero. A frequency
// alone therefore makes no sound: the host has to supply a nonzero starting phasor.
TEST_F(GeneratorTest, QuadratureOscillatorsFromAZeroPhasorStaySilent) {
  const uint32_t control = wire(1, 16), fixedOut = wire(2, 16), controlOut = wire(1, 16), floatOut = wire(2, 16);
  const uint32_t fixed = module(QUAD_FIXED, {}, {fixedOut}, {fbits(1000.0f), 0, 0, 0, 0, 0});
  const uint32_t controlled = module(QUAD_CONTROL, {control}, {controlOut}, {0, 0, 0, 0, 0, 0});
  const uint32_t floating = module(QUAD, {}, {floatOut}, {fbits(1000.0f), 0, 0, 0, 0, 0});
  fillFloats(control, Floats(16, 1000.0f));
  for (int b = 0; b < 50; ++b) {
    run(fixed);
    run(controlled);
    run(floating);
  }
  for (uint32_t w : {fixedOut, controlOut, floatOut}) EXPECT_EQ(read(w), Words(wordCount(w), 0)) << w;
  EXPECT_EQ(word(floating, 2), 0u);
  EXPECT_EQ(word(floating, 3), 0u);
}

TEST_F(GeneratorTest, FloatQuadratureFromOneZeroWritesCosineAndSine) {
  const uint32_t out = wire(2, 12);
  // Words 2 and 3 are the phasor, starting at (1, 0). At 4000 Hz and 48 kHz a turn takes 12
  // samples, exactly one block, so the second block also shows that the phasor carries on.
  const uint32_t m = module(QUAD, {}, {out}, {fbits(4000.0f), 0, fbits(1.0f), 0, 0, 0});
  const Floats y = floatBlocksOf(m, out, 2);
  for (int t = 0; t < 24; ++t) {
    ASSERT_NEAR(y[2 * t], std::cos(2 * std::numbers::pi * t / 12), 1e-5) << t;
    ASSERT_NEAR(y[2 * t + 1], std::sin(2 * std::numbers::pi * t / 12), 1e-5) << t;
  }
}

// ---- Multi-waveform oscillator, glides, impulse trains, pulses --------------------------------

TEST_F(GeneratorTest, ImpulsesEveryEighthSampleAcrossBlockSizesThatAreNotMultiples) {
  // Each class reaches a period of 8 samples in its own way: 1000 Hz at a rate of 8000, 1 ms at
  // that rate, or the number 8 directly. No block size is a multiple of 8, so the position must
  // survive between blocks. With blocks of 5, the second impulse is sample 3 of block two.
  struct Case {
    uint32_t classId;
    uint32_t block;
  };
  for (const Case& c : {Case{MULTI, 5}, Case{MULTI, 13}, Case{IMPULSES_MS, 7}, Case{IMPULSES_MS_FRACT, 12},
                        Case{IMPULSES_SAMPLES, 3}, Case{PHASED_IMPULSES, 11}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.classId << std::dec << " block " << c.block);
    const uint32_t out = wire(1, c.block, false, 8000.0f);
    Words words;
    // The value of an impulse depends on the output format: Q31 full scale for the two fixed-point
    // classes, float 1.0 for the others.
    uint32_t one = c.classId == IMPULSES_MS_FRACT || c.classId == IMPULSES_SAMPLES ? ONE_Q31 : fbits(1.0f);
    switch (c.classId) {
      // Waveform 4 is the impulse train; the two words after it are frequency and amplitude.
      case MULTI: words = {4, fbits(1000.0f), fbits(1.0f), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; break;
      case IMPULSES_MS: case IMPULSES_MS_FRACT: words = {fbits(1.0f), 0, 0}; break;
      default: words = {8, 0}; break;
    }
    const uint32_t m = module(c.classId, {}, {out}, words);
    const Words y = blocksOf(m, out, 40);
    for (size_t t = 0; t < y.size(); ++t) ASSERT_EQ(y[t], t % 8 == 0 ? one : 0u) << t;
  }
}

TEST_F(GeneratorTest, PeriodsBelowOneSampleGiveSilenceAndKeepThePosition) {
  // Above the sample rate the multi-waveform oscillator's period is 0; 0 ms gives a period of 0.
  const uint32_t a = wire(1, 16), b = wire(1, 16), c = wire(1, 16);
  // 48000 / 96000 is half a sample and becomes period 0 in word 7. Word 8 is preset to 5 so that
  // the silent run does not start from an all-zero state.
  const uint32_t multi = module(MULTI, {}, {a}, {4, fbits(96000.0f), fbits(1.0f), 0, 0, 0, 0, 0, 5, 0, 0, 0, 0});
  const uint32_t ms = module(IMPULSES_MS, {}, {b}, {0, 0, 3});
  const uint32_t phased = module(PHASED_IMPULSES, {}, {c}, {0, 1});
  EXPECT_EQ(word(multi, 7), 0u);
  for (uint32_t m : {multi, ms, phased}) run(m);
  for (uint32_t w : {a, b, c}) EXPECT_EQ(read(w), Words(16, 0));
  // The positions given at creation, 3 and 1, come back unchanged because a period of 0 leaves
  // nothing to count.
  EXPECT_EQ(word(ms, 2), 3u);
  EXPECT_EQ(word(phased, 1), 1u);
}

TEST_F(GeneratorTest, PhasedImpulseTrainStartsAtItsPhase) {
  const uint32_t out = wire(1, 8);
  // The second word counts down the samples to the next impulse. From 1 it fires at sample 1, then
  // every 3 samples at 4 and 7, and ends at 2, which puts the next impulse at sample 10.
  const uint32_t m = module(PHASED_IMPULSES, {}, {out}, {3, 1});
  run(m);
  EXPECT_EQ(readFloats(out), (Floats{0, 1, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(word(m, 1), 2u);
}

TEST_F(GeneratorTest, NinetyDegreeOffsetStartsTheSineAtOne) {
  const uint32_t out = wire(1, 4);
  const uint32_t m = module(MULTI, {}, {out}, {0, fbits(1000.0f), fbits(0.5f), fbits(90.0f), 0, 0, 0, 0, 0, 0, 0, 0, 0});
  run(m);
  EXPECT_NEAR(readFloats(out)[0], 0.5f, 1e-7);
  // Four steps of 2 pi 1000 / 48000 make about 0.524. Keeping the 90 degrees in the stored phase
  // would add them again with every block.
  EXPECT_NEAR(bitsf(word(m, 5)), 4 * 1000.0f * 6.2831855f / 48000.0f, 1e-6) << "the offset is removed again";
}

// Each sample writes the sine of the phase, then advances the phase by the current increment, and
// only then moves the increment towards its target. Even a coefficient of 1 in word 3 therefore
// takes effect one step late.
TEST_F(GeneratorTest, GlideTimeZeroUsesTheOldIncrementForOneMoreStep) {
  const uint32_t out = wire(1, 4);
  const uint32_t m = module(GLIDE, {}, {out}, {fbits(1000.0f), 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bitsf(word(m, 3)), 1.0f);
  run(m);  // the current increment starts at 0: one step of 0, then the target
  const float inc1 = 1000.0f * 3.1415927f / 24000.0f, inc2 = 2000.0f * 3.1415927f / 24000.0f;
  // The four steps are 0, inc1, inc1 and inc1, so the phase in word 4 is 3 inc1, about 0.393.
  EXPECT_NEAR(bitsf(word(m, 4)), 3 * inc1, 1e-6);
  EXPECT_EQ(setWord(m, 0, fbits(2000.0f)), DSP_OK);
  run(m);
  const Floats y = readFloats(out);
  // The second block starts at the stored phase, takes one more step of inc1, and only then one of
  // inc2.
  EXPECT_NEAR(y[0], std::sin(3 * inc1), 1e-6);
  EXPECT_NEAR(y[1], std::sin(4 * inc1), 1e-6);
  EXPECT_NEAR(y[2], std::sin(4 * inc1 + inc2), 1e-6);
}

TEST_F(GeneratorTest, PulseGenerators) {
  for (uint32_t classId : {PULSES, PULSES_FRACT}) {
    SCOPED_TRACE(classId);
    const uint32_t one = classId == PULSES ? fbits(1.0f) : ONE_Q31;
    const uint32_t out = wire(1, 6, false, 1000.0f);
    // Period 4 ms, on 3 ms at 1 kHz: one-shot, silent until started.
    const uint32_t m = module(classId, {}, {out}, {fbits(4.0f), fbits(3.0f), 0, 0, 0, 0});
    // At 1 kHz a millisecond is one sample, so words 3 and 4 hold the 4 and 3 of the period and
    // the on time directly.
    EXPECT_EQ(word(m, 3), 4u);
    EXPECT_EQ(word(m, 4), 3u);
    run(m);
    EXPECT_EQ(read(out), Words(6, 0));
    // Word 5 is both the start trigger and the position. Starting at 1 leaves two of the three on
    // samples, and the word returns to 0 when the single pulse ends.
    EXPECT_EQ(setWord(m, 5, 1), DSP_OK);  // started one sample in: word 4 - 1 samples on
    EXPECT_EQ(blocksOf(m, out, 2), (Words{one, one, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(word(m, 5), 0u);
    // Repeating: on, on, on, off, ...
    EXPECT_EQ(setWord(m, 2, 1), DSP_OK);
    EXPECT_EQ(blocksOf(m, out, 2), (Words{one, one, one, 0, one, one, one, 0, one, one, one, 0}));
  }
}

// ---- Allpasses and modulated delays -----------------------------------------------------------

TEST_F(GeneratorTest, FixedAllpassIsAPureDelayAtGainZeroAndDZeroReadsMPlusOneBack) {
  // The words are M = 5, the delay D, and a gain of 0, which removes the feedback and leaves a
  // pure delay. D = 0 does not mean no delay.
  for (uint32_t d : {0u, 1u, 3u, 5u}) {
    const uint32_t in = wire(1, 4), out = wire(1, 4), delayed = wire(1, 4);
    const uint32_t m = module(ALLPASS, {in}, {out, delayed}, {5, d, 0, 0});
    Floats y;
    for (int b = 0; b < 4; ++b) {
      // One impulse followed by silence. Lags of 5 and 6 fall in the second block of 4, so they
      // also test the ring across blocks.
      fillFloats(in, b == 0 ? Floats{1, 0, 0, 0} : Floats{0, 0, 0, 0});
      run(m);
      const Floats o = readFloats(out);
      y.insert(y.end(), o.begin(), o.end());
      // With no gain the optional second output, the delayed signal, equals the main one.
      EXPECT_EQ(readFloats(delayed), o);
    }
    // D = 0 comes out after 6 samples, one more than M.
    const uint32_t lag = d == 0 ? 6 : d;
    for (uint32_t t = 0; t < y.size(); ++t) ASSERT_EQ(y[t], t == lag ? 1.0f : 0.0f) << "D " << d << " t " << t;
  }
  // D above M is refused and clamped.
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(ALLPASS, {in}, {out}, {5, 1, 0, 0});
  // The host gets an error, yet the word ends up at the largest legal delay, not at its former
  // value.
  EXPECT_EQ(setWord(m, 1, 9), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 1), 5u);
}

TEST_F(GeneratorTest, ModulatedAllpassOfDelayOneOnAnImpulse) {
  const uint32_t control = wire(1, 6), in = wire(1, 6), out = wire(1, 6);
  const uint32_t m = module(MOD_ALLPASS, {control, in}, {out}, {4, fbits(1.0f), 0, fbits(0.5f), 0});
  fillFloats(in, {1, 0, 0, 0, 0, 0});
  run(m);
  // With delay 1 and gain g = 0.5, y[n] = -g x[n] + x[n - 1] + g y[n - 1]. That gives -0.5, then 1
  // - 0.25 = 0.75, and half of the previous value from there on.
  EXPECT_EQ(readFloats(out), (Floats{-0.5f, 0.75f, 0.375f, 0.1875f, 0.09375f, 0.046875f}));
}

// One offset in samples and the delay it should produce. `interpolation` is 0 for linear and 1 for
// four-point.
struct DelayCase {
  const char* name;
  uint32_t interpolation;
  float offset;
  Floats want;  // the output for inputs 1, 2, 3, ...
};

TEST_F(GeneratorTest, ModulatedDelayOffsets) {
  // A rising ramp makes the lag readable: output t is t + 1 minus the lag. For linear 2.5, output
  // 4 is the mean of 3 and 2. The four-point reader gives a lag one below an offset of 3, and
  // still one sample at offset 0.
  const DelayCase cases[] = {
      {"linear 2.5 is the mean of two and three back", 0, 2.5f, {0, 0, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}},
      {"linear above M is M", 0, 99.0f, {0, 0, 0, 0, 1, 2, 3, 4}},
      {"linear 0 is the input", 0, 0.0f, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"four-point 3 is two late", 1, 3.0f, {0, 0, 1, 2, 3, 4, 5, 6}},
      {"four-point 0 is one late", 1, 0.0f, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const DelayCase& c : cases) {
    const uint32_t control = wire(1, 8), in = wire(1, 8), out = wire(1, 8);
    // M = 4 is the longest delay, which is why an offset of 99 acts as 4.
    const uint32_t m = module(MOD_DELAY, {control, in}, {out}, {4, c.interpolation, fbits(c.offset), 0, 0, 0});
    fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
    run(m);
    const Floats y = readFloats(out);
    for (size_t t = 0; t < y.size(); ++t) EXPECT_NEAR(y[t], c.want[t], 1e-6) << c.name << " t " << t;
  }
}

// Samples are not compared here. The test passes if each run returns, so a wild access shows as a
// crash or through a memory checker.
TEST_F(GeneratorTest, RewrittenRingWordsStayInsideTheRing) {
  const uint32_t control = wire(1, 8), in = wire(2, 8), out = wire(2, 8);
  const uint32_t fl = module(MOD_DELAY, {control, in}, {out}, {4, 1, fbits(3.0f), 0, 0, 0});
  const uint32_t fr = module(MOD_DELAY_FRACT, {control, in}, {out}, {4, 1, fbits(2.5f), 0, 0, 0, 0, 0, 0});
  // An offset of 1e30 cannot be converted to an integer index, so it has to be limited while it is
  // still a float.
  const uint32_t ap = module(MOD_ALLPASS, {control, in}, {out}, {4, fbits(1e30f), 0, fbits(0.5f), 0});
  // NaN on the control wire compares false with both limits, so a plain pair of range checks would
  // let it through.
  fillFloats(control, Floats(8, NAN));
  // For each class, word 0 is M and the other index is its write position. The test does not put
  // the first word back before it spoils the second.
  const std::pair<uint32_t, uint32_t> writes[] = {{fl, 0}, {fl, 4}, {fr, 0}, {fr, 7}, {ap, 0}, {ap, 4}};
  for (auto [m, k] : writes) {
    {
      ModuleInstance* mi = ResolveModule(instance(), ref(m));
      ASSERT_NE(mi, nullptr);
      // Written straight into the instance, so no set call can clamp the value before process
      // reads it.
      mi->publicWord(k) = 0x7FFFFFF3u;  // M far beyond the ring, or a wild write index
      run(m, 2);
    }
  }
}

// ---- Envelope follower and smoothers ----------------------------------------------------------

TEST_F(GeneratorTest, EnvelopeWithInstantTimesFollowsTheMagnitudeAndHoldFreezesIt) {
  const uint32_t in = wire(1, 6), hold = wire(1, 1), out = wire(1, 6);
  const uint32_t m = module(ENVELOPE, {in, hold}, {out}, Words(11, 0));
  // Times of 0 ms make words 4 to 7, the smoothing coefficients, exactly 1. The envelope then
  // jumps to each magnitude at once.
  for (uint32_t k = 4; k < 8; ++k) EXPECT_EQ(bitsf(word(m, k)), 1.0f);
  fillFloats(in, {0.5f, -0.25f, 0.0f, -1.0f, 0.125f, 0.75f});
  run(m);
  EXPECT_EQ(readFloats(out), (Floats{0.5f, 0.25f, 0.0f, 1.0f, 0.125f, 0.75f}));
  fill(hold, {1});
  fillFloats(in, Floats(6, 0.1f));
  run(m);
  // A nonzero hold keeps the last envelope value, 0.75 from the previous block, whatever the input
  // does.
  EXPECT_EQ(readFloats(out), Floats(6, 0.75f));
}

// The reset input is optional, so each class is tried with it and without it.
struct SmootherCase {
  uint32_t classId;
  bool withReset;
};

// Until N samples have arrived the smoother gives the plain mean of those seen. Inputs 1, 3, 5, 7
// therefore give 1, 2, 3, 4, for example (1 + 3 + 5) / 3 = 3.
TEST_F(GeneratorTest, StartupSmoothersAverageTheirFirstNSamples) {
  for (const SmootherCase& c : {SmootherCase{SMOOTHER, false}, SmootherCase{SMOOTHER, true},
                                SmootherCase{SMOOTHER_FRACT, false}, SmootherCase{SMOOTHER_FRACT, true}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.classId << " reset " << c.withReset);
    const bool fract = c.classId == SMOOTHER_FRACT;
    const uint32_t in = wire(2, 4, false, 1000.0f), reset = wire(1, 1), out = wire(2, 4, false, 1000.0f);
    std::vector<uint32_t> ins{in};
    // The reset wire has to come before the signal in the input list.
    if (c.withReset) ins.insert(ins.begin(), reset);
    const uint32_t m = module(c.classId, ins, {out}, {fbits(4.0f), 0, 0, 0, 0});  // 4 ms at 1 kHz
    EXPECT_EQ(word(m, 3), 4u);
    EXPECT_EQ(word(m, 4), 2u);
    const double scale = fract ? 1.0 / 16 : 1.0;  // fract32 inputs 1/16, 3/16, ...
    auto feed = [&] {
      Words x;
      for (int t = 0; t < 4; ++t) {
        for (int ch = 0; ch < 2; ++ch) {
          const double v = (2 * t + 1) * scale * (ch + 1);
          // In fixed point the largest value, 7 x 2 / 16 = 0.875, is stored halved as 0.4375, and
          // the read below doubles it again.
          x.push_back(fract ? uint32_t(int32_t(std::lround(v * 2147483648.0 / 2))) : fbits(float(v)));
        }
      }
      fill(in, x);
    };
    // A second round makes sense only with a reset; without one the averaging goes on from the
    // first block and the means differ.
    for (int round = 0; round < (c.withReset ? 2 : 1); ++round) {
      feed();
      if (round == 1) fill(reset, {1});
      run(m);
      const Words y = read(out);
      for (int t = 0; t < 4; ++t) {
        for (int ch = 0; ch < 2; ++ch) {
          const double got = fract ? int32_t(y[2 * t + ch]) * 2.0 / 2147483648.0 : bitsf(y[2 * t + ch]);
          // Running means 1, 2, 3, 4 (times the channel and scale); a reset starts them again.
          ASSERT_NEAR(got, (t + 1) * scale * (ch + 1), fract ? 1e-7 : 1e-6) << "t " << t << " ch " << ch;
        }
      }
      // Word 2 counts the samples averaged so far. It is 4 after the second round as well, because
      // the reset started the count again.
      EXPECT_EQ(word(m, 2), 4u);
    }
  }
}

// ---- Sources ----------------------------------------------------------------------------------

TEST_F(GeneratorTest, RandomStepsAtOneKilohertzAndGuardedRates) {
  const uint32_t out = wire(1, 96);
  const uint32_t m = module(RANDOM, {}, {out}, {fbits(1000.0f), 0, 0, 0, 0, 0, 0, 0, 0});
  // Word 4 is the number of samples each draw is held: 48000 / 1000 = 48, so the block of 96 holds
  // two draws.
  EXPECT_EQ(word(m, 4), 48u);
  run(m);
  const Floats y = readFloats(out);
  // From state 0 the first draw is the generator's additive constant alone, read as a Q31 fraction
  // of about 0.472.
  EXPECT_NEAR(y[0], 1013904223 / 2147483648.0, 1e-7);
  for (int t = 1; t < 48; ++t) ASSERT_EQ(y[t], y[0]);
  EXPECT_NE(y[48], y[47]);

  struct RateCase {
    float rate;
    uint32_t n;
  };
  // Rates that are zero, negative or NaN give a count of 0, which means hold the present value.
  // Rates above the sample rate, infinity included, give at least one sample per draw.
  for (const RateCase& c : {RateCase{0.0f, 0}, RateCase{-5.0f, 0}, RateCase{NAN, 0}, RateCase{96000.0f, 1},
                            RateCase{INFINITY, 1}}) {
    EXPECT_EQ(setWord(m, 0, fbits(c.rate)), DSP_OK);
    EXPECT_EQ(word(m, 4), c.n) << c.rate;
    run(m);
    const Floats held = readFloats(out);
    for (float v : held) ASSERT_TRUE(std::isfinite(v)) << c.rate;
    if (c.n == 0) EXPECT_EQ(held, Floats(96, held[0])) << c.rate;
  }
}

// With word 1 set, the output glides to each draw instead of jumping. At 8000 Hz a step is 8
// samples, so draw k is reached at sample 8(k + 1).
TEST_F(GeneratorTest, RandomRampsReachEachDrawAfterNSamples) {
  for (uint32_t classId : {RANDOM, RANDOM_FRACT}) {
    const uint32_t out = wire(1, 64, false, 8000.0f);
    const uint32_t m = module(classId, {}, {out}, {fbits(1000.0f), 1, 0, 0, 0, 0, 0, 0, 0});
    const Words y = blocksOf(m, out, 2);
    uint32_t state = 0;
    // Fifteen draws end at sample 120; a sixteenth would be reached at 128, just past the two
    // blocks.
    for (int k = 0; k < 15; ++k) {
      // The test repeats the generator's recurrence in unsigned arithmetic, which wraps at 32
      // bits, and reads the state as signed for the fraction.
      state = state * 1664525u + 1013904223u;
      const size_t at = size_t(8 * (k + 1));
      const double got = classId == RANDOM ? bitsf(y[at]) : int32_t(y[at]) / 2147483648.0;
      ASSERT_NEAR(got, int32_t(state) / 2147483648.0, 1e-5) << k;
    }
  }
}

TEST_F(GeneratorTest, FractConstantRoundsAndSaturates) {
  struct Case {
    float value;
    uint32_t want;
  };
  const uint32_t out = wire(2, 2);
  const uint32_t m = module(CONSTANT_FRACT, {}, {out}, {0, 0});
  // 1.0 is one step beyond Q31 and saturates, while -1.0 is exact. NaN has no place in the range
  // and becomes 0.
  for (const Case& c : {Case{1.0f, 0x7FFFFFFF}, Case{-1.0f, 0x80000000}, Case{0.5f, 0x40000000}, Case{-7.0f, 0x80000000},
                        Case{NAN, 0}}) {
    EXPECT_EQ(setWord(m, 0, fbits(c.value)), DSP_OK);
    run(m);
    EXPECT_EQ(read(out), Words(4, c.want)) << c.value;
  }
}

TEST_F(GeneratorTest, ScrubberReplacesAndCountsNaNsAndInfinitiesOnly) {
  struct Case {
    uint32_t word;
    bool replaced;
    uint32_t nans, infinities;
  };
  // The finite entries are the ones a careless test could catch by mistake: negative zero, the
  // largest magnitudes and the smallest denormal.
  const Case cases[] = {
      {0x7FC00000, true, 1, 0},         {0xFFC00001, true, 1, 0},  // quiet NaNs of both signs
      {0x7F800001, true, 1, 0},                                    // a signalling NaN
      {0x7F800000, true, 0, 1},         {0xFF800000, true, 0, 1},  // +-infinity
      {0x80000000, false, 0, 0},                                   // -0.0
      {fbits(FLT_MAX), false, 0, 0},    {fbits(-FLT_MAX), false, 0, 0},
      {fbits(FLT_TRUE_MIN), false, 0, 0}, {fbits(1.0f), false, 0, 0},
  };
  const uint32_t in = wire(1, std::size(cases)), out = wire(1, std::size(cases));
  const uint32_t m = module(SCRUBBER, {in}, {out}, {0, 0, 0x12345678});
  Words x;
  for (const Case& c : cases) x.push_back(c.word);
  fill(in, x);
  // Two runs over the same input show that the counters add up across blocks: 3 NaNs and 2
  // infinities give 6 and 4.
  run(m, 2);
  const Words y = read(out);
  uint32_t nans = 0, infinities = 0;
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Words are compared, not floats, because NaN is unequal to itself and -0.0 equals 0.0.
    EXPECT_EQ(y[k], cases[k].replaced ? 0x12345678u : cases[k].word) << std::hex << cases[k].word;
    nans += cases[k].nans;
    infinities += cases[k].infinities;
  }
  EXPECT_EQ(word(m, 0), 2 * nans);
  EXPECT_EQ(word(m, 1), 2 * infinities);
}

TEST_F(GeneratorTest, TriggerWatcherRaisesTheSetPendingBitOnANewNonzeroValue) {
  const uint32_t in = wire(1, 4);
  const uint32_t m = module(WATCHER, {in}, {}, {0});
  // The module is resolved at each call, so the lambda reads the present flag.
  auto pending = [&] { return (ResolveModule(instance(), ref(m))->pinsAndState & PINS_SET_PENDING) != 0; };
  run(m);
  EXPECT_FALSE(pending());
  // Word 0 remembers the last value seen. 7 differs from the stored 0 and is not zero, so the bit
  // goes up, and it stays up until the deferred set has run.
  fill(in, {7});
  run(m);
  EXPECT_TRUE(pending());
  EXPECT_EQ(word(m, 0), 7u);
  EXPECT_EQ(RunDeferredSet(instance()), DSP_OK);
  EXPECT_FALSE(pending());
  run(m);  // the same value again: nothing new
  EXPECT_FALSE(pending());
  // The fall back to 0 is stored in word 0 but raises nothing.
  fill(in, {0});
  run(m);
  EXPECT_FALSE(pending());
  EXPECT_EQ(word(m, 0), 0u);
}

// The load generator reads the runtime clock through the injected seam: each reading here moves
// the clock 1 ms, so a cap of one 16 ms block allows at most 16 fills, whatever the repeat word.

TEST_F(GeneratorTest, LoadGeneratorStopsAfterOneBlockPeriod) {
  dspState().clock = FakeClock::read;
  FakeClock::step = 10000;
  // The words are the repeat count, the buffer length, a zero, and the fill value, which goes up
  // by one after each run.
  const uint32_t m = module(LOAD, {}, {}, {0xFFFFFFFF, 64, 0, 5});
  // Creation may read the clock too, so counting starts here.
  FakeClock::reads = 0;
  run(m);
  const float rate = bitsf(instance().targetInfo[0]);
  const uint32_t periodMs = uint32_t(std::ceil(instance().blockSizeWord() * 1000.0f / rate));
  // The clock moves 1 ms per reading, so the module may read it about once for each ms of the
  // block, plus two at the edges. For a 16 ms block the bound is 18.
  EXPECT_LE(FakeClock::reads, periodMs + 2);
  EXPECT_GE(FakeClock::reads, 2u);
  EXPECT_EQ(word(m, 3), 6u);
  EXPECT_EQ(readArray(m, 12, 64), Words(64, 5));
  // A small repeat count runs in full.
  EXPECT_EQ(setWord(m, 0, 3), DSP_OK);
  FakeClock::reads = 0;
  // One tick per reading keeps the clock almost still, so the repeat count ends the work, not the
  // time limit. Three fills take four readings: one at the start and one after each fill.
  FakeClock::step = 1;
  run(m);
  EXPECT_EQ(FakeClock::reads, 4u);
  EXPECT_EQ(readArray(m, 12, 64), Words(64, 6));
  // The clock hook and the static step would outlast this test, so both are put back.
  dspState().clock = nullptr;
  FakeClock::step = 10000;
  // A buffer the heaps cannot hold is refused at creation.
  int32_t status = DSP_OK;
  // The length asks for 2^31 - 1 words, close to 8 GiB.
  module(LOAD, {}, {}, {1, 0x7FFFFFFF, 0, 0}, &status);
  EXPECT_NE(status, DSP_OK);
}

TEST_F(GeneratorTest, IdPublisherWritesItsOwnId) {
  const uint32_t out = wire(1, 4);
  const uint32_t m = module(ID_PUBLISHER, {}, {out}, {3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  run(m);
  // The first output word is the id that module creation returned to the host.
  EXPECT_EQ(read(out)[0], m);
  // Word 4 was created as 0 and now holds the 5 given in word 1.
  EXPECT_EQ(word(m, 4), 5u);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
