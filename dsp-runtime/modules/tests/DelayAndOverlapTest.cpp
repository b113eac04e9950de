// Modulated delays, the modulated low-pass and the overlap stages: the delays the control asks
// for, the clamps, the corner floor, the folds and overlaps, and the sizes set must keep.

#include <cmath>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t LINEAR_DELAY = 0xBEEF0FD7, LAGRANGE_DELAY = 0xBEEF0FD6, LOW_PASS = 0xBEEF0D0E,
                   FOLD = 0xBEEF0D4B, OVERLAP_ADD = 0xBEEF0D1E;

// The delay cases share one pump, while the low-pass, fold and overlap cases build their own
// wires. In each of them the module keeps its history between runs, so the expected output of a
// block depends on the blocks fed before it.
class DelayAndOverlapTest : public ModuleTest {
 protected:
  // Pumps a ramp x[t] = t + 1 through the delay in blocks of `block` and answers the output.
  std::vector<float> delayRamp(uint32_t classId, uint32_t longest, float offset, uint32_t controlBlock = 1,
                               uint32_t block = 8, uint32_t blocks = 8) {
    const uint32_t control = wire(1, controlBlock), in = wire(1, block), out = wire(1, block);
    // The control wire is held at zero, so the offset word alone decides the delay.
    const uint32_t m = module(classId, {control, in}, {out}, {longest, fbits(offset), fbits(1.0f), 0, 0});
    fillFloats(control, std::vector<float>(controlBlock, 0.0f));
    std::vector<float> y;
    for (uint32_t b = 0; b < blocks; ++b) {
      std::vector<float> x;
      // The ramp runs on across blocks (the second block of 8 starts at 9), so an output value
      // tells directly how far back it was read, fractions included.
      for (uint32_t t = 0; t < block; ++t) x.push_back(float(b * block + t + 1));
      fillFloats(in, x);
      run(m);
      const auto o = readFloats(out);
      y.insert(y.end(), o.begin(), o.end());
    }
    return y;
  }
};

struct DelayCase {
  uint32_t classId;
  uint32_t longest;
  float offset;
  float expectedDelay;
};

// On a ramp both interpolations are exact: the output is t + 1 - delay once the ring is full.
TEST_F(DelayAndOverlapTest, TheDelayFollowsTheOffsetAndIsClampedToTheRing) {
  // The two classes clamp differently: asked for 100, the linear delay stops at its longest value
  // (50), while the Lagrange one stops two frames short of it (18 of 20). A negative offset
  // becomes 0.
  const DelayCase cases[] = {
      {LINEAR_DELAY, 20, 10.0f, 10.0f},  {LINEAR_DELAY, 20, 10.5f, 10.5f}, {LINEAR_DELAY, 50, 100.0f, 50.0f},
      {LINEAR_DELAY, 20, -3.0f, 0.0f},   {LAGRANGE_DELAY, 20, 10.0f, 10.0f}, {LAGRANGE_DELAY, 20, 10.25f, 10.25f},
      {LAGRANGE_DELAY, 20, 0.5f, 0.5f},  {LAGRANGE_DELAY, 20, 2.5f, 2.5f},  {LAGRANGE_DELAY, 20, 100.0f, 18.0f},
  };
  for (const DelayCase& c : cases) {
    const auto y = delayRamp(c.classId, c.longest, c.offset, 1, 16, 8);
    // The first frames still read the empty ring. Frame 70 lies beyond the longest expected delay
    // of 50; with a delay of 10.5 it must give 71 - 10.5 = 60.5.
    for (size_t t = 70; t < y.size(); ++t) {
      ASSERT_NEAR(y[t], float(t + 1) - c.expectedDelay, 2e-3f) << std::hex << c.classId << std::dec << " " << c.offset;
    }
  }
}

TEST_F(DelayAndOverlapTest, APerFrameControlMovesTheDelayWithinTheBlock) {
  const uint32_t control = wire(1, 4), in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(LINEAR_DELAY, {control, in}, {out}, {10, 0, fbits(1.0f), 0, 0});
  fillFloats(control, {0, 1, 2, 3});
  for (int b = 0; b < 3; ++b) {
    fillFloats(in, {float(4 * b + 1), float(4 * b + 2), float(4 * b + 3), float(4 * b + 4)});
    run(m);
  }
  // The last block is 9, 10, 11, 12 and the control asks for delays of 0, 1, 2, 3, so each frame
  // lands on 9. A delay taken once per block would leave a slope.
  EXPECT_EQ(readFloats(out), (std::vector<float>{9, 9, 9, 9})) << "frame t delayed by t";
}

