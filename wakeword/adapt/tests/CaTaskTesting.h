#pragma once
// A continuous-adaptation task made in memory for tests, fuzzers and benchmarks: recogniser
// type 5 over a filter-bank feature object, the continuous-adaptation data over a given PCA
// model, a three-state search and one operating point; and the engine-heap helpers they share.

#include <algorithm>
#include <cstring>
#include <vector>

#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/search/testing/search_testing.h"

namespace wwe::adapt::testing {

// A copy of `values` on the engine heap (one element at least).
template <typename T>
T* heapArray(const std::vector<T>& values) {
  auto* p = static_cast<T*>(memAlloc(sizeof(T) * std::max<size_t>(values.size(), 1)));
  std::memset(static_cast<void*>(p), 0, sizeof(T) * std::max<size_t>(values.size(), 1));
  std::copy(values.begin(), values.end(), p);
  return p;
}

inline AdaptPcaFeatVec featVec(const std::vector<int16_t>& values) {
  return AdaptPcaFeatVec{static_cast<uint32_t>(values.size()), heapArray(values)};
}

// A single-frame filter-bank configuration of `channels` channels (free with destoryFeatureObC).
inline AdaptFeatureObC* fbankConfig(int channels) {
  auto* config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
  std::memset(static_cast<void*>(config), 0, sizeof(AdaptFeatureObC));
  wwe::features::FbankParams fbank;
  fbank.channels = channels;
  config->fbank = wwe::features::buildFbank(fbank);
  config->fbankCount = 1;
  config->context = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  *config->context = FcontextDef{channels, 0, 0, channels, 0, nullptr};
  config->contextCount = 1;
  return config;
}

// Gives a PCA model its own feature configuration and object.
inline void giveFeatures(AdaptObject* adapt, AdaptPca* pca, int channels) {
  pca->featureConfigCount = 1, pca->featureConfigs = fbankConfig(channels);
  pca->featureObCount = 1, pca->featureObs = createRecog(adapt, pca->featureConfigs);
}

// The CA task `name` in `adapt`: features over `config` (which must outlive the task), the
// continuous-adaptation data named `dataName` with `params` and `pca` (the task takes both and
// the arrays they point to), a three-state search and operating point 1.
inline AdaptTask* addCaTask(AdaptObject* adapt, const char* name, const AdaptFeatureObC* config,
                            const AdaptContAdaptParams& params, const AdaptPca& pca, const char* dataName) {
  AdaptTask* task = addShellTask(adapt, name);
  task->recogCount = 1;
  task->recogs = heapArray(std::vector<AdaptRecog>(1));
  task->recogs->recogType = 5;
  task->recogs->featureCount = 1;
  task->recogs->features = createRecog(adapt, config);
  task->contAdaptCount = 1;
  task->contAdapt = heapArray(std::vector<AdaptContAdapt>(1));
  AdaptContAdapt& d = *task->contAdapt;
  d.nameLength = static_cast<uint16_t>(std::strlen(dataName) + 1);
  d.name = heapArray(std::vector<char>(dataName, dataName + d.nameLength));
  d.paramCount = 1, d.params = heapArray(std::vector<AdaptContAdaptParams>{params});
  d.pcaCount = 1, d.pca = heapArray(std::vector<AdaptPca>{pca});
  wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(3, 3, false);
  spec.entryScores.assign(spec.starts.size(), 0);
  d.searchCount = 1, d.search = wwsearch::testing::buildSearch(spec);
  d.operatingPoint = 1, d.pointCount = 1;
  d.pointIds = heapArray(std::vector<int16_t>{1}), d.pointParamA = heapArray(std::vector<int16_t>{0});
  d.pointWords = heapArray(std::vector<int16_t>{0}), d.pointThird = heapArray(std::vector<int16_t>{0});
  return task;
}

// Continuous-adaptation parameters: clustering from `minPool` pooled spots, no user limit, one
// clustering and one evaluation threshold (Q10).
inline AdaptContAdaptParams caParams(uint16_t minPool, int16_t clusterThreshold, int16_t evalThreshold) {
  AdaptContAdaptParams p{};
  p.minPoolSize = minPool, p.maxNumUsers = 0xffff;
  p.clusterThresholdCount = 1, p.clusterThresholds = heapArray(std::vector<int16_t>{clusterThreshold});
  p.evalThresholdCount = 1, p.evalThresholds = heapArray(std::vector<int16_t>{evalThreshold});
  return p;
}

// A background user of the given vectors, with the stamps and empty alignments every stored
// recording has.
inline void setBackgroundUser(AdaptPcaUser* user, const std::vector<AdaptPcaFeatVec>& vectors) {
  const auto n = static_cast<uint32_t>(vectors.size());
  *user = AdaptPcaUser{};
  user->id = -1;
  user->recordingCount = user->recordingsAllocated = n;
  user->vectors = heapArray(vectors);
  user->alignments = heapArray(std::vector<AdaptSeg>(n));
  user->times = heapArray(std::vector<int32_t>(n)), user->indexStamps = heapArray(std::vector<int32_t>(n));
  user->recordingIds = heapArray(std::vector<int32_t>(n, -1));
}

}  // namespace wwe::adapt::testing
