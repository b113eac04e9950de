// A full acoustic-model adaptation of one user on one thread: a task whose search is a chain of
// 40 states over a 360-128-128-44 int8 deep net, two users with 3 enrollments of 20 frames per
// state; the user is adapted within (40 rows per class, 2 epochs) and across (the same against
// the other user), then the speaker net (360-64-12 float, 3 epochs) is trained for both users
// and split. Anchor in the same run: one within `nnetAdapt` of the same user and net alone, so
// the rest (search and names rebuild, unique states, across, speaker net) shows as the
// difference.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr uint32_t kDim = 360;
constexpr uint32_t kStates = 40;
constexpr uint32_t kFrames = 20;  // per state and enrollment

DnnFC* floatNet(std::vector<uint32_t> sizes, uint32_t seed) {
  std::vector<uint32_t> kinds(sizes.size(), 0), bias(sizes.size(), 1);
  kinds.front() = 3, kinds.back() = 4, bias.back() = 0;
  return dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(), bias.data(), seed);
}

// A task with its records held here; the users' records are engine copies the task frees.
struct Bench {
  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  Names* names = nullptr;
  SearchModel* search = nullptr;
  AdaptAcousticModel model{};
  AdaptFeatureOb features{};
  AdaptRecog recog{};
  AdaptParamsTrig params{};
  AdaptParamsNnsv nnsv{};
  DnnFC* nnsvNet = nullptr;
  std::string ignore = ".pau", taskName = "bench";
  int32_t cleanSet = 0;

  Bench() {
    wweAdaptInstall();
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    AdaptTaskEntry entry{ADAPT_TASK_TRIG, static_cast<AdaptTask*>(memAlloc(sizeof(AdaptTask)))};
    task = entry.task;
    *task = AdaptTask{};
    task->threadCount = 1;
    task->userListCount = 1;
    task->userLists = static_cast<AdaptTriggerUserList*>(memAlloc(sizeof(AdaptTriggerUserList)));
    *task->userLists = AdaptTriggerUserList{};
    adapt->tasks = static_cast<AdaptTaskEntry*>(memAlloc(sizeof(AdaptTaskEntry)));
    adapt->tasks[0] = entry;
    adapt->taskCount = 1;

    std::vector<std::string> phones;
    for (uint32_t k = 0; k < kStates; ++k) phones.push_back("p" + std::to_string(k));
    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phones));
    search = wwsearch::testing::buildSearch(wwsearch::testing::chainSpec(kStates, kStates, true));
    DnnFC* f = floatNet({kDim + 1, 129, 129, names->stateCount}, 5);
    model.dnn = dnnFToC(f);
    model.dnnCount = 1;
    dnnFreeF(f);
    features.dimension = kDim;
    features.framePeriodQ9 = 10 * 512;
    recog.recogType = 1;
    recog.svMethod = 0xffff;
    recog.acousticModelCount = 1, recog.acousticModels = &model;
    recog.featureCount = 1, recog.features = &features;
    recog.namesCount = 1, recog.names = names;
    recog.searchCount = 1, recog.searchModel = search;
    task->recogCount = 1, task->recogs = &recog;
    params.ignorePhones = ignore.data();
    params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
    params.noiseIndexCount = 1, params.noiseIndexes = &cleanSet;
    params.sampPerCatWithin = params.sampPerCatAcross = 40;
    params.sampPerCatMinWithin = params.sampPerCatMinAcross = 3;
    params.learnRateWithin = params.learnRateAcross = 410;
    params.iterationsWithin = params.iterationsAcross = 2;
    params.useFeat = 1;
    params.learnDecay = 8192;
    params.errorFunction = 1;
    params.layers = 3;
    params.durMinFactor = 256, params.durMaxFactor = 1024;
    task->adaptParamCount = 1, task->adaptParams = &params;
    nnsvNet = floatNet({kDim + 1, 65, 12}, 9);
    nnsv.netCount = 1, nnsv.nets = nnsvNet;
    nnsv.epochs = 3, nnsv.learnRate = 100, nnsv.learnRateDecay = 500, nnsv.scale = 1000;
    task->nnsvCount = 1, task->nnsv = &nnsv;
    addUser("alice", 1);
    addUser("bob", 2);
  }
  ~Bench() {
    task->recogCount = 0, task->recogs = nullptr;
    task->adaptParamCount = 0, task->adaptParams = nullptr;
    task->nnsvCount = 0, task->nnsv = nullptr;
    Adapt_destroy(adapt);
    dnnFreeC(model.dnn);
    dnnFreeF(nnsvNet);
    namesFree(names);
    searchFree(search);
  }

  void addUser(const char* name, uint32_t speaker) {
    int32_t index = -1;
    triggerUserAdd(adapt, task, task->userLists, name, 1, 0, &index);
    const Cntr_Def* def = nullptr;
    Cntr_DefFind(nullptr, "adapt/adaptTriggerEnrollInternalData2", &def);
    auto* list = static_cast<AdaptTriggerEnrollData*>(memAlloc(3 * sizeof(AdaptTriggerEnrollData)));
    std::mt19937 random(speaker);
    std::normal_distribution<float> noise(0.0f, 400.0f);
    for (uint32_t e = 0; e < 3; ++e) {
      std::vector<int16_t> values, phones, states;
      for (uint32_t s = 0; s < kStates; ++s)
        for (uint32_t f = 0; f < kFrames; ++f) {
          const uint32_t state = kStates - 1 - s;  // entered at the last state
          for (uint32_t j = 0; j < kDim; ++j)
            values.push_back(static_cast<int16_t>(1500.0f * std::sin(0.37f * s * (j + 1)) + 300.0f * speaker + noise(random)));
          phones.push_back(static_cast<int16_t>(search->models[search->stateModel[state]].outputIndex));
          states.push_back(static_cast<int16_t>(state));
        }
      const auto frames = static_cast<uint32_t>(phones.size());
      AdaptTriggerFeat feat{frames, static_cast<uint16_t>(kDim), frames * kDim, {frames, kDim}, values.data(), nullptr,
                            0, nullptr, frames, phones.data(), states.data()};
      AdaptTriggerEnrollStats stats{};
      stats.phraseEnd = stats.energyEnd = frames;
      stats.flags = kStatsChecked;
      AdaptTriggerEnrollData data{};
      data.id = static_cast<int32_t>(e);
      data.featureSetCount = 1, data.featureSets = &feat;
      data.statsCount = 1, data.stats = &stats;
      auto* copy = static_cast<AdaptTriggerEnrollData*>(Cntr_Clone(nullptr, def, &data));
      list[e] = *copy;
      memFree(copy);
    }
    AdaptTriggerUser& user = task->userLists->slots[index];
    user.enrollmentCount = 3;
    user.enrollments = list;
  }
};

