// Net adaptation of one user on one thread: a 360-192-192-100 int8 deep net (sigmoid hidden
// layers, softmax outputs) trained within the user on 50 classes x 100 rows for 2 epochs, the
// same across users (200 outputs while training), and a 360-192-100 char net (output layer
// trained). Anchor in the same run: a numpy loop (OpenBLAS sgemv and sger through numpy and
// scipy) doing per row the forward, back-propagation and update products of the same layer
// shapes, i.e. the arithmetic of per-row SGD and nothing else.
//
// Counters: "rows/s" training rows (rows x epochs) per second; "GFLOP/s" counts per row 2 flops
// per weight forward, and 2 per weight for back-propagation and 2 for the update in the layers
// that learn (all three for the deep net, the output layer for the char net; no
// back-propagation into the inputs).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

constexpr uint32_t kDim = 360;
constexpr uint32_t kHidden = 192;
constexpr uint32_t kClasses = 50;
constexpr uint32_t kPhones = 96;  // + ".pau" + 3 specials = 100 outputs
constexpr uint32_t kOutputs = kPhones + 4;
constexpr uint32_t kSampPerCat = 100;
constexpr uint32_t kEpochs = 2;
constexpr uint32_t kFramesPerClass = 40;  // per enrollment; 3 enrollments per user

struct Speaker {
  std::vector<std::vector<int16_t>> values, phones, states;
  std::vector<AdaptTriggerFeat> sets;
  std::vector<AdaptTriggerEnrollData> enrollments;
  AdaptAcousticModel slot{};
  std::string name;

  Speaker(uint32_t seed, std::string who) : name(std::move(who)) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 500.0f);
    for (uint32_t e = 0; e < 3; ++e) {
      values.emplace_back();
      phones.emplace_back();
      states.emplace_back();
      for (uint32_t c = 0; c < kClasses; ++c)
        for (uint32_t f = 0; f < kFramesPerClass; ++f) {
          for (uint32_t j = 0; j < kDim; ++j)
            values.back().push_back(static_cast<int16_t>(1500.0f * std::sin(0.37f * c * (j + 1)) + noise(random)));
          phones.back().push_back(static_cast<int16_t>(c));
          states.back().push_back(static_cast<int16_t>(c));
        }
    }
    for (uint32_t e = 0; e < 3; ++e) {
      AdaptTriggerFeat set{};
      set.frameCount = set.labelCount = static_cast<uint32_t>(phones[e].size());
      set.dimension = kDim;
      set.valueCount = static_cast<uint32_t>(values[e].size());
      set.values = values[e].data();
      set.phones = phones[e].data();
      set.states = states[e].data();
      sets.push_back(set);
    }
    for (uint32_t e = 0; e < 3; ++e) {
      AdaptTriggerEnrollData d{};
      d.featureSetCount = 1;
      d.featureSets = &sets[e];
      enrollments.push_back(d);
    }
  }
  ~Speaker() {
    cnnCFree(slot.cnn);
    dnnFreeC(slot.dnn);
  }
  AdaptTriggerUser user() {
    AdaptTriggerUser u{};
    u.used = 1;
    u.name = name.data();
    u.nameLength = static_cast<uint16_t>(name.size() + 1);
    u.enrollmentCount = 3;
    u.enrollments = enrollments.data();
    u.acousticModelCount = 1;
    u.acousticModels = &slot;
    return u;
  }
};

struct Task {
  Names* names;
  std::vector<uint16_t> map;
  AdaptAcousticModel deep{}, chars{};
  std::unique_ptr<Speaker> alice = std::make_unique<Speaker>(1, "alice"), bob = std::make_unique<Speaker>(2, "bob");
  std::vector<AdaptTriggerUser> slots;
  AdaptTriggerUserList list{};
  std::string ignore = ".pau";
  std::vector<int32_t> noise{0};
  AdaptParamsTrig params{};
  AdaptObject* adapt = nullptr;

  Task() {
    std::vector<std::string> phones;
    for (uint32_t p = 0; p < kPhones; ++p) phones.push_back("p" + std::to_string(p));
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
    for (uint16_t s = 0; s < kOutputs; ++s) map.push_back(s);
    const uint32_t sizes[] = {kDim + 1, kHidden + 1, kHidden + 1, kOutputs}, kinds[] = {3, 0, 0, 4},
                   bias[] = {1, 1, 1, 0};
    DnnFC* f = dnnCreateF(4, sizes, kinds, bias, 3);
    deep.dnn = dnnFToC(f);
    deep.dnnCount = 1;
    dnnFreeF(f);
    CnnF c{};
    c.sizes[0] = kDim + 1;
    c.sizes[1] = kHidden;
    c.sizes[2] = kOutputs;
    c.weightCount = c.sizes[1] * c.sizes[0] + c.sizes[2] * c.sizes[1];
    std::vector<float> weights(c.weightCount);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    for (float& w : weights) w = uniform(random);
    c.weights = weights.data();
    chars.cnn = cnnFToCnnC(&c);
    chars.cnnCount = 1;
    slots = {alice->user(), bob->user()};
    list.validCount = list.slotCount = 2;
    list.slots = slots.data();
    params.ignorePhones = ignore.data();
    params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
    params.noiseIndexCount = 1;
    params.noiseIndexes = noise.data();
    params.sampPerCatWithin = params.sampPerCatAcross = kSampPerCat;
    params.sampPerCatMinWithin = params.sampPerCatMinAcross = 3;
    params.learnRateWithin = params.learnRateAcross = 205;
    params.iterationsWithin = params.iterationsAcross = kEpochs;
    params.useFeat = 1;
    params.randFactor = 410;
    params.learnDecay = 8192;
    params.errorFunction = 1;
    params.layers = 3;
    Adapt_create(&adapt);
    adapt->verbosity = 0;
  }
  ~Task() {
    for (AdaptTriggerUser& u : slots) memFree(u.kept16), memFree(u.kept32);
    dnnFreeC(deep.dnn);
    cnnCFree(chars.cnn);
    namesFree(names);
    Adapt_destroy(adapt);
  }
};

