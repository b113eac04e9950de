// The right-hand side of a grammar statement (and a pronunciation): alternatives, token chains,
// bracketed groups, and the recursive expansion of groups into sub-graphs.

#include <string>
#include <vector>

#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

struct Scanner {
  const char* text;
  size_t end;
  bool angle;  // "<" and "{" are brackets too
  CompileError* error;

  char closerOf(char c) const {
    switch (c) {
      case '(': return ')';
      case '[': return ']';
      case '<': return angle ? '>' : 0;
      case '{': return angle ? '}' : 0;
      default: return 0;
    }
  }

  // Index of the closer of the bracket at `open`, or kNone with code 3. A bracket opens a nested
  // group only where it starts a token: right after the opening bracket or after whitespace.
  size_t matchBracket(size_t open, size_t end, int depth) const {
    const char closer = closerOf(text[open]);
    if (depth > kMaxNesting) {
      compileErrorSet(error, 3, "Brackets nested too deeply in: %.*s", static_cast<int>(end - open), text + open);
      return kNone;
    }
    bool tokenStart = true;
    for (size_t k = open + 1; k < end;) {
      const char c = text[k];
      if (c == '\\') {
        k += 2;
        tokenStart = false;
        continue;
      }
      if (c == closer) return k;
      if (tokenStart && closerOf(c) != 0) {
        const size_t inner = matchBracket(k, end, depth + 1);
        if (inner == kNone) return kNone;
        k = inner + 1;
        tokenStart = false;
        continue;
      }
      tokenStart = isWhitespace(c);
      ++k;
    }
    compileErrorSet(error, 3, "No matching \"%c\" in: %.*s", closer, static_cast<int>(end - open - 1), text + open + 1);
    return kNone;
  }

  // Alternatives at "|" outside groups; a bracket right after "|" opens no group here.
  bool splitAlternatives(size_t begin, int depth, std::vector<std::pair<size_t, size_t>>* out) const {
    size_t start = begin;
    bool tokenStart = true;
    for (size_t k = begin; k < end;) {
      const char c = text[k];
      if (c == '\\') {
        k += 2;
        tokenStart = false;
        continue;
      }
      if (c == '|') {
        out->emplace_back(start, k);
        start = ++k;
        tokenStart = false;
        continue;
      }
      if (tokenStart && closerOf(c) != 0) {
        const size_t closer = matchBracket(k, end, depth + 1);
        if (closer == kNone) return false;
        k = closer + 1;
        tokenStart = false;
        continue;
      }
      tokenStart = isWhitespace(c);
      ++k;
    }
    out->emplace_back(start, end);
    return true;
  }

  // Tokens of one alternative; a token that begins with a group runs on to the next whitespace.
  bool tokens(size_t begin, size_t stop, int depth, std::vector<std::string>* out) const {
    size_t k = begin;
    while (k < stop) {
      if (isWhitespace(text[k])) {
        ++k;
        continue;
      }
      const size_t start = k;
      if (closerOf(text[k]) != 0) {
        const size_t closer = matchBracket(k, stop, depth + 1);
        if (closer == kNone) return false;
        k = closer + 1;
      }
      while (k < stop && !isWhitespace(text[k])) k += text[k] == '\\' ? 2 : 1;
      if (k > stop) k = stop;
      out->emplace_back(text + start, k - start);
    }
    return true;
  }
};

// A group's text still to be parsed: it starts with a bracket or holds whitespace or "|" that
// no backslash protects.
bool needsExpansion(const std::string& text, bool angle) {
  if (text.empty()) return false;
  const char first = text[0];
  if (first == '(' || first == '[' || (angle && (first == '<' || first == '{'))) return true;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
      continue;
    }
    if (text[k] == '|' || isWhitespace(text[k])) return true;
  }
  return false;
}

