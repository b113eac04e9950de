#ifndef WWE_ADAPT_BACKGROUND_H
#define WWE_ADAPT_BACKGROUND_H
/*
 * Background data for across training: banks of other speakers' feature vectors grouped by
 * acoustic class and phone context ("adapt/adaptBackgroundData1", shared data of type 0), the
 * search for examples of a class in its context (triphone, then diphone, then monophone), and
 * the dealing of the examples of every state of a search into a background pseudo-user's
 * enrollments. Codes as in wwe_adapt.h, the texts recorded in the adaptation object.
 * Plain C with C linkage.
 *
 * SAFETY
 *   A record comes from a stored task: every group, example and vector index is checked against
 *   its count before it is followed (code 9 with the reason), and vectors shorter than the
 *   feature dimension are refused.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct SearchModel;

/* A deep copy (memAlloc; free with backgroundDataFree), NULL for NULL. */
AdaptBackgroundData* backgroundDataCopy(const AdaptBackgroundData* data);
/* Frees every array and vector and the record; NULL is accepted. */
void backgroundDataFree(AdaptBackgroundData* data);

/* Up to `wanted` examples of class `centre` between classes `left` and `right` (-1: phrase
 * start or end) from the listed shared background sets, triphone matches first, then diphone
 * (unless a set skips them), then any context; with a negative context the triphone pass is
 * skipped. A set searches its own class for the centre (its class map) and has none of its
 * excluded classes. The vectors of the examples found, `dimension` values each, go to
 * *outValues (memAlloc, row r at r x dimension; NULL when none) with their count; begins[k] is
 * the first row of example k, -1 past the last found (`wanted` entries). 0, 5 (not background
 * data), 6, 9 (an index out of range, inconsistent data, an example found with wanted 0). */
int findBackgroundData(AdaptObject* adapt, uint32_t dimension, uint32_t backgroundCount, const int32_t* backgroundIndexes,
                       int32_t sharedCount, AdaptSharedData* shared, int32_t centre, int32_t left, int32_t right,
                       uint32_t wanted, int16_t** outValues, uint32_t* outVectorCount, uint32_t* outDimension,
                       int32_t* begins);

/* Appends `wanted` enrollments (one feature set of `dimension` each) to the pseudo-user and
 * deals into them, round robin, the background examples of every (left, centre, right) class
 * triplet of the search's states; each frame is labelled with the centre class (phone index)
 * and the search state (state index). wanted <= 0 and a missing search add nothing (0); a
 * missing names object gives 6. Enrollments appended before a failure stay. */
int addTriggerBackgroundData(AdaptObject* adapt, const struct SearchModel* search, const struct Names* names,
                             uint32_t dimension, AdaptTriggerUser* pseudoUser, uint32_t backgroundCount,
                             const int32_t* backgroundIndexes, int32_t sharedCount, AdaptSharedData* shared,
                             int32_t wanted);

/* Builds the background pseudo-user ("<user>:..background_data..", internal flag 1) of user
 * `userIndex` of task `taskIndex` for acoustic model `modelIndex` (whose reverb table is given):
 * silence frames from the user's enrollments (more than 4 frames outside the phrase) and frames
 * of the task's noise features, as many as the model's silence and noise percentages of
 * sampPerCat across, labelled as every phrase state; then background examples of every state
 * in its context for the rest of sampPerCat across (none when silence and noise fill it). A
 * user that is not in use or is itself internal gets nothing (0). Codes: 4, 5, 6, 8 (the
 * pseudo-user exists), 9, 27 and those of the word search and of the example search. */
int addBackgroundData(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int32_t modelIndex,
                      uint32_t reverbCount, const AdaptNoisyIdxReverb* reverbs);

/* The (left, centre, right, state) triplets of a search, states from the last down, left
 * context outer: the building block of addTriggerBackgroundData, for tests and traces. Each
 * triplet is 4 int32 values in *out (memAlloc; NULL when none), their number in *count. */
int backgroundTriplets(const struct SearchModel* search, int32_t** out, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
