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

/* ---------------------------------------------------------------------------------- */
/* Structure operations on deep nets (int8, float and int16 forms)                     */
/* ---------------------------------------------------------------------------------- */

struct Names;

/* A copy keeping the first floor(O / 2) outputs. */
DnnNet* dnnLowerClasses(const DnnNet* net);
/* A copy with 2 O outputs, output O + j repeating output j. */
DnnNet* dnnDupClasses(const DnnNet* net);
/* 0, with the shared-layer mask: bit i - 1 for the first layer i that differs (the output
 * layer's when none does); 0 also when exactly one net is given; -1 when the nets cannot be
 * compared (both absent, other forms, other layer counts or inputs). */
int dnnCompatible(const DnnNet* a, const DnnNet* b, uint32_t* sharedMask);
/* One net computing A's outputs then B's; layers whose bit is set in the mask (closed
 * downward) are A's and shared. A copy of the other net when one is absent. */
DnnNet* dnnConcat(const DnnNet* a, const DnnNet* b, uint32_t sharedMask);
/* Zeroes the weights of the inputs whose mask byte is 0, in place; -1 for a handle that does
 * not own its model. */
int dnnZeroFeat(DnnNet* net, const uint8_t* inputMask);
/* The output rows of the states of `smaller`, found by name in `names` (one state per
 * output). 0; 1 missing argument or form, 2 counts that do not fit, 3 a state not found. */
int dnnPrune(const DnnNet* net, const struct Names* names, const struct Names* smaller,
             DnnNet** out);

/* ---------------------------------------------------------------------------------- */
/* Structure operations on char nets                                                   */
/* ---------------------------------------------------------------------------------- */

CnnC* cnnCClone(const CnnC* net);
CnnC* cnnCLowerClasses(const CnnC* net);
CnnC* cnnCDupClasses(const CnnC* net);
/* 0 incompatible, 1 same inputs and hidden size, 2 hidden layers match (correlations above
 * 0.99); hiddenSource: which net's hidden layer to keep (1 = A when its scale range is the
 * smaller). Every out may be NULL. */
int cnnCCompatible(const CnnC* a, const CnnC* b, int* hiddenSource, double* hiddenCorrelation,
                   double* inputCorrelation);
/* Mode 0 and 1: A's (or B's) hidden layer shared by both output sets; mode 2: hidden layers
 * side by side. NULL for other modes or nets that do not fit. */
CnnC* concatCnnC(const CnnC* a, const CnnC* b, int mode);

#ifdef __cplusplus
}
#endif

#endif /* WWE_NETS_H */
