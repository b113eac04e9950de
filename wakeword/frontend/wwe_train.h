#ifndef WWE_TRAIN_H
#define WWE_TRAIN_H
/*
 * The deep-net trainer of the wake-word engine: mini-batch back-propagation of a float net
 * ("dnn/fC") over a labelled set of feature frames, on the calling thread ("CPUx1") or on a
 * pool of worker threads ("CPUx" followed by a thread count). Plain C (C99) with C linkage.
 *
 * SETS
 *   A TrainData describes frames the caller owns; the trainer never writes them. Label 0xfffe
 *   marks a separator frame between utterances; a label at or above the output count is the
 *   "other" class (no output should fire for it).
 *
 * THREADS
 *   Worker states, take marks and the shared weights are touched only under the run's mutex;
 *   every state change is broadcast on the run's condition, and nobody waits by spinning. All
 *   random values (shuffles, dropout, masks) come from one generator seeded with 42, one whole
 *   step at a time under the mutex: "CPUx1" is deterministic, threads are not.
 */

#include <stdint.h>

#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRAIN_SEPARATOR 0xfffe

/* trainFlags bits. */
enum {
  TRAIN_CROSS_ENTROPY = 1,
  TRAIN_KL = 2,           /* trained like mean squared error */
  TRAIN_CLASS_SCALE = 4,  /* class weights on non-target outputs */
  TRAIN_SEEN_OUTPUTS = 8, /* (bits 3-4 == 8) only outputs whose class occurs in the labels */
  TRAIN_PAIR_MARKS = 16   /* per mini-batch: the first label and its partner half a net away */
};

/* Result codes (the code out of dnnTrainM). */
enum {
  TRAIN_OK = 0,
  TRAIN_ERR_FEW_THREADS = 2,  /* a device asked for fewer than one thread */
  TRAIN_ERR_INPUT = 3,        /* missing set, devices or targets; a mask fraction >= 1 */
  TRAIN_ERR_THREADS = 4,      /* thread support missing or a worker could not start */
  TRAIN_ERR_DEVICE_NAME = 5,  /* a device name not starting with "CPUx" */
  TRAIN_ERR_NO_WORKER = 6,
  TRAIN_ERR_LAYER_KIND = 7,   /* a worker refused a layer kind */
  TRAIN_ERR_INPUT_SIZE = 8,   /* the input layer does not fit the frames or the context */
  TRAIN_ERR_RATE = 11,        /* learning rate below the minimum */
  TRAIN_ERR_RUNNING = 12      /* training stopped while it ran */
};

typedef struct TrainData {
  uint32_t count;            /* frames, separators included */
  uint32_t featureDim;       /* values per frame */
  uint32_t targetDim;        /* values per linear target */
  float** frames;            /* count pointers, or NULL */
  int16_t** framesS16;       /* count pointers to Q12 frames; used without float frames */
  uint16_t* labels;          /* count labels, or NULL */
  float** targets;           /* count pointers, or NULL */
  uint32_t hasFloatTargets;
  int16_t** targetsS16;      /* count pointers to Q10 targets, or NULL */
  uint32_t hasS16Targets;
} TrainData;

/* Per-class sample quotas. A class's quota is its count when non-zero (more than its frames
 * repeats frames), else count x percent / 100 capped at its frames when non-zero, else all of
 * its frames; a class without frames gets none. */
typedef struct TrainBalance {
  const uint32_t* classCount;  /* one per output, or NULL (all 0) */
  const float* classPercent;   /* one per output, or NULL (all 0) */
  uint32_t otherCount;
  float otherPercent;
} TrainBalance;

/* Training state carried from one call to the next: read at the start, written after every
 * epoch. Arrays are the caller's: weightCount floats each, BN arrays bnCount floats each
 * (bnCount = sum of sizes[i] for i < L - 1). */
typedef struct TrainState {
  uint32_t reserved;
  uint32_t bnCount;
  float* weights;
  float* velocities;
  float* adaptive1;
  float* adaptive2;
  float* bnScale;
  float* bnShift;
  float* bnMean;
  float* bnVariance;
} TrainState;

typedef struct TrainProgress {
  int32_t reserved0;
  void* user;
  int32_t reserved1;
  int32_t epoch;
  uint32_t count;
  uint32_t total;
  int32_t reserved2;
  int32_t reserved3;
  float errorTotal;
  float crossValidationError;
  float learningRate;     /* kind 2: a changed value is taken back */
  float percentCorrect;
  float clippedShare;
} TrainProgress;

enum { TRAIN_PROGRESS_PASS = 1, TRAIN_PROGRESS_EPOCH = 2 };

/* Kind 1 within a pass (single thread: 0 ends the pass), kind 2 at the end of an epoch. */
typedef int32_t (*trainProgressFn)(TrainProgress* progress, int32_t kind);

/*
 * Trains `net` in place. Returns the epoch counter at the end, -1 for a refused call, 0 when
 * the worker threads could not be set up or stopped working; *code gets a TRAIN_* code.
 * learnLayers: L-1 flags (block j -> j+1 learned when flag j != 0) or NULL (all).
 * devices: deviceCount names ("CPUx1", "CPUx4", ...). singleBatch: when it points at a
 * non-zero value, every pass ends after one mini-batch.
 */
int32_t dnnTrainM(DnnFC* net, uint32_t trainFlags, int32_t firstEpoch, int32_t epochCount,
                  float learningRate, float learningRateDecay, float minLearningRate,
                  float minError, double weightDecay, float dropout, float momentum,
                  float maxGradient, float classThreshold, float timeMask, float freqMask,
                  int32_t adaptive, int32_t batchNorm, const int32_t* learnLayers,
                  uint32_t miniBatch, uint32_t averageCount, int32_t globalAverage,
                  int32_t keepBest, int32_t rateSearch, const TrainData* train,
                  const TrainBalance* trainBalance, const TrainData* crossValidation,
                  const TrainBalance* crossValidationBalance, void* user,
                  trainProgressFn progress, const FcontextDef* context,
                  const char* const* devices, uint32_t deviceCount, int32_t verbosity,
                  const int32_t* singleBatch, int32_t* code, TrainState* state);

/* Class weights (k classes) of a set: 1 each without scaling; with scaling, from the quotas
 * (or the label counts) c: (k - 1) c_j / (sum - c_j) clamped to [1e-4, 1], 1e-4 for an empty
 * class, 1 when one class holds every sample. The array is the caller's (memFree). */
float* trainClassCounts(const TrainData* set, uint32_t k, int noScaling, const uint32_t* quotas);

/* Orthonormal DCT-III and DCT-II of one frame of n values (in place allowed). The Q12 forms
 * read and write value x 4096 (truncated, saturated to int16). */
void dct3Float(const float* in, float* out, uint32_t n);
void dct2Float(const float* in, float* out, uint32_t n);
void dct3Q12(const int16_t* in, int16_t* out, uint32_t n);
void dct2Q12(const int16_t* in, int16_t* out, uint32_t n);

/* p := 0.10000002 p + 0.9 q */
void smoothVector(float* p, const float* q, uint32_t n);

typedef void (*MomentumUpdateFn)(float* weights, uint32_t columns, uint32_t rows,
                                 const float* inputs, float rate, float momentum,
                                 const float* deltas, float* velocities);
MomentumUpdateFn momentumUpdateSelect(int wantSimd);

#ifdef __cplusplus
}
#endif

#endif /* WWE_TRAIN_H */
