#include <gtest/gtest.h>

#include <algorithm>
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
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr, nullptr));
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
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr, nullptr));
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
  VarHandle grow(pronunCreateVar(g.get(), nullptr, nullptr, nullptr));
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
    EXPECT_EQ(pronunCreateVar(broken.get(), nullptr, nullptr, &error), nullptr) << d.name;
    EXPECT_EQ(error.code, 3) << d.name;
  }
}

// Grapheme tables over TAB, space and a-z (TAB first, so a lone space has a non-zero key):
// "ph" becomes "f" (the p writes it, the h after p nothing), every other listed character
// itself. `fill` 0: the identity table has one free slot; otherwise it is exactly full.
struct Graphemes {
  std::vector<uint32_t> input, output;
  std::vector<std::vector<uint16_t>> records;
  std::vector<GraphemeTable> tables;
  GraphemeTables g{};

  static uint16_t sym(char c) { return c == '\t' ? 0 : c == ' ' ? 1 : static_cast<uint16_t>(c - 'a' + 2); }

  void add(size_t table, std::vector<uint16_t> key, std::vector<uint16_t> out) {
    GraphemeTable& t = tables[table];
    const uint32_t size = GRAPHEME_RECORD_SIZE(&t);
    uint32_t slot = graphemeKeyHash(key.data(), static_cast<uint32_t>(key.size())) % t.slotCount;
    auto used = [&](uint32_t at) {
      const auto begin = records[table].begin() + static_cast<long>(size_t{at} * size);
      return std::any_of(begin, begin + static_cast<long>(key.size()), [](uint16_t v) { return v != 0; });
    };
    while (used(slot)) slot = (slot + 1) % t.slotCount;
    std::copy(key.begin(), key.end(), records[table].begin() + size_t{slot} * size);
    records[table][size_t{slot} * size + key.size()] = static_cast<uint16_t>(out.size());
    std::copy(out.begin(), out.end(), records[table].begin() + size_t{slot} * size + key.size() + 1);
  }

  explicit Graphemes(bool full) {
    input.push_back('\t'), input.push_back(' ');
    for (char c = 'a'; c <= 'z'; ++c) input.push_back(static_cast<uint32_t>(c));
    output = input;
    tables = {{0, 1, 1, 7, nullptr}, {1, 0, 0, 5, nullptr}, {0, 0, 1, full ? 26u : 28u, nullptr}};
    for (GraphemeTable& t : tables) records.emplace_back(size_t{t.slotCount} * GRAPHEME_RECORD_SIZE(&t), 0);
    add(0, {sym('p'), sym('h')}, {sym('f')});
    add(1, {sym('p'), sym('h')}, {});
    for (char c = 'b'; c <= 'z'; ++c) add(2, {sym(c)}, {sym(c)});
    add(2, {sym(' ')}, {sym(' ')});
    if (!full) add(2, {sym('a')}, {sym('a')});
    for (size_t k = 0; k < tables.size(); ++k) tables[k].records = records[k].data();
    g = {static_cast<uint32_t>(input.size()), input.data(), static_cast<uint32_t>(output.size()), output.data(),
         static_cast<uint32_t>(tables.size()), tables.data()};
  }
};

std::string mapped(const GraphemeTables* g, const char* text) {
  char* out = graphemeMapByContext(g, text);
  std::string s = out != nullptr ? out : "(null)";
  memFree(out);
  return s;
}

TEST(PronunModel, GraphemeMapByContext) {
  Graphemes g(false);
  ASSERT_EQ(graphemeTablesValidate(&g.g, nullptr, 0), 0);
  EXPECT_EQ(mapped(&g.g, "phone"), " fone ") << "the pads map too; the h after p writes nothing";
  EXPECT_EQ(mapped(&g.g, "hop hip"), " hop hip ") << "h without a p before it is itself";
  EXPECT_EQ(mapped(&g.g, "sHip\xc3\xa9p"), " sipp ") << "characters outside the list are dropped";
  EXPECT_EQ(mapped(&g.g, "ap\xff" "h"), " ap ") << "the text ends at an invalid sequence";
  EXPECT_EQ(mapped(&g.g, ""), "  ");

  // A full table: an unknown key probes every slot once and finds nothing.
  Graphemes full(true);
  ASSERT_EQ(graphemeTablesValidate(&full.g, nullptr, 0), 0);
  EXPECT_EQ(mapped(&full.g, "bad"), " bd ");

  // The mapping runs before the lexicon: "phone" is found as "fone".
  ModelHandle m(pronunModelBuild("fone\t-\tb a\n", kPhones, "", nullptr));
  ASSERT_NE(m, nullptr);
  VarHandle var(pronunCreateVar(m.get(), nullptr, &g.g, nullptr));
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(phones(var.get(), "phone"), ". b a .");

  struct Damage {
    const char* name;
    void (*apply)(Graphemes&);
  } damages[] = {
      {"input not ascending", [](Graphemes& d) { d.input[3] = 'a'; }},
      {"output outside the list", [](Graphemes& d) { d.g.outputCount = 3; }},
      {"more outputs than a record holds", [](Graphemes& d) { d.records[2][1] = 9; }},
      {"records missing", [](Graphemes& d) { d.tables[0].records = nullptr; }},
      {"context too long", [](Graphemes& d) { d.tables[0].left = GRAPHEME_MAX_CONTEXT; }},
  };
  for (const Damage& d : damages) {
    Graphemes broken(false);
    d.apply(broken);
    EXPECT_EQ(graphemeTablesValidate(&broken.g, nullptr, 0), 1) << d.name;
    CompileError error;
    EXPECT_EQ(pronunCreateVar(m.get(), nullptr, &broken.g, &error), nullptr) << d.name;
    EXPECT_EQ(error.code, 3) << d.name;
  }
}

