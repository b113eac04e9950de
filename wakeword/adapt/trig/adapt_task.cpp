// TRIG tasks: built from stored task data (recogniser, parameters, enrollment settings, shared
// data counted by reference), identified by their CRC and freed in a fixed order.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/library/adapt_copy.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr char kCreateNull[] = "called adaptTrig_taskCreate() with NULL pointer(s)";

// Guards the detailed printouts, and accepts a NULL object so that the free paths can call it
// without a check.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Frees `count` records of `stride` bytes laid out by definition `name`, then the array.
void freeRecords(const char* name, void* records, uint32_t count, size_t stride) {
  if (records == nullptr) return;
  const Cntr_Def* def = nullptr;
  // The nested parts of a record can only be found through its definition, so the definitions must
  // be registered before records are freed; the array itself is released either way.
  if (Cntr_DefFind(nullptr, name, &def) == 0) {
    // With a count of 1 the only offset is 0, so callers freeing a single record may pass a stride
    // of 0.
    for (uint32_t i = 0; i < count; ++i) Cntr_Free(nullptr, def, static_cast<char*>(records) + i * stride);
  }
  memFree(records);
}

// A deep copy of `count` records of definition `name` as one array; NULL for none or on failure
// (then *ok is false).
template <typename T>
T* cloneRecords(const char* name, const T* source, uint32_t count, bool* ok) {
  *ok = true;
  // NULL with *ok true means there was nothing to copy. Callers therefore test *ok for failure and
  // set their count from the pointer, so that a count never stands beside a NULL array.
  if (count == 0 || source == nullptr) return nullptr;
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name, &def) != 0) {
    *ok = false;
    return nullptr;
  }
  auto* out = static_cast<T*>(memAlloc(sizeof(T) * count));
  std::memset(static_cast<void*>(out), 0, sizeof(T) * count);
  for (uint32_t i = 0; i < count; ++i) {
    void* copy = Cntr_Clone(nullptr, def, &source[i]);
    if (copy == nullptr) {
      // Only the i records finished so far own nested data, so the cleanup stops there and then
      // frees the array.
      freeRecords(name, out, i, sizeof(T));
      *ok = false;
      return nullptr;
    }
    // The clone arrives as a separate allocation. Its bytes, nested pointers included, move into
    // the array slot, which now owns what they point to; only the empty shell is freed, since a
    // deep free would leave the slot dangling.
    std::memcpy(static_cast<void*>(&out[i]), copy, sizeof(T));
    memFree(copy);
  }
  return out;
}

// A stored text of `length` bytes as a copy that always ends in a NUL (one is added when the
// stored bytes hold none), its new length into *outLength.
char* copyText(const char* text, uint32_t length, uint32_t* outLength) {
  *outLength = 0;
  if (text == nullptr || length == 0) return nullptr;
  const bool terminated = std::memchr(text, 0, length) != nullptr;
  // Three stored bytes "abc" without a NUL become a copy of 4; "ab" followed by its NUL stays at
  // 3.
  const uint32_t size = terminated ? length : length + 1;
  auto* copy = static_cast<char*>(memAlloc(size));
  std::memcpy(copy, text, length);
  // This ends the copy in both cases. When the text held an earlier NUL, the last byte is
  // overwritten, which changes nothing for a reader that stops at the first NUL.
  copy[size - 1] = 0;
  *outLength = size;
  return copy;
}

// Whether a stored text (up to its first NUL or its length) equals `word`.
bool textIs(const char* text, uint32_t length, const char* word) {
  if (text == nullptr) return false;
  const size_t n = std::strlen(word);
  const char* end = static_cast<const char*>(std::memchr(text, 0, length));
  // The stored length may or may not count a NUL: "EFT" with length 3 and "EFT" plus a NUL with
  // length 4 both give 3 used bytes. The lengths must then agree exactly, so "EFT" does not pass
  // for "FT".
  const size_t used = end != nullptr ? static_cast<size_t>(end - text) : length;
  return used == n && std::memcmp(text, word, n) == 0;
}

// Gives one record with all bytes zero, without running a constructor. The cleanup code relies on
// this: a record abandoned halfway has NULL pointers and zero counts wherever nothing was filled
// in yet.
template <typename T>
T* zeroed() {
  auto* out = static_cast<T*>(memAlloc(sizeof(T)));
  std::memset(static_cast<void*>(out), 0, sizeof(T));
  return out;
}

// Definition of each kind of shared data.
const char* sharedDefinition(int32_t type) {
  // The same name serves to clone the data in sharedDataFindOrAdd and to free it in
  // sharedDataDestroy, so a type's entry must describe both. A type without one cannot be added.
  switch (type) {
    case 0: return "adapt/adaptBackgroundData1";
    case 2: return "adapt/adaptFeatureObC5";
    case 3: return "adapt/adaptTriggerFeat1";
    case 4: return "wave";
    default: return nullptr;
  }
}

// Finds or adds shared data of `type` for the task: its index into *index, or a code.
int shareData(AdaptObject* adapt, int32_t type, const void* data, int32_t taskIndex, int32_t* index) {
  const uint32_t crc = sharedDataCRC(adapt, type, data);
  // A CRC of 0 marks a free table entry, so it cannot identify data and is reported here as a
  // failed computation.
  if (crc == 0) {
    adaptError(adapt, "unable to compute CRC value");
    return ADAPT_ERROR_CRC;
  }
  // The task is recorded as a user of the entry, and sharedDataRemoveTask later takes that
  // reference back by the same task index.
  return sharedDataFindOrAdd(adapt, type, crc, data, taskIndex, 1, index);
}

