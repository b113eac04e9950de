#ifndef WWE_ADAPT_API_H
#define WWE_ADAPT_API_H
/*
 * The public calls on the users and enrollments of a task: users added, renamed, removed,
 * saved into a user object and loaded back, listed; enrollments added, removed, listed and
 * checked, and the quick check of a bare recording.
 *
 * Each call finds its task by name (adaptTaskFind, whose code it returns unchanged), accepts
 * only TRIG tasks (code 4), needs the task's one user list (6 without, 27 for another count)
 * and finds a named user (7). Codes and texts as in wwe_adapt.h; traces at verbosity above 2.
 * Everything handed out is memAlloc memory, freed as each call says.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enrollment input of a task type (ADAPT_TASK_TRIG: a TRIG input). */
typedef struct AdaptEnrollParamSet {
  int32_t type;
  AdaptTriggerEnrollInput* input;
} AdaptEnrollParamSet;

/* The enrollment checks of a task type (ADAPT_TASK_TRIG: a TRIG check record). */
typedef struct AdaptCheckResult {
  int32_t type;
  AdaptEnrollmentCheck* check;
} AdaptCheckResult;

/* Adds user `userName` (used 1, internal flag 0). */
int Adapt_userAdd(AdaptObject* adapt, const char* taskName, const char* userName);
/* Renames a user; an unknown old name gives 7. */
int Adapt_userRename(AdaptObject* adapt, const char* taskName, const char* oldName, const char* newName);
/* Removes the named user, or every user when userName is NULL. */
int Adapt_userDestroy(AdaptObject* adapt, const char* taskName, const char* userName);
/* Copies of the named user (NULL: every user) into a new user object in *out (NULL on
 * failure), freed through the "adapt/adaptUser6" definition. */
int Adapt_userSaveIntoObject(AdaptObject* adapt, const char* taskName, const char* userName, AdaptUsers** out);
/* Adds the stored users to the task; each must carry the task's CRC (else 5). */
int Adapt_userLoad(AdaptObject* adapt, const char* taskName, const AdaptUsers* users);
/* The users added through this API or by continuous adaptation, in list order: *count names
 * (each and the array memFree'd by the caller) and their enrollment counts; 0 and NULLs when
 * there are none, also on failure. */
int Adapt_userInfo(AdaptObject* adapt, const char* taskName, int32_t* count, char*** names,
                   uint16_t** enrollmentCounts);

/* Adds a recording to a user; the input's ID receives the new enrollment ID. A failed add
 * still consumes its ID and leaves the user's enrollments as they were. */
int Adapt_enrollmentAdd(AdaptObject* adapt, const char* taskName, const char* userName, AdaptEnrollParamSet* params);
/* Removes enrollment `id` of a user; a negative ID gives 9 before anything is looked up. */
int Adapt_enrollmentRemove(AdaptObject* adapt, const char* taskName, const char* userName, int32_t id);
/* A new list of a user's enrollments in *out (NULL on failure); adaptEnrollmentInfoFree. */
int Adapt_enrollmentInfo(AdaptObject* adapt, const char* taskName, const char* userName, AdaptEnrollInfoList** out);
/* The checks of every enrollment of a user in *out (NULL on failure or when the user has no
 * enrollments); adaptCheckResultFree. */
int Adapt_enrollmentCheck(AdaptObject* adapt, const char* taskName, const char* userName, AdaptCheckResult** out);
/* The quick check of one recording (nothing is kept); `quickCheck` selects the level as for
 * enrollmentQuickCheckTrigger. */
int Adapt_enrollmentQuickCheck(AdaptObject* adapt, const char* taskName, const int16_t* samples, uint32_t count,
                               uint32_t sampleRate, int32_t quickCheck, AdaptCheckResult** out);

/* How the task's net and the user's adapted net spot the user's own enrollments, and how each
 * take kept back from an adaptation on the others fares (enrollmentSpotGain; enrollmentSpotVerdict
 * judges the result); *out is cleared first. Those adaptations leave the user as it was. */
int Adapt_enrollmentSpotGain(AdaptObject* adapt, const char* taskName, const char* userName, AdaptSpotGain* out);

/* The lookup the model calls share: the entry index of task `taskName` into *taskIndex and,
 * when `userName` is given, the index of that user in the task's one user list into *userIndex
 * (-1 without a name: the task's own model). *continuous (may be NULL) is set for a task of
 * continuous adaptation (recogniser type 5 with its data), whose model has no user: the name is
 * then not looked up. 6 for a NULL object (no text) or task name, or a missing user list; 27 for
 * another count of user lists; 7 for an unknown user; adaptTaskFind's codes. */
int adaptModelTarget(AdaptObject* adapt, const char* taskName, const char* userName, int32_t* taskIndex,
                     int32_t* userIndex, int* continuous);

/* Free what the calls above hand out; NULL is accepted (0). */
int adaptEnrollmentInfoFree(AdaptEnrollInfoList* list);
int adaptCheckResultFree(AdaptObject* adapt, AdaptCheckResult* result);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_API_H */
