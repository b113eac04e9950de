// Continuous adaptation's cost, on one thread, over a PCA model of 8 phonemes x 24 filter-bank
// channels projected onto 12 components (the shape the adaptation tests use):
// - the speaker decision of one spot (Adapt_contAdaptPostSpotDecide: the spot's PCA vector and
//   every user's net) for 1, 5 and 10 users, p50 and p99 over the iterations; beside it, in the
//   same run, one 10 ms block of the spotting graph's own work: the keyword net (441-65-65-12,
//   int8) on one frame and the search step on a 100-state chain.
// - the adaptation work of one spot (Adapt_contAdaptPostSpotAccumulate: its PCA record with
//   noisy copies and a trained net, then the pairing against every pooled recording) with 10,
//   50 and 100 recordings pooled: wall and CPU time per spot and the peak RSS; beside it, the
//   same number of PCA net evaluations alone (what a numpy loop would run).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/CaTaskTesting.h"
#include "wakeword/adapt/wwe_adapt.h"
#include "wakeword/adapt/wwe_adapt_contadapt.h"
#include "wakeword/adapt/wwe_adapt_features.h"
#include "wakeword/adapt/wwe_adapt_pca.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_bench.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr int kChannels = 24;
constexpr uint32_t kPhonemes = 8;
constexpr uint32_t kF = 12;
constexpr int kRate = 16000;

using wwe::adapt::testing::featVec;
using wwe::adapt::testing::heapArray;

// `count` vectors of `dimension` values in a fixed pattern.
std::vector<AdaptPcaFeatVec> patterned(uint32_t count, uint32_t dimension, int seed) {
  std::vector<AdaptPcaFeatVec> list;
  for (uint32_t k = 0; k < count; ++k) {
    std::vector<int16_t> v(dimension);
    for (uint32_t i = 0; i < dimension; ++i) v[i] = static_cast<int16_t>(((k + 1) * 7919 * (i + seed)) % 801 - 400);
    list.push_back(featVec(v));
  }
  return list;
}

// A phrase of eight tones, 60 ms each after 200 ms of lead-in, whose pitch follows `speaker`.
struct Phrase {
  std::vector<int16_t> samples;
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  ResultSeglist level{};
  explicit Phrase(int speaker) : samples(kRate) {
    static const char* kNames[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t p = std::min<size_t>(i / 960, kPhonemes - 1);
      samples[i] = static_cast<int16_t>(3000 * std::sin(i * (0.05 + 0.02 * p) * (1 + 0.07 * speaker)) +
                                        (static_cast<int>((i * 2654435761u) >> 20) % 200 - 100));
    }
    for (uint32_t p = 0; p < kPhonemes; ++p) {
      begins.push_back(static_cast<uint16_t>(20 + 6 * p)), ends.push_back(static_cast<uint16_t>(25 + 6 * p));
      ids.push_back(static_cast<uint16_t>(p)), scores.push_back(0), labels.push_back(kNames[p]);
    }
    level.count = kPhonemes, level.begins = begins.data(), level.ends = ends.data(), level.ids = ids.data();
    level.segmentScores = scores.data(), level.labels = labels.data(), level.ownsLabels = 2;
  }
};

// A CA task "ca" over the synthetic PCA model (cluster threshold `threshold`, Q10).
struct CaBench {
  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  AdaptFeatureObC* config = wwe::adapt::testing::fbankConfig(kChannels);

