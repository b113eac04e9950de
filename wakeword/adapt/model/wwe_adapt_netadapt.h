#ifndef WWE_ADAPT_NETADAPT_H
#define WWE_ADAPT_NETADAPT_H
/*
 * Re-training of a trigger task's acoustic net (char net or int8 deep net) on a user's
 * enrollment frames. Within training uses the user's frames only; across training doubles the
 * output classes and trains the second copy on the other users' frames (and on the user's own
 * background pseudo-user), keeping only the first copy afterwards. The training set is balanced
 * per class by selection sampling, topped up with perturbed duplicates and shuffled; the
 * trainer runs on one thread, so the same inputs give the same net bit for bit.
 * Codes as in wwe_adapt.h, the texts recorded in the adaptation object. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct RanState;

enum { ADAPT_METHOD_ACROSS = 1, ADAPT_METHOD_WITHIN = 3 };

enum {
  ADAPT_ERROR_NO_ENROLLMENTS = 15,  /* the user has nothing to train on */
  ADAPT_ERROR_NO_GPU = 16,          /* the parameters ask for a GPU trainer */
  ADAPT_ERROR_ACROSS_USERS = 18,    /* across training with fewer than two users */
  ADAPT_ERROR_NO_SURROUNDING = 20,  /* surrounding data asked for but none found */
  ADAPT_ERROR_CLASS_WITHOUT_DATA = 22,
  ADAPT_ERROR_NO_THREADS = 38       /* the trainer needs threads it cannot start */
};

/* The name part that marks a user's background pseudo-user ("<user>:..background_data.."). */
#define ADAPT_BACKGROUND_USER_SUFFIX "..background_data.."

/* 0xffff stays 0xffff; a real state is its own output; an alias its base state when that is
 * real. Anything else prints its reason and gives 0xffff. */
uint16_t resolveModel(uint16_t state, const struct Names* names);

/* 1 when `candidate` is the background pseudo-user of `owner`: internal flag set and named
 * "<owner's name>:..background_data..". A real user with such a name is not one. */
int adaptIsBackgroundUserOf(const AdaptTriggerUser* candidate, const AdaptTriggerUser* owner);

/* 1 when a feature set holds the values and labels its counts promise and rows of `dimension`. */
int adaptFeatureSetReadable(const AdaptTriggerFeat* set, uint32_t dimension);

/* How the frames of an enrollment become training rows. */
typedef struct AdaptSampleSpec {
  const uint16_t* modelMap;      /* search state -> acoustic output, mapCount entries */
  uint32_t mapCount;
  uint32_t classSpace;           /* O within, 2 O across */
  uint32_t stateLimit;           /* the names object's state count: larger outputs are not used */
  const uint8_t* excluded;       /* per output below classSpace: 1 = not trained (may be NULL) */
  uint16_t surrounding;          /* an output trained even when excluded; 0xffff none */
  uint32_t noiseCount;           /* the resolved noise index list */
  const int32_t* noiseIndexes;
  uint32_t reverbCount;          /* one record per list entry; NULL reverbs: no reverb */
  const AdaptNoisyIdxReverb* reverbs;
  int32_t targetUser;            /* the user being adapted (for traces) */
} AdaptSampleSpec;

/* The training buffer, filled class by class: class k owns rows first[k] .. first[k + 1] - 1
 * (the last class up to rowCount). */
typedef struct AdaptSampleBuffer {
  uint32_t rowCount;
  uint32_t dimension;
  float* values;                 /* rowCount x dimension, features / 4096 */
  uint16_t* labels;              /* rowCount class labels */
  uint32_t classCount;
  const uint16_t* classes;       /* the class list (values below classSpace) */
  uint32_t* first;               /* first row of each class */
  uint32_t* wanted;              /* rows still wanted per class */
  uint32_t* available;           /* frames still to come per class */
  uint32_t* next;                /* next free row per class */
} AdaptSampleBuffer;

/* Adds the frames of every enrollment of `user` with selection sampling: a frame of class k is
 * taken with probability wanted[k] / available[k] (available then drops by one), so exactly
 * min(wanted, available) frames of a class are taken, every subset equally likely. ownData: the
 * frames are labelled through the model map (the target user and its background data); else
 * their phone index is the output. classOffset is added to the output (O for other speakers in
 * across training). With reverbs each frame reads the feature set pickNoiseIndex chooses. 0, 3
 * (a state beyond the map), 6, 9 (noise index, class or row out of range, counts that disagree
 * with sizes) or 19 (a feature dimension other than the buffer's). */
int addTrainingSamples(AdaptObject* adapt, const AdaptSampleSpec* spec, const AdaptTriggerUser* user,
                       int32_t userIndex, int ownData, uint32_t classOffset, AdaptSampleBuffer* buffer,
                       struct RanState* generator);

/* Fills the rows each class still wants with copies of rows it collected (chosen at random),
 * every feature multiplied by 1 + (2u - 1) randFactor with a fresh uniform u in [0, 1): with
 * randFactor 0 the copies are exact. 0, 6, 9 (rows beyond the class) or 22 (a class that
 * collected nothing). */
int topUpTrainingRows(AdaptObject* adapt, AdaptSampleBuffer* buffer, float randFactor, struct RanState* generator);

/* Re-trains `model` on the enrollments of user `userIndex` of `users` and stores the result in
 * that user's acoustic-model slot `slot` (the previous net freed); method ADAPT_METHOD_WITHIN
 * or ADAPT_METHOD_ACROSS. The model map gives the output of each search state that the
 * enrollment frames carry. The user's kept lists receive the class list and the frames
 * available per class. With no class left to train, the slot gets a copy of `model` and 0 is
 * returned. On failure the slot keeps its net. `model` may be the slot itself. */
int nnetAdapt(AdaptObject* adapt, const AdaptAcousticModel* model, const struct Names* names, int method,
              const AdaptParamsTrig* params, int32_t userIndex, AdaptTriggerUserList* users, uint32_t slot,
              const uint16_t* modelMap, uint32_t mapCount);

#ifdef __cplusplus
}
#endif

#endif
