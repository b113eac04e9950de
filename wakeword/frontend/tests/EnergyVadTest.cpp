// "vad1-energy" on constructed frame levels: begins and ends by the state table, the end
// tokens, re-arming, "dnn:1", handler codes, results and refused settings. Speech in noise
// through the filter bank is endpoint_reference.py's part.

#include <gtest/gtest.h>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace energy_vad_test {
namespace {

using namespace wwe::element::testing;

class EnergyVad : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

constexpr int16_t kQuiet = 1000, kLoud = 1000 + 8192;

struct Events {
  DataFlow* vad = nullptr;
  std::vector<std::string> seen;
  int beginRc = 0;
};

int record(DataFlow*, const char* key, void* data) {
  auto* events = static_cast<Events*>(data);
  int32_t frame = -1;
  if (std::strcmp(key, "begin") == 0) {
    dfGetInt(events->vad, "begin-frame", &frame);
  } else if (std::strcmp(key, "end") == 0) {
    dfGetInt(events->vad, "end-frame", &frame);
  }
  events->seen.push_back(std::string(key) + (frame >= 0 ? " " + std::to_string(frame) : ""));
  return std::strcmp(key, "begin") == 0 ? events->beginRc : 0;
}

// A detector on channel "in" (one value per frame) with its end tokens on "tok"; 10 ms frames,
// thresholds floor -0.5, silence 0.25, speech 0.5 (Q12), leading silence 1000 ms, trailing 300.
struct Detector {
  Task task;
  Events events;
  DataFlow* vad = nullptr;
  explicit Detector(const char* mode = nullptr) {
    Graph g;
    g.input("in").output("out").output("tok").element("vad1-energy", "v");
    g.connect(0, 0, 1, 0).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
    EXPECT_EQ(configure(task, g), 0) << task.text();
    vad = task.find("v");
    events.vad = vad;
    if (mode != nullptr) EXPECT_EQ(dfSetString(vad, "mode", mode), 0) << task.text();
    EXPECT_EQ(dfSetDouble(vad, "frame-size", 10), 0);
    EXPECT_EQ(dfSetInt(vad, "sample-rate", 16000), 0);
    EXPECT_EQ(dfSetInt(vad, "pass-through", 0), 0);
    const bool net = mode != nullptr && std::strncmp(mode, "dnn", 3) == 0;
    EXPECT_EQ(dfSetDouble(vad, "floor-threshold", -0.5), 0);
    EXPECT_EQ(dfSetDouble(vad, "ignore-threshold", -8), 0);
    // A net's probabilities are compared unscaled.
    EXPECT_EQ(dfSetDouble(vad, "silence-threshold", net ? 3000 : 0.25), 0);
    EXPECT_EQ(dfSetDouble(vad, "speech-threshold", net ? 5000 : 0.5), 0);
    EXPECT_EQ(dfSetInt(vad, "leading-silence", 1000), 0);
    EXPECT_EQ(dfSetInt(vad, "trailing-silence", 300), 0);
    EXPECT_EQ(dfSetInt(vad, "endpoint-rc", 0), 0);
    for (const char* key : {"begin", "end", "silence", "limit"}) {
      EXPECT_EQ(dfSetHandler(vad, key, dfCallbackNew(record, nullptr, &events)), 0) << key;
    }
  }
  // Runs the levels; the end tokens.
  std::string run(const std::vector<std::pair<int, int16_t>>& levels, int* rc) {
    std::vector<int16_t> values;
    for (const auto& [frames, level] : levels) values.insert(values.end(), static_cast<size_t>(frames), level);
    const std::string input = bytesOf(values);
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20)), tok(wweStreamFromBuffer(16, 1 << 16));
    dfClearRC(task);
    EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                                 wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0)), 0);
    EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
    EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "tok", tok), 0);
    *rc = dfRun(task);
    return wwe::testing::drainStream(tok);
  }
};

TEST_F(EnergyVad, EndpointsFollowTheStateTable) {
  struct Case {
    const char* what;
    const char* mode;
    std::vector<std::pair<int, int16_t>> levels;
    std::vector<std::string> events;
    std::string tokens;
  } cases[] = {
      // Begin: the onset (100) less the 100 ms back-off; end: the trailing frame plus the
      // 100 ms hold-over, exclusive.
      {"an utterance", "auto", {{100, kQuiet}, {100, kLoud}, {100, kQuiet}}, {"begin 90", "end 211"}, "t"},
      {"no mode set works as auto", nullptr, {{100, kQuiet}, {100, kLoud}, {100, kQuiet}}, {"begin 90", "end 211"}, "t"},
      {"speech shorter than min-duration", "auto", {{50, kQuiet}, {15, kLoud}, {100, kQuiet}}, {"silence"}, "s"},
      {"leading silence", "auto", {{150, kQuiet}}, {"silence"}, "s"},
      // The input ends in trailing silence of speech that never began: no end.
      {"a short burst before the end", "auto", {{50, kQuiet}, {10, kLoud}, {20, kQuiet}}, {}, ""},
      {"it re-arms after an endpoint", "auto",
       {{100, kQuiet}, {100, kLoud}, {100, kQuiet}, {100, kLoud}, {100, kQuiet}},
       {"begin 90", "end 211", "begin 290", "end 411"}, "tt"},
      // "dnn:1" stays ended and gives no token for an end.
      {"dnn:1 ends once", "dnn:1",
       {{100, 0}, {100, 8000}, {100, 0}, {100, 8000}, {100, 0}}, {"begin 90", "end 211"}, ""},
      // The short-term level (60 ms) lags the frames: onset and end come a few frames late.
      {"auto:1 follows a short- against a long-term level", "auto:1",
       {{50, kQuiet}, {100, kLoud}, {100, kQuiet}}, {"begin 42", "end 161"}, "t"},
      {"dnn:0 re-arms", "dnn:0",
       {{100, 0}, {100, 8000}, {100, 0}, {100, 8000}, {100, 0}}, {"begin 90", "end 211", "begin 290", "end 411"}, "tt"},
  };
  for (const Case& c : cases) {
    Detector d(c.mode);
    int rc = 0;
    const std::string tokens = d.run(c.levels, &rc);
    EXPECT_EQ(rc, DF_RC_END_OF_STREAM) << c.what << ": " << d.task.text();
    EXPECT_EQ(d.events.seen, c.events) << c.what;
    EXPECT_EQ(tokens, c.tokens) << c.what;
  }
}

