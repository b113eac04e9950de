// adapt-enroll: checks recordings of a user, enrolls the good ones, adapts the task's models
// and loads the combined adapted model into its own spot-model bin. The application follows
// through handler events and the result settings that are valid while they fire.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/library/wwe_adapt_glue_api.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_audio.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::adapt_enroll {
namespace {

using namespace wwe::element;

// --- library calls -----------------------------------------------------------------------
// The library's own calls, unless a caller installs others (tests fake the model calls).

// The library's user-object upgrade steps in the form of the calls record.
template <auto Step>
void* userObjectStep(AdaptObject* adapt, const void* users) {
  // Making the step a template argument gives each conversion its own plain function, which fits
  // the pointer slots of the calls record.
  return Step(adapt, static_cast<const AdaptUserObject*>(users));
}

// The entries are positional, so their order has to follow the fields of AdaptEnrollCalls. None of
// the lambdas captures anything, which is what lets them convert to function pointers.
const AdaptEnrollCalls kLibrary = {
    [](AdaptObject* a, const char* task, const char* user, int32_t mode, double accuracy) {
      return Adapt_modelAdapt(a, task, user, mode, static_cast<float>(accuracy));
    },
    [](AdaptObject* a, const char* task, const char* user, void** model) {
      // The typed pointer is needed because a void** cannot be passed as AdaptModel**. `model` is
      // written on failure too, so callers go by the return code.
      AdaptModel* got = nullptr;
      const int rc = Adapt_modelGet(a, task, user, &got);
      *model = got;
      return rc;
    },
    [](AdaptObject*, void* model) { return Adapt_modelDestroy(static_cast<AdaptModel*>(model)); },
    {userObjectStep<Adapt_userObjectConvert1to2>, userObjectStep<Adapt_userObjectConvert2to3>,
     userObjectStep<Adapt_userObjectConvert3to4>, userObjectStep<Adapt_userObjectConvert4to5>,
     userObjectStep<Adapt_userObjectConvert5to6>},
    Adapt_enrollmentSpotGain};
// NULL stands for kLibrary. Just the pointer is kept, so an installed record must outlive its use.
std::atomic<const AdaptEnrollCalls*> g_calls{nullptr};
const AdaptEnrollCalls& libraryCalls() {
  // The acquire load pairs with the exchange in adaptEnrollSetCalls, so a thread that sees a new
  // pointer also sees the contents of that record.
  const AdaptEnrollCalls* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : kLibrary;
}

// --- reasons ------------------------------------------------------------------------------

struct Reason {
  int32_t parameter;  // task parameter of the threshold, 0 for none
  // reasonStep ends its walk at the first row where this is false, so the rows with a threshold
  // must stay together at the front.
  bool hasThreshold;
  const char* name;
  const char* guidance;  // NULL: the library's text
};
constexpr int kReasonCount = 18;
constexpr int kThresholdReasons = 13;  // 0-12
constexpr int kCheckReasons = 12;      // 0-11: the check index equals the reason index
// These are positions in kReasons. "spot" occurs twice there: row 11 is the library's check with a
// threshold, row 17 a failure found without a check record.
enum : int {
  kPhraseQuality = 12,
  kAudioQuality = 13,
  kAudioDuration = 14,
  kAudioVolume = 15,
  kAudioFailure = 16,
  kSpotAudio = 17
};
constexpr const char* kSpotGuidance = "Please say the exact enrollment phrase, speaking clearly and naturally.";
// Reason "spot" once the user is adapted (see judgeAdaptation).
constexpr const char* kStillMissedGuidance =
    "The wake word is still not spotted in these recordings after adaptation, so this voice was not enrolled. "
    "Please enroll again, saying the exact phrase clearly.";
constexpr const char* kNoGainGuidance =
    "Adaptation would not improve how the wake word is spotted for this voice, so this voice was not enrolled.";
constexpr const char* kHeldBackGuidance =
    "After adaptation the wake word would be spotted less well in a new recording of this voice, so this voice "
    "was not enrolled. Please enroll again, saying the phrase the same way each time.";
// The row order is part of the logic: rows 0-11 share their index with the library's checks and
// with the setting ids from 115 on, and row 12 is read from the phrase-quality fields. Moving a
// row would attach the wrong values and texts.
const Reason kReasons[kReasonCount] = {
    {63, true, "energy-min", "Please speak louder."},
    {64, true, "energy-stddev", "This recording does not sound like speech."},
    {65, true, "silence-begin", "Please wait for the prompt before speaking."},
    {66, true, "silence-end",
     "Could not accurately find speech in the recording. Please move to a quieter environment."},
    {67, true, "snr", "The recording is too noisy. Please move to a quieter environment."},
    {68, true, "rec-variance",
     "The difference between the recordings is too large. Please repeat the exact same phrase."},
    {69, true, "poor-rec-limit", "The recording may not contain speech. Please speak a consistent trigger."},
    {70, true, "clipping", "The recording is clipped, please reduce the volume."},
    {71, true, "vowel-duration", "Please speak more slowly, or choose a different phrase with more vowel sounds."},
    {72, true, "repetition", "This phrase has too many repeated sounds. Please choose another."},
    {73, true, "silence-in-phrase", "Please don't pause - even briefly - in the middle of the recording."},
    {74, true, "spot", kSpotGuidance},
    {62, true, "phrase-quality", "This phrase is not suitable, please choose another or speak a little more slowly."},
    {0, false, "audio-quality", "The enrollment shows signs of problems with the audio hardware."},
    {0, false, "audio-duration", "The enrollment recording is too short."},
    {0, false, "audio-volume", "No audio detected. Please speak louder."},
    {0, false, "audio-failure", nullptr},
    {0, false, "spot", kSpotGuidance}};

// Catalogue ids of the settings.
enum : int32_t {
  kConfig0 = 15,
  kConfig1 = 17,
  kConfig4 = 20,
  kSpotModel = 70,
  kAccuracy = 71,
  kReqEnroll = 74,
  kTaskIndex = 75,
  kCtxEnroll = 76,
  kInteractive = 77,
  kSaveAudio = 78,
  kCtxPostproc = 79,
  kAddContext = 80,
  kProgress = 81,
  kFail = 82,
  kPass = 83,
  kNext = 84,
  kDone = 85,
  kAdapted = 86,
  kEnrolled = 87,
  kPause = 89,
  kResume = 90,
  kUser = 91,
  kDeleteUser = 94,
  kReAdapt = 96,
  kEnrolledUser = 97,
  kEnrollmentCount = 98,
  kEnrollment = 99,
  kModelStream = 101,
  kAudioStream = 102,
  kPercentDone = 103,
  kReasonName = 106,
  kReasonGuidance = 107,
  kReasonPass = 108,
  kReasonValue = 109,
  kReasonThreshold = 110,
  kReasonIterator = 111,
  kUserIterator = 112,
  kEnrollmentIterator = 113,
  kEnrollmentId = 114,
  kCheckFirst = 115,  // 115 + 3k: value, pass, threshold of reason k (0-11)
  kCheckLast = 150,
  kAudioQualityValue = 151,
  kAudioQualityPass = 152,
  kAudioQualityThreshold = 153,
  kPhraseQualityValue = 154,
  kPhraseQualityPass = 155,
  kPhraseQualityThreshold = 156,
  kWorkerThreads = 157,
  kFromIndex = 250,
  kToIndex = 251,
  kFirstIndex = 256,
  kLastIndex = 257,
  kEventTarget = 262,
  kBeginSample = 318,
  kEndSample = 321
};

enum : uint32_t {
  kAudioQualityFailed = 1u,
  kPhraseQualityFailed = 2u,
  // Set while a "fail" or "pass" handler runs. The reason name, the guidance, the reason iterator
  // and the audio-quality results can be read just during that time.
  kInEvent = 4u,
  // The application set the user to NULL, which marks the end of the recordings. Unsetting the
  // setting does not raise this flag.
  kUserCleared = 8u,
  kReAdaptFlag = 16u,
  // Raised by judgeAdaptation and cleared at the start of adaptAndCombine; it suppresses "adapted"
  // and "done" for the run in between.
  kAdaptationRejected = 32u
};

constexpr int kSlots = 5;
constexpr size_t kModelStreamInitial = 1024;
constexpr size_t kModelStreamLimit = 10485760;
// Counted in bytes: 1000000 bytes hold 500000 16-bit samples.
constexpr size_t kAudioStreamLimit = 1000000;
// The limit is in samples, so the time it stands for depends on the rate: 3300 samples last about
// 206 ms at 16000 Hz.
constexpr uint32_t kMinSamples = 3300;
constexpr int32_t kParamSampleRate = 5, kParamFrameSize = 6, kParamSaveAudio = 7;
constexpr int32_t kParamCtxPostproc = 53, kParamWorkerThreads = 75;

// --- private data -------------------------------------------------------------------------

struct Threshold {
  float value;
  // True when the application chose the value. Such a value is written into each newly built Adapt
  // object, while the others are read from the task again.
  bool set;
};

// An id of -1 means that no enrollment is selected. The samples are a copy, so they outlast the
// library list they came from.
struct Enrollment {
  int32_t id = -1;
  uint16_t value = 0;
  int32_t score = 0;
  int32_t time = 0;
  uint32_t beginMs = 0;
  uint32_t endMs = 0;
  std::vector<int16_t> saved;
  bool hasSaved = false;
};

struct AdaptEnroll {
  static constexpr const char* kTypeName = "adapt-enroll";
  CntrObject* enrollmentObject = nullptr;
  AdaptObject* adapt = nullptr;
  // Each slot keeps the container object and, beside it, the data pointer used as the task record.
  // dfAdaptCreate updates the pair together.
  CntrObject* slotObject[kSlots] = {};
  void* slotData[kSlots] = {};
  // Holds the objects handed out as setting values. They stay there until the stack is emptied
  // after a handler, so the application does not have to release them.
  rcStack* events = nullptr;
  DataFlow* spotBin = nullptr;
  DataFlow* signalPeer = nullptr;
  DataFlowAudio* audio = nullptr;
  char taskName[32] = "trigger0";
  std::vector<std::string> eventTargets;
  bool hasEventTarget = false;
  // `user` is what the setting says now, `currentUser` the one whose recordings are being
  // collected. A difference between them tells that the application has moved on to another user.
  std::string user;
  bool hasUser = false;
  std::string currentUser;
  bool hasCurrentUser = false;
  int32_t taskIndex = 0, ctxPostproc = 0, ctxEnroll = 0, reqEnroll = 0, saveAudio = 0;
  int32_t interactive = 0, workerThreads = 1, addContext = 0;
  double percent = 0.0;
  double audioQualityThreshold = 0.0, accuracy = 0.0;
  float sampleRate = 0.0f;
  Threshold thresholds[kReasonCount] = {};
  bool writingOwnThreshold = false;
  // What a fail or pass event reports.
  AdaptCheckResult* check = nullptr;
  // Index of the enrollment inside `check` that the check settings report; fullCheck moves it
  // along as it goes.
  uint32_t checkItem = 0;
  int reason = 0;
  std::string guidanceOverride;
  bool hasGuidanceOverride = false;
  uint32_t flags = 0;
  ByteStream* modelStream = nullptr;
  ByteStream* audioStream = nullptr;
  Enrollment current;
  // Length of the last pushed recording. It stays usable after the push, when `audio` is NULL
  // again.
  uint32_t audioCount = 0;
  double fromIndex = 0.0, toIndex = 0.0;
  // A running user iteration.
  bool iteratingUsers = false;
  std::string enrolledUser;
  int32_t enrolledCount = 0;
  bool iteratingEnrollments = false;
  // Iterators handed out (they refer to the element without holding it, so that one kept on
  // the event stack cannot keep the element alive; the element cuts them loose when it goes).
  std::vector<DataFlowPointIterator*> iterators;

