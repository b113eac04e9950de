/*
 * Turns WAV recordings into enrollments held by a live trigger task, starting from stored task
 * data and ending in a users record. The constructor builds the task, selectUser picks the slot
 * that enroll later appends to, and saveUsers packs the task's whole user list. The work is done
 * by process, which needs no selected user, while enroll throws until one is selected. Library
 * refusals pass through refuse, which reads the adaptation object's last error text, so that
 * object must still exist when a failure is built.
 */
#include "tools/AdaptEnrollSession.h"

#include <sndfile.h>

#include <climits>
#include <cstring>

#include "tools/AdaptRecordFile.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace tools::adapt {

namespace {

// A minute at 48 kHz: an enrollment is a few seconds; anything longer is no recording of one.
constexpr sf_count_t kMaxFrames = sf_count_t{48000} * 60;

// Registers the adaptation definitions before each lookup, so it works whatever ran earlier. It
// throws rather than returning null, so callers pass the result straight to Cntr_Free.
const Cntr_Def* definition(const char* name) {
  const Cntr_Def* def = nullptr;
  if (wweAdaptInstall() != 0 || Cntr_DefFind(nullptr, name, &def) != 0 || def == nullptr)
    throw std::runtime_error(std::string("no record definition ") + name);
  return def;
}

}  // namespace

// An empty library text becomes "refused": code 7 with no text from "enrollment" reads
// "enrollment: refused (code 7)".
AdaptFailure::AdaptFailure(const std::string& what, int code, const std::string& text)
    : std::runtime_error(what + ": " + (text.empty() ? "refused" : text) + " (code " + std::to_string(code) + ")"),
      m_code(code) {}

