#ifndef WWE_QUALIFY_H
#define WWE_QUALIFY_H
/*
 * Post-qualification filters of the phrase-spot chain: "spotprobfilter-nnpq" (the integer PQ
 * model over the acoustic outputs) and "spotfilter-nnpq" (a float net over the spot's own
 * features). They sit above the nets library, hence their own installation step.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the search layer, the PQ model definitions and the two filter types. Idempotent;
 * 0, or 1 when refused. */
int wweQualifyInstall(void);

/* The feature vector of "spotfilter-nnpq" before standardisation, for one phone level: the
 * eleven summary values of its segments (scores u = score / 32, durations d = 15 x frames).
 * 0, or 1 for a level without segments (nothing written). */
struct ResultSeglist;
int nnpqPhoneFeatures(const struct ResultSeglist* phones, double out[11]);

/* A feature as the net reads it: (f - mu) x 2048 / sigma as int16 (saturated); 0 for a
 * deviation of 0 or less and for a value that is no number. */
int16_t nnpqStandardise(float f, float mu, float sigma);

#ifdef __cplusplus
}
#endif

#endif /* WWE_QUALIFY_H */