TEST_F(DelayAndOverlapTest, TheLowPassCornerFollowsItsControlFromAFloor) {
  const uint32_t control = wire(1, 1), in = wire(2, 64), out = wire(2, 64);
  const uint32_t m = module(LOW_PASS, {control, in}, {out}, {0, 0, 0});
  EXPECT_EQ(bitsf(word(m, 1)), 1.0f) << "no glide time: the pole jumps";
  fillFloats(control, {0.0f});
  fillFloats(in, std::vector<float>(128, 1.0f));
  run(m);
  // 0 Hz becomes fs x 1e-5: a pole of (1 - sin w) / cos w with w = 2 pi 0.48 / 48000.
  const float omega = 48000.0f * 0.00001f * 6.2831855f / 48000.0f;
  // Omega is about 6.28e-5, so the pole sits just under 1; over the 64 frames of one block 1 -
  // pole^64 is about 0.004, which is why the bound of 0.01 below holds.
  EXPECT_FLOAT_EQ(bitsf(word(m, 2)), (1.0f - std::sin(omega)) / std::cos(omega));
  EXPECT_LT(readFloats(out)[127], 0.01f) << "a step barely moves a 0.48 Hz low-pass";
  fillFloats(control, {1e9f});  // clamped to 0.45 fs
  run(m, 4);
  EXPECT_NEAR(readFloats(out)[127], 1.0f, 1e-3f);
}

TEST_F(DelayAndOverlapTest, FoldingTwoHalvesAddsTheWindowedHalvesOfTheHistory) {
  const uint32_t n = 4, in = wire(1, n), out = wire(1, n);
  const uint32_t m = module(FOLD, {in}, {out}, {2 * n, 2, 0});
  // The window weighs the older half of the history by 1 and the newer half by 10, so the sums
  // show which block went where: 1 x 1 + 5 x 10 = 51 in the first frame.
  ASSERT_EQ(setFloatArray(m, 11, {1, 1, 1, 1, 10, 10, 10, 10}), DSP_OK);
  fillFloats(in, {1, 2, 3, 4});
  run(m);
  fillFloats(in, {5, 6, 7, 8});
  run(m);
  EXPECT_EQ(readFloats(out), (std::vector<float>{1 + 50, 2 + 60, 3 + 70, 4 + 80}));
}

TEST_F(DelayAndOverlapTest, OverlapAddJoinsConsecutiveBlocksByHalf) {
  const uint32_t g = 4, in = wire(1, 2 * g), out = wire(1, g);
  const uint32_t m = module(OVERLAP_ADD, {in}, {out}, {2 * g, 1});
  // Unequal halves tell the blocks apart: the current block adds 1 and the tail of the previous
  // one adds 2. The first block has no predecessor, so the sum of 3 needs at least two runs.
  ASSERT_EQ(setFloatArray(m, 10, {1, 1, 1, 1, 2, 2, 2, 2}), DSP_OK);
  for (int b = 0; b < 3; ++b) {
    fillFloats(in, std::vector<float>(2 * g, 1.0f));
    run(m);
  }
  EXPECT_EQ(readFloats(out), (std::vector<float>(g, 3.0f))) << "the first half of one block on the second of the last";
}

TEST_F(DelayAndOverlapTest, SizesTheMemoryWasMadeForStay) {
  const uint32_t control = wire(1, 1), in = wire(1, 8), out = wire(1, 8);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(LAGRANGE_DELAY, {control, in}, {out}, {2, 0, 0, 0, 0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "four frames need a longest delay of 3";
  EXPECT_EQ(module(FOLD, {in}, {out}, {12, 2, 0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "2 folds of 8 in a history of 12";
  EXPECT_EQ(module(OVERLAP_ADD, {in}, {out}, {4, 0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "an accumulator shorter than the output block";
  const uint32_t delay = module(LINEAR_DELAY, {control, in}, {out}, {16, fbits(3.0f), 0, 0, 0});
  // A refused size must leave the old value in the word, because the ring was made for 16.
  EXPECT_EQ(setWord(delay, 0, 1000), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(delay, 0), 16u);
  // WriteWord bypasses the check that setWord has just shown. No output is compared afterwards;
  // the run only has to complete with the huge value in place.
  ASSERT_EQ(WriteWord(instance(), valueAddress(delay, 8 + 3), 0xFFFFFFF0u, 0), DSP_OK);
  run(delay, 3);
  const uint32_t fold = module(FOLD, {in}, {out}, {16, 2, 0});
  // Three folds of 8 frames need 24, more than the history of 16; the next request, a history of
  // 64, exceeds what the module was made with.
  EXPECT_EQ(setWord(fold, 1, 3), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(fold, 1), 2u);
  EXPECT_EQ(setWord(fold, 0, 64), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(fold, 0), 16u);
  ASSERT_EQ(WriteWord(instance(), valueAddress(fold, 8 + 1), 1000, 0), DSP_OK);
  run(fold, 2);
  // A wire of no frames and a huge repeat count: nothing to add, at once.
  const uint32_t empty = wire(1, 8);
  ASSERT_EQ(WriteWord(instance(), valueAddress(empty, 6), 0, 0), DSP_OK);
  const uint32_t idle = module(OVERLAP_ADD, {empty}, {empty}, {8, 0x7FFFFFFF});
  run(idle);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
