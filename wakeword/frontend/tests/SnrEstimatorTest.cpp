// The SNR estimator's arithmetic at its edges: defaults, the first frame, the power table,
// stretches outside the history, silence-only stretches, one-slot spreads and its parameters.
// Speech in noise at known SNRs is endpoint_reference.py's part.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "wakeword/frontend/wwe_snr.h"

namespace {

struct Free {
  void operator()(SnrEstimator* s) const { snrFree(s); }
};
using Estimator = std::unique_ptr<SnrEstimator, Free>;

constexpr float kPeriod = 10.0f;  // ms; the history holds 63 slots of 5 frames

float value(SnrEstimator* s, int what) {
  float v = 0;
  EXPECT_EQ(snrGetValue(s, what, &v), 0);
  return v;
}

// Frames [from, to) of a constant level in dB (feature type 2: 1/256 dB).
void feed(SnrEstimator* s, int from, int to, float db) {
  for (int n = from; n < to; ++n) ASSERT_EQ(snrUpdateFilters(s, n, db * 256), 0);
}

TEST(SnrEstimator, FreshEstimatorReportsTheDefaults) {
  Estimator s(snrCreate(2, 0, kPeriod));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(value(s.get(), SNR_VALUE_SNR_DB), 1024.0f);
  EXPECT_EQ(value(s.get(), SNR_VALUE_SPREAD), 10.0f);
  EXPECT_EQ(value(s.get(), SNR_VALUE_NOISE_LEVEL), -1.0f);
  EXPECT_EQ(snrCreate(2, 0, 0.0f), nullptr);
  EXPECT_EQ(snrCreate(2, 0, -10.0f), nullptr);
}

TEST(SnrEstimator, PowerTableHoldsTenToTheTenthOfEachDecibel) {
  Estimator s(snrCreate(2, 0, kPeriod));
  for (int i = 1; i <= 126; ++i) {
    const double expected = std::pow(10.0, i / 10.0);
    EXPECT_NEAR(snrDbToPower(s.get(), static_cast<float>(i)), expected, expected * 1e-6) << i;
  }
  // Between entries the power is interpolated; above 126 dB it stays at the top entry.
  EXPECT_NEAR(snrDbToPower(s.get(), 20.5f), (100.0 + std::pow(10.0, 2.1)) / 2, 1e-3);
  EXPECT_EQ(snrDbToPower(s.get(), 200.0f), snrDbToPower(s.get(), 126.0f));
  EXPECT_NEAR(snrDbToPower(s.get(), -10.0f), 0.1, 1e-7);
}

TEST(SnrEstimator, FirstFrameSetsBothLevelsAndEqualLevelsGiveMinusThirtyDbSignal) {
  for (int mode : {0, 1}) {
    Estimator s(snrCreate(2, mode, kPeriod));
    feed(s.get(), 0, 11, 40.0f);
    float snr = 0;
    ASSERT_EQ(snrCompute(s.get(), 10, 0, 10, &snr), 0) << mode;
    EXPECT_FLOAT_EQ(value(s.get(), SNR_VALUE_NOISE_DB), 40.0f) << mode;
    EXPECT_FLOAT_EQ(value(s.get(), SNR_VALUE_SIGNAL_DB), -30.0f);
    EXPECT_FLOAT_EQ(snr, -70.0f);
  }
}

TEST(SnrEstimator, StretchesOutsideTheHistoryGiveMinusSeven) {
  struct Case {
    int current, first, last, rc;
  } cases[] = {
      {600, 400, 500, 0},
      {600, 310, 350, 0},    // 2900 ms back: still held
      {600, 250, 300, -7},   // its start and the lead before it no longer are
      {600, 200, 280, -7},   // the end lies 3200 ms back
      {600, 700, 700, -7},   // the stretch lies ahead
      {600, 590, 600, 0},
  };
  for (const Case& c : cases) {
    Estimator s(snrCreate(2, 0, kPeriod));
    feed(s.get(), 0, c.current + 1, 30.0f);
    float snr = 0;
    EXPECT_EQ(snrCompute(s.get(), c.current, c.first, c.last, &snr), c.rc) << c.first;
    if (c.rc != 0) EXPECT_EQ(snr, 1024.0f);
  }
}

TEST(SnrEstimator, LouderStretchStandsAboveTheBackground) {
  for (int mode : {0, 1}) {
    Estimator s(snrCreate(2, mode, kPeriod));
    feed(s.get(), 0, 200, 30.0f);
    feed(s.get(), 200, 300, 50.0f);
    float snr = 0;
    ASSERT_EQ(snrCompute(s.get(), 299, 200, 299, &snr), 0);
    // The slow level has not quite reached the new level after a second.
    EXPECT_NEAR(snr, 20.0f, mode == 0 ? 1.0f : 0.1f) << mode;
    EXPECT_NEAR(value(s.get(), SNR_VALUE_NOISE_DB), 30.0f, 0.01f);
    if (mode == 1) EXPECT_NEAR(value(s.get(), SNR_VALUE_SPREAD), 0.0f, 1e-3f);
  }
}

TEST(SnrEstimator, OneSlotStretchReportsTheFloorAsItsSpread) {
  Estimator s(snrCreate(2, 1, kPeriod));
  ASSERT_EQ(snrSetParam(s.get(), SNR_PARAM_FLOOR, 7.0f, nullptr), 0);
  feed(s.get(), 0, 100, 30.0f);
  feed(s.get(), 100, 106, 45.0f);
  float snr = 0;
  ASSERT_EQ(snrCompute(s.get(), 105, 100, 105, &snr), 0);
  EXPECT_EQ(value(s.get(), SNR_VALUE_SPREAD), 7.0f);
  EXPECT_TRUE(std::isfinite(snr));
  // The stretch's start being its end slot itself holds nothing.
  EXPECT_EQ(snrCompute(s.get(), 105, 105, 105, &snr), -7);
}

TEST(SnrEstimator, ParametersAreRangeCheckedWithTheBoundSuggested) {
  struct Case {
    int parameter;
    float value;
    int rc;
    float suggestion;  // NAN: none written
  } cases[] = {
      {SNR_PARAM_MODE, 2, -4, 1},           {SNR_PARAM_FEATURE_TYPE, -1, -3, 0},
      {SNR_PARAM_SLOW_MS, 6000, -4, 5000},  {SNR_PARAM_FAST_MS, 100, 0, NAN},
      {SNR_PARAM_DEFAULT_SNR, -6000, -3, -5000}, {SNR_PARAM_LEAD_MS, 4000, -4, 3150},
      {SNR_PARAM_STEP_MS, 5, 0, 10},        {SNR_PARAM_HISTORY_MS, 30000, 0, 20000},
      {SNR_PARAM_FLOOR, 101, -4, 100},      {SNR_PARAM_TYPE3_OFFSET, 5, -8, NAN},
      {SNR_PARAM_TYPE3_OFFSET, 0, 0, NAN},  {SNR_PARAM_PERIOD_MS, 20, -6, NAN},
      {42, 1, 0, NAN},
  };
  for (const Case& c : cases) {
    Estimator s(snrCreate(2, 0, kPeriod));
    float suggestion = NAN;
    EXPECT_EQ(snrSetParam(s.get(), c.parameter, c.value, &suggestion), c.rc) << c.parameter;
    if (std::isnan(c.suggestion)) {
      EXPECT_TRUE(std::isnan(suggestion)) << c.parameter;
    } else {
      EXPECT_EQ(suggestion, c.suggestion) << c.parameter;
    }
  }
  Estimator three(snrCreate(3, 0, kPeriod));
  EXPECT_EQ(snrSetParam(three.get(), SNR_PARAM_TYPE3_OFFSET, 40000, nullptr), -4);
  EXPECT_EQ(snrSetParam(three.get(), SNR_PARAM_TYPE3_OFFSET, 500, nullptr), 0);
  EXPECT_EQ(snrSetParam(nullptr, SNR_PARAM_MODE, 0, nullptr), -1);

  // A mode switch brings the other mode's history along: computing after it is safe.
  Estimator s(snrCreate(2, 0, kPeriod));
  ASSERT_EQ(snrSetParam(s.get(), SNR_PARAM_MODE, 1, nullptr), 0);
  feed(s.get(), 0, 100, 30.0f);
  float snr = 0;
  EXPECT_EQ(snrCompute(s.get(), 99, 50, 99, &snr), 0);
  // An unknown feature type stops the update.
  Estimator bad(snrCreate(9, 0, kPeriod));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(snrUpdateFilters(bad.get(), 0, 1.0f), -5);
}

}  // namespace
