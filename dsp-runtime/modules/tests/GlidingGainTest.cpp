// Gliding gains inside the runtime: the sizes a layout can get wrong (control channels, bank
// slots), the mute/solo rules, restarts, segments that do not divide the block and the bypasses.

#include <cmath>

#include "dsp-runtime/modules/tests/GainTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using GlidingGainTest = GainModuleTest;

// A refused layout must give id 0 as well as DSP_OUT_OF_RANGE, before any block runs. The last
// check turns the first case round: two control channels for one audio channel are accepted, so
// the rule sets a minimum and does not ask for equality.
TEST_F(GlidingGainTest, LayoutsWithTooFewControlChannelsOrBankSlotsAreRefused) {
  const uint32_t mono = wire(1, 8), stereo = wire(2, 8), stereoOut = wire(2, 8), four = wire(4, 8),
                 fourOut = wire(4, 8);
  struct Case {
    uint32_t classId;
    Words inputs, outputs, words;
  } cases[] = {
      {0xBEEF08DB, {mono, stereo}, {stereoOut}, {}},    // one control channel for two audio channels
      {0xBEEF081E, {four}, {fourOut}, {3}},             // N = 3 slots for four channels
      {0xBEEF08B6, {four}, {fourOut}, {0, 3}},
      {0xBEEF0D0B, {mono, stereo}, {wire(1, 8), stereoOut}, {1}},  // two wires, N = 1
      {0xBEEF081E, {four}, {fourOut}, {0xFFFFFFFF}},    // a negative N
      {0xBEEF0FF7, {mono}, {stereoOut}, {}},            // input and output shapes differ
      {0xBEEF0819, {mono}, {mono}, {}},                 // no audio input after the control wire
  };
  for (const Case& c : cases) {
    // Starts at DSP_OK in each pass, so a status left by the case before cannot satisfy the check.
    int32_t status = DSP_OK;
    EXPECT_EQ(make(c.classId, c.inputs, c.outputs, c.words, &status), 0u) << std::hex << c.classId;
    EXPECT_EQ(status, DSP_OUT_OF_RANGE) << std::hex << c.classId;
  }
  EXPECT_NE(make(0xBEEF08DB, {stereo, mono}, {wire(1, 8)}), 0u) << "more control channels than audio is fine";
}

// The targets are read back after the two array sets and before the first run, so setting solo or
// mute must itself recompute them. A nonzero solo silences the channels that have none, and a mute
// of 1 wins over solo: solo {1, 0, 1, 0} with mute {1, 0, 0, 0} leaves only channel 2 audible.
TEST_F(GlidingGainTest, MuteSoloBankTargets) {
  struct Case {
    Words solo, mute;
    std::vector<float> targets;
  } cases[] = {
      {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}},  // soloed and muted: silent, and the others too
      {{0, 0, 0, 0}, {2, 1, 0, 0}, {1, 0, 1, 1}},  // a mute flag of 2 does not count
      {{0, 7, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}},  // any nonzero solo counts
      {{1, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    const uint32_t in = wire(4, 8), out = wire(4, 8);
    const uint32_t bank = make(0xBEEF081E, {in}, {out}, {4});
    ASSERT_EQ(setArray(bank, 8 + 3, c.solo), DSP_OK);
    ASSERT_EQ(setArray(bank, 8 + 4, c.mute), DSP_OK);
    const Words targets = readArray(bank, 8 + 6, 4);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bitsf(targets[k]), c.targets[k]) << k;
    fillFloats(in, std::vector<float>(32, 0.5f));
    run(bank);  // time 0: the targets apply at once
    const std::vector<float> y = readFloats(out);
    // The 32 samples are 8 frames of 4 interleaved channels, so index 28 is channel 0 of the last
    // frame.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(y[28 + k], 0.5f * c.targets[k]) << k;
  }
}

// Slots count wires here, not channels: N = 2 serves three audio channels, because both channels
// of the first wire share slot 0. The whole block is compared, so the first frame must already
// stand at its target.
TEST_F(GlidingGainTest, ABankOverWholeWiresGlidesEachWireOnOneTrajectory) {
  const uint32_t a = wire(2, 4), b = wire(1, 4), ya = wire(2, 4), yb = wire(1, 4);
  const uint32_t bank = make(0xBEEF0D0B, {a, b}, {ya, yb}, {2});
  ASSERT_EQ(setArray(bank, 8 + 3, {0, 1}), DSP_OK);
  fillFloats(a, std::vector<float>(8, 0.5f));
  fillFloats(b, std::vector<float>(4, 0.5f));
  run(bank);
  EXPECT_EQ(readFloats(ya), std::vector<float>(8, 0.5f));
  EXPECT_EQ(readFloats(yb), std::vector<float>(4, -0.5f)) << "flag 1 inverts the second wire";
}

