/*
 * Checks state-graph minimisation and the conversion of state graphs to search models on small
 * graphs linked by hand. A Builder collects nodes in a wwgrammar::Graph, and its build step
 * settles the exit index and hands the result to toC, which gives the C graph that the functions
 * under test take. The minimising functions change that graph in place, so those tests inspect the
 * same handle afterwards. The conversion reads the graph as const and returns a separate
 * SearchModel, or null with a code in the CompileError. Handles free the graphs, names objects and
 * search models through their own free functions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwgrammar;
using namespace wwsearch::testing;

namespace {

struct GraphDeleter {
  void operator()(GrammarGraph* graph) const { grammarFree(graph); }
};
struct NamesDeleter {
  void operator()(Names* names) const { namesFree(names); }
};
struct SearchDeleter {
  void operator()(SearchModel* search) const { searchFree(search); }
};
using GraphHandle = std::unique_ptr<GrammarGraph, GraphDeleter>;
using NamesHandle = std::unique_ptr<Names, NamesDeleter>;
using SearchHandle = std::unique_ptr<SearchModel, SearchDeleter>;

// "a" has begin, centre and end states; "x" one state.
NamesHandle phoneSet() {
  NamesSpec spec;
  std::string why;
  EXPECT_TRUE(parsePhoneSet("phone a decomposed v 30 300\nphone x centre c 30 300\n", &spec, &why)) << why;
  return NamesHandle(buildNames(spec));
}

uint16_t state(const Names* names, const char* name) {
  // A missing name fails the test without stopping it, so the caller goes on with NAMES_NONE.
  const uint16_t s = namesIndexOf(names, name);
  EXPECT_NE(s, NAMES_NONE) << name;
  return s;
}

// A small state-graph builder: state nodes and word-end markers, linked by hand.
struct Builder {
  // Words and states share one numbering, in order of creation. An argument is evaluated before
  // the call, so b.path({1, 2}, b.word("w")) makes the word node 0 and the states nodes 1 and 2.
  // Tests that set fields through g.nodes[...] depend on this.
  Graph g;
  uint32_t add(int32_t stateId) {
    Node node;
    node.index = stateId;
    // At the 10 ms frame that the conversion tests pass, these limits become 3 and 30 frames.
    node.minDuration = 30, node.maxDuration = 300;
    g.nodes.push_back(node);
    return g.size() - 1;
  }
  uint32_t word(const char* text) {
    Node node;
    node.flags = GRAMMAR_FLAG_TEXT;
    node.text = text;
    g.nodes.push_back(node);
    return g.size() - 1;
  }
  void link(uint32_t from, uint32_t to) {
    g.nodes[from].succ.push_back(to);
    g.nodes[to].pred.push_back(from);
  }
  // The entry is not a node, so it shows only in the predecessor list of the state it leads to;
  // the exit likewise shows only in successor lists.
  void entry(uint32_t to) { g.nodes[to].pred.push_back(kEntry); }
  void exit(uint32_t from) { g.nodes[from].succ.push_back(kExitMark); }
  // One path of states from the entry to the exit, ending in `word` when given.
  void path(const std::vector<int32_t>& states, uint32_t wordNode = kNoWord) {
    // Here kNoWord means that no state has been added yet. The list of states must not be empty,
    // because the last state is used as an index after the loop.
    uint32_t last = kNoWord;
    for (int32_t s : states) {
      const uint32_t n = add(s);
      if (last == kNoWord) entry(n);
      else link(last, n);
      last = n;
    }
    exit(last);
    // The word is a further successor beside the exit, and it gets no predecessor entry in return,
    // unlike the states joined by link.
    if (wordNode != kNoWord) g.nodes[last].succ.push_back(wordNode);
  }
  GraphHandle build() {
    // The exit index depends on the number of nodes, so it can be filled in only when all of them
    // exist. Add nothing to the builder after this step, or the stored exits would no longer match
    // the graph.
    for (Node& node : g.nodes)
      for (uint32_t& s : node.succ)
        if (s == kExitMark) s = g.exit();
    return GraphHandle(toC(g));
  }
  // Both marks lie far above the index of a node in these graphs, so they cannot be mistaken for
  // one.
  static constexpr uint32_t kExitMark = 0xfffffff0u, kNoWord = 0xfffffff1u;
};

uint32_t stateNodes(const GrammarGraph* g) {
  // State nodes are those with no flags set; word ends and phone ends carry a flag and are left
  // out.
  uint32_t count = 0;
  for (uint32_t i = 0; i < g->nodeCount; ++i) count += g->nodes[i].flags == 0;
  return count;
}

TEST(GrammarMinimize, MergesSharedPrefixesAndSuffixes) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> paths;
    std::vector<const char*> words;  // one per path; nullptr: none
    uint32_t states;
  } cases[] = {
      {"equal alternatives collapse", {{1, 2, 3}, {1, 2, 3}}, {"w", "w"}, 3},
      {"A B and A C keep one A", {{1, 2}, {1, 3}}, {"w", "w"}, 3},
      {"common suffix merged", {{1, 3}, {2, 3}}, {"w", "w"}, 3},
      {"different words stay apart at the last state", {{1, 2}, {1, 2}}, {"one", "two"}, 3},
  };
  for (const Case& c : cases) {
    Builder b;
    std::vector<uint32_t> words;
    for (const char* w : c.words) {
      // Paths with equal words must share one word node, as last states can be expected to merge
      // only if they end the same word. In the last case "one" and "two" get separate nodes, so
      // {1, 2} twice keeps one state 1 and two states 2, three in all.
      uint32_t found = Builder::kNoWord;
      for (uint32_t i = 0; i < b.g.size(); ++i)
        if (b.g.nodes[i].hasText() && b.g.nodes[i].text == w) found = i;
      words.push_back(found != Builder::kNoWord ? found : b.word(w));
    }
    for (size_t k = 0; k < c.paths.size(); ++k) b.path(c.paths[k], words[k]);
    GraphHandle g = b.build();
    const NamesHandle names = phoneSet();
    const Names* list[] = {names.get()};
    EXPECT_EQ(grammarMinimize(g.get(), list, 1, 1), 1);
    EXPECT_EQ(stateNodes(g.get()), c.states) << c.name;
  }
}

TEST(GrammarMinimize, MergedNodesCarryTheSumOfTheirStatistics) {
  Builder b;
  const uint32_t w = b.word("w");
  b.path({1}, w);
  b.path({1}, w);
  // Node 0 is the shared word, so nodes 1 and 2 are the two equal states. Their sums are 1.5 + 2.0
  // = 3.5 in slot 0 and 0 + 4.0 = 4.0 in slot 2.
  b.g.nodes[1].statistics[0] = 1.5, b.g.nodes[2].statistics[0] = 2.0, b.g.nodes[2].statistics[2] = 4.0;
  GraphHandle g = b.build();
  grammarDeterminize(g.get());
  grammarRefineBlocks(g.get());
  ASSERT_EQ(stateNodes(g.get()), 1u);
  // After merging, the remaining state is expected at index 0, which the word held in the builder.
  EXPECT_DOUBLE_EQ(g->nodes[0].statistics[0], 3.5);
  EXPECT_DOUBLE_EQ(g->nodes[0].statistics[2], 4.0);
}

TEST(GrammarMinimize, CentreStatesAreSkippedInsideAWordOnly) {
  const NamesHandle names = phoneSet();
  const Names* list[] = {names.get()};
  const int32_t x = state(names.get(), "x-C"), begin = state(names.get(), "a-L:c"), centre = state(names.get(), "a-C"),
                end = state(names.get(), "a-R:c");
  for (const int minimise : {0, 1}) {
    // x a x: a's centre may be skipped. a at the grammar's edges (a x a): never.
    Builder inner;
    inner.path({x, begin, centre, end, x}, inner.word("w"));
    GraphHandle g = inner.build();
    grammarMinimize(g.get(), list, 1, minimise);
    bool bypass = false;
    // On a state node textOffset holds the state number. The begin state stands inside the path,
    // so its successors are nodes and can be used as indexes; the exit could not.
    for (uint32_t i = 0; i < g->nodeCount; ++i)
      if (g->nodes[i].flags == 0 && g->nodes[i].textOffset == begin)
        for (uint32_t k = 0; k < g->nodes[i].successorCount; ++k)
          bypass = bypass || g->nodes[g->nodes[i].successors[k]].textOffset == end;
    EXPECT_TRUE(bypass) << "minimise " << minimise;

    Builder edges;
    const uint32_t w = edges.word("w");
    // Each path has one link between its states, then the exit and the word on its last state: 3
    // successors, 6 for both. The paths share neither their first nor their last state, so merging
    // does not lower the sum.
    edges.path({centre, x}, w);
    edges.path({x, centre}, w);
    GraphHandle e = edges.build();
    const uint32_t before = e->nodeCount;
    uint32_t links = 0;
    grammarMinimize(e.get(), list, 1, minimise);
    for (uint32_t i = 0; i < e->nodeCount; ++i) links += e->nodes[i].successorCount;
    EXPECT_EQ(links, 6u) << "no bypass is added at the edges";
    if (!minimise) EXPECT_EQ(e->nodeCount, before) << "minimise 0 merges nothing";
  }
}

TEST(GrammarMinimize, EmptyGraphIsLeftAlone) {
  GraphHandle g(toC(Graph{}));
  EXPECT_EQ(grammarMinimize(g.get(), nullptr, 0, 1), 1);
  EXPECT_EQ(g->nodeCount, 0u);
  // Both functions must accept a null graph; returning at all is the check.
  grammarDeterminize(nullptr);
  grammarRefineBlocks(nullptr);
}

// The caller owns the result, which is null on refusal. The five zeros before the error are the
// confidence statistics, here not supplied.
SearchModel* convert(const GrammarGraph* g, const Names* names, CompileError* error, float svDiff = 0,
                     uint16_t flags = 0x08, int16_t entryBase = 0) {
  const Names* list[] = {names};
  return grammarToSearch(g, list, 1, entryBase, 10.0f, 0, svDiff, nullptr, nullptr, flags, 0, 0, 0, 0, 0, error);
}

TEST(GrammarToSearch, ChainRunsDownwardsWithImplicitLinks) {
  const NamesHandle names = phoneSet();
  Builder b;
  b.path({1, 2, 3}, b.word("w"));
  // The search model numbers the chain backwards: nodes 1, 2 and 3 become states 2, 1 and 0. The
  // garbage value set on node 2 is therefore looked for on state 1.
  b.g.nodes[2].garbage = 100;  // node 0 is the word
  GraphHandle g = b.build();
  CompileError error;
  SearchHandle s(convert(g.get(), names.get(), &error));
  ASSERT_NE(s, nullptr) << error.text;
  char why[256] = "";
  EXPECT_EQ(searchValidate(s.get(), why, sizeof why), 0) << why;
  ASSERT_EQ(s->stateCount, 3u);
  EXPECT_EQ(s->startCount, 1u);
  EXPECT_EQ(s->startStates[0], 2u);
  EXPECT_EQ(s->finalCount, 1u);
  EXPECT_EQ(s->finalStates[0], 0u);
  // An implicit list stands for the neighbour in the numbering: the predecessor of state 1 is
  // state 2 and its successor is state 0. State 0 needs a written list because it must name its
  // word.
  EXPECT_EQ(s->predecessorCount[1], SEARCH_LIST_IMPLICIT);
  EXPECT_EQ(s->predecessorCount[0], SEARCH_LIST_IMPLICIT);
  EXPECT_EQ(s->successorCount[2], SEARCH_LIST_IMPLICIT);
  EXPECT_EQ(s->successorCount[1], SEARCH_LIST_IMPLICIT);
  EXPECT_EQ(s->successorCount[0], 1u) << "the final state lists its word";
  EXPECT_EQ(s->models[s->stateModel[2]].garbageScore, 0);
  EXPECT_EQ(s->models[s->stateModel[1]].garbageScore, -12) << "garbage 100";
  EXPECT_EQ(s->models[s->stateModel[0]].minFrames, 3);
  EXPECT_EQ(s->models[s->stateModel[0]].maxFrames, 30);
  EXPECT_EQ(s->wordCount, 1u);
  EXPECT_STREQ(searchLabel(s.get(), 0), "w");
}

TEST(GrammarToSearch, NotAWordsJoinTheirWordsGroup) {
  const NamesHandle names = phoneSet();
  Builder b;
  b.path({1}, b.word("yes"));
  b.path({2}, b.word("nota#yes"));
  GraphHandle g = b.build();
  CompileError error;
  SearchHandle s(convert(g.get(), names.get(), &error));
  ASSERT_NE(s, nullptr) << error.text;
  ASSERT_EQ(s->wordGroupCount, 2u);
  // Both words carry group 0, the index of "yes", so the prefixed word is tied to the word it
  // negates.
  EXPECT_EQ(s->wordGroups[0], 0u);
  EXPECT_EQ(s->wordGroups[1], 0u);
}

TEST(GrammarToSearch, SpeakerVerificationModeSaturates) {
  const NamesHandle names = phoneSet();
  Builder b;
  b.path({1, 2}, b.word("w"));
  GraphHandle g = b.build();
  struct Case {
    float svDiff;
    int16_t svMode;
  } cases[] = {{-0.5f, -512}, {0.25f, 256}, {100.0f, 32767}, {-100.0f, -32767}};
  for (const Case& c : cases) {
    CompileError error;
    SearchHandle s(convert(g.get(), names.get(), &error, c.svDiff, 0x48));
    ASSERT_NE(s, nullptr) << error.text;
    EXPECT_EQ(s->svMode, c.svMode) << c.svDiff;
    for (uint16_t k = 0; k < s->modelCount; ++k)
      EXPECT_EQ(s->models[k].svOutputIndex, s->outputCount + (c.svMode < 0 ? s->models[k].outputIndex : 0));
  }
}

TEST(GrammarToSearch, RefusesWhatItCannotWrite) {
  const NamesHandle names = phoneSet();
  // One error object serves all the blocks. Each expected code differs from the one before, so a
  // code left over from an earlier refusal cannot pass.
  CompileError error;
  {
    Builder b;
    // No word "no" exists for this one to join, and the message is the full label.
    b.path({1}, b.word("nota#no"));
    GraphHandle g = b.build();
    EXPECT_EQ(convert(g.get(), names.get(), &error), nullptr);
    EXPECT_EQ(error.code, 31);
    EXPECT_STREQ(error.text, "nota#no");
  }
  {
    Builder b;
    const uint32_t n = b.add(1);
    b.exit(n);
    GraphHandle g = b.build();
    EXPECT_EQ(convert(g.get(), names.get(), &error), nullptr);
    EXPECT_EQ(error.code, 11) << "nothing after the entry";
  }
  {
    Builder b;
    b.path({1}, b.word("w"));
    b.path({2}, b.word("v"));
    // Node 3 is the state of the second path, after word 0, state 1 and word 2. Garbage on it is
    // refused under flags 0x18, while the chain test converts a garbage value under 0x08.
    b.g.nodes[3].garbage = 5;
    GraphHandle g = b.build();
    EXPECT_EQ(convert(g.get(), names.get(), &error, 0, 0x18), nullptr);
    EXPECT_EQ(error.code, 34);
    const Names* list[] = {names.get()};
    // Two of the five statistics are non-zero and three are zero, which counts as partial.
    EXPECT_EQ(grammarToSearch(g.get(), list, 1, 0, 10, 0, 0, nullptr, nullptr, 0, 0, 1, 0, 1, 0, &error), nullptr);
    EXPECT_EQ(error.code, 1);
    EXPECT_STREQ(error.text, "Confidence statistics partially supplied");
  }
  {
    Builder b;
    b.path({1}, b.word("w"));
    Node marker;
    marker.flags = GRAMMAR_FLAG_PHONE;
    marker.index = 9999;
    b.g.nodes.push_back(marker);
    b.g.nodes[0].succ.push_back(b.g.size() - 1);
    GraphHandle g = b.build();
    EXPECT_EQ(convert(g.get(), names.get(), &error), nullptr);
    EXPECT_EQ(error.code, 14);
    EXPECT_STREQ(error.text, "markup2");
  }
  {
    // Names objects that disagree on their special states.
    NamesSpec spec;
    std::string why;
    ASSERT_TRUE(parsePhoneSet("phone x centre c 30 300\n", &spec, &why));
    spec.states.pop_back();
    spec.specials = 2;
    NamesHandle other(buildNames(spec));
    Builder b;
    b.path({1}, b.word("w"));
    GraphHandle g = b.build();
    const Names* list[] = {names.get(), other.get()};
    EXPECT_EQ(grammarToSearch(g.get(), list, 2, 0, 10, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, &error), nullptr);
    EXPECT_EQ(error.code, 17);
    EXPECT_STREQ(error.text, "1");
  }
  {
    // A hub with more successors than a 16-bit count can say.
    Builder b;
    const uint32_t hub = b.add(1);
    b.entry(hub);
    // This gives the hub 65535 successors and the graph 65536 states.
    for (uint32_t k = 0; k < 0xffff; ++k) {
      const uint32_t n = b.add(2);
      b.link(hub, n);
      b.exit(n);
    }
    GraphHandle g = b.build();
    EXPECT_EQ(convert(g.get(), names.get(), &error), nullptr);
    EXPECT_EQ(error.code, 16);
  }
}

TEST(GrammarToSearch, TrimmedCloneKeepsWordsOnFinalStatesOnly) {
  const NamesHandle names = phoneSet();
  Builder b;
  const uint32_t w = b.word("w");
  b.path({1, 2}, w);
  // Node 1 is the first state, which now lists both the next state and the word.
  b.g.nodes[1].succ.push_back(w);  // a word that ends early, on a state that is not final
  GraphHandle g = b.build();
  CompileError error;
  SearchHandle s(convert(g.get(), names.get(), &error));
  ASSERT_NE(s, nullptr) << error.text;
  SearchHandle t(searchCloneTrimmed(s.get(), "trimmed"));
  char why[256] = "";
  ASSERT_EQ(searchValidate(t.get(), why, sizeof why), 0) << why;
  for (uint32_t i = 0; i < t->stateCount; ++i) {
    const bool final = i == t->finalStates[0];
    uint32_t words = 0;
    if (t->successorCount[i] != SEARCH_LIST_IMPLICIT) {
      // A state's written predecessors come first in its stretch of transitions and its successors
      // follow; an implicit predecessor list takes no room. With start 10 and one written
      // predecessor, the successors begin at 11. Entries of stateCount or more are words, not
      // states.
      const uint32_t begin = (t->transitionIndex[i] & SEARCH_TRANSITION_START_MASK) +
                             (t->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? 0 : t->predecessorCount[i]);
      for (uint32_t k = 0; k < t->successorCount[i]; ++k) words += t->transitions[begin + k] >= t->stateCount;
    }
    EXPECT_EQ(words, final ? 1u : 0u) << i;
  }
  EXPECT_STREQ(searchLabel(t.get(), 0), "trimmed");
  // The third argument is a prefix put before the text. The clone held one label until here, so
  // the new one gets index 1.
  searchAddLabel(t.get(), "b", "nota#");
  EXPECT_EQ(t->labelCount, 2u);
  EXPECT_STREQ(searchLabel(t.get(), 1), "nota#b");
}

}  // namespace
