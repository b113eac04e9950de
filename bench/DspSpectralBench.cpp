// The spectral core of the voice front end against its anchors in the same run:
// - the FFT module classes at 256 ... 4096 points (fract32 up to 1024), one mono block per run,
//   beside FFTW's fftwf (FFTW_MEASURE) r2c, c2r and c2c plans of the same size;
// - the per-bin Kalman echo cancellers per 16 ms block at voice sizes (257 and 1025 bins, 4 and
//   8 taps, one pass, four microphones against one reference, or two references for the
//   two-reference classes), beside speexdsp's echo canceller on the same audio (four states,
//   256-sample frames at 16 kHz, a tail of the same taps x 256 samples);
// - the spectral gain tables per block at the same sizes (four channels for the dB table) beside
//   a loop of logf and expf over the same bins.
// Counters: "ns_per_transform" for the FFTs; "budget_pct" (share of the 16 ms block) elsewhere.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench/DspModuleBenchSupport.h"

namespace {

using namespace velmora::dsp;
using bench::budgetShare;
using bench::noise;

constexpr uint32_t HOP = 256;
constexpr uint32_t MICROPHONES = 4;
constexpr float FRAME_RATE = 62.5f;  // 16 kHz / 256

benchmark::Counter perTransform(benchmark::State& state) {
  return benchmark::Counter(double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Runtime : bench::ModuleRuntime {
  Runtime() : ModuleRuntime(FRAME_RATE) {}
};

// ---- FFTs -----------------------------------------------------------------------------------------

struct FftCase {
  uint32_t inBlock, outBlock;
  bool complexIn, complexOut;
  std::vector<uint32_t> words;
};

FftCase fftCase(uint32_t classId, uint32_t n) {
  switch (classId) {
    case 0xBEEF0CCD: return {2 * n, 2 * n, true, true, {0, 0}};
    case 0xBEEF0CCE: return {2 * n, 2 * n, true, true, {0}};
    case 0xBEEF0CF4: case 0xBEEF0CF5: return {n, n + 2, false, true, {}};
    case 0xBEEF0D08: return {n + 2, n, true, false, {0x7FFFFFFF}};
    default: return {n + 2, n + 2, true, false, {}};  // 0xBEEF0D09: N = output block - 2
  }
}

void FftModule(benchmark::State& state, uint32_t classId) {
  const uint32_t n = uint32_t(state.range(0));
  Runtime r;
  const FftCase c = fftCase(classId, n);
  const HeapRef m = r.module(classId, {r.wire(1, c.inBlock, c.complexIn)}, {r.wire(1, c.outBlock, c.complexOut)},
                             c.words, {r.wire(1, 2 * n + 2)});
  if (!r.timeRuns(state, m)) return;
  state.counters["ns_per_transform"] = perTransform(state);
}

enum class FftwKind { RealForward, RealInverse, Complex };

void Fftw(benchmark::State& state, FftwKind kind) {
  const int n = int(state.range(0));
  float* in = fftwf_alloc_real(size_t(2 * n + 2));
  float* out = fftwf_alloc_real(size_t(2 * n + 2));
  fftwf_plan plan = kind == FftwKind::RealForward
                        ? fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), FFTW_MEASURE)
                    : kind == FftwKind::RealInverse
                        ? fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), out, FFTW_MEASURE)
                        : fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in),
                                            reinterpret_cast<fftwf_complex*>(out), FFTW_FORWARD, FFTW_MEASURE);
  noise(in, size_t(2 * n + 2), 3);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_transform"] = perTransform(state);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

// ---- Echo cancellers --------------------------------------------------------------------------------

