// Compound wrappers: the words their set functions write into the inner modules, what the chains
// do to a signal, and the guards on counts and presets.

#include <cmath>
#include <numeric>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using WrapperCompoundTest = ModuleTest;

// n must be at least 1, because the first element is written unconditionally.
std::vector<float> impulse(uint32_t n) {
  std::vector<float> x(n, 0.0f);
  x[0] = 1.0f;
  return x;
}
// With no nonzero sample the result is y.size(), so a silent output cannot be mistaken for one of
// the delays expected here.
uint32_t firstNonZero(const std::vector<float>& y) {
  return uint32_t(std::find_if(y.begin(), y.end(), [](float v) { return v != 0.0f; }) - y.begin());
}

TEST_F(WrapperCompoundTest, DelayInMsSizesAndClampsTheInnerDelay) {
  const uint32_t in = wire(1, 16), out = wire(1, 16);
  // At 48 samples per ms, 10 ms make a line of 480 samples and 2.5 ms a delay of 120. The inner
  // module takes the id after the compound's, which is why it is read as delay + 1.
  const uint32_t delay = module(0xBEEF0801, {in}, {out}, {fbits(10.0f), fbits(2.5f), 0});
  EXPECT_EQ(word(delay + 1, 0), 480u);
  EXPECT_EQ(word(delay + 1, 1), 120u);
  // 20 ms would be 960 samples, but the line was sized at creation and does not grow. The write
  // still answers DSP_OK.
  EXPECT_EQ(setWord(delay, 1, fbits(20.0f)), DSP_OK);
  EXPECT_EQ(word(delay + 1, 1), 480u) << "clamped to the line made";
  // A NaN fails every ordered comparison, so a plain clamp could let it through to the integer
  // conversion. Like a negative time, it has to end as a delay of 0.
  for (const float bad : {-3.0f, NAN}) {
    EXPECT_EQ(setWord(delay, 1, fbits(bad)), DSP_OK);
    EXPECT_EQ(word(delay + 1, 1), 0u);
  }
  // 0.125 ms at 48 kHz is 6 samples.
  EXPECT_EQ(setWord(delay, 1, fbits(0.125f)), DSP_OK);
  fillFloats(in, impulse(16));
  run(delay);
  EXPECT_EQ(firstNonZero(readFloats(out)), 6u);
}

TEST_F(WrapperCompoundTest, FailedInnerCreationRemovesTheCompound) {
  const uint32_t in = wire(1, 16), out = wire(1, 16);
  // Walks the object list until a call stops answering DSP_OK. The wires made above are already in
  // the count, so later differences come from modules alone.
  auto objectCount = [&] {
    size_t n = 0;
    ObjectRef object;
    for (int32_t s = GetFirstObject(instance(), object); s == DSP_OK; s = GetNextObject(instance(), object.object, object)) {
      ++n;
    }
    return n;
  };
  const size_t before = objectCount();
  const uint32_t lastId = instance().lastId;
  // A 100 s line at 48 kHz does not fit the heaps: the inner delay fails after the compound was made.
  int32_t status = DSP_OK;
  // 100 s at 48 kHz are 4,800,000 samples. The compound already has its id and its place in the
  // object list when the inner delay fails, so both must be undone.
  EXPECT_EQ(module(0xBEEF0801, {in}, {out}, {fbits(100000.0f), 0, 0}, &status), 0u);
  EXPECT_NE(status, DSP_OK);
  EXPECT_EQ(objectCount(), before);
  ObjectRef object;
  EXPECT_NE(FindObjectById(instance(), lastId + 1, object), DSP_OK) << "the compound's id no longer names it";
  // The instance goes on: the next compound links after the objects kept.
  const uint32_t delay = module(0xBEEF0801, {in}, {out}, {fbits(1.0f), fbits(0.5f), 0});
  // The id used by the failed compound is not handed out again, so an id kept from the failure
  // cannot come to name a new object.
  EXPECT_GT(delay, lastId + 1);
  // The two additions are the compound and its one inner delay.
  EXPECT_EQ(objectCount(), before + 2);
}

