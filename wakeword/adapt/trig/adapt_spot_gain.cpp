// Whether adaptation helps a user's own recordings: each enrollment's clean frames go through
// the task's search once under the task's net and once under the user's adapted net.

#include <cstdint>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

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
                     nullptr, static_cast<int>(frames.frameCount), frames.dimension, &begin, &end, -1024.0f, &words,
                     &phones, &states, &total, &duration);
  const bool found = *rc == 0 && words != nullptr && words->count > 0;
  seglistFree(words), seglistFree(phones), seglistFree(states);
  *score = duration;
  return found;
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
    if (e.featureSetCount == 0 || e.featureSets == nullptr || e.featureSets[0].frameCount == 0 ||
        !adaptFeatureSetReadable(&e.featureSets[0], e.featureSets[0].dimension)) {
      continue;
    }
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
  return 0;
}
