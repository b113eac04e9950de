// Filter kernels against their anchors in the same run, one 768-frame block per iteration:
// - float biquads and cascades (1, 2, 4 and 6 interleaved channels), in ns per sample and
//   section, beside a plain direct-form-II loop and memcpy of the block;
// - fract32 sections, the Q28 cascade and precision modes 0-3 beside the float section;
// - Fir and FirDecimator at 64 and 512 taps in multiply-adds per ns, beside a plain dot-product
//   loop. scipy's sosfilt and lfilter are measured by dsp_filter_scipy_bench through the C ABI.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FirKernels.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"

namespace {

using namespace velmora::dsp;

constexpr int32_t BLOCK = 768;
// Order b0, b1, b2, a1, a2, with a1 and a2 subtracted, as the plain loop below spells out. The
// poles lie inside the unit circle (radius sqrt(0.8), about 0.89), so filter state can carry over
// any number of iterations without growing.
constexpr float PEAK[5] = {1.05f, -1.7f, 0.75f, -1.7f, 0.8f};

std::vector<float> noise(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Repeats the same five coefficients per section, so 4 sections give 20 floats and each section
// costs the same work.
std::vector<float> cascadeOf(int32_t sections) {
  std::vector<float> c;
  for (int32_t i = 0; i < sections; ++i) c.insert(c.end(), PEAK, PEAK + 5);
  return c;
}

// Reported as seconds per sample and section (Google Benchmark prints it with an "n" for ns).
void perSampleSection(benchmark::State& state, int64_t channels, int64_t sections) {
  // kIsRate with kInvert turns units per second into seconds per unit. With 6 channels and 4
  // sections a block holds 768 x 24 = 18432 units, so a block taking 18.432 us reports 1 ns.
  state.counters["per_sample_section"] = benchmark::Counter(
      double(state.iterations()) * BLOCK * double(channels * sections),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Channels 1, 2, 4 and 6 over range(0) channels and range(1) sections.
void BM_BiquadCascade(benchmark::State& state) {
  const auto channels = int32_t(state.range(0)), sections = int32_t(state.range(1));
  std::vector<float> in = noise(size_t(BLOCK * channels)), out(in.size());
  const std::vector<float> c = cascadeOf(sections);
  // Two state floats per section and channel, starting at zero. Each kernel call below gets the
  // slice at 2 * sections * ch, so groups never share state: with 6 channels and 4 sections the
  // pair at channel 4 starts at float 32 of 48.
  std::vector<float> st(size_t(2 * sections * channels));
  for (auto _ : state) {
    int32_t ch = 0;
    // Covers the channels with the widest kernel first, then pairs, then singles: 6 channels take
    // one 4-channel and one 2-channel call. The stride is the full channel count because the
    // samples are interleaved.
    for (; ch + 4 <= channels; ch += 4)
      BiquadCascade4Ch(in.data() + ch, channels, out.data() + ch, channels, c.data(), st.data() + 2 * sections * ch,
                       sections, BLOCK);
    for (; ch + 2 <= channels; ch += 2)
      BiquadCascade2Ch(in.data() + ch, channels, out.data() + ch, channels, c.data(), st.data() + 2 * sections * ch,
                       sections, BLOCK);
    for (; ch < channels; ++ch)
      BiquadCascade(in.data() + ch, channels, out.data() + ch, channels, c.data(), st.data() + 2 * sections * ch,
                    sections, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, channels, sections);
}
BENCHMARK(BM_BiquadCascade)->ArgsProduct({{1, 2, 4, 6}, {1, 4}});

void BM_BiquadQuadNeon(benchmark::State& state) {
  std::vector<float> in = noise(size_t(BLOCK * 4)), out(in.size());
  // Two state values for each of the four channels. The result compares directly with
  // BM_BiquadCascade at 4 channels and 1 section.
  float st[8] = {};
  for (auto _ : state) {
    BiquadQuadNeon(in.data(), 4, out.data(), 4, PEAK, st, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 4, 1);
}
BENCHMARK(BM_BiquadQuadNeon);

// Anchor: the textbook direct-form-II loop, one channel, one section.
void BM_PlainDirectFormLoop(benchmark::State& state) {
  std::vector<float> in = noise(BLOCK), out(BLOCK);
  float w1 = 0, w2 = 0;
  for (auto _ : state) {
    for (int32_t k = 0; k < BLOCK; ++k) {
      // Each w needs the two before it, so the samples form a serial dependency chain that limits
      // how far this loop can be vectorised.
      const float w = in[size_t(k)] - PEAK[3] * w1 - PEAK[4] * w2;
      out[size_t(k)] = PEAK[0] * w + PEAK[1] * w1 + PEAK[2] * w2;
      // The older value must move first; in the other order both states would hold the new w.
      w2 = w1;
      w1 = w;
    }
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_PlainDirectFormLoop);

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> in = noise(BLOCK), out(BLOCK);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), sizeof(float) * BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  // Reported as one channel and one section, which puts the bare cost of moving a sample on the
  // same scale as the filters.
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_Memcpy);

void BM_BiquadDf1(benchmark::State& state) {
  std::vector<float> in = noise(BLOCK), out(BLOCK);
  float st[4] = {};
  for (auto _ : state) {
    BiquadDf1(in.data(), 1, out.data(), 1, PEAK, st, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_BiquadDf1);

void BM_BiquadCoupled(benchmark::State& state) {
  std::vector<float> in = noise(BLOCK), out(BLOCK);
  // This form takes its own set of five coefficients, not the b and a order of PEAK.
  const float k[5] = {0.1f, 0.85f, -0.07f, 1.05f, 0.08f};
  float st[2] = {};
  for (auto _ : state) {
    BiquadCoupled(in.data(), 1, out.data(), 1, k, st, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_BiquadCoupled);

std::vector<int32_t> fractNoise() {
  std::vector<float> f = noise(BLOCK);
  std::vector<int32_t> v(BLOCK);
  // 0x20000000 is 2^29, a quarter of fract32 full scale, which leaves a factor of four of headroom
  // above the input peaks.
  for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(f[i] * 0x20000000);
  return v;
}
// Fract32 holds only -1 ... 1, so -1.7 cannot be stored directly; as a quarter it becomes -0.425.
// The shift of 2 given to the kernels stands for the missing factor 2^2 = 4.
constexpr int32_t PEAK_FRACT[5] = {0x219999A0, -0x36666660, 0x18000000, -0x36666660, 0x1999999A};  // PEAK / 4

void BM_BiquadFract(benchmark::State& state) {
  std::vector<int32_t> in = fractNoise(), out(BLOCK);
  int32_t st[4] = {};
  for (auto _ : state) {
    BiquadFract(in.data(), 1, out.data(), 1, PEAK_FRACT, st, 2, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_BiquadFract);

void BM_BiquadCascadeFract(benchmark::State& state) {
  std::vector<int32_t> in = fractNoise(), out(BLOCK);
  // Four state words for each of the four sections.
  int32_t st[16] = {};
  const int32_t shifts[4] = {2, 2, 2, 2};
  std::vector<int32_t> c;
  for (int i = 0; i < 4; ++i) c.insert(c.end(), PEAK_FRACT, PEAK_FRACT + 5);
  for (auto _ : state) {
    // The last two arguments are frames, then sections, the reverse of BiquadCascade. Both are
    // integers, so a swap would still compile.
    BiquadCascadeFract(in.data(), 1, out.data(), 1, c.data(), st, shifts, BLOCK, 4);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 4);
}
BENCHMARK(BM_BiquadCascadeFract);

using Mode = void (*)(const int32_t*, int32_t, int32_t*, int32_t, const int32_t*, int32_t*, int16_t, int16_t, int32_t);
void BM_PrecisionMode(benchmark::State& state) {
  constexpr Mode modes[4] = {BiquadFractMode0, BiquadFractMode1, BiquadFractMode2, BiquadFractMode3};
  // The benchmark argument indexes the table directly, so the registered range must stay within 0
  // ... 3.
  const Mode mode = modes[state.range(0)];
  std::vector<int32_t> in = fractNoise(), out(BLOCK);
  int32_t st[6] = {};
  for (auto _ : state) {
    mode(in.data(), 1, out.data(), 1, PEAK_FRACT, st, 2, 2, BLOCK);
    benchmark::DoNotOptimize(out.data());
  }
  perSampleSection(state, 1, 1);
}
BENCHMARK(BM_PrecisionMode)->DenseRange(0, 3);

void macRate(benchmark::State& state, int64_t outputs, int64_t taps) {
  // The factor 1e-9 turns a rate per second into one per nanosecond. 768 outputs at 64 taps are
  // 49152 multiply-adds, so a block taking 4.9152 us reports 10.
  state.counters["MAC/ns"] =
      benchmark::Counter(double(state.iterations()) * double(outputs * taps) * 1e-9, benchmark::Counter::kIsRate);
}

void BM_Fir(benchmark::State& state) {
  const auto taps = int32_t(state.range(0));
  // The history buffer has room for the taps - 1 previous inputs plus one whole block, 831 floats
  // at 64 taps. Noise serves as coefficients because an FIR has no feedback that could make it
  // unstable.
  std::vector<float> in = noise(BLOCK), out(BLOCK), h = noise(size_t(taps)), hist(size_t(taps - 1 + BLOCK));
  for (auto _ : state) {
    Fir(in.data(), 1, out.data(), 1, h.data(), hist.data(), BLOCK, taps);
    benchmark::DoNotOptimize(out.data());
  }
  macRate(state, BLOCK, taps);
}
BENCHMARK(BM_Fir)->Arg(64)->Arg(512);

void BM_FirDecimator(benchmark::State& state) {
  const auto taps = int32_t(state.range(0));
  constexpr int32_t factor = 2;
  std::vector<float> in = noise(BLOCK), out(BLOCK / factor), h = noise(size_t(taps)),
                     circ(size_t(taps + factor - 1));
  int32_t index = 0;
  for (auto _ : state) {
    // The length passed is the number of outputs, 384, for the 768 inputs of a block. The ring
    // holds taps + factor - 1 floats, 65 at 64 taps, and index keeps its position between calls.
    FirDecimator(in.data(), 1, out.data(), 1, h.data(), circ.data(), &index, BLOCK / factor, taps,
                 int32_t(circ.size()), factor);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts work for the kept outputs only: 384 x 64 = 24576 multiply-adds per block.
  macRate(state, BLOCK / factor, taps);
}
BENCHMARK(BM_FirDecimator)->Arg(64)->Arg(512);

// Anchor: one dot product per output over a linear buffer, no history handling.
void BM_PlainDotLoop(benchmark::State& state) {
  const auto taps = int32_t(state.range(0));
  std::vector<float> buf = noise(size_t(taps + BLOCK)), out(BLOCK), h = noise(size_t(taps));
  for (auto _ : state) {
    for (int32_t k = 0; k < BLOCK; ++k) {
      float acc = 0;
      // The highest index read is taps + 766, inside the taps + 768 samples of buf. Under strict
      // floating-point rules the additions must keep their order, which stops the compiler from
      // splitting the sum across vector lanes.
      for (int32_t j = 0; j < taps; ++j) acc += h[size_t(j)] * buf[size_t(k + j)];
      out[size_t(k)] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  macRate(state, BLOCK, taps);
}
BENCHMARK(BM_PlainDotLoop)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
