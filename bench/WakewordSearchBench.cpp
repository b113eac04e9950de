// The fast search per frame on chain and random models of 100, 1k and 10k states, with about
// 10 % and all states active, against one plain pass over the same per-state arrays (the
// anchor); allocations per frame once warm; and the back-pointer pool over 60,000 frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/counting_allocator.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

constexpr uint16_t kOutputs = 400;

// With `all`, every state may start a path, so all of them are active from the first frame;
// otherwise every tenth state starts one and a narrow beam keeps about a tenth active.
SearchSpec benchSpec(bool chain, uint32_t states, bool all = true) {
  SearchSpec spec = chain ? chainSpec(states, kOutputs, true) : randomSpec(states, kOutputs, 9, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  spec.starts.clear();
  for (uint32_t s = states; s-- > 0;)
    if (all || s % 10 == 0) spec.starts.push_back(s);
  spec.entryScores.assign(spec.starts.size(), 0);
  if (states > 0xffff) spec.starts.resize(0xffff), spec.entryScores.resize(0xffff);
  return spec;
}

std::vector<std::vector<int16_t>> scoreFrames(uint16_t outputs, size_t count) {
  std::mt19937 random(4);
  std::vector<std::vector<int16_t>> frames(count, std::vector<int16_t>(outputs));
  for (auto& frame : frames) {
    for (auto& v : frame) v = static_cast<int16_t>(-static_cast<int>(random() % 4000));
    frame[outputs - 3] = -2000;
  }
  return frames;
}

void BM_fastSearchFrame(benchmark::State& state) {
  const bool chain = state.range(0) != 0;
  const auto states = static_cast<uint32_t>(state.range(1));
  const bool all = state.range(2) != 0;
  SearchModel* model = buildSearch(benchSpec(chain, states, all));
  FastSearch* fs = initFastSearch(model, nullptr, RESULT_PHONES, 0, all ? 1.0f : 0.1f, all ? 1000.0f : 2.0f,
                                  all ? 1000.0f : 20.0f, 0.5f, 0.5f, 300, 0);
  const auto frames = scoreFrames(model->outputCount, 512);
  size_t t = 0;
  auto step = [&] {
    std::copy(frames[t].begin(), frames[t].end(), fastSearchScoreVector(fs));
    fastSearchFrame(fs);
    int32_t best = 2147483647;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    fastSearchSpotResult(fs, &best, 0, &w, &p, &s);
    t = (t + 1) % frames.size();
  };
  for (int k = 0; k < 2000; ++k) step();  // warm: the pool and the levels reach their size
  const uint64_t activeBefore = fastSearchActiveSum(fs);
  const uint64_t allocationsBefore = engineAllocationCount();
  uint64_t count = 0;
  for (auto _ : state) {
    step();
    ++count;
  }
  const double active = double(fastSearchActiveSum(fs) - activeBefore);
  state.counters["active_fraction"] = active / double(count) / states;
  state.counters["frames_per_s"] = benchmark::Counter(double(count), benchmark::Counter::kIsRate);
  state.counters["ns_per_active_state"] =
      benchmark::Counter(active, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rtf_10ms"] = benchmark::Counter(double(count) * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_frame"] = double(engineAllocationCount() - allocationsBefore) / double(count);
  fastSearchFree(fs);
  searchFree(model);
}

// The anchor: one pass over the same per-state arrays (best of stay and one predecessor,
// plus the acoustic score), as a plain loop.
void BM_plainPass(benchmark::State& state) {
  const auto states = static_cast<uint32_t>(state.range(1));
  SearchModel* model = buildSearch(benchSpec(state.range(0) != 0, states, state.range(2) != 0));
  std::vector<int16_t> scores(states, 0);
  std::vector<uint16_t> outputs(states);
  std::vector<uint32_t> predecessor(states);
  for (uint32_t i = 0; i < states; ++i) {
    outputs[i] = model->models[model->stateModel[i]].outputIndex;
    predecessor[i] = i + 1 < states ? i + 1 : i;
  }
  const auto frames = scoreFrames(model->outputCount, 512);
  size_t t = 0;
  for (auto _ : state) {
    const int16_t* vector = frames[t].data();
    const int32_t garbage = vector[model->outputCount - 3] >> 5;
    for (uint32_t i = 0; i < states; ++i) {
      const int32_t best = std::max(scores[i], scores[predecessor[i]]);
      scores[i] = static_cast<int16_t>(std::clamp(best + (vector[outputs[i]] >> 5) - garbage, -32767, 32767));
    }
    benchmark::DoNotOptimize(scores.data());
    t = (t + 1) % frames.size();
  }
  state.counters["ns_per_state"] =
      benchmark::Counter(double(state.iterations()) * states, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  searchFree(model);
}

// The pool over 60,000 frames of a random model: its size, and the forced prunes of a pool
// fixed at the model's minimum.
void BM_pool60k(benchmark::State& state) {
  const bool fixed = state.range(0) != 0;
  SearchSpec spec = randomSpec(1000, kOutputs, 3, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  spec.poolSizeHint = fixed ? 1 : 0;
  SearchModel* model = buildSearch(spec);
  const auto frames = scoreFrames(model->outputCount, 512);
  for (auto _ : state) {
    FastSearch* fs = initFastSearch(model, nullptr, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 0.3f, 30, 200,
                                    0.5f, 0.5f, 300, 0);
    for (size_t t = 0; t < 60000; ++t) {
      std::copy(frames[t % 512].begin(), frames[t % 512].end(), fastSearchScoreVector(fs));
      fastSearchFrame(fs);
    }
    state.counters["pool_nodes"] = fastSearchPoolCapacity(fs);
    state.counters["forced_prunes"] = fastSearchForcedPrunes(fs);
    fastSearchFree(fs);
  }
  state.counters["us_per_frame"] =
      benchmark::Counter(double(state.iterations()) * 60000 / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  searchFree(model);
}

void frameArgs(benchmark::internal::Benchmark* b) {
  for (int chain : {1, 0})
    for (int states : {100, 1000, 10000})
      for (int all : {0, 1}) b->Args({chain, states, all});
}

}  // namespace

BENCHMARK(BM_fastSearchFrame)->Apply(frameArgs)->ArgNames({"chain", "states", "all"});
BENCHMARK(BM_plainPass)->Apply(frameArgs)->ArgNames({"chain", "states", "all"});
BENCHMARK(BM_pool60k)->Arg(0)->Arg(1)->ArgNames({"fixed"})->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
