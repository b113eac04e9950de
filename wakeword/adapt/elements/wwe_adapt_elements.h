#ifndef WWE_ADAPT_ELEMENTS_H
#define WWE_ADAPT_ELEMENTS_H
/*
 * Element types of the adaptation layer: "adapt-enroll" (b51da) turns recordings of a user
 * into an adapted phrase-spot model. wweAdaptElementsInstall makes the type known to every
 * session.
 *
 * The element reaches the model calls of the adaptation library (adapting a task's users,
 * a user's output model and its release) and the upgrades of stored user objects through
 * AdaptEnrollCalls: the library's own (Adapt_modelAdapt, Adapt_modelGet, Adapt_modelDestroy,
 * Adapt_userObjectConvert*, Adapt_enrollmentSpotGain) unless a record is installed; a missing upgrade step in an
 * installed record fails with "user object conversion is not available". Combining the models
 * of several tasks goes through the glue's dfLoadAdaptedModel (wwe_adapt_glue.h).
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_rc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AdaptEnrollCalls {
  /* Adapts the models of `task` (user NULL: every user that has enrollments), mode -1. */
  int (*adapt)(AdaptObject* adapt, const char* task, const char* user, int32_t mode, double accuracy);
  /* The output model of a user of `task` in *model (the caller frees it with destroy). */
  int (*get)(AdaptObject* adapt, const char* task, const char* user, void** model);
  int (*destroy)(AdaptObject* adapt, void* model);
  /* convertUsers[n - 1] takes a version-n user object's data to version n + 1 (new data the
   * caller frees through the next version's definition, or NULL with the text in the object);
   * an entry may be NULL. */
  void* (*convertUsers[5])(AdaptObject* adapt, const void* users);
  /* How the task's and the user's adapted net spot the user's own enrollments; NULL: not
   * measured, every adapted user is kept. */
  int (*spotGain)(AdaptObject* adapt, const char* task, const char* user, AdaptSpotGain* out);
} AdaptEnrollCalls;

/* Installs the calls (NULL: the library's own); the record must outlive
 * its use. Returns the previous record (NULL for the defaults). */
const AdaptEnrollCalls* adaptEnrollSetCalls(const AdaptEnrollCalls* calls);

/* The reason of a failed check record item: among the checks 0-11 that did not pass, the
 * one with the largest |(value - threshold) / threshold| (threshold 0 counts as 1), a later
 * one replacing an earlier one only when strictly larger, and check 4 never replacing a
 * failed check 0. 0 when no failed check deviates. */
int adaptEnrollChooseReason(const AdaptEnrollmentCheckEnroll* item);

/* Registers "adapt-enroll" (code "b51da"). */
WweRC b51da(void);

/* --- "spotfilter-adapt" (w541v): continuous adaptation of a fixed-phrase spotter ------------
 * The element reaches continuous adaptation, the model adaptation and the pipeline update
 * through SpotfilterAdaptCalls: the library's own unless a record is installed. Output arrays
 * (scores, names and each name) are engine heap blocks the element frees with memFree; CA
 * data from saveData is freed with its container definition. An entry the library does not
 * provide fails with "continuous adaptation is not available".
 *
 * The spotting bin's model must give the element, beside the decoder, two history buffers:
 * ".arb" of the 16-bit audio and ".frb" of the frames the task's PCA model is built over (the
 * feature object of its configuration: for a filter bank, the filter-bank frames themselves,
 * ahead of any context window). A spot's frames in ".frb" are the PCA model's features of its
 * audio in ".arb", frame for frame, so that a speaker is decided on what adaptation learns
 * from. The decoder's segments end one frame past their last frame; the library is handed
 * each segment's last frame (for the decision and for adaptation alike). */
struct ResultSeglist;
struct DataFlowDecoderResult;
typedef struct SpotfilterAdaptCalls {
  /* Offers a spot (its phone alignment, frames relative to the wave, and its audio) to the
   * continuous adaptation of `task`. */
  int (*accumulate)(AdaptObject* adapt, const char* task, const char* user, int32_t recordingId, int32_t snr,
                    int32_t nnsv0, const struct ResultSeglist* alignment, const CntrWave* wave, int32_t* status,
                    int32_t* cluster, int32_t* changed);
  /* Scores a spot's feature rows against the known speakers: *count entries, highest first. */
  int (*decide)(int32_t snr, int32_t nnsv0, uint32_t frameCount, uint32_t dimension, const int16_t* const* rows,
                const struct DataFlowDecoderResult* result, const AdaptContAdaptDecide* decide, int32_t threshold,
                int32_t* count, int32_t** scores, char*** names, int32_t* decision);
  /* The continuous-adaptation users of `task` in list order (names may be NULL); when
   * recordingCounts and recordingIds are given, each user's recording IDs too (arrays of
   * *count entries, ids[k] holding counts[k] IDs). */
  int (*info)(AdaptObject* adapt, const char* task, int32_t* count, char*** names, uint32_t** recordingCounts,
              int32_t*** recordingIds);
  int (*saveData)(AdaptObject* adapt, const char* task, AdaptContAdapt** data);
  int (*loadData)(AdaptObject* adapt, const char* task, const AdaptContAdapt* data);
  int (*adapt)(AdaptObject* adapt, const char* task, const char* user, int32_t mode, double value);
  /* Writes the adapted model of the tasks into `bin` (dfLoadAdaptedModel). */
  int (*loadModel)(DataFlow* element, DataFlow* bin, AdaptObject* adapt, uint32_t count, const char* const* tasks,
                   int scope);
} SpotfilterAdaptCalls;

/* Installs the calls (NULL: the library's own); the record must outlive its use. Returns the
 * previous record (NULL for the defaults). */
const SpotfilterAdaptCalls* spotfilterAdaptSetCalls(const SpotfilterAdaptCalls* calls);
/* The library's own calls (for a record that wraps some of them). */
const SpotfilterAdaptCalls* spotfilterAdaptLibraryCalls(void);

/* Registers "spotfilter-adapt" (code "w541v"). */
WweRC w541v(void);

/* Adds the adaptation layer's element types to every session and installs the library's
 * calls into the glue (adaptInstallGlue), once: 0, or 1. */
int wweAdaptElementsInstall(void);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_ELEMENTS_H */
