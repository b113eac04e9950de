// The library's FFTs against their anchors in the same run, at 64 ... 1024 points:
// - FftFloat with RealFftPostProcess (a real FFT of N samples) beside KissFFT's kiss_fftr and
//   FFTW's fftwf r2c (FFTW_MEASURE, when installed);
// - FftFractBitReverse with FftFractScaled (a complex fract32 FFT of N points) beside the float
//   complex forms: FftFloat, kiss_fft and fftwf c2c;
// - the float FFT plans (KissFFT underneath) for the cost of the layer;
// - circular-buffer writes and reads and DelayLine16 in bytes moved per second beside memcpy
//   ("bytes" counts reads plus writes), MultiTapDelay with 8 taps per 768-sample block.
// Time is per transform; the counter "mflops" = 5 N log2 N / t (2.5 N log2 N for real input), in
// millions per second.
#include <benchmark/benchmark.h>

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/CircularKernels.h"
#include "dsp-runtime/kernels/FftKernels.h"
#include "dsp-runtime/kernels/FloatFft.h"
#if QW_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

using namespace velmora::dsp;

// The fixed seed makes each call repeat the same sequence, so at one size the transforms being
// compared work on identical samples.
std::vector<float> noise(size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Doubles from 64 to 1024, giving 64, 128, 256, 512 and 1024. kiss_fftr needs an even length, so a
// new size must keep to that.
void sizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(2)->Range(64, 1024); }

void report(benchmark::State& state, double flopsPerTransform) {
  // kIsRate divides the total by the measured time, and 1e-6 scales it to millions. A complex
  // transform of 1024 points counts 5 x 1024 x 10 = 51200 operations, so one taking 10 us reports
  // 5120.
  state.counters["mflops"] =
      benchmark::Counter(flopsPerTransform * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// A nominal count, not the operations a library really executes, so at one size mflops ranks by
// time alone. 64 points give 5 x 64 x 6 = 1920, and the real-input benchmarks halve that to 960.
double complexFlops(int32_t n) { return 5.0 * n * std::log2(double(n)); }

// Each iteration restores the input (a memcpy of the block, small beside the transform) so that
// values stay bounded; the anchors do the same.
void RealFft_Ours(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(n));
  std::vector<float> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(float));
    // A single buffer of n floats is handed over, so the transform overwrites its own input and
    // the copy above has to come first in each iteration.
    RealFftPostProcess(data.data(), n, 1);
    benchmark::DoNotOptimize(data.data());
  }
  report(state, complexFlops(n) / 2);
}

void RealFft_KissFftr(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(n));
  std::vector<float> data(input.size());
  // A real transform of n samples has n / 2 + 1 distinct bins, from DC to Nyquist: 33 for n = 64.
  std::vector<kiss_fft_cpx> out(size_t(n / 2 + 1));
  // The 0 selects the forward direction. With null memory arguments KissFFT allocates the
  // configuration itself, which is why it is released with kiss_fft_free below.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(float));
    kiss_fftr(cfg, data.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fft_free(cfg);
  report(state, complexFlops(n) / 2);
}

void RealFft_Plan(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(n));
  // Room for n / 2 + 1 complex bins as interleaved floats, 66 of them for n = 64.
  std::vector<float> out(size_t(n + 2));
  auto plan = FloatFftPlan::create(FloatFftKind::Real, n);
  for (auto _ : state) {
    // Reads the constant input directly and writes elsewhere, so this timing contains no restoring
    // copy, unlike the other real transforms.
    plan->realForward(input.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, complexFlops(n) / 2);
}

void ComplexFft_Fract(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto values = noise(size_t(2 * n));
  std::vector<int32_t> input(values.size());
  // The factor stays below 2^31 = 2147483648, so samples in -1 ... 1 convert without overflow and
  // reach about 98 % of full scale.
  for (size_t i = 0; i < values.size(); ++i) input[i] = int32_t(values[i] * 2.1e9f);
  std::vector<int32_t> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(int32_t));
    // Reordering runs before the transform and both are timed. The length units differ: this call
    // takes 2 n words, the next one n complex points.
    FftFractBitReverse(data.data(), 2 * n);
    benchmark::DoNotOptimize(FftFractScaled(data.data(), n));
  }
  report(state, complexFlops(n));
}

void ComplexFft_Float(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  // n complex points are stored as 2 n interleaved floats, real part first.
  const auto input = noise(size_t(2 * n));
  std::vector<float> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(float));
    FftFloat(data.data(), n, 1);
    benchmark::DoNotOptimize(data.data());
  }
  report(state, complexFlops(n));
}

void ComplexFft_KissFft(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(2 * n));
  std::vector<float> data(input.size()), out(input.size());
  kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(float));
    // The casts rely on kiss_fft_cpx being a pair of floats, which holds while KissFFT is built
    // with its default float scalar. Input and output are separate buffers here.
    kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(data.data()), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fft_free(cfg);
  report(state, complexFlops(n));
}

// Times only the restoring copy of the complex benchmarks, 2 n floats or 8192 bytes at n = 1024,
// so that share can be judged against their times. It passes zero operations, so its mflops reads
// 0 and only the time matters.
void Anchor_Memcpy(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(2 * n));
  std::vector<float> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(float));
    benchmark::DoNotOptimize(data.data());
  }
  report(state, 0);
}