  explicit CaBench(int16_t threshold, uint16_t minPool) {
    wweAdaptInstall();
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    const uint32_t input = kPhonemes * kChannels;
    AdaptPca pca{};
    AdaptPcaParams q{};
    q.dimension = kF, q.standardScale = 1024, q.projectionDivisor = 4;
    q.noiseSubLengthMs = 500, q.noiseCount = 4, q.minSnrQ10 = 10 * 1024, q.maxSnrQ10 = 30 * 1024;
    q.randScaleQ10 = 1100, q.inClassCount = 240, q.outClassCount = 480;
    q.learnRate = 300, q.learnRateDecay = 1000, q.maxIterations = 30;
    pca.paramCount = 1, pca.params = heapArray(std::vector<AdaptPcaParams>{q});
    pca.meanCount = 1, pca.means = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 0))});
    pca.deviationCount = 1;
    pca.deviations = heapArray(std::vector<AdaptPcaFeatVec>{featVec(std::vector<int16_t>(input, 300))});
    pca.projectionCount = input, pca.projection = heapArray(patterned(input, kF, 3));
    std::string list(1, '\0');
    for (uint32_t k = 0; k < kPhonemes; ++k) list += "p" + std::to_string(k) + '\0';
    pca.phonemesLength = static_cast<uint32_t>(list.size());
    pca.phonemes = heapArray(std::vector<char>(list.begin(), list.end()));
    wwe::adapt::testing::giveFeatures(adapt, &pca, kChannels);
    std::vector<int16_t> noise(2 * kRate);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<int16_t>((i * 7919) % 801 - 400);
    pca.valueCount = static_cast<uint32_t>(noise.size()), pca.values = heapArray(noise);
    pca.backgroundUserCount = 1, pca.backgroundUsers = heapArray(std::vector<AdaptPcaUser>(1));
    wwe::adapt::testing::setBackgroundUser(pca.backgroundUsers, patterned(20, input, 11));
    task = wwe::adapt::testing::addCaTask(adapt, "ca", config, wwe::adapt::testing::caParams(minPool, threshold, 600),
                                          pca, "car/user");
  }
  ~CaBench() {
    Adapt_destroy(adapt);
    destoryFeatureObC(nullptr, config);
  }
  int spot(int speaker, int32_t id) {
    Phrase p(speaker);
    float rate = kRate;
    CntrWave wave{static_cast<uint32_t>(p.samples.size()), p.samples.data(), 1, &rate};
    int32_t status = 0, cluster = 0, changed = 0;
    return Adapt_contAdaptPostSpotAccumulate(adapt, "ca", nullptr, id, 30 * 1024, 1024, &p.level, &wave, &status,
                                             &cluster, &changed);
  }
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5))];
}

// The decision for `users` users, each made from three spots of its own speaker.
void BM_Decide(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  CaBench bench(-32768, 1);  // every pair joins: three spots of a speaker make its user
  int32_t id = 0;
  for (int u = 0; u < users; ++u) {
    // A named spot goes to that user: each speaker its own.
    for (int k = 0; k < 3; ++k) {
      Phrase p(u);
      float rate = kRate;
      CntrWave wave{static_cast<uint32_t>(p.samples.size()), p.samples.data(), 1, &rate};
      int32_t s = 0, c = 0, g = 0;
      const std::string name = "speaker" + std::to_string(u);
      if (Adapt_contAdaptPostSpotAccumulate(bench.adapt, "ca", name.c_str(), id++, 30 * 1024, 1024, &p.level, &wave, &s,
                                            &c, &g) != 0) {
        state.SkipWithError(bench.adapt->lastError);
        return;
      }
    }
  }
  AdaptContAdaptDecide* decide = nullptr;
  if (caDecideCreate(bench.adapt, bench.task, &decide) != 0 || decide->userCount != users) {
    state.SkipWithError("no decide object");
    return;
  }
  Phrase spot(1);
  int16_t** rows = nullptr;
  int frames = 0, dim = 0;
  adaptSpeech_getFeats(bench.adapt, bench.task->contAdapt->pca->featureObs, 0, spot.samples.data(),
                       static_cast<int>(spot.samples.size()), &rows, &frames, &dim, nullptr, 1);
  DataFlowDecoderResult result{};
  result.phone = &spot.level;
  const uint32_t first = spot.begins[0];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint16_t count = 0;
    int32_t* scores = nullptr;
    char** names = nullptr;
    int32_t decision = 0;
    Adapt_contAdaptPostSpotDecide(30 * 1024, 1024, static_cast<uint32_t>(frames) - first, static_cast<uint32_t>(dim),
                                  rows + first, &result, decide, 512, &count, &scores, &names, &decision);
    Adapt_contAdaptDecideFree(count, scores, names);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  memFree(rows);
  adaptContAdaptDecideFree(decide);
}
BENCHMARK(BM_Decide)->Arg(1)->Arg(5)->Arg(10)->ArgName("users")->Unit(benchmark::kMicrosecond);

