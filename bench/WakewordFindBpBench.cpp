// The best-pronunciation choice of a user-defined trigger over 5 enrollments of 1.5 s (energy
// spans of 150 frames), 5 distinct candidates of 6 phones, a 440-256-256-43 deep net:
// - "reuse": each enrollment frame's net outputs computed once for every candidate;
// - "per_candidate": the net run again for each candidate;
// - anchor "net_forward": one pass of the same net over the same 750 frames.
// The difference between the two choices is the four extra net passes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/UdtRecogniser.h"
#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

constexpr int kEnrollments = 5;
// The span takes in both ends, so each enrollment has 175 - 25 + 1 = 151 scored frames out of 200.
constexpr uint32_t kFrames = 200, kSpanBegin = 25, kSpanEnd = 175;
constexpr uint32_t kInputs = 440, kHidden = 256;

// Input data shared by the benchmarks. The structs handed to the engine only point into these
// vectors (user to enrollments, to feats and stats, to rows, to values), so no vector may be
// resized once the constructor has linked them.
struct Setup {
  Names* names = nullptr;
  DnnCC* net = nullptr;
  std::unique_ptr<UdtRecogniser> udt;
  std::vector<int16_t> values;
  std::vector<int16_t*> rows;
  std::vector<AdaptTriggerFeat> feats;
  std::vector<AdaptTriggerEnrollStats> stats;
  std::vector<std::string> pronunciations;
  std::vector<AdaptTriggerEnrollData> enrollments;
  AdaptTriggerUser user{};

  Setup() {
    std::vector<std::string> phones;
    std::string vowels;
    // Every fourth phone, starting at k = 0, is a vowel: v0, c1, c2, c3, v4 and so on, ten vowels
    // in all.
    for (int k = 0; k < 39; ++k) phones.push_back((k % 4 == 0 ? "v" : "c") + std::to_string(k));
    for (int k = 0; k < 39; k += 4) vowels += phones[static_cast<size_t>(k)] + " ";
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
    const uint32_t outputs = names->realStateCount + 3u;
    // A layer with bias 1 counts one extra unit in its size, hence 441 for 440 inputs; the output
    // layer has none.
    const uint32_t sizes[] = {kInputs + 1, kHidden + 1, kHidden + 1, outputs}, kinds[] = {3, 0, 0, 4},
                   bias[] = {1, 1, 1, 0};
    DnnFC* f = dnnCreateF(4, sizes, kinds, bias, 11);
    net = dnnFToC(f);
    dnnFreeF(f);
    udt = std::make_unique<UdtRecogniser>(names, net, static_cast<int16_t>(kInputs), vowels);

    std::mt19937 random(3);
    values.resize(static_cast<size_t>(kEnrollments) * kFrames * kInputs);
    // The cast to int comes before the subtraction, so values run from -4096 to 4096 instead of
    // wrapping as unsigned.
    for (int16_t& v : values) v = static_cast<int16_t>(static_cast<int>(random() % 8193) - 4096);
    rows.resize(static_cast<size_t>(kEnrollments) * kFrames);
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = values.data() + r * kInputs;
    feats.resize(kEnrollments);
    stats.resize(kEnrollments);
    enrollments.resize(kEnrollments);
    for (int e = 0; e < kEnrollments; ++e) {
      std::string p;
      // Enrollment 0 gets phones 0, 5, 8, 15, 16, 25, that is "v0 c5 v8 c15 v16 c25 ". The first
      // phone moves by 7 per enrollment (0, 7, 14, 21, 28), which keeps the candidates distinct.
      for (int k = 0; k < 6; ++k) p += phones[static_cast<size_t>((e * 7 + k * (k % 2 == 0 ? 4 : 5)) % 39)] + " ";
      pronunciations.push_back(p);
    }
    // A separate loop, because data() is taken from the strings below: a later push_back could
    // move them and leave those pointers dangling.
    for (int e = 0; e < kEnrollments; ++e) {
      AdaptTriggerFeat& feat = feats[e];
      feat = AdaptTriggerFeat{};
      feat.frameCount = kFrames;
      feat.dimension = kInputs;
      feat.rows = rows.data() + static_cast<size_t>(e) * kFrames;
      stats[e] = AdaptTriggerEnrollStats{};
      stats[e].energyBegin = kSpanBegin;
      stats[e].energyEnd = kSpanEnd;
      stats[e].pronunciation = pronunciations[e].data();
      enrollments[e] = AdaptTriggerEnrollData{};
      enrollments[e].featureSetCount = 1;
      enrollments[e].featureSets = &feat;
      enrollments[e].statsCount = 1;
      enrollments[e].stats = &stats[e];
    }
    user.enrollmentCount = kEnrollments;
    user.enrollments = enrollments.data();
  }
  // Frees the result fields the constructor left zeroed, clearing each segment list before the
  // array that holds it. The candidate text stays with the pronunciations vector. The recogniser
  // goes before the net and names it was built from.
  ~Setup() {
    for (int e = 0; e < kEnrollments; ++e) {
      memFree(feats[e].phones);
      memFree(feats[e].states);
      memFree(stats[e].bestPronunciation);
      for (uint32_t k = 0; k < stats[e].phoneSegCount; ++k) seglistClear(&stats[e].phoneSegs[k]);
      for (uint32_t k = 0; k < stats[e].stateSegCount; ++k) seglistClear(&stats[e].stateSegs[k]);
      memFree(stats[e].phoneSegs);
      memFree(stats[e].stateSegs);
    }
    udt.reset();
    dnnFreeC(net);
    namesFree(names);
  }
};

// Built on the first call and kept until exit, so construction stays outside the timed loops.
Setup& setup() {
  static Setup s;
  return s;
}

// Passes reuse straight to findBPWith. The adapt object and the shared enrollments carry over from
// one iteration to the next.
void findBpRun(benchmark::State& state, int reuse) {
  Setup& s = setup();
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  for (auto _ : state) {
    double sum = 0;
    const int rc = findBPWith(adapt, &s.udt->settings, &s.udt->recog, &s.user, 1, reuse, &sum);
    if (rc != 0) {
      state.SkipWithError(adapt->lastError != nullptr ? adapt->lastError : "findBP failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  Adapt_destroy(adapt);
  state.counters["frames"] = kEnrollments * (kSpanEnd - kSpanBegin + 1);
}

void BM_FindBP_Reuse(benchmark::State& state) { findBpRun(state, 1); }
void BM_FindBP_PerCandidate(benchmark::State& state) { findBpRun(state, 0); }

// The anchor: the same net over the same frames, once.
void BM_NetForward(benchmark::State& state) {
  Setup& s = setup();
  DnnNet* net = dnnInitC(s.net);
  std::vector<int16_t> out(dnnNumOutputs(net));
  for (auto _ : state) {
    for (int e = 0; e < kEnrollments; ++e) {
      // Frames are indexed within the enrollment, and every pass overwrites the same output
      // buffer.
      for (uint32_t t = kSpanBegin; t <= kSpanEnd; ++t) {
        DnnVector in{0, s.feats[e].rows[t]}, result{0, out.data()};
        dnnThink(net, &in, &result, nullptr);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Releases only this run's handle; the net itself belongs to Setup.
  dnnFree(net);
}

// One iteration is a whole job, 755 net passes here and one full choice below, so the times
// compare directly.
BENCHMARK(BM_NetForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindBP_Reuse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindBP_PerCandidate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
