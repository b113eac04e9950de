// The small result filters: which spots the overlap, verification-score and time filters
// pass, and the exact lines the print filter writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using wwsearch::testing::spotResult;

class ResultFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    wwsearch::testing::installSearchLayer();
  }
  void TearDown() override {
    for (DataFlowDecoderResult* r : made) rcRelease(r);
  }
  // A filter `type` named "f" in the task, configured by `settings` and initialised.
  DataFlow* filter(const char* type, const std::vector<std::pair<const char*, double>>& settings) {
    EXPECT_EQ(configure(task, wwe::testing::pipeline({{type, "f"}})), 0) << task.text();
    DataFlow* f = task.find("f");
    for (const auto& [key, value] : settings) {
      uint32_t kind = 0, type2 = 0;
      EXPECT_EQ(dfSettingInfo(f, key, &kind, &type2), 0) << key;
      EXPECT_EQ(type2 == DF_TYPE_INT32 ? dfSetInt(f, key, static_cast<int32_t>(value)) : dfSetDouble(f, key, value), 0)
          << key << task.text();
    }
    EXPECT_EQ(dfInitialize(task), 0) << task.text();
    return f;
  }
  DataFlowDecoderResult* keep(DataFlowDecoderResult* r) {
    made.push_back(static_cast<DataFlowDecoderResult*>(rcRetain(r)));
    return r;
  }
  // Pushes one result on input `port` (the other input, if any, empty); true when it passed.
  bool push(DataFlow* f, DataFlowDecoderResult* r, uint32_t port = 0) {
    const wwsearch::testing::PushOutcome outcome = wwsearch::testing::pushResult(f, r, port);
    EXPECT_EQ(outcome.rc, 0) << task.text();
    EXPECT_EQ(outcome.consumed, 1u);
    return outcome.passed;
  }

  Task task;
  std::vector<DataFlowDecoderResult*> made;
};

// Words of `span` frames from frame `begin` (plus the result's offset 100).
TEST_F(ResultFilters, OverlapPassesSpotsBeginningAfterTheDelay) {
  struct Step {
    uint16_t begin;
    bool passes;
  };
  struct Case {
    int32_t delayMs;
    std::vector<Step> steps;
  } cases[] = {
      // 300 ms = 30 frames after the end at 29: frame 59 is within, 60 beyond.
      {300, {{10, true}, {20, false}, {59, false}, {60, true}}},
      {65534, {{10, true}, {29, false}, {30, true}}},  // the stand-in for no delay
      {25, {{10, true}, {31, false}, {32, true}}},     // 25 ms is 2 whole frames
  };
  for (const Case& c : cases) {
    DataFlow* f = filter("spotfilter-overlap", {{"delay", c.delayMs}});
    for (const Step& s : c.steps)
      EXPECT_EQ(push(f, keep(spotResult({"word"}, 0, s.begin, 20))), s.passes) << c.delayMs << " " << s.begin;
    ASSERT_EQ(dfStateChange(f, DF_STATE_RESET), 0);
    EXPECT_TRUE(push(f, keep(spotResult({"word"}, 0, 0, 20)))) << "a reset forgets the last spot";
  }
}

TEST_F(ResultFilters, ScoreFilterPassesFromTheThreshold) {
  DataFlow* f = filter("spotfilter-svscore", {{"threshold", 1.0}});
  for (double score : {1.0, 0.999}) {
    DataFlowDecoderResult* r = keep(spotResult({"word"}, 0));
    r->verification = score;
    EXPECT_EQ(push(f, r), score == 1.0) << score;
  }
  EXPECT_EQ(dfSetDouble(f, "threshold", 1.5), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.f: threshold must be between 0 and 1, not 1.500.");
}

// The stored SNR against the minimum: equal passes; a disabled filter passes everything.
TEST_F(ResultFilters, SnrFilterPassesFromTheMinimum) {
  struct Case {
    int enable;
    float snr;
    bool passes;
  } cases[] = {{1, 10.0f, true}, {1, 9.99f, false}, {1, 20.0f, true}, {0, -50.0f, true}};
  for (const Case& c : cases) {
    DataFlow* f = filter("spotfilter-epq", {{"enable", c.enable}, {"min-snr", 10}});
    DataFlowDecoderResult* r = keep(spotResult({"word"}, 0));
    r->phrase->SNR = c.snr;
    EXPECT_EQ(push(f, r), c.passes) << c.enable << " " << c.snr;
  }
}

// Phrase ends at frame offset 100 + begin + 19, at 10 ms a frame.
TEST_F(ResultFilters, TimeFilterDropsSpotsEndingSoonAfterTheReference) {
  DataFlow* f = filter("spotfilter2-time", {{"duration", 1500}});
  EXPECT_FALSE(push(f, keep(spotResult({"word"}, 0, 0, 20))));   // ends at 1190 ms, before 0 + 1500
  EXPECT_TRUE(push(f, keep(spotResult({"word"}, 0, 40, 20))));   // ends at 1590 ms
  EXPECT_FALSE(push(f, keep(spotResult({"other"}, 0, 100, 20)), 1));  // reference 2190 ms
  EXPECT_FALSE(push(f, keep(spotResult({"word"}, 0, 200, 20))));  // ends at 3190 ms
  EXPECT_TRUE(push(f, keep(spotResult({"word"}, 0, 300, 20))));   // ends at 4190 ms
  ASSERT_EQ(dfStateChange(f, DF_STATE_DISCARD), 0);
  EXPECT_TRUE(push(f, keep(spotResult({"word"}, 0, 0, 20))));  // the reference is -1500 ms now
  EXPECT_EQ(dfSetDouble(f, "duration", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.f: duration must be >= 0, not -1.");
}

TEST_F(ResultFilters, PrintWritesTheSelectedLevels) {
  struct Case {
    double phrase, word;
    const char* printed;
  } cases[] = {
      {0, 0, ""},
      {1, 1,
       "totalScore =  -3.00, durScore =  -1.00, svScore=  0.50\n"
       "SNR = 12.500000, signalEnergy = 3.000000, noiseEnergy = 1.000000\n"
       "phrase:\n"
       "  00  110 1100ms  129 1290ms ( -2.00) hello computer\n"
       "word:\n"
       "  00  110 1100ms  119 1190ms ( -2.00) hello\n"
       "  01  120 1200ms  129 1290ms ( -4.00) computer\n"},
  };
  for (const Case& c : cases) {
    DataFlow* f = filter("spotfilter-print", {{"pass-through", 1},
                                              {"print-phrase", c.phrase},
                                              {"print-word", c.word},
                                              {"print-phone", 0},
                                              {"print-model", 0}});
    DataFlowDecoderResult* r = keep(spotResult({"hello", "computer"}, 0));
    r->phrase->totalScore = -96;
    r->phrase->durScore = -32;
    r->phrase->svScore = 4096;
    r->phrase->SNR = 12.5f;
    r->phrase->signalEnergy = 3;
    r->phrase->noiseEnergy = 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(push(f, r));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

}  // namespace
