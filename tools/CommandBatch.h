#pragma once
// "TOOL batch [FILE]": many commands of a developer tool in one process, so that a test running
// hundreds of them pays for one process start (and one sanitizer exit check), not one each.

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BatchLines.h"
#include "FileBytes.h"

namespace tools {

// With "batch [FILE]" as its arguments, runs `run(argc, argv)` for each line of FILE ("-" or none:
// standard input), the line's arguments split at blanks, and writes "exit N" (the command's
// status) on a line of its own to standard output and to standard error after each; otherwise
// runs the one command given.
template <typename Run>
int runCommandOrBatch(int argc, char** argv, Run run) {
  if (argc < 2 || argc > 3 || std::string(argv[1]) != "batch") return run(argc, argv);
  std::string text;
  try {
    if (argc == 3 && std::string(argv[2]) != "-") {
      text = readFile(argv[2]);
    } else {
      std::ostringstream bytes;
      bytes << std::cin.rdbuf();
      text = bytes.str();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args = batchLineWords(line, argv[0]);
    if (args.size() == 1) continue;
    std::vector<char*> pointers = argvOf(args);
    const int status = run(static_cast<int>(args.size()), pointers.data());
    std::cout << "exit " << status << std::endl;
    std::cerr << "exit " << status << std::endl;
  }
  return 0;
}

}  // namespace tools
