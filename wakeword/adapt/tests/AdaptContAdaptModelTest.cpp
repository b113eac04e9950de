// The output model of a continuous-adaptation task: the CA search (paramA offset applied) and
// names in place of the task's, a decide object of its CA users, the changed flag cleared; the
// model calls take it whatever the user name and refuse to combine it with another.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/library/wwe_adapt_contadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using wwe::adapt::testing::TaskDataParts;

// The continuous-adaptation data of a task, pointing into the parts and this holder.
struct CaParts {
  // The record keeps raw pointers into this holder's own vectors, so the vectors must not be
  // resized after this and the holder must not be copied while the record is in use.
  explicit CaParts(TaskDataParts& parts) {
    parts.text(parts.data.recogTypeLength, parts.data.recogType, "CA");
    wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(3, 2, false);
    // The built-in score of 10 differs from both paramA values, so a test can tell a search that
    // has been moved to an operating point (100 or 200) from one that has not.
    spec.entryScores.assign(spec.starts.size(), 10);
    search = wwsearch::testing::buildSearch(spec);
    params.snrThreshold = 5 * 1024;
    params.clusterNnsv0Threshold = 300, params.acceptNnsv0Threshold = 400;
    params.mode = 0;
    evalThresholds = {600, 500};
    params.evalThresholdCount = 2, params.evalThresholds = evalThresholds.data();
    clusterThresholds = {512};
    params.clusterThresholdCount = 1, params.clusterThresholds = clusterThresholds.data();
    // The NUL is part of the name and is counted, so nameLength is 8 for these seven characters.
    name = {'a', 'b', 'c', '/', 'd', 'e', 'f', 0};
    data.nameLength = static_cast<uint16_t>(name.size()), data.name = name.data();
    data.paramCount = 1, data.params = &params;
    data.pcaCount = 1, data.pca = &parts.pca;
    data.searchCount = 1, data.search = search;
    data.namesCount = 1, data.names = parts.names;
    // The four lists run in parallel, one entry per operating point: point 1 has paramA 100 and
    // point 2 has 200. Each must hold pointCount entries.
    ids = {1, 2}, paramA = {100, 200}, words = {7, 8}, third = {3, 4};
    data.operatingPoint = 1;
    data.pointCount = 2;
    data.pointIds = ids.data(), data.pointParamA = paramA.data(), data.pointWords = words.data();
    data.pointThird = third.data();
    parts.data.contAdaptCount = 1, parts.data.contAdapt = &data;
  }
  // The search comes from buildSearch and is freed by hand; the other lists belong to the vectors.
  ~CaParts() { searchFree(search); }
  SearchModel* search = nullptr;
  AdaptContAdaptParams params{};
  std::vector<int16_t> evalThresholds, clusterThresholds, ids, paramA, words, third;
  std::vector<char> name;
  AdaptContAdapt data{};
};

class CaModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    // Nets with one output per real state, so that the models prune and combine.
    for (TaskDataParts* p : {&parts, &eftParts}) {
      // The first net size is the input width and the last the number of outputs, which has to
      // equal the real state count of the same parts' names.
      const uint32_t sizes[] = {40, p->names->realStateCount}, kinds[] = {3, 4}, bias[] = {1, 0};
      DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 5);
      nets.push_back(dnnFToC(f));
      dnnFreeF(f);
      // The parts borrow the net, so the fixture keeps it in nets until TearDown.
      p->model.dnn = nets.back();
    }
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "ca", &parts.pair), 0) << error();
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "eft", &eftParts.pair), 0) << error();
    // Tasks are held in an array and found by name; the test then works on the task pointer
    // itself, which must be a CA task for all that follows.
    int32_t index = -1;
    ASSERT_EQ(adaptTaskFind(adapt, "ca", &index, nullptr), 0);
    task = adapt->tasks[index].task;
    ASSERT_EQ(caTaskIs(task), 1);
  }
  void TearDown() override {
    // The adapt object goes before the nets, because the parts its tasks were created from point
    // at them.
    Adapt_destroy(adapt);
    for (DnnCC* net : nets) dnnFreeC(net);
  }
  std::string error() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  // A CA user with a PCA record of `recordings` recordings (and saved audio of a tone).
  int32_t addCaUser(const char* name, uint32_t recordings) {
    int32_t index = -1;
    EXPECT_EQ(triggerUserAdd(adapt, task, &task->userLists[0], name, 2, 0, &index), 0) << error();
    AdaptTriggerUser& user = task->userLists[0].slots[index];
    // The user slot takes the record over and the test does not free it, so the record and its
    // lists come from memAlloc, the library's allocator, and not from new.
    auto* pca = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser)));
    // Lists and counts that are not filled below must read as null and zero.
    std::memset(static_cast<void*>(pca), 0, sizeof(AdaptPcaUser));
    pca->nameLength = static_cast<uint16_t>(std::strlen(name) + 1);
    pca->name = static_cast<char*>(memAlloc(pca->nameLength));
    std::memcpy(pca->name, name, pca->nameLength);
    pca->recordingCount = pca->recordingsAllocated = recordings;
    // The lambda takes each list pointer by reference, works out its element type and gives it one
    // zeroed element per recording, so that all the parallel lists have recordingCount entries.
    auto zeros = [recordings](auto*& list) {
      using T = std::remove_reference_t<decltype(*list)>;
      list = static_cast<T*>(memAlloc(sizeof(T) * recordings));
      std::memset(static_cast<void*>(list), 0, sizeof(T) * recordings);
    };
    zeros(pca->vectors), zeros(pca->alignments), zeros(pca->times), zeros(pca->indexStamps), zeros(pca->recordingIds);
    zeros(pca->savedAudio);
    pca->savedAudioCount = recordings;
    for (uint32_t r = 0; r < recordings; ++r) {
      // IDs start at 10 and times at 1000, so neither can be mistaken for a list index.
      pca->recordingIds[r] = static_cast<int32_t>(10 + r);
      pca->times[r] = 1000 + static_cast<int32_t>(r);
      pca->savedAudio[r].count = 16000;
      pca->savedAudio[r].values = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * 16000));
      for (uint32_t i = 0; i < 16000; ++i)
        pca->savedAudio[r].values[i] = static_cast<int16_t>(3000.0 * std::sin(i * 0.05 * (1 + r)));
    }
    user.pcaUsers = pca;
    user.pcaUserCount = 1;
    return index;
  }

  AdaptObject* adapt = nullptr;
  std::vector<DnnCC*> nets;
  TaskDataParts parts, eftParts;
  // This must stay below parts: members are built in order of declaration, and the constructor
  // writes into parts.
  CaParts ca{parts};
  AdaptTask* task = nullptr;
};

TEST_F(CaModel, ModelHoldsTheCaSearchNamesAndDecideObject) {
  ASSERT_EQ(caUpdateSearch(adapt, task), 0) << error();  // operating point 1: paramA 100
  addCaUser("abc1/def", 2);
  addCaUser("abc2/def", 1);
  int32_t plain = -1;
  ASSERT_EQ(triggerUserAdd(adapt, task, &task->userLists[0], "internal:x", 2, 1, &plain), 0) << error();
  // The flag is raised by hand so that the check at the end can see the model call clear it.
  task->contAdapt->changed = 1;
  AdaptModel* model = nullptr;
  ASSERT_EQ(Adapt_modelGet(adapt, "ca", "whoever", &model), 0) << error();
  ASSERT_NE(model, nullptr);
  const AdaptModelTrig& m = *model->model;
  ASSERT_EQ(m.searchCount, 1);
  ASSERT_GT(m.search->entryScoreCount, 0);
  EXPECT_EQ(m.search->entryScores[0], 97);  // 100 with the paramA offset -3
  // The offset goes into the model's own search. The task's search keeps 100, so a second model
  // call would start from 100 again and not from 97.
  EXPECT_EQ(task->contAdapt->search->entryScores[0], 100);
  EXPECT_EQ(namesCRC(m.names), namesCRC(task->contAdapt->names));
  ASSERT_EQ(m.decideCount, 1);
  const AdaptContAdaptDecide& d = *m.decide;
  EXPECT_EQ(d.userCount, 2);  // the internal pseudo-user has no PCA record
  EXPECT_STREQ(d.users[0].name, "abc1/def");
  EXPECT_EQ(d.users[1].recordingCount, 1u);
  EXPECT_EQ(d.snrThreshold, 5 * 1024);
  EXPECT_EQ(d.acceptNnsv0Threshold, 400);
  EXPECT_EQ(d.evalThresholdCount, 2);
  EXPECT_EQ(d.evalThresholds[1], 500);
  EXPECT_EQ(d.pcaParamCount, 1);
  EXPECT_EQ(task->contAdapt->changed, 0);
  EXPECT_EQ(Adapt_modelDestroy(model), 0);
}

TEST_F(CaModel, CombiningTakesTheCaModelAloneAndRefusesAnother) {
  const char* one[] = {"ca"};
  AdaptModel* model = nullptr;
  // A null list of user names is accepted here, since a CA model does not depend on the user.
  ASSERT_EQ(Adapt_modelCombine(adapt, one, nullptr, 1, &model), 0) << error();
  ASSERT_NE(model->model, nullptr);
  EXPECT_EQ(model->model->decideCount, 1);
  EXPECT_EQ(Adapt_modelDestroy(model), 0);
  // The CA task is refused in either position, and also when it is paired with itself.
  for (auto pair : {std::vector<const char*>{"ca", "eft"}, std::vector<const char*>{"eft", "ca"},
                    std::vector<const char*>{"ca", "ca"}}) {
    // Clearing the pointer first lets the last check show that a refusal hands out no model.
    model = nullptr;
    EXPECT_EQ(Adapt_modelCombine(adapt, pair.data(), nullptr, 2, &model), 2) << pair[0];
    EXPECT_EQ(error(), "combining continuous adaptation models not supported");
    EXPECT_EQ(model, nullptr);
  }
}

