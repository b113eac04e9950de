// PCA speaker models: the speaker decision's work for one spot (the per-phoneme averages of a
// 1 s spot of 40-value frames over 8 phonemes, then the score on 1, 5 or 10 users: standardise
// 320 values, project onto 12 components, a 13-2 net), with p50 and p99 per spot; one score
// beside the same arithmetic as a plain float loop (the anchor); the training of one user's net
// (720 rows, 30 epochs, one thread); and the merge of two users of 50 recordings each under a
// cluster limit of 60 (40 removals, the worst found by scoring every recording).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr uint32_t kPhonemes = 8, kWidth = 40, kInput = kPhonemes * kWidth, kF = 12, kFrames = 100;

// Copies the elements bitwise into a memAlloc block, so the result is released with memFree and T
// must be trivially copyable. Pointers inside the elements are copied as pointers: for a vector of
// AdaptPcaFeatVec the new array takes over the value blocks, and the std::vector that is dropped
// frees none of them.
template <typename T>
T* heapCopy(const std::vector<T>& v) {
  // An empty vector still asks for room for one element, so the size passed to memAlloc is never
  // zero.
  auto* out = static_cast<T*>(memAlloc(sizeof(T) * std::max<size_t>(v.size(), 1)));
  if (!v.empty()) std::memcpy(out, v.data(), sizeof(T) * v.size());
  return out;
}

AdaptPcaFeatVec vec(const std::vector<int16_t>& v) { return AdaptPcaFeatVec{static_cast<uint32_t>(v.size()), heapCopy(v)}; }

// Both bounds are inclusive and must fit int16_t, because the draw is made in int and then
// narrowed.
std::vector<int16_t> randomValues(std::mt19937& rng, uint32_t n, int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  return v;
}

// The fixed part of a PCA model, built from one seed so that every benchmark that constructs it
// sees the same numbers. user() copies from it into heap blocks of the user's own; enrollment
// borrows its parameters and phoneme list by pointer, so the model must outlive those calls.
struct Model {
  AdaptPcaParams params{};
  std::vector<std::vector<int16_t>> rows;
  std::vector<int16_t> mean, sd;
  DnnFC* net = nullptr;
  std::string phonemes;
  Model() {
    std::mt19937 rng(1);
    params.dimension = kF, params.standardScale = 1024, params.projectionDivisor = 4;
    params.randScaleQ10 = 1100, params.inClassCount = 240, params.outClassCount = 480;
    params.learnRate = 300, params.learnRateDecay = 1000, params.maxIterations = 30;
    // One row per input value, one column per component: rows[j][i] is the weight of input j in
    // component i, 320 x 12 in all.
    for (uint32_t j = 0; j < kInput; ++j) rows.push_back(randomValues(rng, kF, -400, 400));
    mean = randomValues(rng, kInput, -2000, 2000);
    // The lower bound of 300 keeps the deviations away from zero, as the float anchor divides by
    // them.
    sd = randomValues(rng, kInput, 300, 1200);
    // The 13 inputs are the 12 components plus one bias input, so the net has 2 x 13 = 26 weights.
    const uint32_t sizes[] = {kF + 1, 2}, kinds[] = {3, 0}, bias[] = {1, 0};
    net = dnnCreateF(2, sizes, kinds, bias, 3);
    // A list of NUL-terminated names whose first entry is empty: 1 + 8 x 3 = 25 bytes. The
    // embedded NULs mean it must be handled with its explicit length; as a C string it would end
    // at once.
    phonemes.assign(1, '\0');
    for (uint32_t p = 0; p < kPhonemes; ++p) phonemes += "p" + std::to_string(p) + '\0';
  }
  ~Model() { dnnFreeF(net); }

