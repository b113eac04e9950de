// The search continuous adaptation re-tunes (its operating point and the state durations of
// the learnt speakers) and the output model of a continuous-adaptation task with its decide
// object.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/library/adapt_contadapt_internal.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Values outside the int16_t range saturate instead of wrapping: 32000 + 1000 gives 32767, not a
// negative score.
int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// The search parameters of an operating point: every entry score (paramA) offset by the
// initial search offset, every score floor (word penalty) and every duration weight.
void setOperatingPoint(SearchModel* search, int16_t paramA, int16_t offset, int16_t word, int16_t third) {
  // Entry scores are set from paramA, not shifted from their present value, so applying the same
  // point twice gives the same search. The sum is formed in 32 bits, since two int16_t values can
  // exceed the range before the clamp.
  for (uint16_t k = 0; search->entryScores != nullptr && k < search->entryScoreCount; ++k)
    search->entryScores[k] = clamp16(int32_t{paramA} + offset);
  for (uint32_t k = 0; search->scoreFloors != nullptr && k < search->scoreFloorCount; ++k)
    search->scoreFloors[k] = word;
  // The weights are unsigned, so a negative table value would wrap: -1 is stored as 65535.
  for (uint16_t k = 0; search->durationWeights != nullptr && k < search->durationWeightCount; ++k)
    search->durationWeights[k] = static_cast<uint16_t>(third);
}

// Shortest and longest frames per unit of the CA names over every recording of every CA user
// (alignment IDs are positions in the user's phoneme list, matched to units by name).
void userDurations(const AdaptTriggerUserList& list, const Names* names, std::vector<int32_t>* least,
                   std::vector<int32_t>* most) {
  // -1 marks a unit that no recording contains; it stays in both lists and is passed on that way
  // to modifyUserSearchDurations.
  least->assign(names->unitCount, -1);
  most->assign(names->unitCount, -1);
  for (uint32_t i = 0; list.slots != nullptr && i < list.slotCount; ++i) {
    const AdaptPcaUser* pca = ca::isCaUser(list.slots[i]) ? ca::pcaOf(list.slots[i]) : nullptr;
    if (pca == nullptr || pca->alignments == nullptr) continue;
    for (uint16_t unit = 0; unit < names->unitCount; ++unit) {
      // Unit numbers and phoneme-list positions are separate numberings, and positions may differ
      // from user to user, so the name is looked up again for each user.
      const char* name = namesUnitName(names, unit);
      const int32_t position = name != nullptr ? ca::phonemePosition(*pca, name) : -1;
      if (position < 0) continue;
      for (uint32_t r = 0; r < pca->recordingCount; ++r) {
        const AdaptSeg& seg = pca->alignments[r];
        for (int32_t s = 0; s < seg.count; ++s) {
          // Segments that end before they begin are skipped, because a negative length would be
          // confused with the -1 marker. A length of 0 still counts.
          if (seg.ids[s] != position || seg.ends[s] < seg.begins[s]) continue;
          const int32_t length = seg.ends[s] - seg.begins[s];
          // The first length has to replace the -1, which a plain minimum would keep; the maximum
          // needs no such test. Lengths 7, 4, 9 take least through 7, 4, 4 and most through 7, 7,
          // 9.
          if ((*least)[unit] < 0 || length < (*least)[unit]) (*least)[unit] = length;
          (*most)[unit] = std::max((*most)[unit], length);
        }
      }
    }
  }
}

const AdaptParamsTrig* adaptParams(const AdaptTask* task) {
  return task->adaptParamCount > 0 ? task->adaptParams : nullptr;
}

}  // namespace

