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
 * Adapt_userObjectConvert*) unless a record is installed; a missing upgrade step in an
 * installed record fails with "user object conversion is not available". Combining the models
 * of several tasks goes through the glue's dfLoadAdaptedModel (wwe_adapt_glue.h).
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/wwe_adapt.h"
#include "wakeword/adapt/wwe_adapt_records.h"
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

/* Adds the adaptation layer's element types to every session and installs the library's
 * calls into the glue (adaptInstallGlue), once: 0, or 1. */
int wweAdaptElementsInstall(void);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_ELEMENTS_H */
