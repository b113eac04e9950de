/*
 * Turns test data held in flat vectors into the pointer-based TrainData that dnnTrainM reads. A
 * test fills the sets and changes the options it cares about; run then builds fresh views and
 * passes everything on. The views borrow the vectors' memory, so the job must outlive the call and
 * its sets must stay unchanged during it.
 */
#pragma once
// A training job for the trainer's tests, its check tool and its benchmark: sets held in
// vectors, options with plain defaults, one call of dnnTrainM.

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/frontend/wwe_train.h"

namespace wwe::train::testing {

// Frames (float), labels and targets of one set; the TrainData points into them.
struct OwnedSet {
  uint32_t dim = 0;
  std::vector<float> values;      // count x dim
  std::vector<uint16_t> labels;   // empty: none
  std::vector<float> targets;     // count x targetDim, empty: none
  uint32_t targetDim = 0;
  std::vector<float*> rows, targetRows;
  TrainData data{};

  // Derived from values alone, so labels, when present, need one entry per frame; with dim 4, 10
  // values give 2 frames and the rest is ignored.
  uint32_t count() const { return dim ? static_cast<uint32_t>(values.size() / dim) : 0; }
  // Rebuilds every pointer on each call, because resizing a vector or copying the set leaves the
  // old ones pointing elsewhere.
  const TrainData* view() {
    rows.clear();
    targetRows.clear();
    for (uint32_t i = 0; i < count(); ++i) rows.push_back(values.data() + size_t{i} * dim);
    data = TrainData{};
    data.count = count();
    data.featureDim = dim;
    data.frames = rows.data();
    data.labels = labels.empty() ? nullptr : labels.data();
    if (!targets.empty()) {
      for (uint32_t i = 0; i < count(); ++i) targetRows.push_back(targets.data() + size_t{i} * targetDim);
      data.targets = targetRows.data();
      data.hasFloatTargets = 1;
      data.targetDim = targetDim;
    }
    return &data;
  }
};

struct TrainJob {
  uint32_t flags = TRAIN_CROSS_ENTROPY;
  int32_t firstEpoch = 0;
  int32_t epochs = 1;
  float learningRate = 0.01f;
  float decay = 1.0f;
  float minLearningRate = 0.0f;
  float minError = 0.0f;
  double weightDecay = 0;
  float dropout = 0;
  float momentum = 0;
  float classThreshold = 0.5f;
  float timeMask = 0;
  float freqMask = 0;
  int32_t adaptive = 0;
  int32_t batchNorm = 0;
  // Passed without a length, so it needs one entry per weight block: {0, 1} on a three-layer net
  // trains only the output block.
  std::vector<int32_t> learnLayers;  // empty: all
  uint32_t miniBatch = 1;
  uint32_t averageCount = 4;
  int32_t globalAverage = 0;
  int32_t keepBest = 0;
  int32_t rateSearch = 0;
  std::vector<std::string> devices{"CPUx1"};
  int32_t verbosity = 0;
  const FcontextDef* context = nullptr;
  const TrainBalance* balance = nullptr;
  trainProgressFn progress = nullptr;
  void* user = nullptr;
  TrainState* state = nullptr;
  OwnedSet train;
  OwnedSet cv;
  bool useCv = false;
  int32_t code = -100;

  int32_t run(DnnFC* net) {
    std::vector<const char*> names;
    for (const std::string& d : devices) names.push_back(d.c_str());
    // An empty training set becomes null, while cv is passed whenever useCv is set, even if empty.
    const TrainData* t = train.count() ? train.view() : nullptr;
    const TrainData* c = useCv ? cv.view() : nullptr;
    return dnnTrainM(net, flags, firstEpoch, epochs, learningRate, decay, minLearningRate,
                     minError, weightDecay, dropout, momentum, 0, classThreshold, timeMask,
                     freqMask, adaptive, batchNorm, learnLayers.empty() ? nullptr : learnLayers.data(),
                     miniBatch, averageCount, globalAverage, keepBest, rateSearch, t, balance, c,
                     nullptr, user, progress, context, names.data(),
                     static_cast<uint32_t>(names.size()), verbosity, nullptr, &code, state);
  }
};

}  // namespace wwe::train::testing
