// Every class of the DSP module library at voice shapes: one block of 768 frames of 10, 6 and 4
// channels per run, as microseconds per block and as a share of the 16 ms block budget, beside
// memcpy of the same words in the same run. Matrices and gain arrays hold nonzero values so that
// the zero-skipping classes do their full work. The smoothed gains also run settled and gliding
// as GB/s beside memcpy, and the gain computers have a logf/expf loop over the same samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace {

using namespace velmora::dsp;

constexpr uint32_t FRAMES = 768;
constexpr double BUDGET_MICROSECONDS = 16000.0;

// The share of the budget in percent: seconds per block / (budget / 100), as an inverted rate.
benchmark::Counter budgetShare(benchmark::State& state) {
  return benchmark::Counter(double(state.iterations()) * BUDGET_MICROSECONDS * 1e-6 / 100.0,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Bench {
  testing::TestRuntime runtime{1 << 20};
  HeapRef module = 0;

  Bench() {
    modules::InstallModuleClassTable();
    runtime.instance().classTable = modules::ModuleClassTable();
  }

  uint32_t wire(uint32_t channels, uint32_t frames = FRAMES) {
    int32_t status = DSP_OK;
    const uint32_t id = CreateWire(runtime.instance(), &status, 0x473B8000u, (4u << 28) | (frames << 10) | channels,
                                   frames, 0);
    float* samples = runtime.samples(id);
    for (uint32_t k = 0; k < channels * frames; ++k) samples[k] = float(k % 97) * 0.01f - 0.4f;
    return id;
  }

  // Pins and words a class needs to run on C channels.
  bool build(uint32_t classId, uint32_t c) {
    std::vector<uint32_t> ins{wire(c)};
    std::vector<uint32_t> outs{wire(c)};
    std::vector<uint32_t> words;
    std::vector<uint32_t> scratch;
    const ClassRecord* record = FindClass(runtime.instance(), classId);
    words.assign(record->publicWords(), 0);
    const uint32_t cells = c * c;
    switch (classId) {
      case 0xBEEF0816: words = {cells, c}; break;
      case 0xBEEF0FE8: words = {0, 0, c}; break;
      case 0xBEEF0FE9: words = {0, 0, cells, c}; break;
      case 0xBEEF08A6: words = {cells, 0, 0, c}; break;
      case 0xBEEF085D: words = {16, 0, 0}; ins.clear(); outs.clear(); break;
      case 0xBEEF0861:
        outs.clear();
        for (uint32_t k = 0; k < c; ++k) outs.push_back(wire(1));
        break;
      case 0xBEEF0862:
        ins.clear();
        for (uint32_t k = 0; k < c; ++k) ins.push_back(wire(1));
        break;
      case 0xBEEF0D25: ins = {wire(1), wire(c), wire(c)}; break;
      case 0xBEEF0D23: case 0xBEEF0D43: ins = {wire(1), wire(c)}; break;
      case 0xBEEF0D1B: case 0xBEEF0D1C: ins = {wire(c), wire(c)}; outs = {wire(c, 2 * FRAMES)}; break;
      case 0xBEEF0D47: words = {2}; outs = {wire(c, 2 * FRAMES)}; break;
      case 0xBEEF0D50: ins = {wire(c, FRAMES / 2)}; break;
      case 0xBEEF0FD8: outs = {wire(c), wire(c)}; break;
      case 0xBEEF0FD3: ins = {wire(c, 1)}; break;
      case 0xBEEF0D4D: words = {100, 600, 0x3F800000, 0}; break;
      case 0xBEEF0FF1: case 0xBEEF0D18: words = {1}; break;
      case 0xBEEF0872: case 0xBEEF088C: case 0xBEEF0873: case 0xBEEF0874: case 0xBEEF0871: case 0xBEEF0870:
      case 0xBEEF086F: case 0xBEEF08C7:
        ins.clear();
        break;
      case 0xBEEF0869: case 0xBEEF086E: case 0xBEEF086D: case 0xBEEF08C5: case 0xBEEF0D54: outs.clear(); break;
      // Arithmetic, decisions, statistics, levels and switches.
      case 0xBEEF0842: case 0xBEEF08CA: case 0xBEEF0843: case 0xBEEF082F: case 0xBEEF0826: case 0xBEEF0895:
      case 0xBEEF0896: case 0xBEEF08AC: case 0xBEEF0FEF: case 0xBEEF0FEE: case 0xBEEF0FED: case 0xBEEF0FEC:
      case 0xBEEF0868: case 0xBEEF08A4:
        ins.push_back(wire(c));
        break;
      case 0xBEEF0FEA: ins = {wire(1, 1), wire(c), wire(c)}; break;
      case 0xBEEF0844: case 0xBEEF08CB: case 0xBEEF0845: ins.push_back(wire(c)); outs.push_back(wire(c)); break;
      case 0xBEEF0FD0: case 0xBEEF0883: ins = {wire(1), wire(c)}; break;
      case 0xBEEF0839: case 0xBEEF08A5: ins = {wire(1), wire(c)}; words[0] = 1; break;
      case 0xBEEF0D4C: words = {FRAMES, 0}; break;
      case 0xBEEF0D3C: case 0xBEEF0D3B: words = {16, 5, FRAMES / 16}; break;  // standard deviation
      case 0xBEEF0CCB: case 0xBEEF0CCA: case 0xBEEF0D59: case 0xBEEF0D22: case 0xBEEF0D21: words[0] = 5; break;
      case 0xBEEF0D28: words = {6}; outs = {wire(1)}; break;
      case 0xBEEF0D27: outs = {wire(1), wire(1)}; break;
      case 0xBEEF0CC9: scratch = {wire(1)}; outs = {wire(1, c)}; break;
      case 0xBEEF0D24: ins = {wire(1), wire(c)}; break;
      case 0xBEEF08D1: words = {256, 1, 0xBF800000, 0x3F800000, 0}; break;  // 256 points over [-1, 1]
      case 0xBEEF08DD: words = {256, 1, 0xBF800000, 0x3F800000, 0, PREFER_HEAP_1_3_2}; break;
      // Gains, dynamics and meters.
      case 0xBEEF0CB3: case 0xBEEF0802: case 0xBEEF0CB4: case 0xBEEF0804: case 0xBEEF0882: case 0xBEEF0803:
        outs = {wire(1)};
        break;
      case 0xBEEF086A: case 0xBEEF088A: outs.clear(); break;
      case 0xBEEF08DB: ins = {wire(c), wire(c)}; break;
      case 0xBEEF0819: case 0xBEEF0CF0: case 0xBEEF0CF1: ins = {wire(1, 1), wire(c)}; break;
      case 0xBEEF0818: case 0xBEEF08B3: case 0xBEEF08B5: ins = {wire(1, 4), wire(c)}; break;
      case 0xBEEF081E: case 0xBEEF0D0B: words[0] = c; break;
      case 0xBEEF08B6: words[1] = c; break;
      case 0xBEEF085E: case 0xBEEF08C6: case 0xBEEF085F: ins.push_back(wire(c)); break;
      case 0xBEEF0812: ins = {wire(1, 1), wire(c), wire(c)}; break;
      case 0xBEEF087D: case 0xBEEF0888: ins.push_back(wire(c)); outs.push_back(wire(c)); break;
      case 0xBEEF0D41: case 0xBEEF0D42: words[1] = 1; break;  // the gain mode
      // Filter sections: four stages for the cascades and band equalisers.
      case 0xBEEF080B: case 0xBEEF080C: case 0xBEEF0CC1: case 0xBEEF0884: case 0xBEEF0808: words[0] = 4; break;
      case 0xBEEF0810: case 0xBEEF0D05: case 0xBEEF0D04: words[4] = 4; break;
      case 0xBEEF08C0: case 0xBEEF0D32: case 0xBEEF0D56: words[0] = 4; break;
      case 0xBEEF0D02: case 0xBEEF0D01: ins = {wire(1, 1), wire(c)}; break;
      // Element-wise functions, curves and tables, spectral smoothing, allpass and soft knees.
      case 0xBEEF0854: case 0xBEEF083A: case 0xBEEF0832: case 0xBEEF0834: ins.push_back(wire(c)); break;
      case 0xBEEF0D3D: words = {16}; ins.push_back(wire(c)); break;
      case 0xBEEF0833: case 0xBEEF0838: outs.push_back(wire(c)); break;
      case 0xBEEF08B1: case 0xBEEF08C2: words = {1}; break;
      case 0xBEEF084F: words = {4}; break;
      case 0xBEEF08A8: words = {4, 0}; break;
      case 0xBEEF08D3: words = {8, 8, 0, 0, 0}; break;
      case 0xBEEF08D0: case 0xBEEF0FFC: words = {8, 8, 0}; break;
      case 0xBEEF0D40: words = {64, 2, 1, 0xBF800000, 0x3F800000, 0, 0, 0, 0}; break;  // 64 entries over [-1, 1]
      case 0xBEEF0D2F: words = {1, 0, 0x3F000000}; break;                               // +-half an octave
      case 0xBEEF0D31: words = {3}; outs = {wire(c), wire(c), wire(c)}; break;
      case 0xBEEF0D4F: case 0xBEEF0D4E: ins = {wire(c, 2 * FRAMES)}; break;
      case 0xBEEF0CB6: words = {100, 50, 0x3F000000, 0, 0, 0}; break;
      case 0xBEEF0FFD: words = {0xC1A00000, 0x3F800000, 0x3E800000, 0x40A00000}; break;  // -20, 1, 0.25, 5
      case 0xBEEF0D3E: case 0xBEEF0D3F: words = {64}; break;
      // Triggered fades (an envelope scratch wire); modulated delays and allpasses (control, then audio).
      case 0xBEEF081D: case 0xBEEF089B: scratch = {wire(1)}; break;
      case 0xBEEF0CBB: case 0xBEEF0CBA: case 0xBEEF0CE2: case 0xBEEF0CE1: case 0xBEEF0CE7: ins = {wire(1), wire(c)}; break;
      // Parameter control, compound wrappers and diagnostics: the pins and words each chain takes.
      case 0xBEEF08A9: case 0xBEEF08AA: outs.clear(); break;
      case 0xBEEF0CCF: words = {0, 4, 4, 0}; outs.clear(); break;
      case 0xBEEF0D3A: words = {3, 0, 0, 4}; outs.clear(); break;
      case 0xBEEF0D46: words = {0x473B8000u, 0x473B8000u, 0}; outs = {wire(1)}; break;
      case 0xBEEF0801: words = {0x41200000u, 0x40200000u, 0}; break;  // 10 ms line, 2.5 ms delay
      case 0xBEEF0D58: words = {0, 0, 480}; break;
      case 0xBEEF0CC3: case 0xBEEF0CC2: case 0xBEEF0CFC: case 0xBEEF0CFB: words = {4, 4}; break;
      case 0xBEEF0CBE: case 0xBEEF0CBD: words = {0, 4}; scratch = {wire(c), wire(c)}; break;
      case 0xBEEF0D5B: words = {1, 0, 0x3F800000u, 0xBF800000u, 0x3F800000u}; outs = {wire(1)}; scratch = {wire(1)}; break;
      case 0xBEEF087C: case 0xBEEF08D7: ins.clear(); scratch = {wire(c)}; words = {0x3F000000u}; break;
      case 0xBEEF0CF6: words = {4, 0}; outs.clear(); break;  // no diagnostics directory: nothing written
      case 0xBEEF0D5F: ins = {wire(1), wire(c)}; outs.clear(); words = {0, 0, 0, 0, 0x3C23D70Au, 0, 4, 0}; break;
      case 0xBEEF0CDE: ins.clear(); outs.clear(); break;
      case 0xBEEF0D26: words = {0x41200000u, 100, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}; outs = {wire(1)}; break;
      default: break;
    }
    for (uint32_t& w : words) {
      if (classId == 0xBEEF0FF6 || classId == 0xBEEF0817 || classId == 0xBEEF0FD3) w = 0x3F000000;  // 0.5
    }
    std::vector<uint32_t> pins = ins;
    pins.insert(pins.end(), outs.begin(), outs.end());
    pins.insert(pins.end(), scratch.begin(), scratch.end());
    int32_t status = DSP_OK;
    module = CreateModuleByPinIds(runtime.instance(), classId, &status,
                                  uint32_t(ins.size()) | (uint32_t(outs.size()) << 8) | (uint32_t(scratch.size()) << 16),
                                  pins.data(),
                                  uint32_t(words.size()), words.data());
    if (!module || status != DSP_OK) return false;
    // Every array the module took holds 0.1 (routers read that as no route), then set runs.
    for (const ModuleArray& array : runtime.instance().moduleRecords[module].arrays) {
      float* values = heapArray<float>(runtime.instance().heap, array.array, array.words);
      for (uint64_t k = 0; k < array.words; ++k) values[k] = 0.1f;
    }
    routeChannelsInOrder(classId, c);
    spreadBreakpoints(classId);
    CallModuleSet(ResolveModule(runtime.instance(), module), MASK_ALL);
    return true;
  }

  // The piecewise curves: 8 breakpoints spread over the input's range, so that every segment
  // is in use.
  void spreadBreakpoints(uint32_t classId) {
    if (classId != 0xBEEF08D3 && classId != 0xBEEF08D0 && classId != 0xBEEF0FFC) return;
    const ModuleArray& points = runtime.instance().moduleRecords[module].arrays[0];
    uint32_t* xy = heapArray<uint32_t>(runtime.instance().heap, points.array, points.words);
    for (uint32_t k = 0; k < 8; ++k) {
      const float x = -0.4f + 0.8f * float(k) / 7.0f;
      const float y = float(k % 3) * 0.25f;
      xy[2 * k] = classId == 0xBEEF08D3 ? uint32_t(int32_t(x * 0x1p31f)) : std::bit_cast<uint32_t>(x);
      xy[2 * k + 1] = classId == 0xBEEF08D3 ? uint32_t(int32_t(y * 0x1p31f)) : std::bit_cast<uint32_t>(y);
    }
  }

  // The smoothed routers: output channel k from channel k of input 0, settled, so that every
  // channel glides through the kernel.
  void routeChannelsInOrder(uint32_t classId, uint32_t c) {
    if (classId != 0xBEEF0865 && classId != 0xBEEF08AF) return;
    const auto& arrays = runtime.instance().moduleRecords[module].arrays;
    for (size_t k = 0; k < 2; ++k) {
      uint32_t* sources = heapArray<uint32_t>(runtime.instance().heap, arrays[k].array, arrays[k].words);
      for (uint32_t ch = 0; ch < c; ++ch) sources[ch] = ch;
    }
  }
};

void ModuleClass(benchmark::State& state, uint32_t classId) {
  Bench bench;
  if (!bench.build(classId, uint32_t(state.range(0)))) {
    state.SkipWithError("module creation failed");
    return;
  }
  for (auto _ : state) {
    RunModuleOnce(bench.runtime.instance(), bench.module);
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// The anchor: memcpy of one block of the input wire's words.
void Memcpy(benchmark::State& state) {
  const size_t words = size_t(state.range(0)) * FRAMES;
  std::vector<float> src(words, 0.25f), dst(words);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), words * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words) * 4);
}

// The anchor of the median class: per channel the block copied out and its middle found with
// std::nth_element (both middles for an even block), on the same blocks.
void MedianNthElement(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0));
  std::vector<float> block(size_t(channels) * FRAMES), scratch(FRAMES), medians(channels);
  for (size_t k = 0; k < block.size(); ++k) block[k] = float(k % 97) * 0.01f - 0.4f;
  for (auto _ : state) {
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t t = 0; t < FRAMES; ++t) scratch[t] = block[size_t(t) * channels + c];
      const auto upper = scratch.begin() + FRAMES / 2;
      std::nth_element(scratch.begin(), upper, scratch.end());
      const float lower = *std::max_element(scratch.begin(), upper);
      medians[c] = (lower + *upper) * 0.5f;
    }
    benchmark::DoNotOptimize(medians.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// A gain class on one block of C channels, settled (state = target: one multiply per sample in
// float) or gliding (the state set back before each block, 100 ms from the target). Bytes are
// the input block's, so that GB/s compares with memcpy of the same words.
struct GainWords {
  uint32_t classId;
  std::vector<uint32_t> words;  // target 1.0, time 100 ms
  uint32_t state;               // public word of the glide state
  uint32_t settled;             // the state word at the target
};

void SmoothedGain(benchmark::State& state, GainWords gain, bool gliding) {
  Bench bench;
  const uint32_t c = uint32_t(state.range(0));
  int32_t status = DSP_OK;
  const uint32_t pins[] = {bench.wire(c), bench.wire(c)};
  bench.module = CreateModuleByPinIds(bench.runtime.instance(), gain.classId, &status, 1u | (1u << 8), pins,
                                     uint32_t(gain.words.size()), gain.words.data());
  ModuleInstance* module = bench.module ? ResolveModule(bench.runtime.instance(), bench.module) : nullptr;
  if (!module) {
    state.SkipWithError("module creation failed");
    return;
  }
  const uint32_t start = gliding ? 0u : gain.settled;
  for (auto _ : state) {
    module->publicWord(gain.state) = start;
    RunModuleOnce(bench.runtime.instance(), bench.module);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c * FRAMES * 4);
}

// The anchor of the gain computers: logf then expf of every sample of the same block, the two
// calls a decibel-domain gain costs per sample.
void LogExpLoop(benchmark::State& state) {
  const size_t words = size_t(state.range(0)) * FRAMES;
  std::vector<float> x(words), y(words);
  for (size_t k = 0; k < words; ++k) x[k] = float(k % 97) * 0.01f + 0.01f;
  for (auto _ : state) {
    for (size_t k = 0; k < words; ++k) y[k] = std::exp(std::log(x[k]) * 0.5f);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// The pump stall of a capture-file write: the deferred set of a capture module that has just
// filled 10 ms of C channels (480 frames) writes one WAV file into a temporary diagnostics
// directory. 100 iterations, the most files one module writes. Measured only.
void CaptureFileWrite(benchmark::State& state) {
  char pattern[] = "/tmp/qw-capture-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  dspState().diagnosticsDirectory = pattern;
  Bench bench;
  const uint32_t c = uint32_t(state.range(0));
  if (!bench.build(0xBEEF0D5F, c)) {
    state.SkipWithError("module creation failed");
    return;
  }
  ModuleInstance* module = ResolveModule(bench.runtime.instance(), bench.module);
  for (auto _ : state) {
    module->publicWord(1) = module->publicWord(5);  // position at the end of the capture
    module->publicWord(2) = 1;
    CallModuleSet(module, MASK_ALL);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (44 + int64_t(module->publicWord(5)) * c * 4));
  dspState().diagnosticsDirectory = nullptr;
  std::filesystem::remove_all(pattern);
}

const int REGISTERED = [] {
  constexpr uint32_t ONE = 0x3F800000, HUNDRED_MS = 0x42C80000;
  const GainWords gains[] = {
      {0xBEEF0FF7, {ONE, HUNDRED_MS, 0, 0}, 2, ONE},
      {0xBEEF08BC, {ONE, HUNDRED_MS, 0, 0, 0, 0, ONE}, 3, 0x7FFFFFFF},
  };
  for (const GainWords& gain : gains) {
    for (bool gliding : {false, true}) {
      char name[48];
      std::snprintf(name, sizeof name, "SmoothedGain/0x%08X/%s", gain.classId, gliding ? "gliding" : "settled");
      benchmark::RegisterBenchmark(name, SmoothedGain, gain, gliding)->Arg(6)->Arg(1)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("CaptureFileWrite", CaptureFileWrite)->Arg(6)->Iterations(100)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("LogExpLoop", LogExpLoop)->Arg(6)->Arg(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("MedianNthElement", MedianNthElement)->Arg(10)->Arg(6)->Arg(4)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Memcpy", Memcpy)->Arg(10)->Arg(6)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);
  const ClassTable& table = modules::ModuleClassTable();
  for (uint32_t k = 0; k < table.count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Module/0x%08X", table.records[k]->classId);
    benchmark::RegisterBenchmark(name, ModuleClass, table.records[k]->classId)
        ->Arg(10)
        ->Arg(6)
        ->Arg(4)
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
