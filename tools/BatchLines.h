#pragma once
// The lines of a tool's batch command: many commands in one process, so that a test that runs a
// tool hundreds of times pays for one start.

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace tools {

// `program`, then the words of one batch line, split at blanks (only `program` for a blank line).
inline std::vector<std::string> batchLineWords(const std::string& line, const std::string& program) {
  std::istringstream split(line);
  std::vector<std::string> words{program};
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

// Runs `run(words)` for each non-blank line of `text`, split at blanks, `program` as the first
// word. The first status that is not 0 ends the batch, reported on standard error as
// "PROGRAM: batch line N failed", and is returned.
template <typename Run>
int runBatchLines(const std::string& text, const std::string& program, Run run) {
  std::istringstream lines(text);
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    std::vector<std::string> words = batchLineWords(line, program);
    if (words.size() == 1) continue;
    const int status = run(words);
    if (status != 0) {
      std::cerr << program << ": batch line " << number << " failed\n";
      return status;
    }
  }
  return 0;
}

// argv over `words` (argc of them, then a null pointer), for a parser that takes argc and argv.
inline std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

}  // namespace tools