TEST_F(WrapperCompoundTest, PerChannelDelayInMs) {
  const uint32_t in = wire(2, 16), out = wire(2, 16);
  const uint32_t delay = module(0xBEEF0D58, {in}, {out}, {0, 0, 32});
  // At 48 samples per ms the times are 3 and 48 samples. Word 2 of the layout sets the maximum of
  // 32, which holds the second one.
  ASSERT_EQ(setFloatArray(delay, 11, {0.0625f, 1.0f}), DSP_OK);
  EXPECT_EQ(readArray(delay + 1, 10, 2), (std::vector<uint32_t>{3, 32})) << "48 samples held to the maximum";
  std::vector<float> x(32, 0.0f);
  x[0] = x[1] = 1.0f;
  fillFloats(in, x);
  run(delay);
  const std::vector<float> y = readFloats(out);
  EXPECT_EQ(y[2 * 3], 1.0f);
  // The block has 16 frames and channel 1 is delayed by 32, so its impulse cannot be out yet. A
  // sum of exactly 1 also excludes a second copy of channel 0's.
  EXPECT_EQ(std::accumulate(y.begin(), y.end(), 0.0f), 1.0f) << "channel 1 still in its line";
}

TEST_F(WrapperCompoundTest, CountInUseBeyondTheMaximumIsRefused) {
  const uint32_t in = wire(1, 8), out = wire(1, 8);
  for (const uint32_t classId : {0xBEEF0CC3u, 0xBEEF0CC2u, 0xBEEF0CFCu, 0xBEEF0CFBu}) {
    SCOPED_TRACE(classId);
    const uint32_t limited = module(classId, {in}, {out}, {4, 2});
    EXPECT_EQ(word(limited + 1, 0), 2u);
    // The write reports an error, yet it does not keep the old 2: the count is held to the maximum
    // of 4 in the compound and in the inner module alike. The run that follows works with all
    // four.
    EXPECT_EQ(setWord(limited, 1, 9), DSP_OUT_OF_RANGE);
    EXPECT_EQ(word(limited, 1), 4u);
    EXPECT_EQ(word(limited + 1, 0), 4u);
    run(limited);
  }
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0CC3, {in, in}, {out}, {4, 2}, &status), 0u) << "the chain takes one input";
}

TEST_F(WrapperCompoundTest, PresetIndexIsClampedAndKIsBounded) {
  const uint32_t in = wire(1, 8), out = wire(1, 8), s0 = wire(1, 8), s1 = wire(1, 8);
  int32_t status = DSP_OK;
  // The table holds 160 values for 8 presets of K sections with 5 coefficients each. K = 5 would
  // need 200.
  EXPECT_EQ(module(0xBEEF0CBE, {in}, {out}, {0, 5}, &status, {s0, s1}), 0u) << "8 x 5 x 5 exceeds the table";
  EXPECT_NE(status, DSP_OK);
  for (const uint32_t classId : {0xBEEF0CBEu, 0xBEEF0CBDu}) {
    SCOPED_TRACE(classId);
    const uint32_t presets = module(classId, {in}, {out}, {0, 2}, &status, {s0, s1});
    ASSERT_NE(presets, 0u);
    std::vector<float> table(160);
    // Each entry equals its own index. With K = 2 a preset has 10 values, so preset p starts at 10
    // x p and the loaded numbers show where they came from.
    std::iota(table.begin(), table.end(), 0.0f);
    ASSERT_EQ(setFloatArray(presets, 10, table), DSP_OK);
    // Index 9 is held to the last preset, 7, and loads 70 to 79. Index -1 is written as an
    // unsigned word but must be read as signed, which gives preset 0.
    for (const auto& [index, preset] : std::vector<std::pair<int32_t, uint32_t>>{{9, 7}, {-1, 0}, {3, 3}}) {
      ASSERT_EQ(setWord(presets, 0, uint32_t(index)), DSP_OK);
      const std::vector<uint32_t> loaded = readArray(presets + 1, 9, 10);
      EXPECT_EQ(bitsf(loaded[0]), float(10 * preset)) << index;
      EXPECT_EQ(bitsf(loaded[9]), float(10 * preset + 9)) << index;
      EXPECT_EQ(GetModuleState(instance(), ref(presets + 1)), MODULE_ACTIVE);
      EXPECT_EQ(word(presets + 2, 0), 1u) << "the fade is triggered";
    }
    // K = 4 would just fit the table, 8 x 4 x 5 = 160, and is refused all the same: the inner
    // cascade keeps the size it got at creation.
    EXPECT_EQ(setWord(presets, 1, 4), DSP_OUT_OF_RANGE) << "K is what the cascade was made with";
    EXPECT_EQ(word(presets, 1), 2u);
    run(presets, 3);
  }
}

