#ifndef WWE_ADAPT_NOISE_INDEX_H
#define WWE_ADAPT_NOISE_INDEX_H
/*
 * Which feature sets of an enrollment a training pass reads: the noise index list of a task's
 * parameters resolved against an enrollment (set 0 is the clean recording, 1 and up its noisy
 * copies), and the per-frame random replacement of a listed index by a reverberated copy.
 * Codes as in wwe_adapt.h, the texts recorded in the adaptation object. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RanState;

enum {
  ADAPT_ERROR_NO_NOISY_COPIES = 14 /* every noisy copy asked for, the enrollment has none */
};

/* The special first entries of a noise index list. */
#define ADAPT_NOISE_ALL_NOISY (-1) /* every noisy copy: 1 .. featureSetCount - 1 */
#define ADAPT_NOISE_ALL_SETS (-2)  /* every feature set: 0 .. featureSetCount - 1 */

/* Resolves `list` (count entries) for an enrollment with featureSetCount feature sets into
 * *outList (memAlloc, NULL when empty; the caller frees) and *outCount:
 *  - a non-negative first entry: the list as given (a later negative entry: code 9);
 *  - first entry -1: 1 .. featureSetCount - 1 (code 14 with fewer than 2 sets);
 *  - first entry -2: 0 .. featureSetCount - 1;
 *  - any other negative first entry: empty;
 *  - no entries: the noisy copies, none with fewer than 2 sets.
 * Indexes are not checked against featureSetCount here: the caller checks every enrollment. */
int noiseIndexList(AdaptObject* adapt, uint32_t count, const int32_t* list, uint32_t featureSetCount,
                   uint32_t* outCount, int32_t** outList);

/* The feature set to read for entry `row` of a resolved list. When the reverb table (one
 * record per list entry, reverbCount of them; may be NULL) has a non-empty record for the row,
 * r = a draw of `generator` scaled to [0, 1000): r below the first lower bound keeps the
 * listed index, else the first record entry with lower <= r < upper gives its replacement
 * (none matching keeps the index). Without a record nothing is drawn. An index outside
 * 0 .. featureSetCount - 1 gives code 9 and leaves *out alone; a row beyond the list, code 9. */
int pickNoiseIndex(AdaptObject* adapt, uint32_t listCount, const int32_t* list, uint32_t row, uint32_t reverbCount,
                   const AdaptNoisyIdxReverb* reverbs, struct RanState* generator, uint32_t featureSetCount,
                   int32_t* out);

#ifdef __cplusplus
}
#endif

#endif
