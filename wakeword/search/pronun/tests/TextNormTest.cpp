#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

struct RulesDeleter {
  void operator()(TextNormRules* rules) const { textNormRulesFree(rules); }
};
struct VarDeleter {
  void operator()(TextNormVar* var) const { textNormFreeVar(var); }
};
using RulesHandle = std::unique_ptr<TextNormRules, RulesDeleter>;
using VarHandle = std::unique_ptr<TextNormVar, VarDeleter>;

RulesHandle compile(const char* text) {
  CompileError error;
  RulesHandle rules(textNormCompile(text, &error));
  EXPECT_NE(rules, nullptr) << text << ": " << error.text;
  return rules;
}

char* heapText(const std::string& text) {
  auto* out = static_cast<char*>(memAlloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

struct Result {
  bool ok = false;
  std::string text;
  uint32_t error = 0;
  std::vector<uint16_t> applied;
};

Result applyRules(const TextNormRules* rules, const std::string& text, uint16_t set = TEXTNORM_ALL_SETS,
             uint16_t conditions = 0) {
  Result r;
  VarHandle var(textNormCreateVar(rules, nullptr));
  if (var == nullptr) return r;
  uint16_t* applied = nullptr;
  char* out = textNormApply(heapText(text), var.get(), set, conditions, &applied, &r.error);
  r.ok = out != nullptr;
  if (out != nullptr) r.text = out;
  for (const uint16_t* p = applied; p != nullptr && *p != TEXTNORM_APPLIED_END; ++p) r.applied.push_back(*p);
  memFree(out);
  memFree(applied);
  return r;
}

TEST(TextNorm, RewritesLikeARegexEngine) {
  struct Case {
    const char* rules;
    const char* in;
    const char* out;
  } cases[] = {
      {"([A-Z]+)\t\\1+32", "say ABC now", "say abc now"},
      {"a(b|bc)d\tX", "abcd abd", "X X"},
      {"ab*\t-", "abbbc a", "-c -"},
      {"x[^ ]*\t<\\1>", "xyz xa", "<> <>"},
      {"(b)(c)\t\\2\\.1\\1", "abcd", "ac1bd"},
      {"^a\tb", "aaa", "baa"},
      {"a$\tb", "aaa", "aab"},
      {"[0-9]\t#", "a1b22", "a#b##"},
      {"é\te", "café é", "cafe e"},
      {"(a)\t\\1-32\\9", "a", "A"},
  };
  for (const Case& c : cases) {
    RulesHandle rules = compile(c.rules);
    const Result r = applyRules(rules.get(), c.in);
    EXPECT_TRUE(r.ok) << c.rules;
    EXPECT_EQ(r.text, c.out) << c.rules << " on " << c.in;
  }
}

TEST(TextNorm, ConditionsSwitchLaterSets) {
  // Set 1 needs bit 0; set 0 sets it when "on" is seen; "COND&" keeps only the mask.
  RulesHandle rules = compile("on\tCOND|0001\nx\ty\tneeds=0001\nz\tCOND&0002\nq\tr\tneeds=0001\n");
  Result r = applyRules(rules.get(), "x on x");
  EXPECT_EQ(r.text, "y on y");
  EXPECT_EQ(r.applied, (std::vector<uint16_t>{0, 1}));
  r = applyRules(rules.get(), "x q");
  EXPECT_EQ(r.text, "x q") << "a set whose conditions are missing is skipped";
  r = applyRules(rules.get(), "on z q");
  EXPECT_EQ(r.text, "on z q") << "COND& masked bit 0 off before the last set";
  r = applyRules(rules.get(), "x", 1, 0x0001);
  EXPECT_EQ(r.text, "y") << "one set, with its condition given";
  EXPECT_EQ(r.applied, (std::vector<uint16_t>{1}));
  r = applyRules(rules.get(), "on x", 0);
  EXPECT_EQ(r.text, "on x") << "only the chosen set runs";

  RulesHandle bang = compile("yes\tCOND|0001!\nx\ty\tneeds=0001\n");
  EXPECT_EQ(applyRules(bang.get(), "x").text, "y") << "a ! rule acts when its set finds nothing";
  EXPECT_EQ(applyRules(bang.get(), "yes x").text, "yes x");
  RulesHandle shortCond = compile("x\tCOND|12\n");
  EXPECT_EQ(applyRules(shortCond.get(), "x").text, "COND|12") << "a malformed COND is a plain template";
}

TEST(TextNorm, InvalidBytesBecomeSpaces) {
  RulesHandle rules = compile("zz\ty\n");
  EXPECT_EQ(applyRules(rules.get(), "a\xff" "b\xc3").text, "a b ");
}

TEST(TextNorm, HostileRulesStopAtTheirLimits) {
  // Hand-made sets the compiler would refuse: an empty match at the start, a rescan that
  // re-creates its own match, and a zero-width element that succeeds into itself.
  RulesHandle rules = compile("a\ta\trescan\n");
  Result r = applyRules(rules.get(), "aa");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, TEXTNORM_ERROR_LIMIT) << "rescan without progress";

  RulesHandle empty = compile("^\tx\n");
  ASSERT_EQ(empty->elementCount, 1u);
  r = applyRules(empty.get(), "ab");
  EXPECT_EQ(r.text, "xab") << "an empty match at the start inserts once";
  empty->setFlags[0] |= TEXTNORM_SET_RESCAN;
  empty->text[empty->setReplacement[0]] = '\0';
  r = applyRules(empty.get(), "ab");
  EXPECT_TRUE(r.ok) << "an empty match replaced by nothing steps on";
  EXPECT_EQ(r.text, "ab");

  empty->successorLists[0] = 0;  // '^' is its own successor: the walk never ends by itself
  r = applyRules(empty.get(), "ab");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, TEXTNORM_ERROR_LIMIT);

  RulesHandle grow = compile("a\taaaa\n");
  r = applyRules(grow.get(), std::string(20000, 'a'));
  EXPECT_FALSE(r.ok) << "65536 bytes or more";
  EXPECT_EQ(r.error, TEXTNORM_ERROR_LIMIT);

  uint32_t error = 0;
  VarHandle var(textNormCreateVar(grow.get(), nullptr));
  EXPECT_EQ(textNormApply(nullptr, var.get(), TEXTNORM_ALL_SETS, 0, nullptr, &error), nullptr);
  EXPECT_EQ(error, TEXTNORM_ERROR_NULL_TEXT);
}

