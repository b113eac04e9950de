// The phoneme recogniser's phone loop over 10 s and 60 s of 10 ms frames: 40 phones of three
// states (every phone may follow every phone), 120 acoustic outputs with random per-frame
// probabilities, threshold 1e-6. Counters: the real-time factor and the node pool's size at the
// end (the pool must stay proportional to the live paths, not to the audio's length). The
// retry case is the worst case of a pronunciation that keeps giving one phone: six decodes of
// the 10 s, the threshold 100 times lower each time (1e-6 down to 1e-16), so that ever more
// paths stay live; its pool counter is the largest of the six.
// Anchors: a plain pass taking each frame's best output over the same probabilities, and
// OpenFst's fstshortestpath (libfst-tools) on the same loop unrolled over the frames, timed as a
// process over the compiled graph in the same run, beside one decode of ours at threshold 0
// (no pruning: the same search); its counter "factor" is OpenFst's time over ours.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"

namespace {

constexpr int kPhones = 40, kStatesPerPhone = 3, kOutputs = kPhones * kStatesPerPhone;

struct Loop : wwe::adapt::testing::PhoneLoop {
  Loop() {
    phones = kPhones;
    for (int p = 0; p < kPhones; ++p) {
      for (int k = 0; k < kStatesPerPhone; ++k) {
        const int s = p * kStatesPerPhone + k;
        labels.push_back(static_cast<int16_t>(k == kStatesPerPhone - 1 ? p : -1));
        stateOutputs.push_back(static_cast<int16_t>(s));
        firstSuccessor.push_back(static_cast<int32_t>(successors.size()));
        successors.push_back(s), successorProbs.push_back(0.6f);
        if (k + 1 < kStatesPerPhone) {
          successors.push_back(s + 1), successorProbs.push_back(0.4f);
        } else {
          for (int q = 0; q < kPhones; ++q) successors.push_back(q * kStatesPerPhone), successorProbs.push_back(0.01f);
        }
      }
      initialStates.push_back(p * kStatesPerPhone), initialProbs.push_back(1.0f / kPhones);
      finalStates.push_back(p * kStatesPerPhone + kStatesPerPhone - 1), finalWeights.push_back(1.0f);
    }
    model();
  }
};

// Frames of output probabilities: one phone's states favoured for 5-15 frames at a time.
std::vector<float> frames(int count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> low(0.001f, 0.05f);
  std::vector<float> v(static_cast<size_t>(count) * kOutputs);
  int phone = 0, left = 0;
  for (int f = 0; f < count; ++f) {
    if (left-- <= 0) phone = static_cast<int>(rng() % kPhones), left = 5 + static_cast<int>(rng() % 10);
    for (int o = 0; o < kOutputs; ++o) v[static_cast<size_t>(f) * kOutputs + o] = o / kStatesPerPhone == phone ? 0.8f : low(rng);
  }
  return v;
}

// One decode of all frames at a threshold; the pool size it ends with.
int32_t decodeOnce(const Loop& loop, const std::vector<float>& v, int count, float threshold) {
  PhonerecVar* rec = phonerecNew(&loop.c, nullptr, threshold);
  for (int f = 0; f < count; ++f) phonerecStep(rec, v.data() + static_cast<size_t>(f) * kOutputs);
  benchmark::DoNotOptimize(rec->current[0]);
  const int32_t pool = rec->poolSize;
  phonerecFree(rec);
  return pool;
}

void decode(benchmark::State& state, int passes) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> v = frames(count);
  Loop loop;
  int32_t pool = 0;
  for (auto _ : state) {
    float threshold = 1e-6f;
    for (int pass = 0; pass < passes; ++pass, threshold /= 100) pool = std::max(pool, decodeOnce(loop, v, count, threshold));
  }
  const double audioSeconds = count * 0.01 * passes;
  state.counters["rtf"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pool"] = pool;
  state.SetItemsProcessed(state.iterations() * count * passes);
}

void BM_PhonerecDecode(benchmark::State& state) { decode(state, 1); }
void BM_PhonerecSixRetries(benchmark::State& state) { decode(state, 6); }

void BM_BestOutputPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> v = frames(count);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int f = 0; f < count; ++f) {
      const float* row = v.data() + static_cast<size_t>(f) * kOutputs;
      int best = 0;
      for (int o = 1; o < kOutputs; ++o) best = row[o] > row[best] ? o : best;
      sum += best;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FstShortestPathBeside(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (std::system("command -v fstcompile >/dev/null && command -v fstshortestpath >/dev/null") != 0) {
    state.SkipWithError("OpenFst tools (libfst-tools) missing");
    return;
  }
  const std::vector<float> v = frames(count);
  Loop loop;
  char pattern[] = "/tmp/phonerec-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/loop.txt") << wwe::adapt::testing::unrolledFst(
      loop, count, [&](int t, int output) { return v[static_cast<size_t>(t) * kOutputs + output]; });
  if (std::system(("fstcompile " + dir + "/loop.txt " + dir + "/loop.fst").c_str()) != 0) {
    state.SkipWithError("fstcompile failed");
    return;
  }
  const std::string shortest = "fstshortestpath " + dir + "/loop.fst " + dir + "/best.fst";
  double fst = 0, ours = 0;
  for (auto _ : state) {
    const double f = secondsOf([&] {
      if (std::system(shortest.c_str()) != 0) state.SkipWithError("fstshortestpath failed");
    });
    ours += secondsOf([&] { decodeOnce(loop, v, count, 0.0f); });
    fst += f;
    state.SetIterationTime(f);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fst_ms"] = 1000 * fst / n;
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["factor"] = fst / ours;
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace

BENCHMARK(BM_FstShortestPathBeside)->Arg(1000)->Arg(6000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BestOutputPass)->Arg(1000)->Arg(6000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhonerecDecode)->Arg(1000)->Arg(6000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhonerecSixRetries)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