// Checks the header before allocating, so the sample buffer never exceeds kMaxFrames (2,880,000
// samples, or three minutes at 16 kHz).
Recording readRecording(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  // Declared only after the null check, so the handle is closed on every later return or throw.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.channels != 1) throw std::runtime_error(path + ": a recording must be mono");
  if (info.frames <= 0 || info.frames > kMaxFrames) throw std::runtime_error(path + ": empty or overlong recording");
  // The upper limit is what fits the 16-bit sampleRate field that process fills.
  if (info.samplerate <= 0 || info.samplerate > 65535)
    throw std::runtime_error(path + ": sample rate " + std::to_string(info.samplerate) + " Hz is not supported");
  Recording r;
  r.rate = static_cast<uint32_t>(info.samplerate);
  r.samples.resize(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_short(file, r.samples.data(), info.frames);
  if (got <= 0) throw std::runtime_error(path + ": no samples could be read");
  // A file may deliver fewer frames than its header promises; cutting the buffer keeps zero
  // padding out of the enrollment. Frames equal samples here because the file is mono.
  r.samples.resize(static_cast<size_t>(got));
  return r;
}

EnrollSession::EnrollSession(const std::string& taskDataPath) {
  // Kept as a member because the task is created from a pointer into this file's data. The
  // destructor body destroys the adaptation object first, and only then is the file released.
  m_taskData = std::make_unique<RecordFile>(taskDataPath);
  void* stored = m_taskData->require("adapt/taskDataTrig11");
  if (Adapt_create(&m_adapt) != 0 || m_adapt == nullptr) throw std::runtime_error("cannot create the adaptation object");
  m_adapt->verbosity = 0;
  AdaptTaskData pair{ADAPT_TASK_TRIG, stored};
  if (const int rc = Adapt_taskCreate(m_adapt, ADAPT_TASK_TRIG, "wwe-adapt", &pair); rc != 0) {
    // The exception copies the error text, so it has to be built before Adapt_destroy. The object
    // is destroyed by hand because the destructor does not run when a constructor throws.
    const AdaptFailure failure(taskDataPath + ": task creation", rc, m_adapt->lastError ? m_adapt->lastError : "");
    Adapt_destroy(m_adapt);
    throw failure;
  }
  m_task = m_adapt->tasks[0].task;
  // Later code indexes recogs[0], enrollSettings and the single user list on the strength of this
  // check.
  if (m_task->recogCount == 0 || m_task->userListCount != 1 || m_task->enrollSettingsCount == 0) {
    Adapt_destroy(m_adapt);
    throw std::runtime_error(taskDataPath + ": the task has no recogniser, user list or enrollment settings");
  }
}

EnrollSession::~EnrollSession() { Adapt_destroy(m_adapt); }

void EnrollSession::refuse(const std::string& what, int code) const {
  throw AdaptFailure(what, code, m_adapt->lastError != nullptr ? m_adapt->lastError : "");
}

void EnrollSession::loadUsers(const std::string& path) {
  const RecordFile file(path);
  const auto* users = static_cast<const AdaptUsers*>(file.require("adapt/adaptUser6"));
  if (const int rc = triggerUserLoad(m_adapt, m_task, users); rc != 0) refuse(path + ": loading users", rc);
}

// Any failed lookup counts as "not found" and leads to adding the user. The selection changes only
// on success, so a refused addition leaves the previous user selected.
int32_t EnrollSession::selectUser(const std::string& name) {
  int32_t index = -1;
  if (triggerUserFind(m_adapt, m_task->userLists, name.c_str(), 0, &index) == 0 && index >= 0) {
    m_user = index;
    return m_user;
  }
  const uint16_t used = m_task->contAdaptCount > 0 && m_task->contAdapt != nullptr ? 2 : 1;
  if (const int rc = triggerUserAdd(m_adapt, m_task, m_task->userLists, name.c_str(), used, 0, &index); rc != 0)
    refuse("adding user \"" + name + "\"", rc);
  m_user = index;
  return m_user;
}

// Looks the slot up by index on each call instead of caching a pointer, since slots can move when
// users are added.
AdaptTriggerUser& EnrollSession::user() const {
  if (m_user < 0) throw std::runtime_error("no user selected");
  return m_task->userLists->slots[m_user];
}

// The stored period is in 1/512 ms: 5120 gives 10.0 ms. Without a feature object the result is
// 0.0, so check it before dividing by it.
double EnrollSession::framePeriodMs() const {
  const AdaptFeatureOb* features = m_task->recogs[0].featureCount > 0 ? m_task->recogs[0].features : nullptr;
  return features != nullptr ? features->framePeriodQ9 / 512.0 : 0.0;
}


void EnrollSession::process(const Recording& recording, const std::string& transcription,
                            AdaptTriggerEnrollData* entry) {
  if (recording.samples.empty() || recording.samples.size() > UINT32_MAX || recording.rate > 65535)
    throw std::runtime_error("a recording must hold samples at a rate below 65536 Hz");
  // The length stored below includes the terminator, so 65534 characters is the longest text that
  // still fits 16 bits.
  if (transcription.size() >= 65535) throw std::runtime_error("the transcription is too long");
  if (m_task->recogCount == 0 || m_task->enrollSettingsCount == 0) throw std::runtime_error("the task cannot enroll");
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = static_cast<uint32_t>(recording.samples.size());
  input.samples = const_cast<int16_t*>(recording.samples.data());
  input.sampleRate = static_cast<uint16_t>(recording.rate);
  input.score = INT32_MIN;
  input.time = -1;
  // A local copy gives the input a writable buffer that lives until the pipeline call returns. An
  // empty transcription leaves the pointer null and the length zero.
  std::string text = transcription;
  if (!text.empty()) {
    input.transcriptionLength = static_cast<uint16_t>(text.size() + 1);
    input.transcription = text.data();
  }

  *entry = AdaptTriggerEnrollData{};
  if (const int rc = adaptTakeEnrollmentId(m_adapt, &entry->id); rc != 0) refuse("taking an enrollment ID", rc);
  entry->value1 = 1;
  entry->statsCount = 1;
  entry->stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
  std::memset(entry->stats, 0, sizeof(AdaptTriggerEnrollStats));
  const int rc = addTriggerEnrollment(m_adapt, ADAPT_TASK_TRIG, m_task, &m_task->recogs[0], m_task->enrollSettings,
                                      &input, entry);
  if (rc != 0) {
    // Frees whatever the pipeline had attached, then clears the entry so the caller is not left
    // with pointers to freed memory.
    Cntr_Free(nullptr, definition("adapt/adaptTriggerEnrollInternalData2"), entry);
    *entry = AdaptTriggerEnrollData{};
    refuse("enrollment", rc);
  }
}

const AdaptTriggerEnrollData& EnrollSession::enroll(const Recording& recording, const std::string& transcription) {
  AdaptTriggerUser& u = user();
  AdaptTriggerEnrollData entry{};
  process(recording, transcription, &entry);
  auto* grown = static_cast<AdaptTriggerEnrollData*>(
      memRealloc(u.enrollments, (u.enrollmentCount + 1) * sizeof(AdaptTriggerEnrollData)));
  // A failed realloc leaves the old array valid and still owned by the user, so only the new entry
  // has to be freed.
  if (grown == nullptr) {
    Cntr_Free(nullptr, definition("adapt/adaptTriggerEnrollInternalData2"), &entry);
    throw std::runtime_error("out of memory");
  }
  u.enrollments = grown;
  // A shallow copy that hands the entry's buffers to the user; the local must not be freed
  // afterwards. The returned reference holds only until the next enrollment reallocates the array.
  u.enrollments[u.enrollmentCount] = entry;
  return u.enrollments[u.enrollmentCount++];
}

void EnrollSession::saveUsers(const std::string& path) const {
  AdaptUsers users{};
  if (const int rc = triggerUserSave(m_adapt, m_task->userLists, nullptr, &users); rc != 0) refuse("saving users", rc);
  // Frees the saved copy also when packing or writing throws.
  struct Freer {
    AdaptUsers* u;
    ~Freer() { Cntr_Free(nullptr, definition("adapt/adaptUser6"), u); }
  } freer{&users};
  writeFile(path, packRecord("adapt/adaptUser6", &users));
}

}  // namespace tools::adapt
