// The adaptation library's calls as the glue reaches them, into a real spotting bin: a task's own
// model and the combination of two tasks written by dfLoadAdaptedModel (the delay follows the
// model count, the tuning the search parameters, the filter-bank extractor stays as the bin has
// it and equals the model's), the bin then initialised and run; the view's front end per
// feature kind; the first task's kind from its recogniser type; refusals with the library's text.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wakeword/adapt/elements/tests/SpotBin.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_glue_api.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/wwe_search.h"

using namespace wwe::element::testing;
using adapt_spot_testing::packed;
using adapt_spot_testing::packedSetting;
using wwe::adapt::testing::TaskDataParts;

namespace {

// The test task data with a filter-bank front end (one frame, no context) and a net over it.
struct FbankTask {
  TaskDataParts parts;
  AdaptFeatureObC config{};
  FcontextDef context{};
  DnnCC* net = nullptr;
  // s0 .. s6: penalties, beam, the delays of one model and of a combination, minimum SNR and
  // the speaker threshold (0.5 in 13 fraction bits).
  std::vector<int32_t> searchParams{-64, -32, 6400, 40, 80, -20, 4096};

  FbankTask() {
    config.fbank = wwe::features::buildFbank(wwe::features::FbankParams{});
    config.fbankCount = 1;
    const int32_t channels = static_cast<int32_t>(config.fbank->channels);
    context = FcontextDef{channels, 0, 0, channels, 0, nullptr};
    config.context = &context;
    config.contextCount = 1;
    config.framePeriodMs = 10;
    config.sampleRate = 16000;
    parts.data.featureConfig = &config;
    net = seededNet({static_cast<uint32_t>(channels) + 1, parts.names->realStateCount}, 5);
    parts.model.dnn = net;
    parts.data.searchParamCount = static_cast<uint32_t>(searchParams.size());
    parts.data.searchParams = searchParams.data();
  }
  ~FbankTask() {
    fbankFreeC(config.fbank);
    dnnFreeC(net);
  }
  FbankTask(const FbankTask&) = delete;
  FbankTask& operator=(const FbankTask&) = delete;
};

class AdaptGlueApi : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    ASSERT_EQ(wweAdaptElementsInstall(), 0);
    ASSERT_EQ(dfRegisterAll(), 0);
    adaptInstallGlue();
    ASSERT_EQ(api->create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { api->destroy(adapt); }

  void addTask(const char* name, TaskDataParts& parts) {
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, name, &parts.pair), 0) << adapt->lastError;
  }

  static double doubleSetting(DataFlow* bin, const char* key) {
    double value = NAN;
    EXPECT_EQ(dfGetDouble(bin, key, &value), 0) << key;
    return value;
  }
  static int32_t intSetting(DataFlow* bin, const char* key) {
    int32_t value = -1;
    EXPECT_EQ(dfGetInt(bin, key, &value), 0) << key;
    return value;
  }

  // Runs `seconds` of soft noise through the initialised bin.
  static int runNoise(Task& spot, size_t seconds = 1) {
    std::vector<int16_t> samples(16000 * seconds);
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>((k * 7919) % 401 - 200);
    static std::string bytes;
    bytes = bytesOf(samples);
    EXPECT_EQ(dfSetChannelStream(spot, DF_INPUT, "in", wweStreamFromMemory(bytes.data(), bytes.size(), 0)), 0)
        << spot.text();
    return dfRun(spot);
  }

  const DfAdaptApi* api = adaptGlueApi();
  AdaptObject* adapt = nullptr;
  Task owner;  // the element that reports for the glue
};

