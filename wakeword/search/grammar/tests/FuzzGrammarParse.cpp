// libFuzzer entry: grammar source and pronunciation text on hostile bytes. A graph that comes
// back must hold consistent lists; any failure must leave a code and no leak.
//
// The first byte picks the mode: bit 0 clear, grammarParse (bit 1 keeps the instance paths);
// 1, one expression and its empty nodes; 3, a pronunciation of the word "w" over a small
// inventory, then the phone graph of the grammar "g = w | < w > ;".

#include <cstdint>
#include <cstring>
#include <string>

#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

void checkGraph(const GrammarGraph* g) {
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    for (uint32_t k = 0; k < node.successorCount; ++k)
      if (node.successors[k] > g->nodeCount) __builtin_trap();
    for (uint32_t k = 0; k < node.predecessorCount; ++k)
      if (node.predecessors[k] != GRAMMAR_ENTRY && node.predecessors[k] >= g->nodeCount) __builtin_trap();
    if ((node.flags & GRAMMAR_FLAG_TEXT) != 0 && grammarNodeText(g, i) == nullptr) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CompileError error;
  if ((data[0] & 1) == 0) {
    GrammarWidOrder* order = nullptr;
    GrammarPhonologyList* phonology = nullptr;
    GrammarGraph* g = grammarParse(text.c_str(), data[0] & 2, &order, &phonology, &error);
    if (g == nullptr && error.code == 0) __builtin_trap();
    if (g != nullptr) checkGraph(g);
    grammarFree(g);
    grammarWidOrderFree(order);
    grammarPhonologyListFree(phonology);
  } else if ((data[0] & 3) == 3) {
    static Names* names = [] {
      wwsearch::testing::NamesSpec spec = wwsearch::testing::phoneInventory({"a", "b", "h", "e", "l", "o"});
      spec.categories.push_back({"x", 0, 20, 90});
      return wwsearch::testing::buildNames(spec);
    }();
    GrammarGraph* p = grammarCompilePronun(text.c_str(), "w", names, 0, &error);
    if (p == nullptr && error.code == 0) __builtin_trap();
    if (p != nullptr) {
      checkGraph(p);
      GrammarGraph* grammar = grammarParse("g = w | < w > ;", 0, nullptr, nullptr, &error);
      GrammarGraph* built = grammarBuildGraph(grammar, &p, 1, 0, 0, &error);
      if (built == nullptr) __builtin_trap();
      checkGraph(built);
      grammarFree(built);
      grammarFree(grammar);
    }
    grammarFree(p);
  } else {
    GrammarGraph* g = grammarParseExpression(text.data(), text.size(), "w", data[0] & 2, &error);
    if (g == nullptr && error.code == 0) __builtin_trap();
    if (g != nullptr) {
      checkGraph(g);
      g = grammarRemoveEmptyNodes(g, &error);
      if (g != nullptr) checkGraph(g);
    }
    grammarFree(g);
  }
  return 0;
}
