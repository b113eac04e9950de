// The public calls on output models: a task's or a user's model by name, its release, and the
// combination of the models of several tasks and users into one.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Tag stored in AdaptModel::type once a model is attached. Adapt_modelDestroy refuses to free an
// attached model that carries any other tag.
constexpr int32_t kModelTrig = 1;
// The one recogType for which mergePair passes rebind 0 on to modelCombine. A task without
// recognizers, or with another type in its first one, gets 1.
constexpr uint16_t kRecogNoRebind = 3;

bool traces(const AdaptObject* adapt) { return adapt->verbosity > 2; }

// The unknown-type refusal keeps its "Error: " prefix in the stored text and prints it once.
int unknownType(AdaptObject* adapt) {
  const int16_t verbosity = adapt->verbosity;
  if (verbosity > 0) std::printf("Error: unknown task type\n");
  adapt->verbosity = 0;
  adaptError(adapt, "Error: unknown task type");
  adapt->verbosity = verbosity;
  return ADAPT_ERROR_TASK_TYPE;
}

// The task of a TRIG entry with exactly one user list, or a code.
int userListTask(AdaptObject* adapt, int32_t index, const AdaptTask** task) {
  // The index is not range-checked here, so it must come from a successful adaptTaskFind.
  const AdaptTaskEntry& entry = adapt->tasks[index];
  if (entry.type != ADAPT_TASK_TRIG || entry.task == nullptr) return unknownType(adapt);
  *task = entry.task;
  if (entry.task->userLists == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "userList is NULL");
  if (entry.task->userListCount != 1) return adaptFail(adapt, ADAPT_ERROR_USER_LISTS, "numUserList is not 1");
  return 0;
}

// Looks at the first acoustic model only, and either kind of net is enough. mergeInto asks this
// just while the result is still empty.
bool hasNet(const AdaptModelTrig* model) {
  return model->acousticModelCount > 0 && model->acousticModels != nullptr &&
         (model->acousticModels[0].cnn != nullptr || model->acousticModels[0].dnn != nullptr);
}

// Merges a model into the result; the model is released either way.
int mergeInto(AdaptObject* adapt, AdaptModelTrig* model, int rebind, AdaptModel* result) {
  if (result->model == nullptr && !hasNet(model)) {
    // A first model without nets is taken as it is: there is nothing to join it with.
    result->type = kModelTrig;
    // Ownership moves to the result here, so this path must not free the model.
    result->model = model;
    return 0;
  }
  if (result->model == nullptr) {
    result->model = static_cast<AdaptModelTrig*>(memAlloc(sizeof(AdaptModelTrig)));
    // modelCombine needs a defined, empty target, and if it fails Adapt_modelDestroy still has to
    // walk this struct.
    std::memset(static_cast<void*>(result->model), 0, sizeof(AdaptModelTrig));
    // Set before the combination can fail: with type 0 and a model attached, Adapt_modelDestroy
    // would refuse the result and leave it allocated.
    result->type = kModelTrig;
  }
  const int rc = modelCombine(adapt, result->model, model, rebind);
  adaptModelFree(adapt, model);
  memFree(model);
  return rc;
}

// Merges the model of (task, user) into the result.
int mergeModel(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int rebind, AdaptModel* result) {
  AdaptModelTrig* model = nullptr;
  if (int rc = adaptTrig_modelGet(adapt, taskIndex, userIndex, &model); rc != 0) return rc;
  return mergeInto(adapt, model, rebind, result);
}

