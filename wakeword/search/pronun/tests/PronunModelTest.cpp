#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

struct ModelDeleter {
  void operator()(PronunModel* m) const { pronunModelFree(m); }
};
struct VarDeleter {
  void operator()(PronunVar* v) const { pronunFreeVar(v); }
};
using ModelHandle = std::unique_ptr<PronunModel, ModelDeleter>;
using VarHandle = std::unique_ptr<PronunVar, VarDeleter>;

const char kPhones[] = ". a b c aa1 aa2 aa0 ae1 ae b2";
const char kDictionary[] =
    "ab\t-\ta b\n"
    "ab\t-\ta c\n"
    "pro\tn\taa1 b\n"
    "pro\tv\tb aa1\n"
    "pro\t-\tc\n"
    "ten\tn\ta\n";
const char kLetters[] = "a aa1\nb b\nc c\nd aa1\ne ae1\nn ae\nt a\nx aa2\n";

ModelHandle build() {
  CompileError error;
  ModelHandle m(pronunModelBuild(kDictionary, kPhones, kLetters, &error));
  EXPECT_NE(m, nullptr) << error.text;
  return m;
}

std::string phones(PronunVar* var, const char* text, const char* tag = "", uint32_t max = 0, int report = 1) {
  char* out = textToPhones(var, text, tag, max, report, nullptr);
  if (out == nullptr) return "error " + std::to_string(pronunLastError(var)) + " " + pronunLastErrorDetail(var);
  std::string s = out;
  memFree(out);
  return s;
}

TEST(PronunModel, LooksUpWordsByTagAndSpellsTheRest) {
  ModelHandle m = build();
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr));
  ASSERT_NE(var, nullptr);
  struct Case {
    const char* text;
    const char* tag;
    uint32_t max;
    int report;
    const char* out;
  } cases[] = {
      {"ab", "", 0, 1, "(. a b . | . a c .)"},
      {"ab", "", 1, 1, ". a b ."},
      {"pro", "noun", 0, 1, ". aa1 b ."},
      {"pro", "verb", 0, 1, ". b aa1 ."},
      {"pro", "", 0, 1, ". c ."},
      {"pro", "adj", 0, 1, ". c ."},      // no record with the tag: the untagged ones
      {"ten", "", 0, 1, ". a ae1 ae ."},  // tagged only: spelled without a tag
      {"ten", "n", 0, 1, ". a ."},
      {"dad", "", 0, 1, ". aa1 aa2 aa2 ."},  // later primaries become secondary
      {"x", "", 0, 1, ". aa1 ."},            // no primary: the secondary becomes primary
      {"abq", "", 0, 1, "error 2 q"},
      {"abq", "", 1, 0, ". a b ."},  // the unknown letter is skipped
      {"ab\tc ab\rc", "", 1, 0, ". aa1 b c . . aa1 b c ."},  // TAB and CR stay inside words
      {" ab\n\v\fab  ", "", 1, 1, ". a b . . a b ."},
      {"ab c\xff" "ab ab", "", 1, 1, ". a b . . c ."},  // the text ends at invalid UTF-8
      {"", "", 0, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(phones(var.get(), c.text, c.tag, c.max, c.report), c.out) << c.text;
}

TEST(PronunModel, HostileModelsStayBounded) {
  // A record chain that points back at itself: followed once, never in a circle.
  ModelHandle m = build();
  for (uint32_t e = 0; e < m->entryCount; ++e) {
    uint8_t* record = m->lexiconBytes + m->entryFirstRecord[e];
    if (record[0] & PRONUN_RECORD_MORE) {
      const uint32_t at = m->entryFirstRecord[e];
      uint8_t* next = record + 2 + record[1];
      next[0] = static_cast<uint8_t>(at), next[1] = static_cast<uint8_t>(at >> 8), next[2] = 0;
    }
  }
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr));
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(phones(var.get(), "ab", "", 0, 1), ". a b .");

  // A rewrite rule b -> b b re-creates its pattern at the next position: capped.
  ModelHandle g = build();
  g->rewriteRuleCount = 1, g->rewriteElementCount = 3, g->phoneSetCount = 1;
  g->rewriteStart = static_cast<uint32_t*>(memAlloc(4)), g->rewriteStart[0] = 0;
  g->rewritePatternEnd = static_cast<uint32_t*>(memAlloc(4)), g->rewritePatternEnd[0] = 1;
  g->rewriteElements = static_cast<uint16_t*>(memAlloc(6));
  g->rewriteElements[0] = 0, g->rewriteElements[1] = 0x8000, g->rewriteElements[2] = 2;
  const std::string set(1, '\x02');  // the phone set {b}, at the end of the text
  g->phoneSetStart = static_cast<uint32_t*>(memAlloc(4)), g->phoneSetStart[0] = g->textSize;
  g->text = static_cast<char*>(memRealloc(g->text, g->textSize + 1));
  g->text[g->textSize++] = set[0];
  VarHandle grow(pronunCreateVar(g.get(), nullptr, nullptr));
  ASSERT_NE(grow, nullptr);
  EXPECT_EQ(phones(grow.get(), "bb"), "error 3 ");

  struct Damage {
    const char* name;
    void (*apply)(PronunModel*);
  } damages[] = {
      {"phone name", [](PronunModel* x) { x->phoneNames[1] = x->textSize; }},
      {"bucket order", [](PronunModel* x) { x->bucketStart[0] = x->entryCount + 1; }},
      {"entry record", [](PronunModel* x) { x->entryFirstRecord[0] = x->lexiconSize; }},
      {"letter rules", [](PronunModel* x) { x->letterRuleStart[0] = x->ruleCount + 1; }},
      {"bucket count", [](PronunModel* x) { x->bucketCount = 1; }},
  };
  for (const Damage& d : damages) {
    ModelHandle broken = build();
    d.apply(broken.get());
    CompileError error;
    EXPECT_EQ(pronunCreateVar(broken.get(), nullptr, &error), nullptr) << d.name;
    EXPECT_EQ(error.code, 3) << d.name;
  }
}

TEST(PronunModel, Utf8DecodeAndEncode) {
  const char text[] = "a\xc3\xa9\xff";
  uint32_t at = 0;
  EXPECT_EQ(utf8Decode(text, &at, 4), 'a');
  EXPECT_EQ(utf8Decode(text, &at, 4), 0xe9);
  EXPECT_EQ(utf8Decode(text, &at, 4), -1);
  EXPECT_EQ(at, 3u);
  char buffer[4];
  uint32_t position = 0;
  EXPECT_EQ(utf8Encode(0x20ac, buffer, &position, 4), 0);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(utf8Encode(0x20ac, buffer, &position, 4), -1);
  EXPECT_EQ(utf8Encode(0x200000, buffer, &position, 4), 0) << "nothing written";
}

}  // namespace
