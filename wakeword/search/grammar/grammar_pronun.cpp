// Pronunciations: phone names resolved against a names object into a small phone graph, and
// the grammar's words replaced by those graphs with shared word ends and merged prefixes.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <utility>

#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

struct PhoneToken {
  std::string name;
  bool timed = false;
  int16_t minMs = 0;
  uint16_t maxMs = 0;
};

// A 16-bit number written in decimal; false for anything else or beyond 32 bits.
bool readNumber(const std::string& text, long* out) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || text[0] == '+' || text[0] == ' ') return false;
  if (value < -2147483648L || value > 2147483647L) return false;
  *out = value;
  return true;
}

// "name" or "name,min,max"; in the name a backslash is skipped, and a comma ends it even right
// after a backslash.
bool readPhoneToken(const std::string& text, PhoneToken* token) {
  size_t k = 0;
  for (; k < text.size() && text[k] != ','; ++k) {
    if (text[k] == '\\') {
      if (k + 1 < text.size() && text[k + 1] != ',') token->name.push_back(text[++k]);
      continue;
    }
    token->name.push_back(text[k]);
  }
  if (k == text.size()) return true;
  const std::string rest = text.substr(k + 1);
  const size_t comma = rest.find(',');
  long minMs = 0, maxMs = 0;
  if (comma == std::string::npos || !readNumber(rest.substr(0, comma), &minMs) ||
      !readNumber(rest.substr(comma + 1), &maxMs))
    return false;
  token->timed = true;
  token->minMs = static_cast<int16_t>(minMs);
  token->maxMs = static_cast<uint16_t>(maxMs);
  return true;
}

// The phone index and limits of a token: units first, then categories (numbered after them).
bool resolvePhone(const Names* names, const PhoneToken& token, Node* node) {
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    if (token.name != namesUnitName(names, u)) continue;
    if (token.timed && (token.minMs < 0 || token.maxMs == 0)) return false;
    node->index = u;
    node->minDuration = token.timed ? static_cast<uint16_t>(token.minMs) : names->units[u].minDurationMs;
    node->maxDuration = token.timed ? token.maxMs : names->units[u].maxDurationMs;
    return true;
  }
  for (uint16_t c = 0; c < names->categoryCount; ++c) {
    const NamesCategory& category = names->categories[c];
    if (token.name != names->unitText + category.nameOffset) continue;
    if (token.timed && (token.minMs == 0 || token.maxMs == 0)) return false;
    node->index = names->unitCount + c;
    node->minDuration = token.timed ? static_cast<uint16_t>(token.minMs) : category.minDurationMs;
    node->maxDuration = token.timed ? token.maxMs : category.maxDurationMs;
    return true;
  }
  return false;
}

// Moves node `from` to the last place, renumbering every link.
void moveToEnd(Graph& graph, uint32_t from) {
  const uint32_t last = graph.size() - 1;
  if (from == last) return;
  auto renumber = [&](uint32_t v) {
    if (v >= kMarkerBase || v > last) return v;
    if (v == from) return last;
    return v > from ? v - 1 : v;
  };
  Node moved = std::move(graph.nodes[from]);
  graph.nodes.erase(graph.nodes.begin() + from);
  graph.nodes.push_back(std::move(moved));
  for (Node& node : graph.nodes) {
    for (uint32_t& v : node.succ) v = renumber(v);
    for (uint32_t& v : node.pred) v = renumber(v);
  }
  sortAll(graph);
}

// Every phone that may end the word ends it and does nothing else: a phone leading both to the
// word node and elsewhere gets a copy that keeps only the word node.
void splitWordEnds(Graph& graph, uint32_t word) {
  const uint32_t count = graph.size();
  for (uint32_t i = 0; i < count; ++i) {
    Node& node = graph.nodes[i];
    if (i == word || !contains(node.succ, word) || node.succ.size() < 2) continue;
    Node copy = node;
    copy.succ = {word};
    removeValue(node.succ, word);
    const auto at = graph.size();
    for (uint32_t p : copy.pred)
      if (p != kEntry) graph.nodes[p].succ.push_back(at);
    graph.nodes[word].pred.push_back(at);
    graph.nodes.push_back(std::move(copy));
  }
  // The exit moved behind the copies.
  for (uint32_t& v : graph.nodes[word].succ) v = graph.exit();
  sortAll(graph);
}

