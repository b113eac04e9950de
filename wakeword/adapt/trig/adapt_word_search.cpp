// One-word searches of enrollments: a word and its pronunciation compiled through the grammar
// compiler into a search model and a FastSearch, and a debug listing of grammar graphs.

#include <cmath>
#include <cstdio>
#include <string>

#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Turns one word and its pronunciation into a search by way of grammar graphs: the word becomes a
// one-statement grammar, the pronunciation a phone graph, and the two are joined, expanded to
// states and converted to a SearchModel. compileWordFastSearch runs that same path and then builds
// a FastSearch from the model. Both free what their output pointers hold before building, so these
// must start as null or as an object the caller owns. A separate function prints a graph and
// checks its links.
constexpr uint16_t kSearchFlagsVerify = SEARCH_SV_OUTPUTS_AFTER | SEARCH_FINAL_SHORT_PENALTY;  // 72
constexpr uint16_t kSearchFlagsPlain = SEARCH_FINAL_SHORT_PENALTY;                             // 8
constexpr uint16_t kFastSearchResultFlags = RESULT_PHONES | RESULT_STATES | RESULT_STATE_LEVEL;  // 7

// Owns one grammar graph and frees it on every way out of compileWordSearch, including the early
// error returns. Copying is disabled because two holders would free the same graph.
struct Graph {
  GrammarGraph* g = nullptr;
  Graph() = default;
  explicit Graph(GrammarGraph* graph) : g(graph) {}
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph() { grammarFree(g); }
};

// Reports the compiler's own message if there is one and a general text otherwise. Every compile
// step that fails ends in the same return code.
int compileFailure(AdaptObject* adapt, const CompileError& error) {
  adaptError(adapt, error.text[0] != '\0' ? error.text : "Error when translating graph");
  return ADAPT_ERROR_INTERNAL;
}

// The one-statement grammar of the word. Only a word grammarIsPlainWord accepted gets here, so
// it cannot add statements or attributes of its own.
std::string wordGrammar(const char* word, int32_t prior, int32_t garbage, int32_t durWeight) {
  // Word hello with prior 0, garbage 5 and durWeight 10 gives "force = hello ; prior: $force 0;
  // garbage: $force 5; durW: $force 10;". The numeric part has 51 fixed characters and three
  // numbers of at most 11, so it fits in 96 bytes with its NUL.
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " ; prior: $force %d; garbage: $force %d; durW: $force %d;",
                static_cast<int>(prior), static_cast<int>(garbage), static_cast<int>(durWeight));
  return std::string("force = ") + word + numbers;
}

// The first matching flag wins, so a node with both the text and phone flags is listed as a word.
// A node with none of the three is a state.
const char* nodeKind(uint16_t flags) {
  if (flags & GRAMMAR_FLAG_TEXT) return "word";
  if (flags & GRAMMAR_FLAG_PHONE) return "phone";
  if (flags & GRAMMAR_FLAG_EMPTY) return "empty";
  return "state";
}

}  // namespace