// Within, across and the speaker net of one user.
void BM_FullAdaptation(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    int code = acousticModelAdapt(b.adapt, 0, 0, ADAPT_AM_ALL, -1);
    if (code == 0) code = acousticModelAdapt(b.adapt, 0, 0, ADAPT_AM_SPEAKER_ONLY, -1);
    if (code != 0) state.SkipWithError(b.adapt->lastError);
  }
}
BENCHMARK(BM_FullAdaptation)->Unit(benchmark::kMillisecond)->MinTime(2);

// The anchor: one within nnetAdapt of the same user on the task's net.
void BM_WithinNnetAdaptAlone(benchmark::State& state) {
  Bench b;
  AdaptTriggerUser& user = b.task->userLists->slots[0];
  user.acousticModels = static_cast<AdaptAcousticModel*>(memAlloc(sizeof(AdaptAcousticModel)));
  *user.acousticModels = AdaptAcousticModel{};
  user.acousticModelCount = 1;
  std::vector<uint16_t> map(b.search->stateCount);
  for (uint32_t s = 0; s < map.size(); ++s) map[s] = b.search->models[b.search->stateModel[s]].outputIndex;
  for (auto _ : state) {
    const int code = nnetAdapt(b.adapt, &b.model, b.names, ADAPT_METHOD_WITHIN, &b.params, 0, b.task->userLists, 0,
                               map.data(), static_cast<uint32_t>(map.size()));
    if (code != 0) state.SkipWithError(b.adapt->lastError);
  }
}
BENCHMARK(BM_WithinNnetAdaptAlone)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
