// Wake-word engine runs: the run step and the push scheduler on ten pass-through elements fed
// 10 ms blocks of 16 kHz audio, against a plain chain of ten memcpy calls over the same data
// in the same run. Allocations are counted through the engine's allocator record and the
// global operator new: "allocs/step" must stay 0 once the graph is warmed up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "wakeword/core/bin_internal.h"
#include "bench/WakewordBenchSupport.h"
#include "wakeword/core/wwe_core.h"

namespace {


constexpr size_t kBlock = 160;  // 10 ms at 16 kHz
constexpr int kStages = 10;

std::atomic<long> g_allocations{0};

void* countedAllocate(void*, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void countedFree(void*, void* block) { std::free(block); }
void* countedReallocate(void*, void* block, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(block, size);
}

const MemAllocator kCounting = {countedAllocate, countedFree, countedReallocate,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A pass-through element: copies what fits from "chan:0" to "chan:1", 16-bit samples.
int copyInit(DataFlow* e) {
  int rc = dfPortSetup(e, DF_INPUT, "chan:0", 2, 1, kBlock);
  return rc != 0 ? rc : dfPortSetup(e, DF_OUTPUT, "chan:1", 2, 1, kBlock);
}
int copyPush(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  size_t n = std::min(in->available, out->available);
  std::memcpy(out->data, in->data, n * 2);
  in->done = n;
  out->done = n;
  return 0;
}
int copyState(DataFlow*, int) { return 0; }

// An endless input: every read gives the same 10 ms block.
struct Feeder {
  int16_t block[kBlock];
};
size_t feed(ByteStream* s, void* buffer, size_t bytes) {
  auto* f = static_cast<Feeder*>(wweStreamGetData(s));
  size_t n = std::min(bytes, sizeof f->block);
  std::memcpy(buffer, f->block, n);
  return n;
}
size_t discard(ByteStream*, const void*, size_t bytes) { return bytes; }
const ByteStreamOps kFeederOps = {"bench feeder", nullptr, nullptr, nullptr, feed, nullptr};
const ByteStreamOps kSinkOps = {"bench sink", nullptr, nullptr, nullptr, nullptr, discard};


// A top-level bin "in" -> ten copies -> "out".
DataFlow* makeTask() {
  static const bool registered = [] {
    d527y();
    static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
    dfRegister(20, "bench-copy", "pass-through", "b0cpy", 1, kEnd, nullptr, copyState, copyInit,
               copyPush, nullptr);
    return true;
  }();
  (void)registered;
  std::vector<std::pair<std::string, std::string>> stages;
  for (int k = 1; k <= kStages; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "c%d", k);
    stages.emplace_back("bench-copy", name);
  }
  DataFlow* task = wwbench::lineTask(stages);
  return task;
}

void BM_RunStepTenPassThroughs(benchmark::State& state) {
  DataFlow* task = makeTask();
  auto* feeder = static_cast<Feeder*>(memAlloc(sizeof(Feeder)));
  for (size_t k = 0; k < kBlock; ++k) feeder->block[k] = static_cast<int16_t>(k * 97);
  dfSetChannelStream(task, DF_INPUT, "in", wweStreamNew(&kFeederOps, feeder, 1, 0));
  dfSetChannelStream(task, DF_OUTPUT, "out", wweStreamNew(&kSinkOps, nullptr, 0, 1));
  if (dfInitialize(task) != 0 || dfStateChange(task, DF_STATE_RUN_START) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    return;
  }
  size_t moved = 0;
  int eos = 0;
  for (int k = 0; k < 100; ++k) wwe::df::runStep(task, &moved, &eos);  // warm-up
  long before = g_allocations.load();
  moved = 0;
  for (auto _ : state) {
    if (wwe::df::runStep(task, &moved, &eos) != 0) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
  }
  long allocations = g_allocations.load() - before;
  state.counters["allocs/step"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["samples/step"] = static_cast<double>(moved) / 2.0 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
  dfStateChange(task, DF_STATE_RUN_END);
  rcRelease(task);
  memFree(feeder);
}
BENCHMARK(BM_RunStepTenPassThroughs);

// The anchor: the same block through ten buffers with memcpy.
void BM_MemcpyChainTenStages(benchmark::State& state) {
  std::vector<std::vector<int16_t>> stages(kStages + 1, std::vector<int16_t>(kBlock));
  for (size_t k = 0; k < kBlock; ++k) stages[0][k] = static_cast<int16_t>(k * 97);
  for (auto _ : state) {
    for (int k = 0; k < kStages; ++k) {
      std::memcpy(stages[k + 1].data(), stages[k].data(), kBlock * 2);
    }
    benchmark::DoNotOptimize(stages[kStages].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_MemcpyChainTenStages);

// A whole run per block, as the extra wake-word sessions do it: a memory stream over the
// block, dfRun to its end ("auto-flush" off), the code cleared.
void BM_RunPerBlockTenPassThroughs(benchmark::State& state) {
  DataFlow* task = makeTask();
  dfSetInt(task, "auto-flush", 0);
  std::vector<int16_t> block(kBlock);
  for (size_t k = 0; k < kBlock; ++k) block[k] = static_cast<int16_t>(k * 97);
  dfSetChannelStream(task, DF_OUTPUT, "out", wweStreamNew(&kSinkOps, nullptr, 0, 1));
  long before = g_allocations.load();
  for (auto _ : state) {
    dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(block.data(), kBlock * 2, 0));
    if (dfRun(task) != DF_RC_END_OF_STREAM) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
    dfClearRC(task);
  }
  state.counters["allocs/run"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
  rcRelease(task);
}
BENCHMARK(BM_RunPerBlockTenPassThroughs);

}  // namespace

// Every C++ allocation counts too (none may happen in a step).
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching release (the
// compiler cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  // Installed before anything allocates: the engine then allocates only through it.
  memSetAllocator(&kCounting);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
