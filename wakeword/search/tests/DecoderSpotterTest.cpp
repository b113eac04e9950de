// "decoder-spotter" in an element tree: the spots it emits frame by frame, its operating
// points, the settings it refuses, and how resets and model swaps move its frame count.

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
using wwsearch::testing::phraseFrame;
using wwsearch::testing::phraseModel;
using wwsearch::testing::phraseSpec;

class DecoderSpotter : public ::testing::Test {
 protected:
  void SetUp() override {
    wwsearch::testing::installSearchLayer();
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"decoder-spotter", "d"}}).map("names", "names", {})), 0)
        << task.text();
    d = task.find("d");
    wwsearch::testing::setUpSpotter(task, d);
  }
  void TearDown() override {
    for (DataFlowDecoderResult* r : results) rcRelease(r);
  }
  int init() { return dfInitialize(task); }

  // Pushes one frame straight into the element; a result it emits is kept.
  int push(const std::vector<int16_t>& frame) {
    DataFlowPort in[2] = {}, out[2] = {};
    void* slots[2] = {};
    uint8_t mask[2 * (wwsearch::testing::kPhraseOutputs + 3)] = {};
    in[0].data = const_cast<int16_t*>(frame.data());
    in[0].available = 1;
    in[0].elementSize = static_cast<int32_t>(frame.size() * 2);
    out[0].data = slots;
    out[0].available = 2;
    out[1].data = mask;
    out[1].available = 2;
    const int rc = d->type->push(d, in, out);
    // As the bin does: what an element produces is retained.
    if (out[0].done == 1) results.push_back(static_cast<DataFlowDecoderResult*>(rcRetain(slots[0])));
    return rc;
  }
  // Frames first .. first + count - 1 of a stream with the phrase at `begin`.
  void feed(uint32_t first, uint32_t count, uint32_t begin) {
    for (uint32_t t = first; t < first + count; ++t) ASSERT_EQ(push(phraseFrame(t, begin)), 0) << task.text();
  }

  Task task;
  DataFlow* d = nullptr;
  std::vector<DataFlowDecoderResult*> results;
};

TEST_F(DecoderSpotter, SpotsThePhraseOnceWithItsLevelsAndIds) {
  ASSERT_EQ(init(), 0) << task.text();
  feed(0, 400, 100);
  ASSERT_EQ(results.size(), 1u);
  const DataFlowDecoderResult* r = results[0];
  ASSERT_NE(r->phrase, nullptr);
  ASSERT_EQ(r->phrase->count, 1u);
  EXPECT_STREQ(r->phrase->labels[0], "word");
  ASSERT_EQ(r->word->count, 1u);
  EXPECT_EQ(r->phrase->totalScore, r->word->totalScore);
  EXPECT_EQ(r->phrase->segmentScores[0], r->word->segmentScores[0]);
  EXPECT_EQ(r->phrase->ends[0], r->word->ends[0]);
  EXPECT_NEAR(r->phrase->begins[0], 100, 1);
  EXPECT_NEAR(r->phrase->ends[0], 139, 1);
  ASSERT_NE(r->state, nullptr);
  EXPECT_EQ(r->state->count, 4u);
  EXPECT_EQ(r->wordId, 0u);
  EXPECT_EQ(r->frameOffset, 0u);
  EXPECT_DOUBLE_EQ(r->framePeriodMs, 10.0);
  EXPECT_DOUBLE_EQ(r->pqScore, -1.0);
  EXPECT_DOUBLE_EQ(r->verification, r->word->svScore / 8192.0);
}

