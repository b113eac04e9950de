// The text-to-phones tool of the wake-word engine: compiles text-normalisation rules and runs
// them.
//
//   wwe-ttp norm RULES [-o RECORD]   compiles RULES (one set a line: PATTERN <TAB> REPLACEMENT
//                                    [<TAB> needs=HHHH] [<TAB> rescan]); with -o writes the
//                                    stored record ("textnorm/regexpC5"), else rewrites each
//                                    line of standard input with every set and prints it
//   --set N, --conditions HHHH       run one set only; the initial condition bits
// Exit status 1 with "code N: text" on a rule error, 2 when a line fails (its code printed).

#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "FileBytes.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

struct RulesDeleter {
  void operator()(TextNormRules* rules) const { textNormRulesFree(rules); }
};

int normalise(const TextNormRules* rules, uint16_t set, uint16_t conditions) {
  CompileError error;
  std::unique_ptr<TextNormVar, void (*)(TextNormVar*)> var(textNormCreateVar(rules, &error), textNormFreeVar);
  if (var == nullptr) {
    std::cerr << "code " << error.code << ": " << error.text << "\n";
    return 1;
  }
  int status = 0;
  for (std::string line; std::getline(std::cin, line);) {
    auto* text = static_cast<char*>(memAlloc(line.size() + 1));
    std::memcpy(text, line.c_str(), line.size() + 1);
    uint32_t code = 0;
    text = textNormApply(text, var.get(), set, conditions, nullptr, &code);
    if (text == nullptr) {
      std::cout << "error 0x" << std::hex << code << std::dec << "\n";
      status = 2;
      continue;
    }
    std::cout << text << "\n";
    memFree(text);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Text to phones of the wake-word engine"};
  app.require_subcommand(1);
  std::string rulesPath, recordPath, conditionsHex = "0000";
  uint16_t set = TEXTNORM_ALL_SETS;
  auto* norm = app.add_subcommand("norm", "Compile text-normalisation rules and apply them");
  norm->add_option("rules", rulesPath, "Rule text")->required();
  norm->add_option("-o,--output", recordPath, "Write the stored record instead");
  norm->add_option("--set", set, "Run one set only");
  norm->add_option("--conditions", conditionsHex, "Initial condition bits, hexadecimal");
  CLI11_PARSE(app, argc, argv);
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
    return normalise(rules.get(), set, static_cast<uint16_t>(std::stoul(conditionsHex, nullptr, 16)));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
