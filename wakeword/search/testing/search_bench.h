// Shared pieces of the fast-search benchmarks (bench/ and `wwe-search bench`): the models and
// score streams they run on, the timed frame loop, and its anchor, one plain pass over the
// same per-state arrays.
#ifndef WWE_SEARCH_BENCH_H
#define WWE_SEARCH_BENCH_H

#include <cstdint>
#include <vector>

#include "wakeword/search/testing/search_testing.h"

namespace wwsearch::testing {

constexpr uint16_t kBenchOutputs = 400;

// A continuous chain or random model of `states` states over kBenchOutputs outputs. With
// `all`, every state may start a path, so all of them are active from the first frame;
// otherwise every tenth state starts one (with a narrow beam about a tenth stay active).
SearchSpec benchSpec(bool chain, uint32_t states, bool all);

// `count` frames of random Q10 scores over `outputs` outputs, the garbage reference at -2000.
std::vector<std::vector<int16_t>> benchScoreFrames(uint16_t outputs, size_t count);

// The search the benchmarks run: wide beams when all states are to stay active, else a
// narrow one aiming at a tenth; phone boundaries recorded; 300 ms spot delay.
FastSearch* benchSearch(const SearchModel* model, bool all);

// One search frame with its spot query, over frame `t` of the stream.
void benchStep(FastSearch* fs, const std::vector<std::vector<int16_t>>& frames, size_t t);

// The anchor: per state the best of staying and one predecessor, plus the acoustic score
// relative to the garbage reference, as a plain loop over the same per-state arrays.
class PlainPass {
 public:
  explicit PlainPass(const SearchModel* model);
  void frame(const int16_t* vector);
  const int16_t* scores() const { return scores_.data(); }

 private:
  std::vector<int16_t> scores_;
  std::vector<uint16_t> outputs_;
  std::vector<uint32_t> predecessor_;
  uint16_t garbageOutput_;
};

}  // namespace wwsearch::testing

#endif
