// DSP runtime: pump overhead of a 20-module layout at 768 frames x 10 channels (one 16 ms block
// at 48 kHz) against memcpy of the same data, and the common kernels' throughput against
// memcpy. Throughput counts bytes read plus bytes written.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace {

using namespace velmora::dsp;
using velmora::dsp::testing::TestRuntime;

constexpr uint32_t FRAMES = 768;
constexpr uint32_t CHANNELS = 10;
constexpr uint32_t MODULES = 20;
constexpr uint32_t BLOCK_WORDS = FRAMES * CHANNELS;

// wire 0 -> pass-through -> wire 1 -> ... -> wire 20, all in one layout.
struct ChainLayout {
  TestRuntime rt;
  uint32_t layout;
  std::vector<uint32_t> modules;
  explicit ChainLayout(bool profiling)
      : rt(1u << 18, [&] {
          InstanceOptions options;
          options.profiling = profiling ? 1 : 0;
          return options;
        }()) {
    uint32_t previous = rt.wire(CHANNELS, FRAMES);
    for (uint32_t i = 0; i < MODULES; ++i) {
      const uint32_t next = rt.wire(CHANNELS, FRAMES);
      modules.push_back(rt.module(velmora::dsp::testing::TEST_PASS_THROUGH, {previous, next}));
      previous = next;
    }
    layout = rt.layout(MODULES);
    AddModulesToLayout(rt.instance(), layout, 0, modules.data(), MODULES);
    float* input = rt.samples(1);
    for (uint32_t i = 0; i < BLOCK_WORDS; ++i) input[i] = float(i);
  }
};

void BM_PumpPassThroughChain(benchmark::State& state) {
  ChainLayout chain(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PumpLayoutsByDividers(chain.rt.instance()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * MODULES * BLOCK_WORDS * 4 * 2);
}
BENCHMARK(BM_PumpPassThroughChain)->ArgName("profiling")->Arg(0)->Arg(1);

// The same layout with every module inactive: what the pump costs without the copies.
void BM_PumpInactiveChain(benchmark::State& state) {
  ChainLayout chain(state.range(0) != 0);
  for (uint32_t id : chain.modules) SetModuleState(chain.rt.instance(), chain.rt.ref(id), MODULE_INACTIVE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PumpLayoutsByDividers(chain.rt.instance()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PumpInactiveChain)->ArgName("profiling")->Arg(0)->Arg(1);

// Anchor: the 20 block copies themselves.
void BM_MemcpyChain(benchmark::State& state) {
  std::vector<std::vector<uint32_t>> wires(MODULES + 1, std::vector<uint32_t>(BLOCK_WORDS, 1));
  for (auto _ : state) {
    for (uint32_t i = 0; i < MODULES; ++i) std::memcpy(wires[i + 1].data(), wires[i].data(), BLOCK_WORDS * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * MODULES * BLOCK_WORDS * 4 * 2);
}
BENCHMARK(BM_MemcpyChain);

void sizes(benchmark::internal::Benchmark* b) { b->Arg(BLOCK_WORDS)->Arg(1 << 20); }

// Runs kernel(src, dst, n) over range(0) floats; bytesPerElement counts reads plus writes.
template <typename Kernel>
void runKernel(benchmark::State& state, int64_t bytesPerElement, Kernel kernel) {
  const auto n = int32_t(state.range(0));
  std::vector<float> src(size_t(n), 1.0f);
  std::vector<float> dst(size_t(n), 0.0f);
  for (auto _ : state) {
    kernel(src.data(), dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * bytesPerElement);
}

void BM_Memcpy(benchmark::State& state) {
  runKernel(state, 8, [](const float* s, float* d, int32_t n) { std::memcpy(d, s, size_t(n) * 4); });
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

void BM_VecCopy(benchmark::State& state) {
  runKernel(state, 8, [](const float* s, float* d, int32_t n) { VecCopy(s, 1, d, 1, n); });
}
BENCHMARK(BM_VecCopy)->Apply(sizes);

void BM_VecScale(benchmark::State& state) {
  runKernel(state, 8, [](const float* s, float* d, int32_t n) { VecScale(s, 1, d, 1, 0.5f, n); });
}
BENCHMARK(BM_VecScale)->Apply(sizes);

void BM_VecMac(benchmark::State& state) {  // reads src and dst, writes dst
  runKernel(state, 12, [](const float* s, float* d, int32_t n) { VecMac(s, 1, d, 1, 1e-9f, n); });
}
BENCHMARK(BM_VecMac)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
