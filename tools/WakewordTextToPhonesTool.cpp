// The text-to-phones tool of the wake-word engine: compiles text-normalisation rules and runs
// them.
//
//   wwe-ttp norm RULES [-o RECORD]   compiles RULES (one set a line: PATTERN <TAB> REPLACEMENT
//                                    [<TAB> needs=HHHH] [<TAB> rescan]); with -o writes the
//                                    stored record ("textnorm/regexpC5"), else rewrites each
//                                    line of standard input with every set and prints it
//   --set N, --conditions HHHH       run one set only; the initial condition bits
//   wwe-ttp phones --dict FILE --phones FILE [--letters FILE] [--max N] [--norm RULES]
//                                    builds a pronunciation model (dictionary lines "word <TAB> tag
//                                    <TAB> phones", tag "-" for none; phones one list, "." first;
//                                    letters: rule lines "letter <TAB> left <TAB> context <TAB>
//                                    phones" or "letter phone") and prints the phones of each
//                                    line "text [<TAB> tag]" of standard input, or "error K detail"
//     --save FILE                    writes the text-to-phones object ("adapt/adaptTxtToPhnC1":
//                                    the model and the --norm rules) instead
//   wwe-ttp train --dict FILE [--min-count N]
//                                    learns letter-to-sound rules from the dictionary and prints
//                                    them as --letters reads them
//   wwe-ttp batch FILE               runs each line of FILE ("-": standard input) as one of the
//                                    commands above, in this one process: words split at blanks,
//                                    "< PATH" and "> PATH" its standard input (none without it)
//                                    and output; stops
//                                    at the first line whose status is not 0
// Exit status 1 with "code N: text" on a rule or model error, 2 when a line fails.

#include <CLI/CLI.hpp>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BatchLines.h"
#include "FileBytes.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

struct RulesDeleter {
  void operator()(TextNormRules* rules) const { textNormRulesFree(rules); }
};

int normalise(const TextNormRules* rules, uint16_t set, uint16_t conditions, std::istream& in, std::ostream& out) {
  CompileError error;
  std::unique_ptr<TextNormVar, void (*)(TextNormVar*)> var(textNormCreateVar(rules, &error), textNormFreeVar);
  if (var == nullptr) {
    std::cerr << "code " << error.code << ": " << error.text << "\n";
    return 1;
  }
  int status = 0;
  for (std::string line; std::getline(in, line);) {
    auto* text = static_cast<char*>(memAlloc(line.size() + 1));
    std::memcpy(text, line.c_str(), line.size() + 1);
    uint32_t code = 0;
    text = textNormApply(text, var.get(), set, conditions, nullptr, &code);
    if (text == nullptr) {
      out << "error 0x" << std::hex << code << std::dec << "\n";
      status = 2;
      continue;
    }
    out << text << "\n";
    memFree(text);
  }
  return status;
}

struct ModelDeleter {
  void operator()(PronunModel* model) const { pronunModelFree(model); }
};

// The stored text-to-phones object ("adapt/adaptTxtToPhnC1") of a model and its rules.
int save(PronunModel* model, TextNormRules* rules, const std::string& path) {
  wwePronunInstall();
  TxtToPhnC stored{};
  stored.pronunModelCount = 1, stored.pronunModel = model;
  if (rules != nullptr) stored.textNormCount = 1, stored.textNorm = rules;
  const std::string record = wwsearch::testing::packRecord("adapt/adaptTxtToPhnC1", &stored);
  if (record.empty()) throw std::runtime_error("the text-to-phones object could not be packed");
  tools::writeFile(path, record);
  return 0;
}

int phones(const std::string& dictionary, const std::string& phoneList, const std::string& letters, uint32_t maxAlternatives,
           const std::string& normRules, const std::string& savePath, std::istream& in, std::ostream& out) {
  CompileError error;
  std::unique_ptr<PronunModel, ModelDeleter> model(pronunModelBuild(tools::readFile(dictionary).c_str(),
                                                                    tools::readFile(phoneList).c_str(),
                                                                    letters.empty() ? "" : tools::readFile(letters).c_str(), &error));
  std::unique_ptr<TextNormRules, RulesDeleter> rules;
  std::unique_ptr<TextNormVar, void (*)(TextNormVar*)> normaliser(nullptr, textNormFreeVar);
  if (model != nullptr && !normRules.empty()) {
    rules.reset(textNormCompile(tools::readFile(normRules).c_str(), &error));
    if (rules != nullptr) normaliser.reset(textNormCreateVar(rules.get(), &error));
  }
  std::unique_ptr<PronunVar, void (*)(PronunVar*)> var(
      model != nullptr && error.code == 0 ? pronunCreateVar(model.get(), normaliser.get(), nullptr, &error) : nullptr, pronunFreeVar);
  if (var == nullptr) {
    std::cerr << "code " << error.code << ": " << error.text << "\n";
    return 1;
  }
  if (!savePath.empty()) return save(model.get(), rules.get(), savePath);
  int status = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    const std::string text = line.substr(0, tab), tag = tab == std::string::npos ? "" : line.substr(tab + 1);
    char* phonesText = textToPhones(var.get(), text.c_str(), tag.c_str(), maxAlternatives, 1, nullptr);
    if (phonesText == nullptr) {
      out << "error " << pronunLastError(var.get()) << ' ' << pronunLastErrorDetail(var.get()) << "\n";
      status = 2;
      continue;
    }
    out << phonesText << "\n";
    memFree(phonesText);
  }
  return status;
}

