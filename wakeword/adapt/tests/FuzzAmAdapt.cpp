// Acoustic-model adaptation on hostile users: enrollments whose frame, label and segment counts
// disagree with each other (each array as long as its own count, as a stored record gives it),
// states and phones beyond the search and the net, unchecked or missing statistics, odd
// duration factors, paramA changes, SV methods, model types and user indexes. Every run must
// come back with 0 or a code, never a fault, and leave no pseudo-user behind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr uint32_t kDim = 3;

struct HostileEnrollment {
  std::vector<int16_t> values, phones, states;
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  AdaptTriggerFeat feat{};
  AdaptSeg seg{};
  AdaptTriggerEnrollStats stats{};
  AdaptTriggerEnrollData data{};
  explicit HostileEnrollment(FuzzBytes& r) {
    const uint32_t frames = r.below(20);
    values = r.array<int16_t>(static_cast<int32_t>(frames * kDim));
    const uint32_t labels = r.below(4) == 0 ? r.below(24) : frames;
    phones = r.array<int16_t>(static_cast<int32_t>(labels));
    states = r.array<int16_t>(static_cast<int32_t>(labels));
    for (uint32_t f = 0; f < labels; ++f) phones[f] = static_cast<int16_t>(phones[f] % 9), states[f] = static_cast<int16_t>(states[f] % 6);
    feat = AdaptTriggerFeat{frames, static_cast<uint16_t>(kDim), frames * kDim, {frames, kDim}, values.data(), nullptr,
                            0, nullptr, labels, phones.data(), states.data()};
    const int32_t segments = static_cast<int32_t>(r.below(5));
    begins = r.array<uint16_t>(segments), ends = r.array<uint16_t>(segments), ids = r.array<uint16_t>(segments);
    scores = r.array<int32_t>(segments);
    seg = AdaptSeg{segments, begins.data(), ends.data(), ids.data(), scores.data()};
    stats.phraseBegin = r.below(8), stats.phraseEnd = r.take<uint8_t>();
    stats.energyBegin = r.below(8), stats.energyEnd = r.take<uint8_t>();
    stats.phoneSegCount = r.below(2), stats.phoneSegs = &seg;
    stats.flags = r.take<uint8_t>() % 4;
    data.id = r.take<int8_t>();
    data.featureSetCount = r.below(5) == 0 ? 0 : 1, data.featureSets = &feat;
    data.statsCount = r.below(6) == 0 ? 0 : 1, data.stats = &stats;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzBytes r{bytes, size};
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptTask* task = wwe::adapt::testing::addShellTask(adapt, "fuzz");
  // The names and the seeded net are the same for every run: built once (seeding the net's
  // generator costs more than a run), each run adapts copies of its own.
  static const Names* const namesMade = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t"}));
  static const DnnFC* const netMade = [] {
    const uint32_t sizes[] = {kDim + 1, 5, namesMade->stateCount}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
    return dnnCreateF(3, sizes, kinds, bias, 3);
  }();
  Names* names = namesClone(namesMade);
  SearchModel* search = wwsearch::testing::buildSearch(wwsearch::testing::chainSpec(3 + r.below(3), 3, r.below(2) != 0));
  DnnFC* floatNet = dnnCopyF(netMade);
  AdaptAcousticModel model{0, nullptr, 1, dnnFToC(floatNet)};
  AdaptFeatureOb features{};
  features.dimension = kDim;
  features.framePeriodQ9 = static_cast<int32_t>(r.below(3) * 10 * 512);
  AdaptRecog recog{};
  recog.recogType = 1;
  recog.svMethod = r.below(3) == 0 ? 1 : 0xffff;
  recog.acousticModelCount = 1, recog.acousticModels = &model;
  recog.featureCount = 1, recog.features = &features;
  recog.namesCount = 1, recog.names = names;
  recog.searchCount = 1, recog.searchModel = search;
  task->recogCount = 1, task->recogs = &recog;
  std::string ignore = ".pau";
  int32_t cleanSet = 0;
  AdaptParamsTrig params{};
  params.ignorePhones = ignore.data(), params.ignorePhonesLength = 5;
  params.noiseIndexCount = 1, params.noiseIndexes = &cleanSet;
  params.sampPerCatWithin = r.below(6), params.sampPerCatAcross = r.below(6);
  params.iterationsWithin = params.iterationsAcross = 1;
  params.learnRateWithin = params.learnRateAcross = 400;
  params.useFeat = 1, params.errorFunction = 1, params.layers = 2;
  params.silPercent = r.below(120), params.noisePercent = r.below(120);
  params.durMinFactor = r.take<uint16_t>(), params.durMaxFactor = r.take<uint16_t>();
  params.paramAOffset = r.take<int16_t>();
  task->adaptParamCount = 1, task->adaptParams = &params;
  AdaptParamsNnsv nnsv{};
  nnsv.netCount = 1, nnsv.nets = floatNet;
  nnsv.epochs = static_cast<int16_t>(r.below(3)), nnsv.learnRate = 100, nnsv.scale = 1000;
  if (r.below(2) != 0) task->nnsvCount = 1, task->nnsv = &nnsv;

  std::vector<std::vector<HostileEnrollment*>> held;
  const uint32_t users = r.below(4);
  for (uint32_t u = 0; u < users; ++u) {
    int32_t index = -1;
    if (triggerUserAdd(adapt, task, task->userLists, ("u" + std::to_string(u)).c_str(), 1, 0, &index) != 0) continue;
    held.emplace_back();
    const uint32_t count = r.below(4);
    auto* list = static_cast<AdaptTriggerEnrollData*>(memAlloc(sizeof(AdaptTriggerEnrollData) * (count + 1)));
    for (uint32_t e = 0; e < count; ++e) {
      held.back().push_back(new HostileEnrollment(r));
      list[e] = held.back().back()->data;
    }
    AdaptTriggerUser& user = task->userLists->slots[index];
    user.enrollmentCount = count, user.enrollments = list;
  }
  const int32_t modelTypes[] = {ADAPT_AM_ALL, 0, 1, ADAPT_AM_SPEAKER_ONLY};
  acousticModelAdapt(adapt, 0, static_cast<int32_t>(r.below(5)) - 1, modelTypes[r.below(4)], r.take<int8_t>() / 64.0f);

  // The test's enrollments leave the users before the task frees them.
  for (uint32_t k = 0; k < task->userLists->slotCount; ++k) {
    AdaptTriggerUser& user = task->userLists->slots[k];
    if (user.internal != 0) __builtin_trap();  // a pseudo-user was left behind
    memFree(user.enrollments);
    user.enrollmentCount = 0, user.enrollments = nullptr;
  }
  for (auto& list : held)
    for (HostileEnrollment* e : list) delete e;
  task->recogCount = 0, task->recogs = nullptr;
  task->adaptParamCount = 0, task->adaptParams = nullptr;
  task->nnsvCount = 0, task->nnsv = nullptr;
  Adapt_destroy(adapt);
  dnnFreeC(model.dnn);
  dnnFreeF(floatNet);
  namesFree(names);
  searchFree(search);
  return 0;
}
