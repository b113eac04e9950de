// Voice front ends: one input block through a provider's processing thread (written to its input
// ring, taken from its output ring) against the block's period of audio; the vod front end also
// against PumpAudio alone on the same layout, and the bolom front end over the stand-in library;
// the multi-channel splitter per 1024-sample read (3 channels, 2 sessions) against a memcpy of the
// bytes it moves.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"

namespace {

using namespace velmora;
using namespace velmora::vsdk;


std::vector<int32_t> noise(size_t samples) {
  std::mt19937 rng(28);
  std::vector<int32_t> out(samples);
  for (auto& s : out) s = static_cast<int32_t>(rng() >> 4);  // well below full scale
  return out;
}

std::vector<uint32_t> layoutWords() {
  std::ifstream in(std::string(QW_DSP_FIXTURE_DIR) + "/vui-test-plain.dlb", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The block period and the share of it one block took (per cent).
void reportShare(benchmark::State& state, double elapsedMs, double periodMs) {
  state.counters["period_ms"] = periodMs;
  if (state.iterations() > 0) state.counters["share_pct"] = 100.0 * elapsedMs / double(state.iterations()) / periodMs;
}

// A provider without a capture device (its capture thread ends at once): the benchmark thread
// plays the capture side and the engine's reader.
void processBlocks(benchmark::State& state, bool (*setup)(VsdkLite*), VsdkConfig config, uint32_t blockFrames,
                   uint32_t outSamples, double periodMs) {
  setenv(afe::kNoRealtimeVariable, "1", 1);
  afe::testing::QuietCallbacks callbacks;
  config.callbacks = &callbacks;
  config.audio_device = "no_capture_device_for_benchmarks";
  VsdkLite context(config);
  if (!setup(&context)) {
    state.SkipWithError("front end not built");
    return;
  }
  auto* d = dynamic_cast<afe::ALSAProviderData*>(context.provider());
  const std::vector<int32_t> block = noise(blockFrames * afe::ALSA_NUM_INPUT_CHANNELS);
  const uint32_t captured = blockFrames * d->profile().samplesPerFrame;
  std::vector<int32_t> widened(captured, 0);
  for (uint32_t f = 0; f < blockFrames; ++f)
    std::copy_n(&block[f * 4], 4, &widened[f * d->profile().samplesPerFrame]);
  std::vector<int16_t> out(outSamples);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    d->writeInput(widened.data(), captured);
    while (d->outputRing->used() < outSamples) std::this_thread::yield();
    d->outputRing->read(out.data(), outSamples);
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  reportShare(state, elapsed.count(), periodMs);
  context.setProvider(nullptr);
}

void BM_DummyBlock(benchmark::State& state) {
  processBlocks(state, afe::setupDummyAfe, VsdkConfig{}, 1024, 341, 1024 / 48.0);
}
BENCHMARK(BM_DummyBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_VodBlock(benchmark::State& state) {
  dsp::testing::InstallTestClassTable();
  VsdkConfig config;
  config.afe_model_file_path = std::string(QW_DSP_FIXTURE_DIR) + "/vui-test-plain.dlb";
  processBlocks(state, afe::setupVodAfe, config, 768, 768, 16.0);
}
BENCHMARK(BM_VodBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The anchor of the vod block: the runtime's pump alone on the same layout and block.
void BM_VodPumpAudioAlone(benchmark::State& state) {
  dsp::testing::InstallTestClassTable();
  std::unique_ptr<dsp::CDspLib> lib(dsp::NewCDspLib(dsp::CDspLibSettings{dsp::DEFAULT_LAYOUT_PASS_PHRASE}));
  lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000);
  const std::vector<uint32_t> words = layoutWords();
  uint32_t offset = 0;
  lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), &offset);
  uint32_t p[8];
  lib->PinProps(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
  lib->SetIOAddresses(p[3], p[7], 0);
  const std::vector<int32_t> in = noise(768 * 10);
  std::vector<int32_t> out(768 * 6);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(lib->PumpAudio(in.data(), out.data(), 7680, 4608));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  reportShare(state, elapsed.count(), 16.0);
}
BENCHMARK(BM_VodPumpAudioAlone)->Unit(benchmark::kMicrosecond);

void BM_BolomBlock(benchmark::State& state) {
  VsdkConfig config;
  config.afe_model_file_path = std::string(QW_BOLOM_STANDIN_DIR) + "/libbolom-27.0.0.so";
  processBlocks(state, afe::setupBolomAfe, config, 1920, 1920, 40.0);
}
BENCHMARK(BM_BolomBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One 1024-sample read of the splitter: 3 channels, 2 sessions (the second without an engine
// session), the ASR channel into the voice ring.
void BM_SplitterRead(benchmark::State& state) {
  std::vector<int16_t> source(3 * 1024 * 64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>(i * 7);
  LockFreeCircularAudioBuffer<int16_t> ring(32768);
  WweSession sessions[3] = {nullptr, nullptr, nullptr};
  std::vector<int16_t> out(1024);
  ByteStream* memory = nullptr;
  ByteStream* stream = nullptr;
  size_t reads = 0;
  for (auto _ : state) {
    if (reads++ % 64 == 0) {
      state.PauseTiming();
      if (stream) wweRelease(stream);
      memory = wweStreamFromMemory(source.data(), source.size() * 2, 0);
      stream = static_cast<ByteStream*>(wweRetain(afe::streamFromMultiChannel(memory, sessions, 3, 2, 2, &ring)));
      wweStreamOpen(stream);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(wweStreamRead(stream, out.data(), 2, 1024));
  }
  if (stream) wweRelease(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * 1024 * 2);
}
BENCHMARK(BM_SplitterRead)->Unit(benchmark::kMicrosecond);

// Anchor of the splitter: copying the same 6144 bytes.
void BM_SplitterMemcpyAnchor(benchmark::State& state) {
  std::vector<int16_t> source(3 * 1024), target(3 * 1024);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * 1024 * 2);
}
BENCHMARK(BM_SplitterMemcpyAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
