// Fixed per-bin weights: the selector's clamps, K = 0, pass-through weights, the bypasses with
// their unit side values, and weight arrays smaller than the wires need.

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// Checks a module that writes, for each bin, weighted sums of the input channels, one sum per
// weight set. SetUp puts a ramp on the shared input wire, loadSets gives each set a single
// non-zero weight per bin, and channelOf computes from the same wire what such a set must put out.
// A test that wants side values stores its module in sideModule before it calls loadSets, which
// picks the array positions by that comparison. Further tests cover the selector, zero sets and
// sizes that creation refuses.
constexpr uint32_t BEAM = 0xBEEF42FC, BEAM_SIDE = 0xBEEF42FD;
constexpr uint32_t BINS = 3, CHANNELS = 2, SETS = 3;

class BinWeightTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    x = wire(CHANNELS, 2 * BINS, true);
    std::vector<float> values;
    // The ramp 1 to 12 gives each float its own value, so a swapped channel, bin or part shows.
    // Bin h of channel c starts at 2 * (h * 2 + c): bin 2 of channel 1 is at index 10 and holds 11
    // and 12.
    for (uint32_t k = 0; k < 2 * BINS * CHANNELS; ++k) values.push_back(float(k + 1));
    fillFloats(x, values);
  }
  // Set k passes channel k % CHANNELS scaled by (k + 1); side value of set k at bin h = 10 h + k.
  void loadSets(uint32_t m) {
    std::vector<float> w(2 * SETS * BINS * CHANNELS, 0.0f);
    for (uint32_t k = 0; k < SETS; ++k) {
      // Only real parts are set; imaginary weights stay 0, so a set scales without turning. Set 1
      // at bin 2 writes index 2 * ((3 + 2) * 2 + 1) = 22 with 2.0.
      for (uint32_t h = 0; h < BINS; ++h) w[2 * ((k * BINS + h) * CHANNELS + k % CHANNELS)] = float(k + 1);
    }
    ASSERT_EQ(setFloatArray(m, m == sideModule ? 11 : 10, w), DSP_OK);
    if (m != sideModule) return;
    std::vector<float> side;
    // Sets vary fastest within a bin, the same order in which the side wire is read back.
    for (uint32_t h = 0; h < BINS; ++h) {
      for (uint32_t k = 0; k < SETS; ++k) side.push_back(float(10 * h + k));
    }
    ASSERT_EQ(setFloatArray(m, 12, side), DSP_OK);
  }
  // Bin h of channel c of the input, scaled.
  std::vector<float> channelOf(uint32_t c, float scale) {
    const auto in = readFloats(x);
    std::vector<float> out;
    for (uint32_t h = 0; h < BINS; ++h) {
      out.push_back(scale * in[2 * (h * CHANNELS + c)]);
      out.push_back(scale * in[2 * (h * CHANNELS + c) + 1]);
    }
    return out;
  }

  uint32_t x = 0;
  uint32_t sideModule = 0;
};

TEST_F(BinWeightTest, PlainConfigurationPutsOutEverySet) {
  const uint32_t y = wire(SETS, 2 * BINS, true), side = wire(SETS, BINS);
  sideModule = module(BEAM_SIDE, {x}, {y, side}, {SETS, 2 * SETS * BINS * CHANNELS, BINS});
  loadSets(sideModule);
  run(sideModule);
  const auto out = readFloats(y);
  for (uint32_t k = 0; k < SETS; ++k) {
    const auto expected = channelOf(k % CHANNELS, float(k + 1));
    for (uint32_t h = 0; h < BINS; ++h) {
      EXPECT_EQ(out[2 * (h * SETS + k)], expected[2 * h]) << k << " " << h;
      EXPECT_EQ(out[2 * (h * SETS + k) + 1], expected[2 * h + 1]) << k << " " << h;
    }
  }
  const auto values = readFloats(side);
  for (uint32_t i = 0; i < SETS * BINS; ++i) EXPECT_EQ(values[i], float(10 * (i / SETS) + i % SETS));
  setState(sideModule, MODULE_BYPASS);
  run(sideModule);
  EXPECT_EQ(readFloats(side), std::vector<float>(SETS * BINS, 1.0f)) << "bypassed: unit side values";
  for (uint32_t k = 0; k < SETS; ++k) {
    // Bypass puts unscaled input channel 0 on each output channel, whatever the set's weights.
    const auto expected = channelOf(0, 1.0f);
    const auto bypassed = readFloats(y);
    for (uint32_t h = 0; h < BINS; ++h) EXPECT_EQ(bypassed[2 * (h * SETS + k)], expected[2 * h]);
  }
}

