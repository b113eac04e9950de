// The grammar tool of the wake-word engine: runs the compiler's stages on grammar text and
// prints the graph they make, as OpenFst text or as a Graphviz picture.
//
//   wwe-grammar parse GRAMMAR [--keep-paths]            a word graph
//   wwe-grammar pronun INVENTORY --word W --pron TEXT    the phone graph of one pronunciation
//   wwe-grammar pronun INVENTORY --dict FILE             every entry of a dictionary (alternatives
//                                                        joined "( a | b )"), "N compiled, M failed";
//                                                        --fst-out writes one acceptor whose arcs
//                                                        from state 0 carry "w:<word>"
//   wwe-grammar build GRAMMAR INVENTORY --dict FILE [--use-tags] [--word-first]
//                                                        the phone graph of a grammar
//   wwe-grammar expand GRAMMAR INVENTORY --dict FILE [--use-tags] [--word-first] [--frame-ms 10]
//                                                        the state graph of a grammar; arcs carry
//                                                        state names
//   build and expand take --time: the wall time of each stage on standard error
//   INVENTORY: --phone-set FILE (a phone-set description), --mdef FILE (pocketsphinx_mdef_convert
//   -text) or --names FILE (a stored names object). Dictionary lines are "word phone ...", in the
//   form of cmudict ("word(2)" an alternative); phones are lower-cased, as the inventories
//   name them.
//   options of every stage:
//     --fst-out FILE   the graph as an OpenFst text acceptor ("-": standard output): state 0 is
//                      the entry, state i+1 follows node i, each arc carries the node's label;
//                      the states of nodes that reach the exit are final
//     --dot FILE       the graph as Graphviz dot
// GRAMMAR is a file, or "-" for standard input. Exit status 1 with "code N: text" on a
// compiler error.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "FileBytes.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

std::string readInput(const std::string& path) {
  if (path != "-") return tools::readFile(path);
  std::ostringstream bytes;
  bytes << std::cin.rdbuf();
  return bytes.str();
}

void writeOutput(const std::string& path, const std::string& text) {
  if (path == "-") std::cout << text;
  else tools::writeFile(path, text);
}

struct NamesDeleter {
  void operator()(Names* names) const { namesFree(names); }
};
using NamesHandle = std::unique_ptr<Names, NamesDeleter>;

struct GraphDeleter {
  void operator()(GrammarGraph* graph) const { grammarFree(graph); }
};
using GraphHandle = std::unique_ptr<GrammarGraph, GraphDeleter>;

struct Inventory {
  std::string phoneSet, mdef, names;
  void add(CLI::App* command) {
    auto* group = command->add_option_group("inventory");
    group->add_option("--phone-set", phoneSet, "Phone-set description");
    group->add_option("--mdef", mdef, "Model definition (pocketsphinx_mdef_convert -text)");
    group->add_option("--names", names, "Stored names object");
    group->require_option(1);
  }
  NamesHandle load() const {
    if (!names.empty()) {
      Names* found = nullptr;
      for (wwsearch::testing::StoredObject& object : wwsearch::testing::readRecords(tools::readFile(names))) {
        if (found == nullptr && object.type == "nn/descript3") found = namesClone(static_cast<Names*>(object.data));
        wwsearch::testing::freeStored(object);
      }
      if (found == nullptr) throw std::runtime_error(names + ": no names object");
      return NamesHandle(found);
    }
    wwsearch::testing::NamesSpec spec;
    std::string why;
    const bool ok = !phoneSet.empty() ? wwsearch::testing::parsePhoneSet(tools::readFile(phoneSet), &spec, &why)
                                      : wwsearch::testing::mdefInventory(tools::readFile(mdef), &spec, &why);
    if (!ok) throw std::runtime_error(why);
    return NamesHandle(wwsearch::testing::buildNames(spec));
  }
};

