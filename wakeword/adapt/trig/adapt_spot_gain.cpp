// Whether adaptation helps a user's own recordings: each enrollment's clean frames go through
// the task's search once under the task's net and once under the user's adapted net; and each
// take kept back from an adaptation on the others, under the task's net and that net.

#include <cstdint>
#include <utility>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr double kNotFound = -1024.0;  // the floor the search is run with

bool hasNet(const AdaptAcousticModel* model) {
  return model != nullptr && ((model->dnnCount > 0 && model->dnn != nullptr) || (model->cnnCount > 0 && model->cnn != nullptr));
}

// The best duration score of the phrase in `frames` under `model`; false when none was found.
bool bestScore(AdaptObject* adapt, AdaptRecog* recog, const AdaptAcousticModel* model, const AdaptTriggerFeat& frames,
               int32_t* score, int* rc) {
  // Rows over the values, which hold what the counts promise (a stored user's row pointers are
  // not trusted).
  std::vector<int16_t*> rows(frames.frameCount);
  for (uint32_t f = 0; f < frames.frameCount; ++f) rows[f] = frames.values + size_t{f} * frames.dimension;
  Seglist *words = nullptr, *phones = nullptr, *states = nullptr;
  int32_t begin = 0, end = 0, total = 0, duration = 0;
  // The grammar flag keeps spots that score below 0, so that a miss still has a score.
  *rc = doPhrasespot(adapt, static_cast<FastSearch*>(recog->search), recog->names, 1, model, recog->names, rows.data(),
                     nullptr, static_cast<int>(frames.frameCount), frames.dimension, &begin, &end, static_cast<float>(kNotFound), &words,
                     &phones, &states, &total, &duration);
  const bool found = *rc == 0 && words != nullptr && words->count > 0;
  seglistFree(words), seglistFree(phones), seglistFree(states);
  *score = duration;
  return found;
}

bool readable(const AdaptTriggerEnrollData& e) {
  return e.featureSetCount > 0 && e.featureSets != nullptr && e.featureSets[0].frameCount > 0 &&
         adaptFeatureSetReadable(&e.featureSets[0], e.featureSets[0].dimension);
}

// The user's adapted parts while another adaptation runs without one of its takes: set aside
// (the take moved to the end and left out of the count), then put back with the take, the other
// adaptation's parts freed.
class HeldBack {
 public:
  HeldBack(AdaptObject* adapt, AdaptTriggerUserList* users, uint32_t user, uint32_t take)
      : adapt_(adapt), users_(users), user_(user), take_(take) {
    AdaptTriggerUser& u = users_->slots[user_];
    last_ = u.enrollmentCount - 1;
    std::swap(u.enrollments[take_], u.enrollments[last_]);
    --u.enrollmentCount;
    std::swap(models_, u.acousticModels), std::swap(modelCount_, u.acousticModelCount);
    std::swap(search_, u.search), std::swap(searchCount_, u.searchCount);
    std::swap(names_, u.names), std::swap(namesCount_, u.namesCount);
    // The progress callback reports the enrollment's own adaptation, not these.
    std::swap(callbacks_, adapt_->callbacks), std::swap(callbackCount_, adapt_->callbackCount);
  }
  ~HeldBack() {
    AdaptTriggerUser& u = users_->slots[user_];
    for (uint16_t k = 0; u.acousticModels != nullptr && k < u.acousticModelCount; ++k)
      acousticModelFree(adapt_, &u.acousticModels[k]);
    memFree(u.acousticModels);
    if (u.search != nullptr) searchFree(u.search);
    if (u.names != nullptr) namesFree(u.names);
    u.acousticModels = models_, u.acousticModelCount = modelCount_;
    u.search = search_, u.searchCount = searchCount_;
    u.names = names_, u.namesCount = namesCount_;
    ++u.enrollmentCount;
    std::swap(u.enrollments[take_], u.enrollments[last_]);
    adapt_->callbacks = callbacks_, adapt_->callbackCount = callbackCount_;
  }
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;

 private:
  AdaptObject* adapt_;
  AdaptTriggerUserList* users_;
  uint32_t user_, take_, last_ = 0;
  AdaptAcousticModel* models_ = nullptr;
  uint16_t modelCount_ = 0;
  SearchModel* search_ = nullptr;
  uint16_t searchCount_ = 0;
  Names* names_ = nullptr;
  uint16_t namesCount_ = 0;
  AdaptCallback* callbacks_ = nullptr;
  uint16_t callbackCount_ = 0;
};

// Take `take` kept back: the task's acoustic models adapted on the user's other takes, then the
// kept-back take spotted under the task's net and under that net.
int keptBackScores(AdaptObject* adapt, AdaptTask* task, int32_t taskIndex, uint32_t index, uint32_t take, bool* baseFound,
                   int32_t* base, bool* withoutFound, int32_t* without) {
  AdaptTriggerUserList* users = task->userLists;
  AdaptRecog* recog = task->recogs;
  const AdaptTriggerFeat frames = users->slots[index].enrollments[take].featureSets[0];
  HeldBack held(adapt, users, index, take);
  for (uint16_t j = 0; j < recog->acousticModelCount; ++j)
    if (int rc = acousticModelAdapt(adapt, taskIndex, static_cast<int32_t>(index), j, 0.0f); rc != 0) return rc;
  // The user list may have moved while the adaptation added and removed its pseudo-users.
  const AdaptTriggerUser& adapted = users->slots[index];
  if (adapted.acousticModelCount == 0 || !hasNet(adapted.acousticModels)) return ADAPT_ERROR_INTERNAL;
  int rc = 0;
  *baseFound = bestScore(adapt, recog, recog->acousticModels, frames, base, &rc);
  if (rc == 0) *withoutFound = bestScore(adapt, recog, adapted.acousticModels, frames, without, &rc);
  return rc;
}

