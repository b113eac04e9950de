#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

struct NamesDeleter {
  void operator()(Names* names) const { namesFree(names); }
};
struct GraphDeleter {
  void operator()(GrammarGraph* graph) const { grammarFree(graph); }
};
using NamesHandle = std::unique_ptr<Names, NamesDeleter>;
using GraphHandle = std::unique_ptr<GrammarGraph, GraphDeleter>;

// a, b: decomposed; c: centre only; d: two-part; e: triphone; f: centre and end; g: begin and
// centre; z: no limits; .fill: a decomposed filler.
const char* kPhoneSet =
    "phone a decomposed v 40 250\n"
    "phone b decomposed c 20 150\n"
    "phone c centre c 20 150\n"
    "phone d two-part c 20 150\n"
    "phone e triphone v 40 250\n"
    "phone f centre-end c 20 150\n"
    "phone g centre-begin c 20 150\n"
    "phone z centre c 0 0\n"
    "phone .fill decomposed sil 20 2000\n"
    "category q a 0 0\n";

NamesSpec phoneSetSpec(const char* text = kPhoneSet) {
  NamesSpec spec;
  std::string why;
  EXPECT_TRUE(parsePhoneSet(text, &spec, &why)) << why;
  return spec;
}

NamesHandle phoneSet(const char* text = kPhoneSet) { return NamesHandle(buildNames(phoneSetSpec(text))); }

uint16_t unitNamed(const NamesSpec& spec, const std::string& name) {
  for (size_t u = 0; u < spec.units.size(); ++u)
    if (spec.units[u].name == name) return static_cast<uint16_t>(u);
  ADD_FAILURE() << "no unit " << name;
  return 0;
}

// The state graph of a grammar whose words are given with their pronunciations.
GraphHandle expand(const char* grammar, const std::vector<std::pair<const char*, const char*>>& words,
                   const Names* names, CompileError* error, int wordFirst = 0, uint16_t frameQ5 = 320) {
  GraphHandle parsed(grammarParse(grammar, 0, nullptr, nullptr, error));
  EXPECT_NE(parsed, nullptr) << error->text;
  std::vector<GraphHandle> owned;
  std::vector<GrammarGraph*> list;
  for (const auto& [word, text] : words) {
    owned.emplace_back(grammarCompilePronun(text, word, names, 0, error));
    EXPECT_NE(owned.back(), nullptr) << text << ": " << error->text;
    list.push_back(owned.back().get());
  }
  GraphHandle g(grammarBuildGraph(parsed.get(), list.data(), static_cast<uint32_t>(list.size()), 0, wordFirst, error));
  EXPECT_NE(g, nullptr) << error->text;
  if (g == nullptr) return nullptr;
  const Names* list1[] = {names};
  grammarExpandToStates(g.get(), list1, 1, wordFirst, frameQ5, error);
  if (error->code != 0) return nullptr;
  return g;
}

bool isState(const GrammarGraph* g, uint32_t i) { return i < g->nodeCount && g->nodes[i].flags == 0; }

// Every state string (with the word labels met on the way) of up to `limit` states.
std::set<std::string> stateLanguage(const GrammarGraph* g, const Names* names, size_t limit = 14) {
  std::set<std::string> out;
  struct Path { uint32_t node; std::string text; size_t length; };
  std::vector<Path> stack;
  auto name = [&](uint32_t i) { return std::string(namesStateName(names, static_cast<uint16_t>(g->nodes[i].textOffset))); };
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    if (isState(g, i) && g->nodes[i].predecessorCount > 0 && g->nodes[i].predecessors[0] == GRAMMAR_ENTRY)
      stack.push_back({i, name(i), 1});
  while (!stack.empty()) {
    const Path path = stack.back();
    stack.pop_back();
    const GrammarNode& node = g->nodes[path.node];
    std::string ends;
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      if (s < g->nodeCount && (g->nodes[s].flags & GRAMMAR_FLAG_TEXT) != 0) ends += "/" + std::string(grammarNodeText(g, s));
    }
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      if (s == g->nodeCount) out.insert(path.text + ends);
      else if (isState(g, s) && path.length < limit) stack.push_back({s, path.text + ends + " " + name(s), path.length + 1});
    }
  }
  return out;
}

uint32_t stateCount(const GrammarGraph* g) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < g->nodeCount; ++i) count += isState(g, i);
  return count;
}

