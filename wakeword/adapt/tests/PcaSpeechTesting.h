// Shared by the PCA and continuous-adaptation speech tests, which both make a PCA model from
// background voices' vectors here: the vectors' statistics and the model's training settings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_pca.h"

namespace pca_speech_testing {

// Per-dimension mean and SD over `raw`, missing entries left out; an SD is at least 1.
inline void meanAndSd(const std::vector<std::vector<int16_t>>& raw, uint32_t dims, std::vector<int16_t>* mean,
                      std::vector<int16_t>* sd) {
  mean->assign(dims, 0), sd->assign(dims, 0);
  for (uint32_t i = 0; i < dims; ++i) {
    double sum = 0, squares = 0, n = 0;
    for (const auto& v : raw)
      if (v[i] != ADAPT_PCA_MISSING) sum += v[i], squares += double(v[i]) * v[i], n += 1;
    const double m = n > 0 ? sum / n : 0;
    (*mean)[i] = static_cast<int16_t>(std::lround(m));
    (*sd)[i] =
        static_cast<int16_t>(std::max(1.0, std::round(std::sqrt(std::max(squares / std::max(n, 1.0) - m * m, 1.0)))));
  }
}

// Noise augmentation and net training of the users enrolled over the model.
inline void setTraining(AdaptPcaParams* params) {
  params->noiseSubLengthMs = 1000, params->minSnrQ10 = 10 * 1024, params->maxSnrQ10 = 30 * 1024, params->noiseCount = 4;
  params->randScaleQ10 = 1100, params->inClassCount = 240, params->outClassCount = 480;
  params->learnRate = 300, params->learnRateDecay = 1000, params->maxIterations = 30;
}

}  // namespace pca_speech_testing