  AdaptEnroll() { events = static_cast<rcStack*>(rcRetain(rcStackNew(5))); }
  ~AdaptEnroll() {
    // The iterators must be cut loose before the event stack is released below, because their
    // destroy functions would otherwise reach into this half-destroyed object.
    for (DataFlowPointIterator* it : iterators) it->state = nullptr;
    iterators.clear();
    // The check result is freed with the help of the Adapt object, so it has to go first.
    releaseCheck();
    if (adapt != nullptr) Adapt_destroy(adapt);
    rcRelease(enrollmentObject);
    for (CntrObject* slot : slotObject) rcRelease(slot);
    rcRelease(events);
    rcRelease(spotBin);
    rcRelease(signalPeer);
    rcRelease(modelStream);
    rcRelease(audioStream);
  }
  void releaseCheck() {
    if (check != nullptr) adaptCheckResultFree(adapt, check);
    check = nullptr;
    checkItem = 0;
  }
  void emptyEvents() {
    // Popping drops the stack's hold on each object, so values read in a handler must be copied if
    // they are needed later.
    while (rcStackPop(events) != 0) {
    }
  }
  bool hasSlot(int k) const { return slotData[k] != nullptr; }
  const AdaptTaskDataTrig* slot(int k) const { return static_cast<const AdaptTaskDataTrig*>(slotData[k]); }
};

AdaptEnroll* dataOf(DataFlow* e) { return privateOf<AdaptEnroll>(e); }

// Slot 3 becomes "trigger3". buildAdapt creates the tasks under these names, so later calls have
// to build them the same way to find a task.
void taskNameOf(int slot, char (&name)[32]) { std::snprintf(name, sizeof name, "trigger%i", slot); }

// Reports a failed library call ("%s() failed with code %i (%s).") and gives 1.
int libraryFailure(DataFlow* e, AdaptEnroll* p, const char* api, int code) {
  return dfAdaptError(e, api, code, p->adapt);
}

// Fires a handler and empties the event stack; the handler's rc.
int fire(DataFlow* e, AdaptEnroll* p, const char* handler) {
  // kInEvent is not raised here, unlike in failWith, as these handlers have no reason to report.
  const int rc = dfCallHandler(e, handler);
  p->emptyEvents();
  return rc;
}

// --- building the Adapt object -----------------------------------------------------------

int progressCallback(void* context, const void* record) {
  auto* e = static_cast<DataFlow*>(context);
  AdaptEnroll* p = dataOf(e);
  p->percent = static_cast<const AdaptProgress*>(record)->percent;
  // The callback's result has the opposite sense of a handler's: 0 from the handler becomes 1, and
  // an error becomes 0.
  return fire(e, p, "progress") == 0 ? 1 : 0;
}

// Thresholds travel both ways: those chosen by the application go into the task, the rest are read
// from the task and published as settings. For row 4 the setting is "snr-threshold".
int readThresholds(DataFlow* e, AdaptEnroll* p) {
  for (int k = 0; k < kThresholdReasons; ++k) {
    const Reason& r = kReasons[k];
    if (p->thresholds[k].set) {
      if (int code = Adapt_taskSet(p->adapt, p->taskName, r.parameter, p->thresholds[k].value); code != 0) {
        return libraryFailure(e, p, "Adapt_taskSet", code);
      }
      continue;
    }
    float value = 0.0f;
    if (int code = Adapt_taskGet(p->adapt, p->taskName, r.parameter, &value); code != 0) {
      return libraryFailure(e, p, "Adapt_taskGet", code);
    }
    const std::string key = std::string(r.name) + "-threshold";
    // dfSetDouble comes back through setConfig. Without this guard the task's default would be
    // marked as the application's choice and forced on every later task.
    p->writingOwnThreshold = true;
    const int rc = dfSetDouble(e, key.c_str(), value);
    p->writingOwnThreshold = false;
    p->thresholds[k].value = value;
    if (rc != 0) return rc;
  }
  return 0;
}

// A destroy that fails leaves the object to the next attempt, which frees what is left.
int destroyAdapt(DataFlow* e, AdaptEnroll* p) {
  if (p->adapt == nullptr) return 0;
  // The check result needs the Adapt object to be freed, so it cannot wait until after the
  // destroy.
  p->releaseCheck();
  if (int code = Adapt_destroy(p->adapt); code != 0) return libraryFailure(e, p, "Adapt_destroy", code);
  p->adapt = nullptr;
  return 0;
}

// Starts over with a new Adapt object: one task per filled slot, then the thresholds, parameters
// and progress callback. Users and enrollments held by the old object are lost, so callers load
// stored ones afterwards.
int buildAdapt(DataFlow* e, AdaptEnroll* p) {
  if (int rc = requireConfig(e, {"config", "accuracy", "audio-quality-threshold", "interactive", "req-enroll"});
      rc != 0) {
    return rc;
  }
  if (p->spotBin == nullptr) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "spot-model");
    return DF_RC_CONFIG_MISSING;
  }
  if (int rc = destroyAdapt(e, p); rc != 0) return rc;
  // The new object knows no users yet. Forgetting the current one makes switchUser add it again
  // with the next recording.
  p->hasCurrentUser = false;
  p->currentUser.clear();
  keep(&p->audioStream, static_cast<ByteStream*>(nullptr));
  if (int code = Adapt_create(&p->adapt); code != 0) return libraryFailure(e, p, "Adapt_create", code);
  // Stops the printing; adaptError still records the text in lastError, which the failure reports
  // use.
  p->adapt->verbosity = 0;
  // All filled slots become tasks, not just the one being enrolled, because finishing combines the
  // models of several.
  for (int k = 0; k < kSlots; ++k) {
    if (!p->hasSlot(k)) continue;
    char name[32];
    taskNameOf(k, name);
    AdaptTaskData pair{ADAPT_TASK_TRIG, p->slotData[k]};
    if (int code = Adapt_taskCreate(p->adapt, ADAPT_TASK_TRIG, name, &pair); code != 0) {
      return libraryFailure(e, p, "Adapt_taskCreate", code);
    }
  }
  p->current = Enrollment{};
  if (int code = Adapt_taskGet(p->adapt, p->taskName, kParamSampleRate, &p->sampleRate); code != 0) {
    return libraryFailure(e, p, "Adapt_taskGet", code);
  }
  if (int rc = readThresholds(e, p); rc != 0) return rc;
  // While there was no Adapt object, setTaskParameter had nowhere to write these, so the values
  // held so far are applied now.
  const std::pair<int32_t, int32_t> written[] = {
      {kParamCtxPostproc, p->ctxPostproc}, {kParamSaveAudio, p->saveAudio}, {kParamWorkerThreads, p->workerThreads}};
  for (const auto& [id, value] : written) {
    if (int code = Adapt_taskSet(p->adapt, p->taskName, id, static_cast<float>(value)); code != 0) {
      return libraryFailure(e, p, "Adapt_taskSet", code);
    }
  }
  if (int code = Adapt_callbackSet(p->adapt, ADAPT_CALLBACK_PROGRESS, e, progressCallback); code != 0) {
    return libraryFailure(e, p, "Adapt_callbackSet", code);
  }
  return 0;
}

// --- check records and reasons ------------------------------------------------------------

const AdaptEnrollmentCheckEnroll* reportedItem(const AdaptEnroll* p) {
  // Gives NULL when no check result is held or the index is out of range, which the result
  // settings turn into "not available".
  if (p->check == nullptr || p->check->check == nullptr) return nullptr;
  const AdaptEnrollmentCheck* record = p->check->check;
  if (p->checkItem >= record->enrollmentCount || record->enrollments == nullptr) return nullptr;
  return &record->enrollments[p->checkItem];
}

const AdaptCheckField* reportedCheck(const AdaptEnroll* p, int k) {
  const AdaptEnrollmentCheckEnroll* item = reportedItem(p);
  if (item == nullptr || k >= item->checkCount || item->checks == nullptr) return nullptr;
  return &item->checks[k];
}

double ratio(int32_t numerator, int32_t denominator) {
  // A denominator of 0 counts as 1, so the numerator comes back unchanged; 3 over 4 gives 0.75.
  return static_cast<double>(numerator) / (denominator != 0 ? denominator : 1);
}

// Fails the recording or enrollment being handled with `reason`; the handler's rc.
int failWith(DataFlow* e, AdaptEnroll* p, int reason, bool keepOverride = false) {
  // Guidance left from an earlier failure would hide the text of this reason, so it is dropped
  // unless the caller has just set it.
  if (!keepOverride) {
    p->guidanceOverride.clear();
    p->hasGuidanceOverride = false;
  }
  p->reason = reason;
  // The flag is up just for the handler call. The check result is not released here, so the
  // handler can read its values; the callers free it afterwards.
  p->flags |= kInEvent;
  const int rc = dfCallHandler(e, "fail");
  p->flags &= ~kInEvent;
  p->emptyEvents();
  return rc;
}

// A failed library call that fails the recording: its text is the guidance.
int failWithLibrary(DataFlow* e, AdaptEnroll* p) {
  // The text is copied into the override because a later library error replaces lastError.
  const char* text = p->adapt != nullptr && p->adapt->lastError != nullptr ? p->adapt->lastError : "";
  p->guidanceOverride = text;
  p->hasGuidanceOverride = true;
  return failWith(e, p, kAudioFailure, true);
}

// --- quick check ---------------------------------------------------------------------------

enum class Verdict { kPass, kFailed, kIgnored };

// The audio-quality value of a recording: 1.0 with at most 3 flagged frames and no constant
// runs, else 0.0.
double audioQuality(const AdaptEnroll* p, const DataFlowAudio* audio, float frameMs) {
  const WaveQualityParams params{0.88f, 0.02f, 1.0f, 32000, 0};
  WaveQualityResult* result = waveQualityCheck(audio->samples, audio->sampleCount, &params, frameMs,
                                               static_cast<float>(audio->sampleRate));
  (void)p;
  // No result counts as bad quality. With an audio-quality threshold of 0 even 0.0 passes, as the
  // caller tests for "less than".
  if (result == nullptr) return 0.0;
  const double quality = result->flaggedFrames <= 3.0f && result->constantRuns == 0 ? 1.0 : 0.0;
  memFree(result);
  return quality;
}

// The verdict and the return code are separate: a "fail" handler that returns 0 gives rc 0 with
// kFailed, and the recording is dropped without an error. The verdict starts as kFailed, so early
// returns need not set it.
int quickCheck(DataFlow* e, AdaptEnroll* p, Verdict* verdict) {
  const DataFlowAudio* audio = p->audio;
  *verdict = Verdict::kFailed;
  if (audio->sampleCount == 0 || audio->samples == nullptr) {
    // An empty recording has several meanings. After the user was cleared it just carries the end
    // of the enrollment and passes; without interactive mode it is skipped; otherwise it fails, as
    // "spot" when event targets are set and as "audio-volume" when not.
    if (p->flags & kUserCleared) {
      *verdict = Verdict::kPass;
      return 0;
    }
    if (p->interactive == 0) {
      *verdict = Verdict::kIgnored;
      return 0;
    }
    return failWith(e, p, p->hasEventTarget ? kSpotAudio : kAudioVolume);
  }
  if (audio->sampleCount < kMinSamples) return failWith(e, p, kAudioDuration);
  // The library takes 16-bit rates; a higher rate would be read as another one.
  if (audio->sampleRate > 65535u) {
    char text[64];
    std::snprintf(text, sizeof text, "sample rate %u not supported", audio->sampleRate);
    p->guidanceOverride = text;
    p->hasGuidanceOverride = true;
    return failWith(e, p, kAudioFailure, true);
  }
  // The call below overwrites the pointer, so an earlier result has to be freed first.
  p->releaseCheck();
  const int32_t level = p->addContext != 0 ? 3 : 0;
  if (Adapt_enrollmentQuickCheck(p->adapt, p->taskName, audio->samples, audio->sampleCount,
                                 audio->sampleRate & 0xffffu, level, &p->check) != 0) {
    p->releaseCheck();
    return failWithLibrary(e, p);
  }
  float frameSize = 0.0f;
  if (int code = Adapt_taskGet(p->adapt, p->taskName, kParamFrameSize, &frameSize); code != 0) {
    return libraryFailure(e, p, "Adapt_taskGet", code);
  }
  const double quality = audioQuality(p, audio, frameSize);
  // The flag outlives this function, so the audio-quality settings can still report it in the
  // event that follows.
  if (quality < p->audioQualityThreshold) p->flags |= kAudioQualityFailed;
  else p->flags &= ~kAudioQualityFailed;
  p->checkItem = 0;
  const AdaptEnrollmentCheckEnroll* item = reportedItem(p);
  bool failed = false;
  // Checks from index 12 on have no row in kReasons and are left out of the decision.
  for (uint16_t k = 0; item != nullptr && k < item->checkCount && k < kCheckReasons; ++k) {
    if (item->checks[k].pass == 0) failed = true;
  }
  int rc = 0;
  // A failed check takes precedence: poor audio quality is reported as the reason just when all
  // the checks passed.
  if (!failed) {
    if ((p->flags & kAudioQualityFailed) == 0) *verdict = Verdict::kPass;
    else rc = failWith(e, p, kAudioQuality);
  } else {
    rc = failWith(e, p, adaptEnrollChooseReason(item));
  }
  // Freed after the handler has run, since the handler reads its values from this result.
  p->releaseCheck();
  return rc;
}

