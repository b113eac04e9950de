// wwe-adapt enroll and check: enrollments of one user of a TRIG task, made from WAV recordings
// with the adaptation library, and their enrollment checks. Both print one JSON document on
// standard output; a refusal prints "wwe-adapt <subcommand>: <reason> (code <n>)" on standard
// error and exits with 1 (2 for bad arguments).
//
//   enroll <task data> --user NAME [--load USERS] [--save USERS] [--transcription TEXT] [WAV ...]
//     {"kind", "user", "framePeriodMs", "enrollments": [{"file", "id", "featureSets", "chop",
//      "keptFrames", "phraseFrames": [b, e], "energyFrames": [b, e], "phraseMs": [b, e],
//      "totalScore", "durScore", "pronunciation", "bestPronunciation"}, ...]}
//   check <task data> --user NAME [--load USERS] [--level 0-4] [--transcription TEXT] [WAV ...]
//     the enrollments as above, each with "checks": {"energy-min": {"value", "A", "B", "pass"},
//     ...}, and "quality", "threshold"
//   check <task data> --quick Q WAV ...
//     the quick check of each bare recording: {"quick", "recordings": [{"file", "quality",
//      "threshold", "checks"}, ...]}
//
// Phrase times (ms, the library's enrollment information) are in the recording as enrolled
// (after the task's lead trim, when it has one): begin = (chop + phrase begin) x frame period,
// end = begin + phrase frames x frame period.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptSubcommand.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"

int runEnroll(int argc, char** argv);
int runCheck(int argc, char** argv);

