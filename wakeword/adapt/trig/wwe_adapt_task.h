#ifndef WWE_ADAPT_TASK_H
#define WWE_ADAPT_TASK_H
/*
 * TRIG tasks built from stored task data ("adapt/taskDataTrig11"): the recogniser, the shared
 * data the tasks of one object hold in common, the task CRC that ties stored users to their
 * task, and the piece upgrades of older stored task data.
 *
 * Every call returns 0 or a result code and leaves its text in the adaptation object.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ADAPT_ERROR_NET_COUNT = 2,        /* the acoustic model does not hold exactly one net */
  ADAPT_ERROR_SHARED_SLOT = 23,     /* a free shared-data slot still holds data */
  ADAPT_ERROR_NO_DEFAULT_SEARCH = 26,
  ADAPT_ERROR_COUNT = 27,           /* more names objects, user lists or background objects than one */
  ADAPT_ERROR_CRC = 30              /* a CRC came out 0 */
};

/* Recogniser types (AdaptRecog.recogType). */
enum { ADAPT_RECOG_EFT = 1, ADAPT_RECOG_UDT = 2, ADAPT_RECOG_FT = 4, ADAPT_RECOG_CA = 5 };

/* Fills the zeroed `recog` from task data for task `taskIndex`. */
int adaptTrig_addRecog(AdaptObject* adapt, int32_t taskIndex, const AdaptTaskDataTrig* taskData, AdaptRecog* recog);
/* Frees what the recogniser owns and zeroes it; NULL is accepted. */
int taskRecogDestroy(AdaptObject* adapt, AdaptRecog* recog);

/* The task CRC into *crc; a CRC of 0 is refused with 3. */
int adaptTrig_computeTaskCRC(AdaptObject* adapt, const AdaptTask* task, uint32_t* crc);
/* As adaptTrig_computeTaskCRC, handing every 16-bit word fed to `word` (may be NULL). */
int adaptTrig_taskCrcWalk(AdaptObject* adapt, const AdaptTask* task, void (*word)(void* context, uint16_t value),
                          void* context, uint32_t* crc);
/* The CRC of shared data of `type` as sharedDataFindOrAdd keeps it (0 background data, 2
 * feature configuration, 3 noise features, 4 "wave"); 0 means failure. */
uint32_t sharedDataCRC(AdaptObject* adapt, int32_t type, const void* data);

/* Older stored pieces, upgraded when old task data is. Each lacks the reverberation count and
 * list of its next version (fields 7-8, and 2-3 of the noise wave); the rest is the same. */
typedef struct AdaptParamsTrig1 {   /* "adapt/adaptParamsTrig1" */
  uint32_t value0;
  uint32_t ignorePhonesLength;
  char* ignorePhones;
  uint32_t text3Length;
  char* text4;
  uint32_t noiseIndexCount;
  int32_t* noiseIndexes;
  uint32_t sampPerCat[4];           /* within, across, min within, min across */
  uint16_t tail[24];                /* learnRateWithin .. layers, as in version 2 */
  uint8_t enableThreads;
} AdaptParamsTrig1;

typedef struct AdaptParamsNnsv1 {   /* "adapt/adaptParamsNnsv1" */
  int32_t value0;
  int32_t backgroundCount;
  int16_t* background;
  uint16_t netCount;
  struct DnnFC* nets;
  int32_t noiseIndexCount;
  int32_t* noiseIndexes;
  int16_t epochs;
  int16_t momentum;
  int32_t tail[6];                  /* learnRate .. svDiff, as in version 2 */
} AdaptParamsNnsv1;

typedef struct AdaptNoiseWave1 {    /* "adapt/adaptNoiseWave1" */
  uint32_t levelCount;
  int32_t* levels;
  uint32_t sampleCount;
  int16_t* samples;
  uint32_t attributeCount;
  float* attributes;
} AdaptNoiseWave1;
/* Registers the definitions of the older pieces (done by wweAdaptInstall); 0, or 1. */
int wweAdaptOldPiecesInstall(void);
/* Each: a new record of the next version (the input is not changed), or NULL with a text. */
AdaptParamsTrig* adaptParamsTrigConvert1to2(AdaptObject* adapt, const AdaptParamsTrig1* old);
AdaptParamsNnsv* adaptParamsNnsvConvert1to2(AdaptObject* adapt, const AdaptParamsNnsv1* old);
AdaptNoiseWave* adaptNoiseWaveConvert1to2(AdaptObject* adapt, const AdaptNoiseWave1* old);

#ifdef __cplusplus
}
#endif

#endif