int runBatch(const std::string& text, const char* program);

// One command of the tool, reading and printing lines on `in` and `out`; a batch runs each of its
// lines through here, in one process.
int runCommand(int argc, const char* const* argv, std::istream& in, std::ostream& out, bool inBatch) {
  CLI::App app{"Text to phones of the wake-word engine"};
  app.require_subcommand(1);
  std::string rulesPath, recordPath, conditionsHex = "0000";
  uint16_t set = TEXTNORM_ALL_SETS;
  auto* norm = app.add_subcommand("norm", "Compile text-normalisation rules and apply them");
  norm->add_option("rules", rulesPath, "Rule text")->required();
  norm->add_option("-o,--output", recordPath, "Write the stored record instead");
  norm->add_option("--set", set, "Run one set only");
  norm->add_option("--conditions", conditionsHex, "Initial condition bits, hexadecimal");
  std::string dictPath, phonesPath, lettersPath, normPath, savePath;
  uint32_t maxAlternatives = 0;
  auto* phonesCommand = app.add_subcommand("phones", "Build a pronunciation model and transcribe lines");
  phonesCommand->add_option("--dict", dictPath, "Dictionary: word <TAB> tag <TAB> phones")->required();
  phonesCommand->add_option("--phones", phonesPath, "Phone list, \".\" first")->required();
  phonesCommand->add_option("--letters", lettersPath, "Letter-to-sound rules (as train prints them, or lines: letter phone)");
  phonesCommand->add_option("--max", maxAlternatives, "Alternatives kept per word (0: all)");
  phonesCommand->add_option("--norm", normPath, "Normalisation rules applied first");
  phonesCommand->add_option("--save", savePath, "Write the text-to-phones object instead of transcribing");
  auto* train = app.add_subcommand("train", "Learn letter-to-sound rules from a dictionary");
  uint32_t minCount = 3;
  train->add_option("--dict", dictPath, "Dictionary: word <TAB> tag <TAB> phones")->required();
  train->add_option("--min-count", minCount, "Least count of a two-phone output");
  std::string commandsPath;
  auto* batch = app.add_subcommand("batch",
                                   "Run each line of a file as a command of its own (words split at blanks, "
                                   "\"< PATH\" and \"> PATH\" its input and output lines, no input without \"<\"), in this one "
                                   "process; "
                                   "stops at the first line whose status is not 0");
  batch->add_option("commands", commandsPath, "File of command lines, - for standard input")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (batch->parsed()) {
    try {
      if (inBatch) throw std::runtime_error("a batch cannot run batches");
      return runBatch(commandsPath == "-" ? std::string(std::istreambuf_iterator<char>(in), {}) : tools::readFile(commandsPath),
                      argv[0]);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (train->parsed()) {
    try {
      CompileError error;
      char* rules = pronunTrainLetterRules(tools::readFile(dictPath).c_str(), minCount, &error);
      if (rules == nullptr) {
        std::cerr << "code " << error.code << ": " << error.text << "\n";
        return 1;
      }
      out << rules;
      memFree(rules);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (phonesCommand->parsed()) {
    try {
      return phones(dictPath, phonesPath, lettersPath, maxAlternatives, normPath, savePath, in, out);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  try {
    wwePronunInstall();
    CompileError error;
    std::unique_ptr<TextNormRules, RulesDeleter> rules(textNormCompile(tools::readFile(rulesPath).c_str(), &error));
    if (rules == nullptr) {
      std::cerr << "code " << error.code << ": " << error.text << "\n";
      return 1;
    }
    if (!recordPath.empty()) {
      const std::string record = wwsearch::testing::packRecord("textnorm/regexpC5", rules.get());
      if (record.empty()) throw std::runtime_error("the rules could not be packed");
      tools::writeFile(recordPath, record);
      return 0;
    }
    return normalise(rules.get(), set, static_cast<uint16_t>(std::stoul(conditionsHex, nullptr, 16)), in, out);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

int runBatch(const std::string& text, const char* program) {
  return tools::runBatchLines(text, "wwe-ttp", [&](const std::vector<std::string>& line) {
    std::vector<std::string> words{program};
    std::string inPath, outPath;
    for (size_t k = 1; k < line.size(); ++k) {
      if (line[k] != "<" && line[k] != ">") {
        words.push_back(line[k]);
      } else if (k + 1 < line.size()) {
        (line[k] == "<" ? inPath : outPath) = line[k + 1];
        ++k;
      } else {
        throw std::runtime_error("batch: " + line[k] + " without a path");
      }
    }
    std::ifstream inFile;
    std::ofstream outFile;
    std::istringstream none;
    if (!inPath.empty()) {
      inFile.open(inPath, std::ios::binary);
      if (!inFile) throw std::runtime_error("cannot open " + inPath);
    }
    if (!outPath.empty()) {
      outFile.open(outPath, std::ios::binary | std::ios::trunc);
      if (!outFile) throw std::runtime_error("cannot write " + outPath);
    }
    const std::vector<char*> args = tools::argvOf(words);
    const int status = runCommand(static_cast<int>(words.size()), args.data(),
                                  inPath.empty() ? static_cast<std::istream&>(none) : inFile,
                                  outPath.empty() ? std::cout : outFile, true);
    if (!(outPath.empty() ? std::cout.flush() : outFile.flush())) throw std::runtime_error("cannot write " + outPath);
    return status;
  });
}

}  // namespace

int main(int argc, char** argv) { return runCommand(argc, argv, std::cin, std::cout, false); }