// Pronunciations of a cmudict-style dictionary: word -> alternatives, in file order.
std::vector<std::pair<std::string, std::vector<std::string>>> readDictionary(const std::string& path) {
  std::vector<std::pair<std::string, std::vector<std::string>>> words;
  std::map<std::string, size_t> index;
  std::istringstream lines(tools::readFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, phone, pronunciation;
    if (!(fields >> word)) continue;
    const size_t alternative = word.find('(');
    if (alternative != std::string::npos && alternative > 0 && word.back() == ')') word.resize(alternative);
    while (fields >> phone) {
      if (phone[0] == '#') break;  // a comment after the phones
      std::transform(phone.begin(), phone.end(), phone.begin(), [](unsigned char c) { return std::tolower(c); });
      pronunciation += (pronunciation.empty() ? "" : " ") + phone;
    }
    const auto [at, added] = index.emplace(word, words.size());
    if (added) words.push_back({word, {}});
    words[at->second].second.push_back(pronunciation);
  }
  return words;
}

std::string joinAlternatives(const std::vector<std::string>& alternatives) {
  if (alternatives.size() == 1) return alternatives[0];
  std::string joined = "(";
  for (size_t k = 0; k < alternatives.size(); ++k) joined += (k ? " | " : " ") + alternatives[k];
  return joined + " )";
}

// The label a node's arcs carry: its text, a phone's unit or category name, else "#" and its
// index number.
std::string label(const GrammarGraph* g, uint32_t i, const Names* names) {
  const char* text = grammarNodeText(g, i);
  if (text != nullptr) return text[0] != '\0' ? text : "<eps>";
  const int32_t index = g->nodes[i].textOffset;
  if (names != nullptr && g->nodes[i].flags == 0 && index >= 0 && index < names->stateCount)
    return namesStateName(names, static_cast<uint16_t>(index));
  if (names != nullptr && (g->nodes[i].flags & GRAMMAR_FLAG_PHONE) != 0 && index >= 0) {
    if (index < names->unitCount) return namesUnitName(names, static_cast<uint16_t>(index));
    if (index < names->unitCount + names->categoryCount)
      return names->unitText + names->categories[index - names->unitCount].nameOffset;
  }
  return "#" + std::to_string(index);
}

// Word-end and phone-end markers: listed as successors, no links of their own.
bool isMarker(const GrammarGraph* g, uint32_t i) {
  return i < g->nodeCount && g->nodes[i].flags != 0 && g->nodes[i].predecessorCount == 0 &&
         g->nodes[i].successorCount == 0;
}

// Arcs of one graph with its states numbered from `base` (`start` stands for the entry). Word
// ends carry no arc; in a phone graph a node is final when it reaches the exit, or, in a
// pronunciation graph, its word.
void appendFst(std::ostringstream& out, const GrammarGraph* g, const Names* names, uint32_t start, uint32_t base,
               bool phones) {
  const char* lastText = g->nodeCount > 0 ? grammarNodeText(g, g->nodeCount - 1) : nullptr;
  const bool pronunciation = phones && isMarker(g, g->nodeCount - 1) && grammarName(g) != nullptr &&
                             lastText != nullptr && std::string(grammarName(g)) == lastText;
  // The arcs from the entry first: OpenFst takes the first arc's source as the start state.
  for (const bool fromEntry : {true, false})
    for (uint32_t i = 0; i < g->nodeCount; ++i) {
      if (phones && isMarker(g, i)) continue;
      const GrammarNode& node = g->nodes[i];
      for (uint32_t k = 0; k < node.predecessorCount; ++k) {
        const uint32_t p = node.predecessors[k];
        if ((p == GRAMMAR_ENTRY) != fromEntry) continue;
        out << (p == GRAMMAR_ENTRY ? start : base + p) << ' ' << base + i << ' ' << label(g, i, names) << '\n';
      }
    }
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    bool final = false;
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      final = final || s == g->nodeCount || (pronunciation && s == g->nodeCount - 1);
    }
    if (final) out << base + i << '\n';
  }
}

std::string toFst(const GrammarGraph* g, const Names* names) {
  std::ostringstream out;
  appendFst(out, g, names, 0, 1, names != nullptr);
  return out.str();
}

