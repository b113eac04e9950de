// The glue between the element types and the adaptation library: task-data upgrades, saved
// users and adapted models written into a spotting bin.

#include <atomic>
#include <string>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/core/glue/wwe_adapt_glue.h"

namespace {

// The name where the upgrade chain ends. Task data in a code model has to carry exactly this name
// to be accepted.
constexpr const char* kCurrentTaskData = "adapt/taskDataTrig11";
constexpr int kOldestConverted = 1;
constexpr int kNewestConverted = 10;

// Null until a library is installed. Both adapt calls and model loading treat null as result code
// 1 instead of calling through it.
std::atomic<const DfAdaptApi*> g_api{nullptr};

// The acquire load pairs with the release store in dfInstallAdaptApi, so a thread that sees the
// pointer also sees the table behind it.
const DfAdaptApi* api() { return g_api.load(std::memory_order_acquire); }

std::string taskDataName(int version) { return "adapt/taskDataTrig" + std::to_string(version); }

// The version of task data that still needs converting (1 to 10), else 0.
int olderVersion(const char* name) {
  // Compares whole names, so the current version and a name outside the series both give 0 and are
  // stored unconverted.
  for (int v = kOldestConverted; v <= kNewestConverted; ++v) {
    if (taskDataName(v) == name) return v;
  }
  return 0;
}

// Puts object in the slot and points *taskData at its data. The new object is retained before the
// old one is released, so storing the object that is already there cannot free it. *taskData is
// borrowed and holds only while the object lives.
void keepInSlot(CntrObject* object, void** taskData, CntrObject** slot) {
  if (object != nullptr) rcRetain(object);
  if (slot != nullptr) {
    rcRelease(*slot);
    *slot = object;
  } else if (object != nullptr) {
    rcRelease(object);
  }
  if (taskData != nullptr) *taskData = object != nullptr ? object->data : nullptr;
}

// The speaker-verification nets as a "dnn/cC/array" of shallow entries (unused ones zeroed);
// dfSetContainer makes the deep copy the setting keeps.
int setSpeakerNets(DataFlow* bin, const DfAdaptedModel* model) {
  std::vector<DnnCC> entries(model->svNetCount);
  for (uint32_t k = 0; k < model->svNetCount; ++k) {
    // An unused entry may hold stale pointers, so it is replaced as a whole and the deep copy
    // finds only zeros. It keeps its place in the array.
    if (model->svNets[k].layerCount != 0) entries[k] = model->svNets[k];
    else entries[k] = DnnCC{};
  }
  DnnCCArray array{model->svNetCount, entries.empty() ? nullptr : entries.data()};
  return dfSetContainer(bin, "net.nnsv-config", "dnn/cC/array", &array);
}

void setModelAndContext(DataFlow* bin, const DfAdaptedModel* model) {
  dfSetContainer(bin, "mod.config", "fcontext/def", model->context);
  dfSetInt(bin, "ctx.context-after", model->contextAfter);
  dfSetInt(bin, "ctx.context-before", model->contextBefore);
}

// The feature extractor, model and context of mode 0; non-zero when loading "fex" failed.
int setFrontEnd(DataFlow* bin, const DfAdaptedModel* model) {
  // The first front end present wins: MFCC constant, PMVDR, then serialised element. The MFCC case
  // returns before the model and context are written, and a model with none of the three leaves
  // the bin's own settings in place.
  if (model->hasMfccConstant != 0) {
    dfSetContainer(bin, "fex.config", "mfccdd/iconstant6", model->mfccConstant);
    return 0;
  }
  if (model->hasPmvdr != 0) {
    dfSetContainer(bin, "fex.config", "pmvdr/iconstant", model->pmvdr);
  } else if (model->hasFeatureElement != 0) {
    DataFlow* fex = nullptr;
    if (int rc = dfFind(bin, "fex", &fex); rc != 0) return rc;
    ByteStream* stream = wweStreamFromMemory(const_cast<uint8_t*>(model->featureElement),
                                             model->featureElementSize, 0);
    if (stream == nullptr) return DF_RC_NO_MEMORY;
    // The reference taken here covers the load; the release after it lets the stream go whether or
    // not loading worked.
    rcRetain(stream);
    const int rc = dfLoad(fex, stream);
    rcRelease(stream);
    if (rc != 0) return rc;
  } else {
    return 0;
  }
  setModelAndContext(bin, model);
  return 0;
}

}  // namespace

