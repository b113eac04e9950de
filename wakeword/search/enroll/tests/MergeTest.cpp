// Merged searches: output arithmetic, the refusals with their texts, a single input; phone
// labels made distinct by suffixes in the search and its names object.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;


// Builds a chain search with `outputs` outputs in all: three are taken off before chainSpec
// because the special outputs come on top of the ordinary ones, so chainOver(100) has 97 ordinary
// outputs. `outputs` must therefore be above 3. `phones` become the phone labels, which follow the
// word labels.
OwnedSearch chainOver(uint16_t outputs, const std::vector<std::string>& phones = {"aa"}) {
  SearchSpec spec = chainSpec(4, static_cast<uint16_t>(outputs - 3), false);
  spec.phones = phones;
  return OwnedSearch(buildSearch(spec));
}

TEST(ConcatSearch, OutputsFollowTheFirstsAndTheSpecialsAreShared) {
  OwnedSearch a = chainOver(100), b = chainOver(80);
  // A known output in the second search, so that its place after the merge can be worked out
  // below.
  b->models[0].outputIndex = 5;
  CompileError error;
  OwnedSearch m(concatSearch(a.get(), b.get(), "a:", "b:", &error));
  ASSERT_NE(m, nullptr) << error.text;
  // The three specials are counted once: 100 + 80 - 3 = 177.
  EXPECT_EQ(m->outputCount, 177);
  // The second's models follow the first's, and its ordinary outputs start where the first's end:
  // 100 - 3 + 5 = 102.
  EXPECT_EQ(m->models[a->modelCount].outputIndex, 102);
  EXPECT_EQ(m->stateCount, a->stateCount + b->stateCount);
  EXPECT_EQ(m->wordCount, a->wordCount + b->wordCount);
  // The second's states are numbered after the first's, so each state index from it moves up by
  // the first's state count.
  EXPECT_EQ(m->startStates[0], b->startStates[0] + a->stateCount) << "the second's starts come first";
  EXPECT_STREQ(searchLabel(m.get(), 0), (std::string("a:") + searchLabel(a.get(), 0)).c_str());
  EXPECT_STREQ(searchLabel(m.get(), m->wordCount - 1), (std::string("b:") + searchLabel(b.get(), b->wordCount - 1)).c_str());
  char why[256] = "";
  EXPECT_EQ(searchValidate(m.get(), why, sizeof why), 0) << why;

  // One input: a copy of it; none: nothing.
  OwnedSearch copy(concatSearch(nullptr, b.get(), "a:", "b:", &error));
  ASSERT_NE(copy, nullptr);
  // With a single input no outputs are joined, so the count stays at 80.
  EXPECT_EQ(copy->outputCount, 80);
  EXPECT_EQ(concatSearch(nullptr, nullptr, "a:", "b:", &error), nullptr);
}

TEST(ConcatSearch, RefusesWhatOneSearchCannotHold) {
  const struct {
    const char* text;
    // Changes one field of the second search only, so that it no longer fits the untouched first
    // one or holds something a merge refuses.
    std::function<void(SearchModel*)> spoil;
  } cases[] = {
      {"Search flags do not match", [](SearchModel* s) { s->searchFlags ^= SEARCH_GARBAGE_RELATIVE; }},
      {"Hybrid nets are not supported", [](SearchModel* s) { s->namesCount = 0; }},
      {"Recurrent graphs are not supported", [](SearchModel* s) { s->loopStateCount = 1; }},
      {"Frame sizes do not match", [](SearchModel* s) { s->framePeriodMs = 8; }},
      {"Language models not supported", [](SearchModel* s) { s->languageModelSize = 1; }},
  };
  for (const auto& c : cases) {
    OwnedSearch a = chainOver(10), b = chainOver(10);
    // Two of the cases overwrite these counts, so they are kept to be put back before `b` is
    // destroyed.
    const uint16_t names = b->namesCount;
    const uint32_t lm = b->languageModelSize;
    c.spoil(b.get());
    CompileError error;
    EXPECT_EQ(concatSearch(a.get(), b.get(), "a:", "b:", &error), nullptr) << c.text;
    EXPECT_EQ(error.code, 32);
    EXPECT_STREQ(error.text, c.text);
    b->namesCount = names;  // what the search owns is freed by its counts
    b->languageModelSize = lm;
  }
}