TEST_F(DecoderSpotter, RefusesSettingsWithTheirTexts) {
  ASSERT_EQ(init(), 0) << task.text();
  struct Case {
    const char* key;
    int value;
    int rc;
    const char* text;
  } cases[] = {
      {"operating-point", 22, DF_RC_OUT_OF_RANGE, "task.d: operating-point must be [0..21], not 22."},
      {"operating-point", -1, DF_RC_OUT_OF_RANGE, "task.d: operating-point must be [0..21], not -1."},
      {"use-state-mask", 2, DF_RC_OUT_OF_RANGE, "task.d: use-state-mask value must be 0 or 1, not 2."},
      {"normalize-scores", -1, DF_RC_OUT_OF_RANGE, "task.d: normalize-scores value must be 0 or 1, not -1."},
      {"any", 1, DF_RC_SETTING_NOT_FOUND, nullptr},
      {"garbage", 1, DF_RC_SETTING_NOT_FOUND, nullptr},
      {"nota", 1, DF_RC_SETTING_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dfSetInt(d, c.key, c.value), c.rc) << c.key;
    if (c.text != nullptr) EXPECT_EQ(task.text(), c.text) << c.key;
    dfClearRC(task);
  }
  // The entry score 0 shifted by -100 * 32 falls to the floor of -100 * 32.
  EXPECT_EQ(dfSetDouble(d, "score-offset", -100), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.d: score-offset out of range (larger than absBeam)");
  dfClearRC(task);
  int32_t point = 0;
  EXPECT_EQ(dfGetInt(d, "available-point", &point), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(task.text(),
            "task.d: Result setting \"available-point\" is not available, valid only during "
            "operating-point-iterator callbacks.");
}

TEST_F(DecoderSpotter, AnEmptyOperatingPointFailsInit) {
  ASSERT_EQ(dfSetInt(d, "operating-point", 5), 0);
  EXPECT_EQ(init(), DF_RC_CONFIG_MISSING);
  EXPECT_EQ(task.text(), "task.d: operating-point 5 is not defined.");
}

TEST_F(DecoderSpotter, IteratesTheLoadedPointsAfterSlotZero) {
  ASSERT_EQ(dfSetObject(d, "config:7", phraseModel()), 0) << task.text();
  ASSERT_EQ(dfSetObject(d, "config:3", phraseModel()), 0) << task.text();
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(d, "operating-point-iterator", &handle), 0) << task.text();
  auto* it = static_cast<DataFlowPointIterator*>(rcRetain(handle));
  std::vector<int32_t> seen;
  int more = 0;
  for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) {
    int32_t point = 0;
    ASSERT_EQ(dfGetInt(d, "available-point", &point), 0) << task.text();
    seen.push_back(point);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 7}));
  rcRelease(it);
  int32_t point = 0;
  EXPECT_EQ(dfGetInt(d, "available-point", &point), DF_RC_NOT_AVAILABLE);
}

TEST_F(DecoderSpotter, StoresAnOldFormModelConverted) {
  SearchModel* built = wwsearch::testing::buildSearch(phraseSpec());
  SearchModelC15* old = searchfC15Clone(reinterpret_cast<const SearchModelC15*>(built));
  searchFree(built);
  ASSERT_EQ(dfSetObject(d, "config:2", wrap("usearch/searchfC15", old)), 0) << task.text();
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(d, "config:2", &stored), 0) << task.text();
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->def->name, "usearch/searchfC16");
  ASSERT_EQ(dfSetInt(d, "operating-point", 2), 0);
  ASSERT_EQ(init(), 0) << task.text();
  feed(0, 400, 100);
  EXPECT_EQ(results.size(), 1u);
}

// Beams and penalties beyond what 16-bit search scores hold saturate instead of wrapping: the
// widest beams and the gentlest penalties still spot the phrase.
TEST_F(DecoderSpotter, BeamsAndPenaltiesOutsideTheScoreRangeSaturate) {
  ASSERT_EQ(dfSetDouble(d, "abs-beam", 1e6), 0);
  ASSERT_EQ(dfSetDouble(d, "rel-beam", 1e9), 0);
  ASSERT_EQ(dfSetDouble(d, "short-penalty", 1e30), 0);
  ASSERT_EQ(dfSetDouble(d, "long-penalty", -1), 0);
  ASSERT_EQ(init(), 0) << task.text();
  feed(0, 400, 100);
  EXPECT_EQ(results.size(), 1u);
}

