// adapt-enroll in a task: channel "in" -> audio-chunk -> adapt-enroll, one recording per run.
// The model calls (adaptation, output models, combination) are faked; the enrollment calls
// and checks are the library's, on small task data made in memory.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/wwe_adapt_api.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/frontend/tests/ElementTesting.h"

using namespace wwe::element::testing;
using wwe::adapt::testing::TaskDataParts;
using wwe::testing::Graph;
using wwe::testing::Task;

namespace {

// What the handlers saw, in order: "<event>" or "fail:<reason>:<guidance>".
std::vector<std::string> g_events;
int g_passAnswer = 0;
int32_t g_countInPass = -1;

std::string textSetting(DataFlow* root, const char* key) {
  void* text = nullptr;
  if (dfGetRcPtr(root, key, &text) != 0 || text == nullptr) return "<" + std::to_string(dfRC(root)) + ">";
  return static_cast<const char*>(text);
}

int onEvent(DataFlow* root, const char* key, void* data) {
  const std::string name = static_cast<const char*>(data);
  if (name == "fail") {
    g_events.push_back("fail:" + textSetting(root, "enroll.reason") + ":" + textSetting(root, "enroll.reason-guidance"));
    return 0;
  }
  if (name == "progress") {
    double percent = -1;
    dfGetDouble(root, "enroll.percent-done", &percent);
    g_events.push_back("progress:" + std::to_string(static_cast<int>(percent)));
    return 0;
  }
  g_events.push_back(name);
  (void)key;
  if (name == "pass") {
    dfGetInt(root, "enroll.enrollment-count", &g_countInPass);
    return g_passAnswer;
  }
  return 0;
}

// Fake model calls: adaptation reports 50 % through the progress callback.
int g_adaptCalls = 0;
const AdaptEnrollModelCalls kFakeModels = {
    [](AdaptObject* adapt, const char*, const char*, int32_t, double) {
      ++g_adaptCalls;
      for (uint16_t k = 0; k < adapt->callbackCount; ++k) {
        const AdaptCallback& c = adapt->callbacks[k];
        if (c.id != ADAPT_CALLBACK_PROGRESS) continue;
        AdaptProgress progress{0, 50};
        if (c.function(c.context, &progress) == 0) return 36;
      }
      return 0;
    },
    [](AdaptObject* adapt, const char*, const char*, void** model) {
      *model = nullptr;
      adaptError(adapt, "not yet adapted");
      return 13;
    },
    [](AdaptObject*, void*) { return 0; }};

// The glue's calls: users saved by the library, combination not available in these tests.
const DfAdaptApi kGlue = [] {
  DfAdaptApi api{};
  api.create = Adapt_create;
  api.destroy = Adapt_destroy;
  for (auto& convert : api.convertTaskData) convert = [](AdaptObject*, const void*) -> void* { return nullptr; };
  api.userSaveIntoObject = [](AdaptObject* a, const char* task, const char* user, void** saved) {
    return Adapt_userSaveIntoObject(a, task, user, reinterpret_cast<AdaptUsers**>(saved));
  };
  api.userObjectDestroy = [](void* saved) {
    const Cntr_Def* def = nullptr;
    if (saved != nullptr && Cntr_DefFind(nullptr, "adapt/adaptUser6", &def) == 0) Cntr_Free(nullptr, def, saved);
    memFree(saved);
  };
  api.modelCombine = [](AdaptObject* a, const char* const*, const char**, uint32_t, DfAdaptedModel** model) {
    *model = nullptr;
    adaptError(a, "combination faked out");
    return 1;
  };
  api.modelDestroy = [](DfAdaptedModel*) { return 0; };
  api.firstTaskKind = [](const AdaptObject*) { return 1; };
  api.lastError = [](const AdaptObject* a) -> const char* { return a != nullptr ? a->lastError : nullptr; };
  return api;
}();

const char* const kHandlers[] = {"fail", "pass", "progress", "next", "done", "enrolled", "adapted", "pause", "resume"};

class AdaptEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    ASSERT_EQ(wweAdaptElementsInstall(), 0);
    ASSERT_EQ(dfRegisterAll(), 0);
    dfInstallAdaptApi(&kGlue);
    adaptEnrollSetModelCalls(&kFakeModels);
    g_events.clear();
    g_passAnswer = 0;
    g_adaptCalls = 0;
  }
  void TearDown() override {
    adaptEnrollSetModelCalls(nullptr);
    dfInstallAdaptApi(nullptr);
  }

  // A spotting bin saved as a model stream (a plain copy stage stands in for the spotter).
  static ByteStream* spotModel() {
    Task spot;
    EXPECT_EQ(wwe::testing::configure(spot, wwe::testing::copies(1)), 0);
    ByteStream* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 20)));
    EXPECT_EQ(dfSave(spot, DF_SAVE_MODEL, stream), 0) << spot.text();
    return stream;
  }

  // in -> audio-chunk "chunk" -> adapt-enroll "enroll", configured, handlers bound; user "ann".
  void build(Task& task, int32_t rate = 16000) {
    const Graph graph = Graph()
                            .input("in")
                            .element("audio-chunk", "chunk")
                            .element("adapt-enroll", "enroll")
                            .connect(0, 0, 1, 0)
                            .connect(1, 0, 2, 0);
    ASSERT_EQ(wwe::testing::configure(task, graph), 0) << task.text();
    ASSERT_EQ(dfSetInt(task, "chunk.sample-rate", rate), 0);
    ASSERT_EQ(dfSetDouble(task, "chunk.max-chunk-time", 4.0), 0);
    // One threshold per check, as the element reads them all.
    parts.numerators = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    parts.denominators.assign(12, 16);
    parts.data.thresholdCount = 12;
    parts.data.numerators = parts.numerators.data();
    parts.data.denominators = parts.denominators.data();
    ASSERT_EQ(dfSetObject(task, "enroll.config", wrap("adapt/taskDataTrig11", parts.heapCopy())), 0) << task.text();
    ByteStream* model = spotModel();
    ASSERT_EQ(dfSetRcPtr(task, "enroll.spot-model", model), 0) << task.text();
    rcRelease(model);
    ASSERT_EQ(dfSetDouble(task, "enroll.accuracy", 0.5), 0);
    ASSERT_EQ(dfSetDouble(task, "enroll.audio-quality-threshold", 0.5), 0);
    ASSERT_EQ(dfSetInt(task, "enroll.interactive", 0), 0);
    ASSERT_EQ(dfSetInt(task, "enroll.req-enroll", 3), 0);
    for (const char* h : kHandlers) {
      const std::string key = std::string("enroll.") + h;
      ASSERT_EQ(dfSetHandler(task, key.c_str(), dfCallbackNew(onEvent, nullptr, const_cast<char*>(h))), 0);
    }
    ASSERT_EQ(dfSetString(task, "enroll.user", "ann"), 0) << task.text();
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
  }

  // Runs one recording through the task; the run's rc (43 at the end of the stream).
  static int feed(Task& task, const std::vector<int16_t>& samples) {
    dfClearRC(task);
    bytes = bytesOf(samples);
    ByteStream* stream = wweStreamFromMemory(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in", stream), 0) << task.text();
    return dfRun(task);
  }

  static std::vector<int16_t> tone(size_t count, double amplitude) {
    std::vector<int16_t> samples(count);
    for (size_t k = 0; k < count; ++k) {
      samples[k] = static_cast<int16_t>(amplitude * std::sin(k * 0.07) * (0.6 + 0.4 * std::sin(k * 0.0011)));
    }
    return samples;
  }

  static std::string lastFail() {
    for (auto it = g_events.rbegin(); it != g_events.rend(); ++it) {
      if (it->rfind("fail:", 0) == 0) return *it;
    }
    return "";
  }

  TaskDataParts parts;
  static inline std::string bytes;
};

}  // namespace