// Replaces the stored feature objects of a PCA model by one made from its first configuration.
int pcaFeatures(AdaptObject* adapt, AdaptPca* pca) {
  // Without a configuration there is nothing to build from, and the stored objects stay as they
  // are.
  if (pca->featureConfigCount == 0 || pca->featureConfigs == nullptr) return 0;
  freeRecords("adapt/adaptFeatureOb1", pca->featureObs, pca->featureObCount, sizeof(AdaptFeatureOb));
  // Cleared before the new object is made: if createRecog fails, the cleanup of the task must not
  // meet the freed array again.
  pca->featureObs = nullptr;
  pca->featureObCount = 0;
  AdaptFeatureOb* ob = createRecog(adapt, &pca->featureConfigs[0]);
  if (ob == nullptr) return ADAPT_ERROR_TASK_TYPE;
  pca->featureObs = ob;
  pca->featureObCount = 1;
  return 0;
}

// Each feature object is first taken down by its own destructor, and only then does the container
// free the records and the array that hold them.
void pcaFree(AdaptObject* adapt, AdaptPca* pcas, uint32_t count) {
  for (uint32_t i = 0; pcas != nullptr && i < count; ++i)
    for (uint32_t k = 0; pcas[i].featureObs != nullptr && k < pcas[i].featureObCount; ++k)
      destoryFeatureOb(adapt, &pcas[i].featureObs[k]);
  freeRecords("adapt/adaptPca2", pcas, count, sizeof(AdaptPca));
}

// The enrollment settings of a task from its task data: the lists and texts copied, every noise
// feature set and noise wave kept once as shared data, and per wave its levels with one
// reverberation setting each.
int buildEnrollSettings(AdaptObject* adapt, const AdaptTaskDataTrig& td, int32_t taskIndex, AdaptTask* task) {
  // The record is put together over the task data's own arrays, then deep-copied at once.
  AdaptTriggerEnrollSettings view{};
  // From here on the view only borrows pointers; nothing it refers to may be freed by this
  // function, and the clone below is what the task finally owns.
  view.valueCount = td.enrollParamCount;
  view.values = td.enrollParams;
  view.thresholdCount = td.thresholdCount;
  view.numerators = td.numerators;
  view.denominators = td.denominators;
  view.phraseQuality = td.phraseQuality;
  view.vowelsLength = td.vowelsLength, view.vowels = td.vowels;
  view.repetitionPhonesLength = td.repetitionPhonesLength, view.repetitionPhones = td.repetitionPhones;
  view.pausesLength = td.pausesLength, view.pauses = td.pauses;
  view.text4Length = td.text4Length, view.text4 = td.text4;

  const uint32_t featCount = td.noiseFeats != nullptr ? td.noiseFeatCount : 0;
  // The view will point into this vector, so it has to live until the clone is made.
  std::vector<int32_t> featShared(featCount);
  for (uint32_t k = 0; k < featCount; ++k) {
    const int rc = shareData(adapt, 3, &td.noiseFeats[k], taskIndex, &featShared[k]);
    // References taken for earlier feature sets are not undone here; adaptTrig_taskCreate drops
    // them all by task index when the build fails.
    if (rc != 0) return rc;
  }
  view.noiseFeatCount = featCount;
  view.noiseFeatTextLength = td.noiseFeatTextLength, view.noiseFeatText = td.noiseFeatText;
  view.noiseFeatValues = td.noiseFeatValues;
  view.noiseFeatShared = featShared.data();

  const uint32_t waveCount = td.noiseWaves != nullptr ? td.noiseWaveCount : 0;
  std::vector<int32_t> waveShared(waveCount);
  std::vector<AdaptNoiseLevel> levels(waveCount);
  // The outer vector gets its full size at once. Growing it in the loop could move the inner
  // vectors while levels already holds pointers to their data.
  std::vector<std::vector<AdaptReverbSpec>> specs(waveCount);
  for (uint32_t k = 0; k < waveCount; ++k) {
    const AdaptNoiseWave& w = td.noiseWaves[k];
    // Shared as a plain wave: the samples and {rate, 0, 1}.
    float attributes[3] = {w.attributeCount > 0 && w.attributes != nullptr ? w.attributes[0] : 0.0f, 0.0f, 1.0f};
    // The probe borrows the samples and a local attribute array. That is enough, because
    // sharedDataFindOrAdd clones the data if it has to add it. Levels and reverberation stay out
    // of it, so waves that differ only in those can share one entry.
    CntrWave probe{w.samples != nullptr ? w.sampleCount : 0, w.samples, 3, attributes};
    const int rc = shareData(adapt, 4, &probe, taskIndex, &waveShared[k]);
    if (rc != 0) return rc;
    // Levels past the end of a short reverberation list get an empty reverberation setting, as do
    // all levels of a wave without one.
    const uint32_t levelCount = w.levels != nullptr ? w.levelCount : 0;
    // Starting with empty settings for all levels keeps the two lists equal in length. With 3
    // levels and 2 reverberation settings, the first two are copied and the third stays empty;
    // surplus settings are ignored.
    specs[k].assign(levelCount, AdaptReverbSpec{});
    for (uint32_t j = 0; j < levelCount && w.reverbs != nullptr && j < w.reverbCount; ++j) specs[k][j] = w.reverbs[j];
    levels[k] = AdaptNoiseLevel{levelCount, w.levels, specs[k].data()};
  }
  view.noiseWaveCount = waveCount;
  view.noiseWaveTextLength = td.noiseWaveTextLength, view.noiseWaveText = td.noiseWaveText;
  view.noiseWaveValues = td.noiseWaveValues;
  view.noiseWaveShared = waveShared.data();
  view.noiseLevels = levels.data();

  bool ok = false;
  // The clone follows the view's pointers through the record definition, so after it the local
  // vectors and the task data are no longer needed by these settings.
  task->enrollSettings = cloneRecords("adapt/adaptTriggerEnrollSettings1", &view, 1, &ok);
  if (!ok) {
    adaptError(adapt, "error copying enrollment settings");
    return ADAPT_ERROR_INTERNAL;
  }
  task->enrollSettingsCount = 1;
  return 0;
}

