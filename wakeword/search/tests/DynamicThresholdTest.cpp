// "spotfilter-dynthresh": a near miss switches the decoder's settings to the permissive point
// for a while, the next spot passes and brings the normal point back, and the audio counter
// ends the permissive mode across its wrap.

#include <gtest/gtest.h>

#include <cstdint>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using wwsearch::testing::spotResult;

// The filter "f" writes the task's settings "point" and "offset" and reads "count" and "rate";
// the task's handler "event" stands for the audio's sample event.
class DynamicThreshold : public ::testing::Test {
 protected:
  void SetUp() override {
    wwsearch::testing::installSearchLayer();
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"spotfilter-dynthresh", "f"}})
                                  .map("point", "operating-point", {})
                                  .map("offset", "score-offset", {})
                                  .map("count", "rel-beam", {})
                                  .map("rate", "sample-rate", {})
                                  .map("event", "callback", {})),
              0)
        << task.text();
    f = task.find("f");
    ASSERT_EQ(dfSetInt(task, "rate", 16000), 0);
    ASSERT_EQ(dfSetDouble(task, "count", 0), 0);
    for (const auto& [key, target] : {std::pair{"operating-point-key", ".point"}, {"score-offset-key", ".offset"},
                                      {"sample-count-key", ".count"}, {"sample-rate-setting", ".rate"},
                                      {"sample-event-key", ".event"}})
      ASSERT_EQ(dfSetString(f, key, target), 0) << key << task.text();
    ASSERT_EQ(dfSetDouble(f, "score-offset", 1), 0);
    ASSERT_EQ(dfSetDouble(f, "threshold", 2), 0);  // 64 in score units
    ASSERT_EQ(dfSetInt(f, "operating-point", 0), 0);
    ASSERT_EQ(dfSetInt(f, "operating-point:1", 1), 0);
    ASSERT_EQ(dfSetDouble(f, "duration", 100), 0);  // 1600 samples
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
  }
  // Pushes a spot with the given duration score; true when it passed.
  bool push(int32_t durScore, DataFlowDecoderResult** kept = nullptr) {
    DataFlowDecoderResult* r = static_cast<DataFlowDecoderResult*>(rcRetain(spotResult({"word"}, 0)));
    r->phrase->durScore = durScore;
    r->phrase->totalScore = durScore + 100;
    const wwsearch::testing::PushOutcome outcome = wwsearch::testing::pushResult(f, r);
    EXPECT_EQ(outcome.rc, 0) << task.text();
    const bool passed = outcome.passed;
    if (kept != nullptr) *kept = static_cast<DataFlowDecoderResult*>(rcRetain(r));
    rcRelease(r);
    return passed;
  }
  // The decoder settings the filter writes: operating point and score offset.
  std::pair<int32_t, double> decoder() {
    int32_t point = -1;
    double offset = 0;
    EXPECT_EQ(dfGetInt(task, "point", &point), 0);
    EXPECT_EQ(dfGetDouble(task, "offset", &offset), 0);
    return {point, offset};
  }
  void samplesAt(double count) {
    ASSERT_EQ(dfSetDouble(task, "count", count), 0);
    ASSERT_EQ(dfCallHandler(task, "event"), 0) << task.text();
  }

  Task task;
  DataFlow* f = nullptr;
};

TEST_F(DynamicThreshold, SpotAtTheThresholdPassesWithTheThresholdTakenOff) {
  EXPECT_EQ(decoder(), (std::pair<int32_t, double>{0, 3.0}));
  DataFlowDecoderResult* r = nullptr;
  ASSERT_TRUE(push(64, &r));
  EXPECT_EQ(r->phrase->durScore, 0);
  EXPECT_EQ(r->phrase->totalScore, 100);
  rcRelease(r);
  EXPECT_EQ(decoder(), (std::pair<int32_t, double>{0, 3.0}));
}

TEST_F(DynamicThreshold, NearMissThenRepeatPassesOnlyTheRepeat) {
  samplesAt(1000);
  EXPECT_FALSE(push(63));
  EXPECT_EQ(decoder(), (std::pair<int32_t, double>{1, 1.0}));
  DataFlowDecoderResult* r = nullptr;
  ASSERT_TRUE(push(-500, &r));  // whatever its score
  EXPECT_EQ(r->phrase->durScore, -500);
  rcRelease(r);
  EXPECT_EQ(decoder(), (std::pair<int32_t, double>{0, 3.0}));
}

// The counter starts 300 samples before its wrap; the mode ends 1600 samples later.
TEST_F(DynamicThreshold, PermissiveModeEndsAfterTheDurationAcrossTheCounterWrap) {
  samplesAt(4294966996.0);
  EXPECT_FALSE(push(0));
  samplesAt(1299);  // 1599 samples on
  EXPECT_EQ(decoder().first, 1);
  samplesAt(1300);
  EXPECT_EQ(decoder(), (std::pair<int32_t, double>{0, 3.0}));
}

TEST_F(DynamicThreshold, RefusesNegativeTimesAndThresholds) {
  for (const char* key : {"threshold", "duration"}) {
    EXPECT_EQ(dfSetDouble(f, key, -1), DF_RC_OUT_OF_RANGE);
    EXPECT_EQ(task.text(), std::string("task.f: ") + key + " must be > 0, not -1.000.");
    dfClearRC(task);
  }
  EXPECT_EQ(dfSetDouble(f, "threshold", 0), 0);
}

}  // namespace
