#ifndef WWE_ADAPT_PHONEREC_H
#define WWE_ADAPT_PHONEREC_H
/*
 * The phoneme recogniser: a free phone loop ("phonerec/const2") decoded frame by frame with a
 * pruned Viterbi search over linear state probabilities, renormalised every frame, then traced
 * back into a phone result and trimmed to the speech end points of the recording. It proposes
 * the pronunciation of a phrase a user enrolls.
 *
 * Back-pointers are indexes into a node pool that grows by 1024 nodes when full and is
 * mark-swept every frame, so memory follows the live paths, not the length of the audio.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct ResultSeglist;
struct CnnNet;
struct CnnC;
struct DnnNet;

typedef struct PhonerecNode {
  int32_t previous;   /* -1 none */
  int32_t frame;      /* -1 a free slot; bit 31 the sweep's mark */
  int16_t label;
  float probability;
} PhonerecNode;

/* "phonerec/var2": the recogniser state. */
typedef struct PhonerecVar {
  const PhonerecConst* model;
  const struct Names* names;  /* may be NULL: labels are then their own IDs, without texts */
  float threshold;
  int32_t frameCount;
  int32_t outputCount;        /* acoustic outputs: the net's, then the fillers */
  int32_t realCount;          /* of them from the net */
  int16_t* outputs;
  float* outputProbs;
  float* current;
  float* next;
  int32_t* backCurrent;
  int32_t* backNext;
  float* slotBest[2];
  int32_t* slotBack[2];
  int32_t* source;            /* the within-phone source of each state in this step, -1 none */
  PhonerecNode* pool;
  int32_t poolSize;
} PhonerecVar;

/* The speech end-point search of the finish step. */
typedef struct PhonerecEndpoints {
  float minDurationMs;
  float maxSpeechFraction;
  float minSnrDb;
  float popDb;
} PhonerecEndpoints;

/* 0 when every index of the model is in range for `outputCount` acoustic outputs, else 1. */
int phonerecCheck(const PhonerecConst* model, int32_t outputCount);
/* NULL for a model that does not hold together. The model and names must outlive it. */
PhonerecVar* phonerecNew(const PhonerecConst* model, const struct Names* names, float threshold);
void phonerecReset(PhonerecVar* rec);
void phonerecFree(PhonerecVar* rec);

/* One Viterbi step over the given probabilities of all acoustic outputs (outputCount). */
void phonerecStep(PhonerecVar* rec, const float* outputProbs);
/* Decodes `frames` rows through a char net or a deep net (int16 rows, else float rows);
 * fillers (may be NULL) gives one value per filler output. 0, or 1 when the net's outputs do
 * not match the recogniser's. */
int phonerecDecodeChar(PhonerecVar* rec, int frames, int16_t* const* rows, struct CnnNet* net,
                       const int16_t* fillers);
int phonerecDecodeDeep(PhonerecVar* rec, int frames, int16_t* const* rows, float* const* floatRows,
                       struct DnnNet* net, const int16_t* fillers);

/* The phone result of the best final state (a new one-level list owning its texts) and its
 * scores; the number of phones. */
int phonerecTraceBack(PhonerecVar* rec, struct ResultSeglist** phones, int32_t* score, int32_t* normScore);
/* Trace-back, then the phones trimmed to the speech end points of the samples; begin and end
 * receive the end-point samples. The number of phones. */
int phonerecFinish(PhonerecVar* rec, const int16_t* samples, int32_t count, int32_t rate, float periodMs,
                   const PhonerecEndpoints* endpoints, int dba, struct ResultSeglist** phones, int32_t* score,
                   int32_t* normScore, int32_t* begin, int32_t* end);

/* The pronunciation of a recording: features of its kind, decode, finish. 0, or 1 with a text on
 * standard output. On failure *phones stays NULL. */
int EstimateWordPronunChar(PhonerecVar* rec, AdaptFeatureOb* features, const struct CnnC* net,
                           const PhonerecEndpoints* endpoints, int32_t count, const int16_t* samples, int dba,
                           const int16_t* fillers, struct ResultSeglist** phones, int32_t* score, int32_t* normScore,
                           int32_t* begin, int32_t* end);
int EstimateWordPronunDeep(PhonerecVar* rec, AdaptFeatureOb* features, struct DnnNet* net,
                           const PhonerecEndpoints* endpoints, int32_t count, const int16_t* samples, int dba,
                           const int16_t* fillers, struct ResultSeglist** phones, int32_t* score, int32_t* normScore,
                           int32_t* begin, int32_t* end);

#ifdef __cplusplus
}
#endif

#endif