TEST_F(AdaptGlueApi, TheTaskModelGoesIntoASpottingBinThatThenRuns) {
  FbankTask task;
  addTask("trigger0", task.parts);
  Task spot;
  ASSERT_EQ(adapt_spot_testing::configureSpotBin(spot, task.parts.data), 0) << spot.text();
  const char* const tasks[] = {"trigger0"};
  ASSERT_EQ(dfLoadAdaptedModel(owner, spot, adapt, 1, tasks, 0), 0) << owner.text();

  // The extractor is the bin's own, and it is the model's; net, names and search are the model's.
  EXPECT_EQ(packedSetting(spot, "fex.config"), packed("fbank/iconstant2", task.config.fbank));
  EXPECT_EQ(packedSetting(spot, "net.config"), packed("dnn/cC", task.net));
  EXPECT_EQ(packedSetting(spot, "net.names"), packed("nn/descript3", task.parts.names));
  EXPECT_FALSE(packedSetting(spot, "search.config").empty());
  EXPECT_EQ(intSetting(spot, "delay"), 40);  // one model: s3
  EXPECT_DOUBLE_EQ(doubleSetting(spot, "search.abs-beam"), 200.0);
  EXPECT_DOUBLE_EQ(doubleSetting(spot, "search.short-penalty"), std::exp(-2.0));
  EXPECT_DOUBLE_EQ(doubleSetting(spot, "search.long-penalty"), std::exp(-1.0));
  EXPECT_DOUBLE_EQ(doubleSetting(spot, "epq-min-snr"), -20.0);
  EXPECT_EQ(intSetting(spot, "epq"), 1);
  EXPECT_DOUBLE_EQ(doubleSetting(spot, "sv-threshold"), 0.5);
  EXPECT_EQ(intSetting(spot, "net.use-extras"), 1);

  ASSERT_EQ(dfInitialize(spot), 0) << spot.text();
  EXPECT_EQ(runNoise(spot), DF_RC_END_OF_STREAM) << spot.text();
}

TEST_F(AdaptGlueApi, TwoTasksCombineIntoOneModelWithTheSecondDelay) {
  FbankTask first, second;
  addTask("trigger0", first.parts);
  addTask("trigger1", second.parts);
  Task spot;
  ASSERT_EQ(adapt_spot_testing::configureSpotBin(spot, first.parts.data), 0) << spot.text();
  const char* const tasks[] = {"trigger0", "trigger1"};
  ASSERT_EQ(dfLoadAdaptedModel(owner, spot, adapt, 2, tasks, 0), 0) << owner.text();
  EXPECT_EQ(intSetting(spot, "delay"), 80);  // a combination: s4
  CntrObject* names = nullptr;
  ASSERT_EQ(dfGetObject(spot, "net.names", &names), 0);
  EXPECT_GT(static_cast<const Names*>(names->data)->realStateCount, first.parts.names->realStateCount);
  EXPECT_EQ(packedSetting(spot, "fex.config"), packed("fbank/iconstant2", first.config.fbank));
  ASSERT_EQ(dfInitialize(spot), 0) << spot.text();
  EXPECT_EQ(runNoise(spot), DF_RC_END_OF_STREAM) << spot.text();
}

// The adapted model written into the running bin from a push, as spotfilter-adapt does after
// an adaptation (scope 1): a model of the same layout takes the old one's place and the tree
// runs on, so the decoder's frame count (the clock of the spots, which the voice layer compares
// with the samples it read) goes on counting as in a run without the reload.
TEST_F(AdaptGlueApi, AModelReloadedIntoTheRunningBinKeepsTheDecodersFrameCount) {
  FbankTask task;
  addTask("trigger0", task.parts);
  struct Reload {
    DataFlow* owner;
    AdaptObject* adapt;
    DataFlow* bin;
    int pushes = 0, reloadAt = -1, reloads = 0;
  };
  auto framesAfterTwoSeconds = [&](int reloadAt, int* reloads) -> uint32_t {
    Task spot;
    EXPECT_EQ(adapt_spot_testing::configureSpotBin(spot, task.parts.data), 0) << spot.text();
    const char* const tasks[] = {"trigger0"};
    EXPECT_EQ(dfLoadAdaptedModel(owner, spot, adapt, 1, tasks, 0), 0) << owner.text();
    EXPECT_EQ(dfInitialize(spot), 0) << spot.text();
    Reload reload{owner, adapt, spot, 0, reloadAt, 0};
    auto onPush = [](DataFlow*, const char*, void* data) {
      auto* r = static_cast<Reload*>(data);
      if (r->pushes++ != r->reloadAt) return 0;
      const char* const reloaded[] = {"trigger0"};
      ++r->reloads;
      return dfLoadAdaptedModel(r->owner, r->bin, r->adapt, 1, reloaded, 1);
    };
    EXPECT_EQ(dfSetHandler(spot, "fex.callback", dfCallbackNew(onPush, nullptr, &reload)), 0) << spot.text();
    EXPECT_EQ(runNoise(spot, 2), DF_RC_END_OF_STREAM) << spot.text() << " " << owner.text();
    *reloads = reload.reloads;
    dfClearRC(spot);  // the run's end-of-stream code
    void* handle = nullptr;
    EXPECT_EQ(dfGetRcPtr(spot, "search.runtime-handle-0", &handle), 0) << spot.text();
    return handle != nullptr ? fastSearchAbsoluteFrame(static_cast<FastSearch*>(handle)) : 0;
  };
  int reloads = 0;
  const uint32_t plain = framesAfterTwoSeconds(-1, &reloads);
  EXPECT_EQ(reloads, 0);
  EXPECT_GT(plain, 150u);
  const uint32_t reloaded = framesAfterTwoSeconds(100, &reloads);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(reloaded, plain);
}

