// The PCA speaker-model work continuous adaptation uses, as the library provides it.

#include <algorithm>
#include <vector>

#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/search/wwe_search.h"

namespace {

// One recording at the task's rate as a pool record: its PCA vector and trained net. Alignment
// IDs are positions in the model's phoneme list, so no names object is passed.
int enroll(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, const int16_t* samples, uint32_t sampleCount,
           const Seglist* alignment, AdaptPcaUser* out) {
  AdaptPca* model = ca::pca(data);
  const AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  const AdaptFeatureOb* features = recog != nullptr && recog->featureCount > 0 ? recog->features : nullptr;
  if (model == nullptr || features == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL objects in post spot process feature ob");
  float attributes[] = {static_cast<float>(features->sampleRateQ9 / 512), 0.0f, 1.0f};
  CntrWave wave{sampleCount, const_cast<int16_t*>(samples), 3, attributes};
  const CntrWave* waves[] = {&wave};
  const AdaptSeg* alignments[] = {alignment};
  return pcaEnrollUser(adapt, ADAPT_RECOG_CA, model, nullptr, 1, nullptr, waves, alignments, out);
}

// A user's net against the background and the task's other continuous-adaptation users.
// Against the background alone a user's linear net accepts everything beyond it as seen from
// the background, so a voice further out than another (or off the background altogether)
// scored as that user; the means of the other users it would take in pin the boundary.
int train(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, AdaptPcaUser* user) {
  std::vector<const AdaptPcaUser*> others;
  if (const AdaptTriggerUserList* list = ca::userList(task); list != nullptr)
    for (uint32_t i = 0; list->slots != nullptr && i < list->slotCount; ++i)
      if (const AdaptPcaUser* other = ca::isCaUser(list->slots[i]) ? ca::pcaOf(list->slots[i]) : nullptr;
          other != nullptr && other != user)
        others.push_back(other);
  return enrollPCAAgainst(adapt, ca::pca(data), user, others.data(), static_cast<uint32_t>(others.size()));
}

// Pooled statistics and recordings, then the net trained again.
int merge(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, AdaptPcaUser* user, const AdaptPcaUser* added) {
  AdaptPca* model = ca::pca(data);
  if (int rc = pcaUserUpdate(adapt, ca::pcaParams(model), ca::params(data), user, added, nullptr); rc != 0) return rc;
  return train(adapt, task, data, user);
}

int score(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaUser* user, int standardise, uint32_t count,
          const int16_t* values, int32_t* out) {
  int32_t first = 0, last = 0;
  return pcaUserScore(adapt, params, user, standardise, count, values, &first, &last, out);
}

// Alignment IDs are positions in the user's phoneme list (no names object).
int vector(AdaptObject* adapt, const Seglist* alignment, uint32_t frameCount, uint32_t dimension,
           const int16_t* const* frames, uint32_t firstBlock, uint32_t blockWidth, const AdaptPcaUser* user,
           uint32_t* count, int16_t** values) {
  return adjustPhnAlignments(adapt, alignment, nullptr, frameCount, dimension, frames, firstBlock, blockWidth,
                             user->phonemes, user->phonemesLength, user->mapping, user->mappingLength, count, values);
}

int featureInfo(AdaptObject* adapt, const AdaptPca* model, uint16_t* firstBlock, uint16_t* blockWidth,
                uint16_t* useDelta) {
  uint32_t first = 0, width = 0, delta = 0;
  const int rc = getPcaFeatureInfo(adapt, nullptr, model, &first, &width, &delta);
  *firstBlock = static_cast<uint16_t>(first);
  *blockWidth = static_cast<uint16_t>(width);
  *useDelta = static_cast<uint16_t>(delta);
  return rc;
}

}  // namespace

namespace ca {

Seglist* phonemeAlignment(const ResultSeglist* phones, const char* phonemes, uint32_t phonemesLength,
                          const char* mapping, uint32_t mappingLength, bool fromZero) {
  Seglist* list = seglistFromResult(phones);
  if (list == nullptr || list->count <= 0 || list->begins == nullptr || list->ends == nullptr || list->ids == nullptr) {
    seglistFree(list);
    return nullptr;
  }
  if (list->scores == nullptr) {
    // A stored segment list holds all four lists.
    list->scores = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * list->count));
    std::fill(list->scores, list->scores + list->count, 0);
  }
  const uint16_t first = fromZero ? list->begins[0] : 0;
  for (int32_t k = 0; k < list->count; ++k) {
    const char* label = phones->labels != nullptr ? phones->labels[k] : nullptr;
    const int32_t p = label != nullptr && phonemes != nullptr
                          ? pcaPhoneIndex(phonemes, phonemesLength, mapping, mappingLength, label)
                          : -1;
    list->ids[k] = p >= 0 && p < kNoPhoneme ? static_cast<uint16_t>(p) : kNoPhoneme;
    list->begins[k] = static_cast<uint16_t>(std::max(list->begins[k] - first, 0));
    list->ends[k] = static_cast<uint16_t>(std::max(list->ends[k] - first, 0));
  }
  return list;
}

int32_t phonemePosition(const AdaptPcaUser& user, const char* name) {
  return user.phonemes != nullptr
             ? pcaPhoneIndex(user.phonemes, user.phonemesLength, user.mapping, user.mappingLength, name)
             : -1;
}

const CaPcaOps kLibraryPcaOps{enroll, score, merge, vector, featureInfo, train};

}  // namespace ca
