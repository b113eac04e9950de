// wwe-adapt: the adaptation layer's tool. One subcommand a line of the list below (its name,
// the function that runs it, a summary); each gets the arguments after the program name, its
// own name first.
//
//   wwe-adapt taskgen ...    TRIG task data from team-made parts (WweAdaptTaskgen.cpp)
//   wwe-adapt task-info ...  the task those data make: kind, search, CRC (WweAdaptTaskInfo.cpp)
//   wwe-adapt enroll ...     enrollments of a user from WAV recordings (WweAdaptEnroll.cpp)
//   wwe-adapt check ...      the enrollment checks of a user or of bare recordings (WweAdaptEnroll.cpp)
//   wwe-adapt adapt ...      a user enrolled from WAV files, adapted (WweAdaptAdapt.cpp)
//   wwe-adapt sv-score ...   speaker scores of recordings under a user's net (WweAdaptSvScore.cpp)
//   wwe-adapt pca-vectors ... PCA vectors of recordings over their phoneme times (WweAdaptPca.cpp)
//   wwe-adapt sv-base ...    speaker base net and background vectors from voices (WweAdaptSvBase.cpp)
//   wwe-adapt bg-bank ...    background bank for across adaptation from voices (WweAdaptBgBank.cpp)
//   wwe-adapt ca-replay ...  spots replayed into continuous adaptation; users and decisions (WweAdaptCaReplay.cpp)
//   wwe-adapt user ...       users added, renamed, enrolled, removed, saved and listed (WweAdaptUser.cpp)
//   wwe-adapt model ...      a task's or a user's output model, written and summarised (WweAdaptModel.cpp)
//   wwe-adapt combine ...    one model from (task, user) pairs (WweAdaptCombine.cpp)
//   wwe-adapt spot-compare . held-out audio through the base and the adapted spotting model (WweAdaptSpotCompare.cpp)
//   wwe-adapt batch LIST     many subcommands in one process (below)
//
// batch: one subcommand a line of LIST, its arguments separated by tabs (the subcommand first),
// each run as its own invocation runs it, in order (the sanitised build pays one start for
// many runs). Before each run a line "@@ run <n>" goes to standard output and to standard error,
// after it "@@ exit <status>" to standard output; a batch line cannot be itself a batch. The
// batch's status is 0 when every line ran, whatever their statuses; 2 when LIST cannot be read.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/BatchLines.h"
#include "tools/FileBytes.h"

#define WWE_ADAPT_SUBCOMMANDS(X)                                                  \
  X("taskgen", runTaskgen, "write TRIG task data (EFT or UDT) from its parts")            \
  X("task-info", runTaskInfo, "create the task from TRIG task data; print its kind, search and CRC") \
  X("enroll", runEnroll, "enroll WAV recordings into a user; print the enrollments as JSON")     \
  X("check", runCheck, "check a user's enrollments (or bare recordings); print the checks as JSON") \
  X("adapt", runAdapt, "enroll a user from WAV files and adapt the task's models; --progress prints each step") \
  X("sv-score", runSvScore, "train a user's speaker net from WAV files; print each recording's speaker score") \
  X("user", runUser, "add, rename, enroll, remove, save and list a task's users")               \
  X("model", runModel, "write and summarise a task's or a user's output model")                  \
  X("combine", runCombine, "combine the models of (task, user) pairs; write and summarise it")     \
  X("spot-compare", runSpotCompare, "held-out audio through the base and the adapted spotting model") \
  X("bg-bank", runBgBank, "build a background bank for across adaptation from voices' WAV files") \
  X("pca-vectors", runPcaVectors, "PCA vectors (per-phoneme feature averages) of recordings for a task's PCA model") \
  X("sv-base", runSvBase, "train a speaker base net and background vectors from voices' WAV files") \
  X("ca-replay", runCaReplay, "replay spots into continuous adaptation; print the users and held-out decisions")

#define WWE_ADAPT_DECLARE(name, function, summary) int function(int argc, char** argv);
WWE_ADAPT_SUBCOMMANDS(WWE_ADAPT_DECLARE)

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

#define WWE_ADAPT_ROW(name, function, summary) {name, function, summary},
constexpr Subcommand kSubcommands[] = {WWE_ADAPT_SUBCOMMANDS(WWE_ADAPT_ROW)};
#undef WWE_ADAPT_ROW
#undef WWE_ADAPT_DECLARE
#undef WWE_ADAPT_SUBCOMMANDS

int usage(FILE* out) {
  std::fprintf(out, "usage: wwe-adapt <subcommand> [options]   (<subcommand> --help for its options)\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-12s %s\n", s.name, s.summary);
  std::fprintf(out, "  %-12s %s\n", "batch", "run the subcommands of a list, one a line with tab-separated arguments");
  return out == stdout ? 0 : 2;
}

const Subcommand* find(const char* name) {
  for (const Subcommand& s : kSubcommands)
    if (std::strcmp(name, s.name) == 0) return &s;
  return nullptr;
}

int runBatch(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: wwe-adapt batch LIST   (one subcommand a line, tab-separated)\n");
    return argc == 2 ? 0 : 2;
  }
  std::string text;
  try {
    text = tools::readFile(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-adapt batch: %s\n", e.what());
    return 2;
  }
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty()) continue;
    std::vector<std::string> words{"wwe-adapt"};
    std::istringstream split(line);
    for (std::string w; std::getline(split, w, '\t');) words.push_back(w);
    std::vector<char*> args = tools::argvOf(words);
    std::printf("@@ run %d\n", number);
    std::fflush(stdout);
    std::fprintf(stderr, "@@ run %d\n", number);
    int status = 2;
    const Subcommand* s = words.size() > 1 ? find(args[1]) : nullptr;
    if (s == nullptr)
      std::fprintf(stderr, "wwe-adapt: no subcommand on batch line %d\n", number);
    else
      status = s->run(static_cast<int>(words.size()) - 1, args.data() + 1);
    std::cout.flush();
    std::cerr.flush();
    std::printf("@@ exit %d\n", status);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return usage(stdout);
  if (std::strcmp(argv[1], "batch") == 0) return runBatch(argc - 1, argv + 1);
  if (const Subcommand* s = find(argv[1])) return s->run(argc - 1, argv + 1);
  std::fprintf(stderr, "wwe-adapt: unknown subcommand \"%s\"\n", argv[1]);
  return usage(stderr);
}
