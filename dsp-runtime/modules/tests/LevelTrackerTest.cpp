// The level tracker: its record, its decisions on silence, steady noise and bursts, and the
// record words a tuning client may rewrite.

#include <cmath>
#include <random>

#include "dsp-runtime/modules/LevelTracker.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

constexpr uint32_t TRACKER = 0xBEEF4360;
// Public words start at member 8 and the tracker takes two, its thresholds at 8 and 9, so the
// private pointer to the record is member 10. Another public word would move it.
constexpr uint32_t RECORD_MEMBER = 8 + 2;  // private 0

class LevelTrackerTest : public ModuleTest {
 protected:
  static constexpr uint32_t BLOCK = 256;

  void SetUp() override {
    ModuleTest::SetUp();
    in = wire(2, BLOCK, false, 16000.0f);
    out = wire(1, 1);
  }
  uint32_t tracker(float t1, float t2) { return module(TRACKER, {in}, {out}, {fbits(t1), fbits(t2)}); }
  std::vector<float> record(uint32_t m) {
    std::vector<float> r;
    for (uint32_t w : readArray(m, RECORD_MEMBER, LEVEL_TRACKER_WORDS)) r.push_back(bitsf(w));
    return r;
  }
  // One block of noise of the given RMS on channel 0 (channel 1 loud, never analysed).
  uint32_t block(uint32_t m, float rms) {
    // The fixed seed of rng gives the same noise on each run of a test, so the level checks do not
    // vary from run to run.
    std::normal_distribution<float> g(0.0f, rms);
    std::vector<float> x(2 * BLOCK);
    for (uint32_t k = 0; k < BLOCK; ++k) {
      x[2 * k] = g(rng);
      x[2 * k + 1] = 10.0f;
    }
    fillFloats(in, x);
    run(m);
    return read(out)[0];
  }

  uint32_t in = 0, out = 0;
  std::mt19937 rng{8};
};

TEST_F(LevelTrackerTest, SilenceDecidesNothing) {
  const uint32_t m = tracker(-200.0f, -200.0f);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(block(m, 0.0f), 0u) << "-inf levels compare false";
}

TEST_F(LevelTrackerTest, AFloorOfZeroUnderAnyPeakDecidesYes) {
  const uint32_t m = tracker(1000.0f, 1000.0f);
  auto r = record(m);
  // With S at 0 its level is the log of zero, -inf, while F at 0.5 is about -6 dB. Their
  // difference is +inf, which passes even a threshold of 1000.
  r[10] = 0.0f;  // S
  r[11] = 0.5f;  // F
  std::vector<float> words(r.begin(), r.end());
  ASSERT_EQ(setFloatArray(m, RECORD_MEMBER, words), DSP_OK);
  EXPECT_EQ(block(m, 0.0f), 1u) << "LF - LS is +inf";
}

TEST_F(LevelTrackerTest, ABurstOverSteadyNoiseStandsOutAndTheFloorThenCatchesUp) {
  const uint32_t m = tracker(0.0f, 6.0f);
  for (int k = 0; k < 600; ++k) block(m, 0.01f);  // 9.6 s of steady noise
  // After 600 blocks of 256 / 16000 s, or 16 ms each, the slow level must have come so close to
  // the fast one that the noise no longer stands out.
  EXPECT_EQ(block(m, 0.01f), 0u) << "the floor has caught up with steady noise";
  EXPECT_EQ(block(m, 0.2f), 1u) << "a burst 26 dB up is seen in its first block";
  const auto r = record(m);
  // 6 dB is the second threshold given to the tracker, a ratio F / S of about 2. The record must
  // show the same margin that the decision reported.
  EXPECT_GT(20 * std::log10(r[11] / r[10]), 6.0f);
}

TEST_F(LevelTrackerTest, SlowBlockRatesJumpInOneBlock) {
  const uint32_t slowIn = wire(1, 4000, false, 16000.0f);  // 4 blocks a second
  const uint32_t m = module(TRACKER, {slowIn}, {out}, {0, 0});
  const auto r = record(m);
  // A block lasts 250 ms, 25 times 10 ms and about 83 times 3 ms, so these two factors reach
  // exactly 1 and their levels take the new value at once.
  EXPECT_EQ(r[7], 1.0f) << "10 ms at 4 blocks/s";
  EXPECT_EQ(r[8], 1.0f) << "3 ms";
  EXPECT_LT(r[6], 1.0f);
  EXPECT_LT(r[9], 1.0f);
  // The 4 is the block rate, 16000 / 4000. The expected value is only about -2.3e-14, but the
  // comparison works in units of float precision, so its size still counts.
  EXPECT_FLOAT_EQ(r[3], -std::exp(-125.66371f / 4.0f));
}

TEST_F(LevelTrackerTest, ARewrittenSampleCountNeverReadsPastTheWire) {
  const uint32_t m = tracker(-20.0f, 6.0f);
  // The counts are zero, the largest positive int32, a value that is negative as an int32, and a
  // plain oversize. After one more block the record must hold the wire's own 256 again.
  for (uint32_t count : {0u, 0x7FFFFFFFu, 0x80000000u, 100000u}) {
    auto words = readArray(m, RECORD_MEMBER, LEVEL_TRACKER_WORDS);
    words[20] = count;
    ASSERT_EQ(setArray(m, RECORD_MEMBER, words), DSP_OK);
    block(m, 0.1f);
    EXPECT_EQ(readArray(m, RECORD_MEMBER, LEVEL_TRACKER_WORDS)[20], BLOCK);
  }
}

TEST(LevelTrackerEntries, SixteenBitAndFractSamplesAreScaledToTheFloatOnes) {
  float a[LEVEL_TRACKER_WORDS], b[LEVEL_TRACKER_WORDS], c[LEVEL_TRACKER_WORDS];
  for (float* r : {a, b, c}) InitLevelTracker(r, 64, 16000.0f);
  std::vector<float> x(64);
  std::vector<int16_t> x16(64);
  std::vector<int32_t> x32(64);
  for (int k = 0; k < 64; ++k) {
    // The sine is cut to 16 bits first and the other two formats are derived from that value, so
    // all three carry the same signal without rounding differences.
    x16[k] = int16_t(8000 * std::sin(0.3 * k));
    x[k] = float(x16[k]) / 32768.0f;
    // The shift keeps the scale: x16 / 2^15 equals (x16 << 16) / 2^31.
    x32[k] = int32_t(x16[k]) << 16;
  }
  for (int block = 0; block < 5; ++block) {
    UpdateLevelTracker(a, x.data(), 1);
    UpdateLevelTracker16(b, x16.data(), 1);
    UpdateLevelTrackerFract(c, x32.data(), 1);
  }
  EXPECT_FLOAT_EQ(a[11], b[11]);
  EXPECT_FLOAT_EQ(a[11], c[11]);
  // Without this check, three trackers that all stayed at zero would pass the comparisons above.
  EXPECT_GT(a[11], 0.0f);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
