#ifndef WWE_ADAPT_CHECKS_H
#define WWE_ADAPT_CHECKS_H
/*
 * Enrollment checks of a trigger task: per enrollment of a user, twelve pass/fail records
 * (loudness, spread, silence around and inside the phrase, SNR, recognition, clipping, vowel
 * length, repetitions, spot score) against the task's thresholds, the quality of the phrase
 * itself, the optional check net that may overrule them, and the quick check of one bare
 * recording.
 *
 * A check record stores value = trunc(measured x B + 0.5) with the threshold A / B (the
 * task's two threshold lists), so value / B and A / B are the measure and the threshold in
 * the check's unit. A failed check is not an error: the result comes back either way; a
 * result is never returned on error. Results are freed with enrollmentCheckFree.
 * Plain C with C linkage; texts go to the adaptation object.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Check positions in a result entry (the element's result settings use the same order). */
enum {
  ADAPT_CHECK_ENERGY_MIN = 0,
  ADAPT_CHECK_ENERGY_STDDEV = 1,
  ADAPT_CHECK_SILENCE_BEGIN = 2,
  ADAPT_CHECK_SILENCE_END = 3,
  ADAPT_CHECK_SNR = 4,
  ADAPT_CHECK_REC_VARIANCE = 5,
  ADAPT_CHECK_POOR_REC_LIMIT = 6,
  ADAPT_CHECK_CLIPPING = 7,
  ADAPT_CHECK_VOWEL_DURATION = 8,
  ADAPT_CHECK_REPETITION = 9,
  ADAPT_CHECK_SILENCE_IN_PHRASE = 10,
  ADAPT_CHECK_SPOT = 11,
  ADAPT_CHECK_COUNT = 12
};

/* Statistics flags (field 25). kStatsChecked is also what continuous adaptation sets on the
 * enrollments of the users it makes, so that they pass the "checked" gate of adaptation. */
enum { kStatsChecked = 1, kStatsInContext = 2 };

/* Levels: 0 full; 1 no recognition pass; 2 also no in-phrase silence search; 3 also no SNR
 * or silence around the phrase; 4 everything passes unmeasured. */
enum { ADAPT_CHECK_LEVEL_FULL = 0, ADAPT_CHECK_LEVEL_ALL_PASS = 4 };

/* The in-phrase silence search found no room to search (energy end within 75 ms). */
enum { ADAPT_ERROR_NO_GAP_SEARCH = 31 };

/* The UDT recognition pass of a full check: the best pronunciation over the enrollments and
 * the alignment of enrollments recorded in context. enrollmentCheckTrigger uses the library's
 * own; tests and tools may hand in others. */
typedef struct AdaptUdtRecognition {
  int (*findBP)(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int includeContext);
  int (*processEnrollInContext)(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user);
} AdaptUdtRecognition;

/* Adds one recording to an enrollment entry (the enrollment pipeline). */
typedef int (*AdaptAddEnrollmentFn)(AdaptObject* adapt, int32_t taskType, AdaptTask* task, AdaptRecog* recog,
                                    AdaptTriggerEnrollSettings* settings, AdaptTriggerEnrollInput* input,
                                    AdaptTriggerEnrollData* entry);

/* Checks every enrollment of `user` at `level` into a new *result. 0 (also when checks fail
 * and, with *result NULL, for a user without enrollments), 6 missing pointers or data, 4 no
 * feature object, 3 the SNR estimator or the check net failed, 9 a phone beyond the names. */
int enrollmentCheckTrigger(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int32_t level,
                           AdaptEnrollmentCheck** result);
int enrollmentCheckTriggerWith(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int32_t level,
                               const AdaptUdtRecognition* recognition, AdaptEnrollmentCheck** result);

/* Checks one recording without keeping it: it is enrolled into a temporary user (no noisy
 * copies, energy end points as the phrase for UDT tasks) and checked at level quickCheck + 1.
 * 6 missing pointers, 9 rate 0 or quickCheck below 0, 3 no feature object, 2 a rate below the
 * task's (a higher one is converted). */
int enrollmentQuickCheckTrigger(AdaptObject* adapt, AdaptTask* task, const int16_t* samples, uint32_t count,
                                uint32_t sampleRate, int32_t quickCheck, AdaptEnrollmentCheck** result);
