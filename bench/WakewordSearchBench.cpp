// The fast search per frame on chain and random models of 100, 1k and 10k states, with about
// 10 % and all states active, against one plain pass over the same per-state arrays (the
// anchor); allocations per frame once warm; and the back-pointer pool over 60,000 frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/counting_allocator.h"
#include "wakeword/search/testing/search_bench.h"

using namespace wwsearch::testing;

namespace {

void BM_fastSearchFrame(benchmark::State& state) {
  const bool chain = state.range(0) != 0;
  const auto states = static_cast<uint32_t>(state.range(1));
  const bool all = state.range(2) != 0;
  SearchModel* model = buildSearch(benchSpec(chain, states, all));
  FastSearch* fs = benchSearch(model, all);
  const auto frames = benchScoreFrames(model->outputCount, 512);
  size_t t = 0;
  auto step = [&] { benchStep(fs, frames, t++); };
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
  PlainPass pass(model);
  const auto frames = benchScoreFrames(model->outputCount, 512);
  size_t t = 0;
  for (auto _ : state) {
    pass.frame(frames[t].data());
    benchmark::DoNotOptimize(pass.scores());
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
  SearchSpec spec = randomSpec(1000, kBenchOutputs, 3, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  spec.poolSizeHint = fixed ? 1 : 0;
  SearchModel* model = buildSearch(spec);
  const auto frames = benchScoreFrames(model->outputCount, 512);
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