std::string wordName(const std::string& word) { return word.substr(0, word.find_first_of("%,")); }

std::string outputLabel(const std::string& word, bool useTags) {
  const size_t percent = word.find('%');
  if (!useTags || percent == std::string::npos) return word;
  size_t from = percent + 1;
  if (from < word.size() && word[from] == '%') ++from;
  return word.substr(from);
}

// Merges phones that share a predecessor (or the entry) and have equivalent histories and the
// same word end (over successors and futures when the word ends come first), until none is left.
// The fields two phones must share to be merged at all, with their first word end.
using MergeKey = std::tuple<int32_t, uint16_t, uint16_t, uint16_t, uint16_t, int16_t, uint32_t>;

// Rounds until one merges nothing: each round finds, on the graph as it stands, every phone
// equivalent to the first of its bucket, then merges them all in one renumbering (merging
// equivalent nodes keeps the others equivalent).
void mergeNeighbours(Graph& graph, bool wordFirst) {
  for (;;) {
    std::vector<uint32_t> keepOf(graph.size());
    for (uint32_t i = 0; i < graph.size(); ++i) keepOf[i] = i;
    auto root = [&keepOf](uint32_t v) {
      while (keepOf[v] != v) v = keepOf[v];
      return v;
    };
    bool merged = false;
    std::vector<uint32_t> entryGroup;
    for (uint32_t i = 0; i < graph.size(); ++i)
      if (contains(wordFirst ? graph.nodes[i].succ : graph.nodes[i].pred, wordFirst ? graph.exit() : kEntry))
        entryGroup.push_back(i);
    for (int64_t from = -1; from < static_cast<int64_t>(graph.size()); ++from) {  // the entry first
      std::vector<uint32_t> group;
      if (from < 0) {
        group = entryGroup;
      } else {
        const Node& node = graph.nodes[static_cast<size_t>(from)];
        for (uint32_t v : wordFirst ? node.pred : node.succ)
          if (v < graph.size()) group.push_back(v);
      }
      if (group.size() < 2) continue;
      // Only phones with equal fields can be equivalent.
      std::map<MergeKey, std::vector<uint32_t>> buckets;
      for (uint32_t v : group) {
        const Node& n = graph.nodes[v];
        if ((n.flags & GRAMMAR_FLAG_PHONE) == 0) continue;
        buckets[{n.index, n.acousticModel, n.flags, n.minDuration, n.maxDuration, n.wordValue,
                 wordFirst ? 0 : firstWordEnd(graph, n)}].push_back(v);
      }
      for (auto& [key, members] : buckets)
        for (size_t k = 1; k < members.size(); ++k) {
          const uint32_t a = root(members[0]), b = root(members[k]);
          if (a == b) continue;
          if (!(wordFirst ? equivalentForward(graph, members[0], members[k])
                          : equivalentBackward(graph, members[0], members[k])))
            continue;
          keepOf[std::max(a, b)] = std::min(a, b);
          merged = true;
        }
    }
    if (!merged) return;
    for (uint32_t i = 0; i < graph.size(); ++i) keepOf[i] = root(i);
    mergeInto(graph, keepOf);
  }
}

}  // namespace
}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