extern "C" {

// Swaps the library and its error-text function together; null removes both.
void dfInstallAdaptApi(const DfAdaptApi* installed) {
  g_api.store(installed, std::memory_order_release);
  dfInstallAdaptErrorText(installed != nullptr ? installed->lastError : nullptr);
}

// Converts by one version per call. The result is set under the same key, and an element whose
// setting handler calls this function again climbs on until version 11 is stored: version 3 takes
// eight conversions. The slot is filled only at the end of the climb.
int dfAdaptCreate(DataFlow* element, const char* key, CntrObject* object, void** taskData,
                  CntrObject** slot) {
  if (object == nullptr) {
    keepInSlot(nullptr, taskData, slot);
    return 0;
  }
  const char* name = object->def != nullptr ? object->def->name : "";
  // Task data compiled into a code model is read-only: it is never upgraded.
  if (object->codeModel != 0 && std::strcmp(name, kCurrentTaskData) != 0) {
    dfClearRC(element);
    return DF_RC_OLD_CODE_MODEL;
  }
  const int version = olderVersion(name);
  if (version == 0) {
    keepInSlot(object, taskData, slot);
    return 0;
  }
  const std::string next = taskDataName(version + 1);
  const Cntr_Def* def = nullptr;
  // Looked up before the library is called, so a missing definition leaves nothing to undo.
  if (Cntr_DefFind(nullptr, next.c_str(), &def) != 0) {
    dfSetDetail(element, "Required container definition for \"%s\" not found.", next.c_str());
    return DF_RC_FAILED;
  }
  const DfAdaptApi* library = api();
  AdaptObject* adapt = nullptr;
  const int code = library != nullptr ? library->create(&adapt) : 1;
  if (code != 0) return dfAdaptError(element, "Adapt_create", code, nullptr);
  // The table starts at version 1, so version 3 uses entry 2, the step from 3 to 4.
  void* converted = library->convertTaskData[version - 1](adapt, object->data);
  if (converted == nullptr) {
    const std::string converter =
        "Adapt_taskDataConvert" + std::to_string(version) + "to" + std::to_string(version + 1);
    // The error text belongs to the adaptation object, so it is read before that object is
    // destroyed. The converter reports failure by null alone, hence code 0.
    dfAdaptError(element, converter.c_str(), 0, adapt);
    library->destroy(adapt);
    return DF_RC_FAILED;
  }
  // Destroyed before the next step begins inside dfSetObject, so nested steps never hold two
  // adaptation objects at once.
  library->destroy(adapt);
  CntrObject* upgraded = Cntr_ObjCreate(nullptr, def, converted);
  if (upgraded == nullptr) {
    Cntr_Free(nullptr, def, converted);
    memFree(converted);
    return DF_RC_FAILED;
  }
  return dfSetObject(element, key, upgraded);
}

// Returns 1 on success and 0 on failure, with the reason in *rcOut. Callers may pass null for
// rcOut.
int dfSaveAdaptUser(DataFlow* element, AdaptObject* adapt, const char* task, const char* handler,
                    int* rcOut) {
  int ignored = 0;
  int& rc = rcOut != nullptr ? *rcOut : ignored;
  rc = 0;
  const DfAdaptApi* library = api();
  void* saved = nullptr;
  const int code = library != nullptr ? library->userSaveIntoObject(adapt, task, nullptr, &saved) : 1;
  if (code != 0) {
    rc = dfAdaptError(element, "Adapt_userSaveIntoObject", code, adapt);
    return 0;
  }
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "adapt/adaptUser6", &def) != 0) {
    dfSetDetail(element, "Required container \"adapt/adaptUser6\" not found.");
    // The saved users belong to this function until Cntr_ObjCreate wraps them, so both failure
    // paths hand them back to the library.
    library->userObjectDestroy(saved);
    rc = dfSetRC(element, DF_RC_FAILED);
    return 0;
  }
  CntrObject* object = Cntr_ObjCreate(nullptr, def, saved);
  if (object == nullptr) {
    library->userObjectDestroy(saved);
    dfSetDetail(element, "Could not create enrollment context object.");
    rc = DF_RC_NO_MEMORY;
    return 0;
  }
  if ((rc = dfSetObject(element, "enrollment", object)) != 0) return 0;
  if (handler == nullptr) return 1;
  // A failing handler turns the result into 0, but the enrollment set just before stays on the
  // element.
  rc = dfCallHandler(element, handler);
  return rc == 0 ? 1 : 0;
}

