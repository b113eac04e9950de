// wwe-adapt adapt: enrolls a user from WAV recordings into a TRIG task, checks the enrollments
// and adapts the task's acoustic models (and speaker net) to the user; with --progress each
// progress report is printed as "progress <percent> <step kind>" (0 within, 1 across, 2 speaker
// net). A task without adaptation parameters gets one set per acoustic model from the options.
//
//   adapt TASK.rec --user NAME [--within N] [--across N] [--ignore PHONES] [--fraction X]
//         [--progress] [--stop-after N] [--other NAME --other-wav WAV ...] WAV...
//
// --other enrolls and checks a second user first (across training needs two; --adapt-other
// also adapts it, without progress reports, before the main user); --stop-after
// makes the progress callback answer 0 (stop) from its N-th report on. Each used user's state
// is printed after the adaptation, also when it failed: "user <name>: <n> enrollments, <m>
// acoustic models, speaker net yes|no".

#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptSubcommand.h"
#include "tools/AdaptUserSession.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"

int runAdapt(int argc, char** argv);

namespace wwe_adapt_adapt {
namespace {

struct Options {
  std::string task, user, ignore = ".pau";
  std::vector<std::string> wavs;
  int64_t within = -1, across = -1;
  float fraction = -1;
  bool progress = false;
  int verbosity = 0;
  std::string other;
  std::vector<std::string> otherWavs;
  int stopAfter = 0;
  bool adaptOther = false;
};

struct ProgressState {
  bool print = false;
  int stopAfter = 0;  // 0: never
  int reports = 0;
};

int reportProgress(void* user, const void* record) {
  auto* state = static_cast<ProgressState*>(user);
  const auto* r = static_cast<const AdaptAmProgress*>(record);
  if (state->print) {
    std::printf("progress %u %d\n", static_cast<unsigned>(r->percent), static_cast<int>(r->stage));
    std::fflush(stdout);
  }
  ++state->reports;
  return state->stopAfter > 0 && state->reports >= state->stopAfter ? 0 : 1;
}

void printUsers(const AdaptTask* task) {
  const AdaptTriggerUserList* list = task->userLists;
  for (uint32_t k = 0; list != nullptr && k < list->slotCount; ++k) {
    const AdaptTriggerUser& u = list->slots[k];
    if (u.used == 0 || u.internal != 0 || u.name == nullptr) continue;
    std::printf("user %s: %u enrollments, %u acoustic models, speaker net %s\n", u.name, u.enrollmentCount,
                u.acousticModelCount, u.nnsv != nullptr ? "yes" : "no");
  }
}

int run(const Options& o) {
  tools::adapt::UserSession session(o.task, o.user);
  AdaptTask* task = session.task();
  if (task->recogCount == 0) throw std::runtime_error("the task has no recogniser");
  if (task->adaptParamCount == 0) session.installDefaultAdaptParams(o.ignore);
  for (uint16_t k = 0; k < task->adaptParamCount; ++k) {
    if (o.within >= 0) task->adaptParams[k].sampPerCatWithin = static_cast<uint32_t>(o.within);
    if (o.across >= 0) task->adaptParams[k].sampPerCatAcross = static_cast<uint32_t>(o.across);
  }
  session.adapt()->verbosity = static_cast<int16_t>(o.verbosity);
  if (!o.other.empty()) session.enrollOther(o.other, o.otherWavs);
  session.enroll(o.wavs);
  if (o.adaptOther) {
    if (o.other.empty()) throw std::runtime_error("--adapt-other needs --other");
    // Selecting the other user only to learn its slot; the main user is selected again.
    const int32_t other = session.enrollSession().selectUser(o.other);
    session.enrollSession().selectUser(o.user);
    if (const int code = acousticModelAdapt(session.adapt(), session.taskIndex(), other, ADAPT_AM_ALL, o.fraction); code != 0)
      throw std::runtime_error(session.failure("adapting the other user", code));
  }
  ProgressState progress{o.progress, o.stopAfter, 0};
  if (o.progress || o.stopAfter > 0)
    Adapt_callbackSet(session.adapt(), ADAPT_CALLBACK_PROGRESS, &progress, reportProgress);
  const int code = acousticModelAdapt(session.adapt(), session.taskIndex(), session.userIndex(), ADAPT_AM_ALL, o.fraction);
  printUsers(task);
  if (code != 0) throw std::runtime_error(session.failure("adaptation", code));
  const AdaptTriggerUser& user = session.user();
  std::printf("adapted %s: %u enrollments, %u acoustic models, speaker net %s\n", o.user.c_str(),
              user.enrollmentCount, user.acousticModelCount, user.nnsv != nullptr ? "yes" : "no");
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_adapt

int runAdapt(int argc, char** argv) {
  CLI::App app{"Enroll a user from WAV files and adapt the task's models to it", "wwe-adapt adapt"};
  wwe_adapt_adapt::Options o;
  app.add_option("task", o.task, "TRIG task data record")->required();
  app.add_option("--user", o.user, "User name")->required();
  app.add_option("--within", o.within, "Frames per class of within training (overrides the task)")->check(CLI::Range(0, 100000));
  app.add_option("--across", o.across, "Frames per class of across training (overrides the task)")->check(CLI::Range(0, 100000));
  app.add_option("--ignore", o.ignore, "Phones not trained, for a task without adaptation parameters");
  app.add_option("--fraction", o.fraction, "Share of the speaker-net epochs (0-1)");
  app.add_flag("--progress", o.progress, "Print each progress report");
  app.add_option("-v,--verbosity", o.verbosity, "The library's verbosity (above 2: traces)")->check(CLI::Range(0, 9));
  app.add_option("--stop-after", o.stopAfter, "The progress callback answers 0 from its N-th report on")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--other", o.other, "A second user, enrolled and checked first");
  app.add_flag("--adapt-other", o.adaptOther, "Adapt the second user first");
  app.add_option("--other-wav", o.otherWavs, "The second user's recordings (WAV)");
  app.add_option("wavs", o.wavs, "Enrollment recordings (WAV)")->required();
  return tools::adapt::runSubcommand(app, argc, argv, "adapt", [&] { return wwe_adapt_adapt::run(o); });
}
