// Classes with state across blocks (running statistics, counters, sample-and-hold, switches and
// routers) and the size words a layout or a tuning client can get wrong for these families.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// A return of 0 from moduleWithScratch means that no module was made, and the refusal tests
// compare against that 0 as well as against the status.
class SignalStateTest : public ModuleTest {
 protected:
  // A module with scratch wires after its outputs.
  uint32_t moduleWithScratch(uint32_t classId, Words inputs, Words outputs, Words scratch, int32_t* status) {
    // The pins form one flat list in the order inputs, outputs, scratch. Nothing in the list marks
    // where a group ends, so the packed counts must follow the same order.
    Words pins = inputs;
    pins.insert(pins.end(), outputs.begin(), outputs.end());
    pins.insert(pins.end(), scratch.begin(), scratch.end());
    // One byte per count: inputs in bits 0 to 7, outputs in bits 8 to 15, scratch from bit 16. One
    // input, one output and one scratch wire give 0x00010101. A count above 255 would spill into
    // its neighbour.
    const uint32_t packed = uint32_t(inputs.size()) | uint32_t(outputs.size()) << 8 | uint32_t(scratch.size()) << 16;
    const HeapRef ref = CreateModuleByPinIds(instance(), classId, status, packed, pins.data(), 0, nullptr);
    HeapPtr<ObjectHeader> header(instance().heap, ref);
    return header ? header->id : 0;
  }
};

// Both values of a block are equal, so the block's own mean is that value and only the averaging
// across blocks is under test: 1, (1 + 2) / 2 = 1.5, (1 + 2 + 3) / 3 = 2.
TEST_F(SignalStateTest, RunningMeanAveragesBlocksAndAValueAccessRestarts) {
  const uint32_t in = wire(1, 2), out = wire(1, 1);
  const uint32_t m = module(0xBEEF0D22, {in}, {out}, {4, 0, 0, 0, 0, 0});
  EXPECT_EQ(word(m, 5), 1u) << "creation restarts";
  for (auto [value, mean] : {std::pair{1.0f, 1.0f}, {2.0f, 1.5f}, {3.0f, 2.0f}}) {
    fillFloats(in, {value, value});
    run(m);
    EXPECT_EQ(readFloats(out)[0], mean);
  }
  // Word 4 counts the blocks accumulated since the last restart, not the samples: three blocks of
  // two samples give 3.
  EXPECT_EQ(word(m, 4), 3u);
  // The write itself triggers the restart. Without it the next block would give (1 + 2 + 3 + 9) /
  // 4 = 3.75 instead of 9.
  ASSERT_EQ(setWord(m, 1, 0), DSP_OK);
  fillFloats(in, {9.0f, 9.0f});
  run(m);
  EXPECT_EQ(readFloats(out)[0], 9.0f) << "a value access restarts the accumulation";
  EXPECT_EQ(word(m, 4), 1u);
}

// Both modules read the same wire, one as fixed-point words and the other as floats, so one fill
// has to make sense in both readings. Word 0 picks the statistic.
TEST_F(SignalStateTest, RunningFractVarianceAndFloatSumFollowTheirColumns) {
  const uint32_t in = wire(1, 2), out = wire(1, 1), outSum = wire(1, 1);
  const uint32_t variance = module(0xBEEF0D21, {in}, {out}, {6, 0, 0, 0, 0, 0});
  const uint32_t sum = module(0xBEEF0D22, {in}, {outSum}, {3, 0, 0, 0, 0, 0});
  // As a 32-bit fraction 0x40000000 is 0.5. The variance is the mean square less the squared mean,
  // 0.125 - 0.0625 = 0.0625, which times 2^31 is 0x08000000.
  fill(in, {0x40000000, 0});  // mean 0.25, mean square 0.125: variance 0.0625
  run(variance);
  run(sum);
  EXPECT_EQ(read(out)[0], 0x08000000u);
  // The silent block doubles the sample count to four, so both means halve: 0.0625 - 0.015625 =
  // 0.046875, or 0x06000000. A variance of this block alone would be 0.
  fill(in, {0, 0});  // running mean 0.125, mean square 0.0625: 0.046875
  run(variance);
  run(sum);
  EXPECT_EQ(read(out)[0], 0x06000000u);
  EXPECT_EQ(readFloats(outSum)[0], 2.0f) << "float code 3 is the running sum (0x40000000 is 2.0f)";
}

