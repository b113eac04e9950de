#pragma once
// The trainer's records shared by the driver (trainer.cpp) and the worker passes
// (train_worker.cpp).

#include <cstdint>
#include <vector>

#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_train.h"

namespace wwe::train {

// Protocol states of a worker (guarded by Run::mutex).
enum State : int {
  kStop = 0,
  kStarted = 1,
  kReleased = 2,
  kIdle = 3,
  kContinue = 4,
  kTrain = 10,
  kTrainReady = 11,
  kTrainGo = 12,
  kGatherReady = 13,
  kGatherDone = 14,
  kTrainDone = 19,
  kEvaluate = 20,
  kEvalReady = 21,
  kEvalGo = 22,
  kEvalDone = 29,
  kFailed = 999
};

// Worker error codes besides TRAIN_ERR_* (a protocol failure is site * 256 + 10).
constexpr int kProtocolError = 10;
constexpr uint16_t kSeparator = TRAIN_SEPARATOR;

// The per-class sample lists and the epoch index of one set.
struct SampleIndex {
  const TrainData* set = nullptr;
  bool balanced = false;
  std::vector<std::vector<uint32_t>> lists;  // classes 0..O-1, then "other"
  std::vector<uint32_t> quotas;
  std::vector<uint32_t> index;
  uint32_t separators = 0;  // separator frames among the index entries
  uint32_t length() const { return static_cast<uint32_t>(index.size()); }
};

struct Run;

struct Worker {
  Run* run = nullptr;
  int device = 0;         // 0 = CPU
  int indexInDevice = 0;
  int threadIndex = 42;   // the in-line worker of "CPUx1"
  int error = 0;
  int state = kStop;      // Run::mutex
  CncrThread* thread = nullptr;
  float learningRate = 0;
  // Pass results (Run::mutex while a threaded pass runs).
  uint64_t done = 0;
  uint64_t totalDone = 0;
  double trainError = 0;
  double evalSquared = 0;
  double evalCorrect = 0;
  // The worker's weights (W, 2W with momentum); `current` points at them, or at the driver's
  // average while a global gather runs.
  std::vector<float> local;
  float* current = nullptr;
};

struct Run {
  // The call's options.
  DnnFC* net = nullptr;
  uint32_t flags = 0;
  float weightDecay = 0;
  float dropout = 0;
  float momentum = 0;
  float classThreshold = 0;
  float timeMask = 0;
  float freqMask = 0;
  bool adaptive = false;
  bool batchNorm = false;
  std::vector<uint8_t> learned;  // per block
  uint32_t miniBatch = 1;
  uint32_t averageCount = 0;
  bool globalAverage = false;
  const FcontextDef* context = nullptr;
  int verbosity = 0;
  const int32_t* singleBatch = nullptr;
  trainProgressFn progress = nullptr;
  void* user = nullptr;

  // Shapes.
  uint32_t layers = 0;
  uint32_t weightCount = 0;  // W
  uint32_t outputs = 0;      // O
  uint32_t targetDim = 0;    // O in linear training, 0 in class training
  uint32_t bnCount = 0;
  bool linear = false;

  // Sets.
  SampleIndex trainSamples;
  SampleIndex cvSamples;
  uint32_t trainLength = 0;  // entries of the training index a pass uses (rate search: fewer)
  std::vector<float> classWeights;
  std::vector<uint8_t> seenOutputs;  // output marks of TRAIN_SEEN_OUTPUTS, or empty

  // Shared between workers (mutex while threads run).
  std::vector<int32_t> takeMarks;
  uint32_t takeFrom = 0;  // entries are taken in order: every one before it is taken
  std::vector<float> weights;  // W, 2W with momentum (velocities in the second half)
  std::vector<float> bnMean, bnVariance, bnShift, bnScale;
  std::vector<float> adaptive1, adaptive2;  // handed through from and to a TrainState
  int32_t sharedBatches = 0;                // mini-batches since the last global gather
  bool stopRequested = false;
  RanState* random = nullptr;

  bool threaded = false;
  int threadCount = 1;
  CncrMutex* mutex = nullptr;
  CncrCond* cond = nullptr;
  std::vector<Worker*> workers;
};

// Driver helpers used by the worker.
void shuffle(Run& run, SampleIndex& samples);
// Folds the shared batch-normalisation arrays into the shared weights of the blocks ending in a
// hidden layer, and back. Between passes the shared weights are folded; while a training pass
// runs they are unfolded, like every worker's copy and everything a worker publishes, so that
// a worker starting late or blending with the shared buffer never mixes the two forms.
void foldBatchNorm(Run& run);
void unfoldBatchNorm(Run& run);

// Worker side.
int workerMain(Worker* worker);
// announce, await (-1: any change, < -1: no wait), site; 0 or -1.
int workerWait(Worker* worker, int announce, int await, int site);
// Starts the protocol's lock, counting a failure as worker error 4.
bool lockRun(Run& run);
void unlockRun(Run& run);
// Marks every index entry untaken, for the next pass.
void clearTakeMarks(Run& run);
// The frequency mask of a float frame: out = dct2Float(dct3Float(x) with [c, c + w) zeroed).
// out may not be x.
void removeCosineBand(const float* x, float* out, uint32_t n, uint32_t c, uint32_t w);

}  // namespace wwe::train
