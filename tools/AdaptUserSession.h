#pragma once
// A trigger task made from a task-data file, with one user enrolled from WAV files and checked,
// for the adaptation tool's subcommands that work on an enrolled user. Failures throw
// std::runtime_error with the library's text.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/wwe_adapt.h"

namespace tools::adapt {

class RecordFile;

// 16-bit mono samples of a WAV file (the first channel of a wider one) and their rate.
struct Wav {
  std::vector<int16_t> samples;
  int rate = 0;
};
Wav readWav(const std::string& path);

class UserSession {
 public:
  // The task of `taskPath` and the user `userName` in it (no enrollments yet).
  UserSession(const std::string& taskPath, const std::string& userName);
  ~UserSession();
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // Gives a task without adaptation parameters one set per acoustic model: small quick nets,
  // no training until sampPerCat is set, `ignore` the phones not trained.
  void installDefaultAdaptParams(const std::string& ignore);
  // Puts one recording through the enrollment pipeline into `entry` (features, alignment,
  // statistics) without keeping it in the user; free it with enrollDataFree.
  void addRecording(const std::string& wavPath, AdaptTriggerEnrollData* entry);
  // Adds each recording as an enrollment of the user, then runs the full enrollment check.
  void enroll(const std::vector<std::string>& wavPaths);

  AdaptObject* adapt() const { return m_adapt; }
  AdaptTask* task() const { return m_adapt->tasks[0].task; }
  int32_t taskIndex() const { return 0; }
  int32_t userIndex() const { return m_user; }
  AdaptTriggerUser& user() const { return task()->userLists->slots[m_user]; }
  // "<what> failed with <code>: <last error>".
  std::string failure(const char* what, int code) const;

 private:
  std::unique_ptr<RecordFile> m_file;
  AdaptObject* m_adapt = nullptr;
  int32_t m_user = -1;
};

}  // namespace tools::adapt