std::string dotQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string toDot(const GrammarGraph* g, const Names* names) {
  std::ostringstream out;
  const char* name = grammarName(g);
  out << "digraph " << dotQuoted(name != nullptr ? name : "grammar") << " {\n  rankdir=LR;\n"
      << "  entry [shape=point];\n  exit [shape=doublecircle, label=\"\"];\n";
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    out << "  n" << i << " [label=" << dotQuoted(std::to_string(i) + ": " + label(g, i, names)) << "];\n";
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    for (uint32_t k = 0; k < node.predecessorCount; ++k)
      if (node.predecessors[k] == GRAMMAR_ENTRY) out << "  entry -> n" << i << ";\n";
    for (uint32_t k = 0; k < node.successorCount; ++k) {
      const uint32_t s = node.successors[k];
      out << "  n" << i << " -> " << (s == g->nodeCount ? std::string("exit") : "n" + std::to_string(s)) << ";\n";
    }
  }
  out << "}\n";
  return out.str();
}

struct Outputs {
  std::string fst, dot;
  void add(CLI::App* command) {
    command->add_option("--fst-out", fst, "Write the graph as an OpenFst text acceptor");
    command->add_option("--dot", dot, "Write the graph as Graphviz dot");
  }
  int write(const GrammarGraph* g, const Names* names = nullptr) const {
    if (!fst.empty()) writeOutput(fst, toFst(g, names));
    if (!dot.empty()) writeOutput(dot, toDot(g, names));
    if (fst != "-" && dot != "-") std::cout << "nodes " << g->nodeCount << "\n";
    return 0;
  }
};

int report(const CompileError& error) {
  std::cerr << "code " << error.code << ": " << error.text << "\n";
  return 1;
}

// Wall time of the compiler's stages, for the benchmark.
struct StageClock {
  bool enabled = false;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void lap(const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    if (enabled)
      std::cerr << stage << ' ' << std::chrono::duration<double, std::milli>(now - last).count() << " ms\n";
    last = now;
  }
};

struct GraphOptions {
  Inventory inventory;
  std::string grammar, dictionary;
  bool useTags = false, wordFirst = false;
  mutable StageClock clock;
  Outputs outputs;
  void add(CLI::App* command) {
    command->add_option("grammar", grammar, "Grammar file, - for standard input")->required();
    inventory.add(command);
    command->add_option("--dict", dictionary, "Pronunciation dictionary")->required();
    command->add_flag("--use-tags", useTags, "Word tags become the output labels");
    command->add_flag("--word-first", wordFirst, "Word ends on the first phones");
    command->add_flag("--time", clock.enabled, "Print the wall time of each stage");
    outputs.add(command);
  }
};

// The phone graph of a grammar over the dictionary's pronunciations of its words.
GraphHandle phoneGraph(const GraphOptions& o, const Names* names, CompileError* error) {
  const std::string text = readInput(o.grammar);
  o.clock.lap("read");
  GraphHandle grammar(grammarParse(text.c_str(), 0, nullptr, nullptr, error));
  if (grammar == nullptr) return nullptr;
  o.clock.lap("parse");
  const auto words = readDictionary(o.dictionary);
  std::map<std::string, const std::vector<std::string>*> byWord;
  for (const auto& [w, alternatives] : words) byWord.emplace(w, &alternatives);
  std::vector<GraphHandle> owned;
  std::vector<GrammarGraph*> list;
  for (uint32_t i = 0; i < grammar->nodeCount; ++i) {
    std::string text = grammarNodeText(grammar.get(), i);
    text = text.substr(0, text.find('%'));
    const auto found = byWord.find(text);
    if (found == byWord.end() || found->second == nullptr) continue;
    GraphHandle p(grammarCompilePronun(joinAlternatives(*found->second).c_str(), text.c_str(), names,
                                       grammar->nodes[i].acousticModel, error));
    if (p == nullptr) return nullptr;
    found->second = nullptr;  // compiled once
    list.push_back(p.get());
    owned.push_back(std::move(p));
  }
  o.clock.lap("pronun");
  GraphHandle built(grammarBuildGraph(grammar.get(), list.data(), static_cast<uint32_t>(list.size()), o.useTags,
                                      o.wordFirst, error));
  o.clock.lap("build");
  return built;
}

