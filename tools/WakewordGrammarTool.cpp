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
//     --passes LIST    after the expansion, minimisation passes in order (comma separated):
//                      det, refine, min (the whole of grammarMinimize), min0 (it without the
//                      determinising and refining: state skipping and the reordering)
//   wwe-grammar compile GRAMMAR INVENTORY --dict FILE [--frame-ms 10] [--no-minimize] -o MODEL
//                                                        the search model of a grammar; --search-fst
//                                                        writes it as an OpenFst acceptor labelled as
//                                                        --full-labels labels the state graph
//   build, expand and compile take --time: the wall time of each stage on standard error
//   INVENTORY: --phone-set FILE (a phone-set description), --mdef FILE (pocketsphinx_mdef_convert
//   -text) or --names FILE (a stored names object). Dictionary lines are "word phone ...", in the
//   form of cmudict ("word(2)" an alternative); phones are lower-cased, as the inventories
//   name them, unless --keep-case is given.
//   options of every stage:
//     --fst-out FILE   the graph as an OpenFst text acceptor ("-": standard output): state 0 is
//                      the entry, state i+1 follows node i, each arc carries the node's label;
//                      the states of nodes that reach the exit are final
//     --dot FILE       the graph as Graphviz dot
//     --full-labels    state arcs carry the state name, "/w=" and the word a state ends, "/p=" and
//                      the phone it ends (what minimisation keeps apart)
// GRAMMAR is a file, or "-" for standard input. Exit status 1 with "code N: text" on a
// compiler error.
//   wwe-grammar batch [FILE]                             one of the commands above a line of FILE (none
//                                                        or "-": standard input), its arguments split at
//                                                        blanks, each run as though given alone; after
//                                                        each, "exit N" (its status) on a line of its own
//                                                        on standard output and on standard error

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

#include "CommandBatch.h"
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

// Phone names as the dictionary writes them (espeak-ng's mnemonics tell "I" from "i").
bool keepCase = false;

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
      if (!keepCase)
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

bool isMarker(const GrammarGraph* g, uint32_t i);

// A state's name with the word and the phone it ends: what minimisation must keep apart and what
// a search model's state and its labels say.
std::string fullLabel(const std::string& state, std::vector<std::string> words, std::vector<std::string> phones) {
  std::sort(words.begin(), words.end());
  std::sort(phones.begin(), phones.end());
  std::string out = state;
  for (const std::string& w : words) out += "/w=" + w;
  for (const std::string& p : phones) out += "/p=" + p;
  return out;
}

// The name of a state's output: aliases are resolved as the search model resolves them.
std::string outputName(const Names* names, uint32_t state) {
  if (state >= names->realStateCount && state < uint32_t{names->realStateCount} + names->aliasCount)
    state = names->aliasBase[state - names->realStateCount];
  return state < names->stateCount ? namesStateName(names, static_cast<uint16_t>(state)) : "#" + std::to_string(state);
}

std::string nodeFullLabel(const GrammarGraph* g, uint32_t i, const Names* names) {
  std::vector<std::string> words, phones;
  const GrammarNode& node = g->nodes[i];
  if (names == nullptr || node.textOffset < 0) return label(g, i, names);
  for (uint32_t k = 0; k < node.successorCount; ++k) {
    const uint32_t s = node.successors[k];
    if (!isMarker(g, s)) continue;
    ((g->nodes[s].flags & GRAMMAR_FLAG_TEXT) != 0 ? words : phones).push_back(label(g, s, names));
  }
  return fullLabel(outputName(names, static_cast<uint32_t>(node.textOffset)), words, phones);
}

// A search model as an acceptor labelled like the state graph under --full-labels: state 0 is
// the entry, state i+1 search state i. Read from the model's own lists (implicit links too).
std::string searchFst(const SearchModel* m, const Names* names) {
  auto successors = [m](uint32_t i) {
    std::vector<uint32_t> out;
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) return std::vector<uint32_t>{i - 1};
    const uint32_t begin = (m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK) +
                           (m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? 0 : m->predecessorCount[i]);
    out.assign(m->transitions + begin, m->transitions + begin + m->successorCount[i]);
    return out;
  };
  auto stateLabel = [&](uint32_t i) {
    std::vector<std::string> words, phones;
    for (uint32_t s : successors(i)) {
      if (s < m->stateCount) continue;
      (s - m->stateCount < m->wordCount ? words : phones).push_back(searchLabel(m, s - m->stateCount));
    }
    return fullLabel(outputName(names, m->models[m->stateModel[i]].outputIndex), words, phones);
  };
  std::ostringstream out;
  for (uint16_t k = 0; k < m->startCount; ++k) out << "0 " << m->startStates[k] + 1 << ' ' << stateLabel(m->startStates[k]) << '\n';
  for (uint32_t i = 0; i < m->stateCount; ++i)
    for (uint32_t s : successors(i))
      if (s < m->stateCount) out << i + 1 << ' ' << s + 1 << ' ' << stateLabel(s) << '\n';
  for (uint16_t k = 0; k < m->finalCount; ++k) out << m->finalStates[k] + 1 << '\n';
  return out.str();
}



