#ifndef WWE_ADAPT_FEATURES_H
#define WWE_ADAPT_FEATURES_H
/*
 * The feature object of an adaptation recogniser: made from a stored feature configuration
 * ("adapt/adaptFeatureObC5") it computes the frames of a whole recording with the kind the
 * configuration names (IMFCCDD, float or integer PMVDR, filter bank, modfeature), and gives
 * the identity CRC that tasks store to notice a changed front end.
 *
 * Feature matrices come back as one memAlloc block with the row pointers first (memFree it);
 * log energies as a memAlloc array. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ModfeatureOb;
struct FcontextOb;

enum {
  ADAPT_FEATURES_NONE = 0,
  ADAPT_FEATURES_IMFCCDD = 1,
  ADAPT_FEATURES_FPMVDR = 2,
  ADAPT_FEATURES_PMVDR = 3,
  ADAPT_FEATURES_FBANK = 4,
  ADAPT_FEATURES_MODFEATURE = 5
};

/* A new feature object (memAlloc) over `config`, which must outlive it. Kind 0 with "can't
 * determine feature type" when no kind is usable; NULL for a missing configuration. */
AdaptFeatureOb* createRecog(AdaptObject* adapt, const AdaptFeatureObC* config);
/* The frames of `count` samples: 0, or 2 (passes on modfeature), 3, 4 or 6 with a text. */
int adaptSpeech_getFeats(AdaptObject* adapt, AdaptFeatureOb* features, int passes, const int16_t* samples,
                         int count, int16_t*** frames, int* frameCount, int* dimension, int16_t** logEnergy,
                         int useContext);
int adaptModfeatureGetFeats(AdaptObject* adapt, struct ModfeatureOb* modfeature, struct FcontextOb* context,
                            int passes, const int16_t* samples, int count, int16_t*** frames, int* frameCount,
                            int* dimension, int16_t** logEnergy, int useContext);
/* Frees the objects inside `features` and clears its counts and kind (the record is the
 * caller's). */
int destoryFeatureOb(AdaptObject* adapt, AdaptFeatureOb* features);
/* Frees every configuration of `config` and the record. */
int destoryFeatureObC(AdaptObject* adapt, AdaptFeatureObC* config);

/* The feature identity fed into *crc (polynomial 0xdeadbeef, 16 bits a step): 0, or 6. */
int featureConfigCrc(const AdaptFeatureObC* config, uint32_t* crc);
int featureObCrc(const AdaptFeatureOb* features, uint32_t* crc);

#ifdef __cplusplus
}
#endif

#endif
