// The wake-word engine's endpointing per 10 ms frame:
// - the speech detector (sdetProcess) and the SNR estimator's update over constructed frame
//   levels, beside a plain pass summing the same values (the cheapest per-frame loop);
// - "vad1-energy" in a graph, one frame per push and no audio out, beside "chancopy-test"
//   copying one element per push (the scheduler's cost per push, plus the copied element's
//   way out to the output stream, which the detector does not have here).

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_sdet.h"
#include "wakeword/frontend/wwe_snr.h"

namespace {

constexpr int kFrames = 6000;  // a minute of 10 ms frames

// Utterances of two seconds between three seconds of quiet, with a little ripple.
std::vector<int16_t> levels() {
  std::vector<int16_t> v(kFrames);
  for (int k = 0; k < kFrames; ++k) v[k] = static_cast<int16_t>((k % 500 < 300 ? 1000 : 9000) + (k * 37) % 200);
  return v;
}

void BM_FrameLoop(benchmark::State& state) {
  const std::vector<int16_t> v = levels();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int16_t x : v) {
      sum += x;
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_SdetProcess(benchmark::State& state) {
  const std::vector<int16_t> v = levels();
  SpeechDetector* d = sdetCreate(5000, 600, 100, 10000, 10.0f, 1.0f, 0.5f, 100, 200, 1, 50, 3000, nullptr);
  for (auto _ : state) {
    sdetReset(d, 0, 0);
    for (int16_t x : v) {
      if (sdetProcess(d, &x, 1) >= SDET_ENDED) sdetReset(d, 1, 1);
    }
  }
  sdetFree(d);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_SnrUpdateFilters(benchmark::State& state) {
  const std::vector<int16_t> v = levels();
  SnrEstimator* s = snrCreate(1, static_cast<int>(state.range(0)), 10.0f);
  for (auto _ : state) {
    snrConfigure(s);
    for (int k = 0; k < kFrames; ++k) snrUpdateFilters(s, k, v[k]);
  }
  snrFree(s);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void runGraph(benchmark::State& state, DataFlow* task, DataFlow* element, const char* input) {
  const std::vector<int16_t> v = levels();
  double frames = 0;
  for (auto _ : state) {
    dfClearRC(task);
    dfStateChange(task, DF_STATE_RESET);
    ByteStream* out = wweStreamFromBuffer(1 << 16, 1 << 20);
    dfSetChannelStream(task, DF_INPUT, "in",
                       wweStreamFromMemory(const_cast<int16_t*>(v.data()), v.size() * sizeof(int16_t), 0));
    dfSetChannelStream(task, DF_OUTPUT, "out", out);
    benchmark::DoNotOptimize(dfRun(task));
    dfPortPosition(element, DF_INPUT, input, &frames);
  }
  // Every frame must have gone through the element, or the figure means nothing.
  if (frames != kFrames) state.SkipWithError("the element did not take every frame");
  state.SetItemsProcessed(state.iterations() * kFrames);
  rcRelease(task);
}

void BM_Vad1EnergyGraph(benchmark::State& state) {
  DataFlow* task = wwbench::lineTask({{"vad1-energy", "v"}});
  DataFlow* v = nullptr;
  dfFind(task, "v", &v);
  dfSetDouble(v, "frame-size", 10);
  dfSetInt(v, "sample-rate", 16000);
  dfSetInt(v, "pass-through", 0);
  dfSetInt(v, "endpoint-rc", 0);
  for (const auto& [key, value] : {std::pair{"floor-threshold", -0.5}, {"ignore-threshold", -8.0},
                                   {"silence-threshold", 0.25}, {"speech-threshold", 0.5}}) {
    dfSetDouble(v, key, value);
  }
  runGraph(state, task, v, "in:0");
}

void BM_CopyGraph(benchmark::State& state) {
  DataFlow* task = wwbench::lineTask({{"chancopy-test", "c"}});
  DataFlow* c = nullptr;
  dfFind(task, "c", &c);
  for (const char* key : {"in-element", "out-element"}) dfSetInt(c, key, 2);
  for (const char* key : {"in-min-chunk", "out-min-chunk"}) dfSetInt(c, key, 1);
  dfSetDouble(c, "in-max-chunk", 1);
  dfSetDouble(c, "out-max-chunk", 1);
  runGraph(state, task, c, "chan:0");
}

int installed = [] {
  wweFrontendInstall();
  return dfRegisterAll();
}();

}  // namespace

BENCHMARK(BM_FrameLoop);
BENCHMARK(BM_SdetProcess);
BENCHMARK(BM_SnrUpdateFilters)->Arg(0)->Arg(1);
BENCHMARK(BM_CopyGraph)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vad1EnergyGraph)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