TEST_F(WrapperCompoundTest, RangeMapperClampsAndMapsOneChannel) {
  const uint32_t in = wire(2, 4), out = wire(1, 4), s0 = wire(1, 4);
  const uint32_t before = instance().lastId;
  // The channel number counts from 1. The map takes 0..1 to -1..1, so y = 2x - 1 after clamping x.
  const uint32_t mapper = module(0xBEEF0D5B, {in}, {out}, {1, fbits(0.0f), fbits(1.0f), fbits(-1.0f), fbits(1.0f)},
                                 nullptr, {s0});
  EXPECT_EQ(instance().lastId, before + 5) << "the compound and four inner modules";
  // Channel 1 is 0.25, 3, -1, 0.5, which clamps to 0.25, 1, 0, 0.5 and maps to -0.5, 1, -1, 0. The
  // nines of channel 2 would show up as 1 if the wrong channel were taken.
  fillFloats(in, {0.25f, 9.0f, 3.0f, 9.0f, -1.0f, 9.0f, 0.5f, 9.0f});
  run(mapper);
  EXPECT_EQ(readFloats(out), (std::vector<float>{-0.5f, 1.0f, -1.0f, 0.0f}));
  EXPECT_EQ(setWord(mapper, 0, 2), DSP_OK);
  run(mapper);
  EXPECT_EQ(readFloats(out), (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));
  // A missing channel reads as 0 before the map, so the output is -1, the low end of the range,
  // and not 0.
  EXPECT_EQ(setWord(mapper, 0, 7), DSP_OK);
  run(mapper);
  EXPECT_EQ(readFloats(out), (std::vector<float>(4, -1.0f))) << "no such channel: silence, mapped as a";
}

TEST_F(WrapperCompoundTest, NoiseLevelSetsTheSpread) {
  const uint32_t out = wire(1, 256), s0 = wire(1, 256);
  const uint32_t noise = module(0xBEEF087C, {}, {out}, {fbits(0.5f)}, nullptr, {s0});
  // Blocks from the glide would be quieter than the set level and pull the measured RMS down, so
  // they are run before the sums start.
  run(noise, 200);  // the level glides in
  double sum = 0, peak = 0;
  const int blocks = 40;
  for (int b = 0; b < blocks; ++b) {
    run(noise);
    for (float v : readFloats(out)) {
      sum += double(v) * v;
      peak = std::max(peak, double(std::fabs(v)));
    }
  }
  const double rms = std::sqrt(sum / (256.0 * blocks));
  // A uniform spread over [-0.5, 0.5] has an RMS of 0.5 / sqrt(3), about 0.289. The 40 blocks give
  // 10240 samples, enough for a tolerance of 0.01.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(3.0), 0.01) << "uniform over [-level, level]";
  EXPECT_LE(peak, 0.5);
  // This module writes to the same wire, which still holds the float noise, so the zeros must come
  // from its own runs.
  const uint32_t fractNoise = module(0xBEEF08D7, {}, {out}, {fbits(0.0f)}, nullptr, {s0});
  run(fractNoise, 4);
  EXPECT_EQ(read(out), std::vector<uint32_t>(256, 0u)) << "level 0 is silence";
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