// Frame offsets: a reset counts from 0 again; a swap of the active model while running and a
// change of operating point keep the absolute frame.
TEST_F(DecoderSpotter, ResetsRestartTheFrameCountAndSwapsKeepIt) {
  ASSERT_EQ(dfSetObject(d, "config:1", phraseModel()), 0);
  ASSERT_EQ(init(), 0) << task.text();
  ASSERT_EQ(dfStateChange(d, DF_STATE_RUN_START), 0);
  feed(0, 250, 1000);
  ASSERT_EQ(dfStateChange(d, DF_STATE_RESET), 0);
  feed(0, 400, 100);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->frameOffset, 0u);

  ASSERT_EQ(dfSetObject(d, "config", phraseModel()), 0) << task.text();
  ASSERT_EQ(dfSetInt(d, "operating-point", 1), 0) << task.text();
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(d, "runtime-handle-0", &handle), 0);
  EXPECT_EQ(fastSearchAbsoluteFrame(static_cast<FastSearch*>(handle)), 400u);
  feed(0, 400, 100);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]->frameOffset, 400u);
  EXPECT_NEAR(results[1]->phrase->begins[0], 100, 1);
}

// While running, a model whose scores fit the declared channel is swapped in with the tree still
// initialised (the tree runs on, its clocks with it); one that needs another number of scores a
// frame makes the tree initialise again before its next push.
TEST_F(DecoderSpotter, ASwapWhileRunningInitialisesTheTreeAgainOnlyForAnotherScoreCount) {
  const struct {
    const char* what;
    wwsearch::testing::SearchSpec spec;
    bool initAgain;
  } cases[] = {
      {"the same outputs", phraseSpec(), false},
      {"two outputs more", [] {
         wwsearch::testing::SearchSpec spec = phraseSpec();
         spec.outputCount += 2;
         return spec;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(init(), 0) << task.text();
    ASSERT_EQ(dfStateChange(d, DF_STATE_RUN_START), 0);
    feed(0, 50, 1000);
    ASSERT_EQ(binCheckInit(task), 0);
    ASSERT_EQ(dfSetObject(d, "config", phraseModel(c.spec)), 0) << task.text();
    EXPECT_EQ(binCheckInit(task) != 0, c.initAgain);
    if (!c.initAgain) {
      void* handle = nullptr;
      ASSERT_EQ(dfGetRcPtr(d, "runtime-handle-0", &handle), 0);
      EXPECT_EQ(fastSearchAbsoluteFrame(static_cast<FastSearch*>(handle)), 50u);
    }
    ASSERT_EQ(dfStateChange(d, DF_STATE_RUN_END), 0);
  }
}

// "start-offset-ms" moves the frame offset by whole frames; a negative one counts as none.
TEST_F(DecoderSpotter, StartOffsetMovesTheFrameOffset) {
  ASSERT_EQ(init(), 0) << task.text();
  const struct {
    double offsetMs;
    uint32_t frames;
  } cases[] = {{204, 20}, {-1000, 0}, {0, 0}};
  uint32_t first = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(dfSetDouble(d, "start-offset-ms", c.offsetMs), 0);
    const size_t before = results.size();
    feed(first, 400, first + 100);
    first += 400;
    ASSERT_EQ(results.size(), before + 1) << c.offsetMs;
    EXPECT_EQ(results.back()->frameOffset, c.frames) << c.offsetMs;
  }
}

// A model that checks a second names object gets none from the element: its search cannot
// be made, and init says so instead of reading past the names array.
TEST_F(DecoderSpotter, ModelWithTwoNamesObjectsFailsInit) {
  SearchModel* m = wwsearch::testing::buildSearch(phraseSpec());
  memFree(m->namesFirstOutput);
  memFree(m->namesCRCs);
  m->namesCount = 2;
  m->namesFirstOutput = static_cast<uint16_t*>(memAlloc(2 * sizeof(uint16_t)));
  m->namesCRCs = static_cast<uint32_t*>(memAlloc(2 * sizeof(uint32_t)));
  m->namesFirstOutput[0] = m->namesFirstOutput[1] = 0;
  CntrObject* names = nullptr;
  ASSERT_EQ(dfGetObject(task, "names", &names), 0);
  m->namesCRCs[0] = namesCRC(static_cast<const Names*>(names->data));
  m->namesCRCs[1] = 77;
  ASSERT_EQ(dfSetObject(d, "config", wrap("usearch/searchfC16", m)), 0) << task.text();
  testing::internal::CaptureStdout();
  EXPECT_EQ(init(), DF_RC_INIT_FAILED);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("CRC = 77 but names = NULL"), std::string::npos) << printed;
  EXPECT_EQ(task.text(), "task.d: Fast search initialization failed.");
}