TEST(GrammarExpand, StatesInTheirContexts) {
  NamesHandle names = phoneSet();
  const struct { const char* pronunciation; std::set<std::string> strings; uint32_t states; } cases[] = {
      // Decomposed units: the first begin state and the last end state have no context.
      {"a b a", {"a-C a-R:c b-L:v b-C b-R:v a-L:c a-C/w"}, 7},
      // Centre-only units keep their order: no way round from the last "c" to the first.
      {"c b c", {"c-C b-L:c b-C b-R:c c-C/w"}, 5},
      {"(a | b) c (a | b)",
       {"a-C a-R:c c-C a-L:c a-C/w", "a-C a-R:c c-C b-L:c b-C/w", "b-C b-R:c c-C a-L:c a-C/w",
        "b-C b-R:c c-C b-L:c b-C/w"},
       9},  // one "c-C" node for the four contexts
      {"a e a", {"a-C a-R:v e-S:0:v e-S:1 e-S:2:v a-L:v a-C/w"}, 7},
      {"e", {"e-S:1/w"}, 1},  // the end positions have no neighbour
      // A two-part unit alone: every begin state to every end state.
      {"d", {"d-L:v d-R:v/w", "d-L:v d-R:c/w", "d-L:v d-R:sil/w", "d-L:c d-R:v/w", "d-L:c d-R:c/w",
             "d-L:c d-R:sil/w", "d-L:sil d-R:v/w", "d-L:sil d-R:c/w", "d-L:sil d-R:sil/w"}, 6},
      {"a d", {"a-C a-R:c d-L:v/w"}, 3},
      // The centre and one side: segments in the order begin, centre, end.
      {"a f a", {"a-C a-R:c f-C f-R:v a-L:c a-C/w"}, 6},
      {"f", {"f-C/w"}, 1},
      {"a g a", {"a-C a-R:c g-L:v g-C a-L:c a-C/w"}, 6},
      {"g", {"g-C/w"}, 1},
  };
  for (const auto& c : cases) {
    CompileError error;
    GraphHandle g = expand("g = w ;", {{"w", c.pronunciation}}, names.get(), &error);
    ASSERT_NE(g, nullptr) << c.pronunciation << ": " << error.text;
    EXPECT_EQ(stateLanguage(g.get(), names.get()), c.strings) << c.pronunciation;
    EXPECT_EQ(stateCount(g.get()), c.states) << c.pronunciation;
  }
}

TEST(GrammarExpand, MarkersFollowTheStatesAndEndEachPhone) {
  NamesHandle names = phoneSet();
  CompileError error;
  GraphHandle g = expand("g = w ;", {{"w", "a b a"}}, names.get(), &error);
  ASSERT_NE(g, nullptr) << error.text;
  // States, then the word end, then one phone-end marker per phone index (a, b).
  const uint32_t states = stateCount(g.get());
  ASSERT_EQ(g->nodeCount, states + 3);
  EXPECT_EQ(g->nodes[states].flags, GRAMMAR_FLAG_TEXT);
  EXPECT_STREQ(grammarNodeText(g.get(), states), "w");
  std::set<int32_t> phoneEnds;
  for (uint32_t i = states + 1; i < g->nodeCount; ++i) {
    EXPECT_EQ(g->nodes[i].flags, GRAMMAR_FLAG_PHONE);
    EXPECT_EQ(g->nodes[i].successorCount + g->nodes[i].predecessorCount, 0u);
    phoneEnds.insert(g->nodes[i].textOffset);
  }
  EXPECT_EQ(phoneEnds, (std::set<int32_t>{0, 1}));
  // Links between states run forwards; the last state of each phone lists its phone's end.
  uint32_t listed = 0;
  for (uint32_t i = 0; i < states; ++i)
    for (uint32_t k = 0; k < g->nodes[i].successorCount; ++k) {
      const uint32_t s = g->nodes[i].successors[k];
      if (s < states) EXPECT_GT(s, i);
      listed += s > states && s < g->nodeCount;
    }
  EXPECT_EQ(listed, 3u);
}