GrammarGraph* grammarCompilePronun(const char* pronunciation, const char* word, const Names* names,
                                   uint16_t acousticModel, CompileError* error) {
  compileErrorClear(error);
  if (pronunciation == nullptr || word == nullptr || names == nullptr) {
    compileErrorSet(error, 1, "%s", "");
    return nullptr;
  }
  if (!grammarIsPlainWord(word, error)) return nullptr;
  // A dictionary's longest entries stay far below this; a longer text only costs merging time.
  if (std::strlen(pronunciation) > GRAMMAR_PRONUNCIATION_MAX_BYTES) {
    compileErrorSet(error, 3, "A pronunciation may not be longer than %d bytes", GRAMMAR_PRONUNCIATION_MAX_BYTES);
    return nullptr;
  }
  // The pronunciation is parsed on its own and the word node put behind every way through it,
  // which is "(pronunciation) word" without letting a bracket in the text escape its group.
  Graph graph;
  if (!checkUtf8(pronunciation, std::strlen(pronunciation), false, error) ||
      !parseExpression(pronunciation, std::strlen(pronunciation), false, 0, &graph, error)) return nullptr;
  const uint32_t wordIndex = graph.size();
  Node wordNode;
  wordNode.text = word;
  wordNode.flags = GRAMMAR_FLAG_TEXT;
  for (uint32_t i = 0; i < graph.size(); ++i)
    if (contains(graph.nodes[i].succ, wordIndex)) wordNode.pred.push_back(i);
  wordNode.succ.push_back(wordIndex + 1);
  graph.nodes.push_back(std::move(wordNode));
  if (!removeEmptyNodes(graph, error)) return nullptr;
  const uint32_t last = graph.size() - 1;
  if (contains(graph.nodes[last].pred, kEntry)) {  // a way through without a single phone
    compileErrorSet(error, 5, "%s", word);
    return nullptr;
  }
  for (uint32_t i = 0; i < last; ++i) {
    Node& node = graph.nodes[i];
    PhoneToken token;
    if (!readPhoneToken(node.text, &token) || !resolvePhone(names, token, &node)) {
      compileErrorSet(error, 5, "%s", node.text.c_str());
      return nullptr;
    }
    node.text.clear();
    node.wordValue = 0;
    node.garbage = 0;
    node.flags = static_cast<uint16_t>((node.flags & ~GRAMMAR_FLAG_TEXT) | GRAMMAR_FLAG_PHONE);
  }
  for (Node& node : graph.nodes) node.acousticModel = acousticModel;
  splitWordEnds(graph, last);
  mergeEquivalent(graph, 3);
  for (uint32_t i = 0; i < graph.size(); ++i)
    if ((graph.nodes[i].flags & GRAMMAR_FLAG_TEXT) != 0) {
      moveToEnd(graph, i);
      break;
    }
  graph.nodes.back().succ.clear();
  graph.nodes.back().pred.clear();
  reorderNodes(graph, 1);
  graph.named = true;
  graph.name = word;
  return toC(graph);
}