// --- enrollments ---------------------------------------------------------------------------

void selectEnrollment(AdaptEnroll* p, const AdaptEnrollInfo& info) {
  p->current.id = info.id;
  p->current.value = info.value;
  p->current.score = info.score;
  p->current.time = info.time;
  p->current.beginMs = info.beginMs;
  p->current.endMs = info.endMs;
  // Without saved samples the copy below takes an empty range, and the indexes refer to the pushed
  // recording instead.
  p->current.hasSaved = info.saved != nullptr && info.savedCount > 0;
  p->current.saved.assign(info.saved, info.saved + (p->current.hasSaved ? info.savedCount : 0));
  // The slice goes back to the whole recording, so indexes set for the previous enrollment do not
  // carry over.
  p->fromIndex = 0.0;
  p->toIndex = p->current.hasSaved ? info.savedCount : p->audioCount;
}

int switchUser(DataFlow* e, AdaptEnroll* p) {
  // The same user goes on collecting, which is how several recordings add up to one enrollment.
  if (p->hasCurrentUser && p->currentUser == p->user) return 0;
  // A user of the same name already in the task is removed, so a new enrollment replaces the old
  // one. Not finding one is the normal case.
  int code = Adapt_userDestroy(p->adapt, p->taskName, p->user.c_str());
  if (code != 0 && code != ADAPT_ERROR_NOT_FOUND) return libraryFailure(e, p, "Adapt_userDestroy", code);
  p->currentUser = p->user;
  p->hasCurrentUser = true;
  code = Adapt_userAdd(p->adapt, p->taskName, p->currentUser.c_str());
  if (code != 0 && code != ADAPT_ERROR_NAME_USED) return libraryFailure(e, p, "Adapt_userAdd", code);
  return 0;
}

// What the recording says, when the application gives it as text: the text setting the model
// declares on its top-level bin (a "meta-string"), read as each recording is added. A phrase of
// the user's own choosing is then enrolled through the task's text to phones.
constexpr const char* kTranscription = "adapt-enroll:transcription";
constexpr size_t kTranscriptionLimit = 1024;

std::string transcriptionOf(DataFlow* e) {
  DataFlow* root = dfRoot(e);
  uint32_t type = 0;
  void* text = nullptr;
  if (dfSettingInfo(root, kTranscription, nullptr, &type) != 0 || type != DF_TYPE_RCPTR ||
      dfGetRcPtr(root, kTranscription, &text) != 0 || text == nullptr) {
    // The setting is optional, so the error left by looking it up must not reach the next call.
    dfClearRC(root);
    return {};
  }
  const char* chars = static_cast<const char*>(text);
  // The text is cut at 1024 characters, which also keeps the length with its terminator within the
  // 16-bit field that addRecording fills.
  return std::string(chars, strnlen(chars, kTranscriptionLimit));
}

// Adds the recording to the current user, selects it for the result settings and fires "pass",
// whose handler may still turn it down. quickCheck has to come first, as the audio is not examined
// here.
int addRecording(DataFlow* e, AdaptEnroll* p) {
  DataFlowAudio* audio = p->audio;
  if (audio->sampleCount == 0 && (p->flags & kUserCleared)) return 0;
  if (int rc = switchUser(e, p); rc != 0) return rc;
  // The input record takes a non-const char pointer, so a string literal cannot be used directly.
  static char kContext[] = "add-context";
  std::string transcription = transcriptionOf(e);
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = audio->sampleCount;
  input.samples = audio->samples;
  input.sampleRate = static_cast<uint16_t>(audio->sampleRate);
  input.score = 0;
  input.time = static_cast<int32_t>(std::time(nullptr));
  if (p->addContext != 0) {
    input.context = kContext;
    input.contextLength = 11;
  }
  if (!transcription.empty()) {
    input.transcription = transcription.data();
    // The terminator is counted: "hello" gives 6.
    input.transcriptionLength = static_cast<uint16_t>(transcription.size() + 1);
  }
  AdaptEnrollParamSet params{ADAPT_TASK_TRIG, &input};
  if (int code = Adapt_enrollmentAdd(p->adapt, p->taskName, p->currentUser.c_str(), &params); code != 0) {
    return libraryFailure(e, p, "Adapt_enrollmentAdd", code);
  }
  // The library puts the id it assigned into the input record, replacing the -1.
  const int32_t id = input.id;
  // The stored entry is read back so that the "pass" handler sees what the library kept: its
  // score, its limits in time and any saved samples.
  AdaptEnrollInfoList* list = nullptr;
  if (int code = Adapt_enrollmentInfo(p->adapt, p->taskName, p->currentUser.c_str(), &list); code != 0) {
    return libraryFailure(e, p, "Adapt_enrollmentInfo", code);
  }
  bool found = false;
  for (uint32_t k = 0; list != nullptr && k < list->count; ++k) {
    if (list->entries[k].id != id) continue;
    selectEnrollment(p, list->entries[k]);
    if (!p->current.hasSaved) p->toIndex = audio->sampleCount;
    found = true;
  }
  // The list can go now, since selectEnrollment copied the samples.
  adaptEnrollmentInfoFree(list);
  if (!found) {
    dfSetDetail(e, "Enrollment ID (%i) not found.", id);
    return DF_RC_OUT_OF_RANGE;
  }
  p->reason = 0;
  p->flags |= kInEvent;
  int rc = dfCallHandler(e, "pass");
  p->flags &= ~kInEvent;
  p->emptyEvents();
  // The "pass" handler refuses a recording with DF_RC_SKIP. That is a choice and not an error, so
  // the code is cleared and the enrollment taken out again.
  if (rc == DF_RC_SKIP) {
    dfClearRC(dfRoot(e));
    rc = 0;
    if (int code = Adapt_enrollmentRemove(p->adapt, p->taskName, p->currentUser.c_str(), id); code != 0) {
      return libraryFailure(e, p, "Adapt_enrollmentRemove", code);
    }
    p->current = Enrollment{};
  }
  return rc;
}

// Enrollment records of `user` whose value is not 0; -1 when the user is unknown.
int32_t countEnrollments(AdaptEnroll* p, const char* user) {
  AdaptEnrollInfoList* list = nullptr;
  if (Adapt_enrollmentInfo(p->adapt, p->taskName, user, &list) != 0) return -1;
  int32_t count = 0;
  for (uint32_t k = 0; list != nullptr && k < list->count; ++k) {
    // Records with value 0 are passed over here and in enrollmentStep, so the count agrees with
    // what an iteration shows.
    if (list->entries[k].value != 0) ++count;
  }
  adaptEnrollmentInfoFree(list);
  return count;
}

// The full check of the current user: *passed when no enrollment failed.
int fullCheck(DataFlow* e, AdaptEnroll* p, bool* passed) {
  *passed = false;
  // No current user means that no recording was accepted, which is reported as missing audio.
  if (!p->hasCurrentUser) return failWith(e, p, kAudioVolume);
  p->releaseCheck();
  if (Adapt_enrollmentCheck(p->adapt, p->taskName, p->currentUser.c_str(), &p->check) != 0) {
    p->releaseCheck();
    return failWithLibrary(e, p);
  }
  if (p->check == nullptr || p->check->check == nullptr) {
    *passed = true;
    return 0;
  }
  const AdaptEnrollmentCheck* record = p->check->check;
  // The ids are copied out first, because enrollments are removed from the task while the loop
  // below is still running.
  std::vector<int32_t> ids;
  for (uint32_t k = 0; k < record->enrollmentCount && record->enrollments != nullptr; ++k) {
    ids.push_back(record->enrollments[k].id);
  }
  const char* user = p->currentUser.c_str();
  int rc = 0;
  // Phrase quality belongs to the whole set, not to one recording, so all its enrollments are
  // removed. Both values are in 1/4096 units: 3072 is reported as 0.75.
  if (record->quality < record->threshold) {
    p->flags |= kPhraseQualityFailed;
    rc = failWith(e, p, kPhraseQuality);
    for (int32_t id : ids) Adapt_enrollmentRemove(p->adapt, p->taskName, user, id);
    p->releaseCheck();
    return rc;
  }
  p->flags &= ~kPhraseQualityFailed;
  bool anyFailed = false;
  for (uint32_t k = 0; k < ids.size(); ++k) {
    // Points the check settings at this enrollment before its "fail" handler runs.
    p->checkItem = k;
    const AdaptEnrollmentCheckEnroll* item = reportedItem(p);
    bool failed = false;
    for (uint16_t c = 0; c < item->checkCount && c < kCheckReasons; ++c) {
      if (item->checks[c].pass == 0) failed = true;
    }
    if (!failed) continue;
    anyFailed = true;
    p->current = Enrollment{};
    p->current.id = ids[k];
    const int handled = failWith(e, p, adaptEnrollChooseReason(item));
    // The first handler error is kept, but the remaining enrollments are still handled, so all the
    // failing ones get removed.
    if (rc == 0) rc = handled;
    // Removal lowers the user's count. If 4 are required and one fails, 3 remain, and one more
    // good recording brings the full check round again.
    if (int code = Adapt_enrollmentRemove(p->adapt, p->taskName, user, ids[k]); code != 0) {
      p->releaseCheck();
      return libraryFailure(e, p, "Adapt_enrollmentRemove", code);
    }
  }
  p->current = Enrollment{};
  p->releaseCheck();
  *passed = !anyFailed;
  return rc;
}

// --- finishing -------------------------------------------------------------------------------

int saveModelStream(DataFlow* e, AdaptEnroll* p) {
  // Serialises the spot bin into a new stream and replaces the held one after success, so a failed
  // save leaves the earlier stream in place.
  if (p->spotBin == nullptr) {
    dfSetDetail(e, "adapted phrase spot model does not exist");
    return DF_RC_FAILED;
  }
  ByteStream* stream = wweStreamFromBuffer(kModelStreamInitial, kModelStreamLimit);
  if (stream == nullptr) return DF_RC_NO_MEMORY;
  rcRetain(stream);
  const int rc = dfSave(p->spotBin, DF_SAVE_MODEL, stream);
  if (rc != 0) {
    // The bin is a separate element with its own error text, so the text is copied to where the
    // application looks.
    dfSetDetail(e, "%s", dfErrorDetail(p->spotBin));
    rcRelease(stream);
    return rc;
  }
  rcRelease(p->modelStream);
  p->modelStream = stream;
  return 0;
}