Task& task() {
  static Task t;
  return t;
}

// Weight matrices as rows x columns (bias columns included), first layer first.
std::vector<std::pair<double, double>> layersOf(bool deep, bool across) {
  const double out = across ? 2.0 * kOutputs : kOutputs;
  if (deep) return {{kHidden, kDim + 1.0}, {kHidden, kHidden + 1.0}, {out, kHidden + 1.0}};
  return {{kHidden, kDim + 1.0}, {out, kHidden}};
}

double flopsPerRow(bool deep, bool across) {
  const auto layers = layersOf(deep, across);
  const size_t learned = deep ? layers.size() : 1;
  double flops = 0;
  for (size_t k = 0; k < layers.size(); ++k) {
    const double w = layers[k].first * layers[k].second;
    flops += 2 * w;
    if (k + learned >= layers.size()) flops += 2 * w + (k + learned > layers.size() ? 2 * w : 0);
  }
  return flops;
}

void report(benchmark::State& state, double rows, double flops) {
  state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["GFLOP/s"] = benchmark::Counter(rows * flops * 1e-9, benchmark::Counter::kIsRate);
}

void BM_NnetAdapt(benchmark::State& state, bool deep, int method) {
  Task& t = task();
  const bool across = method == ADAPT_METHOD_ACROSS;
  double rows = 0;
  for (auto _ : state) {
    const int code = nnetAdapt(t.adapt, deep ? &t.deep : &t.chars, t.names, method, &t.params, 0, &t.list, 0,
                               t.map.data(), static_cast<uint32_t>(t.map.size()));
    if (code != 0) state.SkipWithError(t.adapt->lastError);
    rows += double{kClasses} * (across ? 2 : 1) * kSampPerCat * kEpochs;
  }
  report(state, rows, flopsPerRow(deep, across));
}
BENCHMARK_CAPTURE(BM_NnetAdapt, deep_within, true, ADAPT_METHOD_WITHIN)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_NnetAdapt, deep_across, true, ADAPT_METHOD_ACROSS)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_NnetAdapt, char_within, false, ADAPT_METHOD_WITHIN)->Unit(benchmark::kMillisecond)->MinTime(2);

// The per-row products of SGD on the same layer shapes in numpy: forward sgemv per layer, then
// for the learned layers (the last `learned`) an sger update and, below the top learned layer
// down to the first learned one, a transposed sgemv. One thread.
constexpr const char* kNumpyLoop = R"PY(
import os, sys, time
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
from scipy.linalg import blas
shapes = [tuple(int(v) for v in s.split("x")) for s in sys.argv[1:-2]]
learned, rows = int(sys.argv[-2]), int(sys.argv[-1])
first = len(shapes) - learned
rng = np.random.default_rng(1)
W = [np.asfortranarray(rng.standard_normal(s, dtype=np.float32) * 0.05) for s in shapes]
x = rng.standard_normal(shapes[0][1], dtype=np.float32)
ones = np.ones(4, dtype=np.float32)
start = time.perf_counter()
for _ in range(rows):
    acts, a = [], x
    for w in W:
        if a.shape[0] < w.shape[1]:
            a = np.concatenate((a, ones[: w.shape[1] - a.shape[0]]))
        acts.append(a)
        a = blas.sgemv(1.0, w, a)
    d = a
    for k in range(len(W) - 1, first - 1, -1):
        if k > first:
            nd = blas.sgemv(1.0, W[k], d, trans=1)[: W[k - 1].shape[0]]
        blas.sger(-1e-3, d, acts[k], a=W[k], overwrite_a=1)
        if k > first:
            d = nd
print(time.perf_counter() - start)
)PY";

void BM_NumpySgemvLoop(benchmark::State& state, bool deep) {
  std::string shapes;
  for (const auto& [rows, columns] : layersOf(deep, false))
    shapes += std::to_string(static_cast<int>(rows)) + "x" + std::to_string(static_cast<int>(columns)) + " ";
  shapes += deep ? "3" : "1";
  constexpr uint32_t kRows = 4000;
  const std::string command = "/usr/bin/python3 -c '" + std::string(kNumpyLoop) + "' " + shapes + " " +
                              std::to_string(kRows) + " 2>/dev/null";
  double rows = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = -1;
    const int read = pipe != nullptr ? std::fscanf(pipe, "%lf", &seconds) : 0;
    if (pipe != nullptr) pclose(pipe);
    if (read != 1 || seconds <= 0) {
      state.SkipWithError("python3 with numpy and scipy is needed for the anchor");
      break;
    }
    state.SetIterationTime(seconds);
    rows += kRows;
  }
  report(state, rows, flopsPerRow(deep, false));
}
BENCHMARK_CAPTURE(BM_NumpySgemvLoop, deep_shapes, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_NumpySgemvLoop, char_shapes, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