#if QW_HAVE_FFTW
void RealFft_Fftw(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(n));
  float* data = fftwf_alloc_real(size_t(n));
  fftwf_complex* out = fftwf_alloc_complex(size_t(n / 2 + 1));
  // FFTW_MEASURE overwrites both arrays while it tries out algorithms, so the input may only be
  // filled after planning. Planning stays outside the timed loop.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, data, out, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(data, input.data(), input.size() * sizeof(float));
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(data);
  fftwf_free(out);
  report(state, complexFlops(n) / 2);
}

void ComplexFft_Fftw(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto input = noise(size_t(2 * n));
  fftwf_complex* data = fftwf_alloc_complex(size_t(n));
  // Input and output are the same array, so each run destroys its input. FFTW does not normalise,
  // and without the copy in the loop the values would grow from one iteration to the next.
  fftwf_plan plan = fftwf_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(data, input.data(), input.size() * sizeof(float));
    fftwf_execute(plan);
    benchmark::DoNotOptimize(data);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(data);
  report(state, complexFlops(n));
}
BENCHMARK(RealFft_Fftw)->Apply(sizes);
BENCHMARK(ComplexFft_Fftw)->Apply(sizes);
#endif

constexpr int32_t BLOCK = 768;
constexpr int32_t DELAY_LENGTH = 48000;  // one second of history at 48 kHz

// Callers pass reads plus writes for one block, which keeps the delay benchmarks comparable with
// the block memcpy.
void blockBytes(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void Circ_Write(benchmark::State& state) {
  const auto src = noise(BLOCK);
  std::vector<float> buf(DELAY_LENGTH);
  int32_t index = DELAY_LENGTH - 100;  // every few blocks cross the wrap
  for (auto _ : state) {
    // The index is passed by address and lives outside the loop, so the position carries from
    // block to block. At the start only 100 samples fit before the end of the buffer, leaving 668
    // of the 768 for its beginning.
    CircWrite(buf.data(), DELAY_LENGTH, &index, 1, src.data(), 1, BLOCK);
    benchmark::DoNotOptimize(buf.data());
  }
  blockBytes(state, 2 * BLOCK * 4);
}

void Circ_Read(benchmark::State& state) {
  const auto buf = noise(DELAY_LENGTH);
  std::vector<float> dst(BLOCK);
  int32_t index = DELAY_LENGTH - 100;
  for (auto _ : state) {
    CircRead(buf.data(), DELAY_LENGTH, &index, 1, dst.data(), 1, BLOCK);
    benchmark::DoNotOptimize(dst.data());
  }
  blockBytes(state, 2 * BLOCK * 4);
}

void Delay_Line16(benchmark::State& state) {
  const auto src = noise(BLOCK);
  std::vector<float> dst(BLOCK);
  std::vector<int16_t> buf(DELAY_LENGTH);
  // The write index starts 480 samples ahead of the read index, 10 ms at 48 kHz. That is shorter
  // than a block, so the first read span 0 ... 767 overlaps the write span 480 ... 1247.
  int32_t w = 480, r = 0;
  for (auto _ : state) {
    DelayLine16(buf.data(), DELAY_LENGTH, &w, &r, src.data(), dst.data(), BLOCK);
    benchmark::DoNotOptimize(dst.data());
  }
  // Per sample: a float read, an int16 written, an int16 read and a float written, 12 bytes in all
  // or 9216 per block.
  blockBytes(state, BLOCK * (4 + 2 + 2 + 4));
}

void Anchor_MemcpyBlock(benchmark::State& state) {
  const auto src = noise(BLOCK);
  std::vector<float> dst(BLOCK);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), BLOCK * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  blockBytes(state, 2 * BLOCK * 4);
}

void MultiTap_8Taps(benchmark::State& state) {
  const auto buf = noise(DELAY_LENGTH);
  // Each delay must stay below DELAY_LENGTH. The wide spread makes the taps read from distant
  // parts of the buffer.
  const int32_t delays[8] = {0, 113, 997, 2400, 4801, 9600, 24000, 47000};
  const float gains[8] = {0.5f, 0.25f, -0.25f, 0.125f, 0.1f, -0.1f, 0.05f, 0.02f};
  std::vector<float> dst(BLOCK);
  int32_t start = 0;
  for (auto _ : state) {
    MultiTapDelay(delays, dst.data(), gains, 8, BLOCK, start, DELAY_LENGTH, buf.data());
    // MultiTapDelay takes the position by value, so the loop advances it and keeps it inside the
    // buffer: 47616 + 768 = 48384 becomes 384.
    start = (start + BLOCK) % DELAY_LENGTH;
    benchmark::DoNotOptimize(dst.data());
  }
  // Nine floats per frame: one read for each of the 8 taps and one write of the result.
  blockBytes(state, BLOCK * 4 * 9);
}

BENCHMARK(Circ_Write);
BENCHMARK(Circ_Read);
BENCHMARK(Delay_Line16);
BENCHMARK(MultiTap_8Taps);
BENCHMARK(Anchor_MemcpyBlock);

BENCHMARK(RealFft_Ours)->Apply(sizes);
BENCHMARK(RealFft_KissFftr)->Apply(sizes);
BENCHMARK(RealFft_Plan)->Apply(sizes);
BENCHMARK(ComplexFft_Fract)->Apply(sizes);
BENCHMARK(ComplexFft_Float)->Apply(sizes);
BENCHMARK(ComplexFft_KissFft)->Apply(sizes);
BENCHMARK(Anchor_Memcpy)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
