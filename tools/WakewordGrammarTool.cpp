// The grammar tool of the wake-word engine: runs the compiler's stages on grammar text and
// prints the graph they make, as OpenFst text or as a Graphviz picture.
//
//   wwe-grammar parse GRAMMAR [--keep-paths]            a word graph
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

#include "FileBytes.h"
#include "wakeword/search/grammar/wwe_grammar.h"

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

// The label a node's arcs carry: its text, else "#" and its index number.
std::string label(const GrammarGraph* g, uint32_t i) {
  const char* text = grammarNodeText(g, i);
  if (text != nullptr) return text[0] != '\0' ? text : "<eps>";
  return "#" + std::to_string(g->nodes[i].textOffset);
}

std::string toFst(const GrammarGraph* g) {
  std::ostringstream out;
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    for (uint32_t k = 0; k < node.predecessorCount; ++k) {
      const uint32_t p = node.predecessors[k];
      out << (p == GRAMMAR_ENTRY ? 0 : p + 1) << ' ' << i + 1 << ' ' << label(g, i) << '\n';
    }
  }
  for (uint32_t i = 0; i < g->nodeCount; ++i) {
    const GrammarNode& node = g->nodes[i];
    for (uint32_t k = 0; k < node.successorCount; ++k)
      if (node.successors[k] == g->nodeCount) out << i + 1 << '\n';
  }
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

std::string toDot(const GrammarGraph* g) {
  std::ostringstream out;
  const char* name = grammarName(g);
  out << "digraph " << dotQuoted(name != nullptr ? name : "grammar") << " {\n  rankdir=LR;\n"
      << "  entry [shape=point];\n  exit [shape=doublecircle, label=\"\"];\n";
  for (uint32_t i = 0; i < g->nodeCount; ++i)
    out << "  n" << i << " [label=" << dotQuoted(std::to_string(i) + ": " + label(g, i)) << "];\n";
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
  int write(const GrammarGraph* g) const {
    if (!fst.empty()) writeOutput(fst, toFst(g));
    if (!dot.empty()) writeOutput(dot, toDot(g));
    if (fst != "-" && dot != "-") std::cout << "nodes " << g->nodeCount << "\n";
    return 0;
  }
};

int report(const CompileError& error) {
  std::cerr << "code " << error.code << ": " << error.text << "\n";
  return 1;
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
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
