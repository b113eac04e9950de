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
//   wwe-adapt ca-replay ...  spots replayed into continuous adaptation; users and decisions (WweAdaptCaReplay.cpp)

#include <cstdio>
#include <cstring>

#define WWE_ADAPT_SUBCOMMANDS(X)                                                  \
  X("taskgen", runTaskgen, "write TRIG task data (EFT or UDT) from its parts")            \
  X("task-info", runTaskInfo, "create the task from TRIG task data; print its kind, search and CRC") \
  X("enroll", runEnroll, "enroll WAV recordings into a user; print the enrollments as JSON")     \
  X("check", runCheck, "check a user's enrollments (or bare recordings); print the checks as JSON") \
  X("adapt", runAdapt, "enroll a user from WAV files and adapt the task's models; --progress prints each step") \
  X("sv-score", runSvScore, "train a user's speaker net from WAV files; print each recording's speaker score") \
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

int usage(FILE* out) {
  std::fprintf(out, "usage: wwe-adapt <subcommand> [options]   (<subcommand> --help for its options)\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-12s %s\n", s.name, s.summary);
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return usage(stdout);
  for (const Subcommand& s : kSubcommands)
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
  std::fprintf(stderr, "wwe-adapt: unknown subcommand \"%s\"\n", argv[1]);
  return usage(stderr);
}
