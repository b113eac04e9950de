// Acoustic-model adaptation on a hand-made task: the runs' outcomes and progress (no steps,
// within and across, speaker nets, the abort, the refusals), the user's relabelled search with
// its paramA change and fitted durations, and the record operations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ShellTask.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr uint32_t kDim = 6;
constexpr uint16_t kNoSv = 0xffff;

// Phones k ae t .pau (outputs 0-3) and the three specials.
Names* phoneNames() { return wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t"})); }

DnnFC* floatNet(uint32_t outputs, uint32_t seed) {
  const uint32_t sizes[] = {kDim + 1, 11, outputs}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
  return dnnCreateF(3, sizes, kinds, bias, seed);
}

DnnCC* deepNet(uint32_t outputs, uint32_t seed) {
  DnnFC* f = floatNet(outputs, seed);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

struct Recorder {
  std::vector<AdaptAmProgress> reports;
  int abortAfter = -1;  // answer 0 on this call (0-based)
  static int call(void* context, const void* record) {
    auto* self = static_cast<Recorder*>(context);
    self->reports.push_back(*static_cast<const AdaptAmProgress*>(record));
    self->reports.back().net = nullptr;
    return static_cast<int>(self->reports.size()) - 1 == self->abortAfter ? 0 : 1;
  }
  std::vector<int> percents() const {
    std::vector<int> p;
    for (const auto& r : reports) p.push_back(r.percent);
    return p;
  }
};

class AmAdapt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = std::getenv("AMV") ? std::atoi(std::getenv("AMV")) : 0;
    task = wwe::adapt::testing::addShellTask(adapt, "trig");
    taskId = "wake-task_ab12_v3";
    task->taskId = taskId.data();
    task->taskIdLength = static_cast<uint32_t>(taskId.size() + 1);
    names = phoneNames();
    // States 2, 1, 0 say k, ae, t; entered at 2, the word ends at 0.
    search = wwsearch::testing::buildSearch(wwsearch::testing::chainSpec(3, 3, true));
    model.dnn = deepNet(names->stateCount, 5);
    model.dnnCount = 1;
    features.dimension = static_cast<int16_t>(kDim);
    features.framePeriodQ9 = 10 * 512;
    recog.recogType = 1;
    recog.svMethod = kNoSv;
    recog.acousticModelCount = 1;
    recog.acousticModels = &model;
    recog.featureCount = 1;
    recog.features = &features;
    recog.namesCount = 1;
    recog.names = names;
    recog.searchCount = 1;
    recog.searchModel = search;
    task->recogCount = 1;
    task->recogs = &recog;
    ignore = ".pau";
    params.ignorePhones = ignore.data();
    params.ignorePhonesLength = static_cast<uint32_t>(ignore.size() + 1);
    params.sampPerCatMinWithin = params.sampPerCatMinAcross = 2;
    params.learnRateWithin = params.learnRateAcross = 410;
    params.iterationsWithin = params.iterationsAcross = 2;
    params.useFeat = 1;
    params.noiseIndexCount = 1, params.noiseIndexes = &cleanSet;
    params.learnDecay = 8192;
    params.errorFunction = 1;
    params.layers = 2;
    params.durMinFactor = 512, params.durMaxFactor = 256;  // no duration fitting
    task->adaptParamCount = 1;
    task->adaptParams = &params;
    nnsvNet = floatNet(5, 9);
    nnsv.netCount = 1, nnsv.nets = nnsvNet;
    nnsv.epochs = 3, nnsv.learnRate = 100, nnsv.learnRateDecay = 500, nnsv.scale = 1000, nnsv.svDiff = 512;
  }
  void TearDown() override {
    task->taskId = nullptr, task->taskIdLength = 0;
    task->recogCount = 0, task->recogs = nullptr;
    task->adaptParamCount = 0, task->adaptParams = nullptr;
    task->nnsvCount = 0, task->nnsv = nullptr;
    task->discrCount = 0, task->discr = nullptr;
    Adapt_destroy(adapt);
    dnnFreeC(model.dnn);
    dnnFreeF(nnsvNet);
    namesFree(names);
    searchFree(search);
  }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  // A user with `count` enrollments of the phrase, frames shifted per speaker; the enrollment
  // records are engine copies that the task frees.
  int32_t addUser(const char* name, uint32_t speaker, uint32_t count = 3, bool checked = true) {
    int32_t index = -1;
    EXPECT_EQ(triggerUserAdd(adapt, task, task->userLists, name, 1, 0, &index), 0) << lastError();
    const Cntr_Def* def = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, "adapt/adaptTriggerEnrollInternalData2", &def), 0);
    auto* list = static_cast<AdaptTriggerEnrollData*>(memAlloc(sizeof(AdaptTriggerEnrollData) * count));
    for (uint32_t e = 0; e < count; ++e) {
      Enrollment made(speaker, e, checked, each);
      auto* copy = static_cast<AdaptTriggerEnrollData*>(Cntr_Clone(nullptr, def, &made.data));
      list[e] = *copy;
      memFree(copy);
    }
    AdaptTriggerUser& user = task->userLists->slots[index];
    user.enrollmentCount = count;
    user.enrollments = list;
    return index;
  }

  // 4 lead frames, `each` frames of k, ae and t (search states 2, 1, 0), 4 trail frames.
  struct Enrollment {
    std::vector<int16_t> values, phones, states;
    std::vector<uint16_t> segBegins, segEnds, segIds;
    std::vector<int32_t> segScores;
    AdaptTriggerFeat feat{};
    AdaptSeg seg{};
    AdaptTriggerEnrollStats stats{};
    AdaptTriggerEnrollData data{};
    Enrollment(uint32_t speaker, uint32_t seed, bool checked, uint32_t each) {
      uint32_t lcg = seed * 7919u + speaker * 104729u + 1;
      auto frame = [&](int cls, int16_t state) {
        for (uint32_t j = 0; j < kDim; ++j) {
          lcg = lcg * 1664525u + 1013904223u;
          const double noise = (lcg >> 8) / 16777216.0 - 0.5;
          const double mean = 1800.0 * std::sin(1.3 * cls + 0.7 * j) + 500.0 * std::cos(speaker + 0.5 * j);
          values.push_back(static_cast<int16_t>(std::lround(mean + 400.0 * noise)));
        }
        phones.push_back(static_cast<int16_t>(cls == 3 ? -1 : cls));
        states.push_back(state);
      };
      for (int f = 0; f < 4; ++f) frame(3, -1);
      for (int cls = 0; cls < 3; ++cls) {
        segBegins.push_back(static_cast<uint16_t>(phones.size()));
        for (uint32_t f = 0; f < each; ++f) frame(cls, static_cast<int16_t>(2 - cls));
        segEnds.push_back(static_cast<uint16_t>(phones.size()));
        segIds.push_back(static_cast<uint16_t>(cls));
        segScores.push_back(0);
      }
      for (int f = 0; f < 4; ++f) frame(3, -1);
      const auto frames = static_cast<uint32_t>(phones.size());
      feat = AdaptTriggerFeat{frames, static_cast<uint16_t>(kDim), frames * kDim, {frames, kDim}, values.data(), nullptr,
                              0, nullptr, frames, phones.data(), states.data()};
      seg = AdaptSeg{static_cast<int32_t>(segIds.size()), segBegins.data(), segEnds.data(), segIds.data(),
                     segScores.data()};
      stats.checksum = static_cast<int32_t>(seed + 100);
      stats.phraseBegin = 4, stats.phraseEnd = frames - 4;
      stats.energyBegin = 0, stats.energyEnd = frames;
      stats.phoneSegCount = 1, stats.phoneSegs = &seg;
      stats.flags = checked ? 1 : 0;
      data.id = static_cast<int32_t>(seed);
      data.featureSetCount = 1, data.featureSets = &feat;
      data.statsCount = 1, data.stats = &stats;
    }
  };

  void record(Recorder& r) { Adapt_callbackSet(adapt, ADAPT_CALLBACK_PROGRESS, &r, Recorder::call); }
  void useNnsv(uint16_t svMethod) {
    recog.svMethod = svMethod;
    task->nnsvCount = 1, task->nnsv = &nnsv;
  }

  AdaptObject* adapt = nullptr;
  AdaptTask* task = nullptr;
  std::string taskId, ignore;
  Names* names = nullptr;
  SearchModel* search = nullptr;
  AdaptAcousticModel model{};
  AdaptFeatureOb features{};
  AdaptRecog recog{};
  AdaptParamsTrig params{};
  int32_t cleanSet = 0;  // train on the clean feature set
  DnnFC* nnsvNet = nullptr;
  AdaptParamsNnsv nnsv{};
  uint32_t each = 8;
};

