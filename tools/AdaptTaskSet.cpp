/*
 * Wraps the adaptation library's C calls in C++ ownership and exceptions. A TaskSet holds the
 * library object together with the record files its tasks were created from; the user functions
 * take that object and a task name, and move users between files and tasks or list them. A nonzero
 * code goes through refuseIf, which pairs it with the text the object holds at that moment. The
 * model functions work on a model record alone and need no library object.
 */
#include "tools/AdaptTaskSet.h"

#include <cstdio>
#include <stdexcept>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace tools::adapt {

namespace {

const char* lastError(const AdaptObject* adapt) {
  return adapt != nullptr && adapt->lastError != nullptr ? adapt->lastError : "";
}

void refuseIf(const AdaptObject* adapt, int code, const std::string& what) {
  if (code != 0) throw AdaptFailure(what, code, lastError(adapt));
}

// The text ends at the first NUL within `length`: length 6 over "ab" and four NULs gives "ab".
// Without a NUL, find returns npos and all `length` characters stay.
std::string text(const char* value, uint32_t length) {
  if (value == nullptr || length == 0) return {};
  std::string s(value, length);
  return s.substr(0, s.find('\0'));
}

}  // namespace

TaskSet::TaskSet() {
  if (Adapt_create(&m_adapt) != 0 || m_adapt == nullptr) throw std::runtime_error("cannot create the adaptation object");
  m_adapt->verbosity = 0;
}

// This body runs before the members are destroyed, so the tasks go while the record files they
// point into still exist.
TaskSet::~TaskSet() { Adapt_destroy(m_adapt); }

// The record file joins m_taskData only once the library has accepted the task; on a refusal,
// unwinding frees it.
void TaskSet::addTask(const std::string& name, const std::string& taskDataPath) {
  auto file = std::make_unique<RecordFile>(taskDataPath);
  AdaptTaskData pair{ADAPT_TASK_TRIG, file->require("adapt/taskDataTrig11")};
  check(Adapt_taskCreate(m_adapt, ADAPT_TASK_TRIG, name.c_str(), &pair), taskDataPath + ": task creation");
  m_taskData.push_back(std::move(file));
}

void TaskSet::check(int code, const std::string& what) const { refuseIf(m_adapt, code, what); }

void loadUsers(AdaptObject* adapt, const char* task, const std::string& path) {
  const RecordFile file(path);
  const auto* users = static_cast<const AdaptUsers*>(file.require("adapt/adaptUser6"));
  refuseIf(adapt, Adapt_userLoad(adapt, task, users), path + ": loading users");
}

void saveUsers(AdaptObject* adapt, const char* task, const char* user, const std::string& path) {
  AdaptUsers* users = nullptr;
  refuseIf(adapt, Adapt_userSaveIntoObject(adapt, task, user, &users), "saving users");
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "adapt/adaptUser6", &def);
  // Releases the record on every way out, including a throw from packing or writing: first what
  // its fields point to, which needs the definition, then the block itself.
  struct Freer {
    const Cntr_Def* def;
    AdaptUsers* users;
    ~Freer() {
      if (def != nullptr) Cntr_Free(nullptr, def, users);
      memFree(users);
    }
  } freer{def, users};
  writeFile(path, packRecord("adapt/adaptUser6", users));
}

std::vector<UserEntry> listUsers(AdaptObject* adapt, const char* task) {
  int32_t count = 0;
  char** names = nullptr;
  uint16_t* enrollments = nullptr;
  const int code = Adapt_userInfo(adapt, task, &count, &names, &enrollments);
  std::vector<UserEntry> users;
  for (int32_t k = 0; k < count; ++k) {
    users.push_back({names[k], enrollments[k]});
    memFree(names[k]);
  }
  memFree(names);
  memFree(enrollments);
  // Tested only after the arrays are freed, so that a refusal does not leak them.
  refuseIf(adapt, code, "listing users");
  return users;
}

void ModelDestroyer::operator()(AdaptModel* model) const { Adapt_modelDestroy(model); }

std::string describeModel(const AdaptModelTrig& m) {
  unsigned deep = 0, chars = 0;
  // The loop needs both a count and an array, so a record with a null array adds nothing to the
  // sums.
  for (uint16_t k = 0; k < m.acousticModelCount && m.acousticModels != nullptr; ++k) {
    deep += m.acousticModels[k].dnnCount;
    chars += m.acousticModels[k].cnnCount;
  }
  // Taken from the first names entry only, and 0 when there is none.
  const unsigned states = m.namesCount > 0 && m.names != nullptr ? m.names->stateCount : 0;
  char head[256];
  std::snprintf(head, sizeof head,
                "count %u, acoustic slots %u (deep nets %u, char nets %u), speaker nets %u, discriminative nets "
                "%u, states %u, names CRC 0x%08x, search %s, search parameters",
                m.modelCount, m.acousticModelCount, deep, chars, m.nnsvCount, m.discrCount, states, m.namesCrc,
                m.searchCount > 0 && m.search != nullptr ? "yes" : "no");
  std::string out = "name \"" + text(m.taskName, m.taskNameLength) + "\", user \"" +
                    text(m.userName, m.userNameLength) + "\", " + head;
  for (uint16_t k = 0; k < m.searchParamCount && m.searchParams != nullptr; ++k)
    out += " " + std::to_string(static_cast<int32_t>(m.searchParams[k]));
  return out;
}

void writeModel(const std::string& path, const AdaptModelTrig& model) {
  writeFile(path, packRecord("adapt/adaptModelTrig1", &model));
}

}  // namespace tools::adapt
