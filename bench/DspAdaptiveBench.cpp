// Gain laws, adaptive filters and stream players at the voice block of 768 frames, per block and
// as a share of the 16 ms budget. The NLMS filters also report multiply-adds per nanosecond (two
// per tap and sample: the filter and the update). The anchor, in the same run: a plain FIR dot
// product over the same taps (one multiply-add per tap and sample).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "DspModuleBenchSupport.h"

namespace {

using namespace velmora::dsp;
using namespace velmora::dsp::bench;

constexpr uint32_t FRAMES = 768;
// 768 frames at this rate last 768 / 48000 s = 16 ms, the time a block may take.
constexpr float RATE = 48000.0f;

// Module parameters are 32-bit words, so floats travel as their bit pattern: fw(1.0f) is
// 0x3F800000, whereas a plain conversion would turn 0.1f into 0.
uint32_t fw(float v) { return std::bit_cast<uint32_t>(v); }

// kIsRate divides by the measured seconds, and 1e-9 turns that into a rate per nanosecond. With
// 256 taps an NLMS block is 2 x 256 x 768 = 393,216 multiply-adds; at 100 µs per block that reads
// about 3.9.
benchmark::Counter macsPerNs(benchmark::State& state, double macsPerIteration) {
  return benchmark::Counter(macsPerIteration * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

void FloatNlms(benchmark::State& state) {
  ModuleRuntime rt(RATE);
  const uint32_t taps = uint32_t(state.range(0));
  const HeapRef m = rt.module(0xBEEF0D0C, {rt.wire(1, FRAMES), rt.wire(1, FRAMES)}, {rt.wire(1, FRAMES), rt.wire(1, FRAMES)},
                              {taps, taps, fw(0.1f), 0});
  // The counters depend on the finished iterations, so they follow the timed run and are skipped
  // when it returns false.
  if (!rt.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
  state.counters["MAC_per_ns"] = macsPerNs(state, 2.0 * taps * FRAMES);
}

void FractNlms(benchmark::State& state) {
  ModuleRuntime rt(RATE);
  const uint32_t taps = uint32_t(state.range(0));
  const HeapRef m = rt.module(0xBEEF0D0D, {rt.wire(1, FRAMES), rt.wire(1, FRAMES)}, {rt.wire(1, FRAMES), rt.wire(1, FRAMES)},
                              {taps, fw(0.1f), 0, 0, 0, 0, 0, 0});
  if (!rt.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
  state.counters["MAC_per_ns"] = macsPerNs(state, 2.0 * taps * FRAMES);
}

// 257 bins (a 512-point spectrum), history 4, all taps in use.
template <uint32_t ClassId>
void SpectralNlms(benchmark::State& state) {
  ModuleRuntime rt(RATE);
  // Each call makes a separate wire of 514 values, two per bin.
  auto spectrum = [&] { return rt.wire(1, 2 * 257, true); };
  const HeapRef m = rt.module(ClassId, {spectrum(), spectrum()}, {spectrum(), spectrum()}, {4, 4, fw(0.1f), fw(1e-3f), 0});
  if (!rt.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
  // 2 x 4 x 257 = 2056 complex multiply-adds per block. A complex one takes four real
  // multiplications, so don't compare this figure directly with MAC_per_ns.
  state.counters["cMAC_per_ns"] = macsPerNs(state, 2.0 * 4 * 257);
}

void GainLaw(benchmark::State& state, uint32_t classId, std::vector<uint32_t> words) {
  ModuleRuntime rt(RATE);
  const HeapRef m = rt.module(classId, {rt.wire(1, FRAMES)}, {rt.wire(1, FRAMES)}, words);
  if (!rt.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
}

void FirAnchor(benchmark::State& state) {
  const size_t taps = size_t(state.range(0));
  // x needs the extra taps because the inner loop reads ahead: with 16 taps the highest index is
  // 767 + 15 = 782, within 784 elements.
  std::vector<float> x(FRAMES + taps), h(taps), y(FRAMES);
  noise(x.data(), x.size(), 1);
  noise(h.data(), h.size(), 2);
  for (auto _ : state) {
    for (size_t i = 0; i < FRAMES; ++i) {
      float acc = 0.0f;
      for (size_t k = 0; k < taps; ++k) acc += h[k] * x[i + k];
      y[i] = acc;
    }
    // Together with ClobberMemory this makes the compiler treat y as read, so the loops can't be
    // dropped.
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  // No factor 2 here, as the anchor filters without updating its taps.
  state.counters["MAC_per_ns"] = macsPerNs(state, double(taps) * FRAMES);
}

// Initialising this constant registers the benchmarks before main runs them; the 0 is just a value
// to store.
const int REGISTERED = [] {
  benchmark::RegisterBenchmark("FirAnchor", FirAnchor)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("FloatNlms/0xBEEF0D0C", FloatNlms)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("FractNlms/0xBEEF0D0D", FractNlms)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("SpectralNlms/0xBEEF0D2D", SpectralNlms<0xBEEF0D2D>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("SpectralNlms/0xBEEF0D60", SpectralNlms<0xBEEF0D60>)->Unit(benchmark::kMicrosecond);
  // Arguments after the function are handed to GainLaw on each run. The class id also stands in
  // the name, so change both together.
  benchmark::RegisterBenchmark("GainLaw/0xBEEF0CEF", GainLaw, 0xBEEF0CEF,
                               std::vector<uint32_t>{fw(-40), fw(0.5f), fw(10), fw(1), fw(50), 0, 0, 0, 0})
      ->Unit(benchmark::kMicrosecond);
  // Same first five words as above, but 13 in all instead of 9.
  benchmark::RegisterBenchmark("GainLaw/0xBEEF0CEE", GainLaw, 0xBEEF0CEE,
                               std::vector<uint32_t>{fw(-40), fw(0.5f), fw(10), fw(1), fw(50), 0, 0, 0, 0, 0, 0, 0, 0})
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
