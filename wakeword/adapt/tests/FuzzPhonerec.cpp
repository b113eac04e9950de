// The phoneme recogniser on hostile phone-loop models: counts, indexes, label limits and
// probabilities all come from the input (each array as long as its count says, as a stored
// record gives it). A model must be refused or decoded and traced back without a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/search/wwe_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes r{data, size};
  PhonerecConst c{};
  c.framePeriodMs = 10;
  c.labelLimit = r.take<int16_t>();
  // Sizes stay small so that a run is quick; their signs and relations are the input's.
  auto count = [&r](int limit) { return static_cast<int32_t>(r.take<int8_t>()) % limit; };
  c.stateCount = count(40);
  c.phoneSlots = count(10);
  c.successorCount = count(80);
  c.entryCount = count(20);
  c.exitCount = count(20);
  c.initialCount = count(10);
  c.finalCount = count(10);
  wwe::adapt::testing::PhoneLoop m;
  m.initialStates = r.array<int32_t>(c.initialCount);
  m.finalStates = r.array<int32_t>(c.finalCount);
  m.initialProbs = r.array<float>(c.initialCount);
  m.finalWeights = r.array<float>(c.finalCount);
  m.firstSuccessor = r.array<int32_t>(c.stateCount);
  m.successors = r.array<int32_t>(c.successorCount);
  m.successorProbs = r.array<float>(c.successorCount);
  m.entryTargets = r.array<int32_t>(c.entryCount);
  m.entrySlots = r.array<int32_t>(c.entryCount);
  m.exitSources = r.array<int32_t>(c.exitCount);
  m.exitSlots = r.array<int32_t>(c.exitCount);
  m.exitProbs = r.array<float>(c.exitCount);
  m.exitSets = r.array<int8_t>(c.exitCount);
  m.entryProbs = r.array<float>(c.entryCount);
  m.labels = r.array<int16_t>(c.stateCount);
  m.stateOutputs = r.array<int16_t>(c.stateCount);
  // The arrays (one spare element each), with the input's own counts and label limit.
  const PhonerecConst counts = c;
  c = *m.model();
  c.labelLimit = counts.labelLimit;
  c.stateCount = counts.stateCount;
  c.phoneSlots = counts.phoneSlots;
  c.successorCount = counts.successorCount;
  c.entryCount = counts.entryCount;
  c.exitCount = counts.exitCount;
  c.initialCount = counts.initialCount;
  c.finalCount = counts.finalCount;
  const float threshold = r.take<float>();
  PhonerecVar* rec = phonerecNew(&c, nullptr, threshold);
  if (rec == nullptr) return 0;
  std::vector<float> probs(static_cast<size_t>(rec->outputCount) + 1);
  for (int f = 0; f < 12; ++f) {
    for (float& p : probs) p = r.take<float>();
    phonerecStep(rec, probs.data());
  }
  ResultSeglist* phones = nullptr;
  int32_t score = 0, norm = 0;
  phonerecTraceBack(rec, &phones, &score, &norm);
  resultSeglistFree(phones);
  phonerecFree(rec);
  return 0;
}