struct SelectorCase {
  int32_t selector;
  uint32_t set;
};

TEST_F(BinWeightTest, TheSelectorIsClampedToTheSets) {
  const uint32_t select = wire(1, 1), y = wire(1, 2 * BINS, true), side = wire(1, BINS);
  sideModule = module(BEAM_SIDE, {select, x}, {y, side}, {SETS, 2 * SETS * BINS * CHANNELS, BINS});
  loadSets(sideModule);
  // Selectors below 0 land on set 0 and those above 2 on set 2, which passes channel 0 times 3
  // with side values 2, 12, 22.
  for (const SelectorCase c : {SelectorCase{-5, 0}, SelectorCase{0, 0}, SelectorCase{1, 1}, SelectorCase{2, 2},
                               SelectorCase{3, 2}, SelectorCase{INT32_MAX, 2}}) {
    // The wire carries the bit pattern, so -5 arrives as 0xFFFFFFFB; read as unsigned it would
    // clamp to set 2 instead of 0.
    fill(select, {uint32_t(c.selector)});
    run(sideModule);
    EXPECT_EQ(readFloats(y), channelOf(c.set % CHANNELS, float(c.set + 1))) << c.selector;
    EXPECT_EQ(readFloats(side), (std::vector<float>{float(c.set), float(10 + c.set), float(20 + c.set)})) << c.selector;
  }
}

TEST_F(BinWeightTest, NoSetsGiveSilenceWithASelectorAndNothingWithout) {
  const uint32_t select = wire(1, 1), y = wire(1, 2 * BINS, true);
  const uint32_t m = module(BEAM, {select, x}, {y}, {0, 0});
  fill(y, Words(2 * BINS, 0x12345678));
  fill(select, {uint32_t(-1)});
  run(m);
  EXPECT_EQ(read(y), Words(2 * BINS, 0)) << "never the set before the array";

  const uint32_t plain = module(BEAM, {x}, {y}, {0, 0});
  fill(y, Words(2 * BINS, 0x12345678));
  run(plain);
  EXPECT_EQ(read(y), Words(2 * BINS, 0x12345678)) << "plain with K = 0 writes nothing";
}

TEST_F(BinWeightTest, ArraysOrOutputsSmallerThanTheWiresNeedAreRefused) {
  const uint32_t y = wire(SETS, 2 * BINS, true), narrow = wire(1, 2 * BINS, true), side = wire(SETS, BINS);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(BEAM, {x}, {y}, {SETS, 2 * SETS * BINS * CHANNELS - 1}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "one float short";
  EXPECT_EQ(module(BEAM, {x}, {narrow}, {SETS, 2 * SETS * BINS * CHANNELS}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "fewer output channels than sets";
  EXPECT_EQ(module(BEAM_SIDE, {x}, {y, side}, {SETS, 2 * SETS * BINS * CHANNELS, BINS - 1}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a side array shorter than the bins";
  // This K reads as -2 when signed and makes 2 * K * BINS * CHANNELS overflow 32 bits when
  // unsigned; creation must refuse it either way.
  EXPECT_EQ(module(BEAM, {x}, {y}, {uint32_t(-2), 0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  // K raised by a raw write after creation: the module keeps to what it allocated.
  const uint32_t m = module(BEAM, {x}, {y}, {1, 2 * BINS * CHANNELS});
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8), 1000, 0), DSP_OK);
  // No output is compared here: the runs, normal and bypassed, only have to complete with K at
  // 1000 and weights for one set.
  run(m);
  setState(m, MODULE_BYPASS);
  run(m);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
