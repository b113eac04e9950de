// The adaptation library's calls for the front end's glue: the combined model of named tasks
// turned into the view the glue writes into a spotting bin.

#include "wakeword/adapt/library/wwe_adapt_glue_api.h"

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

// The view first, so the glue's pointer is the record's; the library's model and a converted
// char net stay with it until the glue destroys it.
struct GlueModel {
  DfAdaptedModel view;
  AdaptModel* combined;
  DnnCC* convertedNet;
};

// What task creation assumes for search parameters a short list lacks (s0 .. s3), a second
// delay equal to the first, quality checks off and a neutral speaker threshold.
constexpr int32_t kDefaultShortPenalty = -178;
constexpr int32_t kDefaultLongPenalty = -96;    // exp(-3) in 1/32 units
constexpr int32_t kDefaultAbsBeam = 1000 * 32;
constexpr int32_t kDefaultDelay = 15;
constexpr int32_t kNoMinSnr = -100;             // below the -24 dB that switches the check on

void fillTuning(const AdaptModelTrig& m, int32_t* tuning) {
  const int32_t defaults[DF_TUNE_COUNT] = {kDefaultShortPenalty, kDefaultLongPenalty, kDefaultAbsBeam,
                                           kDefaultDelay, kDefaultDelay, kNoMinSnr, 0};
  const uint32_t count = m.searchParams != nullptr ? m.searchParamCount : 0;
  for (uint32_t k = 0; k < DF_TUNE_COUNT; ++k) {
    tuning[k] = k < count ? static_cast<int32_t>(m.searchParams[k]) : defaults[k];
  }
  if (count == DF_TUNE_DELAY + 1) tuning[DF_TUNE_DELAY2] = tuning[DF_TUNE_DELAY];
}

// The acoustic net of the first slot; a char net becomes a deep net of its own.
int takeNet(AdaptObject* adapt, const AdaptModelTrig& m, GlueModel* out) {
  const AdaptAcousticModel* slot = m.acousticModelCount > 0 ? m.acousticModels : nullptr;
  if (slot != nullptr && slot->dnnCount > 0 && slot->dnn != nullptr) {
    out->view.net = slot->dnn;
    return 0;
  }
  if (slot != nullptr && slot->cnnCount > 0 && slot->cnn != nullptr) {
    out->convertedNet = cnnCToDnnC(slot->cnn);
    if (out->convertedNet == nullptr) {
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "combined model's char net cannot be converted");
    }
    out->view.net = out->convertedNet;
    return 0;
  }
  return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "combined model holds no acoustic net");
}

void fillFrontEnd(const AdaptModelTrig& m, DfAdaptedModel* view) {
  const AdaptFeatureObC* config = m.featureConfigCount > 0 ? m.featureConfig : nullptr;
  if (config == nullptr) return;
  if (config->imfccddCount > 0 && config->imfccdd != nullptr) {
    view->hasMfccConstant = 1;
    view->mfccConstant = config->imfccdd;
  } else if (config->pmvdrCount > 0 && config->pmvdr != nullptr) {
    view->hasPmvdr = 1;
    view->pmvdr = config->pmvdr;
  }
  if (config->contextCount > 0 && config->context != nullptr) {
    view->context = config->context;
    view->contextBefore = config->context->left;
    view->contextAfter = config->context->right;
  }
}

// Frees the view with the library's model: Adapt_modelDestroy's code.
int destroyGlueModel(GlueModel* model) {
  if (model == nullptr) return 0;
  const int rc = Adapt_modelDestroy(model->combined);
  if (model->convertedNet != nullptr) dnnFreeC(model->convertedNet);
  memFree(model);
  return rc;
}

int combine(AdaptObject* adapt, const char* const* tasks, const char** users, uint32_t count,
            DfAdaptedModel** out) {
  if (out == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called Adapt_modelCombine() with NULL pointer(s)");
  *out = nullptr;
  AdaptModel* combined = nullptr;
  if (int rc = Adapt_modelCombine(adapt, tasks, users, count, &combined); rc != 0) return rc;
  if (combined == nullptr || combined->model == nullptr) {
    Adapt_modelDestroy(combined);
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "no task to combine a model from");
  }
  auto* model = static_cast<GlueModel*>(memAlloc(sizeof(GlueModel)));
  *model = GlueModel{};
  model->combined = combined;
  const AdaptModelTrig& m = *combined->model;
  if (int rc = takeNet(adapt, m, model); rc != 0) {
    destroyGlueModel(model);
    return rc;
  }
  DfAdaptedModel& view = model->view;
  view.format = static_cast<int32_t>(m.modelCount);
  view.svNetCount = m.nnsv != nullptr ? m.nnsvCount : 0;
  view.svNets = m.nnsv;
  view.names = m.namesCount > 0 ? m.names : nullptr;
  view.search = m.searchCount > 0 ? m.search : nullptr;
  fillFrontEnd(m, &view);
  fillTuning(m, view.tuning);
  if (m.decideCount > 0 && m.decide != nullptr) {
    view.hasDecision = 1;
    view.decision = m.decide;
  }
  *out = &model->view;
  return 0;
}

int destroyModel(DfAdaptedModel* view) { return destroyGlueModel(reinterpret_cast<GlueModel*>(view)); }

int saveUsers(AdaptObject* adapt, const char* task, const char* user, void** saved) {
  AdaptUsers* users = nullptr;
  const int rc = Adapt_userSaveIntoObject(adapt, task, user, saved != nullptr ? &users : nullptr);
  if (saved != nullptr) *saved = users;
  return rc;
}

void destroyUsers(void* saved) {
  if (saved != nullptr) Adapt_userObjectDestroy(static_cast<AdaptUsers*>(saved));
}

int firstTaskKind(const AdaptObject* adapt) { return adaptFirstTaskKind(adapt); }

const char* lastError(const AdaptObject* adapt) { return adapt != nullptr ? adapt->lastError : nullptr; }

const DfAdaptApi kApi = {
    Adapt_create,
    Adapt_destroy,
    {Adapt_taskDataConvert1to2, Adapt_taskDataConvert2to3, Adapt_taskDataConvert3to4, Adapt_taskDataConvert4to5,
     Adapt_taskDataConvert5to6, Adapt_taskDataConvert6to7, Adapt_taskDataConvert7to8, Adapt_taskDataConvert8to9,
     Adapt_taskDataConvert9to10, Adapt_taskDataConvert10to11},
    saveUsers,
    destroyUsers,
    combine,
    destroyModel,
    firstTaskKind,
    lastError,
};

}  // namespace

extern "C" {

const DfAdaptApi* adaptGlueApi(void) { return &kApi; }

void adaptInstallGlue(void) { dfInstallAdaptApi(&kApi); }

int adaptFirstTaskKind(const AdaptObject* adapt) {
  if (adapt == nullptr || adapt->tasks == nullptr) return 0;
  for (int32_t k = 0; k < adapt->taskCount; ++k) {
    const AdaptTaskEntry& entry = adapt->tasks[k];
    if (entry.type == ADAPT_TASK_EMPTY || entry.task == nullptr) continue;
    const AdaptTask& task = *entry.task;
    return task.recogCount > 0 && task.recogs != nullptr ? task.recogs[0].recogType : 0;
  }
  return 0;
}

}  // extern "C"