TEST_F(CaModel, RefusalsOfTheModelAndTheStoredData) {
  AdaptModelTrig* model = nullptr;
  int32_t eft = -1;
  ASSERT_EQ(adaptTaskFind(adapt, "eft", &eft, nullptr), 0);
  EXPECT_EQ(modelGetCA(adapt, adapt->tasks[eft].task, 1, &model), 3);
  EXPECT_EQ(error(), "called modelGetCA with non-CA model");
  EXPECT_EQ(modelGetCA(adapt, task, 1, nullptr), 6);
  // The cast only supplies some non-null output pointer. The call is refused for the task's kind,
  // and the pointer is not used afterwards.
  EXPECT_EQ(Adapt_saveCADataIntoObject(adapt, "eft", reinterpret_cast<AdaptContAdapt**>(&model)), 4);
  EXPECT_EQ(error(), "Error: called saveCADataIntoObject without CA task");
  EXPECT_EQ(Adapt_infoContAdapt(adapt, "eft", nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(error(), "task does not support continuous adaptation");
  // The PCA dimensions of stored data must be the task's.
  AdaptContAdapt* saved = nullptr;
  ASSERT_EQ(Adapt_saveCADataIntoObject(adapt, "ca", &saved), 0) << error();
  // The untouched copy loads first, which shows that the dimension changed below is the sole cause
  // of the refusal. The copy still belongs to the test after a load and is freed at the end.
  EXPECT_EQ(Adapt_loadCAData(adapt, "ca", saved), 0) << error();
  saved->pca->params->dimension = 13;
  EXPECT_EQ(Adapt_loadCAData(adapt, "ca", saved), 5);
  adaptContAdaptFree(saved);
}

TEST_F(CaModel, OperatingPointTableMovesTheSearch) {
  struct Case {
    float point;
    int rc;
    int16_t entry;
  } cases[] = {{2, 0, 200}, {1, 0, 100}, {22, 7, 100}};
  // The cases share one task and their order matters: point 22 is not in the table, so its update
  // returns 7 and the search stays at the 100 set by the case before it.
  for (const Case& c : cases) {
    ASSERT_EQ(Adapt_taskSet(adapt, "ca", 104, c.point), 0);
    float value = 0;
    ASSERT_EQ(Adapt_taskGet(adapt, "ca", 104, &value), 0);
    // Setting the parameter stores even a point that is not in the table; the table is consulted
    // by the search update.
    EXPECT_EQ(value, c.point);
    EXPECT_EQ(taskUpdateSearch(adapt, "ca"), c.rc);
    EXPECT_EQ(task->contAdapt->search->entryScores[0], c.entry) << c.point;
  }
}

}  // namespace

namespace {

// With a speaker-verification method the user's enrollments are replaced by its pooled
// recordings; a recording the enrollment refuses (a tone: no phrase) is left out, not an error.
TEST_F(CaModel, SpeakerNetMethodsReplaceEnrollmentsWithPooledAudio) {
  // This pins the method the fixture's task starts with, as the first round below relies on 2
  // being a speaker-verification method.
  ASSERT_EQ(task->recogs[0].svMethod, 2);
  for (uint16_t method : {2, 0}) {
    task->recogs[0].svMethod = method;
    // Each round gets a user of its own, so the enrollments left by one method cannot affect the
    // count of the other.
    const int32_t user = addCaUser(method == 2 ? "abc1/def" : "abc2/def", 2);
    AdaptTriggerUser& u = task->userLists[0].slots[user];
    u.enrollments = static_cast<AdaptTriggerEnrollData*>(memAlloc(sizeof(AdaptTriggerEnrollData)));
    u.enrollments[0] = AdaptTriggerEnrollData{};
    // A single enrollment stands for what the user had before the call.
    u.enrollments[0].id = 77;
    u.enrollmentCount = 1;
    ASSERT_EQ(caReenrollUser(adapt, task, user), 0) << error();
    // With method 2 the old enrollment is dropped and both tones are refused, which leaves 0. With
    // method 0 the old one stays, which leaves 1. The slot is read again by index after the call.
    EXPECT_EQ(task->userLists[0].slots[user].enrollmentCount, method == 2 ? 0u : 1u) << method;
  }
}

}  // namespace