// Owns the arrays that Adapt_userInfo fills in. They are library memory, which is why the
// destructor uses memFree and not delete.
struct UserList {
  int32_t count = 0;
  char** names = nullptr;
  uint16_t* counts = nullptr;
  ~UserList() {
    for (int32_t k = 0; k < count; ++k) memFree(names[k]);
    memFree(names);
    memFree(counts);
  }
};

bool slotHasEnrollments(AdaptEnroll* p, const char* task) {
  UserList users;
  // A failed query counts as "no enrollments", so the slot is passed over without an error.
  if (Adapt_userInfo(p->adapt, task, &users.count, &users.names, &users.counts) != 0) return false;
  for (int32_t k = 0; k < users.count; ++k) {
    if (users.counts[k] > 0) return true;
  }
  return false;
}

// True when some user with enrollments has no adapted model yet.
bool needsAdaptation(AdaptEnroll* p, const char* task) {
  UserList users;
  if (Adapt_userInfo(p->adapt, task, &users.count, &users.names, &users.counts) != 0) return false;
  const AdaptEnrollCalls& calls = libraryCalls();
  for (int32_t k = 0; k < users.count; ++k) {
    if (users.counts[k] == 0) continue;
    void* model = nullptr;
    // The model is fetched just to learn whether it exists, and is given back at once.
    if (calls.get(p->adapt, task, users.names[k], &model) != 0) return true;
    calls.destroy(p->adapt, model);
  }
  return false;
}

// How the user just enrolled fares after adaptation: its own takes under the task's net and
// under its adapted one, and each take kept back in turn from an adaptation on the others. The
// adapted net was trained on its takes, so one it still does not spot, or no better spotting at
// all, marks a voice adaptation cannot help; kept-back takes spotted worse than by the task's net
// mark one adaptation would make worse on new takes. Either way the user is removed and the enrollment
// fails with reason "spot" instead of being reported as adapted.
int judgeAdaptation(DataFlow* e, AdaptEnroll* p, const char* task) {
  const AdaptEnrollCalls& calls = libraryCalls();
  // A calls record may leave spotGain out; the adapted user is then accepted without being judged.
  if (calls.spotGain == nullptr || !p->hasCurrentUser) return 0;
  AdaptSpotGain gain{};
  if (int code = calls.spotGain(p->adapt, task, p->currentUser.c_str(), &gain); code != 0) {
    return libraryFailure(e, p, "Adapt_enrollmentSpotGain", code);
  }
  const char* guidance = nullptr;
  switch (enrollmentSpotVerdict(&gain)) {
    case ADAPT_SPOT_STILL_MISSED: guidance = kStillMissedGuidance; break;
    case ADAPT_SPOT_NO_GAIN: guidance = kNoGainGuidance; break;
    case ADAPT_SPOT_HELD_BACK_WORSE: guidance = kHeldBackGuidance; break;
    default: return 0;
  }
  p->flags |= kAdaptationRejected;
  // The override replaces the usual "spot" text, as repeating the phrase more clearly is not the
  // whole story here.
  p->guidanceOverride = guidance;
  p->hasGuidanceOverride = true;
  const int rc = failWith(e, p, kSpotAudio, true);
  // The user is removed after the handler, which can therefore still read the enrollments.
  if (int code = Adapt_userDestroy(p->adapt, task, p->currentUser.c_str()); code != 0 && code != ADAPT_ERROR_NOT_FOUND) {
    return libraryFailure(e, p, "Adapt_userDestroy", code);
  }
  // Once forgotten, the same name is set up afresh by switchUser when it enrolls again.
  p->hasCurrentUser = false;
  return rc;
}

// Adapts every slot with enrollments; with `judge`, the enrolled user is judged afterwards.
int adaptSlots(DataFlow* e, AdaptEnroll* p, bool judge) {
  for (int k = 0; k < kSlots; ++k) {
    if (!p->hasSlot(k)) continue;
    char task[32];
    taskNameOf(k, task);
    if (!slotHasEnrollments(p, task)) continue;
    // The percentage restarts for each slot, so the application sees a run from 0 to 100 per
    // adapted task.
    p->percent = 0.0;
    if (int rc = fire(e, p, "progress"); rc != 0) return rc;
    // Slots whose users all have models are skipped, which makes repeated finishing cheap; the
    // re-adapt setting forces the work.
    if ((p->flags & kReAdaptFlag) != 0 || needsAdaptation(p, task)) {
      if (int code = libraryCalls().adapt(p->adapt, task, nullptr, -1, p->accuracy); code != 0) {
        return libraryFailure(e, p, "Adapt_modelAdapt", code);
      }
    }
    // Reports the end when adaptation was skipped or its last callback stayed below 100, and
    // avoids a second 100 otherwise.
    if (p->percent < 100.0) {
      p->percent = 100.0;
      if (int rc = fire(e, p, "progress"); rc != 0) return rc;
    }
    // The recordings just taken belong to the chosen task, so the other slots are not judged.
    if (judge && std::strcmp(task, p->taskName) == 0) {
      if (int rc = judgeAdaptation(e, p, task); rc != 0) return rc;
    }
  }
  return 0;
}

// The tasks whose models are combined: those without background data, and those with it whose
// users have enrollments.
std::vector<std::string> combinedTasks(AdaptEnroll* p) {
  std::vector<std::string> names;
  for (int k = 0; k < kSlots; ++k) {
    if (!p->hasSlot(k)) continue;
    char task[32];
    taskNameOf(k, task);
    // With slot 0 lacking background data and slots 1 and 2 having it, but enrollments just in
    // slot 2, the result is trigger0 and trigger2.
    if (p->slot(k)->backgroundCount == 0 || slotHasEnrollments(p, task)) names.emplace_back(task);
  }
  return names;
}

int combine(DataFlow* e, AdaptEnroll* p, const std::vector<std::string>& names) {
  std::vector<const char*> tasks;
  // These pointers refer into `names`, which has to stay unchanged until the load is done.
  for (const std::string& name : names) tasks.push_back(name.c_str());
  if (p->spotBin == nullptr) {
    dfSetDetail(e, "adapted phrase spot model does not exist");
    return DF_RC_FAILED;
  }
  if (int rc = dfLoadAdaptedModel(e, p->spotBin, p->adapt, static_cast<uint32_t>(tasks.size()), tasks.data(), 0);
      rc != 0) {
    return rc;
  }
  // The newly loaded model has to be initialised before the bin is saved or used.
  if (int rc = dfInitialize(p->spotBin); rc != 0) {
    dfSetDetail(e, "%s", dfErrorDetail(p->spotBin));
    return rc;
  }
  return 0;
}

// Steps 2-5 of finishing: adapt, save ("adapted"), combine, save the model stream. With
// `judge` the enrolled user may be turned away after adaptation: the users are then saved
// without "adapted", and the model is that of the other users.
int adaptAndCombine(DataFlow* e, AdaptEnroll* p, bool judge = false) {
  // Clears the mark of an earlier run, which would otherwise suppress "adapted" and "done" for
  // this one.
  p->flags &= ~kAdaptationRejected;
  if (int rc = adaptSlots(e, p, judge); rc != 0) return rc;
  int rc = 0;
  dfSaveAdaptUser(e, p->adapt, p->taskName, (p->flags & kAdaptationRejected) ? nullptr : "adapted", &rc);
  p->emptyEvents();
  if (rc != 0) return rc;
  const std::vector<std::string> names = combinedTasks(p);
  // With the only enrolled user turned away there is nothing to combine: the bin keeps its model.
  if (names.empty() && (p->flags & kAdaptationRejected)) return saveModelStream(e, p);
  // Combining comes before the save, because the model stream is written from the bin that combine
  // loads.
  if (int rc = combine(e, p, names); rc != 0) return rc;
  return saveModelStream(e, p);
}

// Finishing; an enrollment's end (`judge`) may turn the enrolled user away.
int finish(DataFlow* e, AdaptEnroll* p, bool judge = false) {
  int rc = 0;
  // The users are saved before adaptation starts, so the "enrolled" handler has them even when a
  // later step fails.
  dfSaveAdaptUser(e, p->adapt, p->taskName, "enrolled", &rc);
  p->emptyEvents();
  if (rc != 0) return rc;
  return adaptAndCombine(e, p, judge);
}

// The end of an enrollment: finishing, then "done" unless the user was turned away (its "fail"
// said so).
int finishEnrollment(DataFlow* e, AdaptEnroll* p) {
  if (int rc = finish(e, p, true); rc != 0) return rc;
  return (p->flags & kAdaptationRejected) ? 0 : fire(e, p, "done");
}

// --- push ------------------------------------------------------------------------------------

bool userKnown(const AdaptEnroll* p) {
  // A cleared user counts as known, because the push that follows it has an enrollment to finish
  // rather than a name to ask for.
  return p->hasCurrentUser || p->hasUser || (p->flags & kUserCleared) != 0;
}

int userNotSet(DataFlow* e) {
  dfSetDetail(e, "Enrollment user name is not set.");
  return DF_RC_NO_VALUE;
}

// State 7 to the signal peer and the event targets, ".add-context", "resume".
int afterRecording(DataFlow* e, AdaptEnroll* p) {
  // The elements that cut out the recording start afresh here, so what they hold does not run into
  // the next one.
  if (p->signalPeer != nullptr) dfStateChange(p->signalPeer, DF_STATE_RESET);
  for (const std::string& name : p->eventTargets) {
    DataFlow* target = nullptr;
    // A target that cannot be found is passed over, and its lookup error is cleared.
    if (dfFind(e, name.c_str(), &target) == 0 && target != nullptr) dfStateChange(target, DF_STATE_RESET);
    else dfClearRC(e);
  }
  if (p->interactive != 0 && p->hasCurrentUser) {
    const int32_t count = countEnrollments(p, p->currentUser.c_str());
    // The last recordings are the ones taken with context. With 6 required and 2 of them in
    // context, the setting turns to 1 once 4 are stored.
    dfSetInt(e, ".add-context", count >= p->reqEnroll - p->ctxEnroll ? 1 : 0);
    dfClearRC(e);
  }
  return fire(e, p, "resume");
}

// Recordings come in one after another. A new user name closes the previous user's set with a full
// check, and a cleared user ends the enrollment. The outcome of the check is not tested, because
// the failing enrollments are already gone by then.
int runNonInteractive(DataFlow* e, AdaptEnroll* p) {
  bool passed = false;
  if (p->hasCurrentUser && p->hasUser && p->currentUser != p->user && (p->flags & kUserCleared) == 0) {
    if (int rc = fullCheck(e, p, &passed); rc != 0) return rc;
  }
  if ((p->flags & kUserCleared) == 0) {
    Verdict verdict;
    if (int rc = quickCheck(e, p, &verdict); rc != 0) return rc;
    return verdict == Verdict::kPass ? addRecording(e, p) : 0;
  }
  if (p->hasCurrentUser) {
    if (int rc = fullCheck(e, p, &passed); rc != 0) return rc;
  }
  return finishEnrollment(e, p);
}

// Collects recordings until the required number is reached, then checks them as a set. When the
// check fails, the return code can still be 0: the user simply has to record more.
int runInteractive(DataFlow* e, AdaptEnroll* p) {
  Verdict verdict;
  if (int rc = quickCheck(e, p, &verdict); rc != 0) return rc;
  if (verdict != Verdict::kPass) return 0;
  if (int rc = addRecording(e, p); rc != 0) return rc;
  if (!p->hasCurrentUser || countEnrollments(p, p->currentUser.c_str()) < p->reqEnroll) return 0;
  bool passed = false;
  if (int rc = fullCheck(e, p, &passed); rc != 0 || !passed) return rc;
  // The "next" handler decides how it goes on: keeping the user name finishes the enrollment, and
  // setting another one leaves the finishing until that user has been recorded too.
  if (int rc = fire(e, p, "next"); rc != 0) return rc;
  if (!p->hasUser) return userNotSet(e);
  if (p->user != p->currentUser) return 0;
  return finishEnrollment(e, p);
}

