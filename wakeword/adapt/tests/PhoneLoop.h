#pragma once
// A phone-loop model ("phonerec/const2") held in vectors, for the recogniser's tests, fuzzer
// and benchmark: model() points the record at the vectors with counts from their sizes.

#include <cstdint>
#include <vector>

#include "wakeword/adapt/wwe_adapt_records.h"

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

}  // namespace wwe::adapt::testing
