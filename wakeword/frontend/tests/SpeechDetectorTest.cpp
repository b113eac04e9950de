// The speech detector's state machine on constructed level sequences, its parameters, and the
// "vad-efsdet" element's settings. Speech in noise is endpoint_reference.py's part.

#include <gtest/gtest.h>

#include <memory>

#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_sdet.h"

namespace speech_detector_test {
namespace {

using namespace wwe::element::testing;

struct Free {
  void operator()(SpeechDetector* d) const { sdetFree(d); }
};
using Detector = std::unique_ptr<SpeechDetector, Free>;

// 10 ms frames; thresholds 1.0 (silence) and 0.5 (speech) in thousandths of the input.
struct Times {
  uint16_t leading = 5000, trailing = 300, backoff = 100, maxRecording = 10000, tHi = 100,
           minDuration = 200, shortTerm = 30, longTerm = 3000;
  float silence = 1.0f, speech = 0.5f;
};

Detector make(const Times& t = {}) {
  return Detector(sdetCreate(t.leading, t.trailing, t.backoff, t.maxRecording, 10.0f, t.silence,
                             t.speech, t.tHi, t.minDuration, 1, t.shortTerm, t.longTerm, nullptr));
}

// Runs `frames` frames at `level`; the state after them.
int run(SpeechDetector* d, int frames, int16_t level) {
  int state = 0;
  for (int k = 0; k < frames; ++k) state = sdetProcess(d, &level, 1);
  return state;
}

constexpr int16_t kQuiet = 1000, kLoud = 5000;

TEST(SpeechDetector, EndpointsFollowTheConstructedLevels) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int16_t>> runs;  // frames at a level
    int state;
    uint32_t begin, end;  // the end may lag by the short-term level's few frames
    uint16_t maxRecording = 10000;
  } cases[] = {
      {"speech then trailing silence", {{100, kQuiet}, {60, kLoud}, {40, kQuiet}}, SDET_ENDED, 100, 160},
      {"a burst shorter than t-hi", {{100, kQuiet}, {5, kLoud}, {50, kQuiet}}, SDET_IDLE, 0, 0},
      // The dropped speech keeps its end frame; only the begin is cleared.
      {"speech shorter than min-duration", {{100, kQuiet}, {10, kLoud}, {60, kQuiet}}, SDET_IDLE, 0, 110},
      {"leading silence", {{501, kQuiet}}, SDET_TIMEOUT, 0, 0},
      {"the length limit", {{100, kQuiet}, {300, kLoud}}, SDET_LIMIT, 100, 300, 2000},
  };
  for (const Case& c : cases) {
    Times t;
    t.maxRecording = c.maxRecording;
    Detector d = make(t);
    int state = 0;
    for (const auto& [frames, level] : c.runs) {
      state = run(d.get(), frames, level);
      if (state == SDET_ENDED || state == SDET_LIMIT || state == SDET_TIMEOUT) break;
    }
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(sdetBegin(d.get()), c.begin) << c.what;
    EXPECT_GE(sdetEnd(d.get()), c.end) << c.what;
    EXPECT_LE(sdetEnd(d.get()), c.end + 6) << c.what;
  }
}

TEST(SpeechDetector, LeadingSilenceCountsFromTheStartFrame) {
  Detector d = make();
  EXPECT_EQ(run(d.get(), 300, kQuiet), SDET_IDLE);
  sdetReset(d.get(), 1, 1);  // the start moves to frame 300
  EXPECT_EQ(run(d.get(), 500, kQuiet), SDET_IDLE);
  EXPECT_EQ(run(d.get(), 1, kQuiet), SDET_TIMEOUT);
  EXPECT_EQ(sdetBegin(d.get()), 300u);
  EXPECT_EQ(sdetEnd(d.get()), 300u);
  sdetReset(d.get(), 0, 0);
  EXPECT_EQ(sdetFrames(d.get()), 0u);
}

TEST(SpeechDetector, SpeechThresholdHoldsSpeechOnceItIsConfirmed) {
  // Silence threshold 3.0, speech threshold 0.5: a level 1.5 above the background cannot start
  // speech, but keeps speech that a loud onset started.
  Times t;
  t.silence = 3.0f;
  t.speech = 0.5f;
  Detector d = make(t);
  run(d.get(), 100, kQuiet);
  EXPECT_EQ(run(d.get(), 30, kQuiet + 1500), SDET_IDLE);
  EXPECT_EQ(run(d.get(), 20, kQuiet + 6000), SDET_SPEECH);
  EXPECT_EQ(run(d.get(), 30, kQuiet + 2500), SDET_SPEECH);
}