int process(DataFlow* e, AdaptEnroll* p, bool* consume) {
  *consume = true;
  if (!userKnown(p)) {
    // The handler is expected to set or clear the user. The recording is then left on the port, so
    // it is not lost while the name is being found.
    if (int rc = fire(e, p, "next"); rc != 0) return rc;
    if (!p->hasUser && (p->flags & kUserCleared) == 0) return userNotSet(e);
    *consume = false;  // processed by the next push, now that a user is known
    return 0;
  }
  // "pause" is matched by the "resume" in afterRecording. An error returns before that point, so
  // no "resume" follows it.
  if (int rc = fire(e, p, "pause"); rc != 0) return rc;
  const int rc = p->interactive != 0 ? runInteractive(e, p) : runNonInteractive(e, p);
  p->emptyEvents();
  if (rc != 0) return rc;
  return afterRecording(e, p);
}

int enrollPush(DataFlow* e, DataFlowPort* in, DataFlowPort*) {
  AdaptEnroll* p = dataOf(e);
  if (in[0].available == 0 || in[0].data == nullptr) return 0;
  // The port carries pointers to audio objects, not samples. A NULL object is consumed without any
  // effect.
  auto* audio = static_cast<DataFlowAudio*>(static_cast<void**>(in[0].data)[0]);
  if (audio == nullptr) {
    in[0].done = 1;
    return 0;
  }
  if (p->adapt == nullptr) {
    dfSetDetail(e, "Enrollment is not initialised.");
    in[0].done = 1;
    return DF_RC_NOT_INITIALIZED;
  }
  // Points at the port's object without holding it, so it is reset to NULL as soon as processing
  // ends.
  p->audio = audio;
  p->audioCount = audio->sampleCount;
  p->fromIndex = 0.0;
  p->toIndex = audio->sampleCount;
  // Drops the previous selection, so the result settings refer to this recording until an
  // enrollment is selected.
  p->current = Enrollment{};
  bool consume = true;
  const int rc = process(e, p, &consume);
  p->audio = nullptr;
  // Leaving `done` untouched makes the same recording come in again with the next push.
  if (consume) in[0].done = 1;
  return rc;
}

// --- result settings ---------------------------------------------------------------------

int notAvailable(DataFlow* e, const char* key) {
  dfSetDetail(e, "Result setting \"%s\" is not available in this context.", key);
  return DF_RC_NOT_AVAILABLE;
}

int handOut(AdaptEnroll* p, DataFlowSetting* record, void* object) {
  if (object == nullptr) return DF_RC_NO_MEMORY;
  // The event stack takes hold of the object, which keeps the value alive until the stack is
  // emptied.
  if (rcStackPush(p->events, object) == nullptr) {
    // Nobody owns the object yet, so taking one reference and dropping it is what frees it.
    rcRelease(rcRetain(object));
    return DF_RC_NO_MEMORY;
  }
  record->value.p = object;
  return 0;
}

int handOutText(AdaptEnroll* p, DataFlowSetting* record, const std::string& text) {
  // Handing out a copy keeps the value intact when the element's own string changes during the
  // handler.
  void* copy = rcAlloc(text.size() + 1, nullptr);
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return handOut(p, record, copy);
}

double heldThreshold(const AdaptEnroll* p, int reason) { return p->thresholds[reason].value; }

int readReason(DataFlow* e, AdaptEnroll* p, const char* key, int32_t id, DataFlowSetting* record) {
  const bool inEvent = (p->flags & kInEvent) != 0;
  const int reason = p->reason;
  if (id == kReasonName || id == kReasonGuidance) {
    if (!inEvent) return notAvailable(e, key);
    if (id == kReasonName) return handOutText(p, record, kReasons[reason].name);
    // Order of choice: the override, the row's own text, then an empty string for a row that has
    // none.
    const char* guidance = p->hasGuidanceOverride ? p->guidanceOverride.c_str() : kReasons[reason].guidance;
    return handOutText(p, record, guidance != nullptr ? guidance : "");
  }
  // These reasons depend on the check result still being held, not on the event flag. The
  // threshold comes from the element's own table.
  if (reason < kCheckReasons) {
    const AdaptCheckField* field = reportedCheck(p, reason);
    if (field == nullptr) return notAvailable(e, key);
    if (id == kReasonPass) record->value.i = field->pass;
    else if (id == kReasonValue) record->value.d = ratio(field->value, field->denominator);
    else record->value.d = heldThreshold(p, reason);
    return 0;
  }
  if (reason == kPhraseQuality) {
    if (p->check == nullptr || p->check->check == nullptr) return notAvailable(e, key);
    if (id == kReasonPass) record->value.i = (p->flags & kPhraseQualityFailed) ? 0 : 1;
    else if (id == kReasonValue) record->value.d = p->check->check->quality / 4096.0;
    else record->value.d = p->check->check->threshold / 4096.0;
    return 0;
  }
  if (!inEvent) return notAvailable(e, key);
  // The remaining reasons have no measured value. They report a plain failure: pass 0, value 0
  // against threshold 1.
  if (id == kReasonPass) record->value.i = 0;
  else if (id == kReasonValue) record->value.d = 0.0;
  else record->value.d = 1.0;
  return 0;
}

// --- iterators ---------------------------------------------------------------------------------

// The public iterator record first, so that the payload is what the application receives.
struct Iterator {
  DataFlowPointIterator it;
  int32_t position;
  // Reason iteration.
  bool withRecord;
  // User iteration.
  UserList* users;
  // The user setting as it was before the iteration, which changes it at each step. userDestroy
  // puts it back.
  std::string* previousUser;
  bool previousHasUser;
  uint32_t previousFlags;
  // Enrollment iteration.
  AdaptEnrollInfoList* enrollments;
};

DataFlow* elementOf(DataFlowPointIterator* it) { return static_cast<DataFlow*>(it->state); }

// The step of an iterator whose element is gone: nothing more, 4.
int orphaned(int* more) {
  *more = 0;
  return DF_RC_INVALID_HANDLE;
}
// The cast relies on `it` being the first member of Iterator; do not put a field in front of it.
Iterator* iteratorOf(DataFlowPointIterator* it) { return reinterpret_cast<Iterator*>(it); }

// Every iterator starts by rewinding and stepping once.
template <DataFlowPointIteratorFn Step>
int rewind(DataFlowPointIterator* it, void* ignored, int* more) {
  iteratorOf(it)->position = 0;
  return Step(it, ignored, more);
}

int reasonStep(DataFlowPointIterator* it, void*, int* more) {
  if (it->state == nullptr) return orphaned(more);
  Iterator* self = iteratorOf(it);
  AdaptEnroll* p = dataOf(elementOf(it));
  *more = 0;
  // Without a check record there is one thing to report, the current reason, so the iteration has
  // a single step.
  if (!self->withRecord) {
    if (self->position++ == 0) *more = 1;
    return 0;
  }
  // With a record the walk covers rows 0 to 12 and stops at row 13, the first without a threshold.
  // Each step changes p->reason, so the reason settings follow the iterator.
  if (self->position < kReasonCount && kReasons[self->position].hasThreshold) {
    p->reason = self->position++;
    *more = 1;
  }
  return 0;
}

int userStep(DataFlowPointIterator* it, void*, int* more) {
  if (it->state == nullptr) return orphaned(more);
  Iterator* self = iteratorOf(it);
  DataFlow* e = elementOf(it);
  AdaptEnroll* p = dataOf(e);
  *more = 0;
  if (self->users == nullptr || self->position >= self->users->count) {
    p->iteratingUsers = false;
    return 0;
  }
  const int32_t k = self->position++;
  p->iteratingUsers = false;  // the user setting's change must not end the iteration
  // The user setting follows the iteration, so settings that depend on it, such as the enrollment
  // iterator, refer to this user.
  if (int rc = dfSetString(e, "user", self->users->names[k]); rc != 0) return rc;
  p->iteratingUsers = true;
  p->enrolledUser = self->users->names[k];
  p->enrolledCount = self->users->counts[k];
  *more = 1;
  return 0;
}

int enrollmentStep(DataFlowPointIterator* it, void*, int* more) {
  if (it->state == nullptr) return orphaned(more);
  Iterator* self = iteratorOf(it);
  AdaptEnroll* p = dataOf(elementOf(it));
  *more = 0;
  const AdaptEnrollInfoList* list = self->enrollments;
  while (list != nullptr && static_cast<uint32_t>(self->position) < list->count) {
    const AdaptEnrollInfo& info = list->entries[self->position++];
    // Records with value 0 are skipped, as in countEnrollments.
    if (info.value == 0) continue;
    selectEnrollment(p, info);
    // While this is set, an enrollment without saved samples gives no audio, instead of the pushed
    // recording that does not belong to it. It stays set until the iterator is destroyed.
    p->iteratingEnrollments = true;
    *more = 1;
    return 0;
  }
  return 0;
}

void* iteratorInit(void* payload, size_t size) {
  // Zeroed fields let an iterator be destroyed before its lists are filled in.
  std::memset(payload, 0, size);
  return payload;
}
// Forgets an iterator; its element, or NULL when the element is gone.
DataFlow* detach(Iterator* self) {
  auto* e = static_cast<DataFlow*>(self->it.state);
  if (e == nullptr) return nullptr;
  auto& live = dataOf(e)->iterators;
  // Takes the entry off the element's list, so the element's destructor does not write into freed
  // memory.
  live.erase(std::remove(live.begin(), live.end(), &self->it), live.end());
  return e;
}
void reasonDestroy(void* payload) { detach(static_cast<Iterator*>(payload)); }
void userDestroy(void* payload) {
  auto* self = static_cast<Iterator*>(payload);
  DataFlow* e = detach(self);
  if (e != nullptr) {
    AdaptEnroll* p = dataOf(e);
    p->iteratingUsers = false;
    // Setting the old name passes through setUser, which clears kUserCleared. That is why the bit
    // is put back afterwards.
    if (self->previousHasUser) dfSetString(e, "user", self->previousUser->c_str());
    else dfUnset(e, "user");
    dfClearRC(e);
    p->flags = (p->flags & ~kUserCleared) | (self->previousFlags & kUserCleared);
  }
  delete self->users;
  delete self->previousUser;
}
void enrollmentDestroy(void* payload) {
  auto* self = static_cast<Iterator*>(payload);
  if (DataFlow* e = detach(self)) dataOf(e)->iteratingEnrollments = false;
  adaptEnrollmentInfoFree(self->enrollments);
}
const RcType kReasonIteratorType = {"adapt-enroll failure reason iterator", iteratorInit, nullptr, reasonDestroy};
const RcType kUserIteratorType = {"adapt-enroll enrolled user iterator", iteratorInit, nullptr, userDestroy};
const RcType kEnrollmentIteratorType = {"adapt-enroll enrollment iterator", iteratorInit, nullptr,
                                        enrollmentDestroy};

Iterator* newIterator(DataFlow* e, const RcType* type, DataFlowPointIteratorFn start, DataFlowPointIteratorFn step) {
  auto* self = static_cast<Iterator*>(rcAlloc(sizeof(Iterator), type));
  if (self == nullptr) return nullptr;
  self->it.start = start;
  self->it.step = step;
  self->it.state = e;
  // Listed so that the element can cut the iterator loose if it goes first.
  dataOf(e)->iterators.push_back(&self->it);
  return self;
}

