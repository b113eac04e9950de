// The phoneme recogniser's phone loop over 10 s and 60 s of 10 ms frames: 40 phones of three
// states (every phone may follow every phone), 120 acoustic outputs with random per-frame
// probabilities, threshold 1e-6. Counters: the real-time factor and the node pool's size at the
// end (the pool must stay proportional to the live paths, not to the audio's length). The
// retry case decodes the 10 s six times, as a pronunciation that keeps giving one phone does.
// Anchor: a plain pass taking each frame's best output over the same probabilities.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/wwe_adapt_phonerec.h"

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

void decode(benchmark::State& state, int passes) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> v = frames(count);
  Loop loop;
  PhonerecVar* rec = phonerecNew(&loop.c, nullptr, 1e-6f);
  for (auto _ : state) {
    for (int pass = 0; pass < passes; ++pass) {
      phonerecReset(rec);
      for (int f = 0; f < count; ++f) phonerecStep(rec, v.data() + static_cast<size_t>(f) * kOutputs);
    }
    benchmark::DoNotOptimize(rec->current[0]);
  }
  const double audioSeconds = count * 0.01 * passes;
  state.counters["rtf"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pool"] = rec->poolSize;
  state.SetItemsProcessed(state.iterations() * count * passes);
  phonerecFree(rec);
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

}  // namespace

BENCHMARK(BM_BestOutputPass)->Arg(1000)->Arg(6000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhonerecDecode)->Arg(1000)->Arg(6000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhonerecSixRetries)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