TEST(GrammarExpand, WordEndInsideAPhoneIsSplitOff) {
  NamesHandle names = phoneSet();
  CompileError error;
  // "a b" ends "ab" at b's centre (no end state without a neighbour) and "abb" goes on from it.
  GraphHandle g = expand("g = ab | abb ;", {{"ab", "a b"}, {"abb", "a b b"}}, names.get(), &error);
  ASSERT_NE(g, nullptr) << error.text;
  EXPECT_EQ(stateLanguage(g.get(), names.get()),
            (std::set<std::string>{"a-C a-R:c b-L:v b-C/ab", "a-C a-R:c b-L:v b-C b-R:c b-L:c b-C/abb"}));
}

TEST(GrammarExpand, DurationsSplitIntoFrames) {
  NamesHandle names = phoneSet();
  const struct { const char* middle; std::vector<std::pair<int, int>> limits; } cases[] = {
      {"b,30,90", {{10, 30}, {10, 30}, {10, 30}}},
      {"b,40,100", {{10, 30}, {20, 40}, {10, 30}}},
      {"b,10,10", {{5, 5}, {10, 10}, {5, 5}}},  // no state shorter than 5 ms or its minimum
      {".fill,240,900", {{80, 100}, {80, 700}, {80, 100}}},  // a long filler
      {".fill,600,900", {{200, 200}, {200, 700}, {200, 200}}},
  };
  for (const auto& c : cases) {
    CompileError error;
    const std::string pronunciation = std::string("c ") + c.middle + " c";
    GraphHandle g = expand("g = w ;", {{"w", pronunciation.c_str()}}, names.get(), &error);
    ASSERT_NE(g, nullptr) << c.middle << ": " << error.text;
    std::vector<std::pair<int, int>> found;
    for (uint32_t i = 0; i < g->nodeCount; ++i) {
      const std::string name = isState(g.get(), i) ? namesStateName(names.get(), static_cast<uint16_t>(g->nodes[i].textOffset)) : "";
      if (name.rfind("c-", 0) == 0 || name.empty()) continue;
      found.emplace_back(g->nodes[i].minDuration, g->nodes[i].maxDuration);
    }
    EXPECT_EQ(found, c.limits) << c.middle;
  }
}

TEST(GrammarExpand, RefusedPhones) {
  NamesHandle names = phoneSet();
  const struct { const char* pronunciation; int code; std::string message; } cases[] = {
      {"a z a", 8, "Unable to use phoneme with attributes (minDur,maxDur) all zero: z"},
      {"a q", 8, "Unresolved temporary phoneme \"q\""},
      {"a e .garbage,20,40", 15, "Error in applyAcousticModelInPlace(): phn 'e' from 'a' to '.garbage'\n"},
      {".garbage,20,40 b", 15, "Error in applyAcousticModelInPlace(): phn 'b' leftPhn '.garbage'\n"},
  };
  for (const auto& c : cases) {
    CompileError error;
    GraphHandle g = expand("g = w ;", {{"w", c.pronunciation}}, names.get(), &error);
    EXPECT_EQ(g, nullptr) << c.pronunciation;
    EXPECT_EQ(error.code, c.code) << c.pronunciation;
    EXPECT_EQ(error.text, c.message) << c.pronunciation;
  }
  // A phone index beyond the names object the graph is expanded with.
  CompileError error;
  GraphHandle parsed(grammarParse("g = w ;", 0, nullptr, nullptr, &error));
  GraphHandle pronunciation(grammarCompilePronun("a .fill", "w", names.get(), 0, &error));
  GrammarGraph* list[] = {pronunciation.get()};
  GraphHandle g(grammarBuildGraph(parsed.get(), list, 1, 0, 0, &error));
  ASSERT_NE(g, nullptr);
  NamesHandle smaller(buildNames(phoneInventory({"a"})));
  const Names* names1[] = {smaller.get()};
  const uint32_t before = g->nodeCount;
  grammarExpandToStates(g.get(), names1, 1, 0, 320, &error);
  EXPECT_EQ(error.code, 8);
  EXPECT_STREQ(error.text, "Unknown phoneme encountered");
  EXPECT_EQ(g->nodeCount, before);  // the graph is left as it was
}