TEST_F(AdaptGlueApi, TheViewHandsOnlyIntegerFrontEndsToTheBin) {
  FbankTask fbank;
  TaskDataParts imfccdd;  // an IMFCCDD configuration, with a net over its 39 values
  DnnCC* imfccddNet = seededNet({40, imfccdd.names->realStateCount}, 6);
  imfccdd.model.dnn = imfccddNet;
  imfccdd.searchParams = fbank.searchParams;
  imfccdd.data.searchParamCount = 7;
  imfccdd.data.searchParams = imfccdd.searchParams.data();
  addTask("fbank", fbank.parts);
  addTask("imfccdd", imfccdd);
  const struct {
    const char* task;
    int32_t mfcc, pmvdr, element;
    bool context;
  } cases[] = {{"fbank", 0, 0, 0, true}, {"imfccdd", 1, 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    DfAdaptedModel* view = nullptr;
    const char* users[] = {nullptr};
    ASSERT_EQ(api->modelCombine(adapt, &c.task, users, 1, &view), 0) << adapt->lastError;
    EXPECT_EQ(view->format, 1);
    EXPECT_EQ(view->hasMfccConstant, c.mfcc);
    EXPECT_EQ(view->hasPmvdr, c.pmvdr);
    EXPECT_EQ(view->hasFeatureElement, c.element);
    EXPECT_EQ(view->context != nullptr, c.context);
    EXPECT_EQ(view->tuning[DF_TUNE_SV_THRESHOLD], 4096);
    EXPECT_EQ(view->hasDecision, 0);
    EXPECT_EQ(api->modelDestroy(view), 0);
  }
  dnnFreeC(imfccddNet);
}

TEST_F(AdaptGlueApi, TheFirstTasksKindIsItsRecogniserType) {
  EXPECT_EQ(api->firstTaskKind(adapt), 0);  // no task
  TaskDataParts parts;
  addTask("trigger0", parts);
  EXPECT_EQ(api->firstTaskKind(adapt), 1);  // EFT
  // Continuous adaptation is recogniser type 5, whatever the task's parameters say.
  adapt->tasks[0].task->recogs[0].recogType = DF_ADAPT_TASK_CONTINUOUS;
  EXPECT_EQ(api->firstTaskKind(adapt), DF_ADAPT_TASK_CONTINUOUS);
  adapt->tasks[0].task->recogs[0].recogType = 1;
}

TEST_F(AdaptGlueApi, RefusalsCarryTheLibrarysText) {
  FbankTask task;
  addTask("trigger0", task.parts);
  const char* const unknown[] = {"nowhere"};
  const struct {
    uint32_t count;
    const char* const* tasks;
    const char* text;
  } cases[] = {
      {1, unknown, "Adapt_modelCombine() failed with code 7"},
      {0, nullptr, "Adapt_modelCombine() failed with code 6 (no task to combine a model from)."},
  };
  for (const auto& c : cases) {
    Task spot;
    ASSERT_EQ(adapt_spot_testing::configureSpotBin(spot, task.parts.data), 0) << spot.text();
    dfClearRC(owner);
    EXPECT_EQ(dfLoadAdaptedModel(owner, spot, adapt, c.count, c.tasks, 0), DF_RC_FAILED);
    EXPECT_NE(owner.text().find(c.text), std::string::npos) << owner.text();
  }
}

}  // namespace