TEST_F(DecoderSpotter, ForcedAlignmentWaitsForTheSpeechEnd) {
  ASSERT_EQ(dfSetInt(d, "force-align", 1), 0);
  ASSERT_EQ(init(), 0) << task.text();
  ASSERT_EQ(dfSetDouble(d, "speech-end-ms", 500), 0);
  for (uint32_t t = 0; t < 60; ++t) {
    ASSERT_EQ(push(phraseFrame(t, 5)), 0) << task.text();
    if (t + 1 < 50) EXPECT_TRUE(results.empty()) << t;
  }
  ASSERT_FALSE(results.empty());
  EXPECT_DOUBLE_EQ(results[0]->verification, 1.0);
  // The best path from frame 0 carries the lead-in label before the phrase's word.
  EXPECT_STREQ(results[0]->phrase->labels[0], "dummy word");
}

// Two phrases: "hello computer" ending in state 0 (its last word "computer" is word 1) and
// "ok" ending in state 2 (word 2).
TEST_F(DecoderSpotter, VocabularyListsEachPhraseByItsLastWord) {
  wwsearch::testing::SearchSpec spec;
  spec.outputCount = wwsearch::testing::kPhraseOutputs + 3;
  for (uint16_t o = 0; o < wwsearch::testing::kPhraseOutputs; ++o) spec.models.push_back({1, 255, o, o, 0});
  spec.words = {"hello", "computer", "ok"};
  spec.states = {{0, {}, {1}}, {1, {0}, {0}}, {2, {}, {2}}, {3, {2}, {}}};
  spec.starts = {1, 3};
  spec.finals = {0, 2};
  spec.entryScores = {0, 0};
  ASSERT_EQ(dfSetObject(d, "config", phraseModel(spec)), 0) << task.text();
  int32_t id = 0;
  EXPECT_EQ(dfGetInt(d, "id", &id), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(task.text(),
            "task.d: Result setting \"id\" is not available, valid only during vocab-iterator callbacks ");
  dfClearRC(task);
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(d, "vocab-iterator", &handle), 0) << task.text();
  auto* it = static_cast<DataFlowPointIterator*>(rcRetain(handle));
  std::vector<std::pair<int32_t, std::string>> seen;
  int more = 0;
  for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) {
    void* text = nullptr;
    ASSERT_EQ(dfGetInt(d, "id", &id), 0) << task.text();
    ASSERT_EQ(dfGetRcPtr(d, "text", &text), 0) << task.text();
    seen.emplace_back(id, static_cast<const char*>(text));
  }
  rcRelease(it);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>{{2, "hello computer"}, {3, "ok"}}));
  EXPECT_EQ(dfGetInt(d, "id", &id), DF_RC_NOT_AVAILABLE);
}

}  // namespace
