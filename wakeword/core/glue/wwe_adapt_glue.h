#ifndef WWE_ADAPT_GLUE_H
#define WWE_ADAPT_GLUE_H
/*
 * The glue between the element types and the adaptation library: stored task data upgraded
 * step by step, enrolled users saved into the "enrollment" setting, and an adapted model
 * written into a spotting bin's settings. Plain C with C linkage.
 *
 * The adaptation library is reached through DfAdaptApi, a record of the calls made here,
 * which the adaptation layer installs. Until one is installed, every call that needs the
 * library fails like a failed library call: "<name>() failed with code 1 (no detail
 * available)." and rc 1.
 */

#include <stdint.h>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct SearchModel;

/* The tuning record of a combined model: 32-bit signed values. */
enum {
  DF_TUNE_SHORT_PENALTY = 0, /* 1/32 of a log unit */
  DF_TUNE_LONG_PENALTY = 1,  /* 1/32 of a log unit */
  DF_TUNE_ABS_BEAM = 2,      /* 1/32 of a log unit */
  DF_TUNE_DELAY = 3,         /* models of format 0 and 1 */
  DF_TUNE_DELAY2 = 4,        /* models of format 2 and above */
  DF_TUNE_MIN_SNR = 5,       /* dB */
  DF_TUNE_SV_THRESHOLD = 6,  /* 13 fraction bits */
  DF_TUNE_COUNT = 7
};

/* What the glue reads of a combined model (the adaptation library owns it). */
typedef struct DfAdaptedModel {
  int32_t format;
  const DnnCC* net;
  uint32_t svNetCount;
  const DnnCC* svNets; /* an entry is unused when its layer count is 0 */
  const struct Names* names;
  const struct SearchModel* search;
  int32_t hasMfccConstant;
  const void* mfccConstant; /* "mfccdd/iconstant6" */
  int32_t hasPmvdr;
  const void* pmvdr;        /* "pmvdr/iconstant" */
  int32_t hasFeatureElement;
  const uint8_t* featureElement; /* a serialised "fex" element */
  uint32_t featureElementSize;
  const FcontextDef* context;
  int32_t contextBefore;
  int32_t contextAfter;
  int32_t tuning[DF_TUNE_COUNT];
  int32_t hasDecision;
  const void* decision;     /* "adapt/adaptContAdaptDecide2" */
} DfAdaptedModel;

/* The task kind of continuous adaptation (its models keep their operating point). */
#define DF_ADAPT_TASK_CONTINUOUS 5

/* The adaptation library's calls used here; every entry must be set. */
typedef struct DfAdaptApi {
  int (*create)(AdaptObject** adapt);
  int (*destroy)(AdaptObject* adapt);
  /* convertTaskData[n - 1] takes version n data to version n + 1 (new data, or NULL). */
  void* (*convertTaskData[10])(AdaptObject* adapt, const void* data);
  int (*userSaveIntoObject)(AdaptObject* adapt, const char* task, const char* user, void** saved);
  void (*userObjectDestroy)(void* saved);
  int (*modelCombine)(AdaptObject* adapt, const char* const* tasks, const char** entries,
                      uint32_t count, DfAdaptedModel** model);
  int (*modelDestroy)(DfAdaptedModel* model);
  int (*firstTaskKind)(const AdaptObject* adapt);
  const char* (*lastError)(const AdaptObject* adapt);
} DfAdaptApi;

/* Installs the library's calls (NULL uninstalls); the record must outlive its use. */
void dfInstallAdaptApi(const DfAdaptApi* api);

/* Accepts an Object given for the task-data setting `key`: versions 1 to 10 are converted one
 * step and set again on the key (the element's setting change then calls this again); the
 * current version is retained in *slot with its data in *taskData. NULL clears both. 46 for
 * old task data of a compiled code model. */
int dfAdaptCreate(DataFlow* element, const char* key, CntrObject* object, void** taskData,
                  CntrObject** slot);

/* Saves all users of `task` as "adapt/adaptUser6" into "enrollment", then fires `handler`
 * (when given). 1 on success, else 0; the rc goes to *rc. */
int dfSaveAdaptUser(DataFlow* element, AdaptObject* adapt, const char* task, const char* handler,
                    int* rc);

/* Combines the model of the named tasks and writes it into `bin`'s settings. mode 0 writes
 * everything, 1 leaves the feature extractor, model and context alone, 2 also the PQ and
 * speaker-verification settings. Returns the bin's rc (its text copied to the element). */
int dfLoadAdaptedModel(DataFlow* element, DataFlow* bin, AdaptObject* adapt, uint32_t count,
                       const char* const* tasks, int mode);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_GLUE_H */