// Word 4 is the running gain in Q31, where 0x40000000 is 0.5, the value given as a float in word
// 2. It has to be in place right after creation, before a block has run.
TEST_F(GlidingGainTest, TheFractInverterRestartsFromItsGainWordOnEverySet) {
  const uint32_t in = wire(1, 48), out = wire(1, 48);
  const uint32_t m = make(0xBEEF0891, {in}, {out}, {1, fbits(10.0f), fbits(0.5f)});
  EXPECT_EQ(word(m, 4), 0x40000000u);
  fill(in, Words(48, 0x7FFFFFFF));
  run(m);
  // The comparison is signed because the gain may pass below zero on its way to -1; read as
  // unsigned, a negative gain would look larger than 0x40000000.
  EXPECT_LT(int32_t(word(m, 4)), 0x40000000) << "gliding toward -1";
  // Writes the value the word already holds, so the restart must come from the set itself and not
  // from a detected change.
  ASSERT_EQ(setWord(m, 1, fbits(10.0f)), DSP_OK);
  EXPECT_EQ(word(m, 4), 0x40000000u) << "any set restarts the glide from word 2";
}

TEST_F(GlidingGainTest, SegmentsThatDoNotDivideTheBlockLeaveNoOldSamples) {
  // 10 frames, 3 control values: segments of 3 frames, the 10th frame follows the last target.
  const uint32_t control = wire(1, 3), in = wire(1, 10), out = wire(1, 10);
  const uint32_t m = make(0xBEEF0818, {control, in}, {out});
  fillFloats(control, {0.5f, 2.0f, 4.0f});
  fillFloats(in, std::vector<float>(10, 1.0f));
  // A marker no gain here can produce: a tenth frame skipped by the segment loop would still show
  // it.
  fill(out, Words(10, 0xDEADBEEF));
  run(m);
  EXPECT_EQ(readFloats(out), (std::vector<float>{0.5f, 0.5f, 0.5f, 2, 2, 2, 4, 4, 4, 4}));

  const uint32_t fixedControl = wire(1, 3);
  const uint32_t steps = make(0xBEEF08B5, {fixedControl, in}, {out}, {0, 1});
  fillFloats(fixedControl, {0.25f, 0.5f, 0.75f});
  fill(out, Words(10, 0xDEADBEEF));
  // 0x40000000 is 0.5 in Q31, so the first product is 0.125, or 0x10000000. The check on it allows
  // a small error because the largest coefficient falls just short of 1.
  fill(in, Words(10, 0x40000000));
  run(steps);
  const Words y = read(out);
  EXPECT_EQ(y[9], y[8]) << "the last frame keeps the last gain";
  EXPECT_NEAR(double(y[0]), 0x10000000, 512) << "0.5 x 0.25, the coefficient 1 being 0x7FFFFFFF";
}

