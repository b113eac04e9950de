// Complex and spectral classes: angles of the origin, products, modulation, smoothed magnitude,
// partitioned convolution, range limits, the windowed fold and the correlation measure.

#include <cmath>
#include <numbers>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Runs each class on wires of a few values whose results can be worked out by hand, then compares
// the output wire. Complex wires hold real and imaginary floats in turn. Where a module keeps
// history, the test runs it twice and the second result depends on the first input, so the order
// of fills and runs matters. Several tests end by forcing a word to an extreme value and running
// once more without comparing output.
constexpr uint32_t ANGLE = 0xBEEF0CD0, TO_POLAR = 0xBEEF0CD7, TO_RECTANGULAR = 0xBEEF0D17, SPLIT = 0xBEEF0CD8,
                   PRODUCT = 0xBEEF0CD6, MODULATE = 0xBEEF0CD5, SMOOTHED = 0xBEEF0D2E, UNWRAP = 0xBEEF0D45,
                   PARTITIONED = 0xBEEF0D2A, CONVOLVE = 0xBEEF0CDB, FOLD = 0xBEEF0D4A, MEASURE = 0xBEEF0CDD;

using ComplexModuleTest = ModuleTest;

TEST_F(ComplexModuleTest, TheOriginHasTwoAnglesAndPolarFormsRoundTrip) {
  const uint32_t z = wire(1, 4, true), angle = wire(1, 2), magnitude = wire(1, 2), scratch = wire(1, 4);
  const uint32_t back = wire(1, 4, true);
  const uint32_t library = module(ANGLE, {z}, {angle});
  // Both angle modules write the same wire, so the result of the first has to be read before this
  // one runs.
  const uint32_t fast = module(TO_POLAR, {z}, {angle, magnitude}, {}, nullptr, {scratch});
  const uint32_t rect = module(TO_RECTANGULAR, {angle, magnitude}, {back});
  fillFloats(z, {0, 0, 3, 4});
  run(library);
  EXPECT_EQ(readFloats(angle)[0], 0.0f);
  run(fast);
  // At the origin this class gives -pi/2 where the other gives 0. Code that swaps one class for
  // the other changes the angle of silent points.
  EXPECT_NEAR(readFloats(angle)[0], -std::numbers::pi_v<float> / 2, 1e-4f);
  EXPECT_NEAR(readFloats(angle)[1], std::atan2(4.0f, 3.0f), 2e-5f);
  EXPECT_EQ(readFloats(magnitude), (Floats{0, 5}));
  // Takes the angle and magnitude just left on the wires by the fast module, which makes this a
  // round trip of 3 + 4i.
  run(rect);
  EXPECT_NEAR(readFloats(back)[2], 3.0f, 1e-3f);
  EXPECT_NEAR(readFloats(back)[3], 4.0f, 1e-3f);
  const uint32_t re = wire(1, 2), im = wire(1, 2);
  const uint32_t split = module(SPLIT, {z}, {re, im});
  run(split);
  EXPECT_EQ(readFloats(re), (Floats{0, 3}));
  EXPECT_EQ(readFloats(im), (Floats{0, 4}));
}

TEST_F(ComplexModuleTest, ProductsMultiplyElementWiseOrFoldIntoOneChannel) {
  const uint32_t a = wire(1, 2, true), b = wire(1, 2, true), c = wire(1, 2, true), out = wire(1, 2, true);
  const uint32_t m = module(PRODUCT, {a, b, c}, {out}, {0});
  fillFloats(a, {1, 1});
  fillFloats(b, {1, -1});
  fillFloats(c, {0, 2});
  run(m);
  // (1 + i)(1 - i) = 2, and 2 * 2i = 4i.
  EXPECT_EQ(readFloats(out), (Floats{0, 4}));
  const uint32_t stereo = wire(2, 2, true), real = wire(1, 1), mono = wire(1, 2, true);
  const uint32_t fold = module(PRODUCT, {stereo, real}, {mono}, {1});
  fillFloats(stereo, {1, 1, 1, -1});
  fillFloats(real, {3});
  run(fold);
  // With word 0 at 1 the channels of an input multiply together too: (1 + i)(1 - i) = 2, times the
  // real input 3 gives 6.
  EXPECT_EQ(readFloats(mono), (Floats{6, 0}));
  const uint32_t lone = module(PRODUCT, {a}, {out}, {0});
  run(lone);
  EXPECT_EQ(readFloats(out), (Floats{0, 0})) << "element-wise needs two inputs";
  setState(lone, 1);
  run(lone);
  EXPECT_EQ(readFloats(out), (Floats{1, 1}));
}

TEST_F(ComplexModuleTest, ModulationTurnsByQuarterTurnsAndSmoothingOfZeroIsTheMagnitude) {
  const uint32_t in = wire(1, 4), out = wire(1, 8, true);
  const uint32_t m = module(MODULATE, {in}, {out}, {fbits(1.0f)});
  fillFloats(in, {1, 1, 1, 1});
  run(m);
  // Sample k is turned by k quarter turns, so four ones become 1, i, -1, -i.
  const Floats y = readFloats(out), want{1, 0, 0, 1, -1, 0, 0, -1};
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(y[k], want[k], 1e-6f) << k;

  const uint32_t z = wire(1, 2, true), magnitude = wire(1, 1);
  const uint32_t smooth = module(SMOOTHED, {z}, {magnitude}, {0, 0, 0});
  fillFloats(z, {3, 4});
  run(smooth);
  EXPECT_EQ(readFloats(magnitude)[0], 5.0f);
  ASSERT_EQ(setWord(smooth, 0, fbits(10.0f)), DSP_OK);
  EXPECT_LT(bitsf(word(smooth, 1)), 0.0f);
  fillFloats(z, {0, 0});
  run(smooth);
  // The input is now zero, so what remains comes from the 5 of the earlier run, partly decayed.
  EXPECT_GT(readFloats(magnitude)[0], 0.0f);
  EXPECT_LT(readFloats(magnitude)[0], 5.0f);

  const uint32_t phase = wire(1, 4), unwrapped = wire(1, 4);
  const uint32_t un = module(UNWRAP, {phase}, {unwrapped});
  fillFloats(phase, {3.0f, -3.0f, 3.0f, -3.0f});
  run(un);
  // The step from 3 to -3 is -6, larger than pi in size, so a full turn is added: about 3.283.
  EXPECT_NEAR(readFloats(unwrapped)[1], -3.0f + 2 * std::numbers::pi_v<float>, 1e-5f);
}