extern "C" {

// Builds a decide object that holds its own copies of the task's users, nets and thresholds. On
// success the caller owns it and releases it with adaptContAdaptDecideFree; on every error *out
// stays NULL.
int caDecideCreate(AdaptObject* adapt, const AdaptTask* task, AdaptContAdaptDecide** out) {
  *out = nullptr;
  if (!caTaskIs(task) || ca::userList(task) == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "called modelGetCA with non-CA model");
  const AdaptContAdapt& d = *ca::data(task);
  const AdaptContAdaptParams* params = ca::params(&d);
  const AdaptPca* model = ca::pca(&d);
  if (params == nullptr || model == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "continuous adaptation parameters are NULL");
  const uint16_t svMethod = task->recogs[0].svMethod;
  const bool speakerNets = svMethod >= 1 && svMethod <= 3;
  std::vector<const AdaptTriggerUser*> users;
  const AdaptTriggerUserList& list = task->userLists[0];
  // This list fixes the order for both users and nets below, so index k means the same speaker in
  // each array. CA users without a PCA record are left out.
  for (uint32_t i = 0; list.slots != nullptr && i < list.slotCount; ++i)
    if (ca::isCaUser(list.slots[i]) && ca::pcaOf(list.slots[i]) != nullptr) users.push_back(&list.slots[i]);
  // Nets are taken for all users or for none: with three users of whom two have a net, none is
  // copied. The empty test is needed because all_of is true for an empty list.
  const bool allNets = speakerNets && !users.empty() &&
                       std::all_of(users.begin(), users.end(), [](auto* u) { return u->nnsvCount > 0 && u->nnsv; });

  auto* decide = static_cast<AdaptContAdaptDecide*>(memAlloc(sizeof(AdaptContAdaptDecide)));
  std::memset(static_cast<void*>(decide), 0, sizeof(AdaptContAdaptDecide));
  bool ok = true;
  if (!users.empty()) {
    decide->users = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser) * users.size()));
    std::memset(static_cast<void*>(decide->users), 0, sizeof(AdaptPcaUser) * users.size());
    for (size_t k = 0; ok && k < users.size(); ++k) {
      ok = ca::cloneInto(ca::kPcaUserDef, ca::pcaOf(*users[k]), &decide->users[k]);
      // The count rises only after a complete copy, so if the third user fails it stands at 2 and
      // covers finished records only.
      if (ok) decide->userCount = static_cast<uint16_t>(k + 1);
    }
  }
  if (ok && allNets) {
    decide->nets = static_cast<DnnCC*>(memAlloc(sizeof(DnnCC) * users.size()));
    std::memset(static_cast<void*>(decide->nets), 0, sizeof(DnnCC) * users.size());
    for (size_t k = 0; ok && k < users.size(); ++k) {
      DnnCC* copy = dnnCopyC(users[k]->nnsv);
      ok = copy != nullptr;
      if (!ok) break;
      std::memcpy(static_cast<void*>(&decide->nets[k]), copy, sizeof(DnnCC));
      // The memcpy handed the pointers inside the copy to decide->nets[k], so only the outer
      // record is released here; freeing its contents too would leave the net dangling.
      memFree(copy);
      decide->netCount = static_cast<uint16_t>(k + 1);
    }
    if (task->nnsvCount > 0 && task->nnsv != nullptr) decide->svDiff = task->nnsv[0].svDiff;
  }
  const CaPcaOps& ops = ca::ops();
  if (ok && ops.featureInfo != nullptr) {
    if (int rc = ops.featureInfo(adapt, model, &decide->firstFeatureBlock, &decide->blockWidth, &decide->useDelta);
        rc != 0) {
      adaptContAdaptDecideFree(decide);
      return rc;
    }
  }
  decide->snrThreshold = params->snrThreshold;
  decide->clusterNnsv0Threshold = params->clusterNnsv0Threshold;
  decide->acceptNnsv0Threshold = params->acceptNnsv0Threshold;
  // pcaValue keeps the model's own count, while pcaParamCount says how many records were copied: a
  // model with 3 gives pcaValue 3 and pcaParamCount 1.
  decide->pcaValue = model->paramCount;
  if (ok && model->paramCount > 0 && model->params != nullptr) {
    decide->pcaParams = ca::clone(ca::kPcaParamsDef, model->params);
    ok = decide->pcaParams != nullptr;
    decide->pcaParamCount = ok ? 1 : 0;
  }
  decide->mode = params->mode;
  if (params->evalThresholdCount > 0 && params->evalThresholds != nullptr) {
    decide->evalThresholds = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * params->evalThresholdCount));
    std::memcpy(decide->evalThresholds, params->evalThresholds, sizeof(int16_t) * params->evalThresholdCount);
    decide->evalThresholdCount = params->evalThresholdCount;
  }
  // Any failed copy above ends up here: ok turns false, the later copy steps that test it are
  // skipped, and the partly filled object is released as a whole.
  if (!ok) {
    adaptContAdaptDecideFree(decide);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error copying continuous adaptation users");
  }
  *out = decide;
  return 0;
}