// A four-phone phrase over outputs 0..3 ("aa" to "dd"), scored against the garbage reference;
// `phonesHeard` sets search flag 0x04.
OwnedSearch phonePhrase(bool phonesHeard, int16_t entryScore, bool scoreBeforePrune) {
  SearchSpec spec = chainSpec(4, 4, true);
  spec.phones = {"aa", "bb", "cc", "dd"};
  // Label 0 is the word, so phone k is label 1 + k. States run backwards: "aa" (k = 0) goes on
  // state 3 as label 1, "dd" (k = 3) on state 0 as label 4.
  for (uint32_t k = 0; k < 4; ++k) spec.states[3 - k].labels.push_back(1 + k);
  spec.flags = SEARCH_GARBAGE_RELATIVE | (scoreBeforePrune ? SEARCH_SCORE_BEFORE_PRUNE : 0) |
               (phonesHeard ? SEARCH_PHONES_HEARD : 0);
  spec.entryScores = {entryScore};
  return OwnedSearch(buildSearch(spec));
}

// Spots of the merged search when the second phrase's outputs are hot (0) one after the other,
// `phoneFrames[k]` frames each (the garbage reference at -1024, everything else at -4096),
// with their word labels.
std::vector<std::string> secondPhraseSpots(const SearchModel* m, const std::vector<int>& phoneFrames) {
  // Gathers one label for each frame that reports a spot, so the size of the result is the number
  // of reports and a phrase reported twice would show as 2.
  std::vector<std::string> spots;
  FastSearch* fs = initFastSearch(m, nullptr, 0, 0, 1.0f, 1000, 1000, 0.5f, 0.5f, 300, 0);
  // This text fails every case: where no spot is expected the count is wrong, and where one is
  // expected the word is not "b:word".
  if (fs == nullptr) return {"no search"};
  // Two phrases of 4 + 3 outputs merge into 11, so the second's start at 11 - 3 - 4 = 4, after the
  // first's 0 to 3 and before the specials at 8 to 10.
  const uint16_t secondOutputs = static_cast<uint16_t>(m->outputCount - 3 - 4);
  auto step = [&](int hot) {
    int16_t* frame = fastSearchScoreVector(fs);
    // Every output is written each frame, so no phone stays hot from the frame before.
    std::fill(frame, frame + m->outputCount, int16_t{-4096});
    frame[m->outputCount - 3] = -1024;
    if (hot >= 0) frame[secondOutputs + hot] = 0;
    fastSearchFrame(fs);
    // Starts from the maximum on each frame, so that no score from an earlier spot is handed to
    // the next call.
    int32_t best = std::numeric_limits<int32_t>::max();
    ResultSeglist* words = nullptr;
    if (fastSearchSpotResult(fs, &best, 0, &words, nullptr, nullptr) && words != nullptr && words->count > 0)
      spots.emplace_back(words->labels[words->count - 1]);
  };
  for (int t = 0; t < 20; ++t) step(-1);
  for (size_t k = 0; k < phoneFrames.size(); ++k)
    for (int t = 0; t < phoneFrames[k]; ++t) step(static_cast<int>(k));
  // Keeps the search running after the last phone, so that a spot reported only once the phrase
  // has ended is still collected.
  for (int t = 0; t < 60; ++t) step(-1);
  fastSearchFree(fs);
  return spots;
}