bool nondecreasingTo100(const std::vector<int>& p) {
  for (size_t k = 1; k < p.size(); ++k)
    if (p[k] < p[k - 1]) return false;
  return !p.empty() && p.back() == 100;
}

std::vector<int8_t> weightsOf(const DnnCC* net) {
  return net != nullptr ? std::vector<int8_t>(net->weights, net->weights + net->weightCount) : std::vector<int8_t>{};
}

// The runs' codes, texts and progress, one row per setting.
TEST_F(AmAdapt, RunOutcomes) {
  struct Row {
    const char* name;
    uint32_t within, across, users;
    int32_t userIndex, modelType;
    int code;
    const char* error;
    std::vector<int> percents;
  };
  const std::vector<Row> rows = {
      {"no training steps", 0, 0, 2, -1, ADAPT_AM_ALL, 0, "", {100}},
      {"within for both users", 20, 0, 2, -1, ADAPT_AM_ALL, 0, "", {50, 100}},
      {"within and across for one of two", 20, 20, 2, 1, ADAPT_AM_ALL, 0, "", {50, 100}},
      {"across with one user", 0, 20, 1, -1, ADAPT_AM_ALL, 18, "Need at least 2 users for 'across' training", {}},
      {"model out of range", 20, 0, 1, -1, 1, 9, "specified model type out of range", {}},
      {"speaker net without its parameters", 0, 0, 1, -1, ADAPT_AM_SPEAKER_ONLY, 27,
       "called acousticModelAdapt() with no NNSV info", {}},
      {"user out of bounds", 20, 0, 1, 4, ADAPT_AM_ALL, 9, "initial user out of bounds in adaptation", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    params.sampPerCatWithin = row.within, params.sampPerCatAcross = row.across;
    for (uint32_t u = 0; u < row.users; ++u) addUser(u == 0 ? "alice" : "bob", u);
    Recorder r;
    record(r);
    EXPECT_EQ(acousticModelAdapt(adapt, 0, row.userIndex, row.modelType, -1), row.code) << lastError();
    if (row.code != 0) {
      EXPECT_EQ(lastError(), row.error);
      continue;
    }
    EXPECT_EQ(r.percents(), row.percents);
    // Every adapted user holds a net of the task's shape and its own search and names.
    const AdaptTriggerUserList& list = *task->userLists;
    for (uint32_t u = 0; u < list.slotCount; ++u) {
      if (row.userIndex >= 0 && static_cast<int32_t>(u) != row.userIndex) continue;
      const AdaptTriggerUser& user = list.slots[u];
      ASSERT_EQ(user.acousticModelCount, 1u);
      ASSERT_NE(user.acousticModels[0].dnn, nullptr);
      EXPECT_EQ(user.acousticModels[0].dnn->weightCount, model.dnn->weightCount);
      const bool trained = row.within + row.across > 0;
      EXPECT_EQ(weightsOf(user.acousticModels[0].dnn) != weightsOf(model.dnn), trained);
      EXPECT_EQ(user.searchCount, 1u);
      EXPECT_NE(user.search, nullptr);
      EXPECT_NE(user.names, nullptr);
    }
  }
}

// Across training leaves no background pseudo-user behind, and the same inputs give the same
// nets in two runs.
TEST_F(AmAdapt, RepeatableAndNoPseudoUsersLeft) {
  params.sampPerCatWithin = params.sampPerCatAcross = 20;
  addUser("alice", 0);
  addUser("bob", 1);
  ASSERT_EQ(acousticModelAdapt(adapt, 0, -1, ADAPT_AM_ALL, -1), 0) << lastError();
  const std::vector<int8_t> first = weightsOf(task->userLists->slots[0].acousticModels[0].dnn);
  ASSERT_EQ(acousticModelAdapt(adapt, 0, -1, ADAPT_AM_ALL, -1), 0) << lastError();
  // The second run starts from the task's net again, not from the first run's result.
  EXPECT_EQ(weightsOf(task->userLists->slots[0].acousticModels[0].dnn), first);
  for (uint32_t u = 0; u < task->userLists->slotCount; ++u) EXPECT_EQ(task->userLists->slots[u].internal, 0u);
}

// A callback answering 0 after the first step stops the run: the first user keeps its new
// net, the second user's slots stay as they were.
TEST_F(AmAdapt, AbortAfterFirstStep) {
  params.sampPerCatWithin = 20;
  addUser("alice", 0);
  addUser("bob", 1);
  Recorder r;
  r.abortAfter = 0;
  record(r);
  EXPECT_EQ(acousticModelAdapt(adapt, 0, -1, ADAPT_AM_ALL, -1), ADAPT_ERROR_ABORTED);
  EXPECT_EQ(lastError(), "acousticModelAdapt: abort from callback");
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].stage, ADAPT_STEP_WITHIN);
  const AdaptTriggerUser& alice = task->userLists->slots[0];
  const AdaptTriggerUser& bob = task->userLists->slots[1];
  ASSERT_EQ(alice.acousticModelCount, 1u);
  EXPECT_NE(alice.acousticModels[0].dnn, nullptr);
  EXPECT_EQ(bob.acousticModelCount, 0u);
  EXPECT_EQ(bob.search, nullptr);
  EXPECT_EQ(bob.nnsv, nullptr);
}

