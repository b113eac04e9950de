#pragma once
// The main of a gtest binary over the adaptation task-data fixture: the fixture's directory
// comes first on the command line, its manifest (task-data.txt, "key rest-of-line" lines) is
// read into `manifest`, and the binary skips (77) when the fixture made nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace adapt_testing {

inline int runOverTaskData(int argc, char** argv, std::string* fixtureDir,
                           std::map<std::string, std::string>* manifest) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <task data dir>\n", argv[0]);
    return 2;
  }
  *fixtureDir = argv[1];
  std::ifstream in(*fixtureDir + "/task-data.txt");
  if (!in) {
    std::printf("skipped: no task data in %s (the wakeword_adapt_task_data fixture made none)\n", fixtureDir->c_str());
    return 77;
  }
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) (*manifest)[line.substr(0, space)] = line.substr(space + 1);
  }
  return RUN_ALL_TESTS();
}

}  // namespace adapt_testing
