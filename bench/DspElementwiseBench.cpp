// The element-wise function classes per block (768 frames of 6 channels) beside a plain loop of
// the same C library call over the same words, in one binary: the module's cost over the call
// itself is the pin checks, the dispatch through the class row and the zeroed tail.

#include <benchmark/benchmark.h>

#include <math.h>

#include <cstdio>
#include <vector>

#include "bench/DspModuleBenchSupport.h"

namespace {

using namespace velmora::dsp;
using bench::ModuleRuntime;

constexpr uint32_t FRAMES = 768, CHANNELS = 6;
constexpr size_t WORDS = size_t(FRAMES) * CHANNELS;

// The anchor loops: y = f(x) (or f(a, b)) over the block, the call inlined as the module's is.
using Loop = void (*)(const float* a, const float* b, float* y, size_t n);

template <float (*F)(float)>
void unaryLoop(const float* a, const float*, float* y, size_t n) {
  for (size_t k = 0; k < n; ++k) y[k] = F(a[k]);
}
template <float (*F)(float, float)>
void binaryLoop(const float* a, const float* b, float* y, size_t n) {
  for (size_t k = 0; k < n; ++k) y[k] = F(a[k], b[k]);
}

struct Function {
  uint32_t classId;
  const char* name;
  Loop loop;
  bool binary = false;
};

float absolute(float x) { return fabsf(x); }
float square(float x) { return x * x; }
float reciprocal(float x) { return 1.0f / x; }
float sqrtMagnitude(float x) { return sqrtf(fabsf(x)); }
float powMagnitude(float a, float b) { return powf(fabsf(a), b); }
float tenToThe(float x) { return expf(x * 2.3025851f); }
float log10ByLn(float x) { return logf(x) * 0.4342945f; }
float db20(float x) { return logf(fabsf(x)) * 8.685889f; }
float undb20(float x) { return expf(x * 0.115129255f); }

const Function FUNCTIONS[] = {
    {0xBEEF082B, "fabsf", unaryLoop<absolute>},
    {0xBEEF0851, "acosf", unaryLoop<acosf>},
    {0xBEEF0852, "asinf", unaryLoop<asinf>},
    {0xBEEF0853, "atanf", unaryLoop<atanf>},
    {0xBEEF0854, "atan2f", binaryLoop<atan2f>, true},
    {0xBEEF0855, "cosf", unaryLoop<cosf>},
    {0xBEEF0856, "coshf", unaryLoop<coshf>},
    {0xBEEF0857, "sinf", unaryLoop<sinf>},
    {0xBEEF0858, "sinhf", unaryLoop<sinhf>},
    {0xBEEF0859, "tanf", unaryLoop<tanf>},
    {0xBEEF085A, "tanhf", unaryLoop<tanhf>},
    {0xBEEF0830, "expf", unaryLoop<expf>},
    {0xBEEF083B, "expf(x ln 10)", unaryLoop<tenToThe>},
    {0xBEEF0835, "logf", unaryLoop<logf>},
    {0xBEEF0836, "logf x log10 e", unaryLoop<log10ByLn>},
    {0xBEEF083A, "powf(|a|, b)", binaryLoop<powMagnitude>, true},
    {0xBEEF0832, "fmodf", binaryLoop<fmodf>, true},
    {0xBEEF083F, "sqrtf(|x|)", unaryLoop<sqrtMagnitude>},
    {0xBEEF0840, "x x", unaryLoop<square>},
    {0xBEEF083C, "1 / x", unaryLoop<reciprocal>},
    {0xBEEF0848, "20 logf|x| / ln 10", unaryLoop<db20>},
    {0xBEEF0849, "20 logf|x| / ln 10 (fast class)", unaryLoop<db20>},
    {0xBEEF084C, "expf(x ln 10 / 20)", unaryLoop<undb20>},
    {0xBEEF084D, "expf(x ln 10 / 20) (fast class)", unaryLoop<undb20>},
};

void ModuleBlock(benchmark::State& state, Function f) {
  ModuleRuntime runtime(48000.0f);
  std::vector<uint32_t> ins{runtime.wire(CHANNELS, FRAMES)};
  if (f.binary) ins.push_back(runtime.wire(CHANNELS, FRAMES));
  if (!runtime.timeRuns(state, runtime.module(f.classId, ins, {runtime.wire(CHANNELS, FRAMES)}, {}))) return;
  state.counters["budget_pct"] = bench::budgetShare(state);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(WORDS));
}

void LibraryLoop(benchmark::State& state, Function f) {
  std::vector<float> a(WORDS), b(WORDS), y(WORDS);
  // The same noise the module's wires hold (seeded by wire ids 1 and 2).
  bench::noise(a.data(), WORDS, 1);
  bench::noise(b.data(), WORDS, 2);
  for (auto _ : state) {
    f.loop(a.data(), b.data(), y.data(), WORDS);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = bench::budgetShare(state);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(WORDS));
}

const int REGISTERED = [] {
  for (const Function& f : FUNCTIONS) {
    char name[96];
    std::snprintf(name, sizeof name, "Module/0x%08X", f.classId);
    benchmark::RegisterBenchmark(name, ModuleBlock, f)->Unit(benchmark::kMicrosecond);
    std::snprintf(name, sizeof name, "Loop/0x%08X/%s", f.classId, f.name);
    benchmark::RegisterBenchmark(name, LibraryLoop, f)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
