/*
 * Drives one enrollment session for a named user and turns library refusals into exceptions that
 * say which recording or step failed. Recordings go through the session one by one, and the
 * enrollment check then runs over whichever user is selected. That selection is shared state:
 * enrollOther moves it for a while and must put it back, since user() and enroll() follow it.
 */
#include "tools/AdaptUserSession.h"

#include <algorithm>
#include <stdexcept>

#include "tools/AdaptTaskParams.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace tools::adapt {

UserSession::UserSession(const std::string& taskPath, const std::string& userName)
    : m_session(taskPath), m_name(userName) {
  m_session.selectUser(userName);
}

std::string UserSession::failure(const char* what, int code) const {
  const AdaptObject* a = adapt();
  return std::string(what) + " failed with " + std::to_string(code) + ": " +
         (a != nullptr && a->lastError != nullptr ? a->lastError : "");
}

// Replaces the task's parameter list, so it is meant for a task that has none yet. The list is
// sized by the first recogniser's acoustic models, hence the test for a recogniser first.
void UserSession::installDefaultAdaptParams(const std::string& ignore, AdaptTraining training) {
  AdaptTask* t = task();
  if (t->recogCount == 0) throw std::runtime_error("the task has no recogniser");
  training.ignore = ignore;
  int32_t cleanSet = 0;
  const AdaptParamsTrig p = adaptParamsOf(training, &cleanSet);
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "adapt/adaptParamsTrig2", &def) != 0) throw std::runtime_error("no parameter definition");
  const uint16_t models = t->recogs[0].acousticModelCount;
  auto* list = static_cast<AdaptParamsTrig*>(memAlloc(sizeof(AdaptParamsTrig) * std::max<uint16_t>(models, 1)));
  for (uint16_t k = 0; k < models; ++k) {
    // Each model gets its own deep copy: the struct, with its pointers, moves into the list and
    // only the clone's outer block is freed. Three models make three clones, sharing no nested
    // data.
    auto* copy = static_cast<AdaptParamsTrig*>(Cntr_Clone(nullptr, def, &p));
    if (copy == nullptr) throw std::runtime_error("copying the adaptation parameters failed");
    list[k] = *copy;
    memFree(copy);
  }
  t->adaptParams = list;
  t->adaptParamCount = models;
}

void UserSession::addRecording(const std::string& wavPath, AdaptTriggerEnrollData* entry) {
  try {
    m_session.process(readRecording(wavPath), "", entry);
  } catch (const AdaptFailure& e) {
    throw std::runtime_error(wavPath + ": " + e.what());
  }
}

void UserSession::enroll(const std::vector<std::string>& wavPaths) {
  for (const std::string& path : wavPaths) {
    try {
      m_session.enroll(readRecording(path), "");
    } catch (const AdaptFailure& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
  }
  // The result is wanted only for its code, so it is freed before the code is tested and a failed
  // check does not leak it.
  AdaptEnrollmentCheck* result = nullptr;
  const int code = enrollmentCheckTrigger(adapt(), task(), &user(), 0, &result);
  if (result != nullptr) {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, "adapt/adaptEnrollmentCheckTrigger1", &def) == 0) Cntr_Free(nullptr, def, result);
    memFree(result);
  }
  if (code != 0) throw std::runtime_error(failure("the enrollment check", code));
}

void UserSession::enrollOther(const std::string& name, const std::vector<std::string>& wavPaths) {
  if (name == m_name) throw std::runtime_error("the other user must have another name");
  m_session.selectUser(name);
  try {
    enroll(wavPaths);
  } catch (...) {
    // Selects the session's own user again before the error goes on, as on the normal path below.
    m_session.selectUser(m_name);
    throw;
  }
  m_session.selectUser(m_name);
}

}  // namespace tools::adapt