  // A user with `recordings` recordings of four training vectors each and the model's net.
  AdaptPcaUser* user(uint32_t recordings, uint32_t seed) const {
    // The draws below come from one generator in sequence, so reordering them changes the user
    // that a seed stands for.
    std::mt19937 rng(seed);
    auto* u = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser)));
    // Clears the fields that are not set below, which would otherwise hold whatever memAlloc
    // returned.
    std::memset(static_cast<void*>(u), 0, sizeof(AdaptPcaUser));
    u->phonemes = heapCopy(std::vector<char>(phonemes.begin(), phonemes.end()));
    u->phonemesLength = static_cast<uint16_t>(phonemes.size());
    u->seed = static_cast<int32_t>(seed);
    // Entry 0 has 320 values and applies to the raw input; entry 1 has 12 and matches the
    // projected components. The deviations are paired the same way.
    u->meanCount = 2, u->means = heapCopy(std::vector<AdaptPcaFeatVec>{vec(mean), vec(randomValues(rng, kF, -50, 50))});
    u->deviationCount = 2,
    u->deviations = heapCopy(std::vector<AdaptPcaFeatVec>{vec(sd), vec(randomValues(rng, kF, 2000, 5000))});
    std::vector<AdaptPcaFeatVec> projection;
    for (const auto& r : rows) projection.push_back(vec(r));
    u->projectionCount = kInput, u->projection = heapCopy(projection);
    u->recordingCount = u->recordingsAllocated = recordings;
    std::vector<AdaptPcaFeatVec> vectors, training;
    std::vector<int32_t> stamps;
    // Training vectors lie in groups of four in recording order: recording k has entries 4k to 4k
    // + 3. Stamps start at seed x 1000, so seeds 7 and 8 give 7000-7049 and 8000-8049 for 50
    // recordings and two merged users share none.
    for (uint32_t k = 0; k < recordings; ++k) {
      vectors.push_back(vec(randomValues(rng, kInput, -3000, 3000)));
      for (int t = 0; t < 4; ++t) training.push_back(vec(randomValues(rng, kF, -3000, 3000)));
      stamps.push_back(static_cast<int32_t>(seed * 1000 + k));
    }
    u->vectors = heapCopy(vectors);
    u->alignments = heapCopy(std::vector<AdaptSeg>(recordings, AdaptSeg{}));
    // Three separate copies of the same stamps, since each field needs a block of its own.
    u->times = heapCopy(stamps), u->indexStamps = heapCopy(stamps), u->recordingIds = heapCopy(stamps);
    u->trainingVectorCount = static_cast<uint32_t>(training.size()), u->trainingVectors = heapCopy(training);
    u->trainingCount = static_cast<uint16_t>(training.size());
    // Each user gets its own converted net; the float net stays with Model, whose destructor frees
    // it.
    u->net = dnnFToC(net), u->netCount = 1;
    return u;
  }
};

// The contents go first, because pcaUserFree still reads the struct that memFree then releases.
void freeUser(AdaptPcaUser* u) {
  pcaUserFree(u);
  memFree(u);
}

void BM_PcaDecidePerSpot(benchmark::State& state) {
  wweAdaptInstall();
  const Model model;
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  const uint32_t users = static_cast<uint32_t>(state.range(0));
  std::vector<AdaptPcaUser*> list;
  for (uint32_t u = 0; u < users; ++u) list.push_back(model.user(3, 10 + u));
  std::mt19937 rng(5);
  const std::vector<int16_t> values = randomValues(rng, kFrames * kWidth, -4000, 4000);
  std::vector<const int16_t*> frames;
  // Pointers into one contiguous block, 40 values apart, so values must stay alive and unresized
  // while frames is used.
  for (uint32_t f = 0; f < kFrames; ++f) frames.push_back(values.data() + f * kWidth);
  std::vector<uint16_t> begins, ends, ids;
  // Phoneme p gets frames 10 + 10p and 19 + 10p as its bounds: 10 and 19 for the first, 80 and 89
  // for the last, all below kFrames.
  for (uint32_t p = 0; p < kPhonemes; ++p)
    begins.push_back(static_cast<uint16_t>(10 + p * 10)), ends.push_back(static_cast<uint16_t>(19 + p * 10)),
        ids.push_back(static_cast<uint16_t>(p));
  const AdaptSeg seg{static_cast<int32_t>(kPhonemes), begins.data(), ends.data(), ids.data(), nullptr};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t n = 0;
    // Allocated by adjustPhnAlignments on each pass and released below, inside the timed span, so
    // a spot's time includes that allocation and its release.
    int16_t* vector = nullptr;
    adjustPhnAlignments(adapt, &seg, nullptr, kFrames, kWidth, frames.data(), 0, kWidth, model.phonemes.data(),
                        static_cast<uint32_t>(model.phonemes.size()), nullptr, 0, &n, &vector);
    int32_t best = 0;
    for (AdaptPcaUser* u : list) {
      int32_t first = 0, last = 0, score = 0;
      pcaUserScore(adapt, &model.params, u, 1, n, vector, &first, &last, &score);
      best = std::max(best, score);
    }
    memFree(vector);
    benchmark::DoNotOptimize(best);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // The percentiles are read by position, which needs sorted samples: with 200 spots they are
  // entries 100 and 198.
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  for (AdaptPcaUser* u : list) freeUser(u);
  Adapt_destroy(adapt);
}
BENCHMARK(BM_PcaDecidePerSpot)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_PcaScore(benchmark::State& state) {
  wweAdaptInstall();
  const Model model;
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptPcaUser* u = model.user(3, 2);
  std::mt19937 rng(6);
  // The float anchor draws from the same seed and range, so both benchmarks score the same 320
  // values.
  const std::vector<int16_t> v = randomValues(rng, kInput, -3000, 3000);
  for (auto _ : state) {
    int32_t first = 0, last = 0, score = 0;
    pcaUserScore(adapt, &model.params, u, 1, kInput, v.data(), &first, &last, &score);
    benchmark::DoNotOptimize(score);
  }
  freeUser(u);
  Adapt_destroy(adapt);
}
BENCHMARK(BM_PcaScore)->Unit(benchmark::kNanosecond);

