// FIR decimation and partitioned convolution against their anchors in the same run:
// - the float FIR decimator module 48 -> 16 kHz (factor 3) on a 16 ms mono block of 768 samples,
//   at 48 and 96 taps, beside speexdsp's resampler doing the same job on the same block
//   (qualities 3 and 8);
// - a uniformly partitioned convolution as the layout builds it (sliding window, real FFT, the
//   partitioned module, inverse FFT, the frame range) per 256-sample hop, filters of 2 ... 16
//   partitions, beside one FFTW overlap-save convolution with the whole filter (FFT size twice
//   the filter), reported per 256 samples too.
// - the two-canceller selector compound (two one-reference Kalman filters of 4 taps and its
//   measuring chain, 35 inner modules) per block at 257 bins, measuring bins 2 ... 128.
// Counters: "macs_per_ns" for the decimator, "budget_pct" (share of a 16 ms block) everywhere.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <speex/speex_resampler.h>

#include <bit>
#include <complex>
#include <random>
#include <vector>

#include "bench/DspModuleBenchSupport.h"

namespace {

using namespace velmora::dsp;
using bench::budgetShare;
using bench::noise;

constexpr uint32_t BLOCK_48K = 768, FACTOR = 3, HOP = 256;

struct Runtime : bench::ModuleRuntime {
  Runtime() : ModuleRuntime(48000.0f) {}
};

void DecimatorModule(benchmark::State& state) {
  const uint32_t taps = uint32_t(state.range(0));
  Runtime r;
  const HeapRef m = r.module(0xBEEF0CF8, {r.wire(1, BLOCK_48K)}, {r.wire(1, BLOCK_48K / FACTOR)},
                             {FACTOR, taps, 0, taps + FACTOR - 1});
  if (!r.timeRuns(state, m)) return;
  state.counters["macs_per_ns"] = benchmark::Counter(double(state.iterations()) * taps * (BLOCK_48K / FACTOR) * 1e-9,
                                                     benchmark::Counter::kIsRate);
  state.counters["budget_pct"] = budgetShare(state);
}

void SpeexResampler(benchmark::State& state) {
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, 48000, 16000, int(state.range(0)), &error);
  std::vector<float> in(BLOCK_48K), out(BLOCK_48K);
  noise(in.data(), in.size(), 1);
  for (auto _ : state) {
    spx_uint32_t inLength = BLOCK_48K, outLength = spx_uint32_t(out.size());
    speex_resampler_process_float(resampler, 0, in.data(), &inLength, out.data(), &outLength);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
  speex_resampler_destroy(resampler);
}

void PartitionedChain(benchmark::State& state) {
  const uint32_t partitions = uint32_t(state.range(0)), n = 2 * HOP;
  Runtime r;
  const uint32_t x = r.wire(1, HOP), frame = r.wire(1, n), bins = r.wire(1, n + 2, true);
  const uint32_t product = r.wire(1, n + 2, true), back = r.wire(1, n + 2), y = r.wire(1, HOP),
                 scratch = r.wire(1, 2 * n + 2);
  const HeapRef chain[] = {
      r.module(0xBEEF0D1D, {x}, {frame}, {0, HOP, 0}),
      r.module(0xBEEF0CF5, {frame}, {bins}, {}, {scratch}),
      r.module(0xBEEF0D2A, {bins}, {product}, {partitions, 0}),
      r.module(0xBEEF0D09, {product}, {back}, {}, {scratch}),
      r.module(0xBEEF0CC7, {back}, {y}, {HOP, n - 1}),
  };
  for (HeapRef m : chain) {
    if (!m) {
      state.SkipWithError("module creation failed");
      return;
    }
  }
  for (auto _ : state) {
    for (HeapRef m : chain) r.run(m);
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// One overlap-save step with the whole filter (L = partitions x 256 taps, FFT of 2L) moves L
// samples: it counts as L / 256 hops.
void FftwOverlapSave(benchmark::State& state) {
  const int l = int(state.range(0)) * int(HOP), n = 2 * l;
  float* time = fftwf_alloc_real(size_t(n));
  fftwf_complex* spectrum = fftwf_alloc_complex(size_t(n / 2 + 1));
  std::vector<std::complex<float>> filter(size_t(n / 2 + 1), {0.5f, 0.1f});
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, time, spectrum, FFTW_MEASURE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, time, FFTW_MEASURE);
  noise(time, size_t(n), 2);
  for (auto _ : state) {
    fftwf_execute(forward);
    auto* s = reinterpret_cast<std::complex<float>*>(spectrum);
    for (int k = 0; k <= n / 2; ++k) s[k] *= filter[size_t(k)];
    fftwf_execute(inverse);
    benchmark::DoNotOptimize(time);
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state, double(state.range(0)));
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(time);
  fftwf_free(spectrum);
}

void SelectorCompound(benchmark::State& state) {
  constexpr uint32_t BINS = 257, FIRST = 2, LAST = 128, MEASURED = LAST - FIRST + 1;
  Runtime r;
  const auto spectrum = [&](uint32_t channels) { return r.wire(channels, 2 * BINS, true); };
  const auto word = [&] { return r.wire(1, 1); };
  std::vector<uint32_t> w = {spectrum(1), spectrum(2), word(), spectrum(1), spectrum(2)};
  for (int k = 5; k <= 8; ++k) w.push_back(spectrum(1));
  w.push_back(spectrum(2));
  w.push_back(word());
  w.push_back(r.wire(1, 2 * MEASURED, true));
  for (int k = 12; k <= 14; ++k) w.push_back(r.wire(1, MEASURED));
  for (int k = 15; k <= 16; ++k) w.push_back(word());
  w.push_back(r.wire(1, MEASURED));
  w.push_back(r.wire(1, MEASURED));
  for (int k = 19; k <= 23; ++k) w.push_back(word());
  w.push_back(r.wire(3, MEASURED));
  r.runtime.samples(w[2])[0] = 0;
  const HeapRef m = r.module(0xBEEF4428, {w[0], w[1], w[2]}, {w[3], w[4]}, {0, 0, 0, 0, 0, 4, 1, 2, 1, FIRST, LAST},
                            std::vector<uint32_t>(w.begin() + 5, w.end()));
  if (!r.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
}

BENCHMARK(SelectorCompound);
BENCHMARK(DecimatorModule)->Arg(48)->Arg(96);
BENCHMARK(SpeexResampler)->Arg(3)->Arg(8);
BENCHMARK(PartitionedChain)->Arg(2)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(FftwOverlapSave)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
