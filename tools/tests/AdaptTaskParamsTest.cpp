// The parameter file of wwe-adapt taskgen: the checked-in test task's file reads, and every
// malformed line is refused with its line number.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/TestSupport.h"
#include "tools/AdaptTaskParams.h"

namespace {

using tools::adapt::parseTaskParams;

// The parser takes text rather than a path, so the test reads the whole file itself and the second
// argument only names the source in messages. The two asserts stop the test early: without the
// file there is nothing to parse, and p is dereferenced in every check after the second one.
TEST(AdaptTaskParams, TheTestTaskFileReads) {
  std::ifstream in(velmora::quillwren::testing::sourceDir() + "/tests/adapt/task-params.txt");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  const auto p = parseTaskParams(text.str(), "task-params.txt", &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->objectVersion, 900);
  EXPECT_EQ(p->search.size(), 4u);
  EXPECT_EQ(p->phonerec.size(), 5u);
  EXPECT_EQ(p->enroll.size(), 23u);
  // Numerators and denominators grow together, one of each per "check" line, so these two sizes
  // have to agree.
  EXPECT_EQ(p->checkNumerators.size(), 13u);
  EXPECT_EQ(p->checkDenominators.size(), 13u);
  EXPECT_EQ(p->pauses, ".pau");
  EXPECT_EQ(p->noiseLevelsDb, (std::vector<int32_t>{10, 15, 20}));
}

// A "#" ends the line, blank lines are skipped, and runs of spaces inside a text value shrink to
// one, so "a  e   i" is kept as "a e i". "check" may be repeated: the lines "1 2" and "-3 4"
// become numerators {1, -3} and denominators {2, 4}, paired by index.
TEST(AdaptTaskParams, ValuesCommentsAndTexts) {
  std::string error;
  const auto p = parseTaskParams("# a task\n\nsearch -178 -96  # two only\nvowels a  e   i\ncheck 1 2\ncheck -3 4\n",
                                 "p", &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->search, (std::vector<int32_t>{-178, -96}));
  EXPECT_EQ(p->vowels, "a e i");
  EXPECT_EQ(p->checkNumerators, (std::vector<int32_t>{1, -3}));
  EXPECT_EQ(p->checkDenominators, (std::vector<int32_t>{2, 4}));
}

// Any adapt-* key gives the task adaptation parameters: the defaults with those keys applied; the
// stored record carries them.
TEST(AdaptTaskParams, AdaptKeysGiveTheTrainingAndItsRecord) {
  std::string error;
  EXPECT_FALSE(parseTaskParams("search 1\n", "p", &error)->training);
  // Values are taken by position: of 160 3 410 8 30, the first becomes across, the fourth
  // acrossIterations and the fifth silencePercent.
  const auto p = parseTaskParams("adapt-across 160 3 410 8 30\nadapt-entry-offset -3000\nadapt-ignore .pau sil\n", "p",
                                 &error);
  ASSERT_TRUE(p && p->training) << error;
  const tools::adapt::AdaptTraining& t = *p->training;
  // No adapt-within line is given, so this stays 0 even though other adapt keys are present.
  EXPECT_EQ(t.within, 0u);
  EXPECT_EQ(t.across, 160u);
  EXPECT_EQ(t.acrossIterations, 8);
  EXPECT_EQ(t.silencePercent, 30);
  EXPECT_EQ(t.entryOffset, -3000);
  EXPECT_EQ(t.ignore, ".pau sil");
  // Starts at -1 so that the 0 expected below can only come from adaptParamsOf writing it.
  int32_t clean = -1;
  const AdaptParamsTrig record = tools::adapt::adaptParamsOf(t, &clean);
  EXPECT_EQ(clean, 0);
  EXPECT_STREQ(record.ignorePhones, ".pau sil");
  // ".pau sil" has 8 characters; the stored length of 9 counts the terminating null as well.
  EXPECT_EQ(record.ignorePhonesLength, 9u);
  EXPECT_EQ(record.noiseIndexCount, 1u);
  EXPECT_EQ(record.sampPerCatAcross, 160u);
  EXPECT_EQ(record.silPercent, 30);
  EXPECT_EQ(record.paramAOffset, -3000);
  // No key in the text above sets this value, so it shows that the record is filled in beyond what
  // the file names.
  EXPECT_EQ(record.paramB, 1250);
  // Enrollment's default: against a bank within and across, else within the user alone.
  EXPECT_EQ(tools::adapt::defaultTraining(true).across, 160u);
  EXPECT_EQ(tools::adapt::defaultTraining(false).across, 0u);
  EXPECT_EQ(tools::adapt::defaultTraining(false).within, 20u);
}

TEST(AdaptTaskParams, MalformedLinesAreRefusedByNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"search 1\nbeam 3\n", "f:2: unknown key \"beam\""},
      {"search 1 2x\n", "f:1: \"2x\" is not an integer from -2147483648 to 2147483647"},
      {"search 2147483648\n", "f:1: \"2147483648\" is not an integer from -2147483648 to 2147483647"},
      {"quality 65536\n", "f:1: \"65536\" is not an integer from 0 to 65535"},
      {"object-version -1\n", "f:1: \"-1\" is not an integer from 0 to 65535"},
      {"phonerec 1 2 3 4\n", "f:1: \"phonerec\" takes 5 values, not 4"},
      {"check 1\n", "f:1: \"check\" takes 2 values, not 1"},
      {"quality 1 2\n", "f:1: \"quality\" takes 1 value, not 2"},
      {"\n\nenroll\n", "f:3: \"enroll\" needs a value"},
      {"pauses # none\n", "f:1: \"pauses\" needs a value"},
      {"sv-method 0\nsv-method 1\n", "f:2: \"sv-method\" given twice"},
      {"noise-levels 10 900\n", "f:1: \"900\" is not an integer from -200 to 200"},
      {"search 1 +\n", "f:1: \"+\" is not an integer from -2147483648 to 2147483647"},
      {"adapt-within 20 3 410\n", "f:1: \"adapt-within\" takes 4 values, not 3"},
      {"adapt-across 160 3 410 8 101\n", "f:1: the silence share of \"adapt-across\" is a percentage, not 101"},
      {"adapt-across 160 3 70000 8 30\n", "f:1: \"70000\" is not an integer from 0 to 65535"},
      {"adapt-entry-offset -40000\n", "f:1: \"-40000\" is not an integer from -32768 to 32767"},
      {"adapt-ignore\n", "f:1: \"adapt-ignore\" needs a value"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by the previous one cannot satisfy the comparison.
    std::string error;
    EXPECT_FALSE(parseTaskParams(c.text, "f", &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
