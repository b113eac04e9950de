// The deep-net trainer on a 440-256-256-40 net (sigmoid hidden layers, softmax outputs),
// mini-batches of 256 with momentum: one epoch of 8192 samples on 1, 2 and 4 worker threads
// (at most the machine's processors). Anchors in the same binary: OpenBLAS sgemm doing the
// same batch products (forward, propagation and gradient of every block; the ceiling of a
// pass that computes nothing else), on as many threads. The memory a worker adds is measured
// with mallinfo2 between a two- and a four-thread run. trainer_torch_bench.py measures
// python3-torch on the same net, batch and thread counts.
//
// Counter "samples/s": training samples per second.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wakeword/frontend/tests/TrainTesting.h"

extern "C" void openblas_set_num_threads(int);

namespace {

constexpr uint32_t kSamples = 8192;
constexpr uint32_t kBatch = 256;
const std::vector<uint32_t> kSizes{441, 257, 257, 40};  // bias units included
const std::vector<uint32_t> kKinds{3, 0, 0, 4};
const std::vector<uint32_t> kBias{1, 1, 1, 0};

wwe::train::testing::OwnedSet& samples() {
  static wwe::train::testing::OwnedSet set = [] {
    wwe::train::testing::OwnedSet s;
    s.dim = 440;
    std::mt19937 random(3);
    std::normal_distribution<float> noise;
    s.values.resize(size_t{kSamples} * s.dim);
    for (float& v : s.values) v = noise(random);
    for (uint32_t i = 0; i < kSamples; ++i) s.labels.push_back(static_cast<uint16_t>(i % 40));
    return s;
  }();
  return set;
}

int threadsFor(int64_t wanted) {
  return static_cast<int>(std::min<int64_t>(wanted, std::max(1u, std::thread::hardware_concurrency())));
}

struct Heap {
  size_t atEpochEnd = 0;
};
int32_t measureHeap(TrainProgress* p, int32_t kind) {
  if (kind == TRAIN_PROGRESS_EPOCH) static_cast<Heap*>(p->user)->atEpochEnd = mallinfo2().uordblks;
  return 1;
}

size_t trainOnce(int threads, bool measure) {
  DnnFC* net = dnnCreateF(4, kSizes.data(), kKinds.data(), kBias.data(), 7);
  wwe::train::testing::TrainJob job;
  job.train = samples();
  job.miniBatch = kBatch;
  job.momentum = 0.9f;
  job.learningRate = 0.001f;
  job.averageCount = 8;
  job.devices = {threads == 1 ? "CPUx1" : "CPUx" + std::to_string(threads)};
  Heap heap;
  if (measure) {
    job.progress = measureHeap;
    job.user = &heap;
  }
  job.run(net);
  dnnFreeF(net);
  return heap.atEpochEnd;
}

void BM_TrainEpoch(benchmark::State& state) {
  const int threads = threadsFor(state.range(0));
  for (auto _ : state) trainOnce(threads, false);
  state.counters["threads"] = threads;
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                                                   benchmark::Counter::kIsRate);
  if (threads == 4) {
    // Heap held at the end of an epoch: the workers' buffers are alive there.
    const size_t two = trainOnce(2, true);
    const size_t four = trainOnce(4, true);
    state.counters["bytes/worker"] = static_cast<double>(four > two ? (four - two) / 2 : 0);
  }
}
BENCHMARK(BM_TrainEpoch)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every batch product of one epoch as sgemm calls (C = A B with the trainer's shapes).
void BM_OpenBlasSgemmEpoch(benchmark::State& state) {
  const int threads = threadsFor(state.range(0));
  openblas_set_num_threads(threads);
  std::vector<std::vector<float>> w, act(4), delta(4);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-0.1f, 0.1f);
  for (size_t l = 0; l + 1 < kSizes.size(); ++l) {
    const size_t rows = kSizes[l + 1] - kBias[l + 1];
    w.emplace_back(rows * kSizes[l]);
    for (float& v : w.back()) v = value(random);
  }
  for (size_t l = 0; l < 4; ++l) {
    act[l].assign(size_t{kSizes[l]} * kBatch, 0.5f);
    delta[l].assign(size_t{kSizes[l]} * kBatch, 0.01f);
  }
  for (auto _ : state) {
    for (uint32_t batch = 0; batch < kSamples / kBatch; ++batch) {
      for (size_t l = 0; l + 1 < kSizes.size(); ++l) {  // forward: act[l+1] = W act[l]
        const int rows = static_cast<int>(kSizes[l + 1] - kBias[l + 1]);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, kBatch, kSizes[l], 1.0f,
                    w[l].data(), kSizes[l], act[l].data(), kBatch, 0.0f, act[l + 1].data(), kBatch);
      }
      for (size_t l = kSizes.size() - 1; l-- > 0;) {
        const int rows = static_cast<int>(kSizes[l + 1] - kBias[l + 1]);
        if (l > 0)  // propagation: delta[l] = W^T delta[l+1]
          cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, kSizes[l], kBatch, rows, 1.0f,
                      w[l].data(), kSizes[l], delta[l + 1].data(), kBatch, 0.0f, delta[l].data(), kBatch);
        // gradient step: W -= lr delta[l+1] act[l]^T
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, kSizes[l], kBatch, -1e-6f,
                    delta[l + 1].data(), kBatch, act[l].data(), kBatch, 1.0f, w[l].data(), kSizes[l]);
      }
    }
    benchmark::DoNotOptimize(w[0].data());
  }
  state.counters["threads"] = threads;
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenBlasSgemmEpoch)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