// Steps 2 onward of task creation; on failure the caller frees the half-built task.
int buildTask(AdaptObject* adapt, const AdaptTaskDataTrig& td, int32_t taskIndex, const char* taskName,
              AdaptTask* task) {
  task->threadCount = 1;
  task->objectVersion = td.objectVersion;
  // The user list is made before any step that can fail, because taskDestroy, which also cleans up
  // half-built tasks, stops with an error unless the count is 1.
  task->userLists = zeroed<AdaptTriggerUserList>();
  task->userListCount = 1;
  // The length passed includes the NUL, so even an empty name yields a one-byte copy and not NULL.
  task->name = copyText(taskName, static_cast<uint32_t>(std::strlen(taskName) + 1), &task->nameLength);
  if (td.taskIdLength == 0 || td.taskId == nullptr || td.taskId[0] == 0) {
    adaptError(adapt, "called adaptTrig_taskCreate() : no task ID");
    if (adapt->verbosity > 0) std::printf("\t(task data with no task ID may have been zeroed by an earlier free)\n");
    return ADAPT_ERROR_INTERNAL;
  }
  task->taskId = copyText(td.taskId, td.taskIdLength, &task->taskIdLength);
  task->language = copyText(td.language, td.languageLength, &task->languageLength);
  task->version = copyText(td.version, td.versionLength, &task->versionLength);

  bool ok = false;
  task->enrollCheck = cloneRecords("adapt/adaptEnrollCheckObC1", td.enrollCheck, td.enrollCheckCount, &ok);
  if (!ok) {
    adaptError(adapt, "error cloning enrollment check object");
    return ADAPT_ERROR_INTERNAL;
  }
  // The count follows the pointer: a source count of 1 with a NULL source leaves NULL and 0 in the
  // task.
  task->enrollCheckCount = task->enrollCheck != nullptr ? td.enrollCheckCount : 0;

  const uint16_t backgroundCount = td.background != nullptr ? td.backgroundCount : 0;
  if (backgroundCount > 0) {
    task->backgroundShared = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * backgroundCount));
    for (uint16_t k = 0; k < backgroundCount; ++k) {
      // The entry holds -1 until sharing succeeds, and the count grows with each entry, so a
      // failure partway leaves no uninitialised index inside the counted range.
      task->backgroundShared[k] = -1;
      task->backgroundCount = k + 1;
      const int rc = shareData(adapt, 0, &td.background[k], taskIndex, &task->backgroundShared[k]);
      if (rc != 0) return rc;
    }
  }

  const bool searches = td.searchCount > 0, phoneRec = td.phoneRecCount > 0;
  // Exactly one of the two kinds must be present. The decision rests on the counts alone, before
  // any recogniser is allocated.
  if (searches && phoneRec) {
    adaptError(adapt, "called adaptTrig_taskCreate() : both EFT and UDT");
    return ADAPT_ERROR_INPUT;
  }
  if (!searches && !phoneRec) {
    adaptError(adapt, "called adaptTrig_taskCreate() : neither EFT nor UDT");
    return ADAPT_ERROR_TASK_TYPE;
  }

  task->recogs = zeroed<AdaptRecog>();
  // The count is set before the recogniser is filled, so that a failure in adaptTrig_addRecog
  // still lets taskDestroy release whatever was built.
  task->recogCount = 1;
  int rc = adaptTrig_addRecog(adapt, taskIndex, &td, task->recogs);
  if (rc != 0) return rc;
  AdaptRecog& recog = task->recogs[0];
  // These copies are for later use by the task; adaptTrig_addRecog has already set up its search
  // from the task data's own values.
  recog.searchParams = adaptCopyArray(td.searchParams, td.searchParamCount);
  recog.searchParamCount = recog.searchParams != nullptr ? td.searchParamCount : 0;
  recog.phoneParams = adaptCopyArray(td.phoneParams, td.phoneParamCount);
  recog.phoneParamCount = recog.phoneParams != nullptr ? td.phoneParamCount : 0;

  if (td.txtToPhnCount > 0 && td.txtToPhn != nullptr &&
      txtToPhnCreate(adapt, td.txtToPhn, &task->txtToPhn, &task->txtToPhnCount) != 0) {
    adaptError(adapt, "Internal error creating txtToPhn object");
    return ADAPT_ERROR_INTERNAL;
  }

  task->adaptParams = cloneRecords("adapt/adaptParamsTrig2", td.adaptParams, td.adaptParamCount, &ok);
  if (!ok) {
    adaptError(adapt, "error cloning reverb object");
    return ADAPT_ERROR_INTERNAL;
  }
  task->adaptParamCount = task->adaptParams != nullptr ? td.adaptParamCount : 0;
  task->nnsv = cloneRecords("adapt/adaptParamsNnsv2", td.nnsv, td.nnsvCount, &ok);
  if (!ok) {
    adaptError(adapt, "error cloning deep netFC object");
    return ADAPT_ERROR_INTERNAL;
  }
  task->nnsvCount = task->nnsv != nullptr ? td.nnsvCount : 0;
  task->discr = cloneRecords("adapt/adaptDiscrObC1", td.discr, td.discrCount, &ok);
  if (!ok) {
    adaptError(adapt, "error cloning discriminative net");
    return ADAPT_ERROR_INTERNAL;
  }
  task->discrCount = task->discr != nullptr ? td.discrCount : 0;

  rc = buildEnrollSettings(adapt, td, taskIndex, task);
  if (rc != 0) return rc;

  task->pca = cloneRecords("adapt/adaptPca2", td.pca, td.pcaCount, &ok);
  task->pcaCount = task->pca != nullptr ? td.pcaCount : 0;
  if (!ok) {
    adaptError(adapt, "error cloning PCA model");
    return ADAPT_ERROR_INTERNAL;
  }
  // The clones carry stored feature objects. Each PCA model with a configuration gets a working
  // object built in their place.
  for (uint16_t k = 0; k < task->pcaCount; ++k)
    if ((rc = pcaFeatures(adapt, &task->pca[k])) != 0) return rc;
  task->contAdapt = cloneRecords("adapt/adaptContAdapt2", td.contAdapt, td.contAdaptCount, &ok);
  task->contAdaptCount = task->contAdapt != nullptr ? td.contAdaptCount : 0;
  if (!ok) {
    adaptError(adapt, "error cloning continuous adaptation data");
    return ADAPT_ERROR_INTERNAL;
  }
  for (uint16_t k = 0; k < task->contAdaptCount; ++k) {
    AdaptContAdapt& ca = task->contAdapt[k];
    // Only the first PCA model of each continuous adaptation record gets a working feature object;
    // further ones keep their stored objects.
    if (ca.pcaCount > 0 && ca.pca != nullptr && (rc = pcaFeatures(adapt, &ca.pca[0])) != 0) return rc;
  }
  task->operatingPoints =
      cloneRecords("adapt/adaptOperatingPoint1", td.operatingPoints, td.operatingPointCount, &ok);
  if (!ok) {
    adaptError(adapt, "unable to clone operating point list");
    return ADAPT_ERROR_INTERNAL;
  }
  task->operatingPointCount = task->operatingPoints != nullptr ? td.operatingPointCount : 0;

  // The CRC identifies the task, so it is computed last, when the fields have been filled in.
  rc = adaptTrig_computeTaskCRC(adapt, task, &task->crc);
  if (rc != 0) return rc;
  if (traces(adapt)) std::printf("TASK CRC = %u\n", task->crc);
  return 0;
}

}  // namespace