// An enrollment that has not passed its check stops the user's adaptation.
TEST_F(AmAdapt, UncheckedEnrollmentIsRefused) {
  params.sampPerCatWithin = 20;
  const int32_t alice = addUser("alice", 0, 2, false);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(acousticModelAdapt(adapt, 0, alice, ADAPT_AM_ALL, -1), ADAPT_ERROR_NOT_CHECKED);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lastError(), "Enrollment check not completed");
  EXPECT_NE(out.find("enrollment 0, wavCRC 100\n"), std::string::npos) << out;
  EXPECT_EQ(task->userLists->slots[alice].acousticModelCount, 0u);
}

// The user's search: word markup "<user>/<task ID without its _xxxx_v suffix>", the task's
// paramA change on every entry score, durations fitted to the enrollments.
TEST_F(AmAdapt, UserSearchMarkupParamAAndDurations) {
  params.paramAOffset = -3;
  params.durMinFactor = 256, params.durMaxFactor = 1024;
  const int32_t alice = addUser("alice", 0);
  ASSERT_EQ(acousticModelAdapt(adapt, 0, alice, ADAPT_AM_ALL, -1), 0) << lastError();
  const AdaptTriggerUser& user = task->userLists->slots[alice];
  ASSERT_NE(user.search, nullptr);
  bool labelled = false;
  for (uint32_t l = 0; l < user.search->labelCount; ++l)
    labelled = labelled || std::string(searchLabel(user.search, l) ? searchLabel(user.search, l) : "") == "alice/wake-task";
  EXPECT_TRUE(labelled);
  ASSERT_GT(user.search->entryScoreCount, 0u);
  EXPECT_EQ(user.search->entryScores[0], search->entryScores[0] - 3);
  // Each phone holds 8 frames in every enrollment: 8 x 0.5 + 0.5 -> 4, 8 x 2 -> 16 frames.
  for (uint16_t m = 0; m < user.search->modelCount; ++m) {
    if (user.search->models[m].outputIndex > 2) continue;
    EXPECT_EQ(user.search->models[m].minFrames, 4u);
    EXPECT_EQ(user.search->models[m].maxFrames, 16u);
  }
  // The names get 8 x 10 x 0.5 = 40 and 8 x 10 x 2 = 160 ms.
  ASSERT_NE(user.names, nullptr);
  EXPECT_EQ(user.names->units[0].minDurationMs, 40u);
  EXPECT_EQ(user.names->units[0].maxDurationMs, 160u);
}