Graph chain(const std::vector<std::string>& tokens) {
  Graph graph;
  const auto n = static_cast<uint32_t>(tokens.size());
  for (uint32_t k = 0; k < n; ++k) {
    Node node;
    node.text = tokens[k];
    node.flags = GRAMMAR_FLAG_TEXT;
    node.pred.push_back(k == 0 ? kEntry : k - 1);
    node.succ.push_back(k + 1);  // the last one's is the exit
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

// A single group token: its brackets go, "<" and "{" loop, "[" and "{" may be skipped.
void unwrapGroup(Graph& graph) {
  Node& node = graph.nodes[0];
  const char bracket = node.text[0];
  node.text = node.text.substr(1, node.text.size() - 2);
  if (bracket == '<' || bracket == '{') {
    node.succ.push_back(0);
    node.pred.push_back(0);
  }
  node.flags = node.text.empty() ? GRAMMAR_FLAG_EMPTY : GRAMMAR_FLAG_TEXT;
  if (node.text.empty()) node.text.clear();
  if (bracket == '[' || bracket == '{') addBypass(graph);
}

// Alternatives are joined with their exits marked, and the marks become the joint exit once
// every alternative is in (renumbering per alternative would cost the square of their count).
constexpr uint32_t kExitMark = 0xfffffffeu;

void appendParallel(Graph& joint, Graph part) {
  const uint32_t shift = joint.size();
  const uint32_t partExit = part.exit();
  for (Node& node : part.nodes) {
    for (uint32_t& v : node.succ) v = v == partExit ? kExitMark : v + shift;
    for (uint32_t& v : node.pred)
      if (v != kEntry) v += shift;
    joint.nodes.push_back(std::move(node));
  }
}

void closeExits(Graph& joint) {
  for (Node& node : joint.nodes)
    for (uint32_t& v : node.succ)
      if (v == kExitMark) v = joint.exit();
}

}  // namespace

bool parseExpression(const char* text, size_t length, bool angle, int depth, Graph* out, CompileError* error) {
  if (text == nullptr) {
    compileErrorSet(error, 1, "%s", "");
    return false;
  }
  const Scanner scan{text, length, angle, error};
  std::vector<std::pair<size_t, size_t>> alternatives;
  if (!scan.splitAlternatives(0, depth, &alternatives)) return false;
  Graph joint;
  for (const auto& [begin, stop] : alternatives) {
    std::vector<std::string> tokens;
    if (!scan.tokens(begin, stop, depth, &tokens)) return false;
    if (tokens.empty()) continue;
    Graph part = chain(tokens);
    if (tokens.size() == 1 && scan.closerOf(tokens[0][0]) != 0) unwrapGroup(part);
    appendParallel(joint, std::move(part));
  }
  closeExits(joint);
  for (uint32_t i = 0; i < joint.size();) {
    const Node& node = joint.nodes[i];
    if (!node.hasText() || !needsExpansion(node.text, angle)) {
      ++i;
      continue;
    }
    if (depth >= kMaxNesting) {
      compileErrorSet(error, 3, "Brackets nested too deeply in: %s", node.text.c_str());
      return false;
    }
    Graph sub;
    if (!parseExpression(node.text.data(), node.text.size(), angle, depth + 1, &sub, error)) return false;
    if (joint.size() + sub.size() > kMaxNodes) {
      compileErrorSet(error, 3, "Grammar too large");
      return false;
    }
    const uint32_t inserted = splice(joint, i, std::move(sub));
    i += inserted;
  }
  if (joint.nodes.empty()) addBypass(joint);
  sortAll(joint);
  *out = std::move(joint);
  return true;
}

}  // namespace wwgrammar

extern "C" GrammarGraph* grammarParseExpression(const char* text, size_t length, const char* name,
                                                int allowAngleAndCurly, CompileError* error) {
  compileErrorClear(error);
  if (error == nullptr || text == nullptr) {
    compileErrorSet(error, 1, "%s", "");
    return nullptr;
  }
  wwgrammar::Graph graph;
  if (!wwgrammar::parseExpression(text, length, allowAngleAndCurly != 0, 0, &graph, error)) return nullptr;
  if (name != nullptr) {
    graph.named = true;
    graph.name = name;
  }
  return wwgrammar::toC(graph);
}