extern "C" {

// Checks the arguments, registers the record definitions and lets buildTask fill a zeroed task.
// The caller receives the task only when every step succeeded; after any later failure *out is
// NULL and the partial task has been released.
int adaptTrig_taskCreate(AdaptObject* adapt, const AdaptTaskData* taskData, int32_t taskIndex, const char* taskName,
                         AdaptTask** out) {
  if (adapt == nullptr || taskData == nullptr || taskName == nullptr || out == nullptr) {
    adaptError(adapt, kCreateNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  *out = nullptr;
  if (taskData->type != ADAPT_TASK_TRIG) {
    adaptError(adapt, "specified task type TRIG, but task data isn't this type");
    return ADAPT_ERROR_INPUT;
  }
  if (taskData->data == nullptr) {
    adaptError(adapt, kCreateNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  // Cloning and freeing look up record definitions by name, so they must be registered before the
  // first record is touched.
  if (wweAdaptInstall() != 0) {
    adaptError(adapt, "adaptation records are not registered");
    return ADAPT_ERROR_INTERNAL;
  }
  auto* task = zeroed<AdaptTask>();
  const int rc = buildTask(adapt, *static_cast<const AdaptTaskDataTrig*>(taskData->data), taskIndex, taskName, task);
  if (rc != 0) {
    // Both calls are needed: taskDestroy frees the task's lists of shared indices but does not
    // drop its references in the shared table.
    sharedDataRemoveTask(adapt, taskIndex);
    taskDestroy(adapt, task);
    return rc;
  }
  *out = task;
  return 0;
}

// Fills a zeroed recogniser from the task data. On an error it returns at once and leaves the
// finished parts in place; the caller has to release them, as adaptTrig_taskCreate does through
// taskDestroy.
int adaptTrig_addRecog(AdaptObject* adapt, int32_t taskIndex, const AdaptTaskDataTrig* td, AdaptRecog* recog) {
  if (adapt == nullptr || td == nullptr || recog == nullptr) {
    adaptError(adapt, "called adaptTrig_addRecog() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  // Zero would be a valid index into the shared table, so "no shared configuration" needs -1.
  recog->featureShared = -1;

  // One acoustic model holding one net, char or deep.
  const AdaptAcousticModel* source = td->acousticModelCount > 0 ? td->acousticModels : nullptr;
  recog->acousticModels = zeroed<AdaptAcousticModel>();
  recog->acousticModelCount = 1;
  AdaptAcousticModel& model = recog->acousticModels[0];
  bool ok = false;
  // A single char net is preferred: if the source has one of each kind, only this one is copied.
  // Two char nets and one deep net fall through to the deep branch, and a source with neither
  // count equal to 1 is refused.
  if (source != nullptr && source->cnnCount == 1 && source->cnn != nullptr) {
    model.cnn = cloneRecords("nn/cnnC", source->cnn, 1, &ok);
    if (!ok) {
      adaptError(adapt, "error cloning netC object");
      return ADAPT_ERROR_INTERNAL;
    }
    model.cnnCount = 1;
  } else if (source != nullptr && source->dnnCount == 1 && source->dnn != nullptr) {
    model.dnn = cloneRecords("dnn/cC", source->dnn, 1, &ok);
    if (!ok) {
      adaptError(adapt, "error cloning deep netC object");
      return ADAPT_ERROR_INTERNAL;
    }
    model.dnnCount = 1;
  } else {
    adaptError(adapt, "code can only handle 1 net for now");
    return ADAPT_ERROR_NET_COUNT;
  }

  // The feature configuration is shared; the feature object reads the shared copy.
  if (td->featureConfigCount > 0 && td->featureConfig != nullptr) {
    const int rc = shareData(adapt, 2, td->featureConfig, taskIndex, &recog->featureShared);
    if (rc != 0) return rc;
    // The pointer goes to the cloned data, not to the table entry. The table can be reallocated
    // when more data is shared, which moves entries but not the data they point to.
    auto* config = static_cast<const AdaptFeatureObC*>(adapt->shared[recog->featureShared].data);
    recog->features = createRecog(adapt, config);
    if (recog->features == nullptr) return ADAPT_ERROR_TASK_TYPE;
    recog->featureCount = 1;
  }

  recog->list = adaptCopyArray(td->list, td->listCount);
  recog->listCount = recog->list != nullptr ? td->listCount : 0;
  recog->value34 = td->value34;
  recog->value35 = td->value35;

  if (td->namesCount > 1) {
    adaptError(adapt, "number of names objects in data > 1");
    return ADAPT_ERROR_COUNT;
  }
  if (td->namesCount == 1 && td->names != nullptr) {
    char why[160] = {};
    // Validation comes before the clone, so that the reason for a bad object can be reported and
    // nothing is copied from it.
    if (namesValidate(td->names, why, sizeof why) != 0) {
      char text[224];
      std::snprintf(text, sizeof text, "names object in data is not valid: %s", why);
      adaptError(adapt, text);
      return ADAPT_ERROR_INTERNAL;
    }
    recog->names = namesClone(td->names);
    recog->namesCount = 1;
  }

  if (td->searchCount > 0 && td->searches != nullptr) {
    int32_t found = -1;
    // The loop stops at the first ID equal to the default. Without an ID list it never runs, which
    // ends in the same error as an ID that is not listed.
    for (uint16_t k = 0; td->searchIds != nullptr && k < td->searchCount && found < 0; ++k)
      if (td->searchIds[k] == td->defaultSearchId) found = k;
    if (found < 0) {
      adaptError(adapt, "can't find default search index in list of searches");
      return ADAPT_ERROR_NO_DEFAULT_SEARCH;
    }
    // Only the default search is cloned, whatever the number stored, so the recogniser's search
    // count is 1.
    recog->searchModel = searchClone(&td->searches[found]);
    if (recog->searchModel == nullptr) {
      adaptError(adapt, "can't initialize search object from data");
      return ADAPT_ERROR_INTERNAL;
    }
    recog->searchCount = 1;
    AdaptSearchParams p{};
    adaptSearchParams(td->searchParamCount, td->searchParams, &p);
    if (traces(adapt))
      std::printf("\tabsBeam=%.2f, shortPen=%.5f, longPen=%.5f, wDelay=%u\n", p.absBeam, p.shortPenalty, p.longPenalty,
                  p.delayMs);
    // One names object at most: a model that asks for more sees no object for the others.
    std::vector<const Names*> names(std::max<size_t>(recog->searchModel->namesCount, 1), nullptr);
    names[0] = recog->names;
    recog->search = initFastSearch(recog->searchModel, names.data(), 7, 0, 1.0f, 0x7fff / 32.0f, p.absBeam,
                                   p.shortPenalty, p.longPenalty, static_cast<int>(p.delayMs), 0);
    if (recog->search == nullptr) {
      adaptError(adapt, "can't initialize search object from data");
      return ADAPT_ERROR_INTERNAL;
    }
  }

  // Tested here because the type word "trigger" is ambiguous: it means UDT when phoneme recogniser
  // data is present and EFT otherwise.
  const bool phoneRec = td->phoneRecCount > 0 && td->phoneRec != nullptr;
  const char* type = td->recogType;
  const uint32_t length = td->recogTypeLength;
  if (textIs(type, length, "FT")) recog->recogType = ADAPT_RECOG_FT;
  else if (textIs(type, length, "EFT")) recog->recogType = ADAPT_RECOG_EFT;
  else if (textIs(type, length, "UDT")) recog->recogType = ADAPT_RECOG_UDT;
  else if (textIs(type, length, "CA")) recog->recogType = ADAPT_RECOG_CA;
  else if (textIs(type, length, "trigger")) recog->recogType = phoneRec ? ADAPT_RECOG_UDT : ADAPT_RECOG_EFT;
  else {
    adaptError(adapt, "can't determine recogType (FT, UDT, EFT, CA)");
    return ADAPT_ERROR_INTERNAL;
  }

  if (phoneRec) {
    // One record is cloned even if the stored count is higher; taskRecogDestroy accordingly frees
    // exactly one.
    recog->phoneRec = cloneRecords("phonerec/const2", td->phoneRec, 1, &ok);
    if (!ok) {
      adaptError(adapt, "error cloning phoneme recogniser");
      return ADAPT_ERROR_INTERNAL;
    }
    recog->phoneRecCount = 1;
  }
  recog->svMethod = td->svMethod;
  return 0;
}

// Releases everything the recogniser holds but not the AdaptRecog itself, which lies in the task's
// array. It also serves for a partly filled one, since parts never built are NULL with a count of
// 0.
int taskRecogDestroy(AdaptObject* adapt, AdaptRecog* recog) {
  if (recog == nullptr) return 0;
  freeRecords("adapt/adaptAcousticModel1", recog->acousticModels, recog->acousticModelCount,
              sizeof(AdaptAcousticModel));
  // The run-time parts of the feature objects go first, while the records that lead to them still
  // exist.
  for (uint16_t k = 0; recog->features != nullptr && k < recog->featureCount; ++k)
    destoryFeatureOb(adapt, &recog->features[k]);
  freeRecords("adapt/adaptFeatureOb1", recog->features, recog->featureCount, sizeof(AdaptFeatureOb));
  memFree(recog->list);
  // The search borrows the model and the names: it goes first.
  fastSearchFree(static_cast<FastSearch*>(recog->search));
  freeRecords("nn/descript3", recog->names, recog->namesCount, sizeof(Names));
  freeRecords("usearch/searchfC16", recog->searchModel, recog->searchCount, sizeof(SearchModel));
  freeRecords("phonerec/const2", recog->phoneRec, recog->phoneRec != nullptr ? 1 : 0, sizeof(PhonerecConst));
  memFree(recog->searchParams);
  memFree(recog->phoneParams);
  *recog = AdaptRecog{};
  return 0;
}

// Frees the task and finally its record, so the pointer is dead after a return of 0. References to
// shared data are a separate matter, dropped by sharedDataRemoveTask.
int taskDestroy(AdaptObject* adapt, AdaptTask* task) {
  if (task == nullptr) return 0;
  wweAdaptInstall();  // the definitions free the records
  const bool trace = traces(adapt);
  if (trace) std::printf("\tNuking trigger task %p\n", static_cast<void*>(task));
  auto step = [trace](const char* what) {
    if (trace) std::printf("\t\tfreeing %s\n", what);
  };
  step("task ID, language, version and name");
  // Each pointer is cleared as soon as it is freed, here and in the steps below. The last step
  // frees the task through its definition, and any pointer still set would be freed a second time.
  memFree(task->taskId), task->taskId = nullptr, task->taskIdLength = 0;
  memFree(task->language), task->language = nullptr, task->languageLength = 0;
  memFree(task->version), task->version = nullptr, task->versionLength = 0;
  memFree(task->name), task->name = nullptr, task->nameLength = 0;
  step("background index list");
  memFree(task->backgroundShared), task->backgroundShared = nullptr, task->backgroundCount = 0;
  step("enrollment check net");
  freeRecords("adapt/adaptEnrollCheckObC1", task->enrollCheck, task->enrollCheckCount, sizeof(AdaptEnrollCheckObC));
  task->enrollCheck = nullptr, task->enrollCheckCount = 0;
  step("recognisers");
  // This empties the recognisers one by one; the array they lie in is freed on the next line.
  for (uint16_t k = 0; task->recogs != nullptr && k < task->recogCount; ++k) taskRecogDestroy(adapt, &task->recogs[k]);
  memFree(task->recogs), task->recogs = nullptr, task->recogCount = 0;
  step("txtToPhn objects");
  // A live text-to-phones object (one, made by txtToPhnCreate) holds run-time parts the
  // container does not know; one read from a record holds only its stored parts.
  if (task->txtToPhnCount == 1 && task->txtToPhn != nullptr) {
    txtToPhnDestroy(adapt, task->txtToPhn);
  } else {
    freeRecords("adapt/adaptTxtToPhn1", task->txtToPhn, task->txtToPhnCount, sizeof(TxtToPhn));
  }
  task->txtToPhn = nullptr, task->txtToPhnCount = 0;
  step("adaptation parameters");
  freeRecords("adapt/adaptParamsTrig2", task->adaptParams, task->adaptParamCount, sizeof(AdaptParamsTrig));
  task->adaptParams = nullptr, task->adaptParamCount = 0;
  step("NNSV parameters");
  freeRecords("adapt/adaptParamsNnsv2", task->nnsv, task->nnsvCount, sizeof(AdaptParamsNnsv));
  task->nnsv = nullptr, task->nnsvCount = 0;
  step("enrollment settings");
  freeRecords("adapt/adaptTriggerEnrollSettings1", task->enrollSettings, task->enrollSettingsCount,
              sizeof(AdaptTriggerEnrollSettings));
  task->enrollSettings = nullptr, task->enrollSettingsCount = 0;
  step("user list");
  // With any other count the function returns here and the task record stays allocated. What was
  // freed above is already cleared, so those fields do not dangle.
  if (task->userListCount != 1) {
    adaptError(adapt, "number of user lists is not 1");
    return ADAPT_ERROR_COUNT;
  }
  freeRecords("adapt/adaptTriggerUserList1", task->userLists, 1, sizeof(AdaptTriggerUserList));
  task->userLists = nullptr, task->userListCount = 0;
  step("discriminative net");
  freeRecords("adapt/adaptDiscrObC1", task->discr, task->discrCount, sizeof(AdaptDiscrObC));
  step("PCA model");
  pcaFree(adapt, task->pca, task->pcaCount);
  step("continuous adaptation data");
  // The PCA models inside the continuous adaptation records own feature objects too. They are
  // reached through three levels, record, model and object, and must be taken down before the
  // records are freed.
  for (uint16_t k = 0; task->contAdapt != nullptr && k < task->contAdaptCount; ++k)
    for (uint16_t j = 0; task->contAdapt[k].pca != nullptr && j < task->contAdapt[k].pcaCount; ++j)
      for (uint16_t i = 0; task->contAdapt[k].pca[j].featureObs != nullptr && i < task->contAdapt[k].pca[j].featureObCount; ++i)
        destoryFeatureOb(adapt, &task->contAdapt[k].pca[j].featureObs[i]);
  freeRecords("adapt/adaptContAdapt2", task->contAdapt, task->contAdaptCount, sizeof(AdaptContAdapt));
  step("operating points");
  freeRecords("adapt/adaptOperatingPoint1", task->operatingPoints, task->operatingPointCount,
              sizeof(AdaptOperatingPoint));
  // Whatever a caller hung on the task besides is freed with the record.
  task->discr = nullptr, task->pca = nullptr, task->contAdapt = nullptr, task->operatingPoints = nullptr;
  // Together with the pointers cleared above, zero counts keep the final free from walking these
  // arrays again.
  task->discrCount = task->pcaCount = task->contAdaptCount = task->operatingPointCount = 0;
  // There is one record, so its stride does not matter. The call also releases the task's own
  // memory.
  freeRecords("adapt/adaptTaskTrig1", task, 1, 0);
  return 0;
}

// Takes the task out of the user list of every entry in use and destroys entries left without a
// user. The table never shrinks here, so indices held by other tasks stay valid.
int sharedDataRemoveTask(AdaptObject* adapt, int32_t taskIndex) {
  if (adapt == nullptr) return ADAPT_ERROR_ARGUMENT;
  bool found = false;
  for (int32_t i = 0; i < adapt->sharedCount; ++i) {
    AdaptSharedData& entry = adapt->shared[i];
    if (entry.crc == 0) continue;
    uint32_t kept = 0;
    // The list is compacted in place: removing 5 from {2, 5, 7} moves 7 forward and leaves a count
    // of 2. The allocation keeps its size.
    for (uint32_t k = 0; k < entry.refCount; ++k)
      if (entry.tasks[k] != taskIndex) entry.tasks[kept++] = entry.tasks[k];
    // An unchanged count means the task was not listed in this entry.
    if (kept == entry.refCount) continue;
    found = true;
    entry.refCount = kept;
    // Destroying the entry resets it, which turns its slot into a free one that
    // sharedDataFindOrAdd can use again.
    if (kept == 0) {
      if (traces(adapt)) std::printf("\t\t\tREMOVING SHARED DATA\n");
      const int rc = sharedDataDestroy(adapt, &entry);
      if (rc != 0) return rc;
    }
  }
  if (!found && traces(adapt)) std::printf("\t\tWarning: task has no shared data\n");
  return 0;
}

// Looks for an entry with the same type and CRC and otherwise clones the data into a free or new
// slot. The data is not compared on a hit: equal type and CRC count as equal data. The caller
// keeps ownership of what it passes in.
int sharedDataFindOrAdd(AdaptObject* object, int32_t type, uint32_t crc, const void* data, int32_t taskIndex,
                        int allowAdd, int32_t* index) {
  if (object == nullptr || index == nullptr) return ADAPT_ERROR_ARGUMENT;
  *index = -1;
  if (crc == 0) {
    // CRC 0 marks a free entry: such data could never be found again.
    adaptError(object, "shared data with CRC 0");
    return ADAPT_ERROR_CRC;
  }
  int32_t freeEntry = -1;
  for (int32_t i = 0; i < object->sharedCount; ++i) {
    AdaptSharedData& entry = object->shared[i];
    // The first free slot is only remembered, since a matching entry may still follow it.
    if (entry.crc == 0 && freeEntry < 0) freeEntry = i;
    if (entry.type != type || entry.crc != crc) continue;
    if (traces(object)) std::printf("\t\tFOUND!\n");
    bool listed = false;
    // A task is listed once per entry however often it shares the same data, so a single removal
    // is enough to release it.
    for (uint32_t k = 0; k < entry.refCount && !listed; ++k) listed = entry.tasks[k] == taskIndex;
    if (!listed) {
      entry.tasks = static_cast<int32_t*>(memRealloc(entry.tasks, sizeof(int32_t) * (entry.refCount + 1)));
      entry.tasks[entry.refCount++] = taskIndex;
    }
    *index = i;
    return 0;
  }
  // With allowAdd at 0 the call is a lookup only, although a hit has already listed the task as a
  // user.
  if (allowAdd == 0) return ADAPT_ERROR_NOT_FOUND;
  const char* name = sharedDefinition(type);
  if (name == nullptr) {
    adaptError(object, "unknown type of shared data");
    return ADAPT_ERROR_TASK_TYPE;
  }
  if (freeEntry >= 0) {
    const AdaptSharedData& reused = object->shared[freeEntry];
    // A free slot must be empty in every respect, because overwriting a leftover list or data
    // pointer would lose that memory. The wording of the error follows the type being added now;
    // NULL means the slot can be taken.
    const char* stale = reused.tasks != nullptr || reused.refCount != 0 ? "reusing slot, but refList is not NULL"
                        : reused.data == nullptr                        ? nullptr
                        : type == 0                                     ? "reusing slot, but background data is not NULL"
                        : type == 2                                     ? "reusing slot, but featureObC data is not NULL"
                        : type == 4                                     ? "reusing slot, but noiseWav data is not NULL"
                                                                        : "reusing slot, but noiseFeat data is not NULL";
    if (stale != nullptr) {
      adaptError(object, stale);
      return ADAPT_ERROR_SHARED_SLOT;
    }
  }
  const Cntr_Def* def = nullptr;
  void* copy = nullptr;
  // The copy is made before the table is changed, so data that cannot be cloned leaves the entries
  // as they were.
  if (Cntr_DefFind(nullptr, name, &def) == 0 && data != nullptr) copy = Cntr_Clone(nullptr, def, data);
  if (copy == nullptr) {
    adaptError(object, "can't copy shared data");
    return ADAPT_ERROR_INTERNAL;
  }
  if (freeEntry < 0) {
    // Growth may move the whole table, so pointers and references to entries do not survive this
    // call; callers get an index instead.
    object->shared = static_cast<AdaptSharedData*>(
        memRealloc(object->shared, sizeof(AdaptSharedData) * static_cast<size_t>(object->sharedCount + 1)));
    object->shared[object->sharedCount] = AdaptSharedData{};
    // The old count is the index of the new slot: with 4 entries the new one is 4 and the count
    // becomes 5.
    freeEntry = object->sharedCount++;
  }
  AdaptSharedData& entry = object->shared[freeEntry];
  entry.type = type;
  entry.refCount = 1;
  entry.tasks = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
  entry.tasks[0] = taskIndex;
  entry.crc = crc;
  entry.data = copy;
  *index = freeEntry;
  return 0;
}

// Each value has its own default, so a short list is valid: two values set both penalties and
// leave the beam at 1000 and the delay at 15. A NULL list counts as empty.
void adaptSearchParams(uint32_t count, const int32_t* s, AdaptSearchParams* out) {
  if (out == nullptr) return;
  if (s == nullptr) count = 0;
  // The first three stored values are in steps of 1/32, so a stored 3200 gives a beam of 100.
  out->absBeam = count >= 3 ? static_cast<float>(s[2] / 32.0) : 1000.0f;
  // The penalties are stored as logarithms. The default of -178 is -5.5625 after scaling, which
  // gives about 0.0038.
  out->shortPenalty = static_cast<float>(std::exp((count >= 1 ? s[0] : -178) / 32.0));
  // A stored -96 scales to -3 and equals the default, about 0.0498.
  out->longPenalty = static_cast<float>(count >= 2 ? std::exp(s[1] / 32.0) : std::exp(-3.0));
  // The delay is taken as stored, without the scaling by 32.
  out->delayMs = count >= 4 ? static_cast<uint32_t>(s[3]) : 15u;
}

// Frees the user list and the data but keeps the slot, which is reset to empty. The entry's type
// must still be set at this point, since it selects the definition that frees the data.
int sharedDataDestroy(AdaptObject*, AdaptSharedData* entry) {
  if (entry == nullptr) return 0;
  memFree(entry->tasks);
  if (entry->data != nullptr) {
    const char* name = sharedDefinition(entry->type);
    freeRecords(name != nullptr ? name : "", entry->data, 1, 0);
  }
  *entry = AdaptSharedData{};
  return 0;
}

int taskDataTrigFree(void* record) {
  if (record == nullptr) return 0;
  const auto* td = static_cast<const AdaptTaskDataTrig*>(record);
  int rc = 0;
  // The checks read the record, so they come before it is freed. A non-zero result reports an odd
  // record only: the record is gone in that case too, and the caller must not free it again.
  if (td->text26Length != 0) {
    std::printf("Internal error: reservedLenP1 is not 0\n");
    rc = ADAPT_ERROR_INTERNAL;
  }
  if (td->text27 != nullptr) {
    std::printf("Internal error: reserved1 is not NULL\n");
    rc = ADAPT_ERROR_INTERNAL;
  }
  // Freed whole either way: the record came from a file and must not leak for its oddity.
  freeRecords("adapt/taskDataTrig11", record, 1, 0);
  return rc;
}

}  // extern "C"
