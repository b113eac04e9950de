/*
 * Prepares models and score frames, runs the real search on them one frame at a time, and offers a
 * simple loop to compare it with. Fixed random seeds make the workload the same on each run. The
 * score frames must be as wide as the model's outputCount, since both loops read the garbage score
 * three places from the end.
 */
#include "wakeword/search/testing/search_bench.h"

#include <algorithm>
#include <random>

namespace wwsearch::testing {

SearchSpec benchSpec(bool chain, uint32_t states, bool all) {
  SearchSpec spec = chain ? chainSpec(states, kBenchOutputs, true) : randomSpec(states, kBenchOutputs, 9, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  spec.starts.clear();
  // Counts down without the unsigned index wrapping: 25 states give the starts 20, 10 and 0 when
  // not all are wanted.
  for (uint32_t s = states; s-- > 0;)
    if (all || s % 10 == 0) spec.starts.push_back(s);
  // buildSearch stores the start count in 16 bits; the list is descending, so the cut drops the
  // lowest states.
  if (spec.starts.size() > 0xffff) spec.starts.resize(0xffff);
  spec.entryScores.assign(spec.starts.size(), 0);
  return spec;
}

std::vector<std::vector<int16_t>> benchScoreFrames(uint16_t outputs, size_t count) {
  std::mt19937 random(4);
  std::vector<std::vector<int16_t>> frames(count, std::vector<int16_t>(outputs));
  for (auto& frame : frames) {
    for (auto& v : frame) v = static_cast<int16_t>(-static_cast<int>(random() % 4000));
    frame[outputs - 3] = -2000;
  }
  return frames;
}

FastSearch* benchSearch(const SearchModel* model, bool all) {
  return initFastSearch(model, nullptr, RESULT_PHONES, 0, all ? 1.0f : 0.1f, all ? 1000.0f : 2.0f,
                        all ? 1000.0f : 20.0f, 0.5f, 0.5f, 300, 0);
}

void benchStep(FastSearch* fs, const std::vector<std::vector<int16_t>>& frames, size_t t) {
  const std::vector<int16_t>& frame = frames[t % frames.size()];
  std::copy(frame.begin(), frame.end(), fastSearchScoreVector(fs));
  fastSearchFrame(fs);
  int32_t best = 2147483647;
  ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
  fastSearchSpotResult(fs, &best, 0, &w, &p, &s);
}

PlainPass::PlainPass(const SearchModel* model)
    : scores_(model->stateCount, 0),
      outputs_(model->stateCount),
      predecessor_(model->stateCount),
      garbageOutput_(static_cast<uint16_t>(model->outputCount - 3)) {
  const uint32_t states = model->stateCount;
  for (uint32_t i = 0; i < states; ++i) {
    outputs_[i] = model->models[model->stateModel[i]].outputIndex;
    // Chain states lead to the next lower index, so the predecessor is one higher; the last state
    // has none and points to itself.
    predecessor_[i] = i + 1 < states ? i + 1 : i;
  }
}

void PlainPass::frame(const int16_t* vector) {
  const int32_t garbage = vector[garbageOutput_] >> 5;
  const auto states = static_cast<uint32_t>(scores_.size());
  for (uint32_t i = 0; i < states; ++i) {
    // The update works in place because i rises: scores_[i + 1] still holds the previous frame's
    // value when state i reads it.
    const int32_t best = std::max(scores_[i], scores_[predecessor_[i]]);
    // A score of -1000 against garbage at -2000 adds -32 + 63 = 31, as the shifts round down.
    scores_[i] = static_cast<int16_t>(std::clamp(best + (vector[outputs_[i]] >> 5) - garbage, -32767, 32767));
  }
}

}  // namespace wwsearch::testing