// Unit durations from phone segments: 8, 12 and 40 frames at 10 ms with factors 0.5 and 2 give
// 40 and 800 ms; factors whose minimum is above the maximum change nothing.
TEST_F(AmAdapt, NamesDurations) {
  struct Row {
    uint16_t minFactor, maxFactor;
    uint16_t minMs, maxMs;
    bool invalid;
  };
  const std::vector<Row> rows = {{256, 1024, 40, 800, false}, {512, 256, 30, 120, true}, {0, 0, 30, 120, true}};
  AdaptTriggerUser user{};
  Enrollment a(0, 0, true, 8), b(0, 1, true, 12), c(0, 2, true, 40);
  AdaptTriggerEnrollData list[] = {a.data, b.data, c.data};
  user.enrollmentCount = 3;
  user.enrollments = list;
  for (const Row& row : rows) {
    Names* durations = phoneNames();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(modifyNamesDurations(adapt, &user, names, durations, 10.0f, row.minFactor, row.maxFactor), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("in modifyNamesDurations() invalid factors; no modification") != std::string::npos, row.invalid);
    for (uint16_t u = 0; u < 3; ++u) {
      EXPECT_EQ(durations->units[u].minDurationMs, row.minMs) << u;
      EXPECT_EQ(durations->units[u].maxDurationMs, row.maxMs) << u;
    }
    // The pause unit was never seen: its durations stay.
    EXPECT_EQ(durations->units[3].minDurationMs, 30u);
    namesFree(durations);
  }
  // Search models: 8 and 40 frames at 0.5 and 2, kept within a byte.
  SearchModel* copy = searchClone(search);
  ASSERT_EQ(modifySearchDurations(adapt, &user, copy, 256, 1024), 0);
  for (uint16_t m = 0; m < copy->modelCount; ++m) {
    EXPECT_EQ(copy->models[m].minFrames, 4u);
    EXPECT_EQ(copy->models[m].maxFrames, 80u);
  }
  ASSERT_EQ(modifySearchDurations(adapt, &user, copy, 256, 4096), 0);
  for (uint16_t m = 0; m < copy->modelCount; ++m) EXPECT_EQ(copy->models[m].maxFrames, 255u);
  searchFree(copy);
}

