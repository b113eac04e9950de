// Grammar graphs: the heap form and the working form, list helpers, splicing, variable copies,
// empty-node removal, instance paths and UTF-8.

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/search_internal.h"

namespace wwgrammar {
namespace {

// Edits grammar graphs and converts between the flat heap form that C callers hold and a working
// form built on vectors and strings. An edit behind the C interface typically unpacks with fromC,
// changes the working copy and packs it again with toC, which rebuilds the text pool and the edge
// arrays. Edges are stored at both ends: kEntry in a predecessor list stands for the start, and
// the node count in a successor list stands for the exit. Adding or removing a node therefore
// means renumbering both lists of the other nodes, exit included. Some C functions refill the
// caller's holder, while others free their input and return a new graph.
template <typename T>
T* heapCopy(const std::vector<T>& values) {
  return wwsearch::copyArray(values.data(), values.size());
}

// The value fields both forms of a node share.
template <typename From, typename To>
void copyValues(const From& from, To& to) {
  to.minDuration = from.minDuration;
  to.maxDuration = from.maxDuration;
  to.wordValue = from.wordValue;
  to.garbage = from.garbage;
  to.prior = from.prior;
  to.durWeight = from.durWeight;
  std::copy(from.statistics, from.statistics + 3, to.statistics);
  to.acousticModel = from.acousticModel;
  to.flags = from.flags;
  to.weight = from.weight;
}

// Entry (-1) before every node index.
bool predecessorBefore(uint32_t a, uint32_t b) { return a + 1 < b + 1; }

// Only adjacent duplicates go, so the list has to be sorted first.
void dedupe(std::vector<uint32_t>& list) { list.erase(std::unique(list.begin(), list.end()), list.end()); }

// Interning of node texts: one copy per distinct text, found through a multiplicative hash.
uint32_t textHash(const std::string& text) {
  // Unsigned arithmetic wraps, so long texts are fine. "ab" gives 1 * 179 + 97 = 276, then 276 *
  // 179 + 98 = 49502.
  uint32_t h = 1;
  for (unsigned char byte : text) h = h * 179 + byte;
  return h;
}

}  // namespace

// Predecessors need their own order because kEntry is the largest unsigned value: adding 1 wraps
// it to 0, which puts the entry first. Sorting also makes duplicates adjacent for dedupe.
void sortLists(Node& node) {
  std::sort(node.pred.begin(), node.pred.end(), predecessorBefore);
  dedupe(node.pred);
  std::sort(node.succ.begin(), node.succ.end());
  dedupe(node.succ);
}

void sortAll(Graph& graph) {
  for (Node& node : graph.nodes) sortLists(node);
}

// Keeps a list free of repeats without needing it sorted; the new value goes at the end, so order
// has to be restored afterwards with sortLists.
void addUnique(std::vector<uint32_t>& list, uint32_t value) {
  if (!contains(list, value)) list.push_back(value);
}

void removeValue(std::vector<uint32_t>& list, uint32_t value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

bool contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Strings and lists are copied out, so the heap graph may be freed as soon as this returns. A null
// graph gives an empty, unnamed one.
Graph fromC(const GrammarGraph* graph) {
  Graph out;
  if (graph == nullptr) return out;
  out.named = graph->nameOffset >= 0;
  if (out.named) out.name = graph->text + graph->nameOffset;
  out.nodes.resize(graph->nodeCount);
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    const GrammarNode& from = graph->nodes[i];
    Node& to = out.nodes[i];
    // The flags have to be copied before hasText is asked below.
    copyValues(from, to);
    // textOffset has two uses: an offset into the pool for a node with text, otherwise a plain
    // number that is carried in index.
    if (to.hasText() && from.textOffset >= 0) to.text = graph->text + from.textOffset;
    else to.index = from.textOffset;
    to.succ.assign(from.successors, from.successors + from.successorCount);
    to.pred.assign(from.predecessors, from.predecessors + from.predecessorCount);
  }
  return out;
}

// The caller owns the result and releases it with grammarFree. The input is left unchanged.
GrammarGraph* toC(const Graph& graph) {
  std::string pool;
  auto* out = static_cast<GrammarGraph*>(memAlloc(sizeof(GrammarGraph)));
  std::memset(out, 0, sizeof *out);
  out->nameOffset = -1;
  // The name has to enter the pool before any node text, because its offset is fixed at 0. It is
  // not entered in the buckets, so a node with the same text gets its own copy.
  if (graph.named) {
    out->nameOffset = 0;
    pool.append(graph.name).push_back('\0');
  }
  std::unordered_map<uint32_t, std::vector<int32_t>> buckets;
  auto intern = [&](const std::string& text) {
    std::vector<int32_t>& bucket = buckets[textHash(text)];
    // Different texts can share a hash, so the strings themselves decide. With the name "ab" and
    // two nodes "cd", the pool is 6 bytes long and both nodes get offset 3.
    for (int32_t offset : bucket)
      if (std::strcmp(pool.c_str() + offset, text.c_str()) == 0) return offset;
    const auto offset = static_cast<int32_t>(pool.size());
    pool.append(text).push_back('\0');
    bucket.push_back(offset);
    return offset;
  };
  out->nodeCount = graph.size();
  // A graph without nodes keeps the null array pointer left by the memset.
  if (out->nodeCount > 0) {
    out->nodes = static_cast<GrammarNode*>(memAlloc(sizeof(GrammarNode) * out->nodeCount));
    std::memset(out->nodes, 0, sizeof(GrammarNode) * out->nodeCount);
  }
  for (uint32_t i = 0; i < out->nodeCount; ++i) {
    const Node& from = graph.nodes[i];
    GrammarNode& to = out->nodes[i];
    copyValues(from, to);
    to.textOffset = from.hasText() ? intern(from.text) : from.index;
    to.successorCount = static_cast<uint32_t>(from.succ.size());
    to.successors = heapCopy(from.succ);
    to.predecessorCount = static_cast<uint32_t>(from.pred.size());
    to.predecessors = heapCopy(from.pred);
  }
  // The size counts the terminator of each stored string but not the extra one added below, which
  // keeps text a valid string even when the pool is empty.
  out->textSize = static_cast<uint32_t>(pool.size());
  out->text = static_cast<char*>(memAlloc(pool.size() + 1));
  std::memcpy(out->text, pool.data(), pool.size());
  out->text[pool.size()] = '\0';
  return out;
}

// Drops the node together with the edges to it; its neighbours are not joined, so a caller that
// wants to keep the path must link them first.
void eraseNode(Graph& graph, uint32_t i) {
  graph.nodes.erase(graph.nodes.begin() + i);
  auto renumber = [i](std::vector<uint32_t>& list) {
    removeValue(list, i);
    // Marker values such as kEntry are not indices and stay as they are. The exit moves too:
    // erasing node 1 of 4 turns 2 into 1 and exit 4 into 3.
    for (uint32_t& v : list)
      if (v < kMarkerBase && v > i) --v;
  };
  for (Node& node : graph.nodes) {
    renumber(node.succ);
    renumber(node.pred);
  }
}

// Replaces node i by the whole of sub and returns how many nodes went in, so a caller can step
// past them. Only the edges of the old node survive; its text and values are dropped. An empty sub
// just erases the node and leaves its neighbours unconnected.
uint32_t splice(Graph& graph, uint32_t i, Graph sub) {
  const uint32_t n = sub.size();
  if (n == 0) {
    eraseNode(graph, i);
    return 0;
  }
  // Edges into node i will lead to each of the starts, and edges out of it will leave from each of
  // the ends. A node of sub can be both.
  std::vector<uint32_t> starts, ends;  // positions in the spliced graph
  for (uint32_t k = 0; k < n; ++k) {
    if (contains(sub.nodes[k].pred, kEntry)) starts.push_back(i + k);
    if (contains(sub.nodes[k].succ, n)) ends.push_back(i + k);
  }
  // An outer index after the splice; `self` is what a reference to node i becomes.
  auto mapOuter = [&](std::vector<uint32_t>& list, const std::vector<uint32_t>& self) {
    std::vector<uint32_t> mapped;
    for (uint32_t v : list) {
      // With i = 1 and n = 2 in a graph of 3 nodes, a reference to node 2 becomes 3 and the exit 3
      // becomes 4, while a reference to node 1 becomes the list in self.
      if (v == i) mapped.insert(mapped.end(), self.begin(), self.end());
      else mapped.push_back(v < kMarkerBase && v > i ? v + n - 1 : v);
    }
    list.swap(mapped);
  };
  // The old node's lists are taken out first because the nodes of sub inherit them below. They
  // must be mapped to the new numbering before that.
  Node old = std::move(graph.nodes[i]);
  for (Node& node : graph.nodes) {
    mapOuter(node.succ, starts);
    mapOuter(node.pred, ends);
  }
  // If the node looped to itself, its own index turns into the starts here and into the ends
  // below, so the loop now runs around the whole inserted group.
  mapOuter(old.succ, starts);
  mapOuter(old.pred, ends);
  for (Node& node : sub.nodes) {
    std::vector<uint32_t> succ, pred;
    for (uint32_t v : node.succ) {
      // The exit of sub is replaced by whatever followed the old node. Inner indices only shift by
      // i.
      if (v == n) succ.insert(succ.end(), old.succ.begin(), old.succ.end());
      else succ.push_back(v < kMarkerBase ? v + i : v);
    }
    for (uint32_t v : node.pred) {
      if (v == kEntry) pred.insert(pred.end(), old.pred.begin(), old.pred.end());
      else pred.push_back(v + i);
    }
    node.succ.swap(succ);
    node.pred.swap(pred);
  }
  graph.nodes.erase(graph.nodes.begin() + i);
  graph.nodes.insert(graph.nodes.begin() + i, std::make_move_iterator(sub.nodes.begin()),
                     std::make_move_iterator(sub.nodes.end()));
  // Merging inherited edges with inner ones can leave lists unordered or with repeats, which this
  // cleans up.
  sortAll(graph);
  return n;
}

// Adds an empty node that leads from entry straight to exit, which makes the whole graph optional.
// In a graph of one node, that node's exit edge changes from 1 to 2, and the bypass becomes node 1
// with successor 2.
void addBypass(Graph& graph) {
  Node bypass;
  bypass.flags = GRAMMAR_FLAG_EMPTY;
  bypass.pred.push_back(kEntry);
  // The old exit number is about to become the index of the new node. Without the shift, the
  // former last nodes would run into the bypass.
  const uint32_t oldExit = graph.exit();
  for (Node& node : graph.nodes)
    for (uint32_t& v : node.succ)
      if (v == oldExit) ++v;  // the exit moves behind the new node
  bypass.succ.push_back(oldExit + 1);
  graph.nodes.push_back(bypass);
}

// A null tag leaves the word as it is, while an empty one writes "%%". With tag "x" and variable
// "v", "word%old,a" becomes "word%x,a,v": the earlier tag is replaced and the path grows at its
// end.
Graph cloneForVariable(const Graph& graph, const std::string& variable, const std::string* tag) {
  Graph copy = graph;
  for (Node& node : copy.nodes) {
    if (!node.hasText()) continue;
    if (tag != nullptr) {
      // The tag goes on the word; the instance path behind it stays whole.
      const size_t wordEnd = node.text.find_first_of("%,");
      const size_t pathStart = node.text.find(',');
      const std::string path = pathStart == std::string::npos ? "" : node.text.substr(pathStart);
      node.text = node.text.substr(0, wordEnd) + (tag->empty() ? "%%" : "%" + *tag) + path;
    }
    node.text += "," + variable;
  }
  return copy;
}

// Links the predecessors of an empty node directly to its successors, then erases it. On failure
// the graph has possibly been changed in part already.
bool removeEmptyNodes(Graph& graph, CompileError* error) {
  for (uint32_t i = 0; i < graph.size();) {
    Node& node = graph.nodes[i];
    if ((node.flags & GRAMMAR_FLAG_EMPTY) == 0) {
      ++i;
      continue;
    }
    // Such a node would let the statement match nothing at all. Two empty nodes in a row are
    // caught as well, since removing the first passes its entry edge on to the second.
    if (contains(node.pred, kEntry) && contains(node.succ, graph.exit())) {
      compileErrorSet(error, 3, "Empty statement");
      return false;
    }
    const std::vector<uint32_t> pred = node.pred, succ = node.succ;
    for (uint32_t p : pred) {
      if (p == i) continue;
      for (uint32_t s : succ) {
        if (s == i) continue;
        // Entry and exit are not nodes and have no lists, so an edge touching them is recorded at
        // the other end only.
        if (p != kEntry) addUnique(graph.nodes[p].succ, s);
        if (s != graph.exit()) addUnique(graph.nodes[s].pred, p);
      }
    }
    // The next node moves into position i, so the index must not advance here.
    eraseNode(graph, i);
  }
  sortAll(graph);
  return true;
}

void stripInstancePaths(Graph& graph) {
  for (Node& node : graph.nodes)
    if (node.hasText()) node.text = node.text.substr(0, node.text.find(','));
}

// Counts repeated texts each time and leaves out terminators, so it can differ from the pool size
// that toC produces.
size_t textBytes(const Graph& graph) {
  size_t bytes = graph.name.size();
  for (const Node& node : graph.nodes) bytes += node.text.size();
  return bytes;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the number of bytes used, 1 to 6, or 0 when nothing is available or the byte pattern is
// wrong; codePoint is then left untouched. The bytes C3 A9 give 3 from the lead, then (3 << 6) |
// 0x29 = 0xE9.
int decodeChar(const char* text, size_t available, uint32_t* codePoint) {
  if (available == 0) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  int length;
  uint32_t value;
  if (lead < 0x80) length = 1, value = lead;
  else if (lead >= 0xc0 && lead <= 0xdf) length = 2, value = lead & 0x1f;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, value = lead & 0x0f;
  else if (lead >= 0xf0 && lead <= 0xf7) length = 4, value = lead & 0x07;
  else if (lead >= 0xf8 && lead <= 0xfb) length = 5, value = lead & 0x03;
  else if (lead >= 0xfc && lead <= 0xfd) length = 6, value = lead & 0x01;
  else return 0;
  // A sequence cut off by the end of the text fails here, before any byte beyond it is read.
  if (static_cast<size_t>(length) > available) return 0;
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if (next < 0x80 || next > 0xbf) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  if (codePoint != nullptr) *codePoint = value;
  return length;
}

const char* const kNoCommasText = "Commas are not allowed in grammar definitions";

// Commas can be refused because node texts use them to separate the word from its instance path.
// Bad encoding gives code 2, a comma code 3.
bool checkUtf8(const char* text, size_t size, bool refuseCommas, CompileError* error) {
  for (size_t at = 0; at < size;) {
    uint32_t c = 0;
    const int length = decodeChar(text + at, size - at, &c);
    if (length == 0) {
      // The message is the rest of the text from the bad byte on, printed up to a terminator, so
      // size alone does not bound it.
      compileErrorSet(error, 2, "%s", text + at);
      return false;
    }
    if (refuseCommas && c == ',') {
      compileErrorSet(error, 3, "%s", kNoCommasText);
      return false;
    }
    at += static_cast<size_t>(length);
  }
  return true;
}

// Appends one to four bytes; a value of 0x200000 or more appends nothing. 0x20AC becomes E2 82 AC.
void encodeChar(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x200000) {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace wwgrammar

using namespace wwgrammar;

namespace {

// Leaves the holder itself allocated, so that moveInto can fill it again. The edge lists go first,
// as they are reached through the node array.
void freeContents(GrammarGraph* graph) {
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    memFree(graph->nodes[i].successors);
    memFree(graph->nodes[i].predecessors);
  }
  memFree(graph->nodes);
  memFree(graph->text);
}

// The caller keeps its pointer: the new contents move into the old holder.
void moveInto(GrammarGraph* holder, GrammarGraph* result) {
  freeContents(holder);
  *holder = *result;
  // Only the shell is freed; its arrays now belong to the holder.
  memFree(result);
}

}  // namespace

void wwgrammar::storeInto(GrammarGraph* holder, const Graph& graph) { moveInto(holder, toC(graph)); }

extern "C" {

void grammarFree(GrammarGraph* graph) {
  if (graph == nullptr) return;
  freeContents(graph);
  memFree(graph);
}

// The pointer leads into the graph's own pool and becomes invalid once the graph is freed or its
// contents are replaced.
const char* grammarNodeText(const GrammarGraph* graph, uint32_t node) {
  if (graph == nullptr || node >= graph->nodeCount) return nullptr;
  const GrammarNode& n = graph->nodes[node];
  if ((n.flags & GRAMMAR_FLAG_TEXT) == 0 || n.textOffset < 0) return nullptr;
  return graph->text + n.textOffset;
}

const char* grammarName(const GrammarGraph* graph) {
  if (graph == nullptr || graph->nameOffset < 0) return nullptr;
  return graph->text + graph->nameOffset;
}

// Takes ownership of subgraph in every case, even when it returns -1. The graph keeps its address,
// but its arrays are new, so earlier pointers into it are stale. A result of 0 means that the node
// was simply erased.
int grammarSplice(GrammarGraph* graph, uint32_t nodeIndex, GrammarGraph* subgraph) {
  if (graph == nullptr || subgraph == nullptr || nodeIndex >= graph->nodeCount) {
    grammarFree(subgraph);
    return -1;
  }
  Graph work = fromC(graph);
  const uint32_t inserted = splice(work, nodeIndex, fromC(subgraph));
  grammarFree(subgraph);
  moveInto(graph, toC(work));
  return static_cast<int>(inserted);
}

// Frees its input and returns a new graph. A null input gives a graph that holds just the bypass
// node.
GrammarGraph* grammarAddBypass(GrammarGraph* graph) {
  Graph work = fromC(graph);
  addBypass(work);
  grammarFree(graph);
  return toC(work);
}

GrammarGraph* grammarCloneForVariable(const GrammarGraph* graph, const char* variableName, const char* tag) {
  if (graph == nullptr) return nullptr;
  const std::string tagText = tag != nullptr ? tag : "";
  return toC(cloneForVariable(fromC(graph), variableName != nullptr ? variableName : "",
                              tag != nullptr ? &tagText : nullptr));
}

// The input is consumed even on failure, so the caller must not use or free it after a null
// result.
GrammarGraph* grammarRemoveEmptyNodes(GrammarGraph* graph, CompileError* error) {
  if (graph == nullptr) return nullptr;
  Graph work = fromC(graph);
  grammarFree(graph);
  if (!removeEmptyNodes(work, error)) return nullptr;
  return toC(work);
}

int grammarStripInstancePaths(GrammarGraph* graph, CompileError* error) {
  if (graph == nullptr) return 0;
  // All texts are checked before anything is changed, so a failure leaves the graph as it was.
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    const char* text = grammarNodeText(graph, i);
    if (text != nullptr && grammarUtf8Length(text) < 0) {
      compileErrorSet(error, 2, "%s", text);
      return 0;
    }
  }
  Graph work = fromC(graph);
  stripInstancePaths(work);
  // Texts that differed only in their path are now equal, so toC stores them once.
  moveInto(graph, toC(work));
  return 1;
}

// Sorts in place and, unlike sortLists, keeps duplicates, so the counts and the arrays stay as
// they are.
void grammarSortConnections(GrammarGraph* graph) {
  if (graph == nullptr) return;
  for (uint32_t i = 0; i < graph->nodeCount; ++i) {
    GrammarNode& node = graph->nodes[i];
    std::vector<uint32_t> pred(node.predecessors, node.predecessors + node.predecessorCount);
    std::vector<uint32_t> succ(node.successors, node.successors + node.successorCount);
    std::sort(pred.begin(), pred.end(), predecessorBefore);
    std::sort(succ.begin(), succ.end());
    std::copy(pred.begin(), pred.end(), node.predecessors);
    std::copy(succ.begin(), succ.end(), node.successors);
  }
}

// A null text returns 0 without setting an error, whereas zero available bytes do set one.
int grammarUtf8Decode(const char* text, size_t available, uint32_t* codePoint, CompileError* error) {
  const int length = text != nullptr ? decodeChar(text, available, codePoint) : 0;
  if (length == 0 && text != nullptr) compileErrorSet(error, 2, "%.*s", static_cast<int>(available), text);
  return length;
}

// Gives the length in bytes, not characters, or -1 for null or malformed text; the two bytes C3 A9
// count as 2.
long grammarUtf8Length(const char* text) {
  if (text == nullptr) return -1;
  const size_t size = std::strlen(text);
  for (size_t at = 0; at < size;) {
    const int length = decodeChar(text + at, size - at, nullptr);
    if (length == 0) return -1;
    at += static_cast<size_t>(length);
  }
  return static_cast<long>(size);
}

}  // extern "C"