// Each take kept back in turn from an adaptation on the others.
int heldBackGain(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, AdaptSpotGain* out) {
  AdaptTriggerUserList* users = task->userListCount == 1 ? task->userLists : nullptr;
  int32_t taskIndex = -1;
  for (int32_t i = 0; adapt->tasks != nullptr && i < adapt->taskCount; ++i)
    if (adapt->tasks[i].task == task) taskIndex = i;
  if (users == nullptr || taskIndex < 0 || user < users->slots || user >= users->slots + users->slotCount) return 0;
  const uint32_t index = static_cast<uint32_t>(user - users->slots);
  // Only a user whose every take can be read is adapted again.
  const uint32_t takes = user->enrollmentCount;
  for (uint32_t k = 0; k < takes; ++k)
    if (!readable(user->enrollments[k])) return 0;
  if (takes < 2) return 0;
  double baseSum = 0, withoutSum = 0;
  for (uint32_t k = 0; k < takes; ++k) {
    bool baseFound = false, withoutFound = false;
    int32_t base = 0, without = 0;
    if (int rc = keptBackScores(adapt, task, taskIndex, index, k, &baseFound, &base, &withoutFound, &without); rc != 0)
      return rc;
    out->heldBaseSpotted += baseFound && base >= 0;
    out->heldAdaptedSpotted += withoutFound && without >= 0;
    // A take a net finds nothing in scores the search's floor.
    baseSum += baseFound ? base : kNotFound;
    withoutSum += withoutFound ? without : kNotFound;
  }
  out->heldBack = takes;
  out->heldBaseScore = baseSum / takes;
  out->heldAdaptedScore = withoutSum / takes;
  return 0;
}

}  // namespace

extern "C" int enrollmentSpotGain(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, AdaptSpotGain* out) {
  if (adapt == nullptr || task == nullptr || user == nullptr || out == nullptr) {
    if (adapt != nullptr) adaptError(adapt, "called enrollmentSpotGain() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *out = AdaptSpotGain{};
  AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  // Only a task with a search of its own (EFT) spots the same phrase for every user.
  if (recog == nullptr || recog->phoneRec != nullptr || recog->search == nullptr || recog->names == nullptr ||
      recog->acousticModelCount == 0 || !hasNet(recog->acousticModels) || user->acousticModelCount == 0 ||
      !hasNet(user->acousticModels)) {
    return 0;
  }
  double baseSum = 0, adaptedSum = 0;
  for (uint32_t k = 0; k < user->enrollmentCount && user->enrollments != nullptr; ++k) {
    const AdaptTriggerEnrollData& e = user->enrollments[k];
    if (!readable(e)) continue;
    int32_t base = 0, adapted = 0;
    int rc = 0;
    const bool baseFound = bestScore(adapt, recog, recog->acousticModels, e.featureSets[0], &base, &rc);
    if (rc != 0) return rc;
    const bool adaptedFound = bestScore(adapt, recog, user->acousticModels, e.featureSets[0], &adapted, &rc);
    if (rc != 0) return rc;
    // A take either net finds nothing in is left out of the means, not scored as a miss.
    if (!baseFound || !adaptedFound) {
      ++out->enrollments;
      out->baseSpotted += baseFound && base >= 0;
      out->adaptedSpotted += adaptedFound && adapted >= 0;
      continue;
    }
    ++out->enrollments, ++out->compared;
    out->baseSpotted += base >= 0, out->adaptedSpotted += adapted >= 0;
    baseSum += base, adaptedSum += adapted;
  }
  if (out->compared > 0) out->baseMean = baseSum / out->compared, out->adaptedMean = adaptedSum / out->compared;
  out->measured = out->enrollments > 0;
  return out->measured ? heldBackGain(adapt, task, user, out) : 0;
}

extern "C" int enrollmentSpotVerdict(const AdaptSpotGain* gain) {
  if (gain == nullptr || gain->measured == 0) return ADAPT_SPOT_KEPT;
  if (gain->adaptedSpotted < gain->enrollments) return ADAPT_SPOT_STILL_MISSED;
  if (gain->adaptedSpotted <= gain->baseSpotted && gain->adaptedMean <= gain->baseMean) return ADAPT_SPOT_NO_GAIN;
  if (gain->heldBack != 0 &&
      (gain->heldAdaptedSpotted < gain->heldBaseSpotted || gain->heldAdaptedScore < gain->heldBaseScore))
    return ADAPT_SPOT_HELD_BACK_WORSE;
  return ADAPT_SPOT_KEPT;
}
