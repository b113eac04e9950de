// Mixers, routing and block shape: the storage orders, shifts, capacities and bypasses of the
// mixers, and the edge cases of the routers, captures, stores and shape changers.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Floats = std::vector<float>;
using Words = std::vector<uint32_t>;

TEST_F(ModuleTest, InputMajorAndOutputMajorMatricesRouteTheSameArrayDifferently) {
  const uint32_t in = wire(2, 1);
  const uint32_t outA = wire(3, 1);
  const uint32_t outB = wire(3, 1);
  const uint32_t inputMajor = module(0xBEEF0FE5, {in}, {outA});
  const uint32_t outputMajor = module(0xBEEF0FE6, {in}, {outB});
  // Input-major counts three outputs per input, so entry 1 is 0 x 3 + 1: input 0, output 1.
  // Output-major counts two inputs per output, so entry 1 is 0 x 2 + 1: output 0, input 1.
  const Floats gains{0, 1, 0, 0, 0, 0};  // entry 1 only
  ASSERT_EQ(setFloatArray(inputMajor, 8, gains), DSP_OK);
  ASSERT_EQ(setFloatArray(outputMajor, 8, gains), DSP_OK);
  fillFloats(in, {10, 20});
  run(inputMajor);
  run(outputMajor);
  EXPECT_EQ(readFloats(outA), (Floats{0, 10, 0})) << "input 0 -> output 1";
  EXPECT_EQ(readFloats(outB), (Floats{20, 0, 0})) << "input 1 -> output 0";
}

TEST_F(ModuleTest, FractMatrixShiftsFollowRowSumsOrCells) {
  const uint32_t in = wire(2, 1);
  const uint32_t out = wire(1, 1);
  const uint32_t rows = module(0xBEEF08A2, {in}, {out}, {0});
  // The row sums to 1.5, which needs one bit of headroom, although each gain alone is below 1.
  // Each gain is stored halved: 0.375 x 2^31 = 0x30000000.
  ASSERT_EQ(setFloatArray(rows, 9, {0.75f, 0.75f}), DSP_OK);
  EXPECT_EQ(word(rows, 0), 1u);
  EXPECT_EQ(readArray(rows, 10, 2), (Words{0x30000000, 0x30000000}));

  const uint32_t cells = module(0xBEEF089E, {in}, {out}, {0});
  EXPECT_EQ(int32_t(word(cells, 0)), 0) << "zero cells count with exponent 0";
  // Here the largest cell decides: 3.0 is below 4, so the shift is 2. The stored gains are 0.75 /
  // 4 = 0.1875 and 3 / 4 = 0.75 in 31-bit fractions.
  ASSERT_EQ(setFloatArray(cells, 9, {0.75f, 3.0f}), DSP_OK);
  EXPECT_EQ(word(cells, 0), 2u);
  EXPECT_EQ(readArray(cells, 10, 2), (Words{0x18000000, 0x60000000}));
  // The inputs are 0.125 and 0.0625. The output shows that the run takes the shift of 2 back out,
  // since the products come out at the full gains.
  fill(in, {0x10000000, 0x08000000});
  run(cells);
  // 0.125 x 0.75 + 0.0625 x 3
  EXPECT_EQ(read(out), (Words{0x0C000000 + 0x18000000}));
}

TEST_F(ModuleTest, SparseMixerKeepsTheFirstConnectionsInOutputOrder) {
  const uint32_t in = wire(2, 2);
  const uint32_t out = wire(2, 2);
  const uint32_t m = module(0xBEEF0816, {in}, {out}, {2, 2});
  // Output-major: out0 <- 1 x in0 + 2 x in1; out1 <- 4 x in1 (dropped: capacity 2).
  ASSERT_EQ(setFloatArray(m, 10, {1, 2, 0, 4}), DSP_OK);
  // The frames are (1, 10) and (2, 20), so output 0 is 1 + 2 x 10 = 21 and then 2 + 2 x 20 = 42.
  // Output 1 has lost its only connection and stays at 0.
  fillFloats(in, {1, 10, 2, 20});
  run(m);
  EXPECT_EQ(readFloats(out), (Floats{21, 0, 42, 0}));
}