// Flag 0x04 takes the entry score off the first phone of a spot before it asks whether that
// phone was heard: the entry score of the start that spot's path took, whatever the other
// phrases of the search start with.
TEST(ConcatSearch, EveryPhoneHeardWeighsEachPhraseByItsOwnEntryScore) {
  // The second list has three entries, so "dd" never becomes hot and stays at -4096, below the
  // garbage reference. Its phones last 20 frames instead of 10, which makes the heard part longer
  // than the whole spoken phrase: 60 frames against 40.
  const std::vector<int> spoken = {10, 10, 10, 10}, lastPhoneNeverHeard = {20, 20, 20};
  const struct {
    const char* what;
    bool firstHeard, secondHeard;
    int16_t firstEntry, secondEntry;
    std::vector<int> phoneFrames;
    size_t spots;
    // Rows that leave out the last value add scores before pruning.
    bool scoreBeforePrune = true;
  } cases[] = {
      {"both entries 0", true, true, 0, 0, spoken, 1},
      {"both entries -1000", true, true, -1000, -1000, spoken, 1},
      {"the other phrase enters higher", true, true, 0, -1000, spoken, 1},
      {"the same without the flag", false, false, 0, -1000, spoken, 1},
      {"merged: only the spoken phrase has the flag", false, true, 0, -1000, spoken, 1},
      {"merged: only the other phrase has the flag", true, false, 0, -1000, spoken, 1},
      {"the other phrase enters higher, scores added after pruning", true, true, 0, -1000, spoken, 1, false},
      {"the last phone never heard", true, true, 0, -1000, lastPhoneNeverHeard, 0},
      {"the last phone never heard, both entries 0", true, true, 0, 0, lastPhoneNeverHeard, 0},
      {"the last phone never heard, scores added after pruning", true, true, 0, -1000, lastPhoneNeverHeard, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With entries 0 and -1000, taking the first phrase's entry off the second's first phone would
    // leave that phone 1000 too low. The rows with unequal entries tell this apart from using the
    // spot's own entry.
    OwnedSearch a = phonePhrase(c.firstHeard, c.firstEntry, c.scoreBeforePrune),
                b = phonePhrase(c.secondHeard, c.secondEntry, c.scoreBeforePrune);
    CompileError error;
    OwnedSearch m(concatSearch(a.get(), b.get(), "a:", "b:", &error));
    ASSERT_NE(m, nullptr) << error.text;
    // The merged search carries the flag if either input has it, so phrases with different
    // settings can still be merged.
    EXPECT_EQ((m->searchFlags & SEARCH_PHONES_HEARD) != 0, c.firstHeard || c.secondHeard);
    const std::vector<std::string> spots = secondPhraseSpots(m.get(), c.phoneFrames);
    EXPECT_EQ(spots.size(), c.spots);
    for (const std::string& word : spots) EXPECT_EQ(word, "b:word");
  }
}

TEST(PhoneSuffix, SharedPhonesGetSuffixesUntilFreeAndSpecialsNever) {
  // Both "aa" and "aa_u" are taken here, so one suffix is not enough for the other search's "aa"
  // and it must become "aa_u_u".
  OwnedSearch other = chainOver(10, {"aa", "aa_u", ".pau", "bb"});
  // ".pau" is shared too but is a special and keeps its name; "cc" is not in the other search and
  // needs no suffix.
  OwnedSearch mine = chainOver(10, {"aa", ".pau", "cc"});
  OwnedNames names(buildNames(phoneInventory({"aa", "cc"})));
  CompileError error;
  ASSERT_EQ(namesAppendPhonemes(other.get(), mine.get(), names.get(), "_u", &error), 0);
  // Phone labels come straight after the word labels, so the word count is the index of the first
  // phone.
  const uint32_t phones = mine->wordCount;
  EXPECT_STREQ(searchLabel(mine.get(), phones), "aa_u_u");
  EXPECT_STREQ(searchLabel(mine.get(), phones + 1), ".pau");
  EXPECT_STREQ(searchLabel(mine.get(), phones + 2), "cc");
  // The names object must be renamed along with the search, or their phone labels would no longer
  // agree. The units are scanned by name, so their order does not matter.
  bool renamed = false, pause = false;
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    renamed |= std::string(namesUnitName(names.get(), u)) == "aa_u_u";
    pause |= std::string(namesUnitName(names.get(), u)) == ".pau";
  }
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(pause);
  // "bb" is taken in `other` and "bb_x" is free, so a single suffix is enough. The caller owns the
  // returned text and frees it with memFree.
  char* unique = uniquePhoneLabel("bb", "_x", other.get());
  EXPECT_STREQ(unique, "bb_x");
  memFree(unique);

  // The refusals also print their reason, so stdout is captured around both calls and the texts
  // are checked in call order.
  testing::internal::CaptureStdout();
  EXPECT_EQ(namesAppendPhonemes(other.get(), nullptr, names.get(), "_u", &error), -1);
  EXPECT_EQ(namesAppendPhonemes(other.get(), mine.get(), names.get(), "", &error), -2);
  EXPECT_EQ(error.code, 32);
  EXPECT_STREQ(error.text, "appendStr is NULL or zero length");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL search or names object\nappendStr is NULL or zero length\n");
  // Having no other search is not a refusal: there are no labels to clash with, so the call
  // succeeds.
  EXPECT_EQ(namesAppendPhonemes(nullptr, mine.get(), names.get(), "_u", &error), 0);
}

}  // namespace