// Word 2 goes in as 1 and must read 0 once blocks have run, so the restart it asks for happens
// once and does not repeat in each block.
TEST_F(SignalStateTest, RunningMinimumHoldsTheSmallestSinceTheRestart) {
  const uint32_t in = wire(1, 2), out = wire(1, 1);
  const uint32_t m = module(0xBEEF0D20, {in}, {out}, {1, 0, 1});
  // The block minima are 3, 2 and 6. The third block tells a held minimum from a per-block one,
  // because the output has to stay at 2.
  for (auto [values, held] : {std::pair{std::vector<float>{3, 4}, 3.0f}, {{5, 2}, 2.0f}, {{6, 7}, 2.0f}}) {
    fillFloats(in, values);
    run(m);
    EXPECT_EQ(readFloats(out)[0], held);
  }
  EXPECT_EQ(word(m, 2), 0u);
}

// With a period of 100 frames and blocks of 64, the frame totals are 64, 128, 192, 256 and 320,
// which complete 0, 1, 1, 2 and 3 periods. The count wraps at 3, so the fifth block reads 0.
TEST_F(SignalStateTest, PeriodCounterCountsOncePerPeriodAndWraps) {
  const uint32_t in = wire(1, 64), out = wire(1, 1);
  const uint32_t m = module(0xBEEF085C, {in}, {out}, {0, 3, 0, 0, 100});
  Words counts;
  for (int k = 0; k < 5; ++k) {
    run(m);
    counts.push_back(read(out)[0]);
  }
  EXPECT_EQ(counts, (Words{0, 1, 1, 2, 0}));
  // The sixth block runs in bypass and brings the total to 384 frames. Word 3 keeps the frames
  // into the current period: 384 - 3 x 100 = 84. If bypass stopped the counter it would still read
  // 20.
  setState(m, MODULE_BYPASS);
  run(m);
  EXPECT_EQ(word(m, 3), 84u) << "bypass counts as process";
}

// The count goes up by one per run, whatever the block length, and the block just run is already
// included: three runs of 4 frames read 3.
TEST_F(SignalStateTest, BlockCounterCounts) {
  const uint32_t in = wire(1, 4), out = wire(1, 1);
  const uint32_t m = module(0xBEEF085B, {in}, {out}, {0});
  run(m, 3);
  EXPECT_EQ(read(out)[0], 3u);
}

// Frames are interleaved, and one control word governs both channels of its frame. Frame 0 comes
// before anything was sampled and gives zeros, while frame 1 passes 3 and 4.
TEST_F(SignalStateTest, SampleAndHoldKeepsOldValuesWhileTheControlIsZero) {
  const uint32_t control = wire(1, 2), signal = wire(2, 2), out = wire(2, 2);
  const uint32_t m = module(0xBEEF0D24, {control, signal}, {out});
  fill(control, {0, 1});
  fill(signal, {1, 2, 3, 4});
  run(m);
  EXPECT_EQ(read(out), (Words{0, 0, 3, 4}));
  // With the control at zero for the whole block, both frames must repeat 3 and 4. That pair was
  // taken in the previous run, so the held frame has to survive between blocks.
  fill(control, {0, 0});
  fill(signal, {5, 6, 7, 8});
  run(m);
  EXPECT_EQ(read(out), (Words{3, 4, 3, 4}));
}