TEST(GrammarExpand, LoneTwoPartUnitNamesTheNeighbourOfAnUnusableState) {
  constexpr uint16_t kUnusable = 0xfffe;
  const NamesSpec base = phoneSetSpec();
  const auto U = static_cast<uint16_t>(base.units.size());
  const uint16_t b = unitNamed(base, "b"), c = unitNamed(base, "c"), d = unitNamed(base, "d"), e = unitNamed(base, "e");
  // "d" has begin and end tables; "e" is turned into a two-position triphone table, whose
  // first half (right + U * left) holds the begin states and the second half the end states.
  auto twoPositions = [&](UnitSpec& unit) {
    unit.positions = 2;
    unit.triples.resize(size_t{2} * U * U);
  };
  const struct {
    const char* phone;
    std::function<void(NamesSpec&)> spoil;
    std::string message;
  } cases[] = {
      {"d", [&](NamesSpec& s) { s.units[d].begins[b] = kUnusable; }, "Error in expandSingleNode(): phn 'd' from 'b'"},
      {"d", [&](NamesSpec& s) { s.units[d].ends[c] = kUnusable; }, "Error in expandSingleNode(): phn 'd' to 'c'\n"},
      {"e",
       [&](NamesSpec& s) {
         twoPositions(s.units[e]);
         s.units[e].triples[c + size_t{U} * b] = kUnusable;
       },
       "Error in expandSingleNode(): phn 'e' from 'b'"},
      {"e",
       [&](NamesSpec& s) {
         twoPositions(s.units[e]);
         s.units[e].triples[size_t{U} * U + c + size_t{U} * b] = kUnusable;
       },
       "Error in expandSingleNode(): phn 'e' to 'c'\n"},
  };
  for (const auto& c : cases) {
    NamesSpec spec = base;
    c.spoil(spec);
    NamesHandle names(buildNames(spec));
    CompileError error;
    EXPECT_EQ(expand("g = w ;", {{"w", c.phone}}, names.get(), &error), nullptr) << c.message;
    EXPECT_EQ(error.code, 15) << c.message;
    EXPECT_EQ(error.text, c.message);
  }
}

// The order reorderToRemoveRecursion gives the states named (each of the unit its name
// begins with); the error text when it refuses.
std::vector<std::string> orderByName(const Names* names, const std::vector<std::string>& states, CompileError* error) {
  wwgrammar::Graph graph;
  std::vector<uint32_t> indexes;
  for (const std::string& name : states) {
    wwgrammar::Node node;
    node.index = namesIndexOf(names, name.c_str());
    const std::string unit = name.substr(0, name.find('-'));
    while (node.weight < names->unitCount && unit != namesUnitName(names, static_cast<uint16_t>(node.weight)))
      ++node.weight;
    indexes.push_back(graph.size());
    graph.nodes.push_back(node);
  }
  const Names* list[] = {names};
  if (!wwgrammar::reorderToRemoveRecursion(graph, indexes, list, error)) return {error->text};
  std::vector<std::string> out;
  for (uint32_t i : indexes) out.emplace_back(namesStateName(names, static_cast<uint16_t>(graph.nodes[i].index)));
  return out;
}

TEST(GrammarExpand, StatesOfAPhoneAreOrderedByTheirNames) {
  NamesHandle phoneSetA = phoneSet();
  // A triphone table of 13 positions: position 1 must not take the states of 10 to 12.
  NamesSpec spec;
  UnitSpec x;
  x.name = "x";
  x.positions = 13;
  x.triples = {0};
  spec.units = {x};
  spec.states = {"x-S:12", "x-S:10:v", "x-S:1", "x-S:11", "x-S:2"};
  spec.specials = 0;
  NamesHandle thirteen(buildNames(spec));
  const struct {
    const Names* names;
    std::vector<std::string> states, ordered;  // or the error text
    int code = 0;
  } cases[] = {
      // Begin states to the front, end states behind, each group in the order it came.
      {phoneSetA.get(), {"b-R:v", "b-C", "b-L:c", "b-R:c", "b-L:v"}, {"b-L:c", "b-L:v", "b-C", "b-R:v", "b-R:c"}},
      {phoneSetA.get(), {"d-R:c", "d-R:v", "d-L:sil"}, {"d-L:sil", "d-R:c", "d-R:v"}},
      // Position 0, then 1, then 2.
      {phoneSetA.get(),
       {"e-S:2:v", "e-S:1", "e-S:0:c", "e-S:2:c", "e-S:1", "e-S:0:v"},
       {"e-S:0:c", "e-S:0:v", "e-S:1", "e-S:1", "e-S:2:v", "e-S:2:c"}},
      {thirteen.get(), {"x-S:12", "x-S:10:v", "x-S:1", "x-S:11", "x-S:2"},
       {"x-S:1", "x-S:2", "x-S:10:v", "x-S:11", "x-S:12"}},
      // States of two units are no one phone's.
      {phoneSetA.get(), {"a-L:c", "b-C"}, {"internal error in reorderToRemoveRecursion()"}, 15},
  };
  for (const auto& c : cases) {
    CompileError error{};
    EXPECT_EQ(orderByName(c.names, c.states, &error), c.ordered) << c.states[0];
    EXPECT_EQ(error.code, c.code) << c.states[0];
  }
}