// Per-unit durations in frames over the states of a phone: the centre-state units have one
// state each; unknown or unordered durations leave a model alone; an output of no unit fails.
TEST_F(AmAdapt, UserSearchDurations) {
  SearchModel* copy = searchClone(search);
  const std::vector<int32_t> least = {10, -1, 30, 0}, most = {40, 50, 20, 0};
  ASSERT_EQ(modifyUserSearchDurations(adapt, least.data(), most.data(), names, copy, 256, 1024), 0) << lastError();
  for (uint16_t m = 0; m < copy->modelCount; ++m) {
    const uint16_t output = copy->models[m].outputIndex;
    EXPECT_EQ(copy->models[m].minFrames, output == 0 ? 5u : search->models[m].minFrames) << output;
    EXPECT_EQ(copy->models[m].maxFrames, output == 0 ? 80u : search->models[m].maxFrames) << output;
  }
  EXPECT_EQ(modifyUserSearchDurations(adapt, nullptr, most.data(), names, copy, 256, 1024), 3);
  EXPECT_EQ(lastError(), "Error: NULL pointers in modifying durations");
  copy->models[0].outputIndex = 60;
  EXPECT_EQ(modifyUserSearchDurations(adapt, least.data(), most.data(), names, copy, 256, 1024), 3);
  EXPECT_EQ(lastError(), "Error: can't find phoneme associated with state");
  searchFree(copy);
}

// The speaker net alone: trained for both users, split into two-output nets, epochs reported
// with percentages that never fall and end at 100; a fraction cuts the epochs.
TEST_F(AmAdapt, SpeakerNets) {
  useNnsv(1);
  addUser("alice", 0);
  addUser("bob", 1);
  for (float fraction : {-1.0f, 0.4f}) {
    SCOPED_TRACE(fraction);
    Recorder r;
    record(r);
    ASSERT_EQ(acousticModelAdapt(adapt, 0, -1, ADAPT_AM_SPEAKER_ONLY, fraction), 0) << lastError();
    EXPECT_TRUE(nondecreasingTo100(r.percents()));
    int epochs = 0;
    for (const auto& rep : r.reports) epochs += rep.stage == ADAPT_STEP_SPEAKER && rep.learnRate != 0;
    EXPECT_EQ(epochs, fraction < 0 ? 3 : 1);
    for (uint32_t u = 0; u < 2; ++u) {
      const AdaptTriggerUser& user = task->userLists->slots[u];
      ASSERT_EQ(user.nnsvCount, 1u);
      ASSERT_NE(user.nnsv, nullptr);
      EXPECT_EQ(user.nnsv->sizes[user.nnsv->layerCount - 1], 2u);
    }
  }
}