TEST_F(ModuleTest, MultiInputMixerChannelWordMustMatchTheWires) {
  const uint32_t a = wire(2, 4), b = wire(3, 4), out = wire(4, 4);
  int32_t status = DSP_OK;
  // The two input wires carry 2 + 3 = 5 channels, while the last word of each list says 4, 6 or 2.
  // Creation fails and the helper returns id 0; passing a status keeps it from expecting success.
  EXPECT_EQ(module(0xBEEF0816, {a, b}, {out}, {4, 4}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0FE8, {a, b}, {out}, {0, 0, 6}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0FE9, {a, b}, {out}, {0, 0, 4, 2}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

TEST_F(ModuleTest, MultiInputBypassCopiesChannelsInOrder) {
  const uint32_t a = wire(2, 2), b = wire(3, 2), out = wire(4, 2);
  for (uint32_t classId : {0xBEEF0816u, 0xBEEF0FE8u, 0xBEEF0FE9u, 0xBEEF08A6u}) {
    // The input channel count sits at a different word in each class, but is 5 throughout to match
    // the wires.
    const Words words = classId == 0xBEEF0816 ? Words{4, 5}
                        : classId == 0xBEEF0FE8 ? Words{0, 0, 5}
                        : classId == 0xBEEF0FE9 ? Words{0, 0, 4, 5}
                                                : Words{4, 0, 0, 5};
    const uint32_t m = module(classId, {a, b}, {out}, words);
    fillFloats(a, {1, 2, 11, 12});
    // Five input channels meet four outputs, so the last channel of the second wire, 5 and 15, is
    // dropped. No gains are written, so these values can only come from the bypass.
    fillFloats(b, {3, 4, 5, 13, 14, 15});
    setState(m, MODULE_BYPASS);
    run(m);
    EXPECT_EQ(readFloats(out), (Floats{1, 2, 3, 4, 11, 12, 13, 14})) << std::hex << classId;
  }
}

TEST_F(ModuleTest, SparseGlideMixesANegativeGainOnceItHasGlidedPastTheFloor) {
  const uint32_t in = wire(1, 4, false, 1000.0f);
  const uint32_t out = wire(1, 4, false, 1000.0f);
  const uint32_t m = module(0xBEEF0FE9, {in}, {out}, {fbits(40.0f), 0, 2, 1});
  // The word was passed as 0 and is computed by the module. The test takes it back as the glide
  // factor so that it can follow the gain block by block.
  const float c = bitsf(word(m, 1));
  ASSERT_GT(c, 0.0f);
  ASSERT_LT(c, 1.0f);
  // The target is twice the 1e-6 floor in size, so the gain starts below the floor and passes it
  // halfway through its glide.
  const float target = -2e-6f;
  ASSERT_EQ(setFloatArray(m, 12, {target}), DSP_OK);
  fillFloats(in, {1, 1, 1, 1});
  float g = 0.0f;
  int silentBlocks = 0;
  for (int block = 0; block < 100; ++block) {
    run(m);
    // The comparison below is exact, so the step must round just as the module does. A separate
    // multiply and add would round twice and could differ in the last bit.
    g = std::fma(g, 1.0f - c, c * target);
    // The floor applies to the size of the gain. Comparing the signed value would keep a negative
    // gain silent for good. The inputs are all 1, so the output is the gain itself.
    const float expected = std::fabs(g) >= 1e-6f ? g : 0.0f;
    silentBlocks += expected == 0.0f;
    ASSERT_EQ(readFloats(out)[0], expected) << "block " << block;
  }
  // Both phases must occur within the 100 blocks, silence under the floor and then mixing, or the
  // loop would have proved only one of them.
  EXPECT_GT(silentBlocks, 0);
  EXPECT_LT(silentBlocks, 100);
  // A removed connection keeps its entry and fades out instead of stopping at once.
  ASSERT_EQ(setFloatArray(m, 12, {-0.5f}), DSP_OK);
  run(m, 20);
  const float before = readFloats(out)[0];
  ASSERT_EQ(setFloatArray(m, 12, {0.0f}), DSP_OK);
  run(m);
  const float after = readFloats(out)[0];
  // One block after the gain is set to 0 the output is still negative but nearer to zero: the old
  // gain times 1 - c.
  EXPECT_LT(after, 0.0f);
  EXPECT_GT(after, before);
}

TEST_F(ModuleTest, SplitterMovesComplexPairs) {
  const uint32_t in = wire(3, 8, true);
  std::vector<uint32_t> outs{wire(1, 8, true), wire(1, 8, true), wire(1, 8, true)};
  const uint32_t m = module(0xBEEF0861, {in}, outs);
  Words input(24);
  for (uint32_t k = 0; k < 24; ++k) input[k] = k;  // point p of channel c: words 6p + 2c, +1
  fill(in, input);
  run(m);
  for (uint32_t c = 0; c < 3; ++c) {
    Words expected;
    for (uint32_t p = 0; p < 4; ++p) {
      // Both words of a point must move together. Splitting word by word would give output 0 the
      // words 0, 3, 6, 9 instead of 0, 1, 6, 7.
      expected.push_back(6 * p + 2 * c);
      expected.push_back(6 * p + 2 * c + 1);
    }
    EXPECT_EQ(read(outs[c]), expected) << "channel " << c;
  }
}

TEST_F(ModuleTest, MergerAndRouterAndSelector) {
  const uint32_t one = wire(1, 2), two = wire(2, 2), three = wire(3, 2);
  const uint32_t merged = module(0xBEEF0862, {one, two}, {three});
  fill(one, {1, 2});
  fill(two, {10, 20, 11, 21});
  run(merged);
  EXPECT_EQ(read(three), (Words{1, 10, 20, 2, 11, 21}));

  const uint32_t routed = wire(2, 2);
  const uint32_t router = module(0xBEEF0864, {one, three}, {routed});
  // The high half of an entry picks the input wire and the low half its channel: 0x00010002 is
  // channel 2 of the second wire, giving 20 and 21. An entry of all ones leaves its output at
  // zero.
  ASSERT_EQ(setArray(router, 8, {0x00010002, 0xFFFFFFFF}), DSP_OK);
  run(router);
  EXPECT_EQ(read(routed), (Words{20, 0, 21, 0}));

  const uint32_t a = wire(1, 2), b = wire(1, 2), c = wire(1, 2), selected = wire(1, 2);
  fill(a, {1, 1});
  fill(b, {2, 2});
  fill(c, {3, 3});
  // Index 7 is past the three inputs and clamps to the last. The -4 written later clamps to the
  // first.
  const uint32_t selector = module(0xBEEF0867, {a, b, c}, {selected}, {0, 7});
  run(selector);
  EXPECT_EQ(read(selected), (Words{3, 3}));
  ASSERT_EQ(setWord(selector, 1, uint32_t(-4)), DSP_OK);
  run(selector);
  EXPECT_EQ(read(selected), (Words{1, 1}));
}

TEST_F(ModuleTest, SparseFractMatrixUsesTheFirstEntries) {
  const uint32_t in = wire(2, 1);
  const uint32_t out = wire(2, 1);
  const uint32_t m = module(0xBEEF08A6, {in}, {out}, {2, 0, 0, 2});
  // out0 <- 0.5 in0 + 0.25 in1, out1 <- 0.5 in1 (the third gain: dropped).
  ASSERT_EQ(setFloatArray(m, 12, {0.5f, 0.25f, 0.0f, 0.5f}), DSP_OK);
  EXPECT_EQ(word(m, 1), 0u);
  // Both inputs are 0.5, so output 0 is 0.25 + 0.125. The gain 0.5 for output 1 is the third
  // nonzero one and finds no room in a capacity of 2.
  fill(in, {0x40000000, 0x40000000});
  run(m);
  EXPECT_EQ(read(out), (Words{0x20000000 + 0x10000000, 0}));
}

TEST_F(ModuleTest, HoldPassesAChangeThenIgnoresChangesForTheHoldLength) {
  const uint32_t in = wire(1, 48);
  const uint32_t out = wire(1, 48);
  // Blocks of 1 ms: a 3 ms hold is 2 blocks.
  const uint32_t m = module(0xBEEF0821, {in}, {out}, {fbits(3.0f), 0, 0, 0});
  EXPECT_EQ(word(m, 2), 2u);
  // The 5 passes in block 0 and starts the hold, blocks 1 and 2 repeat it, and block 3 passes the
  // 8. The 6 and 7 are lost, not delivered late.
  const uint32_t inputs[] = {5, 6, 7, 8, 8};
  const uint32_t outputs[] = {5, 5, 5, 8, 8};
  for (int block = 0; block < 5; ++block) {
    fill(in, Words(48, inputs[block]));
    run(m);
    EXPECT_EQ(read(out)[0], outputs[block]) << "block " << block;
  }
}

TEST_F(ModuleTest, ConstantsFromAControlWire) {
  const uint32_t control = wire(2, 1);
  const uint32_t out = wire(2, 3);
  const uint32_t m = module(0xBEEF0872, {control}, {out}, {fbits(2.0f)});
  fillFloats(control, {3, -1});
  run(m);
  EXPECT_EQ(readFloats(out), (Floats{6, -2, 6, -2, 6, -2}));
  const uint32_t fract = module(0xBEEF088C, {control}, {out}, {fbits(0.5f), 0});
  EXPECT_EQ(word(fract, 1), 0x40000000u);
  // These are 0.5 and -1 as 31-bit fractions. Times 0.5 they give 0x20000000 and 0xC0000000,
  // repeated in each of the three frames.
  fill(control, {0x40000000, 0x80000000});
  run(fract);
  EXPECT_EQ(read(out), (Words{0x20000000, 0xC0000000, 0x20000000, 0xC0000000, 0x20000000, 0xC0000000}));
  const uint32_t alone = module(0xBEEF0873, {}, {out}, {7});
  run(alone);
  EXPECT_EQ(read(out), Words(6, 7));
}

TEST_F(ModuleTest, CapturesAndPlaybacksAreChannelMajor) {
  const uint32_t in = wire(2, 4, true);  // two points per channel
  const uint32_t capture = module(0xBEEF086D, {in}, {}, {0});
  // This class moves single words even from a complex wire, so its channel 0 is 1, 3, 5, 7 where
  // the complex capture keeps the pairs 1, 2 and 5, 6.
  const uint32_t realCapture = module(0xBEEF0869, {in}, {});
  fill(in, {1, 2, 3, 4, 5, 6, 7, 8});  // point 0: ch0 (1,2) ch1 (3,4); point 1: ch0 (5,6) ch1 (7,8)
  run(capture);
  run(realCapture);
  EXPECT_EQ(readArray(capture, 9, 8), (Words{1, 2, 5, 6, 3, 4, 7, 8}));
  EXPECT_EQ(readArray(realCapture, 8, 8), (Words{1, 3, 5, 7, 2, 4, 6, 8}));
  const uint32_t out = wire(2, 4, true);
  const uint32_t play = module(0xBEEF086F, {}, {out});
  ASSERT_EQ(setArray(play, 8, {1, 2, 5, 6, 3, 4, 7, 8}), DSP_OK);
  run(play);
  EXPECT_EQ(read(out), (Words{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ModuleTest, FrameMultiplexerClampsIndices) {
  const uint32_t index = wire(1, 4);
  const uint32_t d1 = wire(1, 4), d2 = wire(1, 4), d3 = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(0xBEEF0D25, {index, d1, d2, d3}, {out});
  // The index is read per frame and counts the data wires from 0. Frame 0 clamps -5 to d1 and
  // gives 10; frame 3 clamps 99 to d3 and gives 33.
  fill(index, {uint32_t(-5), 1, 2, 99});
  fill(d1, {10, 11, 12, 13});
  fill(d2, {20, 21, 22, 23});
  fill(d3, {30, 31, 32, 33});
  run(m);
  EXPECT_EQ(read(out), (Words{10, 21, 32, 33}));
}

TEST_F(ModuleTest, DemultiplexerClampsTheOutput) {
  const uint32_t in = wire(1, 2);
  std::vector<uint32_t> outs{wire(1, 2), wire(1, 2), wire(1, 2)};
  const uint32_t m = module(0xBEEF0FD8, {in}, outs, {7});
  fill(in, {4, 5});
  // The nines show that the outputs not selected are written with zeros rather than left alone.
  for (uint32_t o : outs) fill(o, {9, 9});
  run(m);
  EXPECT_EQ(read(outs[0]), (Words{0, 0}));
  EXPECT_EQ(read(outs[1]), (Words{0, 0}));
  EXPECT_EQ(read(outs[2]), (Words{4, 5}));
}

struct ShiftCase {
  int32_t shift;
  Words out;
};

TEST_F(ModuleTest, FrameShiftFillsWithZeros) {
  // A positive shift moves samples later, a negative one earlier. A shift beyond the block of 8
  // leaves only zeros.
  const ShiftCase cases[] = {{3, {0, 0, 0, 1, 2, 3, 4, 5}}, {100, Words(8, 0)}, {-2, {3, 4, 5, 6, 7, 8, 0, 0}},
                             {0, {1, 2, 3, 4, 5, 6, 7, 8}}};
  const uint32_t in = wire(1, 8);
  const uint32_t out = wire(1, 8);
  const uint32_t m = module(0xBEEF0D36, {in}, {out}, {0});
  for (const ShiftCase& c : cases) {
    fill(in, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(setWord(m, 0, uint32_t(c.shift)), DSP_OK);
    run(m);
    EXPECT_EQ(read(out), c.out) << "shift " << c.shift;
  }
}

TEST_F(ModuleTest, ZeroStuffPadAndFit) {
  const uint32_t in = wire(1, 4);
  const uint32_t stuffed = wire(1, 8);
  fill(in, {1, 2, 3, 4});
  run(module(0xBEEF0D47, {in}, {stuffed}, {2}));
  EXPECT_EQ(read(stuffed), (Words{1, 0, 2, 0, 3, 0, 4, 0}));
  const uint32_t shorter = wire(1, 2);
  run(module(0xBEEF0D51, {in}, {shorter}));
  EXPECT_EQ(read(shorter), (Words{1, 2}));
  // The nines make sure that the zeros after the four samples are written by the module, not left
  // from before.
  fill(stuffed, Words(8, 9));
  run(module(0xBEEF0D50, {in}, {stuffed}));
  EXPECT_EQ(read(stuffed), (Words{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(ModuleTest, BlockStoreReplaysTheLastStoredBlock) {
  const uint32_t in = wire(2, 2);
  const uint32_t out = wire(2, 2);
  const uint32_t m = module(0xBEEF0FF1, {in}, {out}, {1});
  fill(in, {1, 2, 3, 4});
  run(m);
  EXPECT_EQ(read(out), (Words{1, 2, 3, 4}));
  // The store is channel-major while the wire is interleaved, so 1, 2, 3, 4 is kept as 1, 3, 2, 4
  // and turned back on replay.
  EXPECT_EQ(readArray(m, 9, 4), (Words{1, 3, 2, 4}));
  ASSERT_EQ(setWord(m, 0, 2), DSP_OK);
  for (int block = 0; block < 3; ++block) {
    fill(in, Words(4, 50 + block));
    run(m);
    EXPECT_EQ(read(out), (Words{1, 2, 3, 4}));
  }
}

TEST_F(ModuleTest, TriggeredCaptureStoresOnceAndKeepsComplexPairs) {
  const uint32_t trigger = wire(1, 4);
  const uint32_t data = wire(1, 4, true);
  const uint32_t m = module(0xBEEF0D43, {trigger, data}, {}, {1, 0, 0});
  fill(data, {1, 2, 3, 4});
  run(m);
  EXPECT_EQ(word(m, 0), 1u) << "no trigger: still armed";
  fill(trigger, {0, 0, 5, 0});
  run(m);
  EXPECT_EQ(word(m, 0), 0u);
  EXPECT_EQ(word(m, 1), 3u);
  EXPECT_EQ(readArray(m, 11, 4), (Words{1, 2, 3, 4}));
  // The trigger wire still holds its 5, so only the cleared word 0 keeps this run from storing the
  // nines.
  fill(data, {9, 9, 9, 9});
  run(m);
  EXPECT_EQ(readArray(m, 11, 4), (Words{1, 2, 3, 4})) << "re-arms only when the host writes word 0";
}

TEST_F(ModuleTest, SampleAndHoldPerFrameAndPerChannel) {
  const uint32_t control = wire(1, 3);
  const uint32_t data = wire(2, 3);
  const uint32_t out = wire(2, 3);
  const uint32_t m = module(0xBEEF0D23, {control, data}, {out});
  // A one-channel control serves both data channels. Frame 0 has nothing held yet and gives zeros,
  // frame 1 takes 3 and 4, and frame 2 repeats them.
  fill(control, {0, 1, 0});
  fill(data, {1, 2, 3, 4, 5, 6});
  run(m);
  EXPECT_EQ(read(out), (Words{0, 0, 3, 4, 3, 4}));
  const uint32_t perChannel = wire(2, 3);
  const uint32_t m2 = module(0xBEEF0D23, {perChannel, data}, {out});
  // With one control per channel, channel 0 takes 1 in frame 0 and channel 1 takes 4 in frame 1;
  // each then holds its own value.
  fill(perChannel, {1, 0, 0, 1, 0, 0});
  run(m2);
  EXPECT_EQ(read(out), (Words{1, 0, 1, 4, 1, 4}));
}

TEST_F(ModuleTest, InterleaveAndControlToAudio) {
  const uint32_t re = wire(1, 2), im = wire(1, 2), out = wire(1, 4, true);
  fill(re, {1, 2});
  fill(im, {3, 4});
  run(module(0xBEEF0D1B, {re, im}, {out}));
  EXPECT_EQ(read(out), (Words{1, 3, 2, 4}));
  const uint32_t control = wire(2, 1), audio = wire(2, 2);
  fillFloats(control, {0.5f, 2.0f});
  run(module(0xBEEF0FD3, {control}, {audio}, {fbits(4.0f)}));
  EXPECT_EQ(readFloats(audio), (Floats{2, 8, 2, 8}));
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