bool fullLabels = false;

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
        out << (p == GRAMMAR_ENTRY ? start : base + p) << ' ' << base + i << ' '
            << (fullLabels && g->nodes[i].flags == 0 ? nodeFullLabel(g, i, names) : label(g, i, names)) << '\n';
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
    command->add_flag("--full-labels", fullLabels, "State arcs carry the word and phone they end");
    command->add_flag("--keep-case", keepCase, "Dictionary phones keep their case");
    outputs.add(command);
  }
};

// Minimisation passes by name; false for an unknown one.
bool runPasses(GrammarGraph* g, const std::string& passes, const Names* names, StageClock* clock) {
  const Names* list[] = {names};
  std::istringstream items(passes);
  for (std::string pass; std::getline(items, pass, ',');) {
    if (pass == "det") grammarDeterminize(g);
    else if (pass == "refine") grammarRefineBlocks(g);
    else if (pass == "min") grammarMinimize(g, list, 1, 1);
    else if (pass == "min0") grammarMinimize(g, list, 1, 0);
    else return false;
    clock->lap(pass.c_str());
  }
  return true;
}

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

int run(int argc, char** argv) {
  fullLabels = keepCase = false;  // a command of a batch starts where a process would
  CLI::App app{"Grammar compiler stages of the wake-word engine"};
  app.footer("wwe-grammar batch [FILE]: a command a line of FILE (standard input without one or with \"-\"), each "
             "run as though given alone and followed by \"exit N\" on standard output and standard error");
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
  std::string passes;
  expand->add_option("--frame-ms", frameMs, "Frame period in milliseconds")->check(CLI::Range(0.05, 2000.0));
  expand->add_option("--passes", passes, "Minimisation passes after the expansion: det,refine,min,min0");

  GraphOptions compileOptions;
  auto* compile = app.add_subcommand("compile", "Compile a grammar into a search model");
  compileOptions.add(compile);
  std::string modelPath, searchFstPath;
  bool noMinimize = false;
  compile->add_option("--frame-ms", frameMs, "Frame period in milliseconds")->check(CLI::Range(0.05, 2000.0));
  compile->add_option("-o,--output", modelPath, "Search model record to write");
  compile->add_option("--search-fst", searchFstPath, "Write the search model as an OpenFst acceptor");
  compile->add_flag("--no-minimize", noMinimize, "Skip determinising and refining");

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
    if (build->parsed() || expand->parsed() || compile->parsed()) {
      const GraphOptions& o = build->parsed() ? buildOptions : expand->parsed() ? expandOptions : compileOptions;
      NamesHandle names = o.inventory.load();
      o.clock.lap("inventory");
      CompileError error;
      GraphHandle g = phoneGraph(o, names.get(), &error);
      if (g == nullptr) return report(error);
      if (!build->parsed()) {
        const Names* list[] = {names.get()};
        grammarExpandToStates(g.get(), list, 1, o.wordFirst, static_cast<uint16_t>(frameMs * 32), &error);
        if (error.code != 0) return report(error);
        o.clock.lap("expand");
        if (compile->parsed()) passes = noMinimize ? "min0" : "min";
        if (!runPasses(g.get(), passes, names.get(), &o.clock)) {
          std::cerr << "unknown pass in " << passes << "\n";
          return 1;
        }
      }
      if (compile->parsed()) {
        const Names* list[] = {names.get()};
        SearchModel* search = grammarToSearch(g.get(), list, 1, 0, static_cast<float>(frameMs), 0, 0, nullptr,
                                              nullptr, SEARCH_FINAL_SHORT_PENALTY, 0, 0, 0, 0, 0, &error);
        if (search == nullptr) return report(error);
        o.clock.lap("search");
        std::unique_ptr<SearchModel, void (*)(SearchModel*)> owned(search, searchFree);
        if (!searchFstPath.empty()) writeOutput(searchFstPath, searchFst(search, names.get()));
        if (!modelPath.empty()) writeOutput(modelPath, wwsearch::testing::packRecord("usearch/searchfC16", search));
        o.outputs.write(g.get(), names.get());
        std::cout << "states " << search->stateCount << " models " << search->modelCount << "\n";
        return 0;
      }
      return o.outputs.write(g.get(), names.get());
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) { return tools::runCommandOrBatch(argc, argv, run); }