const char kRulePhones[] = ". k s t ae aa0 aa1";

// Rules with contexts, the boundary, several phones and none, tried in the order given.
TEST(PronunModel, ContextLetterRules) {
  const char rules[] =
      "c\t0\tci\ts\n"
      "c\t1\t#c\tk\n"
      "c\t0\t\tk\n"
      "x\t0\t\tk s\n"
      "e\t0\te#\t-\n"
      "e\t0\t\tae\n"
      "i\t0\t\taa1\n"
      "o\t0\t\taa0\n";
  CompileError error;
  ModelHandle m(pronunModelBuild("", kRulePhones, rules, &error));
  ASSERT_NE(m, nullptr) << error.text;
  EXPECT_EQ(m->sequenceCount, 1u) << "one output of two phones";
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(phones(var.get(), "cice"), ". s aa1 k ." ) << "c before i, c elsewhere, final e silent";
  EXPECT_EQ(phones(var.get(), "ox coxe"), ". aa0 k s . . k aa0 k s .");
  EXPECT_EQ(phones(var.get(), "e"), ".") << "a word whose letters write nothing";

  struct Bad {
    const char* name;
    const char* rules;
  } bad[] = {
      {"unknown phone", "c\t0\t\tzz\n"},
      {"letter not at left", "c\t1\tci\ts\n"},
      {"left past the context", "c\t2\tc\ts\n"},
      {"three fields", "c\t0\tc\n"},
      {"left not a number", "c\tx\tc\ts\n"},
      {"two letters", "ch\t0\t\ts\n"},
  };
  for (const Bad& b : bad) {
    ModelHandle refused(pronunModelBuild("", kRulePhones, b.rules, &error));
    EXPECT_EQ(refused, nullptr) << b.name;
    EXPECT_EQ(error.code, 3) << b.name;
  }
}

// Rules learnt from a small dictionary give back its words and generalise the evident cases.
TEST(PronunModel, LearntLetterRules) {
  const char dictionary[] =
      "cat\t-\tk ae t\n"
      "cot\t-\tk aa0 t\n"
      "cit\t-\ts aa1 t\n"
      "ice\t-\taa1 s\n"
      "ace\t-\tae s\n"
      "tax\t-\tt ae k s\n"
      "ox\t-\taa0 k s\n"
      "taxi\t-\tt ae k s aa1\n";
  CompileError error;
  char* rules = pronunTrainLetterRules(dictionary, 1, &error);
  ASSERT_NE(rules, nullptr) << error.text;
  ModelHandle m(pronunModelBuild("", kRulePhones, rules, &error));
  memFree(rules);
  ASSERT_NE(m, nullptr) << error.text;
  VarHandle var(pronunCreateVar(m.get(), nullptr, nullptr, nullptr));
  for (const char* line : {"cat\t. k ae t .", "cot\t. k aa0 t .", "cit\t. s aa1 t .", "ice\t. aa1 s .",
                           "ace\t. ae s .", "tax\t. t ae k s .", "ox\t. aa0 k s .", "taxi\t. t ae k s aa1 ."}) {
    const std::string l = line;
    EXPECT_EQ(phones(var.get(), l.substr(0, l.find('\t')).c_str()), l.substr(l.find('\t') + 1));
  }
  EXPECT_EQ(phones(var.get(), "tot"), ". t aa0 t .") << "a word it has not seen";
  std::string manyPhones = "w\t-\t";
  for (int k = 0; k < 300; ++k) manyPhones += " p" + std::to_string(k);
  for (const char* bad : {"", "\t-\tk\n", manyPhones.c_str()}) {
    EXPECT_EQ(pronunTrainLetterRules(bad, 1, &error), nullptr);
    EXPECT_EQ(error.code, 3);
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