TEST(TextNorm, DamagedRulesFailCreation) {
  struct Case {
    const char* name;
    void (*damage)(TextNormRules*);
  } cases[] = {
      {"alternative out of range", [](TextNormRules* r) { r->alternativeFirstElement[0] = r->elementCount; }},
      {"successor ranges", [](TextNormRules* r) { r->elementSuccessorStart[0] = 0xffff; }},
      {"class index", [](TextNormRules* r) { r->elementValue[0] = 77, r->elementKind[0] |= TEXTNORM_ELEMENT_CLASS; }},
      {"string offset", [](TextNormRules* r) { r->elementValue[0] = r->textSize, r->elementKind[0] |= TEXTNORM_ELEMENT_STRING; }},
      {"unterminated template", [](TextNormRules* r) { r->text[r->textSize - 1] = 'x'; }},
      {"character offset", [](TextNormRules* r) { r->elementValue[1] = r->charSize; }},
      {"class entry", [](TextNormRules* r) { r->classEntries[0] = r->charSize; }},
      {"array without count", [](TextNormRules* r) { r->classCount = 0; }},
  };
  for (const Case& c : cases) {
    RulesHandle rules = compile("[a-c]x\tyy\n");
    c.damage(rules.get());
    CompileError error;
    EXPECT_EQ(textNormCreateVar(rules.get(), &error), nullptr) << c.name;
    EXPECT_EQ(error.code, 3) << c.name;
  }
}

TEST(TextNorm, CompilerRefusesBadPatterns) {
  for (const char* text : {"a(\tb", "a)\tb", "[ab\tx", "*a\tb", "a**\tb", "a*\tb", "x", "a\tb\tneeds=zz", "(a|)\tb",
                           "\\\tb"}) {
    CompileError error;
    EXPECT_EQ(textNormCompile(text, &error), nullptr) << text;
    EXPECT_EQ(error.code, 3) << text;
  }
}

}  // namespace
