#ifndef WWE_NETS_H
#define WWE_NETS_H
/*
 * Reshaping and retraining of acoustic nets for adaptation: the float form of the three-layer
 * char net with its per-sample trainer and the quantiser back to "nn/cnnC", and the structure
 * operations on deep nets and char nets (lower and duplicate classes, compatibility,
 * concatenation, zeroed features, pruning to a smaller names object). Plain C with C linkage.
 *
 * OWNERSHIP
 *   Every operation works on a copy and returns a new structure (or a new owning DnnNet) that
 *   the caller frees; only dnnZeroFeat and cnnFTrain change their argument in place.
 *
 * REFUSALS
 *   Aligned int8 nets (DNN_KIND_ALIGNED_C) are refused with a line on standard error; an
 *   operation that returns a net then returns NULL, one that returns a code -1.
 */

#include <stdint.h>

#include "wakeword/frontend/wwe_dnn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------- */
/* Float three-layer nets and their training                                           */
/* ---------------------------------------------------------------------------------- */

/* The float twin of CnnC: s1 hidden rows of s0 weights, then s2 output rows of s1. */
typedef struct CnnF {
  uint16_t sizes[3];
  uint16_t tableSize;   /* copied from the char net, not used */
  uint32_t weightCount; /* s1 * s0 + s2 * s1 */
  float* weights;
} CnnF;

typedef struct CnnFNet CnnFNet;

/* Training samples, built by the caller. Frames hold s0 - 1 values in Q12. */
typedef struct CnnTrainSet {
  int32_t sampleCount;
  const int32_t* const* frames;
  const int16_t* labels;
  float* classWeights; /* s2 values, allocated by classWeights(); owned by the set */
} CnnTrainSet;

typedef struct CnnFTrainState CnnFTrainState;

/* kind 0: every 2000th sample of an epoch (value = the sample index); kind 1: end of an
 * epoch; kind 2: right after it, where 0 stops training. Value is 0 for kinds 1 and 2. */
typedef int (*CnnFTrainCallback)(CnnFTrainState* state, int kind, uint32_t value);

struct CnnFTrainState {
  CnnFNet* net;
  int16_t active; /* 1 while training runs */
  void* user;
  CnnFTrainCallback callback;
  float errorSum; /* cross entropy of the epoch so far */
  uint16_t epoch;
  uint32_t sampleIndex;
  uint32_t sampleCount;
  const CnnTrainSet* set;
};

/* Each weight becomes scale / 65024 * w8. NULL for a net whose counts disagree. */
CnnF* cnnCToFloat(const CnnC* net);
void cnnFFree(CnnF* net);
CnnFNet* cnnFInit(const CnnF* net);
void cnnFRelease(CnnFNet* net);
/* Forward pass of a trained net (all units, no dropout): output = s2 probabilities. */
void cnnFThink(CnnFNet* net, const float* input, float* output);

/* Per-sample SGD with sigmoid units and cross entropy. keep: share of hidden units kept
 * (0 keeps all); mask: s2 bytes of outputs trained when pairHalf is 0 (NULL: all);
 * pairHalf H: train only the label and its partner (L + H or L - H). Returns the epochs run,
 * or -1 for unusable arguments (NULL net or set, labels outside the outputs are skipped). */
int16_t cnnFTrain(CnnF* net, uint32_t epochs, CnnTrainSet* set, void* user, float rate,
                  float rateFactor, float keep, CnnFTrainCallback callback, const uint8_t* mask,
                  uint32_t pairHalf, int trainHidden, int noClassWeights);

/* Allocates set->classWeights (s2) and returns the number of labels below s2. A class of
 * count c_k weighs (s2 - 1) * c_k / (sum - c_k); an empty class, or one holding every
 * sample, weighs 1. */
uint32_t classWeights(CnnTrainSet* set, const CnnF* net);

/* The char net of a float net: fresh tables and per-row int8 quantisation. */
CnnC* cnnFToCnnC(const CnnF* net);

#ifdef __cplusplus
}
#endif

#endif /* WWE_NETS_H */