TEST(GrammarExpand, InventoriesRefuseNamesTheGrammarLanguageReserves) {
  for (const char* name : {"a;b", "a=b", "a|b", "$a", "a%", "a\\b", "(a", "a]", "<a>", "{a"}) {
    NamesSpec spec;
    std::string why;
    EXPECT_FALSE(parsePhoneSet(std::string("phone ") + name + " centre c 20 150\n", &spec, &why)) << name;
    EXPECT_FALSE(parsePhoneSet(std::string("phone a centre c 20 150\ncategory ") + name + " a 0 0\n", &spec, &why))
        << name;
  }
  NamesSpec spec;
  std::string why;
  EXPECT_TRUE(parsePhoneSet("phone a: centre c 20 150\nphone #b@ centre c 20 150\n", &spec, &why)) << why;
}

TEST(GrammarExpand, BoundaryNodesGiveTheEdgesAContext) {
  // Units a, b, .pau, .garbage, .any, .nota: the boundary unit is 1 + 6 - 3 = 4 (".any"), and
  // its state 1 + 3 real states = 4 (".any").
  NamesHandle names(buildNames(phoneInventory({"a", "b"})));
  const Names* list[] = {names.get()};
  CompileError error;
  GraphHandle parsed(grammarParse("g = w | w w ;", 0, nullptr, nullptr, &error));
  GraphHandle pronunciation(grammarCompilePronun("a b", "w", names.get(), 0, &error));
  GrammarGraph* pronunciations[] = {pronunciation.get()};
  GraphHandle g(grammarBuildGraph(parsed.get(), pronunciations, 1, 0, 0, &error));
  ASSERT_NE(g, nullptr) << error.text;
  const uint32_t phones = g->nodeCount - 1;
  grammarPrepareNodes(g.get(), list, 1);
  ASSERT_EQ(g->nodeCount, phones + 3);
  for (uint32_t k : {phones, phones + 1}) {
    EXPECT_EQ(g->nodes[k].flags, GRAMMAR_FLAG_PHONE);
    EXPECT_EQ(g->nodes[k].textOffset, 4);
    EXPECT_EQ(g->nodes[k].maxDuration, 1);
  }
  EXPECT_EQ(g->nodes[phones].predecessorCount, 1u);  // only the entry reaches the first
  for (uint32_t i = 0; i < phones; ++i) {
    EXPECT_NE(g->nodes[i].predecessors[0], GRAMMAR_ENTRY);
    EXPECT_EQ(std::count(g->nodes[i].successors, g->nodes[i].successors + g->nodes[i].successorCount, g->nodeCount), 0);
  }
  grammarExpandToStates(g.get(), list, 1, 0, 320, &error);
  ASSERT_EQ(error.code, 0) << error.text;
  grammarDropNodes(g.get(), list, 1);
  EXPECT_EQ(stateLanguage(g.get(), names.get()), (std::set<std::string>{"a-C b-C/w", "a-C b-C/w a-C b-C/w"}));
  for (uint32_t i = 0; i < g->nodeCount; ++i) EXPECT_NE(g->nodes[i].textOffset, 4) << i;
}

TEST(GrammarExpand, UnitsMapByNameAcrossNamesObjects) {
  NamesHandle first(buildNames(phoneInventory({"a", "b"})));
  NamesHandle second(buildNames(phoneInventory({"b", "c"})));
  const Names* list[] = {first.get(), second.get()};
  EXPECT_EQ(mapUnitToNames(list, first.get(), 1, second.get()), 0);  // "b"
  EXPECT_EQ(mapUnitToNames(list, first.get(), 0, second.get()), second->pauseUnit);  // no "a"
  EXPECT_EQ(mapUnitToNames(list, first.get(), 0, first.get()), 0);
}

}  // namespace