int enrollmentQuickCheckTriggerWith(AdaptObject* adapt, AdaptTask* task, const int16_t* samples, uint32_t count,
                                    uint32_t sampleRate, int32_t quickCheck, AdaptAddEnrollmentFn addEnrollment,
                                    AdaptEnrollmentCheck** result);

/* How spotting of a user's own enrollments changes with adaptation: each enrollment's clean
 * frames go through the task's search under the task's net and under the user's adapted net.
 * A take counts as spotted when its best duration score is 0 or more, the level at which a
 * running search reports it. Measured only for a task with a search of its own (EFT) and a user
 * with an adapted net. Those takes are the very ones the net was adapted on, so they tell a
 * voice the model cannot be taught to spot; how new takes fare is told by takes kept back: with
 * two or more enrollments each is left out in turn of another adaptation of the acoustic models
 * on the others (the user's adapted parts are kept aside meanwhile and put back after, the
 * progress callback not called), and spotted under the task's net and under that net. */
typedef struct AdaptSpotGain {
  int measured;                        /* 0: not an EFT task, no adapted net or no frames */
  uint32_t enrollments;                /* enrollments with frames */
  uint32_t baseSpotted, adaptedSpotted; /* of those, spotted by the task's and the user's net */
  uint32_t compared;                   /* enrollments both nets found the phrase in */
  double baseMean, adaptedMean;        /* their mean best duration scores */
  uint32_t heldBack;                   /* takes kept back in turn (0: none) */
  uint32_t heldBaseSpotted, heldAdaptedSpotted; /* of those, spotted by the task's net, by the net without each */
  double heldBaseScore, heldAdaptedScore;       /* their mean best duration scores (-1024: not found) */
} AdaptSpotGain;

/* What enrollment makes of an adapted user by its gain: kept; turned away (reason "spot")
 * because the adapted net still misses one of its takes, because it spots them no better than
 * the task's net (no more spotted, mean score no higher), or because the nets adapted without
 * each kept-back take spot those takes worse than the task's net (fewer spotted, or a lower mean
 * score).
 * Nothing measured: kept. */
enum {
  ADAPT_SPOT_KEPT = 0,
  ADAPT_SPOT_STILL_MISSED = 1,
  ADAPT_SPOT_NO_GAIN = 2,
  ADAPT_SPOT_HELD_BACK_WORSE = 3
};
int enrollmentSpotVerdict(const AdaptSpotGain* gain);

/* 0 (also when nothing could be measured), 6 missing pointers, the recognition's codes. */
int enrollmentSpotGain(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, AdaptSpotGain* out);

/* Frees a check result; NULL is accepted. */
void enrollmentCheckFree(AdaptEnrollmentCheck* result);

/* The phrase's quality in Q12 from its pronunciation (phones, distinct vowels, syllables) and
 * the user's average phrase duration; 0 for an empty pronunciation. */
int phraseQuality(AdaptObject* adapt, float framePeriodMs, const AdaptTask* task, const AdaptTriggerUser* user,
                  const char* pronunciation, uint16_t* quality);

/* The deepest pause inside the phrase of the clean feature set: its span in ms, its depth
 * against the speech around it (gapSpeechSnr, dB) and its level over the background
 * (gapSilSnr, dB; 0 when no pause of 180 ms or more was found). 0, 31 (no room to search),
 * 6 missing pointers or frames. */
int findSilence(AdaptObject* adapt, int featureType, const AdaptTriggerEnrollData* enrollment, int32_t* gapBeginMs,
                float framePeriodMs, int32_t* gapEndMs, float* gapSpeechSnr, float* gapSilSnr,
                AdaptFeatureOb* features);

/* A feature kind's per-frame energy value in dB, x 4096 (0 for unknown kinds). */
int32_t frameEnergyDb(int16_t value, int featureType, AdaptFeatureOb* features);

/* The check net of the task, when the phrase quality or a check failed: a first output above
 * the second makes every check pass and the quality 4096. 0, or 3 for a net whose inputs do
 * not match its feature entries. */
int enrollCheckModel(AdaptObject* adapt, const AdaptTask* task, const AdaptTriggerUser* user,
                     AdaptEnrollmentCheck* result);

/* Whether `name` (up to a ':') is one of the space-separated names of `list` (listLength
 * bytes at most). No list with length 0 is an empty list; 6 for other missing pointers. */
int isInList(AdaptObject* adapt, const char* list, uint32_t listLength, const char* name, int* found);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_CHECKS_H */
