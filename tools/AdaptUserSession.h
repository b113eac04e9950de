#pragma once
// A trigger task made from a task-data file, with one user enrolled from WAV files and checked,
// for the adaptation tool's subcommands that work on an enrolled user: a thin layer over the
// enrollment session that adds default adaptation parameters and the enrollment check.
// Failures throw AdaptFailure (library refusals) or std::runtime_error with the library's text.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptTaskParams.h"
#include "wakeword/adapt/library/wwe_adapt.h"

namespace tools::adapt {

class UserSession {
 public:
  // The task of `taskPath` and the user `userName` in it (no enrollments yet).
  UserSession(const std::string& taskPath, const std::string& userName);

  // Gives a task without adaptation parameters one set per acoustic model: small quick nets,
  // `ignore` the phones not trained, `training` (AdaptTaskParams.h; by default none until
  // sampPerCat is set).
  void installDefaultAdaptParams(const std::string& ignore, AdaptTraining training = {});
  // Puts one recording through the enrollment pipeline into `entry` (features, alignment,
  // statistics) without keeping it in the user; free it with enrollDataFree.
  void addRecording(const std::string& wavPath, AdaptTriggerEnrollData* entry);
  // Adds each recording as an enrollment of the user, then runs the full enrollment check.
  void enroll(const std::vector<std::string>& wavPaths);
  // Adds (or selects) another user `name` and enrolls and checks `wavPaths` into it; the session's
  // own user stays the selected one.
  void enrollOther(const std::string& name, const std::vector<std::string>& wavPaths);

  EnrollSession& enrollSession() { return m_session; }
  AdaptObject* adapt() const { return m_session.adapt(); }
  AdaptTask* task() const { return m_session.task(); }
  int32_t taskIndex() const { return 0; }
  int32_t userIndex() const { return m_session.userIndex(); }
  AdaptTriggerUser& user() const { return m_session.user(); }
  // "<what> failed with <code>: <last error>".
  std::string failure(const char* what, int code) const;

 private:
  EnrollSession m_session;
  std::string m_name;
};

}  // namespace tools::adapt
