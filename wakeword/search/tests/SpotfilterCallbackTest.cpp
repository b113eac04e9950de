// "spotfilter-callback": the handler sees the result in hand through the result settings,
// partial results and empty results take the documented roads, and what is handed out is
// released when the handler returns.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/tests/SpotterTesting.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe::element::testing;

// What one "callback" call read.
struct Seen {
  std::string text;
  int textRc = 0;
  int32_t beginFrame = 0, endFrame = 0, id = 0, count = 0;
  double beginMs = 0, beginSample = 0, endSample = 0, confidence = 0, recog = 0;
  std::vector<std::string> words;
};

struct Calls {
  DataFlow* cb = nullptr;
  std::vector<Seen> seen;
  int rc = 0;
};

std::string readText(DataFlow* element, const char* key, int* rc) {
  void* text = nullptr;
  *rc = dfGetRcPtr(element, key, &text);
  if (*rc != 0) dfClearRC(element);
  return *rc == 0 ? std::string(static_cast<const char*>(text)) : std::string();
}

int onCallback(DataFlow*, const char*, void* data) {
  auto* calls = static_cast<Calls*>(data);
  DataFlow* cb = calls->cb;
  Seen s;
  s.text = readText(cb, "text", &s.textRc);
  dfGetInt(cb, "result-count", &s.count);
  dfGetInt(cb, "id", &s.id);
  dfGetDouble(cb, "confidence-score", &s.confidence);
  if (s.textRc == 0) {
    dfGetInt(cb, "begin-frame", &s.beginFrame);
    dfGetInt(cb, "end-frame", &s.endFrame);
    dfGetDouble(cb, "begin-ms", &s.beginMs);
    dfGetDouble(cb, "begin-sample", &s.beginSample);
    dfGetDouble(cb, "end-sample", &s.endSample);
    dfGetDouble(cb, "recog-score", &s.recog);
  }
  void* handle = nullptr;
  if (dfGetRcPtr(cb, "word-iterator", &handle) == 0) {
    auto* it = static_cast<DataFlowPointIterator*>(handle);
    int more = 0, rc = 0;
    for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) s.words.push_back(readText(cb, "text", &rc));
  }
  // After the word iteration the phrase level is current again (the iterator goes with the
  // handler's return; its state is restored then, and reads here still see the word level).
  calls->seen.push_back(s);
  return calls->rc;
}

DataFlowDecoderResult* result(const std::vector<const char*>& words, uint8_t flags) {
  return wwsearch::testing::spotResult(words, flags);
}

class SpotfilterCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    wwsearch::testing::installSearchLayer();
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"spotfilter-callback", "cb"}}).map("rate", "sample-rate", {})), 0)
        << task.text();
    ASSERT_EQ(dfSetInt(task, "rate", 16000), 0) << task.text();
    cb = task.find("cb");
    calls.cb = cb;
    ASSERT_EQ(dfSetString(cb, "sample-rate-setting", ".rate"), 0) << task.text();
    ASSERT_EQ(dfSetInt(cb, "pass-through", 1), 0) << task.text();
    ASSERT_EQ(dfSetHandler(cb, "callback", dfCallbackNew(onCallback, nullptr, &calls)), 0) << task.text();
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
  }
  // Pushes one result (taken over) and tells whether it was passed on.
  int push(DataFlowDecoderResult* r, bool* passed) {
    rcRetain(r);
    const wwsearch::testing::PushOutcome outcome = wwsearch::testing::pushResult(cb, r);
    *passed = outcome.passed;
    rcRelease(r);  // as the bin does with what was consumed
    return outcome.rc;
  }

  Task task;
  DataFlow* cb = nullptr;
  Calls calls;
};

TEST_F(SpotfilterCallback, HandlerReadsTheResultInHand) {
  bool passed = false;
  ASSERT_EQ(push(result({"hello", "computer"}, 1), &passed), 0) << task.text();
  EXPECT_TRUE(passed);
  ASSERT_EQ(calls.seen.size(), 1u);
  const Seen& s = calls.seen[0];
  EXPECT_EQ(s.text, "hello computer");
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.beginFrame, 110);
  EXPECT_EQ(s.endFrame, 129);
  EXPECT_DOUBLE_EQ(s.beginMs, 1100);
  EXPECT_DOUBLE_EQ(s.beginSample, 17600);
  EXPECT_DOUBLE_EQ(s.endSample, 20640);
  EXPECT_DOUBLE_EQ(s.recog, -2.0);
  EXPECT_DOUBLE_EQ(s.confidence, 0.5);
  EXPECT_EQ(s.id, 6);  // the last word's id 5, plus one
  EXPECT_EQ(s.words, (std::vector<std::string>{"hello", "computer"}));
}

TEST_F(SpotfilterCallback, EdgeResultsTakeTheirRoads) {
  struct Case {
    const char* name;
    std::vector<const char*> words;
    uint8_t flags;
    size_t calls;
    int textRc;
    double confidence;
    int32_t id;
  } cases[] = {
      {"partial result while final ones are wanted", {"hello"}, 4, 0, 0, 0, 0},
      {"no phrases", {}, 0, 1, DF_RC_NOT_AVAILABLE, -1.0, 0},
      {"no confidence", {"hello"}, 0, 1, 0, -1.0, 5},
  };
  for (const Case& c : cases) {
    calls.seen.clear();
    bool passed = false;
    EXPECT_EQ(push(result(c.words, c.flags), &passed), 0) << c.name << task.text();
    EXPECT_TRUE(passed) << c.name;
    ASSERT_EQ(calls.seen.size(), c.calls) << c.name;
    if (c.calls == 0) continue;
    EXPECT_EQ(calls.seen[0].textRc, c.textRc) << c.name;
    EXPECT_DOUBLE_EQ(calls.seen[0].confidence, c.confidence) << c.name;
    EXPECT_EQ(calls.seen[0].id, c.id) << c.name;
  }
}

