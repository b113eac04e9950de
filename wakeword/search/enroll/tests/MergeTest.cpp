// Merged searches: output arithmetic, the refusals with their texts, a single input; phone
// labels made distinct by suffixes in the search and its names object.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;


OwnedSearch chainOver(uint16_t outputs, const std::vector<std::string>& phones = {"aa"}) {
  SearchSpec spec = chainSpec(4, static_cast<uint16_t>(outputs - 3), false);
  spec.phones = phones;
  return OwnedSearch(buildSearch(spec));
}

TEST(ConcatSearch, OutputsFollowTheFirstsAndTheSpecialsAreShared) {
  OwnedSearch a = chainOver(100), b = chainOver(80);
  b->models[0].outputIndex = 5;
  CompileError error;
  OwnedSearch m(concatSearch(a.get(), b.get(), "a:", "b:", &error));
  ASSERT_NE(m, nullptr) << error.text;
  EXPECT_EQ(m->outputCount, 177);
  EXPECT_EQ(m->models[a->modelCount].outputIndex, 102);
  EXPECT_EQ(m->stateCount, a->stateCount + b->stateCount);
  EXPECT_EQ(m->wordCount, a->wordCount + b->wordCount);
  EXPECT_EQ(m->startStates[0], b->startStates[0] + a->stateCount) << "the second's starts come first";
  EXPECT_STREQ(searchLabel(m.get(), 0), (std::string("a:") + searchLabel(a.get(), 0)).c_str());
  EXPECT_STREQ(searchLabel(m.get(), m->wordCount - 1), (std::string("b:") + searchLabel(b.get(), b->wordCount - 1)).c_str());
  char why[256] = "";
  EXPECT_EQ(searchValidate(m.get(), why, sizeof why), 0) << why;

  // One input: a copy of it; none: nothing.
  OwnedSearch copy(concatSearch(nullptr, b.get(), "a:", "b:", &error));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->outputCount, 80);
  EXPECT_EQ(concatSearch(nullptr, nullptr, "a:", "b:", &error), nullptr);
}

TEST(ConcatSearch, RefusesWhatOneSearchCannotHold) {
  const struct {
    const char* text;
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

TEST(PhoneSuffix, SharedPhonesGetSuffixesUntilFreeAndSpecialsNever) {
  OwnedSearch other = chainOver(10, {"aa", "aa_u", ".pau", "bb"});
  OwnedSearch mine = chainOver(10, {"aa", ".pau", "cc"});
  OwnedNames names(buildNames(phoneInventory({"aa", "cc"})));
  CompileError error;
  ASSERT_EQ(namesAppendPhonemes(other.get(), mine.get(), names.get(), "_u", &error), 0);
  const uint32_t phones = mine->wordCount;
  EXPECT_STREQ(searchLabel(mine.get(), phones), "aa_u_u");
  EXPECT_STREQ(searchLabel(mine.get(), phones + 1), ".pau");
  EXPECT_STREQ(searchLabel(mine.get(), phones + 2), "cc");
  bool renamed = false, pause = false;
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    renamed |= std::string(namesUnitName(names.get(), u)) == "aa_u_u";
    pause |= std::string(namesUnitName(names.get(), u)) == ".pau";
  }
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(pause);
  char* unique = uniquePhoneLabel("bb", "_x", other.get());
  EXPECT_STREQ(unique, "bb_x");
  memFree(unique);

  testing::internal::CaptureStdout();
  EXPECT_EQ(namesAppendPhonemes(other.get(), nullptr, names.get(), "_u", &error), -1);
  EXPECT_EQ(namesAppendPhonemes(other.get(), mine.get(), names.get(), "", &error), -2);
  EXPECT_EQ(error.code, 32);
  EXPECT_STREQ(error.text, "appendStr is NULL or zero length");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL search or names object\nappendStr is NULL or zero length\n");
  EXPECT_EQ(namesAppendPhonemes(nullptr, mine.get(), names.get(), "_u", &error), 0);
}

}  // namespace