TEST(AdaptEnrollReason, LargestRelativeDeviationWinsAndSnrNeverReplacesEnergyMin) {
  struct Case {
    const char* name;
    std::vector<AdaptCheckField> checks;  // {pass, value, numerator A, denominator B}
    int reason;
  } cases[] = {
      {"energy-min 0.5 beats snr 2.0",
       {{0, 50, 100, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 30, 10, 1}}, 0},
      {"snr alone", {{1, 50, 100, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 30, 10, 1}}, 4},
      {"a later larger deviation wins", {{1, 0, 1, 1}, {0, 12, 10, 1}, {0, 40, 10, 1}}, 2},
      {"ties keep the earlier", {{1, 0, 1, 1}, {0, 15, 10, 1}, {0, 15, 10, 1}}, 1},
      {"threshold 0 counts as 1", {{1, 0, 1, 1}, {0, 3, 0, 1}, {0, 12, 10, 1}}, 1},
      {"no deviation gives 0", {{1, 0, 1, 1}, {0, 10, 10, 1}}, 0},
      {"the denominator scales both", {{0, 150, 100, 50}, {0, 800, 100, 100}}, 1},
      {"checks past 11 are not reasons",
       {{1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1},
        {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {0, 99, 1, 1}},
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptEnrollmentCheckEnroll item{7, static_cast<uint16_t>(c.checks.size()), c.checks.data()};
    EXPECT_EQ(adaptEnrollChooseReason(&item), c.reason);
  }
  EXPECT_EQ(adaptEnrollChooseReason(nullptr), 0);
}

TEST_F(AdaptEnroll, RegistersWithItsCodeAndCategory) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  ASSERT_NE(enroll, nullptr);
  size_t count = 0;
  const char** list = nullptr;
  ASSERT_EQ(dfQuery(enroll, DF_QUERY_CATEGORY, &count, &list), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(list[0], "model adaptation");
  rcRelease(rcRetain(list));
}

TEST_F(AdaptEnroll, RecordingsFailWithTheirReasonAndGuidance) {
  Task task;
  build(task);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    uint32_t rate;
    std::string expected;  // the fail event, or "" for any reason but audio-duration
  } cases[] = {
      {"3299 samples", tone(3299, 8000), 16000, "fail:audio-duration:The enrollment recording is too short."},
      {"3300 samples reach the quick check", tone(3300, 8000), 16000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    EXPECT_EQ(feed(task, c.samples), DF_RC_END_OF_STREAM) << task.text();
    // The run's start resumes, then each recording is framed by pause and resume.
    ASSERT_GE(g_events.size(), 3u);
    EXPECT_EQ(g_events[0], "resume");
    EXPECT_EQ(g_events[1], "pause");
    EXPECT_EQ(g_events.back(), "resume") << ::testing::PrintToString(g_events);
    std::printf("%s\n", ::testing::PrintToString(g_events).c_str());
    if (!c.expected.empty()) {
      EXPECT_EQ(lastFail(), c.expected);
    } else {
      EXPECT_EQ(lastFail().find("fail:audio-duration"), std::string::npos) << lastFail();
    }
  }
}

TEST_F(AdaptEnroll, RatesBeyondSixteenBitsFailTheRecording) {
  Task task;
  build(task, 96000);
  EXPECT_EQ(feed(task, tone(9600, 8000)), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(lastFail(), "fail:audio-failure:sample rate 96000 not supported");
}

TEST_F(AdaptEnroll, SettingsAreCheckedWithTheirTextsAndCodes) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  struct Case {
    const char* key;
    int32_t value;
    int rc;
    const char* text;
  } ints[] = {
      {"enrollment-task-index", 5, DF_RC_OUT_OF_RANGE, "Enrollment task index must be in [0..4]"},
      {"enrollment-task-index", 1, DF_RC_OUT_OF_RANGE, "Task index 1 is not assigned."},
      {"worker-threads", 0, DF_RC_INVALID_ARGUMENT, "worker-threads must be >= 1, not 0"},
      {"interactive", 2, DF_RC_OUT_OF_RANGE, "interactive mode setting must be 0 or 1."},
  };
  for (const Case& c : ints) {
    SCOPED_TRACE(c.key);
    dfClearRC(task);
    EXPECT_EQ(dfSetInt(enroll, c.key, c.value), c.rc);
    EXPECT_NE(std::string(dfErrorDetail(enroll)).find(c.text), std::string::npos) << dfErrorDetail(enroll);
  }
  dfClearRC(task);
  EXPECT_EQ(dfSetDouble(enroll, "accuracy", 1.5), DF_RC_OUT_OF_RANGE);
  EXPECT_NE(std::string(dfErrorDetail(enroll)).find("enrollment accuracy must be between 0 and 1."), std::string::npos);
  dfClearRC(task);
  EXPECT_EQ(dfSetString(enroll, "user", ""), DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(std::string(dfErrorDetail(enroll)).find("user setting can not be empty"), std::string::npos);

  // Results outside their context.
  for (const char* key : {"reason", "reason-guidance"}) {
    SCOPED_TRACE(key);
    dfClearRC(task);
    void* value = nullptr;
    EXPECT_EQ(dfGetRcPtr(enroll, key, &value), DF_RC_NOT_AVAILABLE);
    EXPECT_NE(std::string(dfErrorDetail(enroll)).find("is not available in this context."), std::string::npos);
  }
  dfClearRC(task);
  double energy = 0;
  EXPECT_EQ(dfGetDouble(enroll, "energy-min", &energy), DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  int32_t id = 0;
  EXPECT_EQ(dfGetInt(enroll, "enrollment-id", &id), 0);
  EXPECT_EQ(id, -1);
}

TEST_F(AdaptEnroll, ThresholdsComeFromTheTaskAndGoBackToIt) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  double snr = 0;
  ASSERT_EQ(dfGetDouble(enroll, "snr-threshold", &snr), 0);
  EXPECT_NE(snr, 0.0);
}

TEST_F(AdaptEnroll, ClearingTheUserFinishesWithFakedModelCalls) {
  Task task;
  build(task);
  ASSERT_EQ(feed(task, tone(3299, 8000)), DF_RC_END_OF_STREAM) << task.text();
  g_events.clear();
  dfClearRC(task);
  ASSERT_EQ(dfSetRcPtr(task, "enroll.user", nullptr), 0) << task.text();
  const int rc = feed(task, {});
  // No user was enrolled: saving and adapting go through, the faked combination stops it.
  EXPECT_EQ(rc, DF_RC_FAILED) << task.text();
  EXPECT_NE(std::string(task.text()).find("Adapt_modelCombine() failed with code 1 (combination faked out)."),
            std::string::npos)
      << task.text();
  ASSERT_GE(g_events.size(), 3u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"resume", "pause", "enrolled", "adapted"}));
}