TEST(SpeechDetector, CreateRefusesInconsistentParameters) {
  struct Case {
    const char* what;
    Times t;
    float frameMs;
  } cases[] = {
      {"max-recording below min-duration", [] { Times t; t.maxRecording = 100; return t; }(), 10},
      {"negative silence threshold", [] { Times t; t.silence = -0.1f; return t; }(), 10},
      {"speech threshold below -2", [] { Times t; t.speech = -2.5f; return t; }(), 10},
      {"short-term 0", [] { Times t; t.shortTerm = 0; return t; }(), 10},
      {"short-term not below long-term", [] { Times t; t.shortTerm = 3000; return t; }(), 10},
      {"frame size 0", Times{}, 0},
      {"frame size beyond 16 bits of microseconds", Times{}, 70},
  };
  for (const Case& c : cases) {
    int error = 0;
    const Times& t = c.t;
    SpeechDetector* d = sdetCreate(t.leading, t.trailing, t.backoff, t.maxRecording, c.frameMs,
                                   t.silence, t.speech, t.tHi, t.minDuration, 1, t.shortTerm,
                                   t.longTerm, &error);
    EXPECT_EQ(d, nullptr) << c.what;
    EXPECT_EQ(error, 2) << c.what;
    sdetFree(d);
  }
}

TEST(SpeechDetector, SetParamsWritesTheEffectiveValuesBack) {
  Detector d(sdetCreate(5000, 300, 100, 10000, 16.0f, 1.0f, 0.5f, 100, 200, 1, 30, 3000, nullptr));
  uint16_t leading = 1000, trailing = 0xffff, tHi = 50;
  float silence = 1.2345f, speech = -3.0f;
  sdetSetParams(d.get(), &leading, &trailing, nullptr, nullptr, &tHi, nullptr, &silence, &speech,
                nullptr, nullptr);
  EXPECT_EQ(leading, 1008);  // 62.5 frames of 16 ms round to 63
  EXPECT_EQ(trailing, 304);  // kept: 19 frames
  EXPECT_EQ(tHi, 48);
  EXPECT_FLOAT_EQ(silence, 1.235f);
  EXPECT_FLOAT_EQ(speech, 0.5f);  // below -2: ignored
}

class EfsdetSettings : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

TEST_F(EfsdetSettings, TimesAreSixteenBitMilliseconds) {
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"vad-efsdet", "v"}})), 0) << task.text();
  DataFlow* v = task.find("v");
  EXPECT_EQ(dfSetInt(v, "max-recording", 65535), 0);
  EXPECT_EQ(dfSetInt(v, "max-recording", 65536), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.v: value 65536 for \"max-recording\" is out of range, should be [0..65535]");
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(v, "t-hi", -1), DF_RC_OUT_OF_RANGE);
  dfClearRC(task);
  // Without its settings the element does not start.
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
}

TEST_F(EfsdetSettings, FirstInitTakesTheFramingFromTheExtractorFeedingIt) {
  // The extractor's frame size is read during the bin's very first init, before the bin has
  // equipped its connections.
  Task task;
  Graph g;
  g.input("in").output("out").element("feature-fbank", "fb").element("vad-efsdet", "v");
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(2, 0, 0, 0);
  ASSERT_EQ(configure(task, g), 0) << task.text();
  wwe::features::FbankParams params;
  ASSERT_EQ(dfSetObject(task.find("fb"), "config", wrap("fbank/iconstant2", wwe::features::buildFbank(params))), 0);
  ASSERT_EQ(dfSetInt(task.find("fb"), "use-log-energy", 1), 0);
  DataFlow* v = task.find("v");
  ASSERT_EQ(dfSetDouble(v, "silence-threshold", 1.5), 0);
  ASSERT_EQ(dfSetDouble(v, "speech-threshold", 0.3), 0);
  for (const char* key : {"backoff", "leading-silence", "long-term-ms", "max-recording",
                          "min-duration", "short-term-ms", "t-hi", "trailing-silence"}) {
    ASSERT_EQ(dfSetInt(v, key, 100), 0) << key;
  }
  ASSERT_EQ(dfSetInt(v, "long-term-ms", 3000), 0);
  ASSERT_EQ(dfSetInt(v, "max-recording", 5000), 0);
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
  // A max-recording that the ring's own length (here 250 ms) uses up leaves the detector shorter
  // than min-duration: refused.
  ASSERT_EQ(dfSetInt(v, "max-recording", 260), 0);
  ASSERT_EQ(dfSetInt(v, "min-duration", 100), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_INVALID_ARGUMENT) << task.text();
  EXPECT_EQ(task.text(), "task.v: Speech detector initialization failed.");
}

}  // namespace
}  // namespace speech_detector_test
