// DSP arithmetic kernels against their anchors in the same run:
// - streaming kernels at one block (768), ten blocks (7680) and 4 Mi elements, in bytes read
//   plus written per second beside memcpy;
// - the fast decibel kernels beside the logf/expf forms, in elements per second;
// - the matrix mixers at 10 inputs to 6 outputs and 768 frames, in time per block, beside a
//   plain loop of the same multiply-adds (numpy's in @ G is measured by
//   dsp_matrix_mix_numpy_bench through the C interface).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/MixKernels.h"

namespace {

using namespace velmora::dsp;

constexpr int32_t BLOCK = 768;

template <typename T>
std::vector<T> noise(size_t n, float scale) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<T> v(n);
  for (T& x : v) x = T(dist(rng));
  return v;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(BLOCK)->Arg(10 * BLOCK)->Arg(4 << 20); }

// Runs kernel(a, b, dst, n) over range(0) elements; bytesPerElement counts reads plus writes.
template <typename T, typename Kernel>
void stream(benchmark::State& state, int64_t bytesPerElement, Kernel kernel) {
  const auto n = int32_t(state.range(0));
  std::vector<T> a = noise<T>(size_t(n), std::is_floating_point_v<T> ? 1.0f : 1e9f);
  std::vector<T> b = noise<T>(size_t(n), std::is_floating_point_v<T> ? 1.0f : 1e9f);
  std::vector<T> dst(size_t(n), T(0));
  for (auto _ : state) {
    kernel(a.data(), b.data(), dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * bytesPerElement);
}

void BM_Memcpy(benchmark::State& state) {
  stream<float>(state, 8, [](const float* a, const float*, float* d, int32_t n) { std::memcpy(d, a, size_t(n) * 4); });
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

void BM_VecAdd(benchmark::State& state) {
  stream<float>(state, 12, [](const float* a, const float* b, float* d, int32_t n) { VecAdd(a, 1, b, 1, d, 1, n); });
}
BENCHMARK(BM_VecAdd)->Apply(sizes);

void BM_VecMulFract(benchmark::State& state) {
  stream<int32_t>(state, 12,
                  [](const int32_t* a, const int32_t* b, int32_t* d, int32_t n) { VecMulFract(a, 1, b, 1, d, 1, n); });
}
BENCHMARK(BM_VecMulFract)->Apply(sizes);

void BM_VecMacFract(benchmark::State& state) {  // reads src and dst, writes dst
  stream<int32_t>(state, 12, [](const int32_t* a, const int32_t*, int32_t* d, int32_t n) {
    VecMacFract(a, 1, d, 1, 0x00100000, 1, n);
  });
}
BENCHMARK(BM_VecMacFract)->Apply(sizes);

void BM_VecMacSmooth(benchmark::State& state) {  // a gliding gain, never settled
  stream<float>(state, 12, [](const float* a, const float*, float* d, int32_t n) {
    float gain = 0.0f;
    VecMacSmooth(a, 1, d, 1, 1.0f, 1e-6f, &gain, n);
  });
}
BENCHMARK(BM_VecMacSmooth)->Apply(sizes);

void BM_VecScaleOffsetFract(benchmark::State& state) {
  stream<int32_t>(state, 8, [](const int32_t* a, const int32_t*, int32_t* d, int32_t n) {
    VecScaleOffsetFract(a, 1, d, 1, 0x40000000, 2, -0x100000, n);
  });
}
BENCHMARK(BM_VecScaleOffsetFract)->Apply(sizes);

void BM_VecFloatToFract(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  std::vector<float> src = noise<float>(size_t(n), 1.2f);
  std::vector<int32_t> dst(size_t(n), 0);
  for (auto _ : state) {
    VecFloatToFract(src.data(), 1, dst.data(), 1, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 8);
}
BENCHMARK(BM_VecFloatToFract)->Apply(sizes);

// Decibels: the fast forms beside logf and expf, on levels and gains of a realistic spread.
template <typename Kernel>
void decibels(benchmark::State& state, float scale, Kernel kernel) {
  const auto n = int32_t(state.range(0));
  std::vector<float> src = noise<float>(size_t(n), scale);
  std::vector<float> dst(size_t(n), 0.0f);
  for (auto _ : state) {
    kernel(src.data(), dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_VecDb20(benchmark::State& state) { decibels(state, 1.0f, VecDb20); }
void BM_VecDb20Approx(benchmark::State& state) { decibels(state, 1.0f, VecDb20Approx); }
void BM_VecUndb20(benchmark::State& state) { decibels(state, 60.0f, VecUndb20); }
void BM_VecUndb20Approx(benchmark::State& state) { decibels(state, 60.0f, VecUndb20Approx); }
BENCHMARK(BM_VecDb20)->Arg(BLOCK)->Arg(10 * BLOCK);
BENCHMARK(BM_VecDb20Approx)->Arg(BLOCK)->Arg(10 * BLOCK);
BENCHMARK(BM_VecUndb20)->Arg(BLOCK)->Arg(10 * BLOCK);
BENCHMARK(BM_VecUndb20Approx)->Arg(BLOCK)->Arg(10 * BLOCK);

// Matrix mixers: 10 inputs to 6 outputs, one 768-frame block.
constexpr int32_t INPUTS = 10;
constexpr int32_t OUTPUTS = 6;

void BM_MatrixMix(benchmark::State& state) {
  std::vector<float> in = noise<float>(size_t(BLOCK) * INPUTS, 1.0f);
  std::vector<float> gains = noise<float>(size_t(INPUTS) * OUTPUTS, 1.0f);
  std::vector<float> out(size_t(BLOCK) * OUTPUTS);
  for (auto _ : state) {
    MatrixMix(in.data(), INPUTS, out.data(), OUTPUTS, gains.data(), BLOCK);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * BLOCK);  // frames
}
BENCHMARK(BM_MatrixMix);

void BM_MatrixMixFract(benchmark::State& state) {
  std::vector<int32_t> in = noise<int32_t>(size_t(BLOCK) * INPUTS, 1e9f);
  std::vector<int32_t> gains = noise<int32_t>(size_t(INPUTS) * OUTPUTS, 2e8f);
  std::vector<int32_t> out(size_t(BLOCK) * OUTPUTS);
  for (auto _ : state) {
    MatrixMixFract(in.data(), INPUTS, out.data(), OUTPUTS, gains.data(), 3, BLOCK);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * BLOCK);
}
BENCHMARK(BM_MatrixMixFract);

// Anchor: the same 60 multiply-adds per frame as a plain loop over output-major gains.
void BM_MatrixRawLoop(benchmark::State& state) {
  std::vector<float> in = noise<float>(size_t(BLOCK) * INPUTS, 1.0f);
  std::vector<float> gains = noise<float>(size_t(INPUTS) * OUTPUTS, 1.0f);
  std::vector<float> out(size_t(BLOCK) * OUTPUTS);
  for (auto _ : state) {
    for (int32_t f = 0; f < BLOCK; ++f) {
      for (int32_t o = 0; o < OUTPUTS; ++o) {
        float acc = 0.0f;
        for (int32_t k = 0; k < INPUTS; ++k) acc += gains[size_t(o * INPUTS + k)] * in[size_t(f * INPUTS + k)];
        out[size_t(f * OUTPUTS + o)] = acc;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * BLOCK);
}
BENCHMARK(BM_MatrixRawLoop);

}  // namespace

BENCHMARK_MAIN();
