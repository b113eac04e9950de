/*
 * Checks search models built in memory from small chain specs: cloning, conversion from the older
 * stored layout, lookups, error texts and validation. Models go into a holder that frees them, and
 * the validator serves as the common judge, accepting copies and converted models and refusing
 * damaged ones. The conversion test installs the search layer before it looks up the stored
 * layouts by name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

// Owns the model it is given and frees it at scope end, also when a failed ASSERT leaves the test
// early. Give each model to one holder only, since the destructor frees it unconditionally.
struct ModelPtr {
  SearchModel* p;
  explicit ModelPtr(SearchModel* model) : p(model) {}
  ~ModelPtr() { searchFree(p); }
  SearchModel* operator->() const { return p; }
  SearchModel* get() const { return p; }
};

TEST(SearchModel, CopyKeepsAbsentArraysAbsent) {
  SearchSpec spec = chainSpec(3, 3, true);
  spec.words = {"a", "b", "c", "d", "e"};
  ModelPtr model(buildSearch(spec));
  ModelPtr copy(searchClone(model.get()));
  EXPECT_EQ(copy->wordCount, 5);
  EXPECT_EQ(copy->wordGroupCount, 0);
  EXPECT_EQ(copy->wordGroups, nullptr);
  // Differing pointers show that the clone has its own array, which matters because both holders
  // free their model.
  EXPECT_NE(copy->transitions, model->transitions);
  EXPECT_EQ(searchValidate(copy.get(), nullptr, 0), 0);
}

TEST(SearchModel, OldVersionConvertsWithZeroScoreModel) {
  ASSERT_EQ(wweSearchInstall(), 0);
  SearchSpec spec = chainSpec(3, 3, true);
  // Set to a nonzero value so that its loss shows: the old layout does not carry it, and the
  // converted model must report 0, while the flags 0x91 must survive.
  spec.poolSizeHint = 77;
  spec.flags = 0x91;
  ModelPtr model(buildSearch(spec));
  // Write as the old version (the first 36 fields), read back, convert.
  const Cntr_Def* old = nullptr;
  ASSERT_EQ(Cntr_DefFind(nullptr, "usearch/searchfC15", &old), 0);
  // The old definition is applied to a current model, which works only while the old fields remain
  // the leading part of the current struct.
  auto* stored = static_cast<SearchModelC15*>(Cntr_Clone(nullptr, old, model.get()));
  ASSERT_NE(stored, nullptr);
  SearchModelC15* again = searchfC15Clone(stored);
  ModelPtr converted(convertSearchfC15(again));
  // Both old-layout objects go before the checks, so the converted model must not point into their
  // arrays.
  searchfC15Free(stored);
  searchfC15Free(again);
  EXPECT_EQ(converted->poolSizeHint, 0u);
  EXPECT_EQ(converted->keywordPrior, 0.0f);
  EXPECT_EQ(converted->searchFlags, 0x91);
  EXPECT_EQ(converted->stateCount, 3u);
  EXPECT_EQ(searchValidate(converted.get(), nullptr, 0), 0);

  const Cntr_Def* current = nullptr;
  ASSERT_EQ(Cntr_DefFind(nullptr, "usearch/searchfC16", &current), 0);
  ModelPtr back(static_cast<SearchModel*>(Cntr_Clone(nullptr, current, model.get())));
  EXPECT_EQ(back->poolSizeHint, 77u);
  EXPECT_EQ(back->entryScoreCount, 1);
  EXPECT_EQ(back->durationWeights, nullptr);
  EXPECT_EQ(searchValidate(back.get(), nullptr, 0), 0);
}

TEST(SearchModel, Queries) {
  // The result is the last entry not above the value: 250 equals the third bound and gives 2, 99
  // lies below 100 and gives 0. With a count of 1 only the first bound is looked at, so 500 gives
  // 0.
  const uint16_t bounds[] = {0, 100, 250};
  EXPECT_EQ(searchFindInterval(bounds, 1, 500), 0);
  EXPECT_EQ(searchFindInterval(bounds, 3, 250), 2);
  EXPECT_EQ(searchFindInterval(bounds, 3, 99), 0);

  ModelPtr chain(buildSearch(chainSpec(3, 3, true)));
  EXPECT_EQ(searchLevelCapacity(chain.get(), 0), 2u);
  EXPECT_EQ(searchLevelCapacity(chain.get(), 1), 0u);
  EXPECT_EQ(searchLevelCapacity(chain.get(), 2), 3u);

  // Both lookups return 0 although the answers are negative, so a caller has to read the output as
  // well as the return code.
  int out = 7;
  EXPECT_EQ(mapWordToNnsvIdx(chain.get(), 5, &out), 0);
  EXPECT_EQ(out, -2);
  EXPECT_EQ(mapWordToNnsvIdx(chain.get(), 0, &out), 0);
  EXPECT_EQ(out, -1);
  out = 9;
  EXPECT_EQ(mapWordStrToWordIDuser(chain.get(), "word", &out), 0);
  EXPECT_EQ(out, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mapWordStrToWordIDuser(nullptr, "word", &out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in mapWordStrToWordIDuser : search is NULL\n");
}

TEST(SearchModel, CompileErrorKeeps1023Characters) {
  CompileError error;
  compileErrorSet(&error, 4, "%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(std::string(error.text).size(), 1023u);
  compileErrorClear(&error);
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.text, "");
}

TEST(SearchModel, ValidationRefusesDamagedModels) {
  // Each entry breaks one thing in a valid model. Index damages use the count itself, the smallest
  // value out of range: with 4 states, numbered 0 to 3, a start state of 4 must be refused.
  const std::function<void(SearchModel*)> damages[] = {
      [](SearchModel* m) { m->models[0].outputIndex = m->outputCount; },
      [](SearchModel* m) { m->stateModel[1] = m->modelCount; },
      [](SearchModel* m) { m->transitionIndex[2] = m->transitionCount; },
      [](SearchModel* m) { m->transitions[0] = m->stateCount + m->labelCount; },
      [](SearchModel* m) { m->successorCount[0] = SEARCH_LIST_IMPLICIT; },
      [](SearchModel* m) { m->predecessorCount[m->stateCount - 1] = SEARCH_LIST_IMPLICIT; },
      [](SearchModel* m) { m->startStates[0] = m->stateCount; },
      [](SearchModel* m) { m->finalStates[0] = m->stateCount; },
      [](SearchModel* m) { m->labelOffsets[0] = m->labelTextSize; },
      [](SearchModel* m) { m->labelText[m->labelTextSize - 1] = 'x'; },
      [](SearchModel* m) { m->entryScoreCount = 2; },
      [](SearchModel* m) { m->wordGroupCount = 1; },
      [](SearchModel* m) { m->outputCount = 2; },
      [](SearchModel* m) { m->framePeriodMs = 0.0f; },
      [](SearchModel* m) { m->namesFirstOutput[0] = 1; },
  };
  for (size_t k = 0; k < std::size(damages); ++k) {
    // A fresh model per round, accepted before it is damaged, ties the refusal to that single
    // change.
    ModelPtr model(buildSearch(chainSpec(4, 2, true)));
    ASSERT_EQ(searchValidate(model.get(), nullptr, 0), 0);
    damages[k](model.get());
    // Starts empty so that the last check proves the validator wrote a reason.
    char why[128] = "";
    EXPECT_EQ(searchValidate(model.get(), why, sizeof why), 1) << "damage " << k;
    EXPECT_NE(why[0], '\0');
  }
}

}  // namespace
