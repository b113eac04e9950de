// Oscillators, fades, generators, modulated delays, smoothers and sources at the voice block of
// 768 frames, per block and as a share of the 16 ms budget: each class on the pins it is made
// for, with one and four channels. The anchors, in the same run: a sinf loop over the same
// samples (what an oscillator costs at the least) and memcpy of the block.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DspModuleBenchSupport.h"

namespace {

using namespace velmora::dsp;
using namespace velmora::dsp::bench;

// 768 frames at 48000 Hz last 768 / 48000 = 0.016 s, the 16 ms budget, so FRAMES and RATE have to
// change together.
constexpr uint32_t FRAMES = 768;
constexpr float RATE = 48000.0f;
constexpr uint32_t ONE = 0x3F800000;

// Module words are raw 32-bit values, so a float parameter goes in as its bit pattern: fw(10)
// gives 0x41200000, while a plain 10 in a row stays the integer 10.
uint32_t fw(float v) { return std::bit_cast<uint32_t>(v); }

struct Setup {
  uint32_t classId;
  std::vector<uint32_t> words;
  // Chooses which wires ModuleClass creates, and in what order, before it creates the module.
  enum Pins { SOURCE, IN_OUT, CONTROL_AUDIO, IN_OUT_SCRATCH, IN_ONLY, NONE } pins;
  // Read only in the IN_OUT case; CONTROL_AUDIO makes its first input mono whatever this says.
  bool monoInput = false;  // input 0 has one channel (control and phase inputs)
};

// The registered benchmarks keep pointers to these rows, so the array has to live as long as the
// program and must not move.
const Setup SETUPS[] = {
    // Fades and phasor oscillators.
    {0xBEEF081D, {1, fw(10), 0, fw(10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Setup::IN_OUT_SCRATCH},
    {0xBEEF089B, {1, fw(10), 0, fw(10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Setup::IN_OUT_SCRATCH},
    {0xBEEF0D14, {0, 0, fw(0.1f)}, Setup::IN_OUT, true},
    {0xBEEF08B4, {0, 0, 0, 0x7FFFFFFF, 0, 0}, Setup::IN_OUT, true},
    {0xBEEF08C3, {fw(1000), 0, 0x7FFFFFFF, 0, 0, 0}, Setup::SOURCE},
    // Generators.
    {0xBEEF0876, {0, fw(1000), fw(0.5f), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF0879, {fw(1000), fw(5), 0, 0, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF08C4, {fw(1000), fw(5), 0, 0, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF0FFB, {fw(1000), 0, ONE, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF0FF3, {fw(1000), 0, 0}, Setup::SOURCE},
    {0xBEEF08B7, {fw(1000), 0, 0}, Setup::SOURCE},
    {0xBEEF087B, {1}, Setup::SOURCE},
    {0xBEEF0875, {fw(1), 0, 0}, Setup::SOURCE},
    {0xBEEF0892, {fw(1), 0, 0}, Setup::SOURCE},
    {0xBEEF0890, {48, 0}, Setup::SOURCE},
    {0xBEEF0878, {fw(4), fw(2), 1, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF08AB, {fw(4), fw(2), 1, 0, 0, 0}, Setup::SOURCE},
    // Allpasses, modulated delays, envelopes and smoothers.
    {0xBEEF0CB7, {480, 100, fw(0.5f), 0}, Setup::IN_OUT},
    {0xBEEF0CBB, {480, fw(100), fw(50), fw(0.5f), 0}, Setup::CONTROL_AUDIO},
    {0xBEEF0CBA, {480, fw(100), fw(50), fw(0.5f), 0}, Setup::CONTROL_AUDIO},
    {0xBEEF0CE2, {480, 0, fw(100), fw(50), 0, 0}, Setup::CONTROL_AUDIO},
    {0xBEEF0CE1, {480, 0, fw(100), 0, fw(50), 0, 0, 0, 0}, Setup::CONTROL_AUDIO},
    {0xBEEF0CE7, {480, fw(100), 0, fw(50), 0, 0, 0, 0}, Setup::CONTROL_AUDIO},
    {0xBEEF0CB5, {fw(1), fw(10), fw(50), fw(200), 0, 0, 0, 0, 0, 0, 0}, Setup::IN_OUT},
    {0xBEEF0CC0, {fw(20), 0, 0, 0, 0}, Setup::IN_OUT},
    {0xBEEF0CBF, {fw(20), 0, 0, 0, 0}, Setup::IN_OUT},
    {0xBEEF0CB2, {fw(-20), 0, fw(4), fw(5), fw(1), fw(100), fw(10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Setup::IN_OUT},
    // Sources and utilities.
    {0xBEEF0D1A, {fw(100), 1, 0, 0, 0, 0, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF0D19, {fw(100), 1, 0, 0, 0, 0, 0, 0, 0}, Setup::SOURCE},
    {0xBEEF0FD5, {ONE}, Setup::SOURCE},
    {0xBEEF0FD4, {fw(0.5f), 0}, Setup::SOURCE},
    {0xBEEF0FE0, {48, 0}, Setup::SOURCE},
    {0xBEEF0D0F, {0, 0, 0}, Setup::IN_OUT},
    {0xBEEF0FD1, {0}, Setup::IN_ONLY},
    {0xBEEF0D62, {4, 1024, 0, 0}, Setup::NONE},
    {0xBEEF0D55, {4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Setup::SOURCE},
};

void ModuleClass(benchmark::State& state, const Setup* setup) {
  ModuleRuntime rt(RATE);
  const uint32_t c = uint32_t(state.range(0));
  std::vector<uint32_t> ins, outs, scratch;
  // A list left empty means no pin of that kind: SOURCE with c = 4 passes no inputs and one
  // four-channel output, and NONE passes three empty lists.
  switch (setup->pins) {
    case Setup::SOURCE: outs = {rt.wire(c, FRAMES)}; break;
    case Setup::IN_OUT: ins = {rt.wire(setup->monoInput ? 1 : c, FRAMES)}; outs = {rt.wire(c, FRAMES)}; break;
    // Pin order matters here: the one-channel control wire is input 0 and the c-channel audio wire
    // is input 1.
    case Setup::CONTROL_AUDIO: ins = {rt.wire(1, FRAMES), rt.wire(c, FRAMES)}; outs = {rt.wire(c, FRAMES)}; break;
    case Setup::IN_OUT_SCRATCH:
      ins = {rt.wire(c, FRAMES)};
      outs = {rt.wire(c, FRAMES)};
      // The scratch wire has one channel for any c.
      scratch = {rt.wire(1, FRAMES)};
      break;
    case Setup::IN_ONLY: ins = {rt.wire(c, FRAMES)}; break;
    case Setup::NONE: break;
  }
  const HeapRef m = rt.module(setup->classId, ins, outs, setup->words, scratch);
  // When timeRuns returns false, the run ends without a budget counter.
  if (!rt.timeRuns(state, m)) return;
  state.counters["budget_pct"] = budgetShare(state);
}

// The anchor of the oscillators: sinf over a running phase, one sample per output word.
void SinfLoop(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) * FRAMES;
  std::vector<float> y(n);
  float phase = 0.0f;
  // A 1000 Hz tone: 2π * 1000 / 48000 is about 0.131 radians per sample, or 48 samples per cycle.
  const float step = 6.2831855f * 1000.0f / RATE;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      y[k] = std::sin(phase);
      phase += step;
      // One subtraction is enough because the step is far below 2π. The wrap keeps the phase
      // small, so float precision does not decay as it carries on from one iteration to the next.
      if (phase >= 6.2831855f) phase -= 6.2831855f;
    }
    // Together with the clobber below, this makes the stored samples count as used; otherwise the
    // compiler could drop the loop.
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

void Memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) * FRAMES;
  std::vector<float> src(n, 0.25f), dst(n);
  for (auto _ : state) {
    // Four bytes per float: 3072 bytes for one channel, 12288 for four.
    std::memcpy(dst.data(), src.data(), n * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["budget_pct"] = budgetShare(state);
}

// The lambda runs during static initialisation, so everything is registered before main starts the
// benchmarks. It has to stay below SETUPS, whose vectors are constructed in order of definition.
const int REGISTERED = [] {
  benchmark::RegisterBenchmark("SinfLoop", SinfLoop)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Memcpy", Memcpy)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
  // Has to be a reference: with a copy, &setup below would dangle once the loop moves on.
  for (const Setup& setup : SETUPS) {
    char name[32];
    std::snprintf(name, sizeof name, "Module/0x%08X", setup.classId);
    benchmark::RegisterBenchmark(name, ModuleClass, &setup)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