TEST_F(SignalStateTest, MedianSortsInTheScratchWire) {
  // The scratch wire has one channel for a two-channel input: it needs room for the 4 frames of
  // one channel, not for the whole block.
  const uint32_t in = wire(2, 4), out = wire(2, 1), scratch = wire(1, 4);
  int32_t status = DSP_OK;
  const uint32_t m = moduleWithScratch(0xBEEF0CC9, {in}, {out}, {scratch}, &status);
  ASSERT_EQ(status, DSP_OK);
  // De-interleaved, channel 0 is 3, 1, 4, 2 and channel 1 is 5, 5, 1, 9. An even length takes the
  // mean of the two middle values: (2 + 3) / 2 = 2.5 and (5 + 5) / 2 = 5.
  fillFloats(in, {3, 5, 1, 5, 4, 1, 2, 9});
  run(m);
  EXPECT_EQ(readFloats(out), (std::vector<float>{2.5f, 5.0f}));
  // Channel 0 is NaN, 1, 2, 3. With the NaN sorted last the middle pair is still 2 and 3. An
  // ordinary less-than gives NaN no place in the order, so the sort needs an explicit rule for it.
  fillFloats(in, {NAN, 5, 1, 1, 2, 1, 3, 9});
  run(m);
  EXPECT_EQ(readFloats(out)[0], 2.5f) << "NaNs order after the numbers";
  const uint32_t small = wire(1, 3);
  EXPECT_EQ(moduleWithScratch(0xBEEF0CC9, {in}, {out}, {small}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a scratch wire shorter than the block";
  EXPECT_EQ(moduleWithScratch(0xBEEF0CC9, {in}, {out}, {}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

// The magnitude of 0x80000000 is 2^31, which a signed 32-bit word cannot hold. The result must
// equal that of 0x7FFFFFFF, the largest positive word, in both classes.
TEST_F(SignalStateTest, FixedPointLogTakesTheMostNegativeWordAsFullScale) {
  for (uint32_t classId : {0xBEEF088Du, 0xBEEF0899u}) {
    const uint32_t in = wire(1, 2), out = wire(1, 2);
    const uint32_t m = module(classId, {in}, {out});
    fill(in, {0x80000000, 0x7FFFFFFF});
    run(m);
    EXPECT_EQ(read(out)[0], read(out)[1]) << std::hex << classId;
  }
}

// ---- Switches and routers --------------------------------------------------------------------

TEST_F(SignalStateTest, FadeSwitchSelectionBeyondTheInputsFadesToSilence) {
  const uint32_t a = wire(1, 48), b = wire(1, 48), c = wire(1, 48), out = wire(1, 48);
  const uint32_t m = module(0xBEEF0FEF, {a, b, c}, {out}, {0, fbits(1.0f), 0, 0, fbits(1.0f)});
  // All three inputs carry 1.0, so the output can only approach zero if no input at all is
  // playing.
  for (uint32_t w : {a, b, c}) fillFloats(w, std::vector<float>(48, 1.0f));
  run(m);
  EXPECT_NEAR(readFloats(out)[47], 1.0f, 1e-6f);
  ASSERT_EQ(setWord(m, 0, 7), DSP_OK);
  // Forty blocks of 48 frames give the fade 1920 frames to die away. The check uses a small bound
  // instead of exact zero.
  run(m, 40);
  for (float v : readFloats(out)) EXPECT_LT(std::fabs(v), 1e-5f);
  EXPECT_EQ(word(m, 3), 7u) << "the selection became active and plays nothing";
}

// Input a is all zeros and b all ones, so any output above zero shows that b has started to come
// in.
TEST_F(SignalStateTest, HoldSwitchWaitsItsHoldBlocksBeforeTheNewInputComesIn) {
  const uint32_t a = wire(1, 256), b = wire(1, 256), out = wire(1, 256);
  const uint32_t m = module(0xBEEF0868, {a, b}, {out}, {0, fbits(5.0f), fbits(20.0f), 0, 0, 0, 0, 0, 0, 0, 0});
  // The exact quotient is 960000 / 256000 = 3.75 blocks. It is rounded up, so the hold is never
  // shorter than the 20 ms asked for.
  EXPECT_EQ(word(m, 8), 4u) << "ceil(48000 x 20 / (256 x 1000)) blocks";
  fillFloats(a, std::vector<float>(256, 0.0f));
  fillFloats(b, std::vector<float>(256, 1.0f));
  ASSERT_EQ(setWord(m, 0, 1), DSP_OK);
  for (int block = 0; block < 4; ++block) {
    run(m);
    EXPECT_EQ(readFloats(out)[255], 0.0f) << "block " << block << " only fades out";
  }
  run(m);
  EXPECT_GT(readFloats(out)[255], 0.0f);
  // The fade-in gets 20 more blocks to finish. Word 9 then names input 1 as the active one, and
  // the output has to be exactly 1.0, not merely close.
  run(m, 20);
  EXPECT_EQ(word(m, 9), 1u);
  EXPECT_EQ(readFloats(out)[0], 1.0f) << "after the switch a plain copy";
}

TEST_F(SignalStateTest, HoldSwitchWithARewrittenControlCountIsSilenced) {
  const uint32_t control = wire(1, 1), a = wire(2, 8), out = wire(2, 8);
  // Word 3 is the number of control wires that come before the audio inputs. At 1, the first wire
  // carries the selection and a is audio input 0.
  const uint32_t m = module(0xBEEF0868, {control, a}, {out}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  fill(control, {0});
  fill(a, Words(16, 0x3F800000));
  run(m);
  EXPECT_EQ(read(out), Words(16, 0x3F800000));
  // Member numbers run 8 ahead of word indexes, so 8 + 3 is word 3. WriteWord changes the stored
  // word by address instead of through setWord. With a count of 0 the one-word control wire would
  // pass for an audio input of 16 words, hence the silence expected.
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 3), 0, 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(out), Words(16, 0)) << "the one-word control wire is no audio input";
}

TEST_F(SignalStateTest, RouterSourceOnAMissingChannelIsSilent) {
  const uint32_t a = wire(2, 8), out = wire(2, 8);
  const uint32_t m = module(0xBEEF0865, {a}, {out}, {0, 0});
  fill(a, Words(16, 0x3F800000));
  // Entry k names the source of output channel k: output 0 takes input channel 1, and output 1
  // asks for channel 5 of a two-channel wire.
  ASSERT_EQ(setArray(m, 10, {1, 5}), DSP_OK);  // channel 1, and channel 5 the wire lacks
  run(m, 4);
  const std::vector<float> y = readFloats(out);
  for (uint32_t f = 0; f < 8; ++f) {
    EXPECT_EQ(y[2 * f + 1], 0.0f);
  }
  // Index 14 is frame 7 of channel 0, the last frame of the valid route, so silencing channel 1
  // must not affect its neighbour.
  EXPECT_EQ(y[14], 1.0f) << "an instant glide settles at once";
}

// ---- Sizes --------------------------------------------------------------------------------------

TEST_F(SignalStateTest, HostileSizesAreRefusedOrSilenced) {
  const uint32_t in = wire(2, 8), out = wire(2, 8), mono = wire(1, 8), other = wire(2, 4);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0D4C, {in}, {out}, {4, 0}, &status), 0u) << "a block longer than the coefficients";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  // Eight coefficients cover the block of 8 frames exactly. The refused write of 1000 must leave
  // that 8 in place, since a partly applied change would let later runs trust a wrong size.
  const uint32_t coefficients = module(0xBEEF0D4C, {in}, {out}, {8, 0});
  EXPECT_EQ(setWord(coefficients, 0, 1000), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(coefficients, 0), 8u);

  // Two sub-blocks of 4 frames fill the block of 8, while a third would reach frame 12.
  const uint32_t sub = module(0xBEEF0D3C, {in}, {mono}, {4, 0, 2});
  EXPECT_EQ(setWord(sub, 2, 3), DSP_OUT_OF_RANGE) << "three sub-blocks of 4 frames in a block of 8";
  EXPECT_EQ(word(sub, 2), 2u);
  ASSERT_EQ(WriteWord(instance(), valueAddress(sub, 8 + 0), 100, 0), DSP_OK);
  // The sevens make sure that the zeros afterwards were written by this run and were not there
  // before.
  fill(mono, Words(8, 7));
  run(sub);
  EXPECT_EQ(read(mono), Words(8, 0)) << "a rewritten length silences the block";

  const uint32_t table = module(0xBEEF08D1, {in}, {out}, {4, 0, 0, fbits(1.0f), 0});
  EXPECT_EQ(setWord(table, 0, 400), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(table, 0), 4u);

  EXPECT_EQ(module(0xBEEF0FED, {in, other}, {out}, {0, 0, 0, 0, 0}, &status), 0u) << "inputs of another shape";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0D59, {in}, {mono, mono, mono}, {0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  // The control wire has two channels and the signal three, so channel 2 would have no control of
  // its own.
  EXPECT_EQ(module(0xBEEF0D24, {in, wire(3, 8)}, {out}, {}, &status), 0u) << "two controls for three channels";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

TEST_F(SignalStateTest, ElementWiseClassesOnWiresOfDifferentSizesStayInside) {
  // The wires hold 64, 3 and 16 words, so a loop bounded by just one of them would run past
  // another. No output value is checked. The test relies on the heap guards that the fixture
  // checks.
  const uint32_t big = wire(4, 16), small = wire(1, 3), out = wire(2, 8);
  for (uint32_t classId : {0xBEEF082Cu, 0xBEEF0881u, 0xBEEF0842u, 0xBEEF082Fu, 0xBEEF0FF0u, 0xBEEF0844u, 0xBEEF0841u,
                           0xBEEF087Eu, 0xBEEF0826u, 0xBEEF0825u, 0xBEEF08ACu, 0xBEEF08B0u}) {
    fill(big, Words(64, 0x3F800000));
    fill(small, Words(3, 0x3F800000));
    // Each class has its own number of public words, so the layout is sized from the class entry.
    // FindClass is dereferenced unchecked: an id added to this list must be registered.
    const Words words(FindClass(instance(), classId)->publicWords(), 1);
    const uint32_t m = module(classId, {big, small}, {out, out}, words);
    ASSERT_NE(m, 0u) << std::hex << classId;
    run(m);
    // Bypass is run as well as normal processing because it must respect the differing sizes too.
    setState(m, MODULE_BYPASS);
    run(m);
  }
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
