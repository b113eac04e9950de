// The test-audio mixer as the playback thread runs it (4 channels at 48 kHz, no bands, blocks
// of 1024 frames, each refilled into the music fader and converted to 32-bit samples), and the
// same with 3 equaliser bands per channel in each design, as seconds of audio mixed per second;
// anchor: copying the same block (memcpy) in the same run. Also the time to build the 81 filters
// of one band per design. playback_mixer_scipy.py sets scipy's lfilter on the same sections
// beside these figures.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "vsdk-curl/src/playback/PlaybackMixer.h"

using velmora::playback::FaderStream;
using velmora::playback::PlaybackMixer;
namespace OrfanidisEq = velmora::playback::OrfanidisEq;

namespace {
constexpr float kRate = 48000;
constexpr uint32_t kChannels = 4;
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kSamples = kChannels * kFrames;

void audioSecondsPerSecond(benchmark::State& state) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

// Bands and gains of the equalised runs: a cut, a boost and a wide boost.
const std::vector<PlaybackMixer::EqualiserBand> kBands{{250, 100}, {1000, 200}, {4000, 800}};
constexpr double kBandGainsDb[] = {-6, 6, 3};

void runMixer(benchmark::State& state, PlaybackMixer& mixer) {
  std::vector<float> noise(kSamples), mix(kSamples);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-0.25f, 0.25f);
  for (auto& v : noise) v = uniform(rng);
  std::vector<int32_t> out(kSamples);
  mixer.music().start(0);
  while (mixer.music().ring().write(noise.data(), kSamples) == kSamples) {
  }
  for (int i = 0; i < 4; ++i) mixer.mix(mix.data(), kSamples);  // past buffering and the fade-in
  for (auto _ : state) {
    mixer.music().ring().write(noise.data(), kSamples);
    mixer.mix(mix.data(), kSamples);
    PlaybackMixer::toInt32(mix.data(), out.data(), kSamples);
    benchmark::DoNotOptimize(out.data());
  }
  audioSecondsPerSecond(state);
}

void mixerNoBands(benchmark::State& state) {
  PlaybackMixer mixer(kChannels, kChannels, {}, kRate);
  runMixer(state, mixer);
}

// The mixer builds Butterworth bands; the other designs are set up on the same bands afterwards.
void mixerThreeBands(benchmark::State& state) {
  PlaybackMixer mixer(kChannels, kChannels, kBands, kRate);
  for (uint32_t ch = 0; ch < kChannels; ++ch) {
    auto& eq = mixer.equaliser(ch);
    eq.setup(static_cast<int>(state.range(0)));
    for (size_t band = 0; band < kBands.size(); ++band) eq.setBandGain(band, kBandGainsDb[band]);
  }
  runMixer(state, mixer);
}

void buildBandFilters(benchmark::State& state) {
  OrfanidisEq::Eq eq({*OrfanidisEq::bandFromCentreWidth(1000, 200)}, kRate);
  for (auto _ : state) {
    eq.setup(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(eq.currentFilter(0));
  }
}

void memcpyBlock(benchmark::State& state) {
  std::vector<int32_t> in(kSamples, 1), out(kSamples);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kSamples * sizeof(int32_t));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  audioSecondsPerSecond(state);
}
}  // namespace

BENCHMARK(mixerNoBands);
BENCHMARK(mixerThreeBands)->ArgName("design")->DenseRange(1, 4);
BENCHMARK(buildBandFilters)->ArgName("design")->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpyBlock);
BENCHMARK_MAIN();
