// The wake-word acoustic front end in an element tree: 40-value feature frames, one per 10 ms,
// through "window-sliding" and "featfilter-context" (5:5) into "acmodel-cdnn" with a
// 441-256-256-120 int8 net, one scheduler step per frame; beside the bare forward pass of the
// same net over the same window in the same run (the anchor: what the tree adds is the rest).
//
// Counters: "rtf" is the time of one frame over the 10 ms it lasts; "allocs/push" counts the
// engine allocator's allocations per acoustic-model push once the tree is warm (goal: 0).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/bin_internal.h"
#include "bench/WakewordBenchSupport.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/search/testing/counting_allocator.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

constexpr int kDim = 40;
constexpr int kContext = 5;
constexpr int kWindow = kDim * (2 * kContext + 1);  // 440 values, the net's 441st is its bias
constexpr double kFrameSeconds = 0.010;

DnnCC* acousticNet() {
  std::vector<uint32_t> sizes = {kWindow + 1, 256, 256, 120}, kinds = {3, 0, 0, 4}, bias = {1, 1, 1, 0};
  DnnFC* f = dnnCreateF(4, sizes.data(), kinds.data(), bias.data(), 1);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

std::vector<int16_t> frame(uint32_t seed) {
  std::vector<int16_t> values(kDim);
  for (int k = 0; k < kDim; ++k) values[static_cast<size_t>(k)] = static_cast<int16_t>((seed * 131 + k * 977) % 8192 - 4096);
  return values;
}

// Every read hands out one frame; the sink counts the bytes it takes.
struct Feeder {
  std::vector<int16_t> frame;
};
size_t feed(ByteStream* s, void* buffer, size_t bytes) {
  auto* f = static_cast<Feeder*>(wweStreamGetData(s));
  size_t n = std::min(bytes, f->frame.size() * 2);
  std::memcpy(buffer, f->frame.data(), n);
  return n;
}
size_t taken = 0;
size_t take(ByteStream*, const void*, size_t bytes) {
  taken += bytes;
  return bytes;
}
const ByteStreamOps kFeederOps = {"bench frames", nullptr, nullptr, nullptr, feed, nullptr};
const ByteStreamOps kSinkOps = {"bench scores", nullptr, nullptr, nullptr, nullptr, take};


CntrObject* wrap(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  return Cntr_ObjCreate(nullptr, def, data);
}

// "in" -> window-sliding -> featfilter-context -> acmodel-cdnn -> "out".
DataFlow* makeTask() {
  DataFlow* task = wwbench::lineTask(
      {{"window-sliding", "ws"}, {"featfilter-context", "fc"}, {"acmodel-cdnn", "am"}});
  dfSetInt(task, "ws.context-before", kContext);
  dfSetInt(task, "ws.context-after", kContext);
  dfSetInt(task, "ws.context-slide", 1);
  dfSetInt(task, "ws.element-size-in:0", 2 * kDim);
  dfSetInt(task, "ws.element-size-out:0", 2 * kWindow);
  auto* def = wwbench::engineZeroed<FcontextDef>(1);
  *def = {kDim, kContext, kContext, kWindow, 0, nullptr};
  dfSetObject(task, "fc.config", wrap("fcontext/def", def));
  dfSetInt(task, "fc.scalar-size", 2);
  dfSetObject(task, "am.config", wrap("dnn/cC", acousticNet()));
  dfSetObject(task, "am.names", wrap("nn/descript3", wwsearch::testing::buildNames(
                                                         wwsearch::testing::phoneInventory({"aa"}))));
  dfSetInt(task, "am.use-extras", 0);
  return task;
}

void frameCounters(benchmark::State& state, double frames) {
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["rtf"] = benchmark::Counter(frames * kFrameSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FrontendTreePerFrame(benchmark::State& state) {
  wweFrontendInstall();
  wweSearchInstall();
  d527y();
  dfRegisterAll();
  DataFlow* task = makeTask();
  Feeder feeder{frame(3)};
  dfSetChannelStream(task, DF_INPUT, "in", wweStreamNew(&kFeederOps, &feeder, 1, 0));
  dfSetChannelStream(task, DF_OUTPUT, "out", wweStreamNew(&kSinkOps, nullptr, 0, 1));
  if (dfInitialize(task) != 0 || dfStateChange(task, DF_STATE_RUN_START) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    rcRelease(task);
    return;
  }
  size_t moved = 0;
  int eos = 0;
  for (int k = 0; k < 50; ++k) wwe::df::runStep(task, &moved, &eos);  // warm-up
  const size_t scoreBytes = 2 * 120;
  const size_t takenBefore = taken;
  const uint64_t allocationsBefore = wwsearch::testing::engineAllocationCount();
  for (auto _ : state) {
    if (wwe::df::runStep(task, &moved, &eos) != 0) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
  }
  const double pushes = static_cast<double>((taken - takenBefore) / scoreBytes);
  state.counters["allocs/push"] = benchmark::Counter(
      static_cast<double>(wwsearch::testing::engineAllocationCount() - allocationsBefore) /
      std::max(pushes, 1.0));
  state.counters["frames/step"] = pushes / static_cast<double>(state.iterations());
  frameCounters(state, pushes);
  dfStateChange(task, DF_STATE_RUN_END);
  rcRelease(task);
}
BENCHMARK(BM_FrontendTreePerFrame)->Unit(benchmark::kMicrosecond);

// The anchor: the bare forward pass of the same net over one stacked window.
void BM_BareForwardPass(benchmark::State& state) {
  DnnCC* net = acousticNet();
  DnnNet* handle = dnnInitC(net);
  std::vector<int16_t> window;
  for (int k = 0; k <= 2 * kContext; ++k) {
    std::vector<int16_t> f = frame(static_cast<uint32_t>(k));
    window.insert(window.end(), f.begin(), f.end());
  }
  std::vector<int16_t> scores(120);
  DnnVector x = {0, window.data()}, y = {0, scores.data()};
  for (auto _ : state) {
    dnnThink(handle, &x, &y, nullptr);
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
  frameCounters(state, static_cast<double>(state.iterations()));
  dnnFree(handle);
  dnnFreeC(net);
}
BENCHMARK(BM_BareForwardPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
