// DSP statistics, sorting and dynamics kernels against their anchors in the same run:
// - SortFloats at 32 to 4096 random floats, and on all-equal blocks, beside std::sort, per
//   element (both sort a fresh copy of the same input each iteration, so both pay the copy);
// - the reductions at one block (768) and ten blocks (7680), in bytes read per second beside
//   memcpy (bytes read);
// - the gain computers per 768-sample block beside a plain loop calling logf and expf per sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/DynamicsKernels.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"

namespace {

using namespace velmora::dsp;

constexpr int32_t BLOCK = 768;

template <typename T>
std::vector<T> noise(size_t n, float lo, float hi) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = T(dist(rng));
  return v;
}

// ---- sorting ----

// range(1): 0 random, 1 all equal (silence: the partition's worst case, which heapsort ends).
template <typename Sort>
void sortRandom(benchmark::State& state, Sort sort) {
  const auto n = int32_t(state.range(0));
  const std::vector<float> input =
      state.range(1) == 0 ? noise<float>(size_t(n), -1.0f, 1.0f) : std::vector<float>(size_t(n), 0.0f);
  std::vector<float> work(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), size_t(n) * 4);
    sort(work.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_SortFloats(benchmark::State& state) {
  sortRandom(state, [](float* v, int32_t n) { SortFloats(v, n); });
}
void BM_StdSort(benchmark::State& state) {
  sortRandom(state, [](float* v, int32_t n) { std::sort(v, v + n); });
}
void sortSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {32, 128, 512, 1024, 4096}) b->Args({n, 0});
  b->Args({768, 1})->Args({4096, 1});
}
BENCHMARK(BM_SortFloats)->Apply(sortSizes);
BENCHMARK(BM_StdSort)->Apply(sortSizes);

// ---- reductions, bytes read per second ----

void sizes(benchmark::internal::Benchmark* b) { b->Arg(BLOCK)->Arg(10 * BLOCK); }

template <typename T, typename Kernel>
void reduce(benchmark::State& state, Kernel kernel) {
  const auto n = int32_t(state.range(0));
  const std::vector<T> src = noise<T>(size_t(n), std::is_floating_point_v<T> ? -1.0f : -1e9f,
                                      std::is_floating_point_v<T> ? 1.0f : 1e9f);
  for (auto _ : state) {
    auto result = kernel(src.data(), n);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 4);
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const std::vector<float> src = noise<float>(size_t(n), -1.0f, 1.0f);
  std::vector<float> dst(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size_t(n) * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 4);  // bytes read, as below
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

void BM_VecSum(benchmark::State& state) { reduce<float>(state, VecSum); }
void BM_VecEnergy(benchmark::State& state) { reduce<float>(state, VecEnergy); }
void BM_VecMaxIndex(benchmark::State& state) {
  reduce<float>(state, [](const float* s, int32_t n) {
    int32_t index = 0;
    const float v = VecMaxIndex(s, n, &index);
    return v + float(index);
  });
}
void BM_VecEnergyFract(benchmark::State& state) { reduce<int32_t>(state, VecEnergyFract); }
BENCHMARK(BM_VecSum)->Apply(sizes);
BENCHMARK(BM_VecEnergy)->Apply(sizes);
BENCHMARK(BM_VecMaxIndex)->Apply(sizes);
BENCHMARK(BM_VecEnergyFract)->Apply(sizes);

// ---- gain computers, one 768-sample block ----

template <typename Kernel>
void perBlock(benchmark::State& state, Kernel kernel) {
  const std::vector<float> levels = noise<float>(size_t(BLOCK), 0.0f, 0.5f);
  std::vector<float> gains(static_cast<size_t>(BLOCK));
  for (auto _ : state) {
    kernel(levels.data(), gains.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * BLOCK);
}

void BM_DynamicsGainCoreHardKnee(benchmark::State& state) {
  float env = 0.1f;
  perBlock(state, [&env](const float* s, float* d) {
    DynamicsGainCore(s, d, BLOCK, &env, 0.01f, 0.001f, -20.0f, 0.0f, 0.75f, 0.0f, 0.0f);
  });
}
void BM_DynamicsGainCoreSoftKnee(benchmark::State& state) {
  float env = 0.1f;
  perBlock(state, [&env](const float* s, float* d) {
    DynamicsGainCore(s, d, BLOCK, &env, 0.01f, 0.001f, -20.0f, 6.0f, 0.75f, 1.0f / 6.0f, 0.0f);
  });
}
void BM_AgcComputeGain(benchmark::State& state) {
  float level = 0.1f, gain = 1.0f;
  perBlock(state, [&](const float* s, float* d) {
    gain = AgcComputeGain(s, d, BLOCK, &level, 0.1f, 0.01f, 0.001f, 0.0001f, gain, -20.0f, 0.5f, 0.0f);
  });
}
// Anchor: the exact hard-knee curve through logf and expf per sample.
void BM_LogfExpfLoop(benchmark::State& state) {
  perBlock(state, [](const float* s, float* d) {
    for (int32_t i = 0; i < BLOCK; ++i) {
      const float levelDb = 8.685889f * std::log(std::fabs(s[i]) + 1e-30f);
      const float over = levelDb + 20.0f;
      d[i] = std::exp((over > 0.0f ? -0.75f * over : 0.0f) * 0.115129255f);
    }
  });
}
BENCHMARK(BM_DynamicsGainCoreHardKnee);
BENCHMARK(BM_DynamicsGainCoreSoftKnee);
BENCHMARK(BM_AgcComputeGain);
BENCHMARK(BM_LogfExpfLoop);

}  // namespace

BENCHMARK_MAIN();