// Mode 0 also writes the front end, and mode 2 leaves the epq and sv-threshold settings alone;
// everything else is written in each mode.
int dfLoadAdaptedModel(DataFlow* element, DataFlow* bin, AdaptObject* adapt, uint32_t count,
                       const char* const* tasks, int mode) {
  const DfAdaptApi* library = api();
  DfAdaptedModel* model = nullptr;
  std::vector<const char*> entries(count, nullptr);
  const int code = library != nullptr
                       ? library->modelCombine(adapt, tasks, entries.data(), count, &model)
                       : 1;
  if (code != 0 || model == nullptr) {
    return dfAdaptError(element, "Adapt_modelCombine", code, adapt);
  }
  // A code left on the bin by earlier work would otherwise be returned at the end as a failure of
  // this load.
  dfClearRC(bin);
  if (mode == 0) {
    if (int rc = setFrontEnd(bin, model); rc != 0) {
      library->modelDestroy(model);
      return rc;
    }
  }
  dfSetContainer(bin, "net.config", "dnn/cC", model->net);
  dfSetContainer(bin, "net.names", "nn/descript3", model->names);
  if (model->hasDecision != 0) {
    dfSetContainer(bin, "ca.decide", "adapt/adaptContAdaptDecide2", model->decision);
  } else {
    setSpeakerNets(bin, model);
  }
  dfSetInt(bin, "net.use-extras", 1);
  dfSetInt(bin, "net.any", 0);
  dfSetInt(bin, "net.garbage", 0);
  dfSetInt(bin, "net.nota", 0);
  dfSetContainer(bin, "search.config", "usearch/searchfC16", model->search);
  const int32_t* t = model->tuning;
  // Tuning values are integers in steps of 1/32, so 3200 becomes a beam of 100.0.
  dfSetDouble(bin, "search.abs-beam", t[DF_TUNE_ABS_BEAM] / 32.0);
  dfSetDouble(bin, "search.rel-beam", 1000.0);
  // The penalties are stored as logarithms in the same steps: -64 gives exp(-2), about 0.135.
  dfSetDouble(bin, "search.long-penalty", std::exp(t[DF_TUNE_LONG_PENALTY] / 32.0));
  dfSetDouble(bin, "search.short-penalty", std::exp(t[DF_TUNE_SHORT_PENALTY] / 32.0));
  dfSetInt(bin, "delay", model->format >= 2 ? t[DF_TUNE_DELAY2] : t[DF_TUNE_DELAY]);
  dfSetDouble(bin, "score-offset", 0.0);
  if (mode != 2) {
    const double minSnr = t[DF_TUNE_MIN_SNR];
    dfSetDouble(bin, "epq-min-snr", minSnr);
    // The limit is inclusive: -24 switches epq on, -25 switches it off.
    dfSetInt(bin, "epq", minSnr >= -24.0 ? 1 : 0);
    // Stored with 13 fraction bits, so 8192 is 1.0.
    dfSetDouble(bin, "sv-threshold", t[DF_TUNE_SV_THRESHOLD] / 8192.0);
  }
  if (library->firstTaskKind(adapt) != DF_ADAPT_TASK_CONTINUOUS) {
    int32_t point = 0;
    if (dfGetInt(bin, "default-operating-point", &point) != 0) {
      dfClearRC(bin);
    } else {
      dfSetInt(bin, "operating-point", point);
    }
  }
  // Tuning and the containers are read from the model up to here, so it is destroyed only after
  // the last setting.
  if (int destroyed = library->modelDestroy(model); destroyed != 0) {
    return dfAdaptError(element, "Adapt_modelDestroy", destroyed, adapt);
  }
  const int rc = dfRC(bin);
  // Passed through "%s" so that a percent sign in the bin's text is not taken as a format.
  if (rc != 0) dfSetDetail(element, "%s", dfErrorDetail(bin));
  return rc;
}

}  // extern "C"