int readIterator(DataFlow* e, AdaptEnroll* p, const char* key, int32_t id, DataFlowSetting* record) {
  if (id == kReasonIterator) {
    if ((p->flags & kInEvent) == 0) return notAvailable(e, key);
    Iterator* self = newIterator(e, &kReasonIteratorType, rewind<reasonStep>, reasonStep);
    // Decides between walking all the thresholds and giving the single current reason.
    if (self != nullptr) self->withRecord = reportedItem(p) != nullptr;
    return handOut(p, record, self);
  }
  if (p->adapt == nullptr) return notAvailable(e, key);
  if (id == kUserIterator) {
    auto* users = new UserList;
    // The list is read before the iterator is created, so a failure leaves nothing registered with
    // the element.
    if (Adapt_userInfo(p->adapt, p->taskName, &users->count, &users->names, &users->counts) != 0) {
      delete users;
      return libraryFailure(e, p, "Adapt_userInfo", 1);
    }
    Iterator* self = newIterator(e, &kUserIteratorType, rewind<userStep>, userStep);
    if (self == nullptr) {
      delete users;
      return DF_RC_NO_MEMORY;
    }
    self->users = users;
    // Taken before the first step, which already changes the user setting.
    self->previousUser = new std::string(p->user);
    self->previousHasUser = p->hasUser;
    self->previousFlags = p->flags;
    return handOut(p, record, self);
  }
  if (!p->hasUser) {
    dfSetDetail(e, "%s setting can not be NULL", "user");
    return DF_RC_INVALID_ARGUMENT;
  }
  AdaptEnrollInfoList* list = nullptr;
  // Goes by the `user` setting and not by the user being recorded, so enrollments can be listed
  // for the user an iteration has reached.
  if (int code = Adapt_enrollmentInfo(p->adapt, p->taskName, p->user.c_str(), &list); code != 0) {
    return libraryFailure(e, p, "Adapt_enrollmentInfo", code);
  }
  Iterator* self = newIterator(e, &kEnrollmentIteratorType, rewind<enrollmentStep>, enrollmentStep);
  if (self == nullptr) {
    adaptEnrollmentInfoFree(list);
    return DF_RC_NO_MEMORY;
  }
  self->enrollments = list;
  return handOut(p, record, self);
}

// --- streams ---------------------------------------------------------------------------------

bool streamSpent(ByteStream* stream) {
  // A stream also counts as spent when it has an error or when all the bytes written to it have
  // been read.
  if (wweStreamAtEnd(stream) != 0 || wweStreamRC(stream) != 0) return true;
  // Meta 0 and 1 of a buffer stream: bytes read and bytes written.
  return wweStreamGetMeta(stream, 0) >= wweStreamGetMeta(stream, 1) && wweStreamGetMeta(stream, 1) > 0;
}

int readModelStream(DataFlow* e, AdaptEnroll* p, const char* key, DataFlowSetting* record) {
  if (p->modelStream == nullptr) {
    if (p->adapt == nullptr) return notAvailable(e, key);
    // Nothing has been produced yet, so the first read does the whole adaptation. This may fire
    // "progress" and "adapted" and can take long.
    if (int rc = adaptAndCombine(e, p); rc != 0) return rc;
    if (p->modelStream == nullptr) return notAvailable(e, key);
  } else if (streamSpent(p->modelStream)) {
    // The bin already holds the combined model, so a used-up stream is just written again, without
    // a new adaptation.
    if (int rc = saveModelStream(e, p); rc != 0) return rc;
  }
  record->value.p = p->modelStream;
  return 0;
}

int readAudioStream(DataFlow* e, AdaptEnroll* p, const char* key, DataFlowSetting* record) {
  const int16_t* samples = nullptr;
  size_t count = 0;
  // The saved samples of the selected enrollment come first. Otherwise the recording being pushed
  // is used, unless an iteration has selected a stored enrollment without audio.
  if (p->current.id >= 0 && p->current.hasSaved) {
    samples = p->current.saved.data();
    count = p->current.saved.size();
  } else if (p->audio != nullptr && (p->current.id < 0 || !p->iteratingEnrollments)) {
    samples = p->audio->samples;
    count = p->audio->sampleCount;
  }
  if (samples == nullptr) {
    dfSetDetail(e, "Enrollment audio was not saved, setting \"%s\" is not available.", key);
    return DF_RC_NOT_AVAILABLE;
  }
  const size_t from = static_cast<size_t>(p->fromIndex);
  const size_t to = std::min(static_cast<size_t>(p->toIndex), count);
  // The end index is exclusive: from 100 to 400 gives 300 samples. Crossed indexes give an empty
  // slice.
  const size_t length = to > from ? to - from : 0;
  // Two bytes per sample plus one, so an empty slice still asks for a buffer of at least one byte.
  ByteStream* stream = wweStreamFromBuffer(std::min(2 * length + 1, kAudioStreamLimit), kAudioStreamLimit);
  if (stream == nullptr) return DF_RC_NO_MEMORY;
  rcRetain(stream);
  // A slice beyond the limit is cut at it.
  wweStreamWrite(stream, samples + from, sizeof(int16_t), std::min(length, kAudioStreamLimit / 2));
  // A write that ran into the limit may have left an error code, which would make the shortened
  // stream look broken to its reader.
  wweStreamSetRC(stream, 0);
  rcRelease(p->audioStream);
  p->audioStream = stream;
  record->value.p = stream;
  return 0;
}

// The sample count the enrollment audio indexes refer to.
size_t indexedCount(const AdaptEnroll* p) {
  if (p->current.id >= 0 && p->current.hasSaved) return p->current.saved.size();
  return p->audioCount;
}

int readResult(DataFlow* e, AdaptEnroll* p, const char* key, int32_t id, DataFlowSetting* record) {
  switch (id) {
    case kPercentDone: record->value.d = p->percent; return 0;
    case kModelStream: return readModelStream(e, p, key, record);
    case kAudioStream: return readAudioStream(e, p, key, record);
    case kEnrollmentId: record->value.i = p->current.id; return 0;
    case kFirstIndex: record->value.d = 0.0; return 0;
    case kLastIndex: record->value.d = static_cast<double>(indexedCount(p)); return 0;
    case kBeginSample:
    case kEndSample:
      if (p->current.id < 0) return notAvailable(e, key);
      // Rounding goes outwards, so no sample of the phrase is cut: at 11025 Hz, 10 ms is 110.25
      // samples, giving 110 as a begin and 111 as an end.
      record->value.d = id == kBeginSample ? std::floor(p->current.beginMs * p->sampleRate / 1000.0)
                                           : std::ceil(p->current.endMs * p->sampleRate / 1000.0);
      return 0;
    case kReasonName: case kReasonGuidance: case kReasonPass: case kReasonValue: case kReasonThreshold:
      return readReason(e, p, key, id, record);
    case kReasonIterator: case kUserIterator: case kEnrollmentIterator:
      return readIterator(e, p, key, id, record);
    case kEnrolledUser:
      if (!p->iteratingUsers) return notAvailable(e, key);
      return handOutText(p, record, p->enrolledUser);
    case kEnrollmentCount: {
      // During a user iteration the count comes from the list already read; otherwise the user's
      // enrollments are counted afresh.
      if (p->iteratingUsers) {
        record->value.i = p->enrolledCount;
        return 0;
      }
      if (!p->hasUser) {
        dfSetDetail(e, "%s setting can not be NULL", "user");
        return DF_RC_INVALID_ARGUMENT;
      }
      if (p->adapt == nullptr) return notAvailable(e, key);
      // An unknown user gives -1 from the count, which is reported as 0.
      record->value.i = std::max<int32_t>(0, countEnrollments(p, p->user.c_str()));
      return 0;
    }
    case kAudioQualityValue:
    case kAudioQualityPass:
      if ((p->flags & kInEvent) == 0) return notAvailable(e, key);
      if (id == kAudioQualityPass) record->value.i = (p->flags & kAudioQualityFailed) ? 0 : 1;
      else record->value.d = (p->flags & kAudioQualityFailed) ? 0.0 : 1.0;
      return 0;
    case kPhraseQualityValue:
    case kPhraseQualityPass:
      if (p->check == nullptr || p->check->check == nullptr) return notAvailable(e, key);
      if (id == kPhraseQualityPass) record->value.i = (p->flags & kPhraseQualityFailed) ? 0 : 1;
      else record->value.d = p->check->check->quality / 4096.0;
      return 0;
    default: break;
  }
  if (id >= kCheckFirst && id <= kCheckLast) {
    // Each check has three ids in a row. Id 130 is 15 past the first, so reason 5 with remainder
    // 0: its value. Id 131 is its pass flag.
    const int reason = (id - kCheckFirst) / 3;
    const AdaptCheckField* field = reportedCheck(p, reason);
    if (field == nullptr) return notAvailable(e, key);
    if ((id - kCheckFirst) % 3 == 0) record->value.d = ratio(field->value, field->denominator);
    else record->value.i = field->pass;
    return 0;
  }
  return DF_RC_SETTING_NOT_FOUND;
}

// --- setting changes -------------------------------------------------------------------------

int slotOf(int32_t id) {
  // The ids are not contiguous: 15 is slot 0, while 17 to 20 are slots 1 to 4.
  if (id == kConfig0) return 0;
  if (id >= kConfig1 && id <= kConfig4) return id - kConfig1 + 1;
  return -1;
}

// A threshold setting (reason 0-12): its reason, else -1.
int thresholdReason(int32_t id) {
  if (id == kPhraseQualityThreshold) return kPhraseQuality;
  // Remainder 2 is the threshold of a check: id 129 is 14 past the first, which gives reason 4.
  if (id >= kCheckFirst && id <= kCheckLast && (id - kCheckFirst) % 3 == 2) return (id - kCheckFirst) / 3;
  return -1;
}

int dropAdapt(DataFlow* e, AdaptEnroll* p) {
  // The tasks refer to the old slot data, so the object goes and the element asks for a new init,
  // which builds the next one.
  if (int rc = destroyAdapt(e, p); rc != 0) return rc;
  return dfRequireInit(e);
}

int setTaskData(DataFlow* e, AdaptEnroll* p, const char* key, int slot, DataFlowSetting* record) {
  CntrObject* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  // Remembered so that the code can tell whether dfAdaptCreate put another object into the slot.
  CntrObject* before = p->slotObject[slot];
  if (int rc = dfAdaptCreate(e, key, object, &p->slotData[slot], &p->slotObject[slot]); rc != 0) return rc;
  if (p->slotObject[slot] == before && object != nullptr) return 0;  // upgraded and set again
  return dropAdapt(e, p);
}

// Finds the task the stored users belong to: its CRC is that of the first user in use and it
// has background data.
int loadUsers(DataFlow* e, AdaptEnroll* p, const AdaptUsers* users) {
  const AdaptTriggerUser* first = nullptr;
  for (uint16_t k = 0; k < users->count && users->users != nullptr; ++k) {
    if (users->users[k].used == 1) {
      first = &users->users[k];
      break;
    }
  }
  // A record with no user in use has nothing to load, which is not an error.
  if (first == nullptr) return 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    char task[32];
    taskNameOf(slot, task);
    int32_t index = -1, type = 0;
    if (!p->hasSlot(slot) || adaptTaskFind(p->adapt, task, &index, &type) != 0 || type != ADAPT_TASK_TRIG) continue;
    const AdaptTaskEntry& entry = p->adapt->tasks[index];
    // The CRC ties users to the task data they were enrolled with, and a task without background
    // data takes no enrollments.
    if (entry.task == nullptr || entry.task->crc != first->taskCrc || entry.task->backgroundCount == 0) continue;
    for (uint16_t k = 0; k < users->count; ++k) {
      const AdaptTriggerUser& user = users->users[k];
      if (user.used == 0 || user.name == nullptr) continue;
      // Users of the same name go first, so the stored ones replace them instead of clashing.
      const int code = Adapt_userDestroy(p->adapt, task, user.name);
      if (code != 0 && code != ADAPT_ERROR_NOT_FOUND) return libraryFailure(e, p, "Adapt_userDestroy", code);
    }
    if (int code = Adapt_userLoad(p->adapt, task, users); code != 0) return libraryFailure(e, p, "Adapt_userLoad", code);
    return 0;
  }
  dfSetDetail(e, "No matching tasks found for the loaded enrollment context.");
  return DF_RC_INVALID_ARGUMENT;
}

