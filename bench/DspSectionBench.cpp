// Filter sections and the voice layout.
//
// Sections: the float cascade class on 768-frame blocks of 1, 2, 4 and 6 channels, as ns per
// sample and section, beside a plain one-channel direct-form-II loop over the same samples; the
// fract32 cascade and the precision-mode section (modes 0-3) beside the float single section.
//
// Voice layout: tools/fixtures/voice.dlb loaded as the voice front end loads it and pumped with
// four microphones and a reference of speech-shaped noise. Every PumpAudio is timed: mean and p99
// per block, and the real-time factor (mean / 16 ms). The per-module profile of the runtime is
// printed after the run, beside speexdsp's echo canceller on one microphone of the same blocks
// and on all four microphones as the front end would hand them on (16 kHz, 160-sample frames,
// 200 ms tail), the transforms the layout runs per block done bare (four real forward and three
// inverse 2048-point float FFTs) and a plain copy of a block in and out.
// voice-selector.dlb, the same layout with the two-canceller selector on microphone 0, runs too,
// and the voice layout once more with the far end silent after its first 16 blocks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <ctime>
#include <utility>
#include <string>
#include <vector>

#include <speex/speex_echo.h>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/kernels/FloatFft.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "tools/FileBytes.h"

namespace {

using namespace velmora::dsp;

constexpr uint32_t FRAMES = 768;
constexpr double BLOCK_SECONDS = FRAMES / 48000.0;
constexpr uint32_t STAGES = 6;

// Six stable sections: a sixth-order low-pass around 0.2 x Nyquist, as {b0, b1, b2, a1, a2}.
constexpr float CASCADE[STAGES][5] = {
    {0.0186f, 0.0372f, 0.0186f, -1.4167f, 0.5124f}, {1.0f, 2.0f, 1.0f, -1.4815f, 0.5967f},
    {1.0f, 2.0f, 1.0f, -1.6140f, 0.7670f},          {1.0f, -0.3f, 1.0f, -1.2500f, 0.4500f},
    {0.9f, 0.2f, 0.1f, -0.5000f, 0.2000f},          {1.0f, 0.0f, -1.0f, -1.7000f, 0.8000f},
};

// One module of a class on C channels of FRAMES, its section array filled with CASCADE.
struct SectionBench {
  testing::TestRuntime runtime{1 << 20};
  HeapRef module = 0;

  SectionBench(uint32_t classId, uint32_t channels, std::vector<uint32_t> words) {
    modules::InstallModuleClassTable();
    runtime.instance().classTable = modules::ModuleClassTable();
    uint32_t pins[2] = {wire(channels), wire(channels)};
    int32_t status = DSP_OK;
    module = CreateModuleByPinIds(runtime.instance(), classId, &status, 0x101, pins, uint32_t(words.size()),
                                  words.data());
    if (!module || status != DSP_OK) return;
    // Private array 0 holds the host-written sections of both classes used here.
    const ModuleArray& sections = runtime.instance().moduleRecords[module].arrays.front();
    float* values = heapArray<float>(runtime.instance().heap, sections.array, sections.words);
    for (uint64_t k = 0; k < sections.words; ++k) values[k] = CASCADE[(k / 5) % STAGES][k % 5];
    CallModuleSet(ResolveModule(runtime.instance(), module), MASK_ALL);
  }

  uint32_t wire(uint32_t channels) {
    int32_t status = DSP_OK;
    const uint32_t id = CreateWire(runtime.instance(), &status, 0x473B8000u, (4u << 28) | (FRAMES << 10) | channels,
                                   FRAMES, 0);
    float* samples = runtime.samples(id);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-0.4f, 0.4f);
    for (uint32_t k = 0; k < channels * FRAMES; ++k) samples[k] = uniform(random);
    return id;
  }
};

