#pragma once
// The public adaptation calls as the tool's subcommands use them: one adaptation object with TRIG
// tasks created by name from stored task data, users loaded into them from user files and saved
// back, and output models written to files and summarised on one line. Library refusals throw
// AdaptFailure with the object's text; unreadable files throw std::runtime_error.

#include <memory>
#include <string>
#include <vector>

struct AdaptModel;
struct AdaptModelTrig;
struct AdaptObject;

namespace tools::adapt {

class RecordFile;

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Creates task `name` from the "adapt/taskDataTrig11" record of `taskDataPath`.
  void addTask(const std::string& name, const std::string& taskDataPath);
  AdaptObject* adapt() const { return m_adapt; }
  // Throws the AdaptFailure of a library call that returned `code` (0 passes).
  void check(int code, const std::string& what) const;

 private:
  AdaptObject* m_adapt = nullptr;
  std::vector<std::unique_ptr<RecordFile>> m_taskData;  // the tasks keep pointers into these
};

// Adapt_userLoad of the "adapt/adaptUser6" record of `path` into task `task`.
void loadUsers(AdaptObject* adapt, const char* task, const std::string& path);
// Adapt_userSaveIntoObject of user `user` (NULL: every user) of `task`, written to `path`.
void saveUsers(AdaptObject* adapt, const char* task, const char* user, const std::string& path);

// The users of `task` with their enrollment counts, in list order (Adapt_userInfo).
struct UserEntry {
  std::string name;
  unsigned enrollments;
};
std::vector<UserEntry> listUsers(AdaptObject* adapt, const char* task);

// A model of the public calls, destroyed with Adapt_modelDestroy.
struct ModelDestroyer {
  void operator()(AdaptModel* model) const;
};
using ModelHolder = std::unique_ptr<AdaptModel, ModelDestroyer>;

// "name \"<task>\", user \"<user>\", count <n>, acoustic slots <k> (deep nets <d>, char nets
// <c>), speaker nets <s>, discriminative nets <x>, states <m>, names CRC 0x<crc>, search
// yes|no, search parameters <s0> ..."
std::string describeModel(const AdaptModelTrig& model);
// The model as one "adapt/adaptModelTrig1" record in `path`.
void writeModel(const std::string& path, const AdaptModelTrig& model);

}  // namespace tools::adapt