namespace wwe_adapt_enroll {
namespace {

using nlohmann::json;
using tools::adapt::EnrollSession;

constexpr const char* kCheckNames[ADAPT_CHECK_COUNT] = {
    "energy-min", "energy-stddev", "silence-begin", "silence-end", "snr",  "rec-variance",
    "poor-rec-limit", "clipping", "vowel-duration", "repetition", "silence-in-phrase", "spot"};

struct Options {
  std::string taskData, user, load, save, transcription;
  std::vector<std::string> recordings;
  int level = 0;
  int quick = -1;
};

std::string text(const char* value, uint32_t length) {
  return value != nullptr ? std::string(value, strnlen(value, length)) : std::string();
}

const char* kindName(uint16_t recogType) {
  switch (recogType) {
    case ADAPT_RECOG_EFT: return "EFT";
    case ADAPT_RECOG_UDT: return "UDT";
    default: return "other";
  }
}

json describeEntry(const AdaptTriggerEnrollData& e, const AdaptEnrollInfo& info, const std::string& file) {
  json out = {{"id", e.id}, {"featureSets", e.featureSetCount}};
  out["file"] = file.empty() ? json(nullptr) : json(file);
  if (e.statsCount == 0 || e.stats == nullptr) return out;
  const AdaptTriggerEnrollStats& s = e.stats[0];
  out["chop"] = s.chop;
  out["keptFrames"] = s.keptFrames;
  out["phraseFrames"] = {s.phraseBegin, s.phraseEnd};
  out["energyFrames"] = {s.energyBegin, s.energyEnd};
  out["phraseMs"] = {info.beginMs, info.endMs};
  out["totalScore"] = s.totalScore;
  out["durScore"] = s.durScore;
  out["pronunciation"] = text(s.pronunciation, s.pronunciationLength);
  out["bestPronunciation"] = text(s.bestPronunciation, s.bestPronunciationLength);
  return out;
}

json describeChecks(const AdaptEnrollmentCheckEnroll& entry) {
  json checks = json::object();
  for (uint16_t k = 0; k < entry.checkCount && entry.checks != nullptr; ++k) {
    const AdaptCheckField& c = entry.checks[k];
    const std::string name = k < ADAPT_CHECK_COUNT ? kCheckNames[k] : "check-" + std::to_string(k);
    checks[name] = {{"value", c.value}, {"A", c.numerator}, {"B", c.denominator}, {"pass", c.pass != 0}};
  }
  return checks;
}

void print(const json& document) {
  std::printf("%s\n", document.dump(1, ' ', false, json::error_handler_t::replace).c_str());
}

// The session of the options: the task, the loaded users, the user, the new enrollments (their
// files by enrollment ID into *files).
void prepare(EnrollSession& session, const Options& o, std::vector<std::pair<int32_t, std::string>>* files) {
  if (!o.load.empty()) session.loadUsers(o.load);
  session.selectUser(o.user);
  for (const std::string& path : o.recordings) {
    const tools::adapt::Recording recording = tools::adapt::readRecording(path);
    try {
      files->emplace_back(session.enroll(recording, o.transcription).id, path);
    } catch (const tools::adapt::AdaptFailure& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
  }
}

std::string fileOf(const std::vector<std::pair<int32_t, std::string>>& files, int32_t id) {
  for (const auto& [i, path] : files)
    if (i == id) return path;
  return {};
}

json describeUser(const EnrollSession& session, const std::vector<std::pair<int32_t, std::string>>& files) {
  const AdaptTriggerUser& u = session.user();
  struct Info {
    AdaptEnrollInfoList list{};
    ~Info() { enrollInfoListFree(&list); }
  } info;
  if (const int rc = getTriggerEnrollmentInfo(session.adapt(), &u, session.task(), &info.list); rc != 0)
    session.refuse("enrollment information", rc);
  json entries = json::array();
  for (uint32_t i = 0; i < u.enrollmentCount && i < info.list.count; ++i)
    entries.push_back(describeEntry(u.enrollments[i], info.list.entries[i], fileOf(files, u.enrollments[i].id)));
  return {{"kind", kindName(session.task()->recogs[0].recogType)},
          {"user", text(u.name, u.nameLength)},
          {"framePeriodMs", session.framePeriodMs()},
          {"enrollments", entries}};
}

int enroll(const Options& o) {
  EnrollSession session(o.taskData);
  std::vector<std::pair<int32_t, std::string>> files;
  prepare(session, o, &files);
  if (!o.save.empty()) session.saveUsers(o.save);
  print(describeUser(session, files));
  return 0;
}

struct CheckResult {
  AdaptEnrollmentCheck* p = nullptr;
  ~CheckResult() { enrollmentCheckFree(p); }
};

int quickCheck(const Options& o) {
  EnrollSession session(o.taskData);
  json recordings = json::array();
  for (const std::string& path : o.recordings) {
    const tools::adapt::Recording r = tools::adapt::readRecording(path);
    CheckResult result;
    const int rc = enrollmentQuickCheckTrigger(session.adapt(), session.task(), r.samples.data(),
                                               static_cast<uint32_t>(r.samples.size()), r.rate, o.quick, &result.p);
    if (rc != 0 || result.p == nullptr)
      session.refuse(path + ": quick check", rc);
    json entry = {{"file", path}, {"quality", result.p->quality}, {"threshold", result.p->threshold}};
    if (result.p->enrollmentCount > 0) entry["checks"] = describeChecks(result.p->enrollments[0]);
    recordings.push_back(entry);
  }
  print({{"quick", o.quick}, {"recordings", recordings}});
  return 0;
}

int check(const Options& o) {
  if (o.quick >= 0) return quickCheck(o);
  EnrollSession session(o.taskData);
  std::vector<std::pair<int32_t, std::string>> files;
  prepare(session, o, &files);
  CheckResult result;
  const int rc = enrollmentCheckTrigger(session.adapt(), session.task(), &session.user(), o.level, &result.p);
  if (rc != 0)
    session.refuse("enrollment check", rc);
  // The recognition pass may have relabelled the enrollments: describe them after it.
  json document = describeUser(session, files);
  document["level"] = o.level;
  document["quality"] = result.p != nullptr ? json(result.p->quality) : json(nullptr);
  document["threshold"] = result.p != nullptr ? json(result.p->threshold) : json(nullptr);
  for (uint32_t i = 0; result.p != nullptr && i < result.p->enrollmentCount; ++i) {
    for (json& entry : document["enrollments"])
      if (entry["id"] == result.p->enrollments[i].id) entry["checks"] = describeChecks(result.p->enrollments[i]);
  }
  print(document);
  return 0;
}

int run(const char* name, int argc, char** argv, bool checking) {
  CLI::App app{checking ? "Enroll WAV recordings and check every enrollment of the user"
                        : "Enroll WAV recordings into a user of a TRIG task",
               std::string("wwe-adapt ") + name};
  Options o;
  app.add_option("task-data", o.taskData, "TRIG task data (adapt/taskDataTrig11)")->required();
  app.add_option("recordings", o.recordings, "Mono WAV recordings to enroll");
  auto* user = app.add_option("--user", o.user, "User name (added when the task has none of that name)");
  app.add_option("--load", o.load, "Users file to load first (adapt/adaptUser6)");
  app.add_option("--transcription", o.transcription, "What every recording says (UDT: its pronunciation)");
  if (checking) {
    app.add_option("--level", o.level, "Check level: 0 full .. 4 all pass")->check(CLI::Range(0, 4));
    app.add_option("--quick", o.quick, "Quick check of each bare recording at level Q + 1 (no user)")
        ->check(CLI::Range(0, 1000));
  } else {
    app.add_option("--save", o.save, "Users file to write (every user of the task)");
  }
  return tools::adapt::runSubcommand(
      app, argc, argv, name, [&] { return checking ? check(o) : enroll(o); },
      [&] {
        if (o.quick < 0 && o.user.empty()) throw CLI::RequiredError(user->get_name());
        if (o.quick >= 0 && o.recordings.empty()) throw CLI::ValidationError("--quick", "needs recordings");
      });
}

}  // namespace
}  // namespace wwe_adapt_enroll

int runEnroll(int argc, char** argv) { return wwe_adapt_enroll::run("enroll", argc, argv, false); }
int runCheck(int argc, char** argv) { return wwe_adapt_enroll::run("check", argc, argv, true); }
