#include "tools/AdaptUserSession.h"

#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "tools/AdaptRecordFile.h"
#include "wakeword/adapt/wwe_adapt_checks.h"
#include "wakeword/adapt/wwe_adapt_enroll.h"
#include "wakeword/adapt/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace tools::adapt {

Wav readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  // A recording of more than ten minutes is not an enrollment.
  if (info.channels <= 0 || info.frames <= 0 || info.frames > 16000LL * 600 * 4 || info.samplerate <= 0 ||
      info.samplerate > 65535) {
    sf_close(file);
    throw std::runtime_error(path + ": not a short recording at a rate up to 65535 Hz");
  }
  std::vector<int16_t> interleaved(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t read = sf_readf_short(file, interleaved.data(), info.frames);
  sf_close(file);
  Wav wav;
  wav.rate = info.samplerate;
  for (sf_count_t f = 0; f < read; ++f) wav.samples.push_back(interleaved[static_cast<size_t>(f) * info.channels]);
  if (wav.samples.empty()) throw std::runtime_error(path + ": no samples");
  return wav;
}

UserSession::UserSession(const std::string& taskPath, const std::string& userName) {
  if (wweAdaptInstall() != 0) throw std::runtime_error("the adaptation records cannot be registered");
  m_file = std::make_unique<RecordFile>(taskPath);
  void* stored = m_file->require("adapt/taskDataTrig11");
  Adapt_create(&m_adapt);
  m_adapt->verbosity = 0;
  AdaptTaskData pair{ADAPT_TASK_TRIG, stored};
  if (const int code = Adapt_taskCreate(m_adapt, ADAPT_TASK_TRIG, "task", &pair); code != 0) {
    const std::string text = failure("task creation", code);
    Adapt_destroy(m_adapt);
    throw std::runtime_error(text);
  }
  if (const int code = triggerUserAdd(m_adapt, task(), task()->userLists, userName.c_str(), 1, 0, &m_user); code != 0) {
    const std::string text = failure("adding the user", code);
    Adapt_destroy(m_adapt);
    throw std::runtime_error(text);
  }
}

UserSession::~UserSession() { Adapt_destroy(m_adapt); }

std::string UserSession::failure(const char* what, int code) const {
  return std::string(what) + " failed with " + std::to_string(code) + ": " +
         (m_adapt != nullptr && m_adapt->lastError != nullptr ? m_adapt->lastError : "");
}

void UserSession::installDefaultAdaptParams(const std::string& ignore) {
  AdaptTask* t = task();
  if (t->recogCount == 0) throw std::runtime_error("the task has no recogniser");
  std::string text = ignore;
  int32_t cleanSet = 0;
  AdaptParamsTrig p{};
  p.ignorePhones = text.data();
  p.ignorePhonesLength = static_cast<uint32_t>(text.size() + 1);
  p.noiseIndexCount = 1, p.noiseIndexes = &cleanSet;
  p.sampPerCatMinWithin = p.sampPerCatMinAcross = 3;
  p.learnRateWithin = p.learnRateAcross = 410;  // 0.1
  p.iterationsWithin = p.iterationsAcross = 4;
  p.useFeat = 1;
  p.durMinFactor = 512, p.durMaxFactor = 256;  // durations as the task has them
  p.randFactor = 410;
  p.learnDecay = 8192;
  p.errorFunction = 1;
  p.layers = 2;
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "adapt/adaptParamsTrig2", &def) != 0) throw std::runtime_error("no parameter definition");
  const uint16_t models = t->recogs[0].acousticModelCount;
  auto* list = static_cast<AdaptParamsTrig*>(memAlloc(sizeof(AdaptParamsTrig) * std::max<uint16_t>(models, 1)));
  for (uint16_t k = 0; k < models; ++k) {
    auto* copy = static_cast<AdaptParamsTrig*>(Cntr_Clone(nullptr, def, &p));
    if (copy == nullptr) throw std::runtime_error("copying the adaptation parameters failed");
    list[k] = *copy;
    memFree(copy);
  }
  t->adaptParams = list;
  t->adaptParamCount = models;
}

void UserSession::addRecording(const std::string& wavPath, AdaptTriggerEnrollData* entry) {
  AdaptTask* t = task();
  if (t->recogCount == 0 || t->enrollSettingsCount == 0) throw std::runtime_error("the task cannot enroll");
  Wav wav = readWav(wavPath);
  entry->value1 = 1;
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = static_cast<uint32_t>(wav.samples.size());
  input.samples = wav.samples.data();
  input.sampleRate = static_cast<uint16_t>(wav.rate);
  input.score = INT32_MIN;
  input.time = -1;
  const int code = addTriggerEnrollment(m_adapt, ADAPT_TASK_TRIG, t, t->recogs, t->enrollSettings, &input, entry);
  if (code != 0) throw std::runtime_error(wavPath + ": " + failure("enrollment", code));
}

void UserSession::enroll(const std::vector<std::string>& wavPaths) {
  for (const std::string& path : wavPaths) {
    AdaptTriggerUser& u = user();
    auto* grown = static_cast<AdaptTriggerEnrollData*>(
        memRealloc(u.enrollments, (u.enrollmentCount + 1) * sizeof(AdaptTriggerEnrollData)));
    if (grown == nullptr) throw std::runtime_error("out of memory");
    u.enrollments = grown;
    AdaptTriggerEnrollData& entry = grown[u.enrollmentCount];
    entry = AdaptTriggerEnrollData{};
    adaptTakeEnrollmentId(m_adapt, &entry.id);
    addRecording(path, &entry);
    ++u.enrollmentCount;
  }
  AdaptEnrollmentCheck* result = nullptr;
  const int code = enrollmentCheckTrigger(m_adapt, task(), &user(), 0, &result);
  if (result != nullptr) {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, "adapt/adaptEnrollmentCheckTrigger1", &def) == 0) Cntr_Free(nullptr, def, result);
    memFree(result);
  }
  if (code != 0) throw std::runtime_error(failure("the enrollment check", code));
}

}  // namespace tools::adapt