TEST_F(EnergyVad, BeginStaysWithinLatencyOfTheSkipMark) {
  // Frames before the skip mark (150) only feed the statistics; the onset after it (151) less
  // the back-off (141) lies more than the latency (5) before the mark: the begin is 145.
  Detector d;
  ASSERT_EQ(dfSetInt(d.vad, "latency", 5), 0);
  ASSERT_EQ(dfInitialize(d.task), 0) << d.task.text();
  ASSERT_EQ(dfSetInt(d.vad, "skip-to-frame", 150), 0);
  int rc = 0;
  EXPECT_EQ(d.run({{100, kQuiet}, {100, kLoud}, {100, kQuiet}}, &rc), "t");
  EXPECT_EQ(d.events.seen, (std::vector<std::string>{"begin 145", "end 211"}));
}

TEST_F(EnergyVad, ResultsWaitForTheirEventsAndHandlerCodesStopAtOnce) {
  Detector d;
  int32_t frame = 0;
  ASSERT_EQ(dfInitialize(d.task), 0) << d.task.text();
  EXPECT_EQ(dfGetInt(d.vad, "begin-frame", &frame), DF_RC_NOT_AVAILABLE);
  dfClearRC(d.task);
  EXPECT_EQ(dfGetInt(d.vad, "end-frame", &frame), DF_RC_NOT_AVAILABLE);
  dfClearRC(d.task);

  // A begin handler's code ends the push before the frame is consumed.
  d.events.beginRc = DF_RC_SKIP;
  int rc = 0;
  d.run({{100, kQuiet}, {100, kLoud}}, &rc);
  EXPECT_EQ(rc, DF_RC_SKIP);
  double position = 0;
  ASSERT_EQ(dfPortPosition(d.vad, DF_INPUT, "in:0", &position), 0);
  EXPECT_EQ(position, 100 + 20);  // the frame that reached min-duration is still unread
  EXPECT_EQ(d.events.seen, std::vector<std::string>{"begin 90"});
  dfClearRC(d.task);
  EXPECT_EQ(dfGetInt(d.vad, "begin-frame", &frame), 0);
  EXPECT_EQ(frame, 90);

  // Without a handler the endpoint stops the run with endpoint-rc (41 by default).
  Detector plain;
  ASSERT_EQ(dfSetInt(plain.vad, "endpoint-rc", DF_RC_STOP), 0);
  ASSERT_EQ(dfSetHandler(plain.vad, "end", nullptr), 0);
  const std::string tokens = plain.run({{100, kQuiet}, {100, kLoud}, {100, kQuiet}}, &rc);
  EXPECT_EQ(rc, DF_RC_STOP);
}

TEST_F(EnergyVad, RefusesBadSettingsWithTheirTexts) {
  struct Case {
    const char* key;
    double value;  // set as a double for double settings, else as an integer
    bool isDouble;
    int rc;
    const char* text;
  } cases[] = {
      {"frame-size", 0, true, DF_RC_OUT_OF_RANGE, "task.v: frame-size must be larger than zero, not 0.000000."},
      {"sample-rate", 0, false, DF_RC_OUT_OF_RANGE, "task.v: sample-rate must be larger than zero, not 0."},
      {"leading-silence", -1, false, DF_RC_OUT_OF_RANGE, "task.v: leading-silence must be larger than zero, not -1."},
      {"latency", -2, false, DF_RC_OUT_OF_RANGE, "task.v: latency must be >= 0, not -2."},
      {"pass-through", 2, false, DF_RC_OUT_OF_RANGE, "task.v: pass-through must be a boolean value, not 2."},
      {"use-features", 3, false, DF_RC_OUT_OF_RANGE, "task.v: use-features must be 0 or 1, not 3."},
      {"skip-to-ms", -5, true, DF_RC_OUT_OF_RANGE, "task.v: skip-to-ms must be larger than zero, not -5."},
  };
  for (const Case& c : cases) {
    Detector d;
    const int rc = c.isDouble ? dfSetDouble(d.vad, c.key, c.value) : dfSetInt(d.vad, c.key, static_cast<int32_t>(c.value));
    EXPECT_EQ(rc, c.rc) << c.key;
    EXPECT_EQ(d.task.text(), c.text);
  }
  Detector d;
  EXPECT_EQ(dfSetString(d.vad, "mode", "loud"), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(d.task.text(),
            "task.v: mode must be \"auto\", \"auto:1\", \"dnn:0\", \"dnn:1\", \"primed\", or \"primed:1\", not \"loud\"");
}

}  // namespace
}  // namespace energy_vad_test
