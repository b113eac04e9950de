#pragma once
// Helpers the DSP module benchmarks share: a runtime with the module library installed, wires
// filled with noise, modules made from pin lists, and the share of a 16 ms block.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace velmora::dsp::bench {

constexpr double BUDGET_MICROSECONDS = 16000.0;

// Time per block as a percentage of the 16 ms a block may take; an iteration may run several.
inline benchmark::Counter budgetShare(benchmark::State& state, double blocksPerIteration = 1.0) {
  return benchmark::Counter(double(state.iterations()) * blocksPerIteration * BUDGET_MICROSECONDS * 1e-6 / 100.0,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Uniform noise in -scale ... scale, the same for the same seed.
inline void noise(float* x, size_t n, unsigned seed, float scale = 0.3f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  for (size_t k = 0; k < n; ++k) x[k] = u(rng);
}

struct ModuleRuntime {
  testing::TestRuntime runtime{1 << 21};
  float defaultRate;

  explicit ModuleRuntime(float rate) : defaultRate(rate) {
    modules::InstallModuleClassTable();
    runtime.instance().classTable = modules::ModuleClassTable();
  }

  // A float wire filled with noise (seeded by its id); the default rate unless one is given.
  uint32_t wire(uint32_t channels, uint32_t block, bool complex = false, float rate = 0.0f) {
    int32_t status = DSP_OK;
    const uint32_t format = (4u << 28) | (complex ? 1u << 27 : 0u) | (block << 10) | channels;
    const uint32_t id = CreateWire(runtime.instance(), &status, std::bit_cast<uint32_t>(rate > 0 ? rate : defaultRate),
                                   format, block, 0);
    noise(runtime.samples(id), size_t(channels) * block, id);
    return id;
  }

  // 0 when creation fails.
  HeapRef module(uint32_t classId, std::vector<uint32_t> ins, std::vector<uint32_t> outs, std::vector<uint32_t> words,
                 std::vector<uint32_t> scratch = {}) {
    std::vector<uint32_t> pins = ins;
    pins.insert(pins.end(), outs.begin(), outs.end());
    pins.insert(pins.end(), scratch.begin(), scratch.end());
    int32_t status = DSP_OK;
    const HeapRef ref = CreateModuleByPinIds(
        runtime.instance(), classId, &status,
        uint32_t(ins.size()) | (uint32_t(outs.size()) << 8) | (uint32_t(scratch.size()) << 16), pins.data(),
        uint32_t(words.size()), words.data());
    return status == DSP_OK ? ref : 0;
  }

  void run(HeapRef m) { RunModuleOnce(runtime.instance(), m); }

  // The benchmark loop over one module; false (the run marked failed) when it was not created.
  bool timeRuns(benchmark::State& state, HeapRef m) {
    if (!m) {
      state.SkipWithError("module creation failed");
      return false;
    }
    for (auto _ : state) {
      run(m);
      benchmark::ClobberMemory();
    }
    return true;
  }
};

}  // namespace velmora::dsp::bench
