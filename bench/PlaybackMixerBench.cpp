// The test-audio mixer as the playback thread runs it (4 channels at 48 kHz, no bands, blocks
// of 1024 frames, each refilled into the music fader and converted to 32-bit samples), as
// seconds of audio mixed per second; anchor: copying the same block (memcpy) in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vsdk-curl/src/playback/PlaybackMixer.h"

using velmora::playback::FaderStream;
using velmora::playback::PlaybackMixer;

namespace {
constexpr float kRate = 48000;
constexpr uint32_t kChannels = 4;
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kSamples = kChannels * kFrames;

void audioSecondsPerSecond(benchmark::State& state) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

void mixerNoBands(benchmark::State& state) {
  PlaybackMixer mixer(kChannels, kChannels, {}, kRate);
  std::vector<float> noise(kSamples, 0.25f), mix(kSamples);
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
BENCHMARK(memcpyBlock);
BENCHMARK_MAIN();
