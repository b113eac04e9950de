/*
 * Checks the grammar parser from source text to finished graph, then the UTF-8 decoder and the
 * plain-word check on their own. Several parser tests run a table of grammar texts and compare the
 * set of word strings each graph accepts, so they do not depend on how the nodes are numbered.
 * Others look at error codes and messages, at single node fields, or at the lists handed back
 * beside the graph. A CompileError has to be read before the next call that takes it, which clears
 * it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wakeword/search/grammar/wwe_grammar.h"

namespace {

// Frees the graph at the end of the scope, also when p is null after a failed parse. Pass it by
// reference or return it as a fresh temporary: the implicit copy would hold the same pointer, and
// both destructors would free it.
struct GraphPtr {
  GrammarGraph* p;
  explicit GraphPtr(GrammarGraph* graph) : p(graph) {}
  ~GraphPtr() { grammarFree(p); }
  GrammarGraph* operator->() const { return p; }
  GrammarGraph* get() const { return p; }
};

GraphPtr parse(const std::string& text, CompileError* error, int keepPaths = 0) {
  return GraphPtr(grammarParse(text.c_str(), keepPaths, nullptr, nullptr, error));
}

// Every word string of up to `limit` words that the graph accepts, words joined by spaces.
std::set<std::string> language(const GrammarGraph* g, size_t limit) {
  std::set<std::string> out;
  struct Path { uint32_t node; std::string words; size_t length; };
  std::vector<Path> stack;
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    for (uint32_t k = 0; k < g->nodes[i].predecessorCount; ++k)
      if (g->nodes[i].predecessors[k] == GRAMMAR_ENTRY) stack.push_back({i, grammarNodeText(g, i), 1});
  while (!stack.empty()) {
    // Taken by value, because a reference would dangle after pop_back.
    const Path path = stack.back();
    stack.pop_back();
    const GrammarNode& node = g->nodes[path.node];
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t next = node.successors[k];
      // The value nodeCount is the exit, so the path so far is a complete string. A path at the
      // limit may still end here but is not extended, which stops the walk on a loop: "< x >" with
      // limit 3 gives x, x x and x x x.
      if (next == g->nodeCount) out.insert(path.words);
      else if (path.length < limit)
        stack.push_back({next, path.words + " " + grammarNodeText(g, next), path.length + 1});
    }
  }
  return out;
}

// Successor and predecessor lists agree, apart from the entry and the exit.
void expectConsistent(const GrammarGraph* g) {
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      ASSERT_LE(s, g->nodeCount);
      // Strictly ascending, so the list is sorted, holds no duplicates and has the exit last.
      if (k > 0) EXPECT_LT(node.successors[k - 1], s);
      if (s == g->nodeCount) continue;
      const GrammarNode& next = g->nodes[s];
      EXPECT_NE(std::find(next.predecessors, next.predecessors + next.predecessorCount, i),
                next.predecessors + next.predecessorCount);
    }
    for (uint32_t k = 0; k < node.predecessorCount; ++k) {
      const uint32_t p = node.predecessors[k];
      // Adding 1 wraps GRAMMAR_ENTRY from 0xffffffff to 0, so the entry has to come first. The
      // list {entry, 0, 2} is compared as 0, 1, 3.
      if (k > 0) EXPECT_LT(node.predecessors[k - 1] + 1, p + 1);
      if (p == GRAMMAR_ENTRY) continue;
      ASSERT_LT(p, g->nodeCount);
      const GrammarNode& before = g->nodes[p];
      EXPECT_NE(std::find(before.successors, before.successors + before.successorCount, i),
                before.successors + before.successorCount);
    }
  }
}

using Words = std::set<std::string>;

TEST(GrammarParse, LanguageOfExpressions) {
  // The last definition is the result: in "v = p | q ; g = $v r ;" the strings of v appear only
  // inside those of g. Empty alternatives, as in "| | a || b", are dropped and do not make the
  // graph accept an empty string.
  const struct { const char* text; Words words; } cases[] = {
      {"g = a b ;", {"a b"}},
      {"g = a | b c ;", {"a", "b c"}},
      {"g = | | a || b ;", {"a", "b"}},
      {"g = a | (b|c) ;", {"a", "b", "c"}},
      {"g = [ x ] y ;", {"y", "x y"}},
      {"g = < x > ;", {"x", "x x", "x x x"}},
      {"g = { x } y ;", {"y", "x y", "x x y"}},
      {"g = a ( b | [ c ] d ) ;", {"a b", "a d", "a c d"}},
      {"g = ((a)) ;", {"a"}},
      {"g = a\\ b ;", {"a\\ b"}},            // an escaped space stays in the word
      {"g = x(y|z) ;", {"x(y", "z)"}},        // a bracket inside a token opens no group
      {"g = a\\|b ;", {"a\\|b"}},
      {"v = p | q ; g = $v r ;", {"p r", "q r"}},
      {"v = p ; w = $v $v ; g = [ $w ] s ;", {"s", "p p s"}},
      {"\t$g\n=\ta ;  ", {"a"}},
  };
  for (const auto& c : cases) {
    CompileError error;
    GraphPtr g = parse(c.text, &error);
    ASSERT_NE(g.get(), nullptr) << c.text << ": " << error.text;
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(language(g.get(), 3), c.words) << c.text;
    expectConsistent(g.get());
  }
}

TEST(GrammarParse, ErrorsCarryCodesAndTexts) {
  // For code 2 the message is the input from the first bad byte on. "$ab" is undefined although a
  // exists, so a reference is matched by its whole name. "a|(b|c)" fails here while "a | (b|c)"
  // parses in the test above, so the spaces matter. "[ x ] [ y ]" counts as empty because each of
  // its words can be skipped.
  const struct { const char* text; int code; const char* message; } cases[] = {
      {"", 3, "Failed to compile grammar"},
      {"   ", 3, "Failed to compile grammar"},
      {"prior: $a 5;", 3, "Failed to compile grammar"},
      {"a = hello, world ;", 3, "Commas are not allowed in grammar definitions"},
      {"a = x\xc0\xac y ;", 3, "Commas are not allowed in grammar definitions"},  // overlong ","
      {"a = x \xff y ;", 2, "\xff y ;"},
      {"a = x \xe2\x82 ;", 2, "\xe2\x82 ;"},
      {"a = x", 3, "No ending \";\""},
      {"a b = x ;", 3, "Did not expect \"b\" at \"b = x ;\""},
      {"a = x ; a = y ;", 3, "Redefinition of variable \"a\" at a = y ;"},
      {"a = $b ;", 4, "$b"},
      {"a = x ; b = $c ;", 4, "$c"},
      {"a = x ; b = $ab ;", 4, "$ab"},
      {"a = ( x y ;", 3, "No matching \")\" in:  x y "},
      {"a = a|(b|c) ;", 3, "No matching \")\" in: b"},
      {"a = [ x ] ;", 3, "Empty statement"},
      {"a = ;", 3, "Empty statement"},
      {"a = { x } ;", 3, "Empty statement"},
      {"a = [ x ] [ y ] ;", 3, "Empty statement"},
      {"a = x ; prior: $a 5 ;", 3, "Invalid attribute value at \"5 ;\""},
      {"a = x ; prior: $a/zz 5;", 3, "Instance spec '$a/zz' doesn't match anything"},
      {"a = x ; prior: $a 5; prior: $a 5;", 3, "Instance spec '$a' doesn't match anything"},
      {"a = x ; pri: $a 5;", 3, "Invalid attribute name at \"pri: $a 5;\""},
      {"a = x ; prior x: $a 5;", 3, "Did not expect \"x\" at \"x: $a 5;\""},
      {"a = x ; prior: $a 5", 3, "utf8_getNextAttribute state 5 prior: $a 5"},
      {"a = x ; prior: $a", 3, "utf8_getNextAttribute state 3 prior: $a"},
      {"a = x ; prior", 3, "utf8_getNextAttribute state 1 prior"},
      {"a = x ; prior: $a 5x;", 3, "Invalid attribute value at \"5x;\""},
      {"a = x ; acousticmodel: $a -1;", 3, "Invalid attribute value at \"-1;\""},
      {"a = x ; prior: $a 99999999999;", 3, "Invalid attribute value at \"99999999999;\""},
      {"a = x ; phonology: $a z;", 3, "Invalid attribute value at \"z;\""},
      {"a = x ; widorder: a b; widorder: c;", 3, "widorder can only be specified once in a grammar"},
  };
  for (const auto& c : cases) {
    CompileError error;
    // The last case needs this holder to be refused. Its first widorder statement is well formed,
    // yet the holder must still be null after the failure.
    GrammarWidOrder* order = nullptr;
    GrammarGraph* g = grammarParse(c.text, 0, &order, nullptr, &error);
    EXPECT_EQ(g, nullptr) << c.text;
    EXPECT_EQ(order, nullptr) << c.text;
    EXPECT_EQ(error.code, c.code) << c.text;
    EXPECT_STREQ(error.text, c.message) << c.text;
    grammarFree(g);
  }
  CompileError error;
  EXPECT_EQ(grammarParse(nullptr, 0, nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.code, 1);
}

TEST(GrammarParse, EnrolledWordTemplateSetsItsAttributes) {
  CompileError error;
  GraphPtr g = parse("force = hello ; prior: $force 5; garbage: $force 3; durW: $force 2;", &error);
  ASSERT_NE(g.get(), nullptr) << error.text;
  ASSERT_EQ(g->nodeCount, 1u);
  EXPECT_STREQ(grammarNodeText(g.get(), 0), "hello");
  EXPECT_STREQ(grammarName(g.get()), "force");
  EXPECT_EQ(g->nameOffset, 0);
  EXPECT_EQ(g->nodes[0].prior, 5);
  EXPECT_EQ(g->nodes[0].garbage, 3);
  EXPECT_EQ(g->nodes[0].durWeight, 2);
  EXPECT_EQ(g->nodes[0].flags, GRAMMAR_FLAG_TEXT);
}

// Three prior specs reach the go inside verb: $top/$cmd gives 7, $cmd/$verb 8 and $verb/go -3.9.
// The last is the most specific, and its fraction is cut towards zero, which leaves -3. stop
// matches the first two and gets 8, now matches the first alone and gets 7, and the go written
// directly in top matches none and stays 0.
TEST(GrammarParse, AttributeValuesAndPriorityByDepth) {
  CompileError error;
  // The most specific spec wins whatever its place; among equals the first one.
  GraphPtr g = parse(
      "verb = go | stop ; cmd = $verb now ; top = $cmd | go ;"
      "prior: $top/$cmd 7; prior: $cmd/$verb 8; prior: $verb/go -3.9; garbage: $top 2;"
      "acousticmodel: $top/go 1; paramC: $top 70000; phonology: $cmd/now r;",
      &error, 1);
  ASSERT_NE(g.get(), nullptr) << error.text;
  // Keyed by the full instance path, which the last parse argument preserves. With stripped paths
  // both go nodes would share one key. The pointers are valid while g lives.
  std::map<std::string, const GrammarNode*> byText;
  for (uint32_t i = 0; i < g->nodeCount; ++i) byText[grammarNodeText(g.get(), i)] = &g->nodes[i];
  ASSERT_EQ(byText.size(), 4u);
  const GrammarNode& innerGo = *byText.at("go,verb,cmd");
  const GrammarNode& stop = *byText.at("stop,verb,cmd");
  const GrammarNode& now = *byText.at("now,cmd");
  const GrammarNode& topGo = *byText.at("go");
  EXPECT_EQ(innerGo.prior, -3);
  EXPECT_EQ(stop.prior, 8);
  EXPECT_EQ(now.prior, 7);
  EXPECT_EQ(topGo.prior, 0);
  for (const GrammarNode* n : {&innerGo, &stop, &now, &topGo}) EXPECT_EQ(n->garbage, 2);
  EXPECT_EQ(innerGo.acousticModel, 1);  // a word spec ends at depth 0 at any level
  EXPECT_EQ(topGo.acousticModel, 1);
  EXPECT_EQ(now.acousticModel, 0);
  // 70000 does not fit 16 bits and wraps to 70000 - 65536 = 4464.
  EXPECT_EQ(now.durWeight, static_cast<uint16_t>(70000));
}

TEST(GrammarParse, AttributeStepsOnTheirOwn) {
  EXPECT_EQ(attributeKeyword("prior", 5), GRAMMAR_ATTR_PRIOR);
  EXPECT_EQ(attributeKeyword("paramC", 6), GRAMMAR_ATTR_DUR_WEIGHT);
  EXPECT_EQ(attributeKeyword("prio", 4), 0xffff);
  EXPECT_EQ(attributeKeyword("priors", 6), 0xffff);
  GrammarAttribute attribute{};
  attribute.kind = GRAMMAR_ATTR_GARBAGE;
  EXPECT_EQ(attributeParseValue(&attribute, "-12.9", 5), 1);
  EXPECT_EQ(attribute.garbage, -12);
  // A refused text must leave the earlier -12 in place, because the apply step below expects it on
  // the node.
  EXPECT_EQ(attributeParseValue(&attribute, "1e3", 3), 0);
  CompileError error;
  GraphPtr g = parse("a = x ;", &error);
  ASSERT_NE(g.get(), nullptr);
  std::vector<uint32_t> priorities(6, 0xffffffffu);
  // A writable array, since targets holds char pointers and a string literal does not convert to
  // one. It lives on the stack, so the attribute's targets must not be freed.
  char target[] = "$a";
  char* targets[] = {target};
  attribute.targetCount = 1;
  attribute.targets = targets;
  EXPECT_EQ(attributeApply(g.get(), &attribute, "a", priorities.data(), &error), 1);
  EXPECT_EQ(g->nodes[0].garbage, -12);
  attribute.kind = 9;
  EXPECT_EQ(attributeApply(g.get(), &attribute, "a", priorities.data(), &error), 0);
  EXPECT_EQ(error.code, 12);
  EXPECT_STREQ(error.text, "Corrupted attribute type");
}

TEST(GrammarParse, InstancePathsStrippedOrKept) {
  CompileError error;
  GraphPtr stripped = parse("a = x; b = $a | y;", &error);
  ASSERT_NE(stripped.get(), nullptr) << error.text;
  EXPECT_EQ(language(stripped.get(), 1), (Words{"x", "y"}));
  EXPECT_STREQ(grammarNodeText(stripped.get(), 0), "x");
  GraphPtr kept = parse("a = x; b = $a | y;", &error, 1);
  EXPECT_EQ(language(kept.get(), 1), (Words{"x,a", "y"}));
}

// A node text is the word, then %tag, then the path with the innermost variable first. The tag of
// a reference goes to each word of the copy and replaces the word's own: y%old under $a%t becomes
// y%t,a. An empty tag is stored as %%.
TEST(GrammarParse, TagsOnVariableCopies) {
  const struct { const char* text; Words words; } cases[] = {
      {"a = x y%old ; b = $a%t ;", {"x%t,a y%t,a"}},
      {"a = x ; b = $a% ;", {"x%%,a"}},
      {"a = x ; b = $a%% ;", {"x%%,a"}},
      {"a = x ; b = $a%%t ;", {"x%t,a"}},
      // The tag lands on the word, and the path of the inner copy stays whole.
      {"a = x ; b = $a ; c = $b%t ;", {"x%t,a,b"}},
  };
  for (const auto& c : cases) {
    CompileError error;
    GraphPtr g = parse(c.text, &error, 1);
    ASSERT_NE(g.get(), nullptr) << c.text << ": " << error.text;
    EXPECT_EQ(language(g.get(), 2), c.words) << c.text;
  }
}

TEST(GrammarParse, VariableNamesAreDecodedAndReEncoded) {
  // The overlong name decodes as (1 << 6) + 0x21 = 0x61, the letter a. Were its raw bytes kept, $a
  // would be undefined and the parse would fail with code 4.
  CompileError error;
  // "\xc1\xa1" is an overlong "a": the name is stored as "a" and matches a plain reference.
  GraphPtr g = parse("\xc1\xa1 = x ; b\\=c = $a ;", &error);
  ASSERT_NE(g.get(), nullptr) << error.text;
  // The name loses its backslash, while a word such as a\|b keeps it.
  EXPECT_STREQ(grammarName(g.get()), "b=c");
  EXPECT_EQ(language(g.get(), 1), (Words{"x"}));
}

TEST(GrammarParse, WidOrderAndPhonologyAreReturned) {
  CompileError error;
  GrammarWidOrder* order = nullptr;
  GrammarPhonologyList* phonology = nullptr;
  GrammarGraph* g = grammarParse("a = x | y ; widorder: y  \\x ; phonology: $a/x opt; phonology: y i;", 0,
                                 &order, &phonology, &error);
  ASSERT_NE(g, nullptr) << error.text;
  ASSERT_NE(order, nullptr);
  // Two spaces between the words make no empty entry, the backslash before x is dropped, and the
  // order is that of the statement.
  ASSERT_EQ(order->wordCount, 2);
  EXPECT_STREQ(order->chars + order->wordOffsets[0], "y");
  EXPECT_STREQ(order->chars + order->wordOffsets[1], "x");
  ASSERT_NE(phonology, nullptr);
  ASSERT_EQ(phonology->count, 2u);
  EXPECT_STREQ(phonology->names[0], "$a/x");
  EXPECT_EQ(phonology->kinds[0], 3);
  EXPECT_STREQ(phonology->names[1], "y");
  EXPECT_EQ(phonology->kinds[1], 0);
  grammarWidOrderFree(order);
  grammarPhonologyListFree(phonology);
  grammarFree(g);
  // Without a holder, widorder statements are dropped, so a second one is no error.
  GraphPtr dropped = parse("a = x ; widorder: x; widorder: x;", &error);
  EXPECT_NE(dropped.get(), nullptr) << error.text;
}

TEST(GrammarParse, TextsAreInternedOnce) {
  CompileError error;
  GraphPtr g = parse("g = a b a | b ;", &error);
  ASSERT_NE(g.get(), nullptr);
  ASSERT_EQ(g->nodeCount, 4u);
  // The explicit length is needed because the literal holds NULs. Three texts of one letter and a
  // NUL make 6 bytes, though four nodes use the pool.
  EXPECT_EQ(std::string(g->text, g->textSize), std::string("g\0a\0b\0", 6));
  EXPECT_EQ(g->nodes[0].textOffset, g->nodes[2].textOffset);
}

TEST(GrammarParse, HostileNestingAndGrowthAreRefused) {
  CompileError error;
  const std::string deep = "g = " + std::string(5000, '(') + "x" + std::string(5000, ')') + " ;";
  EXPECT_EQ(parse(deep, &error).get(), nullptr);
  EXPECT_EQ(error.code, 3);
  std::string doubling = "v0 = x x ;";
  // Each variable uses the one before it twice: v0 has 2 words, v1 has 4, and v39 would need 2^40
  // from less than a kilobyte of text. The refusal therefore has to come while the graph is
  // growing.
  for (int k = 1; k < 40; ++k)
    doubling += " v" + std::to_string(k) + " = $v" + std::to_string(k - 1) + " $v" + std::to_string(k - 1) + " ;";
  EXPECT_EQ(parse(doubling, &error).get(), nullptr);
  EXPECT_STREQ(error.text, "Grammar too large");
}

TEST(GrammarUtf8, DecodesOneToSixBytes) {
  // 0xc3 0xa9 gives (0x03 << 6) + 0x29 = 0xe9, and the five-byte row gives 0x08 << 18 = 0x200000,
  // the first value that needs five bytes. The rows of length 0 are a leading continuation byte,
  // an impossible lead byte, a second byte that is no continuation, and a sequence cut short.
  const struct { const char* bytes; int length; uint32_t point; } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf8\x88\x80\x80\x80", 5, 0x200000},
      {"\xfd\xbf\xbf\xbf\xbf\xbf", 6, 0x7fffffff},
      {"\xc0\xaf", 2, '/'},  // overlong forms are read
      {"\x80", 0, 0},
      {"\xfe", 0, 0},
      {"\xc3(", 0, 0},
      {"\xe2\x82", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t point = 0;
    CompileError error;
    compileErrorClear(&error);
    EXPECT_EQ(grammarUtf8Decode(c.bytes, std::strlen(c.bytes), &point, &error), c.length) << c.bytes;
    if (c.length > 0) EXPECT_EQ(point, c.point);
    else EXPECT_EQ(error.code, 2);
  }
  EXPECT_EQ(grammarUtf8Length("h\xc3\xa9"), 3);
  EXPECT_EQ(grammarUtf8Length("h\xc3"), -1);
}

// Every Unicode scalar value as Python's codecs encode it (1 to 4 bytes) decodes back to itself.
TEST(GrammarUtf8, DecodesWhatPythonEncodes) {
  const std::string path = ::testing::TempDir() + "grammar_utf8_scalars.bin";
  // Single quotes only, because the shell command wraps the script in double quotes. "<IB" packs
  // without padding, so the head of a record is exactly 5 bytes: the little-endian code point and
  // the length. Surrogates are skipped because Python refuses to encode them.
  const std::string script =
      "import struct,sys\n"
      "out=open(sys.argv[1],'wb')\n"
      "for c in range(0x110000):\n"
      "  if 0xd800<=c<0xe000: continue\n"
      "  b=chr(c).encode('utf-8')\n"
      "  out.write(struct.pack('<IB',c,len(b))+b)\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + path;
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "python3 did not write the scalar values";
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  uint32_t count = 0, mismatches = 0;
  unsigned char head[5];
  while (std::fread(head, 1, 5, in) == 5) {
    // Put together byte by byte, so the result does not depend on the host's byte order.
    const uint32_t expected = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    char bytes[4];
    ASSERT_EQ(std::fread(bytes, 1, head[4], in), head[4]);
    uint32_t point = 0;
    const int length = grammarUtf8Decode(bytes, head[4], &point, nullptr);
    mismatches += length != head[4] || point != expected;
    ++count;
  }
  std::fclose(in);
  std::remove(path.c_str());
  // 1114112 code points less 2048 surrogates make 1112064. Without this check an empty file would
  // pass with no mismatches.
  EXPECT_EQ(count, 0x110000u - 0x800u);
  EXPECT_EQ(mismatches, 0u);
}

TEST(GrammarPlainWord, AcceptsOnlyWordsThatStayOneWord) {
  // The overlong comma is a split literal because b is a hex digit and would be read into the
  // escape before it. 0xc0 0xac decodes to 0x2c, so the check has to look at decoded characters.
  // The length limit counts bytes.
  const struct { std::string word; int plain; } cases[] = {
      {"hello", 1},
      {"tempWordStr", 1},
      {"caf\xc3\xa9", 1},
      {"o'neil-smith", 1},
      {std::string(255, 'a'), 1},
      {std::string(256, 'a'), 0},
      {"", 0},
      {"x ; prior: $force 30000", 0},
      {"two words", 0},
      {"tab\there", 0},
      {"a,b", 0},
      {"a\xc0\xac" "b", 0},  // an overlong comma
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    CompileError error;
    compileErrorClear(&error);
    EXPECT_EQ(grammarIsPlainWord(c.word.c_str(), &error), c.plain) << c.word;
    // Invalid UTF-8 gives code 3 here, where grammarParse reports 2.
    EXPECT_EQ(error.code, c.plain ? 0 : 3) << c.word;
  }
  // Stricter than the parser, which reads "x(y" as one word: here a reserved character is refused
  // even at the end.
  for (char reserved : std::string(";=|$%,\\()[]<>{}:/")) {
    const std::string word = std::string("a") + reserved;
    EXPECT_EQ(grammarIsPlainWord(word.c_str(), nullptr), 0) << word;
  }
}

}  // namespace