// The anchor: one 10 ms block of the spotting graph's work, the keyword net on one frame of
// 441 values and the search step on a 100-state chain.
void BM_SpottingBlock(benchmark::State& state) {
  const uint32_t sizes[] = {441, 65, 65, 12}, kinds[] = {3, 0, 0, 4}, bias[] = {1, 1, 1, 0};
  DnnFC* f = dnnCreateF(4, sizes, kinds, bias, 1);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  DnnNet* net = dnnInitC(c);
  std::vector<std::string> phones;
  for (uint16_t k = 0; k + 1 < wwsearch::testing::kBenchOutputs; ++k) phones.push_back("p" + std::to_string(k));
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
  SearchModel* model = wwsearch::testing::buildSearch(wwsearch::testing::benchSpec(true, 100, false));
  const Names* list[] = {names};
  FastSearch* fs = initFastSearch(model, list, RESULT_PHONES, 0, 1.0f, 12, 200, 0.5f, 0.5f, 300, 0);
  std::vector<int16_t> frame(441);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i * 37) % 4096 - 2048);
  std::vector<int16_t> out(16);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DnnVector in{0, frame.data()}, scores{0, out.data()};
    dnnThink(net, &in, &scores, nullptr);
    std::memcpy(fastSearchScoreVector(fs), out.data(),
                std::min<size_t>(fastSearchVectorLength(fs), out.size()) * sizeof(int16_t));
    fastSearchFrame(fs);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  fastSearchFree(fs);
  searchFree(model);
  namesFree(names);
  dnnFree(net);
  dnnFreeC(c);
}
BENCHMARK(BM_SpottingBlock)->Unit(benchmark::kMicrosecond);

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// One spot's adaptation work with `pool` recordings pooled (a threshold no pair reaches, so the
// pool only grows: each spot pairs against every recording before it).
void BM_AdaptSpot(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  CaBench bench(32767, 1);
  int32_t id = 0;
  for (int k = 0; k < pool; ++k)
    if (bench.spot(k % 7, id++) != 0) {
      state.SkipWithError(bench.adapt->lastError);
      return;
    }
  double cpu = 0, wall = 0;
  int64_t spots = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    bench.spot(3, id++);
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    ++spots;
    state.PauseTiming();
    caPoolRemovePoint(bench.adapt, bench.task->contAdapt, bench.task->contAdapt->poolCount - 1);
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["wall_ms"] = 1000 * wall / std::max<int64_t>(spots, 1);
  state.counters["cpu_ms"] = 1000 * cpu / std::max<int64_t>(spots, 1);
  state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_AdaptSpot)->Arg(10)->Arg(50)->Arg(100)->ArgName("pool")->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor: the net evaluations of one spot's pairing alone (two per pooled recording).
void BM_PairingNets(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  CaBench bench(32767, 1);
  for (int k = 0; k < 2; ++k) bench.spot(k, k);
  const AdaptPcaUser& a = bench.task->contAdapt->pool[0];
  const AdaptPcaUser& b = bench.task->contAdapt->pool[1];
  const AdaptPcaParams* params = bench.task->contAdapt->pca->params;
  for (auto _ : state) {
    for (int k = 0; k < pool; ++k) {
      int32_t first = 0, last = 0, s1 = 0, s2 = 0;
      pcaUserScore(bench.adapt, params, &a, 0, b.vectors[0].count, b.vectors[0].values, &first, &last, &s1);
      pcaUserScore(bench.adapt, params, &b, 0, a.vectors[0].count, a.vectors[0].values, &first, &last, &s2);
      benchmark::DoNotOptimize(s1 + s2);
    }
  }
}
BENCHMARK(BM_PairingNets)->Arg(10)->Arg(50)->Arg(100)->ArgName("pool")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