// With an SV method the whole run: background pseudo-user for the across training (removed
// afterwards), a verification search with the two speaker-net outputs, the speaker nets, and
// percentages over the net steps and the epochs that never fall.
TEST_F(AmAdapt, SpeakerVerificationRun) {
  useNnsv(1);
  params.sampPerCatWithin = params.sampPerCatAcross = 20;
  params.sampPerCatMinAcross = 0;
  params.silPercent = 20;
  addUser("alice", 0);
  addUser("bob", 1);
  Recorder r;
  record(r);
  ASSERT_EQ(acousticModelAdapt(adapt, 0, 0, ADAPT_AM_ALL, -1), 0) << lastError();
  EXPECT_TRUE(nondecreasingTo100(r.percents()));
  ASSERT_GE(r.reports.size(), 5u);
  EXPECT_EQ(r.reports[0].stage, ADAPT_STEP_WITHIN);
  EXPECT_EQ(r.reports[1].stage, ADAPT_STEP_ACROSS);
  EXPECT_EQ(r.reports[2].stage, ADAPT_STEP_SPEAKER);
  EXPECT_EQ(r.reports[0].percent, 20);  // 1 of 2 net steps and 3 epochs
  for (size_t k = 1; k < r.reports.size(); ++k) EXPECT_LE(r.reports[k].displayed, r.reports[k - 1].displayed * 1.06 + 1);
  for (uint32_t u = 0; u < task->userLists->slotCount; ++u) EXPECT_EQ(task->userLists->slots[u].internal, 0u);
  const AdaptTriggerUser& alice = task->userLists->slots[0];
  ASSERT_NE(alice.search, nullptr);
  EXPECT_NE(alice.search->searchFlags & SEARCH_CAN_VERIFY, 0);
  EXPECT_NE(alice.search->searchFlags & SEARCH_SV_OUTPUTS_AFTER, 0);
  EXPECT_EQ(alice.search->svMode, 512);
  EXPECT_NE(alice.nnsv, nullptr);
  EXPECT_NE(task->userLists->slots[1].nnsv, nullptr);
}

// The discriminative net is copied to every user; record copies are deep.
TEST_F(AmAdapt, DiscriminativeCopiesAndRecordOperations) {
  DnnFC* discrNet = floatNet(2, 3);
  AdaptDiscrObC discr{7, 1, discrNet};
  task->discrCount = 1, task->discr = &discr;
  addUser("alice", 0);
  ASSERT_EQ(acousticModelAdapt(adapt, 0, -1, ADAPT_AM_ALL, -1), 0) << lastError();
  const AdaptTriggerUser& user = task->userLists->slots[0];
  ASSERT_EQ(user.discrCount, 1u);
  ASSERT_NE(user.discr, nullptr);
  ASSERT_NE(user.discr->nets, discrNet);
  EXPECT_EQ(std::vector<float>(user.discr->nets->weights, user.discr->nets->weights + discrNet->weightCount),
            std::vector<float>(discrNet->weights, discrNet->weights + discrNet->weightCount));
  dnnFreeF(discrNet);

  AdaptAcousticModel* copy = nullptr;
  ASSERT_EQ(cnnCCloneList(adapt, &model, &copy), 0);
  ASSERT_NE(copy->dnn, model.dnn);
  EXPECT_EQ(weightsOf(copy->dnn), weightsOf(model.dnn));
  EXPECT_EQ(acousticModelFree(adapt, copy), 0);
  EXPECT_EQ(copy->dnn, nullptr);
  EXPECT_EQ(copy->dnnCount, 0u);
  memFree(copy);
  EXPECT_EQ(discrObFree(adapt, nullptr), 0);
}

// A UDT task holds its real users to the word rule, but not the background pseudo-users that
// adaptation adds (their names carry the ':' that marks them).
TEST_F(AmAdapt, UdtPseudoUserNames) {
  recog.recogType = 2;
  int32_t index = -1;
  EXPECT_EQ(triggerUserAdd(adapt, task, task->userLists, "alice:..background_data..", 1, 0, &index), 35);
  EXPECT_EQ(triggerUserAdd(adapt, task, task->userLists, "alice:..background_data..", 1, 1, &index), 0) << lastError();
  EXPECT_EQ(task->userLists->slots[index].internal, 1u);
}

}  // namespace