// Four microphones, each with its own canceller on the shared reference (or reference pair).
void Kalman(benchmark::State& state, uint32_t classId) {
  const uint32_t bins = uint32_t(state.range(0)), taps = uint32_t(state.range(1));
  const bool two = classId == 0xBEEF429B || classId == 0xBEEF429F || classId == 0xBEEF42A1;
  const uint32_t references = two ? 2 : 1;
  Runtime r;
  const uint32_t x = r.wire(references, 2 * bins, true);
  const uint32_t control = r.wire(1, 1);
  std::memset(r.runtime.samples(control), 0, 4);
  std::vector<HeapRef> cancellers;
  for (uint32_t mic = 0; mic < MICROPHONES; ++mic) {
    const uint32_t d = r.wire(1, 2 * bins, true), e = r.wire(1, 2 * bins, true);
    const uint32_t lambda = std::bit_cast<uint32_t>(1.0f), tau = std::bit_cast<uint32_t>(20.0f);
    std::vector<uint32_t> words = {taps, taps, lambda, tau, 0, 0, 1, 0, 0, 0, 0};
    std::vector<uint32_t> ins = {d, x}, outs = {e};
    switch (classId) {
      case 0xBEEF429D: words.push_back(0); break;
      case 0xBEEF429E: words = {taps, taps, lambda, tau, 0, 0, 1, 0, 0, 0, 0, 0}; break;
      case 0xBEEF42A0:
        words = {taps, taps, lambda, tau, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ins = {control, d, x};
        break;
      case 0xBEEF429F: outs = {e, r.wire(2, bins * taps, true), r.wire(2, bins * taps, true)}; break;
      case 0xBEEF42A1: words = {taps, 2, 1, taps, lambda, tau, 0, 0, 0, 0, 4, 2, 0, 0, 0}; break;
      default: break;
    }
    const HeapRef m = r.module(classId, ins, outs, words);
    if (!m) {
      state.SkipWithError("module creation failed");
      return;
    }
    // Variances of 1 so that every bin adapts.
    const auto& arrays = r.runtime.instance().moduleRecords[m].arrays;
    const ModuleArray& variances = arrays[two ? 2 : 1];
    float* pv = heapArray<float>(r.runtime.instance().heap, variances.array, variances.words);
    for (uint64_t k = 0; k < variances.words; ++k) pv[k] = 1.0f;
    cancellers.push_back(m);
  }
  for (auto _ : state) {
    for (HeapRef m : cancellers) r.run(m);
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// speexdsp on the same shape of work: four microphones, 256-sample frames, a tail of taps frames.
void SpeexEcho(benchmark::State& state) {
  const int taps = int(state.range(1));
  std::vector<SpeexEchoState*> states;
  for (uint32_t mic = 0; mic < MICROPHONES; ++mic) states.push_back(speex_echo_state_init(HOP, taps * int(HOP)));
  std::vector<float> f(HOP);
  std::vector<spx_int16_t> far(HOP), mic(HOP), out(HOP);
  noise(f.data(), HOP, 5);
  for (uint32_t k = 0; k < HOP; ++k) far[k] = spx_int16_t(f[k] * 20000);
  noise(f.data(), HOP, 6);
  for (uint32_t k = 0; k < HOP; ++k) mic[k] = spx_int16_t(f[k] * 20000);
  for (auto _ : state) {
    for (SpeexEchoState* s : states) speex_echo_cancellation(s, mic.data(), far.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["budget_pct"] = budgetShare(state);
  for (SpeexEchoState* s : states) speex_echo_state_destroy(s);
}

// ---- Gain tables ---------------------------------------------------------------------------------

void GainTable(benchmark::State& state, uint32_t classId) {
  const uint32_t bins = uint32_t(state.range(0));
  const bool decibels = classId == 0xBEEF43C5;
  const uint32_t channels = decibels ? MICROPHONES : 1;
  Runtime r;
  std::vector<uint32_t> words(decibels ? 16 : 15, 0);
  words[0] = std::bit_cast<uint32_t>(-20.0f);
  words[1] = std::bit_cast<uint32_t>(decibels ? 2.0f : 1.5f);
  const HeapRef m = r.module(classId, {r.wire(channels, 2 * bins, true)}, {r.wire(channels, 2 * bins, true)}, words);
  if (!r.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
}

// The anchor: per bin of the same channels, a power, 10 log10 of a ratio, and 10^(g / 20).
void LogExpLoop(benchmark::State& state, uint32_t channels) {
  const uint32_t bins = uint32_t(state.range(0));
  std::vector<float> x(size_t(2) * bins * channels), y(x.size());
  noise(x.data(), x.size(), 9);
  for (auto _ : state) {
    for (size_t k = 0; k < size_t(bins) * channels; ++k) {
      const float power = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
      const float db = 4.3429446f * logf(power + 3e-10f);
      const float g = expf(0.115129255f * std::min(db, 5.0f));
      y[2 * k] = g * x[2 * k];
      y[2 * k + 1] = g * x[2 * k + 1];
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

const int REGISTERED = [] {
  for (uint32_t n = 256; n <= 4096; n *= 2) {
    for (uint32_t classId : {0xBEEF0CCEu, 0xBEEF0CF5u, 0xBEEF0D09u, 0xBEEF0CCDu, 0xBEEF0CF4u, 0xBEEF0D08u}) {
      const bool fract = classId == 0xBEEF0CCD || classId == 0xBEEF0CF4 || classId == 0xBEEF0D08;
      if (fract && n > 1024) continue;
      char name[48];
      std::snprintf(name, sizeof name, "FftModule/0x%08X", classId);
      benchmark::RegisterBenchmark(name, FftModule, classId)->Arg(n);
    }
    benchmark::RegisterBenchmark("Fftw/r2c", Fftw, FftwKind::RealForward)->Arg(n);
    benchmark::RegisterBenchmark("Fftw/c2r", Fftw, FftwKind::RealInverse)->Arg(n);
    benchmark::RegisterBenchmark("Fftw/c2c", Fftw, FftwKind::Complex)->Arg(n);
  }
  const auto voiceSizes = [](benchmark::internal::Benchmark* b) {
    b->Args({257, 4})->Args({257, 8})->Args({1025, 4})->Args({1025, 8})->Unit(benchmark::kMicrosecond);
  };
  for (uint32_t classId : {0xBEEF429Au, 0xBEEF429Du, 0xBEEF429Eu, 0xBEEF42A0u, 0xBEEF429Bu, 0xBEEF429Fu, 0xBEEF42A1u}) {
    char name[48];
    std::snprintf(name, sizeof name, "Kalman/0x%08X", classId);
    benchmark::RegisterBenchmark(name, Kalman, classId)->Apply(voiceSizes);
  }
  benchmark::RegisterBenchmark("SpeexEcho", SpeexEcho)->Apply(voiceSizes);
  for (uint32_t bins : {257u, 1025u}) {
    benchmark::RegisterBenchmark("GainTable/0xBEEF43C4", GainTable, 0xBEEF43C4u)->Arg(bins)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LogExpLoop/1ch", LogExpLoop, 1u)->Arg(bins)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("GainTable/0xBEEF43C5", GainTable, 0xBEEF43C5u)->Arg(bins)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LogExpLoop/4ch", LogExpLoop, MICROPHONES)->Arg(bins)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