// Rewrites the task's own search in place: first the scores of the current operating point, then
// the state durations from the users' recordings. modelGetCA later clones the result.
int caUpdateSearch(AdaptObject* adapt, AdaptTask* task) {
  AdaptContAdapt* d = ca::data(task);
  if (d == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "task not configured for continuous adaptation");
  const AdaptParamsTrig* params = adaptParams(task);
  // A maximum factor below the minimum, such as 0 against 1, switches the update off: the call
  // succeeds and leaves scores and durations as they are.
  if (params != nullptr && params->durMaxFactor < params->durMinFactor) {
    if (ca::traces(adapt)) std::printf("NOT updating search\n");
    return 0;
  }
  if (ca::traces(adapt)) std::printf("UPDATING SEARCH!\n");
  const AdaptTriggerUserList* list = ca::userList(task);
  // All users are checked before the first write, so this error leaves the search unchanged.
  for (uint32_t i = 0; list != nullptr && list->slots != nullptr && i < list->slotCount; ++i)
    if (ca::isCaUser(list->slots[i]) && ca::pcaOf(list->slots[i]) == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object in user object");
  int32_t point = -1;
  // The first match ends the loop, so a duplicate ID further on is ignored. With IDs 5, 10, 15 and
  // operating point 10, point becomes 1 and selects entry 1 of the parallel tables used below.
  for (uint16_t k = 0; d->pointIds != nullptr && k < d->pointCount && point < 0; ++k)
    if (d->pointIds[k] == static_cast<int16_t>(d->operatingPoint)) point = k;
  if (point < 0) {
    std::printf("numPoints = %d, opIdx = %d, pointsList[0] = %d, curr = %d\n", d->pointCount, point,
                d->pointCount > 0 && d->pointIds != nullptr ? d->pointIds[0] : -1, d->operatingPoint);
    std::printf("Error: can't find operating point in list\n");
    return adaptFail(adapt, ADAPT_CA_ERROR_OPERATING_POINT, "can't find operating point in list");
  }
  if (d->searchCount == 0 || d->search == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "continuous adaptation search is NULL");
  const AdaptContAdaptParams* caParams = ca::params(d);
  const int16_t offset = caParams != nullptr ? static_cast<int16_t>(caParams->initSearchOffset) : 0;
  setOperatingPoint(d->search, d->pointParamA[point], offset, d->pointWords[point], d->pointThird[point]);
  // Durations are optional: without adaptation parameters, a user list or exactly one names
  // record, the new operating point stands alone and the call still succeeds.
  if (params == nullptr || list == nullptr || d->namesCount != 1 || d->names == nullptr) return 0;
  std::vector<int32_t> least, most;
  userDurations(*list, d->names, &least, &most);
  return modifyUserSearchDurations(adapt, least.data(), most.data(), d->names, d->search, params->durMinFactor,
                                   params->durMaxFactor);
}

int taskUpdateSearch(AdaptObject* adapt, const char* taskName) {
  int32_t index = -1, type = 0;
  if (int rc = adaptTaskFind(adapt, taskName, &index, &type); rc != 0) return rc;
  // A task of another type, or an entry without a task, returns 2 without recording an error
  // message here.
  if (type != ADAPT_TASK_TRIG || adapt->tasks[index].task == nullptr) return 2;
  return caUpdateSearch(adapt, adapt->tasks[index].task);
}

// Takes the ordinary trigger model and replaces its search and names with copies of the adapted
// ones, then attaches the decide object. The caller owns *out, which stays NULL on any failure.
int modelGetCA(AdaptObject* adapt, AdaptTask* task, int32_t modelType, AdaptModelTrig** out) {
  (void)modelType;
  if (out == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "output model variable is NULL");
  *out = nullptr;
  if (adapt == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (!caTaskIs(task)) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "called modelGetCA with non-CA model");
  if (task->userLists == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "userList is NULL");
  if (task->userListCount != 1) return adaptFail(adapt, ADAPT_ERROR_USER_LISTS, "numUserList is not 1");
  AdaptContAdapt* d = ca::data(task);
  AdaptModelTrig* model = nullptr;
  if (int rc = adaptTrig_modelGet(adapt, ca::taskIndex(adapt, task), -1, &model); rc != 0) return rc;
  // From here on the model belongs to this function, so each error exit must free its contents and
  // then the record itself.
  auto fail = [&](int code, const char* text) {
    adaptModelFree(adapt, model);
    memFree(model);
    return adaptFail(adapt, code, "%s", text);
  };
  if (model->searchCount == 0 || model->search == nullptr)
    return fail(ADAPT_ERROR_INTERNAL, "called modelGetCA with model that has no search");
  if (d->searchCount == 0 || d->search == nullptr)
    return fail(ADAPT_ERROR_ARGUMENT, "continuous adaptation search is NULL");
  if (d->namesCount == 0 || d->names == nullptr)
    return fail(ADAPT_ERROR_ARGUMENT, "continuous adaptation names is NULL");
  // Working on clones keeps the paramA change below out of the task's search; otherwise each call
  // would add the offset again.
  SearchModel* search = searchClone(d->search);
  Names* names = namesClone(d->names);
  if (search == nullptr || names == nullptr) {
    searchFree(search);
    namesFree(names);
    return fail(ADAPT_ERROR_INTERNAL, "error copying continuous adaptation search");
  }
  const AdaptParamsTrig* params = adaptParams(task);
  if (params != nullptr && params->paramAOffset != 0) {
    // Entry scores and score floors move by the same amount: with an offset of 50, an entry score
    // of -200 becomes -150 and a floor of -500 becomes -450.
    const int32_t change = params->paramAOffset;
    if (ca::traces(adapt))
      std::printf("Changing paramA by %d (from %d)\n", static_cast<int>(change),
                  search->entryScoreCount > 0 && search->entryScores != nullptr ? search->entryScores[0] : 0);
    for (uint16_t k = 0; search->entryScores != nullptr && k < search->entryScoreCount; ++k)
      search->entryScores[k] = clamp16(search->entryScores[k] + change);
    for (uint32_t k = 0; search->scoreFloors != nullptr && k < search->scoreFloorCount; ++k)
      search->scoreFloors[k] = clamp16(search->scoreFloors[k] + change);
  }
  // The old parts are released only once both clones exist. After the swap the model owns the
  // clones, so the error exit below frees them along with it.
  searchFree(model->search);
  model->search = search;
  namesFree(model->names);
  model->names = names;
  AdaptContAdaptDecide* decide = nullptr;
  if (int rc = caDecideCreate(adapt, task, &decide); rc != 0) {
    adaptModelFree(adapt, model);
    memFree(model);
    return rc;
  }
  model->decide = decide;
  model->decideCount = 1;
  // Cleared only when a complete model is handed out, so a failed call leaves the flag as it was.
  d->changed = 0;
  *out = model;
  return 0;
}

}  // extern "C"