GrammarGraph* grammarBuildGraph(const GrammarGraph* grammar, GrammarGraph* const* pronunciations,
                                uint32_t pronunciationCount, int useTags, int wordFirst, CompileError* error) {
  compileErrorClear(error);
  if (grammar == nullptr || (pronunciations == nullptr && pronunciationCount > 0)) {
    compileErrorSet(error, 1, "%s", "");
    return nullptr;
  }
  // The first pronunciation of each (acoustic model, word).
  std::map<std::pair<uint16_t, std::string>, Graph> byWord;
  for (uint32_t k = 0; k < pronunciationCount; ++k) {
    const GrammarGraph* p = pronunciations[k];
    if (p == nullptr || p->nodeCount < 2 || grammarName(p) == nullptr) continue;
    byWord.emplace(std::make_pair(p->nodes[0].acousticModel, std::string(grammarName(p))), fromC(p));
  }
  // Every word's phones go to a block of their own, in the grammar's order; the blocks are then
  // joined along the grammar's links, as splicing each word in place would (without moving
  // every later node once per word).
  const Graph words = fromC(grammar);
  Graph graph;
  graph.named = words.named;
  graph.name = words.name;
  std::map<std::string, uint32_t> labels;  // label -> word-end number
  std::vector<std::string> labelOrder;
  std::vector<std::vector<uint32_t>> starts(words.size()), ends(words.size());
  bool merge = false;
  for (uint32_t w = 0; w < words.size(); ++w) {
    const Node& word = words.nodes[w];
    const auto found = byWord.find({word.acousticModel, wordName(word.text)});
    if (found == byWord.end()) {
      compileErrorSet(error, 5, "%s", word.text.c_str());
      return nullptr;
    }
    const std::string label = outputLabel(word.text, useTags != 0);
    const auto [entry, added] = labels.emplace(label, static_cast<uint32_t>(labelOrder.size()));
    if (added) labelOrder.push_back(label);
    const uint32_t marker = kMarkerBase + entry->second;
    const Graph& phones = found->second;  // its last node is the word node
    const uint32_t count = phones.size() - 1, base = graph.size();
    merge = merge || count > 1;
    for (uint32_t k = 0; k < count; ++k) {
      Node phone = phones.nodes[k];
      phone.garbage = word.garbage;
      phone.prior = word.prior;
      phone.durWeight = word.durWeight;
      phone.weight = 0;
      const bool starting = contains(phone.pred, kEntry), ending = contains(phone.succ, count);
      std::vector<uint32_t> succ, pred;
      for (uint32_t v : phone.succ)
        if (v < count) succ.push_back(base + v);
      for (uint32_t v : phone.pred)
        if (v != kEntry) pred.push_back(base + v);
      phone.succ.swap(succ);
      phone.pred.swap(pred);
      if (starting) starts[w].push_back(base + k);
      if (ending) ends[w].push_back(base + k);
      if (wordFirst ? starting : ending) {
        phone.succ.push_back(marker);
        phone.wordValue = word.wordValue;
      }
      graph.nodes.push_back(std::move(phone));
    }
  }
  const uint32_t phoneExit = graph.size();
  for (uint32_t w = 0; w < words.size(); ++w) {
    const Node& word = words.nodes[w];
    for (uint32_t p : word.pred)
      for (uint32_t b : starts[w]) {
        if (p == kEntry) {
          graph.nodes[b].pred.push_back(kEntry);
          continue;
        }
        for (uint32_t a : ends[p]) {
          graph.nodes[a].succ.push_back(b);
          graph.nodes[b].pred.push_back(a);
        }
      }
    if (contains(word.succ, words.exit()))
      for (uint32_t a : ends[w]) graph.nodes[a].succ.push_back(phoneExit);
  }
  sortAll(graph);
  if (merge) mergeNeighbours(graph, wordFirst != 0);
  // Word-end nodes behind the phones, in the order their labels first came; the exit behind them.
  const uint32_t phoneCount = graph.size();
  const auto exit = static_cast<uint32_t>(phoneCount + labelOrder.size());
  for (Node& node : graph.nodes)
    for (uint32_t& v : node.succ) {
      if (v == phoneCount) v = exit;
      else if (v >= kMarkerBase && v != kEntry) v = phoneCount + (v - kMarkerBase);
    }
  for (const std::string& label : labelOrder) {
    Node end;
    end.text = label;
    end.flags = GRAMMAR_FLAG_TEXT;
    graph.nodes.push_back(std::move(end));
  }
  sortAll(graph);
  return toC(graph);
}

void grammarMergeEquivalentNodes(GrammarGraph* graph, int which, CompileError* error) {
  compileErrorClear(error);
  if (graph == nullptr) return;
  Graph work = fromC(graph);
  mergeEquivalent(work, which);
  storeInto(graph, work);
}

void grammarMergeNodes(GrammarGraph* graph, uint32_t keep, uint32_t drop) {
  if (graph == nullptr || keep >= graph->nodeCount || drop >= graph->nodeCount) return;
  Graph work = fromC(graph);
  mergeNodes(work, keep, drop);
  storeInto(graph, work);
}

void grammarReorderNodes(GrammarGraph* graph, int mode) {
  if (graph == nullptr) return;
  Graph work = fromC(graph);
  reorderNodes(work, mode);
  storeInto(graph, work);
}

}  // extern "C"
