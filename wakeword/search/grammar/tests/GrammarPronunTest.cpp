/*
 * Tests the stages after the parser: pronunciations compiled to phone graphs, the words of a
 * parsed grammar replaced by those phones, and the reordering of the result. The tests share a
 * small phone inventory and phoneLanguage, which lists the phone strings a graph accepts, so the
 * expected strings do not depend on node order. Node counts are checked separately where the
 * sharing of nodes matters. build runs the chain from grammar text to phone graph, and the reorder
 * test takes its output one step further.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

// Moves but does not copy, so it can sit in a vector and be returned. The move empties the source,
// which leaves one owner to free the graph, and the moved-from object passes null to grammarFree.
struct Owned {
  GrammarGraph* g;
  explicit Owned(GrammarGraph* graph) : g(graph) {}
  Owned(Owned&& other) noexcept : g(other.g) { other.g = nullptr; }
  ~Owned() { grammarFree(g); }
};

struct NamesOwner {
  Names* p;
  explicit NamesOwner(Names* names) : p(names) {}
  ~NamesOwner() { namesFree(p); }
};

// Units h, e, a, l, o (30-120 ms), .pau and three specials, then the categories "x" (timed, on "a") and "y" (untimed).
Names* smallNames() {
  // The five phones take indices 0 to 4 and the four further units 5 to 8. Categories are numbered
  // on from there, so x is 9 and y is 10.
  NamesSpec spec = phoneInventory({"h", "e", "a", "l", "o"});
  spec.categories.push_back({"x", 2, 40, 90});
  spec.categories.push_back({"y", 1, 0, 0});
  return buildNames(spec);
}

// Indices from unitCount on are categories: with 9 units, index 9 is categories[0]. Their names
// lie in the same text pool as the unit names.
std::string phoneName(const Names* names, uint32_t index) {
  if (index < names->unitCount) return namesUnitName(names, static_cast<uint16_t>(index));
  return names->unitText + names->categories[index - names->unitCount].nameOffset;
}

// Every phone string of the graph with the labels of the word ends met on the way
// ("h e l o/hello"). A way is complete at the exit, or in a pronunciation graph at its word.
std::set<std::string> phoneLanguage(const GrammarGraph* g, const Names* names, size_t limit = 12) {
  std::set<std::string> out;
  struct Path { uint32_t node; std::string text; size_t length; };
  std::vector<Path> stack;
  auto isPhone = [g](uint32_t i) { return i < g->nodeCount && (g->nodes[i].flags & GRAMMAR_FLAG_PHONE) != 0; };
  // A pronunciation graph is recognised by a last node without successors whose text equals the
  // graph's name; its phones lead to that node and not to the exit. A grammar tested here should
  // therefore not be named like its last label. The nodeCount test comes first so that nodeCount -
  // 1 cannot wrap.
  const bool pronunciation = g->nodeCount > 0 && g->nodes[g->nodeCount - 1].successorCount == 0 &&
                             grammarName(g) != nullptr && grammarNodeText(g, g->nodeCount - 1) != nullptr &&
                             std::string(grammarName(g)) == grammarNodeText(g, g->nodeCount - 1);
  // Only the first predecessor is looked at, so the entry has to head its list.
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    if (isPhone(i) && g->nodes[i].predecessorCount > 0 && g->nodes[i].predecessors[0] == GRAMMAR_ENTRY)
      stack.push_back({i, phoneName(names, static_cast<uint32_t>(g->nodes[i].textOffset)), 1});
  while (!stack.empty()) {
    const Path path = stack.back();
    stack.pop_back();
    const GrammarNode& node = g->nodes[path.node];
    // All labels are gathered before any path is stored or extended, because they belong after
    // this phone and before the next: "o/oh h e l o/hello".
    std::string ends;
    bool complete = false;
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      if (s < g->nodeCount && !isPhone(s)) ends += "/" + std::string(grammarNodeText(g, s));
      complete = complete || s == g->nodeCount || (pronunciation && s == g->nodeCount - 1);
    }
    if (complete) out.insert(path.text + ends);
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      if (isPhone(s) && path.length < limit)
        stack.push_back({s, path.text + ends + " " + phoneName(names, static_cast<uint32_t>(g->nodes[s].textOffset)),
                         path.length + 1});
    }
  }
  return out;
}

Owned pronun(const char* text, const char* word, const Names* names, uint16_t model, CompileError* error) {
  return Owned(grammarCompilePronun(text, word, names, model, error));
}

TEST(GrammarPronun, PhoneGraphsOfPronunciations) {
  NamesOwner names(smallNames());
  // The counts include the word node. "(h e | a e) l o" needs 6 because both branches share one e:
  // h, a, e, l, o and the word. "h e | h e l" shares h but needs two e nodes, one that ends the
  // word and one that leads on to l, which makes 5.
  const struct { const char* text; std::set<std::string> strings; uint32_t nodes; } cases[] = {
      {"h e l o", {"h e l o/hello"}, 5},
      {"h (e | a) l o", {"h e l o/hello", "h a l o/hello"}, 6},  // merged back after the branch
      {"h [e] l o", {"h e l o/hello", "h l o/hello"}, 5},
      {"(h e | a e) l o", {"h e l o/hello", "a e l o/hello"}, 6},
      {"h e | h e l", {"h e/hello", "h e l/hello"}, 5},  // "e" ends the word in one way only
      {"h x y", {"h x y/hello"}, 4},
  };
  for (const auto& c : cases) {
    CompileError error;
    Owned g = pronun(c.text, "hello", names.p, 0, &error);
    ASSERT_NE(g.g, nullptr) << c.text << ": " << error.text;
    EXPECT_EQ(phoneLanguage(g.g, names.p), c.strings) << c.text;
    EXPECT_EQ(g.g->nodeCount, c.nodes) << c.text;
    EXPECT_STREQ(grammarName(g.g), "hello");
    const GrammarNode& word = g.g->nodes[g.g->nodeCount - 1];
    EXPECT_EQ(word.flags, GRAMMAR_FLAG_TEXT);
    EXPECT_EQ(word.successorCount + word.predecessorCount, 0u);
    for (uint32_t i = 0; i + 1 < g.g->nodeCount; ++i) {
      const GrammarNode& phone = g.g->nodes[i];
      EXPECT_EQ(phone.flags, GRAMMAR_FLAG_PHONE);
      // A phone that ends the word does nothing else; links run forwards.
      for (uint32_t k = 0; k < phone.successorCount; ++k) {
        EXPECT_GT(phone.successors[k], i);
        if (phone.successors[k] == g.g->nodeCount - 1) EXPECT_EQ(phone.successorCount, 1u);
      }
    }
  }
}

TEST(GrammarPronun, DurationsFromTokensUnitsAndCategories) {
  NamesOwner names(smallNames());
  CompileError error;
  Owned g = pronun("h,3,10 e x y x,7,8", "w", names.p, 2, &error);
  ASSERT_NE(g.g, nullptr) << error.text;
  struct Expected { int index; uint16_t minMs, maxMs; };
  // Limits in the token come first, then those of the unit or category. So x appears twice, with
  // its own 40 and 90 and then with 7 and 8 from the token.
  const Expected expected[] = {{0, 3, 10}, {1, 30, 120}, {9, 40, 90}, {10, 0, 0}, {9, 7, 8}};
  ASSERT_EQ(g.g->nodeCount, 6u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(g.g->nodes[i].textOffset, expected[i].index) << i;
    EXPECT_EQ(g.g->nodes[i].minDuration, expected[i].minMs) << i;
    EXPECT_EQ(g.g->nodes[i].maxDuration, expected[i].maxMs) << i;
    EXPECT_EQ(g.g->nodes[i].acousticModel, 2);
  }
}

TEST(GrammarPronun, RefusedPronunciations) {
  NamesOwner names(smallNames());
  // Code 5 names the offending token, except for "[h]", where the word is named. The null text
  // stands for the long one built in the loop, and a null message is not compared.
  const struct { const char* text; const char* word; int code; const char* message; } cases[] = {
      {"h,-1,10 e", "w", 5, "h,-1,10"},
      {"h,3,0 e", "w", 5, "h,3,0"},
      {"h,3 e", "w", 5, "h,3"},
      {"h,3,x e", "w", 5, "h,3,x"},
      {"x,0,9", "w", 5, "x,0,9"},        // a category needs both limits
      {"h zz", "w", 5, "zz"},
      {"[h]", "w", 5, "w"},              // a way through without a phone
      {"h ( e", "w", 3, "No matching \")\" in:  e"},
      {"h) | (e", "w", 3, "No matching \")\" in: e"},  // a bracket cannot leave its group
      {"h <e>", "w", 5, "<e>"},          // no repetition in pronunciations
      {"h e", "x ; prior: $force 30000", 3, nullptr},
      {"h \xff", "w", 2, "\xff"},
      {nullptr, "w", 3, "A pronunciation may not be longer than 2048 bytes"},
  };
  for (const auto& c : cases) {
    CompileError error;
    std::string longText;
    // 700 times 4 bytes is 2800, above the limit of 2048.
    for (int k = 0; k < 700; ++k) longText += "h | ";
    const char* text = c.text != nullptr ? c.text : longText.c_str();
    Owned g = pronun(text, c.word, names.p, 0, &error);
    EXPECT_EQ(g.g, nullptr) << text;
    EXPECT_EQ(error.code, c.code) << text;
    if (c.message != nullptr) EXPECT_STREQ(error.text, c.message) << text;
  }
}

struct Built {
  Owned graph;
  std::set<std::string> strings;
};

Built build(const char* grammar, const std::vector<std::pair<const char*, const char*>>& words, const Names* names,
            int useTags, CompileError* error, uint16_t pronunciationModel = 0) {
  Owned parsed(grammarParse(grammar, 0, nullptr, nullptr, error));
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_NE(parsed.g, nullptr) << grammar << ": " << error->text;
  // Owns the graphs that list only points to. When the vector grows, the owners move but the
  // graphs stay where they are, so the pointers in list remain valid.
  std::vector<Owned> owned;
  std::vector<GrammarGraph*> list;
  for (const auto& [word, text] : words) {
    owned.emplace_back(grammarCompilePronun(text, word, names, pronunciationModel, error));
    list.push_back(owned.back().g);
  }
  list.insert(list.begin(), nullptr);  // empty entries are allowed
  // The parsed grammar and the pronunciations are freed when this function returns, so the built
  // graph must not refer to their memory.
  Owned g(grammarBuildGraph(parsed.g, list.data(), static_cast<uint32_t>(list.size()), useTags, 0, error));
  Built out{std::move(g), {}};
  if (out.graph.g != nullptr) out.strings = phoneLanguage(out.graph.g, names);
  return out;
}

TEST(GrammarBuild, WordsBecomePhonesWithSharedWordEnds) {
  NamesOwner names(smallNames());
  const std::vector<std::pair<const char*, const char*>> words = {
      {"hello", "h e l o"}, {"hallo", "h a l o"}, {"hell", "h e l"}, {"oh", "o"}};
  // With useTags the tag becomes the label, so hello%greet and hallo%greet end in one node, and %%
  // gives an empty label. Without it the label keeps the tag, yet the pronunciation is still found
  // under hello.
  const struct { const char* grammar; int useTags; std::set<std::string> strings; } cases[] = {
      {"g = hello | hallo ;", 0, {"h e l o/hello", "h a l o/hallo"}},
      {"g = hello | hell ;", 0, {"h e l o/hello", "h e l/hell"}},
      {"g = oh hello ;", 0, {"o/oh h e l o/hello"}},
      {"g = [ oh ] hello ;", 0, {"h e l o/hello", "o/oh h e l o/hello"}},
      {"g = hello%greet | hallo%greet ;", 1, {"h e l o/greet", "h a l o/greet"}},
      {"g = hello%% ;", 1, {"h e l o/"}},
      {"g = hello%greet ;", 0, {"h e l o/hello%greet"}},
  };
  for (const auto& c : cases) {
    CompileError error;
    Built b = build(c.grammar, words, names.p, c.useTags, &error);
    ASSERT_NE(b.graph.g, nullptr) << c.grammar << ": " << error.text;
    EXPECT_EQ(b.strings, c.strings) << c.grammar;
    // Word-end nodes come last, one per label.
    std::set<std::string> labels;
    // Turns false at the first word end; a phone after that fails the check.
    bool phones = true;
    for (uint32_t i = 0; i < b.graph.g->nodeCount; ++i) {
      const bool phone = (b.graph.g->nodes[i].flags & GRAMMAR_FLAG_PHONE) != 0;
      EXPECT_TRUE(phones || !phone) << c.grammar;
      phones = phone;
      if (!phone) EXPECT_TRUE(labels.insert(grammarNodeText(b.graph.g, i)).second) << c.grammar;
    }
  }
}

// Unshared, the words would take 4 + 3 phones and a word end, 8 nodes. Sharing h and e saves two.
TEST(GrammarBuild, PrefixesAndSuffixesAreShared) {
  NamesOwner names(smallNames());
  CompileError error;
  // Two words with one label and a common prefix: "h e" once, the ends kept apart only where
  // they differ.
  Built b = build("g = hello%w | hell%w ;", {{"hello", "h e l o"}, {"hell", "h e l"}}, names.p, 1, &error);
  ASSERT_NE(b.graph.g, nullptr) << error.text;
  EXPECT_EQ(b.strings, (std::set<std::string>{"h e l o/w", "h e l/w"}));
  EXPECT_EQ(b.graph.g->nodeCount, 6u);  // h e l l o, and one word end
}

TEST(GrammarBuild, LoopsAndAttributesReachThePhones) {
  NamesOwner names(smallNames());
  CompileError error;
  Built b = build("g = < oh > ; prior: $g 9; garbage: $g 4; durW: $g 3;", {{"oh", "o h"}}, names.p, 0, &error);
  ASSERT_NE(b.graph.g, nullptr) << error.text;
  EXPECT_TRUE(b.strings.count("o h/oh o h/oh o h/oh"));
  // Nodes 0 and 1 are the phones o and h, since word ends come last. The values were set on the
  // word and must reach both.
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(b.graph.g->nodes[i].prior, 9);
    EXPECT_EQ(b.graph.g->nodes[i].garbage, 4);
    EXPECT_EQ(b.graph.g->nodes[i].durWeight, 3);
  }
}

TEST(GrammarBuild, MissingPronunciationFailsWithTheWord) {
  NamesOwner names(smallNames());
  CompileError error;
  Built missing = build("g = hello | bye ;", {{"hello", "h e l o"}}, names.p, 0, &error);
  EXPECT_EQ(missing.graph.g, nullptr);
  EXPECT_EQ(error.code, 5);
  EXPECT_STREQ(error.text, "bye");
  // The pronunciation is on acoustic model 1, the grammar's words on 0.
  Built otherModel = build("g = hello ;", {{"hello", "h e l o"}}, names.p, 0, &error, 1);
  EXPECT_EQ(otherModel.graph.g, nullptr);
  EXPECT_EQ(error.code, 5);
  // The grammar now puts its word on model 1, so the same pronunciation is found.
  Built matchingModel = build("g = hello ; acousticmodel: $g 1;", {{"hello", "h e l o"}}, names.p, 0, &error, 1);
  EXPECT_NE(matchingModel.graph.g, nullptr) << error.text;
}

TEST(GrammarReorder, LinksRunForwardsBesideTheLoopBreakers) {
  NamesOwner names(smallNames());
  CompileError error;
  Built b = build("g = hello < oh hallo > hell ;",
                  {{"hello", "h e l o"}, {"hallo", "h a l o"}, {"hell", "h e l"}, {"oh", "o"}}, names.p, 0, &error);
  ASSERT_NE(b.graph.g, nullptr) << error.text;
  GrammarGraph* g = b.graph.g;
  grammarReorderNodes(g, 1);
  // hello, one pass through oh hallo, and hell make 4 + 5 + 3 = 12 phones, just within the default
  // limit of phoneLanguage. Longer words would drop the complete strings from both sides of this
  // comparison.
  EXPECT_EQ(phoneLanguage(g, names.p), b.strings);
  // One loop: only the links into its breaker may run backwards.
  std::set<uint32_t> backwardTargets;
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    for (uint32_t k = 0; k < g->nodes[i].successorCount; ++k) {
      // Targets are collected and not links, because several links may lead back to the same
      // breaker. A link from a node to itself counts as backward too.
      const uint32_t s = g->nodes[i].successors[k];
      if ((g->nodes[i].flags & GRAMMAR_FLAG_PHONE) && s < g->nodeCount && (g->nodes[s].flags & GRAMMAR_FLAG_PHONE) && s <= i)
        backwardTargets.insert(s);
    }
  EXPECT_EQ(backwardTargets.size(), 1u);
}

}  // namespace