// Resolves one task and user name pair and merges one or more models into the result. On failure
// the result keeps what was merged so far, and Adapt_modelCombine destroys it.
int mergePair(AdaptObject* adapt, const char* taskName, const char* userName, AdaptModel* result) {
  int32_t index = -1;
  if (int rc = adaptTaskFind(adapt, taskName, &index, nullptr); rc != 0) return rc;
  if (AdaptTask* caTask = adapt->tasks[index].task; adapt->tasks[index].type == ADAPT_TASK_TRIG && caTaskIs(caTask)) {
    AdaptModelTrig* model = nullptr;
    // A continuous-adaptation task has one model, whatever the user name.
    if (int rc = modelGetCA(adapt, caTask, kModelTrig, &model); rc != 0) return rc;
    return mergeInto(adapt, model, 1, result);
  }
  const AdaptTask* task = nullptr;
  if (int rc = userListTask(adapt, index, &task); rc != 0) return rc;
  const AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  // The choice rests on the first recognizer alone and holds for each model merged from this task.
  const int rebind = recog == nullptr || recog->recogType != kRecogNoRebind ? 1 : 0;
  const AdaptTriggerUserList& list = task->userLists[0];
  if (userName != nullptr && userName[0] != '\0') {
    int32_t user = -1;
    if (int rc = adaptModelTarget(adapt, taskName, userName, &index, &user, nullptr); rc != 0) return rc;
    if (traces(adapt)) std::printf("PROCESSING TASK '%s' (idx %d) and USER '%s' (idx %d)\n", taskName, index, userName, user);
    return mergeModel(adapt, index, user, rebind, result);
  }
  if (traces(adapt)) std::printf("PROCESSING TASK '%s' (idx %d) and USER '%s' (idx %d)\n", taskName, index, "", -1);
  // Without a user name the slots decide. If none is in use, the single model for user -1 is
  // merged; otherwise one model is merged for each used slot that is not internal. With used = {2,
  // 0, 1} and internal = {0, 0, 1}, only slot 0 is merged. Internal slots still count as in use
  // here, so they suppress the user -1 model.
  bool anyInUse = false;
  for (uint32_t i = 0; list.slots != nullptr && i < list.slotCount; ++i) anyInUse = anyInUse || list.slots[i].used > 0;
  if (!anyInUse) {
    if (int rc = mergeModel(adapt, index, -1, rebind, result); rc != 0) return rc;
  }
  for (uint32_t i = 0; list.slots != nullptr && i < list.slotCount; ++i) {
    if (list.slots[i].used == 0 || list.slots[i].internal != 0) continue;
    if (int rc = mergeModel(adapt, index, static_cast<int32_t>(i), rebind, result); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

int Adapt_modelDestroy(AdaptModel* model) {
  if (model == nullptr) return 0;
  // Type 0 without a model passes this test: it is the state of a result whose combination failed
  // before its first merge, or which was made from zero tasks. A refusal frees nothing.
  if (model->type != kModelTrig && model->model != nullptr) {
    std::printf("Error: unknown task type\n");
    return ADAPT_ERROR_TASK_TYPE;
  }
  // The contents go first, then the model struct, then the pair. If the contents cannot be
  // released, both structs stay allocated and the pair is still the caller's.
  if (int rc = adaptModelFree(nullptr, model->model); rc != 0) return rc;
  memFree(model->model);
  memFree(model);
  return 0;
}

int Adapt_modelGet(AdaptObject* adapt, const char* taskName, const char* userName, AdaptModel** out) {
  if (adapt == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (taskName == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "task name is NULL");
  if (out == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "output model pointer is NULL");
  *out = nullptr;
  int32_t index = -1, user = -1;
  int continuous = 0;
  // The continuous flag picks the getter below; user matters only for a task without continuous
  // adaptation.
  if (int rc = adaptModelTarget(adapt, taskName, userName, &index, &user, &continuous); rc != 0) return rc;
  AdaptModelTrig* model = nullptr;
  // A continuous-adaptation task has one model, whatever the user name.
  const int rc = continuous != 0 ? modelGetCA(adapt, adapt->tasks[index].task, kModelTrig, &model)
                                 : adaptTrig_modelGet(adapt, index, user, &model);
  if (rc != 0) return rc;
  // The pair is allocated only once the model exists, so the earlier returns have nothing to
  // release. The caller ends its life with Adapt_modelDestroy.
  auto* pair = static_cast<AdaptModel*>(memAlloc(sizeof(AdaptModel)));
  *pair = AdaptModel{kModelTrig, model};
  *out = pair;
  return 0;
}

// Merges the pairs in array order into one result, which the caller releases with
// Adapt_modelDestroy. A null userNames means no user name for any of the tasks. A count of 0
// succeeds with a pair that has type 0 and no model.
int Adapt_modelCombine(AdaptObject* adapt, const char* const* taskNames, const char* const* userNames,
                       uint32_t count, AdaptModel** out) {
  if (adapt == nullptr || out == nullptr || (count > 0 && taskNames == nullptr)) {
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called Adapt_modelCombine() with NULL pointer(s)");
  }
  *out = nullptr;
  auto* result = static_cast<AdaptModel*>(memAlloc(sizeof(AdaptModel)));
  *result = AdaptModel{0, nullptr};
  for (uint32_t k = 0; k < count; ++k) {
    if (int rc = mergePair(adapt, taskNames[k], userNames != nullptr ? userNames[k] : nullptr, result); rc != 0) {
      // One failing pair discards everything merged before it, and *out stays null.
      Adapt_modelDestroy(result);
      return rc;
    }
  }
  *out = result;
  return 0;
}

// Passes no continuous flag, since the request goes to acousticModelAdapt in the same way for both
// kinds of task.
int Adapt_modelAdapt(AdaptObject* adapt, const char* taskName, const char* userName, int32_t mode, float value) {
  int32_t index = -1, user = -1;
  if (int rc = adaptModelTarget(adapt, taskName, userName, &index, &user, nullptr); rc != 0) return rc;
  return acousticModelAdapt(adapt, index, user, mode, value);
}

}  // extern "C"