// Seconds per (sample x section), shown with an SI prefix (n for nanoseconds).
benchmark::Counter perSampleSection(benchmark::State& state, uint64_t channels, uint64_t sections) {
  return benchmark::Counter(double(state.iterations()) * double(channels * FRAMES * sections),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runModule(benchmark::State& state, SectionBench& bench, uint64_t channels, uint64_t sections) {
  if (!bench.module) {
    state.SkipWithError("module creation failed");
    return;
  }
  for (auto _ : state) {
    RunModuleOnce(bench.runtime.instance(), bench.module);
    benchmark::ClobberMemory();
  }
  state.counters["per_sample_section"] = perSampleSection(state, channels, sections);
}

void BM_FloatCascade(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0));
  SectionBench bench(0xBEEF080B, channels, {STAGES});
  runModule(state, bench, channels, STAGES);
}
BENCHMARK(BM_FloatCascade)->ArgName("channels")->Arg(1)->Arg(2)->Arg(4)->Arg(6);

// The anchor: a plain direct-form-II-transposed loop over one channel, section by section.
void BM_PlainCascadeLoop(benchmark::State& state) {
  std::vector<float> x(FRAMES), y(FRAMES);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-0.4f, 0.4f);
  for (float& v : x) v = uniform(random);
  float s[STAGES][2] = {};
  for (auto _ : state) {
    const float* in = x.data();
    for (const auto& c : CASCADE) {
      float(&w)[2] = s[&c - CASCADE];
      for (uint32_t n = 0; n < FRAMES; ++n) {
        const float v = in[n];
        const float out = c[0] * v + w[0];
        w[0] = c[1] * v - c[3] * out + w[1];
        w[1] = c[2] * v - c[4] * out;
        y[n] = out;
      }
      in = y.data();
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_sample_section"] = perSampleSection(state, 1, STAGES);
}
BENCHMARK(BM_PlainCascadeLoop);

void BM_FractCascade(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0));
  SectionBench bench(0xBEEF0884, channels, {STAGES});
  runModule(state, bench, channels, STAGES);
}
BENCHMARK(BM_FractCascade)->ArgName("channels")->Arg(1)->Arg(2)->Arg(4)->Arg(6);

// One section in precision mode 0 ... 3 (fract32 words, headroom 1) on one channel.
void BM_PrecisionSection(benchmark::State& state) {
  SectionBench bench(0xBEEF0889, 1, {uint32_t(state.range(0)), 0, 1, 0, 0, 0, 0});
  runModule(state, bench, 1, 1);
}
BENCHMARK(BM_PrecisionSection)->ArgName("mode")->DenseRange(0, 3);

// The float single section beside it (coefficients in its public words).
void BM_FloatSection(benchmark::State& state) {
  std::vector<uint32_t> words(5);
  std::memcpy(words.data(), CASCADE[3], sizeof(CASCADE[3]));
  SectionBench bench(0xBEEF080A, 1, words);
  runModule(state, bench, 1, 1);
}
BENCHMARK(BM_FloatSection);

// ---- The voice layout --------------------------------------------------------------------------

constexpr uint32_t IN_CHANNELS = 10, OUT_CHANNELS = 6, MICS = 4, REFERENCE = 4;

