// Voice front ends: one input block through a provider's processing thread (written to its input
// ring, taken from its output ring) against the block's period of audio; the vod front end also
// against PumpAudio alone on the same layout, and the bolom front end over the stand-in library;
// the multi-channel splitter per 1024-sample read (3 channels, 2 sessions) against a memcpy of the
// bytes it moves, and with two wake-word sessions attached against one bare wweRun over the same
// 1024 samples.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "wakeword/core/wwe_core.h"

namespace {

using namespace velmora;
using namespace velmora::vsdk;
using wwbench::engineTask;
using wwbench::engineText;
using wwbench::engineZeroed;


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
  dsp::modules::InstallModuleClassTable(dsp::testing::TestClassTable());
  VsdkConfig config;
  config.afe_model_file_path = std::string(QW_DSP_FIXTURE_DIR) + "/vui-test-plain.dlb";
  processBlocks(state, afe::setupVodAfe, config, 768, 768, 16.0);
}
BENCHMARK(BM_VodBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The anchor of the vod block: the runtime's pump alone on the same layout and block.
void BM_VodPumpAudioAlone(benchmark::State& state) {
  dsp::modules::InstallModuleClassTable(dsp::testing::TestClassTable());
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

// 1024-sample reads of the splitter over 3 channels, the ASR channel (2) into the voice ring; the
// source stream is remade every 64 reads, outside the timing.
void splitterReads(benchmark::State& state, WweSession* sessions, int sessionCount) {
  std::vector<int16_t> source(3 * 1024 * 64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>(i * 7);
  LockFreeCircularAudioBuffer<int16_t> ring(32768);
  std::vector<int16_t> out(1024);
  ByteStream* stream = nullptr;
  size_t reads = 0;
  for (auto _ : state) {
    if (reads++ % 64 == 0) {
      state.PauseTiming();
      if (stream) wweRelease(stream);
      ByteStream* memory = wweStreamFromMemory(source.data(), source.size() * 2, 0);
      stream = static_cast<ByteStream*>(
          wweRetain(afe::streamFromMultiChannel(memory, sessions, 3, sessionCount, 2, &ring)));
      wweStreamOpen(stream);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(wweStreamRead(stream, out.data(), 2, 1024));
  }
  if (stream) wweRelease(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * 1024 * 2);
}

// 2 sessions, the second without an engine session: the splitter's own work.
void BM_SplitterRead(benchmark::State& state) {
  WweSession sessions[3] = {nullptr, nullptr, nullptr};
  splitterReads(state, sessions, 2);
}
BENCHMARK(BM_SplitterRead)->Unit(benchmark::kMicrosecond);

// A wake-word model for the splitter's sessions: channel "audio-pcm" into one element that takes
// every sample (the share of a real spotter is measured by the wake-word benchmarks; this one
// leaves the engine's own run cost per block).
int takeInit(DataFlow* e) {
  int rc = dfPortSetup(e, DF_INPUT, "chan:0", 2, 1, 1024);
  return rc != 0 ? rc : dfPortSetup(e, DF_OUTPUT, "chan:1", 2, 0, 1024);
}
int takePush(DataFlow*, DataFlowPort* in, DataFlowPort*) {
  in->done = in->available;
  return 0;
}
int takeState(DataFlow*, int) { return 0; }

// The model's bytes, saved once by the engine's own writer.
const std::vector<unsigned char>& spotModel() {
  static const std::vector<unsigned char> model = [] {
    d527y();
    static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
    dfRegister(20, "bench-take", "takes its input", "b0tak", 1, kEnd, nullptr, takeState, takeInit, takePush, nullptr);
    auto* c = engineZeroed<DataflowBinConfig>(1);
    c->elementCount = 2;
    c->elements = engineZeroed<DataflowBinElem>(2);
    c->elements[0].type = engineText("dataflow-bin", &c->elements[0].typeLength);
    c->elements[0].name = engineText("task", &c->elements[0].nameLength);
    c->elements[1].type = engineText("bench-take", &c->elements[1].typeLength);
    c->elements[1].name = engineText("spot", &c->elements[1].nameLength);
    c->connectionCount = 1;
    c->connections = engineZeroed<DataflowBinConn>(1);
    c->connections[0] = {{0, 0}, {1, 0}};
    c->inputCount = 1;
    c->inputs = engineZeroed<DataflowBinChan>(1);
    c->inputs[0].name = engineText("audio-pcm", &c->inputs[0].nameLength);
    DataFlow* task = engineTask(c);
    // A session runs only a task that names its type.
    for (const auto& [key, value] : {std::pair{"task-type", "phrasespot"}, std::pair{"task-version", "1.0.0"}}) {
      dfSettingMap(task, key, "header-info", nullptr);
      dfSetString(task, key, value);
    }
    std::vector<unsigned char> bytes(1 << 16);
    auto* out = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 1)));
    if (dfSave(task, DF_SAVE_MODEL, out) != 0) bytes.clear();
    else bytes.resize(wweStreamGetMeta(out, WWE_STREAM_BYTES_WRITTEN));
    rcRelease(out);
    rcRelease(task);
    return bytes;
  }();
  return model;
}

// A session with the model loaded, or null.
WweSession newSpotSession() {
  const std::vector<unsigned char>& model = spotModel();
  WweSession session = nullptr;
  if (model.empty() || wweNew(&session, WWE_VERSION) != WWE_RC_OK) return nullptr;
  // A read-only stream over the kept bytes.
  auto* bytes = const_cast<unsigned char*>(model.data());
  if (wweLoad(session, wweStreamFromMemory(bytes, model.size(), 0)) != WWE_RC_OK) {
    wweRelease(session);
    return nullptr;
  }
  return session;
}

// One 1024-sample read of the splitter as the voice thread runs it: 3 channels, the master and
// two wake-word sessions (channels 1 and 2, each run over its part), the ASR channel into the
// voice ring.
void BM_SplitterReadTwoSessions(benchmark::State& state) {
  WweSession sessions[3] = {nullptr, newSpotSession(), newSpotSession()};
  if (sessions[1] && sessions[2]) splitterReads(state, sessions, 3);
  else state.SkipWithError("wake-word model not loaded");
  const bool failed = sessions[1] && (wweRC(sessions[1]) != WWE_RC_OK || wweRC(sessions[2]) != WWE_RC_OK);
  for (WweSession s : sessions)
    if (s) wweRelease(s);
  if (failed) state.SkipWithError("a session run failed");
}
BENCHMARK(BM_SplitterReadTwoSessions)->Unit(benchmark::kMicrosecond);

// Anchor of the sessions: one bare wweRun over the same 1024 samples of one channel, as the
// splitter runs each session.
void BM_SplitterBareWweRunAnchor(benchmark::State& state) {
  std::vector<int16_t> block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((3 * i + 1) * 7);
  WweSession session = newSpotSession();
  if (!session) {
    state.SkipWithError("wake-word model not loaded");
    return;
  }
  WweRC rc = WWE_RC_OK;
  for (auto _ : state) {
    wweSetStream(session, "->audio-pcm", wweStreamFromMemory(block.data(), block.size() * 2, 0));
    rc = wweRun(session);
    wweClearRC(session);
  }
  state.counters["run_rc"] = double(rc);
  wweRelease(session);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 2);
}
BENCHMARK(BM_SplitterBareWweRunAnchor)->Unit(benchmark::kMicrosecond);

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