// The control wire is input 0, so the bypass must pair output k with input k + 1. Pairing equal
// indices would put the control values into the first output. Small integers are compared as raw
// words, which asks for a bit-exact copy.
TEST_F(GlidingGainTest, ControlGainsBypassByCopyingTheirAudio) {
  const uint32_t control = wire(1, 2), a = wire(2, 4), b = wire(1, 4), ya = wire(2, 4), yb = wire(1, 4);
  for (uint32_t classId : {0xBEEF08B3u, 0xBEEF08B5u}) {
    const uint32_t m = make(classId, {control, a, b}, {ya, yb});
    fill(a, {1, 2, 3, 4, 5, 6, 7, 8});
    fill(b, {9, 10, 11, 12});
    setState(m, 1);
    run(m);
    EXPECT_EQ(read(ya), (Words{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(read(yb), (Words{9, 10, 11, 12}));
  }
}

TEST_F(GlidingGainTest, TheOptionalControlWireAndTheMasterGain) {
  const uint32_t control = wire(1, 1), in = wire(1, 4), out = wire(1, 4);
  // Decibel flag set: the target is undb(control) times the linear gain word.
  const uint32_t withControl = make(0xBEEF0813, {control, in}, {out}, {fbits(-6.0f), 0, 1});
  // +6 dB on the control wire and -6 dB in the gain word cancel: about 1.995 x 0.501 = 1.
  fillFloats(control, {6.0f});
  fillFloats(in, {1, 1, 1, 1});
  run(withControl);
  EXPECT_NEAR(readFloats(out)[3], 1.0f, 1e-5f);
  // Without the flag, 0.25 is a plain factor. Taken as decibels it would give about 1.03 for the
  // same input of ones.
  const uint32_t without = make(0xBEEF0813, {in}, {out}, {fbits(0.25f)});
  run(without);
  EXPECT_EQ(readFloats(out)[3], 0.25f);

  const uint32_t master = make(0xBEEF0814, {in}, {out}, {fbits(0.5f)});
  ASSERT_EQ(setFloatArray(master, 8 + 4, {3.0f}), DSP_OK);
  run(master);
  EXPECT_EQ(readFloats(out)[0], 1.5f) << "linear: gain x master";
}

// This class accepts the new count with DSP_OK, so the protection has to lie in the code that
// walks the arrays. The mute set comes after the rewrite and must still handle just the two
// allocated slots: in the last frame channel 0 is muted and channel 1 passes.
TEST_F(GlidingGainTest, ARewrittenSlotCountCannotStretchTheArrays) {
  const uint32_t in = wire(2, 4), out = wire(2, 4);
  const uint32_t bank = make(0xBEEF081E, {in}, {out}, {2});
  ASSERT_EQ(setWord(bank, 0, 1000), DSP_OK);
  ASSERT_EQ(setArray(bank, 8 + 4, {1, 0}), DSP_OK);
  fillFloats(in, std::vector<float>(8, 1.0f));
  run(bank);
  EXPECT_EQ(readFloats(out)[6], 0.0f);
  EXPECT_EQ(readFloats(out)[7], 1.0f);
}

TEST_F(GlidingGainTest, HostileStateWordsNeitherHangNorReachPastArrays) {
  const uint32_t in = wire(2, 16), out = wire(2, 16), gains = wire(1, 4);
  const uint32_t mute = make(0xBEEF0D13, {in}, {out, gains}, {0, 0, 0, fbits(1.0f), fbits(1.0f)});
  fillFloats(in, std::vector<float>(32, 1.0f));
  struct Case {
    uint32_t word, value;
  } cases[] = {{6, 99}, {6, 3}, {17, 0x80000000}, {11, 0xFFFFFFFF}, {6, 4}, {10, 0x7FFFFFFF}, {17, 0x7FFFFFF0}};
  // The cases share one module and are not undone, so each bad word meets the state left by those
  // before it. WriteWord goes straight to memory and skips the checks of a set; the second block
  // shows that the first left usable state behind.
  for (const Case& c : cases) {
    ASSERT_EQ(WriteWord(instance(), valueAddress(mute, 8 + c.word), c.value, 0), DSP_OK);
    run(mute, 2);
    for (float y : readFloats(out)) EXPECT_TRUE(std::isfinite(y)) << c.word;
  }

  const uint32_t mono = wire(1, 4), monoOut = wire(1, 4);
  int32_t status = DSP_OK;
  EXPECT_EQ(make(0xBEEF0D42, {mono}, {monoOut}, {0, 2, 0, 0, 0, 0, 0xFFFFFFFF}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a negative pattern length";
  const uint32_t stage = make(0xBEEF0D42, {mono}, {monoOut}, {0, 2, 0, fbits(1.0f), 0, 0, 2});
  ASSERT_EQ(setFloatArray(stage, 8 + 12, {5.0f, 6.0f}), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(stage, 8 + 6), 1000, 0), DSP_OK);  // the length word
  ASSERT_EQ(WriteWord(instance(), valueAddress(stage, 8 + 7), 77, 0), DSP_OK);    // the position word
  // The position 77 lies outside the two-entry pattern and must restart at entry 0. Wrapping it
  // modulo 2 would give entry 1, and the output would begin with 6.
  run(stage);
  EXPECT_EQ(readFloats(monoOut), (std::vector<float>{5, 6, 5, 6})) << "the allocation bounds the pattern";

  const uint32_t trigger = wire(1, 1), audio = wire(1, 4), ducked = wire(1, 4);
  const uint32_t ducker = make(0xBEEF0CF1, {trigger, audio}, {ducked});
  // 0x80000000 is the lowest signed value. One more decrement would wrap to the largest positive
  // count, and the countdown would appear to start afresh.
  ASSERT_EQ(WriteWord(instance(), valueAddress(ducker, 8 + 9), 0x80000000, 0), DSP_OK);
  run(ducker);
  EXPECT_EQ(word(ducker, 9), 0x80000000u) << "the countdown stops at the bottom of the range";
  fillFloats(audio, {1, 2, 3, 4});
  // The trigger is input 0 and the audio input 1, so here too the bypass has to skip the first
  // wire.
  setState(ducker, 1);
  run(ducker);
  EXPECT_EQ(readFloats(ducked), (std::vector<float>{1, 2, 3, 4})) << "the bypass copies the audio";
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