std::vector<uint32_t> fixture(const char* name) {
  const std::string bytes = tools::readFile(std::string(QW_DSP_FIXTURE_DIR) + "/" + name);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Blocks of fract32 input: the reference speech-shaped noise (4 syllables a second), the
// microphones its echo (delayed, scaled) plus a little noise of their own.
// The far end talks in the first farEndBlocks blocks (all of them by default); after them the
// reference is digital silence and the microphones hear only their own noise.
std::vector<std::vector<int32_t>> voiceBlocks(uint32_t count, uint32_t farEndBlocks = UINT32_MAX) {
  std::mt19937 random(45);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<int32_t>> blocks(count, std::vector<int32_t>(FRAMES * IN_CHANNELS));
  std::vector<float> far(size_t(count) * FRAMES + 100);
  for (size_t n = 0; n < far.size(); ++n) {
    const double envelope = std::pow(std::sin(3.14159265 * 4.0 * double(n) / 48000.0), 2.0);
    far[n] = gauss(random) * float(0.05 + 0.2 * envelope);
  }
  for (size_t n = size_t(std::min(farEndBlocks, count)) * FRAMES + 100; n < far.size(); ++n) far[n] = 0.0f;
  for (uint32_t b = 0; b < count; ++b) {
    for (uint32_t f = 0; f < FRAMES; ++f) {
      const size_t n = size_t(b) * FRAMES + f + 100;
      int32_t* frame = blocks[b].data() + size_t(f) * IN_CHANNELS;
      for (uint32_t m = 0; m < MICS; ++m) {
        frame[m] = int32_t((0.6f * far[n - 60 - 9 * m] + 0.001f * gauss(random)) * 2147483647.0f);
      }
      frame[REFERENCE] = int32_t(far[n] * 2147483647.0f);
    }
  }
  return blocks;
}

// Each module's average process time from the runtime's profile (member 7: 256 x the running
// mean in 100 ns units), walking the objects as a tuning host does.
void printModuleTimes(CDspLib& lib) {
  for (uint32_t opcode = OP_FIRST_OBJECT, id = 0;; opcode = OP_NEXT_OBJECT) {
    std::vector<uint32_t> packet = opcode == OP_FIRST_OBJECT ? makeTuningPacket(opcode, {}) : makeTuningPacket(opcode, {id});
    packet.resize(8);
    if (lib.SendCommand(packet.data(), uint32_t(packet.size())) != DSP_OK || int32_t(packet[1]) != DSP_OK) return;
    id = packet[2];
    if (!isModuleClass(packet[3])) continue;
    int32_t status = DSP_OK;
    const uint32_t* average = lib.GetValuePointer(valueAddress(id, 7), &status);
    if (average && status == DSP_OK) {
      std::fprintf(stderr, "  module %5u class 0x%08X: %8.1f us\n", id, packet[3], double(*average) / 256.0 / 10.0);
    }
  }
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The API object with a voice-shaped instance and the fixture layout loaded; null when it fails.
std::unique_ptr<CDspLib> loadVoiceLayout(const char* layout) {
  modules::InstallModuleClassTable();
  std::unique_ptr<CDspLib> lib(NewCDspLib(CDspLibSettings{DEFAULT_LAYOUT_PASS_PHRASE}));
  lib->CreateWithHeapSizes("vui", 1, FRAMES, 1e9f, 1e7f, 0, IN_CHANNELS, OUT_CHANNELS, 600000, 200000, 1200000);
  const std::vector<uint32_t> words = fixture(layout);
  uint32_t offset = 0;
  if (lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset) != DSP_OK) return nullptr;
  return lib;
}

void BM_VoiceLayoutPump(benchmark::State& state, const char* layout, uint32_t farEndBlocks = UINT32_MAX) {
  const std::unique_ptr<CDspLib> lib = loadVoiceLayout(layout);
  if (!lib) {
    state.SkipWithError("the voice layout did not load");
    return;
  }
  uint32_t p[8] = {};
  lib->PinProps(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
  lib->SetIOAddresses(p[3], p[7], 0);
  const auto blocks = voiceBlocks(256, farEndBlocks);
  std::vector<int32_t> output(FRAMES * OUT_CHANNELS);
  // Wall time, and the thread's CPU time, which a machine shared with other work leaves honest.
  std::vector<double> wall, cpu;
  size_t next = 0;
  for (auto _ : state) {
    const double cpuStart = threadSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = lib->PumpAudio(blocks[next].data(), output.data(), FRAMES * IN_CHANNELS,
                                          FRAMES * OUT_CHANNELS);
    const auto end = std::chrono::steady_clock::now();
    cpu.push_back(threadSeconds() - cpuStart);
    if (status != DSP_OK) {
      state.SkipWithError("PumpAudio failed");
      return;
    }
    wall.push_back(std::chrono::duration<double>(end - start).count());
    next = (next + 1) % blocks.size();
  }
  for (auto [times, name] : {std::pair{&wall, "wall"}, {&cpu, "cpu"}}) {
    std::sort(times->begin(), times->end());
    double sum = 0.0;
    for (double s : *times) sum += s;
    const double mean = sum / double(times->size());
    state.counters[std::string("mean_us_") + name] = mean * 1e6;
    state.counters[std::string("p99_us_") + name] = (*times)[std::min(times->size() - 1, times->size() * 99 / 100)] * 1e6;
    state.counters[std::string("rtf_") + name] = mean / BLOCK_SECONDS;
  }
  std::fprintf(stderr, "%s, per-module average process time:\n", layout);
  printModuleTimes(*lib);
}
BENCHMARK_CAPTURE(BM_VoiceLayoutPump, voice, "voice.dlb")->Iterations(2000)->Unit(benchmark::kMicrosecond);
// The same with the two-canceller selector in place of microphone 0's canceller.
BENCHMARK_CAPTURE(BM_VoiceLayoutPump, selector, "voice-selector.dlb")->Iterations(2000)->Unit(benchmark::kMicrosecond);
// The far end falls silent after 16 of every 256 blocks: the filters and smoothers decay toward
// nothing, which must cost no more than speech does (subnormal values would cost double).
BENCHMARK_CAPTURE(BM_VoiceLayoutPump, far_end_silent, "voice.dlb", 16u)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- Set calls under the runtime lock (parameter control) ------------------------------------
// The worst set call on the voice layout: a sample-rate rescaler added through the tuning
// interface, each write of its new rate rescaling every wire and re-running every module's set
// inside one SetValue, that is under the runtime lock the pump waits on. Against the 16 ms block
// and the layout's pump (BM_VoiceLayoutPump/voice) in the same run.
void BM_VoiceLayoutRescaleSet(benchmark::State& state) {
  const std::unique_ptr<CDspLib> lib = loadVoiceLayout("voice.dlb");
  if (!lib) {
    state.SkipWithError("the voice layout did not load");
    return;
  }
  uint32_t p[8] = {};
  lib->PinProps(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
  constexpr uint32_t RATE_48K = 0x473B8000u, RATE_96K = 0x47BB8000u;
  std::vector<uint32_t> packet = makeTuningPacket(OP_CREATE_MODULE, {0xBEEF0D46, 0x101, 3, p[3], p[7], RATE_48K,
                                                                     RATE_48K, 0});
  packet.resize(std::max<size_t>(packet.size(), 8));
  // The reply holds the new module's id, then the creation status.
  if (lib->SendCommand(packet.data(), uint32_t(packet.size())) != DSP_OK || int32_t(packet[2]) != DSP_OK) {
    state.SkipWithError("the rescaler was not created");
    return;
  }
  const uint32_t rescaler = packet[1];
  bool doubled = false;
  for (auto _ : state) {
    // Alternating 96 kHz and 48 kHz keeps every rate the layout was made for in range.
    doubled = !doubled;
    benchmark::DoNotOptimize(lib->SetValue(valueAddress(rescaler, 8), doubled ? RATE_96K : RATE_48K));
  }
  state.counters["block_pct"] = benchmark::Counter(double(state.iterations()) * BLOCK_SECONDS / 100.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceLayoutRescaleSet)->Unit(benchmark::kMicrosecond);

// The anchor: speexdsp's echo canceller (tail 4800 samples) on microphone 0 of the same blocks,
// 16-bit, one 768-sample frame per block.
void BM_SpeexEchoOneMicrophone(benchmark::State& state) {
  const auto blocks = voiceBlocks(256);
  SpeexEchoState* echo = speex_echo_state_init(FRAMES, 4800);
  int rate = 48000;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<spx_int16_t> mic(blocks.size() * FRAMES), far(blocks.size() * FRAMES), out(FRAMES);
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (uint32_t f = 0; f < FRAMES; ++f) {
      mic[b * FRAMES + f] = spx_int16_t(blocks[b][size_t(f) * IN_CHANNELS] >> 16);
      far[b * FRAMES + f] = spx_int16_t(blocks[b][size_t(f) * IN_CHANNELS + REFERENCE] >> 16);
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    speex_echo_cancellation(echo, mic.data() + next * FRAMES, far.data() + next * FRAMES, out.data());
    benchmark::DoNotOptimize(out.data());
    next = (next + 1) % blocks.size();
  }
  speex_echo_state_destroy(echo);
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * BLOCK_SECONDS,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeexEchoOneMicrophone)->Unit(benchmark::kMicrosecond);

// The anchor for the layout's four cancellers: speexdsp's canceller on each of the four
// microphones at 16 kHz (every third frame of the same blocks), 160-sample frames, 200 ms tail.
// The real-time factor is per 10 ms of audio for all four.
void BM_SpeexEchoFourMicrophones16k(benchmark::State& state) {
  constexpr uint32_t FRAME = 160, TAIL = 3200, DECIMATION = 3;
  const auto blocks = voiceBlocks(256);
  const size_t length = blocks.size() * FRAMES / DECIMATION / FRAME * FRAME;
  std::vector<std::vector<spx_int16_t>> mics(MICS, std::vector<spx_int16_t>(length));
  std::vector<spx_int16_t> far(length), out(FRAME);
  for (size_t n = 0; n < length; ++n) {
    const int32_t* frame = blocks[n * DECIMATION / FRAMES].data() + (n * DECIMATION % FRAMES) * IN_CHANNELS;
    for (uint32_t m = 0; m < MICS; ++m) mics[m][n] = spx_int16_t(frame[m] >> 16);
    far[n] = spx_int16_t(frame[REFERENCE] >> 16);
  }
  std::vector<SpeexEchoState*> echoes;
  int rate = 16000;
  for (uint32_t m = 0; m < MICS; ++m) {
    echoes.push_back(speex_echo_state_init(FRAME, TAIL));
    speex_echo_ctl(echoes.back(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  size_t at = 0;
  for (auto _ : state) {
    for (uint32_t m = 0; m < MICS; ++m) {
      speex_echo_cancellation(echoes[m], mics[m].data() + at, far.data() + at, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    at = (at + FRAME) % length;
  }
  for (SpeexEchoState* echo : echoes) speex_echo_state_destroy(echo);
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * FRAME / 16000.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeexEchoFourMicrophones16k)->Unit(benchmark::kMicrosecond);

// Anchors of the layout's block: its transforms alone, and a copy of the block's words.
void BM_VoiceBlockTransforms(benchmark::State& state) {
  constexpr int32_t POINTS = 2048;
  const auto plan = FloatFftPlan::create(FloatFftKind::Real, POINTS);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> frame(POINTS), spectrum(POINTS + 2), back(POINTS);
  for (float& x : frame) x = uniform(random);
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) plan->realForward(frame.data(), spectrum.data());
    for (int k = 0; k < 3; ++k) plan->realBackward(spectrum.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * BLOCK_SECONDS,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceBlockTransforms)->Unit(benchmark::kMicrosecond);

void BM_VoiceBlockCopy(benchmark::State& state) {
  const auto blocks = voiceBlocks(2);
  std::vector<int32_t> in(FRAMES * IN_CHANNELS), out(FRAMES * OUT_CHANNELS);
  for (auto _ : state) {
    std::memcpy(in.data(), blocks[0].data(), in.size() * sizeof(int32_t));
    std::memcpy(out.data(), in.data(), out.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VoiceBlockCopy);

}  // namespace

BENCHMARK_MAIN();
