#pragma once
// One enrollment session of the adaptation tool: a TRIG task created from stored task data, the
// users loaded into it from a users file, one selected (or added) user whose recordings are
// enrolled from WAV files, and the users saved back. Everything the library refuses throws an
// AdaptFailure carrying its result code and text; unreadable files throw std::runtime_error.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct AdaptObject;
struct AdaptTask;
struct AdaptTriggerUser;
struct AdaptTriggerEnrollData;

namespace tools::adapt {

class RecordFile;

// A refusal of the adaptation library: "<what>: <library text> (code <n>)".
class AdaptFailure : public std::runtime_error {
 public:
  AdaptFailure(const std::string& what, int code, const std::string& text);
  int code() const { return m_code; }

 private:
  int m_code;
};

// A mono 16-bit recording and its rate.
struct Recording {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
};
// Reads a mono WAV (any sample format libsndfile reads, converted to 16 bits). Throws for an
// unreadable, multi-channel, empty or overlong file.
Recording readRecording(const std::string& path);

class EnrollSession {
 public:
  // Creates the task from the "adapt/taskDataTrig11" record of `taskDataPath`.
  explicit EnrollSession(const std::string& taskDataPath);
  ~EnrollSession();
  EnrollSession(const EnrollSession&) = delete;
  EnrollSession& operator=(const EnrollSession&) = delete;

  // Loads the stored users ("adapt/adaptUser6") of `path` into the task.
  void loadUsers(const std::string& path);
  // Selects user `name`, adding it when the task holds none of that name; its slot.
  int32_t selectUser(const std::string& name);
  // Puts `recording` through the enrollment pipeline (features, alignment, statistics) into a
  // fresh `entry` (a new enrollment ID, one statistics record) without keeping it in any user;
  // the caller owns the entry (enrollDataFree). The entry is freed when the pipeline refuses.
  void process(const Recording& recording, const std::string& transcription, AdaptTriggerEnrollData* entry);
  // Enrolls `recording` into the selected user (as the public enrollment entry does: a new
  // enrollment ID, an entry with one statistics record); the new entry.
  const AdaptTriggerEnrollData& enroll(const Recording& recording, const std::string& transcription);
  // Saves every user of the task ("adapt/adaptUser6") to `path`.
  void saveUsers(const std::string& path) const;

  AdaptObject* adapt() const { return m_adapt; }
  AdaptTask* task() const { return m_task; }
  // The selected user (its slot may move when users are added: take it anew after that).
  AdaptTriggerUser& user() const;
  int32_t userIndex() const { return m_user; }
  // The recogniser's frame period in ms.
  double framePeriodMs() const;
  // Throws the AdaptFailure of a library call that returned `code`, with the object's text.
  [[noreturn]] void refuse(const std::string& what, int code) const;

 private:

  std::unique_ptr<RecordFile> m_taskData;
  AdaptObject* m_adapt = nullptr;
  AdaptTask* m_task = nullptr;
  int32_t m_user = -1;
};

}  // namespace tools::adapt
