#pragma once
// Continuous-adaptation data ("adapt/adaptContAdapt2") for stored TRIG task data that holds a
// PCA model: the model, the task's search and names, its operating points (one at ID 1 when it
// has none) and the thresholds given. The parts live as long as the object.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_records.h"

namespace tools::adapt {

// A score of 0-1 in Q10, as continuous adaptation stores its thresholds.
inline int16_t q10(double value) { return static_cast<int16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 1024)); }

struct CaDataOptions {
  int minPool = 3, maxData = 0;
  double clusterThreshold = 0.6, evalThreshold = 0.6;
};

class CaDataParts {
 public:
  CaDataParts(const AdaptTaskDataTrig& stored, const CaDataOptions& o, const std::string& what) {
    if (stored.pcaCount == 0 || stored.pca == nullptr)
      throw std::runtime_error(what + ": the task data hold no PCA model (taskgen --pca)");
    if (stored.searchCount == 0 || stored.searches == nullptr || stored.namesCount == 0 || stored.names == nullptr)
      throw std::runtime_error(what + ": the task data hold no search or names");
    m_params.minPoolSize = static_cast<uint16_t>(o.minPool);
    m_params.maxNumUsers = 0xffff;  // no limit
    m_params.maxDataInCluster = o.maxData;
    m_params.oldVsBad = 512;
    m_cluster = {q10(o.clusterThreshold)}, m_eval = {q10(o.evalThreshold)};
    m_params.clusterThresholdCount = 1, m_params.clusterThresholds = m_cluster.data();
    m_params.evalThresholdCount = 1, m_params.evalThresholds = m_eval.data();
    m_data.nameLength = sizeof m_name, m_data.name = m_name;
    m_data.paramCount = 1, m_data.params = &m_params;
    m_data.pcaCount = 1, m_data.pca = stored.pca;
    m_data.searchCount = 1, m_data.search = stored.searches;
    m_data.namesCount = 1, m_data.names = stored.names;
    for (uint16_t k = 0; k < stored.operatingPointCount; ++k) {
      const AdaptOperatingPoint& p = stored.operatingPoints[k];
      m_ids.push_back(p.id), m_paramA.push_back(p.paramA), m_words.push_back(p.word), m_third.push_back(p.third);
    }
    if (m_ids.empty()) m_ids = {1}, m_paramA = {0}, m_words = {0}, m_third = {0};
    m_data.operatingPoint = static_cast<uint16_t>(m_ids[0]);
    m_data.pointCount = static_cast<uint16_t>(m_ids.size());
    m_data.pointIds = m_ids.data(), m_data.pointParamA = m_paramA.data();
    m_data.pointWords = m_words.data(), m_data.pointThird = m_third.data();
  }
  CaDataParts(const CaDataParts&) = delete;
  CaDataParts& operator=(const CaDataParts&) = delete;

  AdaptContAdapt* data() { return &m_data; }

 private:
  char m_name[9] = "car/user";
  AdaptContAdaptParams m_params{};
  AdaptContAdapt m_data{};
  std::vector<int16_t> m_cluster, m_eval, m_ids, m_paramA, m_words, m_third;
};

}  // namespace tools::adapt
