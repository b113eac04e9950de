// The enrollment alignment search: refusals that leave the search as it was, the phrase a
// path must spell, the single-state pause frame (two starts, two finals, loop states, three
// new words) and blank labels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;

OwnedNames inventory() { return OwnedNames(buildNames(phoneInventory({"hh", "eh", "ll", "ow"}))); }

std::string packed(const SearchModel* s) { return packRecord("usearch/searchfC16", s); }

TEST(Aligner, RefusalsLeaveTheSearchAsItWas) {
  OwnedNames names = inventory();
  OwnedSearch search = phraseChain(names.get(), {"hh", "eh", "ll", "ow"}, "hello");
  const std::string before = packed(search.get());
  const struct {
    const char *silence, *any, *nota;
    const Names* names;
    int rc;
  } cases[] = {
      {"*sil", "*sil", "*nota", names.get(), 2},
      {"*sil", "*any", "*any", names.get(), 2},
      {"*sil", nullptr, "*nota", names.get(), 2},
      {"*sil", "*any", "*nota", nullptr, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spotter2aligner(search.get(), c.names, c.silence, c.any, c.nota, 0, nullptr), c.rc);
    EXPECT_EQ(packed(search.get()), before);
  }
  search->namesCount = 2;
  EXPECT_EQ(spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 0, nullptr), 1);
  search->namesCount = 1;
  EXPECT_EQ(spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 0, "goodbye"), 5);
}

TEST(Aligner, SingleStatePauseFramesThePhraseWithLoopStates) {
  OwnedNames names = inventory();
  OwnedSearch search = phraseChain(names.get(), {"hh", "eh", "ll", "ow"}, "hello");
  const uint32_t states = search->stateCount;
  const uint16_t words = search->wordCount;
  ASSERT_EQ(spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 0, "hello"), 0);
  char why[256] = "";
  ASSERT_EQ(searchValidate(search.get(), why, sizeof why), 0) << why;
  EXPECT_EQ(search->stateCount, states + 5);  // N, A1, A2, P1, P2
  EXPECT_EQ(search->loopStateCount, 5u);
  EXPECT_EQ(search->startCount, 2);
  EXPECT_EQ(search->finalCount, 2);
  EXPECT_EQ(search->wordCount, words + 3);
  EXPECT_EQ(search->entryScoreCount, 0);
  EXPECT_STREQ(searchLabel(search.get(), words), "*sil");
  EXPECT_STREQ(searchLabel(search.get(), words + 1), "*nota");
  EXPECT_STREQ(searchLabel(search.get(), words + 2), "*any");
  EXPECT_STREQ(searchLabel(search.get(), search->labelCount - 3), ".pau");
  EXPECT_STREQ(searchLabel(search.get(), search->labelCount - 1), ".any");
  // Starts and finals are the inserted ".any" and pause states.
  for (uint16_t k = 0; k < 2; ++k) {
    EXPECT_LT(search->startStates[k], 5u);
    EXPECT_LT(search->finalStates[k], 5u);
  }

  // Blank labels: the silence and ".any" words are empty texts, still words.
  OwnedSearch blank = phraseChain(names.get(), {"hh", "eh", "ll", "ow"}, "hello");
  ASSERT_EQ(spotter2aligner(blank.get(), names.get(), "*sil", "*any", "*nota", 1, nullptr), 0);
  EXPECT_STREQ(searchLabel(blank.get(), words), "");
  EXPECT_STREQ(searchLabel(blank.get(), words + 2), "");
  int id = -1;
  EXPECT_EQ(mapWordStrToWordIDuser(blank.get(), "", &id), 0);
  EXPECT_EQ(id, 0) << "the empty silence word ends at a final state";
}

// Pause units with a triphone table or with begin and end variants: a pause chain per phrase
// edge and one silence loop at each side (triphone), or one lead and one trail frame.
TEST(Aligner, PauseUnitsOfEveryShapeGiveAConsistentSearch) {
  const struct {
    const char* pauseKind;
    uint16_t starts, finals;
    uint32_t inserted;
  } cases[] = {
      {"triphone", 3, 3, 3 + 4 * 3},  // N, A1, A2; lead, trail and two silence chains
      {"decomposed", 2, 2, 3 + 4 + 4},  // lead begin, centre, end, one end variant; the trail's four
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pauseKind);
    NamesSpec spec;
    std::string error;
    ASSERT_TRUE(parsePhoneSet(std::string("phone .pau ") + c.pauseKind +
                                  " sil 10 500\nphone hh centre c 10 200\nphone eh centre v 10 200\n"
                                  "phone ll centre c 10 200\nphone ow centre v 10 200\n",
                              &spec, &error))
        << error;
    OwnedNames names(buildNames(spec));
    OwnedSearch search = phraseChain(names.get(), {"hh", "eh", "ll", "ow"}, "hello");
    const uint32_t states = search->stateCount;
    ASSERT_EQ(spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 0, nullptr), 0);
    char why[256] = "";
    EXPECT_EQ(searchValidate(search.get(), why, sizeof why), 0) << why;
    EXPECT_EQ(search->startCount, c.starts);
    EXPECT_EQ(search->finalCount, c.finals);
    EXPECT_EQ(search->stateCount - states, c.inserted);
    EXPECT_EQ(search->loopStateCount, c.inserted);
  }
}

}  // namespace
