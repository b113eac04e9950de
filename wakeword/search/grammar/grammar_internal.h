// The grammar compiler's working form of a graph: the stages edit nodes with plain vectors and
// strings and turn the result into a GrammarGraph (one text pool, heap lists) at their edge.
#ifndef WWE_GRAMMAR_INTERNAL_H
#define WWE_GRAMMAR_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/search/grammar/wwe_grammar.h"

namespace wwgrammar {

constexpr uint32_t kEntry = GRAMMAR_ENTRY;
// List values from here up are no node indexes: the entry, and the word-end codes of the
// graph build (kMarkerBase + label number). Splicing and deleting leave them as they are.
constexpr uint32_t kMarkerBase = 0x80000000u;

// Hostile source can nest brackets or copy variables into one another without end; these
// bounds keep a parse within stack and memory.
constexpr int kMaxNesting = 100;
constexpr size_t kMaxNodes = size_t{1} << 16;
constexpr size_t kMaxTextBytes = size_t{1} << 22;

struct Node {
  std::string text;  // the node's text when flags hold GRAMMAR_FLAG_TEXT
  int32_t index = 0; // textOffset of a node without text (phone index, state id)
  uint16_t minDuration = 0, maxDuration = 0;
  int16_t wordValue = 0, garbage = 0, prior = 0;
  uint16_t durWeight = 0;
  double statistics[3] = {0, 0, 0};
  uint16_t acousticModel = 0, flags = 0;
  int32_t weight = 0;
  std::vector<uint32_t> succ, pred;

  bool hasText() const { return (flags & GRAMMAR_FLAG_TEXT) != 0; }
};

struct Graph {
  bool named = false;
  std::string name;
  std::vector<Node> nodes;

  uint32_t size() const { return static_cast<uint32_t>(nodes.size()); }
  uint32_t exit() const { return size(); }
};

Graph fromC(const GrammarGraph* graph);
GrammarGraph* toC(const Graph& graph);  // texts interned, lists as they stand
// Gives `holder` the contents of `graph`, freeing its old ones (the caller keeps its pointer).
void storeInto(GrammarGraph* holder, const Graph& graph);

// Predecessors: the entry first, then ascending; successors ascending (the exit last).
void sortLists(Node& node);
void sortAll(Graph& graph);
void addUnique(std::vector<uint32_t>& list, uint32_t value);
void removeValue(std::vector<uint32_t>& list, uint32_t value);
bool contains(const std::vector<uint32_t>& list, uint32_t value);

// Deletes node `i`: links to it vanish and higher indexes (the exit too) move down by one.
void eraseNode(Graph& graph, uint32_t i);
// Replaces node `i` by `sub` (see grammarSplice); returns the number of nodes inserted.
uint32_t splice(Graph& graph, uint32_t i, Graph sub);
void addBypass(Graph& graph);
Graph cloneForVariable(const Graph& graph, const std::string& variable, const std::string* tag);
// False with "Empty statement" in `error` when an empty node joins the entry to the exit.
bool removeEmptyNodes(Graph& graph, CompileError* error);
void stripInstancePaths(Graph& graph);
size_t textBytes(const Graph& graph);

// UTF-8 decoding of one character (1 to 6 bytes, overlong forms accepted); 0 when invalid.
int decodeChar(const char* text, size_t available, uint32_t* codePoint);
// Decodes a whole text once: code 2 with the text from the first invalid sequence on; with
// `refuseCommas`, a comma in any form (an overlong one too, which would break the instance
// paths) fails with code 3.
bool checkUtf8(const char* text, size_t size, bool refuseCommas, CompileError* error);
extern const char* const kNoCommasText;
// Standard UTF-8 of 1 to 4 bytes; code points at or above 0x200000 give nothing.
void encodeChar(uint32_t codePoint, std::string& out);
bool isWhitespace(char c);

// The expression parser on a byte range; `depth` counts the brackets around it.
bool parseExpression(const char* text, size_t length, bool allowAngleAndCurly, int depth, Graph* out,
                     CompileError* error);

// Pronunciation stage (grammar_pronun.cpp, grammar_order.cpp).
bool equivalentForward(const Graph& graph, uint32_t a, uint32_t b);
bool equivalentBackward(const Graph& graph, uint32_t a, uint32_t b);
void mergeNodes(Graph& graph, uint32_t keep, uint32_t drop);
// Merges every node i with keepOf[i] != i into keepOf[i] (a node that keeps itself, and of
// lower index) in one renumbering.
void mergeInto(Graph& graph, const std::vector<uint32_t>& keepOf);
void mergeEquivalent(Graph& graph, int which);
void reorderNodes(Graph& graph, int mode);
// First word-end node among a node's successors, or kNoWordEnd.
constexpr uint32_t kNoWordEnd = 0xfffffffdu;
uint32_t firstWordEnd(const Graph& graph, const Node& node);

// Expansion stage (grammar_expand.cpp). Orders the new state nodes of one phone (`states`,
// indexes into `graph`; each node's weight holds its unit) by their state names, so that the
// states entered from before the phone come first: begin states ("-L:") ahead of the rest and
// end states ("-R:") behind, or in a triphone table the states of position 0 ("-S:0"), then 1,
// and so on. Code 15 when the states are not all of one unit.
bool reorderToRemoveRecursion(const Graph& graph, std::vector<uint32_t>& states, const Names* const* namesList,
                              CompileError* error);

// Minimisation (grammar_minimize.cpp).
void determinize(Graph& graph);
void refineBlocks(Graph& graph);
void skipCentreStates(Graph& graph, const Names* const* namesList, uint16_t namesCount);

}  // namespace wwgrammar

#endif