// Upgrades an older user object one step and sets it again (this setting change then sees the
// next version).
int upgradeUsers(DataFlow* e, CntrObject* object, const char* name) {
  int version = 0;
  if (std::sscanf(name, "adapt/adaptUser%d", &version) != 1 || version < 1 || version > 5) {
    dfSetDetail(e, "Unknown enrollment context \"%s\".", name);
    return DF_RC_WRONG_TYPE;
  }
  const std::string next = "adapt/adaptUser" + std::to_string(version + 1);
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, next.c_str(), &def) != 0) {
    dfSetDetail(e, "Required container definition for \"%s\" not found.", next.c_str());
    return DF_RC_FAILED;
  }
  const std::string api = "Adapt_userObjectConvert" + std::to_string(version) + "to" + std::to_string(version + 1);
  // Version 3 uses entry 2 and gives "adapt/adaptUser4".
  const auto convert = libraryCalls().convertUsers[version - 1];
  if (convert == nullptr) {
    dfSetDetail(e, "%s() failed with code %i (%s).", api.c_str(), 1, "user object conversion is not available");
    return DF_RC_FAILED;
  }
  AdaptObject* temporary = nullptr;
  if (int code = Adapt_create(&temporary); code != 0) return dfAdaptError(e, "Adapt_create", code, nullptr);
  temporary->verbosity = 0;
  void* converted = convert(temporary, object->data);
  if (converted == nullptr) {
    // The error text lives in the temporary object, so it is reported before that object is
    // destroyed.
    dfAdaptError(e, api.c_str(), ADAPT_ERROR_INTERNAL, temporary);
    Adapt_destroy(temporary);
    return DF_RC_FAILED;
  }
  Adapt_destroy(temporary);
  CntrObject* upgraded = Cntr_ObjCreate(nullptr, def, converted);
  if (upgraded == nullptr) {
    // No container object took the record over, so its inner parts and then its own block are
    // freed by hand.
    Cntr_Free(nullptr, def, converted);
    memFree(converted);
    return DF_RC_NO_MEMORY;
  }
  // Setting the upgraded object enters setEnrollment again, so a version 1 object passes through
  // five such steps before it is loaded.
  return dfSetObject(e, "enrollment", upgraded);
}

int setEnrollment(DataFlow* e, AdaptEnroll* p, DataFlowSetting* record) {
  CntrObject* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  if (object == nullptr) {
    // This releases just the stored object; users already loaded into the tasks stay there.
    keep(&p->enrollmentObject, static_cast<CntrObject*>(nullptr));
    return 0;
  }
  const char* name = object->def != nullptr ? Cntr_DefName(object->def) : "";
  if (std::strcmp(name, "adapt/adaptUser6") != 0) {
    // The upgrade steps are run on objects of code model 0; any other is refused with its own
    // code.
    if (object->codeModel != 0) {
      dfClearRC(e);
      return DF_RC_OLD_CODE_MODEL;
    }
    return upgradeUsers(e, object, name);
  }
  keep(&p->enrollmentObject, object);
  // Users can be set before init has run, so the tasks they are loaded into are built here if
  // needed.
  if (p->adapt == nullptr) {
    if (int rc = buildAdapt(e, p); rc != 0) return rc;
  }
  const auto* users = static_cast<const AdaptUsers*>(object->data);
  if (users == nullptr || users->count == 0) return 0;
  return loadUsers(e, p, users);
}

int deleteUser(DataFlow* e, AdaptEnroll* p, DataFlowSetting* record) {
  if (!hasValue(record)) return 0;
  const char* name = static_cast<const char*>(record->value.p);
  if (name == nullptr) return DF_RC_INVALID_ARGUMENT;
  if (p->adapt == nullptr) return notAvailable(e, "delete-user");
  const int code = Adapt_userDestroy(p->adapt, p->taskName, name);
  if (code == ADAPT_ERROR_NOT_FOUND) {
    dfSetDetail(e, "User \"%s\" is not enrolled", name);
    return DF_RC_INVALID_ARGUMENT;
  }
  if (code != 0) return libraryFailure(e, p, "delete-user", code);
  // The held stream still contains the deleted user's model, so it is dropped before the new one
  // is made.
  keep(&p->modelStream, static_cast<ByteStream*>(nullptr));
  // Runs without judging, as nobody has just enrolled whose recordings could be compared.
  if (int rc = finish(e, p); rc != 0) return rc;
  return fire(e, p, "done");
}

int setUser(DataFlow* e, AdaptEnroll* p, const char* key, DataFlowSetting* record) {
  if (!hasValue(record)) {  // unset (a reset): no user, nothing cleared
    p->hasUser = false;
    return 0;
  }
  const char* name = static_cast<const char*>(record->value.p);
  if (name == nullptr) {
    p->hasUser = false;
    // An explicit NULL is the application's sign that the recordings are complete; the next push
    // then finishes the enrollment.
    p->flags |= kUserCleared;
    return 0;
  }
  if (*name == '\0') {
    dfSetDetail(e, "%s setting can not be empty", key);
    return DF_RC_INVALID_ARGUMENT;
  }
  p->user = name;
  p->hasUser = true;
  // A new name withdraws an earlier end mark, so the next push is treated as a recording.
  p->flags &= ~kUserCleared;
  return 0;
}

int setIndex(DataFlow* e, AdaptEnroll* p, const char* key, int32_t id, double value) {
  const size_t count = indexedCount(p);
  // Each index is bounded by the other. With 0 to 4000 selected out of 16000, moving to 8000-12000
  // means setting the end first, since a begin of 8000 lies beyond 4000.
  const double low = id == kFromIndex ? 0.0 : p->fromIndex;
  const double high = id == kFromIndex ? p->toIndex : static_cast<double>(count);
  // Written as a negated range test so that NaN is refused too.
  if (!(value >= low && value <= high)) {
    dfSetDetail(e, "%s (%.0f) must be >= %zu and <= %zu", key, value, static_cast<size_t>(low),
                static_cast<size_t>(high));
    return DF_RC_OUT_OF_RANGE;
  }
  (id == kFromIndex ? p->fromIndex : p->toIndex) = value;
  return 0;
}

int setTaskParameter(DataFlow* e, AdaptEnroll* p, int32_t parameter, float value) {
  // Not an error: the value is held by the element, and buildAdapt writes it when the object is
  // made.
  if (p->adapt == nullptr) return 0;
  if (int code = Adapt_taskSet(p->adapt, p->taskName, parameter, value); code != 0) {
    return libraryFailure(e, p, "Adapt_taskSet", code);
  }
  return 0;
}

int setTaskIndex(DataFlow* e, AdaptEnroll* p, int32_t index) {
  if (index < 0 || index > kSlots - 1) {
    dfSetDetail(e, "Enrollment task index must be in [0..%i]", kSlots - 1);
    return DF_RC_OUT_OF_RANGE;
  }
  if (!p->hasSlot(index)) {
    dfSetDetail(e, "Task index %i is not assigned.", index);
    return DF_RC_OUT_OF_RANGE;
  }
  // Background data is what marks a slot as one that can be enrolled.
  if (p->slot(index)->backgroundCount == 0) {
    dfSetDetail(e, "Task index %i does not support enrollment.", index);
    return DF_RC_OUT_OF_RANGE;
  }
  p->taskIndex = index;
  // The name is kept in step with the index, because the library calls go by name.
  taskNameOf(index, p->taskName);
  return 0;
}

int setSpotModel(DataFlow* e, AdaptEnroll* p, DataFlowSetting* record) {
  // Reading the setting saves the bin into a new stream. The stream is held here during the save;
  // after handOut the event stack keeps it.
  if (record->flags & DF_SETTING_READ_REQUEST) {
    if (p->spotBin == nullptr) {
      record->value.p = nullptr;
      return 0;
    }
    ByteStream* stream = wweStreamFromBuffer(kModelStreamInitial, kModelStreamLimit);
    if (stream == nullptr) return DF_RC_NO_MEMORY;
    rcRetain(stream);
    const int rc = dfSave(p->spotBin, DF_SAVE_MODEL, stream);
    if (rc != 0) dfSetDetail(e, "%s", dfErrorDetail(p->spotBin));
    const int handed = rc == 0 ? handOut(p, record, stream) : rc;
    rcRelease(stream);
    return handed;
  }
  auto* stream = hasValue(record) ? static_cast<ByteStream*>(record->value.p) : nullptr;
  // The old bin goes before the new one is loaded, so a failed load leaves no spot model, and
  // buildAdapt then reports it as missing.
  keep(&p->spotBin, static_cast<DataFlow*>(nullptr));
  dfRequireInit(e);
  if (stream == nullptr) return 0;
  DataFlow* bin = nullptr;
  if (int rc = dfInstantiate(nullptr, "dataflow-bin", "task", &bin); rc != 0) return rc;
  rcRetain(bin);
  void* ids = nullptr;
  // The new bin is a root of its own, so it is given the ids that the model's root carries.
  if (dfGetRcPtr(dfRoot(e), "model:ids", &ids) == 0 && ids != nullptr) dfSetRcPtr(bin, "model:ids", ids);
  dfClearRC(e);
  const int rc = dfLoad(bin, stream);
  if (rc != 0) {
    dfSetDetail(e, "%s", dfErrorDetail(bin));
    rcRelease(bin);
    return rc;
  }
  p->spotBin = bin;
  return 0;
}

int setConfig(DataFlow* e, AdaptEnroll* p, const char* key, int32_t id, DataFlowSetting* record) {
  const DataFlowValue v = record->value;
  switch (id) {
    case kAccuracy:
      // The negated form refuses NaN as well as values out of range.
      if (!(v.d >= 0.0 && v.d <= 1.0)) {
        dfSetDetail(e, "enrollment accuracy must be between 0 and 1.");
        return DF_RC_OUT_OF_RANGE;
      }
      p->accuracy = v.d;
      return 0;
    case kAudioQualityThreshold:
      if (!(v.d >= 0.0 && v.d <= 1.0)) {
        dfSetDetail(e, "audio quality threshold must be between 0 and 1.");
        return DF_RC_OUT_OF_RANGE;
      }
      p->audioQualityThreshold = v.d;
      return 0;
    case kInteractive:
      if (v.i != 0 && v.i != 1) {
        dfSetDetail(e, "interactive mode setting must be 0 or 1.");
        return DF_RC_OUT_OF_RANGE;
      }
      p->interactive = v.i;
      return 0;
    case kCtxEnroll: p->ctxEnroll = v.i; return 0;
    case kReqEnroll: p->reqEnroll = v.i; return 0;
    case kCtxPostproc: p->ctxPostproc = v.i; return setTaskParameter(e, p, kParamCtxPostproc, v.i);
    case kSaveAudio: p->saveAudio = v.i; return setTaskParameter(e, p, kParamSaveAudio, v.i);
    case kWorkerThreads:
      if (v.i < 1) {
        dfSetDetail(e, "%s must be >= 1, not %i", key, v.i);
        return DF_RC_INVALID_ARGUMENT;
      }
      p->workerThreads = v.i;
      return setTaskParameter(e, p, kParamWorkerThreads, v.i);
    case kTaskIndex: return setTaskIndex(e, p, v.i);
    case kEventTarget: {
      p->eventTargets.clear();
      const std::string text = keyedText(record);
      size_t start = 0;
      while (start < text.size()) {
        // Without a further space find gives npos, which is cut to the end of the text. Empty
        // pieces are dropped, so two spaces in a row do no harm.
        const size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) p->eventTargets.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      p->hasEventTarget = !p->eventTargets.empty();
      return 0;
    }
    case kReAdapt:
      // Just the lowest bit counts: 1 and 3 switch re-adaptation on, 2 switches it off.
      if (v.i & 1) p->flags |= kReAdaptFlag;
      else p->flags &= ~kReAdaptFlag;
      return 0;
    case kAddContext: p->addContext = v.i; return 0;
    case kFromIndex: case kToIndex: return setIndex(e, p, key, id, v.d);
    default: break;
  }
  const int reason = thresholdReason(id);
  if (reason < 0) return DF_RC_SETTING_NOT_FOUND;
  // The value came from readThresholds, so it must not be recorded as the application's choice.
  if (p->writingOwnThreshold) return 0;
  // Marked as set, so it survives the Adapt object and is written into the next one that is built.
  p->thresholds[reason] = {static_cast<float>(v.d), true};
  return setTaskParameter(e, p, kReasons[reason].parameter, static_cast<float>(v.d));
}

