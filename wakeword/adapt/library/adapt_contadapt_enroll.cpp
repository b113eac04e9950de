// Speaker-net enrollments of a continuous-adaptation user: with a speaker-verification method
// the user's pooled recordings become its TRIG enrollments, so that its speaker net can be
// trained like an enrolled user's.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"

namespace {

bool usesSpeakerNets(const AdaptTask* task) {
  const uint16_t method = task->recogCount > 0 && task->recogs != nullptr ? task->recogs[0].svMethod : 0;
  return method >= 1 && method <= 3 && task->nnsvCount > 0 && task->nnsv != nullptr;
}

// One saved recording as a new enrollment of `user`.
int addRecording(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, const AdaptPcaFeatVec& audio,
                 uint16_t rate, int32_t time) {
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = audio.count;
  input.samples = audio.values;
  input.sampleRate = rate;
  input.score = INT32_MIN;
  input.time = time;
  AdaptTriggerEnrollData record{};
  adaptTakeEnrollmentId(adapt, &record.id);
  record.value1 = 1;
  record.statsCount = 1;
  record.stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
  std::memset(static_cast<void*>(record.stats), 0, sizeof(AdaptTriggerEnrollStats));
  record.stats->score = input.score;
  record.stats->time = input.time;
  AdaptRecog* recog = task->recogs;
  AdaptTriggerEnrollSettings* settings = task->enrollSettingsCount > 0 ? task->enrollSettings : nullptr;
  int rc = addTriggerEnrollment(adapt, ADAPT_TASK_TRIG, task, recog, settings, &input, &record);
  if (rc == 0 && user->enrollmentCount == UINT32_MAX)
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "too many enrollments");
  if (rc != 0) {
    enrollDataFree(adapt, &record);
    return rc;
  }
  // Made by continuous adaptation: the same flag as a checked enrollment, so that adaptation
  // takes it without an enrollment check of its own.
  for (uint16_t k = 0; k < record.statsCount; ++k)
    record.stats[k].flags = static_cast<uint16_t>(record.stats[k].flags | kStatsChecked);
  user->enrollments = static_cast<AdaptTriggerEnrollData*>(
      memRealloc(user->enrollments, (static_cast<size_t>(user->enrollmentCount) + 1) * sizeof(AdaptTriggerEnrollData)));
  user->enrollments[user->enrollmentCount++] = record;
  return 0;
}

}  // namespace

extern "C" {

int caReenrollUser(AdaptObject* adapt, AdaptTask* task, int32_t user) {
  AdaptTriggerUserList* list = ca::userList(task);
  if (list == nullptr || user < 0 || static_cast<uint32_t>(user) >= list->slotCount) return ADAPT_ERROR_ARGUMENT;
  if (!usesSpeakerNets(task)) return 0;
  AdaptTriggerUser& slot = list->slots[user];
  const AdaptPcaUser* pca = ca::pcaOf(slot);
  if (pca == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object in user object");
  if (int rc = removeTriggerEnrollment(adapt, &slot, ADAPT_ENROLL_ALL); rc != 0) return rc;
  const AdaptFeatureOb* features = task->recogs[0].featureCount > 0 ? task->recogs[0].features : nullptr;
  const uint16_t rate = features != nullptr ? static_cast<uint16_t>(features->sampleRateQ9 / 512) : 0;
  const bool saved = pca->savedAudio != nullptr && pca->savedAudioCount == pca->recordingCount;
  for (uint32_t r = 0; saved && r < pca->recordingCount; ++r) {
    const int32_t time = pca->times != nullptr ? pca->times[r] : 0;
    // A recording the enrollment refuses (no phrase found in it, say) is left out: the user
    // keeps its PCA model, and the spot that made it must not fail for it.
    if (int rc = addRecording(adapt, task, &slot, pca->savedAudio[r], rate, time); rc != 0 && ca::traces(adapt))
      std::printf("      recording %d not enrolled (%d)\n", pca->recordingIds != nullptr ? pca->recordingIds[r] : -1,
                  rc);
  }
  return 0;
}

}  // extern "C"