// The anchor: the same standardisation, projection and net in plain float arithmetic.
void BM_PlainFloatScore(benchmark::State& state) {
  const Model model;
  std::mt19937 rng(6);
  const std::vector<int16_t> v = randomValues(rng, kInput, -3000, 3000);
  std::vector<float> x(kInput), y(kF);
  const float* w = model.net->weights;
  for (auto _ : state) {
    // With a value of 1500, mean 500 and deviation 500 this gives 1024 x 1000 / 500 = 2048, or two
    // deviations at a scale of 1024.
    for (uint32_t j = 0; j < kInput; ++j) x[j] = 1024.0f * (v[j] - model.mean[j]) / model.sd[j];
    // The projection accumulates into y, so it has to start from zero on every pass.
    std::fill(y.begin(), y.end(), 0.0f);
    for (uint32_t j = 0; j < kInput; ++j)
      for (uint32_t i = 0; i < kF; ++i) y[i] += x[j] * model.rows[j][i];
    float o[2];
    for (int k = 0; k < 2; ++k) {
      // Each output's row holds 12 weights and then its bias weight, so the biases are w[12] and
      // w[25].
      float a = w[k * (kF + 1) + kF];
      // Brings the large projected sums down to the net's input range: 16777216 becomes 1.0.
      for (uint32_t i = 0; i < kF; ++i) a += w[k * (kF + 1) + i] * (y[i] / 4096.0f / 4096.0f);
      o[k] = 1.0f / (1.0f + std::exp(-a));
    }
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_PlainFloatScore)->Unit(benchmark::kNanosecond);

void BM_EnrollPca(benchmark::State& state) {
  wweAdaptInstall();
  const Model model;
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  // The model as enrollPCA reads it: parameters, a feature layout of one 40-value frame per
  // phoneme, the phoneme list and one background user of ten vectors.
  AdaptPca pca{};
  // The casts only fit the struct's non-const pointer fields. pca owns nothing here: its parts
  // belong to the model, the stack or the users freed below.
  pca.paramCount = 1, pca.params = const_cast<AdaptPcaParams*>(&model.params);
  AdaptFeatureOb ob{};
  ob.kind = 4, ob.dimension = kWidth;
  pca.featureObCount = 1, pca.featureObs = &ob;
  pca.phonemes = const_cast<char*>(model.phonemes.data());
  pca.phonemesLength = static_cast<uint32_t>(model.phonemes.size());
  AdaptPcaUser* background = model.user(10, 99);
  pca.backgroundUserCount = 1, pca.backgroundUsers = background;
  AdaptPcaUser* u = model.user(3, 4);
  // The same user is enrolled again on every pass, so each pass starts from the user as the
  // previous one left it.
  for (auto _ : state) {
    if (enrollPCA(adapt, &pca, u, -1, -1, -1) != 0) state.SkipWithError("enrollPCA failed");
  }
  state.counters["rows"] = model.params.inClassCount + model.params.outClassCount;
  freeUser(u);
  freeUser(background);
  Adapt_destroy(adapt);
}
BENCHMARK(BM_EnrollPca)->Unit(benchmark::kMillisecond);

void BM_MergeWithLimit(benchmark::State& state) {
  wweAdaptInstall();
  const Model model;
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptPcaUser* a = model.user(50, 7);
  AdaptPcaUser* b = model.user(50, 8);
  AdaptContAdaptParams ca{};
  ca.maxDataInCluster = 60;
  ca.oldVsBad = 512;
  for (auto _ : state) {
    // Each pass yields a merged user that is freed here, within the timed loop, while a and b are
    // inputs to every pass and are freed once after it.
    AdaptPcaUser* merged = nullptr;
    if (pcaUserUpdate(adapt, &model.params, &ca, a, b, &merged) != 0) state.SkipWithError("merge failed");
    freeUser(merged);
  }
  freeUser(a);
  freeUser(b);
  Adapt_destroy(adapt);
}
BENCHMARK(BM_MergeWithLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