TEST_F(SpotfilterCallback, HandlerCodeStopsThePushAndReadsOutsideFail) {
  calls.rc = DF_RC_STOP;
  bool passed = false;
  EXPECT_EQ(push(result({"hello"}, 0), &passed), DF_RC_STOP);
  double value = 0;
  dfClearRC(task);
  EXPECT_EQ(dfGetDouble(cb, "begin-ms", &value), DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(cb, "partial", 2), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.cb: partial value must be 0 or 1, not 2.");
}

// What one "nlu-slot" call read.
struct SlotSeen {
  std::string name, value, byPath;
  int32_t children = -1, matches = -1;
  int byPathRc = 0, unknownRc = 0;
};

// The slot tree of a match: "{ city" "Paris" "}" gives the root one child, city, valued
// "Paris" and readable by its path; a slot whose key would not fit the key limit still fires
// with its value.
TEST_F(SpotfilterCallback, GrammarSlotsFireBeforeTheCallback) {
  const std::string longName(130, 'x');
  struct Case {
    std::vector<std::string> tokens;
    SlotSeen expected;
  } cases[] = {
      {{"{ city", "Paris", "}"}, {"city", "Paris", "Paris", 0, 1, 0, DF_RC_SETTING_NOT_FOUND}},
      {{"{ " + longName, "far", "away", "}"}, {longName, "far away", "", 0, 1, DF_RC_SETTING_NOT_FOUND, DF_RC_SETTING_NOT_FOUND}},
  };
  for (const Case& c : cases) {
    std::vector<SlotSeen> slots;
    struct Context {
      DataFlow* cb;
      std::string path;
      std::vector<SlotSeen>* slots;
    } context{cb, "nlu-slot-value." + c.expected.name, &slots};
    auto onSlot = [](DataFlow*, const char*, void* data) {
      auto* x = static_cast<Context*>(data);
      SlotSeen s;
      int rc = 0;
      s.name = readText(x->cb, "nlu-slot-name", &rc);
      s.value = readText(x->cb, "nlu-slot-value", &rc);
      s.byPath = readText(x->cb, x->path.c_str(), &s.byPathRc);
      readText(x->cb, "nlu-slot-value.town", &s.unknownRc);
      dfGetInt(x->cb, "nlu-slot-count", &s.children);
      dfGetInt(x->cb, "nlu-match-count", &s.matches);
      x->slots->push_back(s);
      return 0;
    };
    ASSERT_EQ(dfSetHandler(cb, "nlu-slot", dfCallbackNew(onSlot, nullptr, &context)), 0) << task.text();
    DataFlowDecoderResult* r = result({"go", "to", "paris"}, 0);
    std::vector<const char*> labels;
    for (const std::string& t : c.tokens) labels.push_back(t.c_str());
    ResultSeglist tokens = {};
    tokens.count = static_cast<uint32_t>(labels.size());
    tokens.labels = labels.data();
    ResultSeglist* matches[] = {&tokens};
    uint32_t counts[] = {1};
    r->nluMatches = matches;
    r->nluMatchCounts = counts;
    calls.seen.clear();
    bool passed = false;
    EXPECT_EQ(push(r, &passed), 0) << task.text();
    ASSERT_EQ(slots.size(), 1u);
    const SlotSeen& s = slots[0];
    EXPECT_EQ(s.name, c.expected.name);
    EXPECT_EQ(s.value, c.expected.value);
    EXPECT_EQ(s.byPath, c.expected.byPath);
    EXPECT_EQ(s.byPathRc == 0, c.expected.byPathRc == 0) << s.byPathRc;
    EXPECT_NE(s.unknownRc, 0);
    EXPECT_EQ(s.children, c.expected.children);
    EXPECT_EQ(s.matches, c.expected.matches);
    EXPECT_EQ(calls.seen.size(), 1u);
  }
}

// The decoder and the filter in one run over a score stream with the phrase at frame 100:
// one callback, at the phrase's time on the sample clock.
TEST(SpotChain, RunDeliversOneSpotAtItsTime) {
  wwsearch::testing::installSearchLayer();
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"decoder-spotter", "d"}, {"spotfilter-callback", "cb"}})
                                .map("names", "names", {})
                                .map("rate", "sample-rate", {})),
            0)
      << task.text();
  DataFlow* d = task.find("d");
  DataFlow* cb = task.find("cb");
  wwsearch::testing::setUpSpotter(task, d);
  ASSERT_EQ(dfSetInt(task, "rate", 16000), 0);
  // No acoustic model reads the mask here: the decoder must not wait for its consumer.
  ASSERT_EQ(dfSetInt(d, "use-state-mask", 0), 0);
  ASSERT_EQ(dfSetString(cb, "sample-rate-setting", ".rate"), 0);
  ASSERT_EQ(dfSetInt(cb, "pass-through", 0), 0);
  Calls calls;
  calls.cb = cb;
  ASSERT_EQ(dfSetHandler(cb, "callback", dfCallbackNew(onCallback, nullptr, &calls)), 0);
  std::vector<int16_t> scores;
  for (uint32_t t = 0; t < 400; ++t) {
    const std::vector<int16_t> frame = wwsearch::testing::phraseFrame(t, 100);
    scores.insert(scores.end(), frame.begin(), frame.end());
  }
  RunResult r = run(task, bytesOf(scores));
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].text, "word");
  EXPECT_NEAR(calls.seen[0].beginSample, 100 * 160, 160);
  EXPECT_NEAR(calls.seen[0].endSample, 140 * 160, 160);
}

}  // namespace
