#ifndef WWE_ADAPT_AMADAPT_H
#define WWE_ADAPT_AMADAPT_H
/*
 * Acoustic-model adaptation of a trigger task: per user, the task's search and names rebuilt
 * for the user (own word search or a relabelled copy, verification states, durations fitted to
 * the enrollments, every state with an output of its own), the acoustic net re-trained within
 * the user and across users, then the speaker net trained for all users and split per user and
 * the discriminative net copied. Progress goes to callback ADAPT_CALLBACK_PROGRESS as an
 * AdaptAmProgress (whose first members are those of AdaptProgress); a return of 0 stops the run
 * with ADAPT_ERROR_ABORTED, leaving what earlier users received in place.
 * Codes as in wwe_adapt.h, the texts recorded in the adaptation object. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct SearchModel;

enum {
  ADAPT_ERROR_NOT_CHECKED = 32  /* an enrollment has not passed its check */
};

/* Model types of acousticModelAdapt. */
enum { ADAPT_AM_ALL = -1, ADAPT_AM_SPEAKER_ONLY = 2 };

/* Step kinds of the progress record. */
enum { ADAPT_STEP_WITHIN = 0, ADAPT_STEP_ACROSS = 1, ADAPT_STEP_SPEAKER = 2 };

/* The task value the adaptation adds to every paramA of a user's search: adaptation-parameter
 * field 21 ("ADAPT_PARAM_A_OFFSET"), as continuous adaptation uses it. The speaker-verification
 * ignore list is the text of fields 3-4; the duration-weight offset is 0. */
#define ADAPT_DURATION_WEIGHT_OFFSET 0

/* The record handed to the progress callback. net (a dnn/cC, converted from a char net when
 * the model is one) is valid during the call only. */
typedef struct AdaptAmProgress {
  int32_t stage;          /* ADAPT_STEP_* of the last step */
  uint16_t percent;       /* steps done x 100 / steps; 100 when there are none */
  int32_t epoch;          /* speaker-net epochs done, else 0 */
  int32_t learnRate;      /* speaker-net learning rate x 8192, else 0 */
  int32_t displayed;      /* a decreasing figure for a progress display */
  const struct DnnCC* net;
} AdaptAmProgress;

/* Adapts the acoustic models of user `userIndex` (-1: every user) of task `taskIndex`.
 * modelType ADAPT_AM_ALL: every acoustic model, and the speaker net when the task has NNSV
 * parameters and an SV method; ADAPT_AM_SPEAKER_ONLY: the speaker net alone (27 without NNSV
 * parameters); another k >= 0: acoustic model k (9 when out of range). nnsvFraction in [0, 1)
 * scales the speaker-net epochs. 0, or 3, 4, 6, 9, 27, 32, 36 and the codes of the steps. */
int acousticModelAdapt(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int32_t modelType,
                       float nnsvFraction);

/* The user's search, names and acoustic-model record (memAlloc; free with acousticModelFree
 * and memFree), every search state with its own output, and the search state -> output map
 * (memAlloc, *outCount entries) the enrollment frames are trained through. */
int adaptSearchAndNets(AdaptObject* adapt, AdaptTask* task, int ownSearch, int nnsvFlag,
                       AdaptTriggerUserList* users, int32_t userIndex, struct SearchModel** outSearch,
                       struct Names** outNames, AdaptAcousticModel** outModel, int32_t** outMap,
                       uint32_t* outCount, int32_t svMethod);

/* Unit durations of `durationNames` (its units named as units of `names`) from the
 * phone segments of the user's enrollments: min x period x minFactor / 512 and max x period x
 * maxFactor / 512 ms. Factors with min > max, a negative or a zero max print the
 * invalid-factors text and change nothing (0). */
int modifyNamesDurations(AdaptObject* adapt, const AdaptTriggerUser* user, const struct Names* names,
                         struct Names* durationNames, float framePeriodMs, uint16_t minFactor, uint16_t maxFactor);
/* Minimum and maximum frames of each search model from the frames its states hold in the
 * user's enrollments, scaled by the factors and kept within 0 .. 255. */
int modifySearchDurations(AdaptObject* adapt, const AdaptTriggerUser* user, struct SearchModel* search,
                          uint16_t minFactor, uint16_t maxFactor);

/* Minimum and maximum frames of each search model from per-unit durations in frames
 * (minFrames / maxFrames, one per unit of `names`; negative: unknown), shared out over the
 * unit's states per phone and scaled by the factors. 3 for a NULL input or a model whose output
 * belongs to no unit. */
int modifyUserSearchDurations(AdaptObject* adapt, const int32_t* minFrames, const int32_t* maxFrames,
                              const struct Names* names, struct SearchModel* search, uint16_t minFactor,
                              uint16_t maxFactor);

/* Frees both nets of a record and zeroes it (the record itself is the caller's); 0. */
int acousticModelFree(AdaptObject* adapt, AdaptAcousticModel* model);
/* Frees a discriminative-net record with its net (the record too); NULL gives 0. */
int discrObFree(AdaptObject* adapt, AdaptDiscrObC* record);
/* A deep copy of an acoustic-model record in *out (memAlloc); 0 or 3. */
int cnnCCloneList(AdaptObject* adapt, const AdaptAcousticModel* model, AdaptAcousticModel** out);

#ifdef __cplusplus
}
#endif

#endif