extern "C" {

// Past the check of out itself, any failure leaves *out null, since the new model is stored only
// after the last step has succeeded. The caller then owns it.
int compileWordSearch(AdaptObject* adapt, const char* word, const char* pronunciation, const Names* names,
                      int32_t svDiff, float frameSizeMs, int32_t prior, int32_t garbage, int32_t durWeight,
                      SearchModel** out, int minimise, int prepare) {
  if (out == nullptr) {
    adaptError(adapt, "called compileWordSearch() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  searchFree(*out);
  *out = nullptr;
  // The negated comparison also rejects NaN. The frame size is passed on as a 16-bit number in
  // 1/32 ms, so 10 ms becomes 320 and anything above about 2047.97 ms would not fit.
  if (word == nullptr || pronunciation == nullptr || names == nullptr || !(frameSizeMs > 0.0f) ||
      frameSizeMs * 32.0f > 65535.0f) {
    adaptError(adapt, "called compileWordSearch() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  CompileError error;
  compileErrorClear(&error);
  // Must come before wordGrammar, which puts the word into the grammar text unchanged.
  if (!grammarIsPlainWord(word, &error)) return compileFailure(adapt, error);
  const std::string text = wordGrammar(word, prior, garbage, durWeight);
  Graph grammar(grammarParse(text.c_str(), 0, nullptr, nullptr, &error));
  if (grammar.g == nullptr) return compileFailure(adapt, error);

  Graph phones(grammarCompilePronun(pronunciation, word, names, 0, &error));
  Graph built;
  // When the pronunciation fails to compile, this step is skipped and built stays empty, so one
  // check below handles both failures and error still holds the first cause.
  if (phones.g != nullptr) built.g = grammarBuildGraph(grammar.g, &phones.g, 1, 0, 0, &error);
  if (built.g == nullptr) {
    if (adapt != nullptr && adapt->verbosity >= 1) {
      std::printf("Error when compiling word '%s', pronun '%s'\n", word, pronunciation);
      std::printf("Error message = '%s'\n", error.text);
    }
    return compileFailure(adapt, error);
  }
  const Names* list[] = {names};
  // Preparing nodes before the expansion and dropping nodes after it are a pair under the same
  // switch; keep them on either side of grammarExpandToStates.
  if (prepare) grammarPrepareNodes(built.g, list, 1);
  grammarExpandToStates(built.g, list, 1, 0, static_cast<uint16_t>(frameSizeMs * 32.0f), &error);
  // The expansion's result is not returned but judged by error.code, which is why error is cleared
  // before the first step.
  if (error.code != 0) return compileFailure(adapt, error);
  if (prepare) grammarDropNodes(built.g, list, 1);
  if (minimise) grammarMinimize(built.g, list, 1, 1);

  // An svDiff of 0 already selects the verify flags; only a negative value, such as the -1 from
  // compileWordFastSearch, selects the plain ones.
  const uint16_t flags = svDiff >= 0 ? kSearchFlagsVerify : kSearchFlagsPlain;
  if (adapt != nullptr && adapt->verbosity > 2) {
    std::printf(
        "Creating search for UDT: prior %d, garbage %d, durWeight %d, framesz %.2f, cross 0, wsPrior 0, svDiff %d\n",
        static_cast<int>(prior), static_cast<int>(garbage), static_cast<int>(durWeight), frameSizeMs,
        static_cast<int>(svDiff));
  }
  SearchModel* search = grammarToSearch(built.g, list, 1, 0, frameSizeMs, 0, static_cast<float>(svDiff), nullptr,
                                        nullptr, flags, 0, 0, 0, 0, 0, &error);
  if (search == nullptr) return compileFailure(adapt, error);
  *out = search;
  return 0;
}

// Delivers both objects or neither: on failure past the pointer check, *outSearch and *outFast are
// both null. On success the caller owns the two of them. The model is compiled with svDiff -1 and
// prior 0, so it gets the plain search flags.
int compileWordFastSearch(AdaptObject* adapt, const char* word, const char* pronunciation, const Names* names,
                          float frameSizeMs, int32_t shortPenalty, int32_t longPenalty, int32_t garbage,
                          int32_t durWeight, SearchModel** outSearch, FastSearch** outFast, int32_t wordDelayMs,
                          int minimise, int prepare) {
  if (outSearch == nullptr || outFast == nullptr) {
    adaptError(adapt, "called compileWordFastSearch() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  // The old FastSearch is released here, ahead of the old model, which compileWordSearch frees
  // further down.
  fastSearchFree(*outFast);
  *outFast = nullptr;
  // Penalties come in as logarithms in steps of 1/32 and are passed on as factors: 0 gives 1, 32
  // gives about 2.72 and -32 about 0.37.
  const float shortP = std::exp(static_cast<float>(shortPenalty) / 32.0f);
  const float longP = std::exp(static_cast<float>(longPenalty) / 32.0f);
  int rc = compileWordSearch(adapt, word, pronunciation, names, -1, frameSizeMs, 0, garbage, durWeight, outSearch,
                             minimise, prepare);
  if (rc != 0) return rc;
  // The fast search is set up for a single word, so a model with any other number of names is
  // refused.
  if ((*outSearch)->namesCount != 1) {
    adaptError(adapt, "fastSearchC->NNN != 1, not calling initFastSearch()");
    rc = ADAPT_ERROR_NO_SEARCH_NAMES;
  } else {
    const Names* list[] = {names};
    *outFast = initFastSearch(*outSearch, list, kFastSearchResultFlags, 0, 1.0f, 1000.0f, 1000.0f, shortP, longP,
                              wordDelayMs, 0);
    if (*outFast == nullptr) {
      adaptError(adapt, "Error in init fast search");
      rc = ADAPT_ERROR_INTERNAL;
    }
  }
  // Reached with a finished model but no FastSearch, so the model is freed here to keep the caller
  // from getting half a result.
  if (rc != 0) {
    searchFree(*outSearch);
    *outSearch = nullptr;
  }
  return rc;
}

// Prints each node with its values and links, then checks those links from both ends. It only
// reads the graph, and a null graph is allowed.
void grammarDump(const GrammarGraph* graph) {
  if (graph == nullptr) {
    std::printf("grammar graph: none\n");
    return;
  }
  const char* name = grammarName(graph);
  std::printf("grammar graph '%s': %u nodes\n", name != nullptr ? name : "", graph->nodeCount);
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    const GrammarNode& node = graph->nodes[i];
    // Only word and empty nodes have their text looked up; for other nodes, or when there is no
    // text, the raw textOffset is printed as a number.
    const char* text = (node.flags & (GRAMMAR_FLAG_TEXT | GRAMMAR_FLAG_EMPTY)) ? grammarNodeText(graph, i) : nullptr;
    std::printf("node %u: %s", i, nodeKind(node.flags));
    if (text != nullptr) std::printf(" '%s'", text);
    else std::printf(" %d", static_cast<int>(node.textOffset));
    std::printf(" model %u dur %u..%u prior %d garbage %d durW %u\n", node.acousticModel, node.minDuration,
                node.maxDuration, node.prior, node.garbage, node.durWeight);
    std::printf("  successors:");
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      // A successor equal to nodeCount is the exit, not a node: in a graph of 5 nodes, successor 5
      // prints as exit.
      if (s == graph->nodeCount) std::printf(" exit");
      else std::printf(" %u", s);
    }
    std::printf("\n  predecessors:");
    for (uint32_t k = 0; k < node.predecessorCount; ++k) {
      const uint32_t p = node.predecessors[k];
      if (p == GRAMMAR_ENTRY) std::printf(" entry");
      else std::printf(" %u", p);
    }
    std::printf("\n");
    // A link is expected on both of its ends.
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      // The exit has no node record, so it must be skipped before nodes is indexed.
      if (s >= graph->nodeCount) continue;
      const GrammarNode& next = graph->nodes[s];
      bool found = false;
      for (uint32_t q = 0; q < next.predecessorCount && !found; ++q) found = next.predecessors[q] == i;
      // If node 2 lists 3 but node 3 does not list 2 back, a warning appears under node 2, unless
      // node 3 is a word or phone node. The predecessor check below makes no such exception.
      if (!found && !(next.flags & (GRAMMAR_FLAG_TEXT | GRAMMAR_FLAG_PHONE)))
        std::printf("  warning: node %u lists %u as successor, but %u does not list %u\n", i, s, s, i);
    }
    for (uint32_t k = 0; k < node.predecessorCount; ++k) {
      const uint32_t p = node.predecessors[k];
      // The entry marker is not a node index either, and has no successor list to compare with.
      if (p == GRAMMAR_ENTRY || p >= graph->nodeCount) continue;
      const GrammarNode& before = graph->nodes[p];
      bool found = false;
      for (uint32_t q = 0; q < before.successorCount && !found; ++q) found = before.successors[q] == i;
      if (!found) std::printf("  warning: node %u lists %u as predecessor, but %u does not list %u\n", i, p, p, i);
    }
  }
}

}  // extern "C"
