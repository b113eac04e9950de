#pragma once
// A phone-loop model ("phonerec/const2") held in vectors, for the recogniser's tests, fuzzer
// and benchmark: model() points the record at the vectors with counts from their sizes.

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_records.h"

namespace wwe::adapt::testing {

struct PhoneLoop {
  int phones = 0;
  std::vector<int32_t> initialStates, finalStates, firstSuccessor, successors, entryTargets, entrySlots, exitSources,
      exitSlots;
  std::vector<float> initialProbs, finalWeights, successorProbs, exitProbs, entryProbs;
  std::vector<int8_t> exitSets;
  std::vector<int16_t> labels, stateOutputs;
  PhonerecConst c{};

  const PhonerecConst* model() {
    auto count = [](const auto& v) { return static_cast<int32_t>(v.size()); };
    c = PhonerecConst{};
    c.framePeriodMs = 10;
    c.labelLimit = static_cast<int16_t>(phones + 1);
    c.stateCount = count(labels);
    c.phoneSlots = phones;
    c.successorCount = count(successors);
    c.entryCount = count(entryTargets);
    c.exitCount = count(exitSources);
    c.initialCount = count(initialStates);
    c.finalCount = count(finalStates);
    c.initialStates = initialStates.data();
    c.finalStates = finalStates.data();
    c.initialProbs = initialProbs.data();
    c.finalWeights = finalWeights.data();
    c.firstSuccessor = firstSuccessor.data();
    c.successors = successors.data();
    c.successorProbs = successorProbs.data();
    c.entryTargets = entryTargets.data();
    c.entrySlots = entrySlots.data();
    c.exitSources = exitSources.data();
    c.exitSlots = exitSlots.data();
    c.exitProbs = exitProbs.data();
    c.exitSlotSets = exitSets.data();
    c.entryProbs = entryProbs.data();
    c.stateLabels = labels.data();
    c.stateOutputs = stateOutputs.data();
    return &c;
  }

};

// The loop unrolled over `frames` frames as OpenFst text in the tropical semiring (weights
// -ln p): state 0 the entry, 1 + (t + 1) S + s state s after frame t, one final state. Output
// labels are a phone's label + 1 (0 is epsilon), put where the recogniser records a phone: on
// leaving a labelled state for another state, and on the final state. prob(t, output) gives the
// acoustic probability of an output at frame t.
template <typename Prob>
std::string unrolledFst(const PhoneLoop& m, int frames, Prob prob) {
  const int S = static_cast<int>(m.labels.size());
  auto id = [S](int t, int s) { return 1 + (t + 1) * S + s; };  // t = -1 .. frames-1
  const int finalState = 1 + (frames + 1) * S;
  std::ostringstream fst;
  fst.precision(9);
  auto arc = [&](int from, int to, int label, double w) {
    fst << from << ' ' << to << ' ' << label << ' ' << label << ' ' << -std::log(w) << '\n';
  };
  for (size_t i = 0; i < m.initialStates.size(); ++i) arc(0, id(-1, m.initialStates[i]), 0, m.initialProbs[i]);
  for (int t = 0; t < frames; ++t) {
    for (int s = 0; s < S; ++s) {
      const int end = s + 1 < S ? m.firstSuccessor[s + 1] : static_cast<int>(m.successors.size());
      for (int j = m.firstSuccessor[s]; j < end; ++j) {
        const int to = m.successors[j];
        const int label = (to != s && m.labels[s] >= 0) ? m.labels[s] + 1 : 0;
        arc(id(t - 1, s), id(t, to), label, double{m.successorProbs[j]} * prob(t, m.stateOutputs[to]));
      }
    }
    for (size_t x = 0; x < m.exitSources.size(); ++x) {
      for (size_t e = 0; e < m.entryTargets.size(); ++e) {
        if (m.entrySlots[e] != m.exitSlots[x]) continue;
        const int to = m.entryTargets[e];
        const double w = double{m.exitProbs[x]} * (m.exitSets[x] == 1 ? m.entryProbs[e] : 1.0);
        arc(id(t - 1, m.exitSources[x]), id(t, to), 0, w * prob(t, m.stateOutputs[to]));
      }
    }
  }
  for (size_t i = 0; i < m.finalStates.size(); ++i) {
    const int f = m.finalStates[i];
    arc(id(frames - 1, f), finalState, m.labels[f] >= 0 ? m.labels[f] + 1 : 0, m.finalWeights[i]);
  }
  fst << finalState << '\n';
  return fst.str();
}

}  // namespace wwe::adapt::testing
