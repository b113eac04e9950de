// wwe-adapt model: the output model of a TRIG task (no --user) or of one of its users, through
// the library's public calls; written as an "adapt/adaptModelTrig1" record with -o, summarised
// on one line: "model: name "<task>", user "<user>", count <n>, acoustic slots ...".
//
//   model <task data> [--users USERS] [--user NAME] [--adapt [--within N] [--across N]
//         [--ignore PHONES] [--fraction X] [--save-users OUT]] [-o MODEL]
//
// --adapt checks the user's enrollments and adapts its models first, with the task's adaptation
// parameters; a task without them gets one set per acoustic model: against its background bank
// when it carries one, the training enrollment uses by default (AdaptTaskParams.h), else within
// the user alone (20 frames a class). --within and --across override the frames per class.
// --save-users writes the task's users after that. A user not yet adapted is refused with code 13.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskSet.h"
#include "tools/AdaptUserSession.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"

int runModel(int argc, char** argv);

namespace wwe_adapt_model {
namespace {

struct Options {
  std::string taskData, users, user, saveUsers, out, ignore = ".pau";
  bool adapt = false;
  int64_t within = -1, across = -1;  // -1: the task's
  float fraction = 1.0f;
};

// The model of `user` (empty: the task's own) of `task` in `adapt`: printed, and written to `out`.
int emit(AdaptObject* adapt, const char* task, const Options& o) {
  AdaptModel* got = nullptr;
  const int code = Adapt_modelGet(adapt, task, o.user.empty() ? nullptr : o.user.c_str(), &got);
  tools::adapt::ModelHolder model(got);
  if (code != 0 || model == nullptr || model->model == nullptr)
    throw tools::adapt::AdaptFailure("getting the model", code != 0 ? code : 3,
                                     adapt->lastError != nullptr ? adapt->lastError : "");
  std::printf("model: %s\n", tools::adapt::describeModel(*model->model).c_str());
  if (!o.out.empty()) tools::adapt::writeModel(o.out, *model->model);
  return 0;
}

// Check, adapt and take the model of the loaded user in a session whose task has adaptation
// parameters.
int adaptAndEmit(const Options& o) {
  // The session adds its user; that empty user makes way for the stored one.
  tools::adapt::UserSession session(o.taskData, o.user);
  AdaptObject* adapt = session.adapt();
  const char* task = session.task()->name;
  auto check = [&](int code, const std::string& what) {
    if (code != 0) throw tools::adapt::AdaptFailure(what, code, adapt->lastError != nullptr ? adapt->lastError : "");
  };
  check(Adapt_userDestroy(adapt, task, o.user.c_str()), "making way for the stored user");
  tools::adapt::loadUsers(adapt, task, o.users);
  AdaptTask* t = session.task();
  if (t->adaptParamCount == 0)
    session.installDefaultAdaptParams(o.ignore, tools::adapt::defaultTraining(t->backgroundCount > 0));
  for (uint16_t k = 0; k < t->adaptParamCount; ++k) {
    if (o.within >= 0) t->adaptParams[k].sampPerCatWithin = static_cast<uint32_t>(o.within);
    if (o.across >= 0) t->adaptParams[k].sampPerCatAcross = static_cast<uint32_t>(o.across);
  }
  AdaptCheckResult* result = nullptr;
  const int checked = Adapt_enrollmentCheck(adapt, task, o.user.c_str(), &result);
  adaptCheckResultFree(adapt, result);
  check(checked, "checking \"" + o.user + "\"");
  check(Adapt_modelAdapt(adapt, task, o.user.c_str(), -1, o.fraction), "adapting \"" + o.user + "\"");
  AdaptSpotGain gain;
  check(Adapt_enrollmentSpotGain(adapt, task, o.user.c_str(), &gain), "spotting the enrollments");
  if (gain.measured != 0) {
    std::printf("own takes spotted: base %u adapted %u of %u; mean score base %.0f adapted %.0f over %u\n",
                gain.baseSpotted, gain.adaptedSpotted, gain.enrollments, gain.baseMean, gain.adaptedMean, gain.compared);
    if (gain.heldBack != 0)
      std::printf("kept-back takes spotted: base %u adapted without each %u of %u; mean score base %.0f adapted "
                  "without each %.0f\n", gain.heldBaseSpotted, gain.heldAdaptedSpotted, gain.heldBack,
                  gain.heldBaseScore, gain.heldAdaptedScore);
    static const char* const kVerdicts[] = {"kept", "turned away (still missed)", "turned away (no gain)",
                                            "turned away (kept-back takes worse)"};
    std::printf("enrollment verdict: %s\n", kVerdicts[enrollmentSpotVerdict(&gain)]);
  }
  if (!o.saveUsers.empty()) tools::adapt::saveUsers(adapt, task, nullptr, o.saveUsers);
  return emit(adapt, task, o);
}

int run(const Options& o) {
  if (o.adapt) return adaptAndEmit(o);
  tools::adapt::TaskSet set;
  set.addTask("task", o.taskData);
  if (!o.users.empty()) tools::adapt::loadUsers(set.adapt(), "task", o.users);
  return emit(set.adapt(), "task", o);
}

}  // namespace
}  // namespace wwe_adapt_model

int runModel(int argc, char** argv) {
  CLI::App app{"The output model of a TRIG task or of one of its users: summarised, written with -o",
               "wwe-adapt model"};
  wwe_adapt_model::Options o;
  app.add_option("task-data", o.taskData, "TRIG task data (adapt/taskDataTrig11)")->required();
  auto* users = app.add_option("--users", o.users, "Users file to load (adapt/adaptUser6)");
  auto* user = app.add_option("--user", o.user, "The user whose adapted model is taken")->needs(users);
  auto* adapt = app.add_flag("--adapt", o.adapt, "Check and adapt the user first")->needs(user);
  app.add_option("--within", o.within, "Frames per class of within training")->check(CLI::Range(0, 100000))->needs(adapt);
  app.add_option("--across", o.across, "Frames per class of across training")->check(CLI::Range(0, 100000))->needs(adapt);
  app.add_option("--ignore", o.ignore, "Phones not trained, for a task without adaptation parameters")->needs(adapt);
  app.add_option("--fraction", o.fraction, "Share of the speaker-net epochs (0-1)")->needs(adapt);
  app.add_option("--save-users", o.saveUsers, "Users file to write after adapting")->needs(adapt);
  app.add_option("-o,--output", o.out, "Model file to write (adapt/adaptModelTrig1)");
  return tools::adapt::runSubcommand(app, argc, argv, "model", [&] { return wwe_adapt_model::run(o); });
}