bool isResult(int32_t id) {
  switch (id) {
    case kPercentDone: case kModelStream: case kAudioStream: case kEnrollmentId: case kFirstIndex:
    case kLastIndex: case kBeginSample: case kEndSample: case kReasonName: case kReasonGuidance:
    case kReasonPass: case kReasonValue: case kReasonThreshold: case kReasonIterator: case kUserIterator:
    case kEnrollmentIterator: case kEnrolledUser: case kEnrollmentCount: case kAudioQualityValue:
    case kAudioQualityPass: case kPhraseQualityValue: case kPhraseQualityPass:
      return true;
    default:
      // Value and pass flag are results; remainder 2 is the threshold, which the application may
      // write and which goes through setConfig.
      return id >= kCheckFirst && id <= kCheckLast && (id - kCheckFirst) % 3 != 2;
  }
}

bool isHandler(int32_t id) {
  switch (id) {
    case kFail: case kPass: case kProgress: case kNext: case kDone: case kEnrolled: case kAdapted:
    case kPause: case kResume:
      return true;
    default:
      return false;
  }
}

int enrollSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  AdaptEnroll* p = dataOf(e);
  const int32_t id = settingId(record);
  // Results are worked out when they are read, so there is nothing to do when one is unset.
  if (isResult(id)) return hasValue(record) ? readResult(e, p, key, id, record) : 0;
  if (isHandler(id)) return 0;
  if (const int slot = slotOf(id); slot >= 0) return setTaskData(e, p, key, slot, record);
  // These four handle an unset value themselves, so they must come before the test below that
  // ignores it.
  switch (id) {
    case kEnrollment: return setEnrollment(e, p, record);
    case kSpotModel: return setSpotModel(e, p, record);
    case kUser: return setUser(e, p, key, record);
    case kDeleteUser: return deleteUser(e, p, record);
    default: break;
  }
  if (!hasValue(record)) return 0;
  return setConfig(e, p, key, id, record);
}

// --- init and state changes ------------------------------------------------------------------

int enrollInit(DataFlow* e) {
  AdaptEnroll* p = dataOf(e);
  if (int rc = declarePort(e, DF_INPUT, "audio-pcm-object", static_cast<int32_t>(sizeof(void*)), 1, 5,
                           DF_PORT_FLAG_OBJECTS);
      rc != 0) {
    return rc;
  }
  if (int rc = declarePort(e, DF_OUTPUT, "signal", 1, 0, 0); rc != 0) return rc;
  DataFlow* peer = nullptr;
  // The signal output may be left unconnected. Its missing peer is not an error, so the code is
  // cleared.
  if (dfPortPeer(e, DF_OUTPUT, "signal", &peer, nullptr) != 0) {
    peer = nullptr;
    dfClearRC(e);
  }
  keep(&p->signalPeer, peer);
  if (int rc = dfPortBind(e, DF_OUTPUT, "signal", nullptr, 0); rc != 0) return rc;
  // An object that setEnrollment has already built is kept, because building again would lose the
  // users loaded into it.
  if (p->adapt == nullptr) return buildAdapt(e, p);
  return 0;
}

// State 1: the feature models embedded in the slots' feature configurations must load.
int loadFeatureModels(DataFlow* e, AdaptEnroll* p) {
  void* ids = nullptr;
  if (dfGetRcPtr(dfRoot(e), "model:ids", &ids) != 0 || ids == nullptr) {
    dfClearRC(e);
    return 0;
  }
  // A throwaway bin: loading into it shows that the embedded models can be loaded, and it is
  // released at the end whatever the result.
  DataFlow* bin = nullptr;
  if (int rc = dfInstantiate(nullptr, "dataflow-bin", "tmp", &bin); rc != 0) return rc;
  rcRetain(bin);
  // The ids come from the real root, so the trial load runs with the same ids as the model itself.
  dfSetRcPtr(bin, "model:ids", ids);
  int rc = 0;
  for (int k = 0; k < kSlots && rc == 0; ++k) {
    const AdaptTaskDataTrig* data = p->slot(k);
    if (data == nullptr || data->featureConfig == nullptr) continue;
    const AdaptFeatureObC& config = data->featureConfig[0];
    for (int16_t m = 0; m < config.modfeatureCount && config.modfeature != nullptr && rc == 0; ++m) {
      const KeyedStream& embedded = config.modfeature[m];
      ByteStream* stream = wweStreamFromMemory(embedded.data, embedded.dataLength, 0);
      if (stream == nullptr) {
        rc = DF_RC_NO_MEMORY;
        break;
      }
      rcRetain(stream);
      rc = dfLoad(bin, stream);
      rcRelease(stream);
      if (rc != 0) dfSetDetail(e, "%s", dfErrorDetail(bin));
    }
  }
  rcRelease(bin);
  return rc;
}

int enrollState(DataFlow* e, int state) {
  AdaptEnroll* p = dataOf(e);
  switch (state) {
    case DF_STATE_LOADED: return loadFeatureModels(e, p);
    case DF_STATE_RUN_START: {
      if (!userKnown(p)) {
        // Asks for the user before the first recording. If none is set, just the error text is
        // left here; process asks again on the next push.
        if (int rc = fire(e, p, "next"); rc != 0) return rc;
        if (!p->hasUser && (p->flags & kUserCleared) == 0) dfSetDetail(e, "Enrollment user name is not set.");
      }
      if (p->interactive != 0 && p->adapt != nullptr && p->hasCurrentUser) {
        const int32_t count = countEnrollments(p, p->currentUser.c_str());
        // The same rule as in afterRecording, so the setting is already right for the first
        // recording.
        dfSetInt(e, ".add-context", count >= p->reqEnroll - p->ctxEnroll ? 1 : 0);
        dfClearRC(e);
      }
      return fire(e, p, "resume");
    }
    case DF_STATE_DISCARD:
    case DF_STATE_RESET:
      // Forgets the user and starts with empty tasks. A reset therefore drops enrollments that
      // were not saved.
      if (dfUnset(e, "user") != 0) return 0;
      return buildAdapt(e, p);
    default: return 0;
  }
}

}  // namespace

// Ends with NULL, as the table carries no count. The older versions are listed so that
// dfAdaptCreate gets the chance to upgrade them.
const char* const kTaskDataTypes[] = {
    "adapt/taskDataTrig1", "adapt/taskDataTrig2", "adapt/taskDataTrig3", "adapt/taskDataTrig4",
    "adapt/taskDataTrig5", "adapt/taskDataTrig6", "adapt/taskDataTrig7", "adapt/taskDataTrig8",
    "adapt/taskDataTrig9", "adapt/taskDataTrig10", "adapt/taskDataTrig11", nullptr};
const char* const kUserTypes[] = {"adapt/adaptUser1", "adapt/adaptUser2", "adapt/adaptUser3", "adapt/adaptUser4",
                                  "adapt/adaptUser5", "adapt/adaptUser6", nullptr};

WweRC registerAdaptEnroll() {
  std::vector<DataFlowSettingEntry> settings = {
      {kConfig0, kTaskDataTypes}, {17, kTaskDataTypes}, {18, kTaskDataTypes}, {19, kTaskDataTypes},
      {kConfig4, kTaskDataTypes}, {kEnrollment, kUserTypes}};
  // A setting has to be listed here as well as handled in enrollSetting, or the element does not
  // declare it.
  const int32_t plain[] = {kSpotModel, kAccuracy, kInteractive, kCtxEnroll, kReqEnroll, kCtxPostproc, kSaveAudio,
                           kWorkerThreads, kTaskIndex, kEventTarget, kUser, kDeleteUser, kReAdapt, kAddContext,
                           kFromIndex, kToIndex, kFail, kPass, kProgress, kNext, kDone, kEnrolled, kAdapted, kPause,
                           kResume, kPercentDone, kModelStream, kAudioStream, kEnrollmentId, kFirstIndex, kLastIndex,
                           kBeginSample, kEndSample, kReasonName, kReasonGuidance, kReasonPass, kReasonValue,
                           kReasonThreshold, kReasonIterator, kUserIterator, kEnrollmentIterator, kEnrolledUser,
                           kEnrollmentCount, kAudioQualityValue, kAudioQualityPass, kAudioQualityThreshold,
                           kPhraseQualityValue, kPhraseQualityPass, kPhraseQualityThreshold};
  for (int32_t id : plain) settings.push_back({id, nullptr});
  for (int32_t id = kCheckFirst; id <= kCheckLast; ++id) settings.push_back({id, nullptr});
  // The closing entry with id -1 is included in the count passed below.
  settings.push_back({-1, nullptr});
  return static_cast<WweRC>(dfRegister(1, "adapt-enroll", "model adaptation (UDT/EFT)", "b51da",
                                       static_cast<uint32_t>(settings.size()), settings.data(),
                                       createZeroed<AdaptEnroll>, enrollState, enrollInit, enrollPush,
                                       enrollSetting));
}

}  // namespace wwe::adapt_enroll

extern "C" {

const AdaptEnrollCalls* adaptEnrollSetCalls(const AdaptEnrollCalls* calls) {
  // Returns the record that was installed before, so a test can put it back; NULL goes back to the
  // library's own calls.
  return wwe::adapt_enroll::g_calls.exchange(calls, std::memory_order_acq_rel);
}

// Picks the failed check that misses its threshold by the largest share. A value of 6 against 8
// misses by 0.25 and one of 1 against 2 by 0.5, so the second is reported. With no failed check,
// or no deviation above 0, the answer is 0.
int adaptEnrollChooseReason(const AdaptEnrollmentCheckEnroll* item) {
  if (item == nullptr || item->checks == nullptr) return 0;
  int reason = 0;
  double largest = 0.0;
  bool checkZeroFailed = false;
  for (uint16_t k = 0; k < item->checkCount && k < 12; ++k) {
    const AdaptCheckField& c = item->checks[k];
    if (c.pass != 0) continue;
    const double denominator = c.denominator != 0 ? c.denominator : 1;
    const double value = c.value / denominator;
    double threshold = c.numerator / denominator;
    // A threshold of 0 cannot be divided by, so the plain difference is used instead.
    const double deviation = std::fabs((value - threshold) / (threshold != 0.0 ? threshold : 1.0));
    if (k == 0) checkZeroFailed = true;
    // When check 0 has failed and still leads, a failed check 4 is not allowed to replace it,
    // however large its deviation: asking for louder speech comes before blaming noise.
    if (k == 4 && checkZeroFailed && reason == 0) continue;
    if (deviation > largest) {
      largest = deviation;
      reason = k;
    }
  }
  return reason;
}

WweRC b51da(void) {
  // The adaptation definitions must be in place before the element is registered, as its settings
  // name their container types.
  if (wweAdaptInstall() != 0) return static_cast<WweRC>(DF_RC_REGISTRATION_FAILED);
  return wwe::adapt_enroll::registerAdaptEnroll();
}

int wweAdaptElementsInstall(void) {
  static std::once_flag once;
  static int result = 0;
  // The work runs once even with several threads calling. The result is kept, so a failed
  // installation is reported again and not retried.
  std::call_once(once, [] {
    static const DataFlowRegistration kTable[] = {{"b51da", b51da},
                                                  {"w541v", w541v}};
    // The conditions run from left to right and stop at the first failure, so the elements are
    // added just when the parts they build on are installed.
    result = wweFrontendInstall() == 0 && wweSearchInstall() == 0 && wweAdaptInstall() == 0 &&
                     dfAddRegistrations(kTable, std::size(kTable)) == 0
                 ? 0
                 : 1;
    if (result == 0) adaptInstallGlue();
  });
  return result;
}

}  // extern "C"