// Every entry of a dictionary; the acceptor holds one branch per word, opened by "w:<word>".
int compileDictionary(const Names* names, const std::string& path, uint16_t model, const Outputs& outputs) {
  std::ostringstream fst;
  uint32_t compiled = 0, failed = 0, next = 1;
  for (const auto& [word, alternatives] : readDictionary(path)) {
    CompileError error;
    GraphHandle g(grammarCompilePronun(joinAlternatives(alternatives).c_str(), word.c_str(), names, model, &error));
    if (g == nullptr) {
      ++failed;
      std::cerr << word << ": code " << error.code << ": " << error.text << "\n";
      continue;
    }
    ++compiled;
    const uint32_t start = next++;
    fst << 0 << ' ' << start << " w:" << word << '\n';
    appendFst(fst, g.get(), names, start, next, true);
    next += g->nodeCount;
  }
  if (!outputs.fst.empty()) writeOutput(outputs.fst, fst.str());
  std::cout << compiled << " compiled, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Grammar compiler stages of the wake-word engine"};
  app.require_subcommand(1);

  std::string grammarPath;
  bool keepPaths = false;
  Outputs parseOut;
  auto* parse = app.add_subcommand("parse", "Parse grammar text into a word graph");
  parse->add_option("grammar", grammarPath, "Grammar file, - for standard input")->required();
  parse->add_flag("--keep-paths", keepPaths, "Keep the instance paths of the words");
  parseOut.add(parse);

  Inventory pronunInventory;
  std::string word, pronunciation, pronunDictionary;
  uint16_t model = 0;
  Outputs pronunOut;
  auto* pronun = app.add_subcommand("pronun", "Compile pronunciations into phone graphs");
  pronunInventory.add(pronun);
  pronun->add_option("--word", word, "The word");
  pronun->add_option("--pron", pronunciation, "Its pronunciation");
  pronun->add_option("--dict", pronunDictionary, "Every entry of a dictionary instead");
  pronun->add_option("--model", model, "Acoustic model of the phones");
  pronunOut.add(pronun);

  GraphOptions buildOptions, expandOptions;
  auto* build = app.add_subcommand("build", "Build the phone graph of a grammar");
  buildOptions.add(build);
  auto* expand = app.add_subcommand("expand", "Build the state graph of a grammar");
  expandOptions.add(expand);
  double frameMs = 10;
  expand->add_option("--frame-ms", frameMs, "Frame period in milliseconds")->check(CLI::Range(0.05, 2000.0));

  CLI11_PARSE(app, argc, argv);
  try {
    if (parse->parsed()) {
      CompileError error;
      GrammarGraph* g = grammarParse(readInput(grammarPath).c_str(), keepPaths, nullptr, nullptr, &error);
      if (g == nullptr) return report(error);
      const int status = parseOut.write(g);
      grammarFree(g);
      return status;
    }
    if (pronun->parsed() && pronunDictionary.empty()) {
      NamesHandle names = pronunInventory.load();
      CompileError error;
      GraphHandle g(grammarCompilePronun(pronunciation.c_str(), word.c_str(), names.get(), model, &error));
      if (g == nullptr) return report(error);
      return pronunOut.write(g.get(), names.get());
    }
    if (pronun->parsed()) return compileDictionary(pronunInventory.load().get(), pronunDictionary, model, pronunOut);
    if (build->parsed() || expand->parsed()) {
      const GraphOptions& o = build->parsed() ? buildOptions : expandOptions;
      NamesHandle names = o.inventory.load();
      o.clock.lap("inventory");
      CompileError error;
      GraphHandle g = phoneGraph(o, names.get(), &error);
      if (g == nullptr) return report(error);
      if (expand->parsed()) {
        const Names* list[] = {names.get()};
        grammarExpandToStates(g.get(), list, 1, o.wordFirst, static_cast<uint16_t>(frameMs * 32), &error);
        if (error.code != 0) return report(error);
        o.clock.lap("expand");
      }
      return o.outputs.write(g.get(), names.get());
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
