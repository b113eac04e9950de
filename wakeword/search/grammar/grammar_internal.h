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

// Hostile source can nest brackets or copy variables into one another without end; these
// bounds keep a parse within stack and memory.
constexpr int kMaxNesting = 100;
constexpr size_t kMaxNodes = size_t{1} << 19;
constexpr size_t kMaxTextBytes = size_t{1} << 25;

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
// Standard UTF-8 of 1 to 4 bytes; code points at or above 0x200000 give nothing.
void encodeChar(uint32_t codePoint, std::string& out);
bool isWhitespace(char c);

// The expression parser on a byte range; `depth` counts the brackets around it.
bool parseExpression(const char* text, size_t length, bool allowAngleAndCurly, int depth, Graph* out,
                     CompileError* error);

}  // namespace wwgrammar

#endif
