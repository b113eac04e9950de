// wwe-adapt user: the users of a TRIG task through the library's public calls, kept in a users
// file between runs. The steps run in this order, each optional:
//
//   user <task data> [--load USERS] [--add NAME ...] [--rename OLD NEW ...]
//        [--enroll NAME WAV ...] [--remove NAME ID ...] [--destroy NAME ... | --destroy-all]
//        [--save USERS [--only NAME]]
//
// then every user is listed: "user <name>: <n> enrollments", and below it each enrollment as
// "  enrollment <id>: phrase <begin>-<end> ms". A recording refused by enrollment prints
// "refused <file>: <reason> (code <n>)" and the run goes on (the refusal still takes its ID);
// every other refusal ends the run with "wwe-adapt user: <reason> (code <n>)" and exit 1.

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskSet.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"

int runUser(int argc, char** argv);

namespace wwe_adapt_user {
namespace {

using tools::adapt::TaskSet;

constexpr const char* kTask = "task";

struct Options {
  std::string taskData, load, save, only, enrollUser;
  std::vector<std::string> adds, destroys, wavs;
  std::vector<std::pair<std::string, std::string>> renames, removes;
  bool destroyAll = false;
};

void enroll(const TaskSet& set, const std::string& user, const std::vector<std::string>& wavs) {
  for (const std::string& path : wavs) {
    tools::adapt::Recording recording = tools::adapt::readRecording(path);
    AdaptTriggerEnrollInput input{};
    input.id = -1;
    input.sampleCount = static_cast<uint32_t>(recording.samples.size());
    input.samples = recording.samples.data();
    input.sampleRate = static_cast<uint16_t>(recording.rate);
    input.score = INT32_MIN;
    input.time = -1;
    AdaptEnrollParamSet params{ADAPT_TASK_TRIG, &input};
    const int code = Adapt_enrollmentAdd(set.adapt(), kTask, user.c_str(), &params);
    if (code == ADAPT_ERROR_NOT_FOUND) set.check(code, "enrolling into \"" + user + "\"");
    if (code != 0) {
      const char* why = set.adapt()->lastError != nullptr ? set.adapt()->lastError : "refused";
      std::printf("refused %s: %s (code %d)\n", path.c_str(), why, code);
    }
  }
}

void printUsers(const TaskSet& set) {
  for (const tools::adapt::UserEntry& user : tools::adapt::listUsers(set.adapt(), kTask)) {
    std::printf("user %s: %u enrollments\n", user.name.c_str(), user.enrollments);
    AdaptEnrollInfoList* info = nullptr;
    const int code = Adapt_enrollmentInfo(set.adapt(), kTask, user.name.c_str(), &info);
    for (uint32_t e = 0; code == 0 && info != nullptr && e < info->count; ++e) {
      const AdaptEnrollInfo& entry = info->entries[e];
      std::printf("  enrollment %d: phrase %u-%u ms\n", entry.id, entry.beginMs, entry.endMs);
    }
    adaptEnrollmentInfoFree(info);
  }
}

int run(const Options& o) {
  TaskSet set;
  set.addTask(kTask, o.taskData);
  AdaptObject* adapt = set.adapt();
  if (!o.load.empty()) tools::adapt::loadUsers(adapt, kTask, o.load);
  for (const std::string& name : o.adds) set.check(Adapt_userAdd(adapt, kTask, name.c_str()), "adding \"" + name + "\"");
  for (const auto& [from, to] : o.renames)
    set.check(Adapt_userRename(adapt, kTask, from.c_str(), to.c_str()), "renaming \"" + from + "\"");
  if (!o.enrollUser.empty()) enroll(set, o.enrollUser, o.wavs);
  for (const auto& [user, id] : o.removes) {
    int32_t value = -1;
    try {
      value = std::stoi(id);
    } catch (const std::exception&) {
      throw std::runtime_error("--remove: \"" + id + "\" is no enrollment ID");
    }
    set.check(Adapt_enrollmentRemove(adapt, kTask, user.c_str(), value), "removing enrollment " + id);
  }
  for (const std::string& name : o.destroys)
    set.check(Adapt_userDestroy(adapt, kTask, name.c_str()), "removing \"" + name + "\"");
  if (o.destroyAll) set.check(Adapt_userDestroy(adapt, kTask, nullptr), "removing every user");
  if (!o.save.empty()) tools::adapt::saveUsers(adapt, kTask, o.only.empty() ? nullptr : o.only.c_str(), o.save);
  printUsers(set);
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_user

int runUser(int argc, char** argv) {
  CLI::App app{"Add, rename, enroll, remove, save and list the users of a TRIG task", "wwe-adapt user"};
  wwe_adapt_user::Options o;
  app.add_option("task-data", o.taskData, "TRIG task data (adapt/taskDataTrig11)")->required();
  app.add_option("wavs", o.wavs, "Recordings for --enroll (mono WAV)");
  app.add_option("--load", o.load, "Users file to load first (adapt/adaptUser6)");
  app.add_option("--add", o.adds, "Add a user");
  app.add_option("--rename", o.renames, "Rename user OLD to NEW")->type_size(2)->allow_extra_args(false);
  app.add_option("--enroll", o.enrollUser, "Enroll the recordings into this user");
  app.add_option("--remove", o.removes, "Remove enrollment ID of user NAME")->type_size(2)->allow_extra_args(false);
  app.add_option("--destroy", o.destroys, "Remove a user");
  app.add_flag("--destroy-all", o.destroyAll, "Remove every user");
  auto* save = app.add_option("--save", o.save, "Users file to write");
  app.add_option("--only", o.only, "Save only this user")->needs(save);
  return tools::adapt::runSubcommand(app, argc, argv, "user", [&] { return wwe_adapt_user::run(o); }, [&] {
    if (!o.wavs.empty() && o.enrollUser.empty()) throw CLI::ValidationError("wavs", "recordings need --enroll");
  });
}