TEST_F(ComplexModuleTest, PartitionedConvolutionCopiesOrDelaysBySpectra) {
  const uint32_t in = wire(1, 4, true), out = wire(1, 4, true);
  const uint32_t copy = module(PARTITIONED, {in}, {out}, {1, 0});
  // Real parts of the partition come first, then the imaginary parts: {1, 1, 0, 0} is 1 + 0i at
  // both points, which copies the input.
  ASSERT_EQ(setFloatArray(copy, 11, {1, 1, 0, 0}), DSP_OK);
  fillFloats(in, {1, 2, 3, 4});
  run(copy);
  EXPECT_EQ(readFloats(out), (Floats{1, 2, 3, 4}));
  const uint32_t delay = module(PARTITIONED, {in}, {out}, {2, 0});
  // The first partition is zero and the second is one, so each run puts out the block before it.
  ASSERT_EQ(setFloatArray(delay, 11, {0, 0, 1, 1, 0, 0, 0, 0}), DSP_OK);
  fillFloats(in, {1, 2, 3, 4});
  run(delay);
  fillFloats(in, {5, 6, 7, 8});
  run(delay);
  EXPECT_EQ(readFloats(out), (Floats{1, 2, 3, 4})) << "the previous block's spectrum";
  ASSERT_EQ(WriteWord(instance(), valueAddress(delay, 9), 0xFFFFFFFFu, 0), DSP_OK);
  run(delay);
}

TEST_F(ComplexModuleTest, ConvolutionLeavesSlotsPastTheFullLengthAlone) {
  const uint32_t a = wire(1, 2), b = wire(1, 2), out = wire(1, 5);
  const uint32_t m = module(CONVOLVE, {a, b}, {out}, {0, 0, 5});
  fillFloats(a, {1, 2});
  fillFloats(b, {3, 4});
  fillFloats(out, Floats(5, 9.0f));
  run(m);
  // Two and two samples give 2 + 2 - 1 = 3 results: 1 * 3, 1 * 4 + 2 * 3, 2 * 4. The last two
  // slots keep the 9 filled in before.
  EXPECT_EQ(readFloats(out), (Floats{3, 10, 8, 9, 9}));
  ASSERT_EQ(setWord(m, 2, 0x7FFFFFFF), DSP_OK);
  ASSERT_EQ(setWord(m, 1, 0x80000000u), DSP_OK);
  run(m);
}

TEST_F(ComplexModuleTest, TheWindowedFoldSumsTheWindowedHistory) {
  const uint32_t in = wire(1, 2), out = wire(1, 2);
  const uint32_t m = module(FOLD, {in}, {out}, {4, 0, 2, 0});
  ASSERT_EQ(setFloatArray(m, 12, {0.5f, 0.5f, 0.5f, 0.5f}), DSP_OK);
  EXPECT_EQ(word(m, 3), 0u);
  const int32_t a = 0x10000000, b = 0x20000000, c = 0x30000000, d = 0x08000000;
  fill(in, {uint32_t(a), uint32_t(b)});
  run(m);
  fill(in, {uint32_t(c), uint32_t(d)});
  run(m);
  // The history of four holds both blocks, and samples two apart add up after the window halves
  // them: 0x08000000 + 0x18000000 = 0x20000000 in the first slot.
  EXPECT_EQ(read(out), (Words{uint32_t(a / 2 + c / 2), uint32_t(b / 2 + d / 2)}));
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 10), 1000, 0), DSP_OK);
  run(m);
}

TEST_F(ComplexModuleTest, TheCorrelationMeasureSaturatesAtOne) {
  struct Case {
    uint32_t mode;
    int32_t x, y;
    uint32_t expected;
  };
  // In mode 2 equal inputs would measure +1, which a 32-bit fraction cannot hold, so the result
  // stops at 0x7FFFFFFF; opposite inputs reach -1 exactly as 0x80000000. Two silent inputs count
  // as fully correlated, and mode 7 gives 0.
  for (const Case& c : {Case{2, 0x40000000, 0x40000000, 0x7FFFFFFF}, Case{2, 0x40000000, -0x40000000, 0x80000000},
                        Case{2, 0, 0, 0x7FFFFFFF}, Case{7, 1, 1, 0}}) {
    const uint32_t x = wire(1, 8), y = wire(1, 8), out = wire(1, 1);
    const uint32_t m = module(MEASURE, {x, y}, {out}, {c.mode});
    fill(x, Words(8, uint32_t(c.x)));
    fill(y, Words(8, uint32_t(c.y)));
    // The 5 shows that the 0 expected in mode 7 is really written.
    fill(out, {5});
    run(m);
    EXPECT_EQ(read(out)[0], c.expected) << c.mode << " " << c.y;
  }
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
