/*
 * Runs the adapt-enroll element in a real task while table entries stand in for the model work, so
 * tests can compare the exact sequence of events. SetUp installs the elements and both fake
 * tables, build() configures a task and binds onEvent to the handlers, and each feed() pushes one
 * recording through. The handlers write into globals shared by the tests, most of which SetUp
 * resets. Anything a test wants to change in the task data or thresholds must be set before
 * build(), which reads them once.
 */
#pragma once
// adapt-enroll in a task: channel "in" -> audio-chunk -> adapt-enroll, one recording per run,
// with its handlers recorded. The model calls (adaptation, output models, combination) are
// faked; the enrollment calls and checks are the library's.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/library/wwe_adapt_glue_api.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/frontend/tests/ElementTesting.h"

namespace adapt_enroll_testing {

using namespace wwe::element::testing;
using wwe::adapt::testing::TaskDataParts;
using wwe::testing::Graph;
using wwe::testing::Task;

// What the handlers saw, in order: "<event>" or "fail:<reason>:<guidance>".
inline std::vector<std::string> g_events;
inline int g_passAnswer = 0;
// SetUp leaves this alone, so a test that checks it sets it to -1 first.
inline int32_t g_countInPass = -1;

// A failed or null read gives the return code in angle brackets instead of text, so it shows up as
// a mismatch in the recorded event.
inline std::string textSetting(DataFlow* root, const char* key) {
  void* text = nullptr;
  if (dfGetRcPtr(root, key, &text) != 0 || text == nullptr) return "<" + std::to_string(dfRC(root)) + ">";
  return static_cast<const char*>(text);
}

// Called first in every handler, to read results while an event fires.
inline std::function<void(DataFlow* root, const std::string& event)> g_probe;

// The event name arrives through data, bound in build(). The probe runs before the event is
// recorded, so g_events does not yet hold the current one.
inline int onEvent(DataFlow* root, const char* key, void* data) {
  const std::string name = static_cast<const char*>(data);
  if (g_probe) g_probe(root, name);
  if (name == "fail") {
    g_events.push_back("fail:" + textSetting(root, "enroll.reason") + ":" + textSetting(root, "enroll.reason-guidance"));
    return 0;
  }
  if (name == "progress") {
    // Stays -1 if the read fails, which would be recorded as "progress:-1".
    double percent = -1;
    dfGetDouble(root, "enroll.percent-done", &percent);
    g_events.push_back("progress:" + std::to_string(static_cast<int>(percent)));
    return 0;
  }
  g_events.push_back(name);
  (void)key;
  if (name == "pass") {
    // Read before the answer is returned, so the count includes the recording being decided: with
    // one kept earlier it is 2 here, and 1 again after a skip answer.
    dfGetInt(root, "enroll.enrollment-count", &g_countInPass);
    return g_passAnswer;
  }
  return 0;
}

// Fake model calls: adaptation reports 50 % through the progress callback.
inline int g_adaptCalls = 0;
// Filled by position, so the order must follow the struct. The last entry stays empty; a test that
// needs it copies the table and sets its own.
inline const AdaptEnrollCalls kFakeModels = {
    [](AdaptObject* adapt, const char*, const char*, int32_t, double) {
      ++g_adaptCalls;
      for (uint16_t k = 0; k < adapt->callbackCount; ++k) {
        const AdaptCallback& c = adapt->callbacks[k];
        if (c.id != ADAPT_CALLBACK_PROGRESS) continue;
        AdaptProgress progress{0, 50};
        // A callback that returns 0 stops the adaptation with code 36; otherwise the 50 passed
        // here comes out as "progress:50".
        if (c.function(c.context, &progress) == 0) return 36;
      }
      return 0;
    },
    [](AdaptObject* adapt, const char*, const char*, void** model) {
      *model = nullptr;
      adaptError(adapt, "not yet adapted");
      return 13;
    },
    [](AdaptObject*, void*) { return 0; },
    {}};

// The glue's calls: users saved by the library, combination not available in these tests.
inline const DfAdaptApi kGlue = [] {
  DfAdaptApi api{};
  api.create = Adapt_create;
  api.destroy = Adapt_destroy;
  for (auto& convert : api.convertTaskData) convert = [](AdaptObject*, const void*) -> void* { return nullptr; };
  api.userSaveIntoObject = [](AdaptObject* a, const char* task, const char* user, void** saved) {
    return Adapt_userSaveIntoObject(a, task, user, reinterpret_cast<AdaptUsers**>(saved));
  };
  api.userObjectDestroy = [](void* saved) {
    const Cntr_Def* def = nullptr;
    // The object's contents are released through its definition first, because the memFree below
    // gives up the block that refers to them.
    if (saved != nullptr && Cntr_DefFind(nullptr, "adapt/adaptUser6", &def) == 0) Cntr_Free(nullptr, def, saved);
    memFree(saved);
  };
  api.modelCombine = [](AdaptObject* a, const char* const*, const char**, uint32_t, DfAdaptedModel** model) {
    *model = nullptr;
    // This text and the code 1 appear in the run's error message, which tests compare word for
    // word.
    adaptError(a, "combination faked out");
    return 1;
  };
  api.modelDestroy = [](DfAdaptedModel*) { return 0; };
  api.firstTaskKind = [](const AdaptObject*) { return 1; };
  api.lastError = [](const AdaptObject* a) -> const char* { return a != nullptr ? a->lastError : nullptr; };
  return api;
}();

// Each name is both the setting's suffix in build() and the data handed to onEvent; as literals
// they outlive every task.
inline const char* const kHandlers[] = {"fail", "pass", "progress", "next", "done", "enrolled", "adapted", "pause", "resume"};

class AdaptEnrollFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    ASSERT_EQ(wweAdaptElementsInstall(), 0);
    ASSERT_EQ(dfRegisterAll(), 0);
    dfInstallAdaptApi(&kGlue);
    adaptEnrollSetCalls(&kFakeModels);
    g_events.clear();
    g_passAnswer = 0;
    g_adaptCalls = 0;
  }
  void TearDown() override {
    // A probe may capture a test's local variables by reference, so it must not outlast the test.
    g_probe = nullptr;
    // A test may have installed a table on its own stack, so that pointer is dropped here.
    adaptEnrollSetCalls(nullptr);
    adaptInstallGlue();
  }

  // A spotting bin saved as a model stream (a plain copy stage stands in for the spotter).
  static ByteStream* spotModel() {
    Task spot;
    EXPECT_EQ(wwe::testing::configure(spot, wwe::testing::copies(1)), 0);
    // The caller receives one reference and must release it, as build() does.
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
    ASSERT_EQ(dfSetDouble(task, "chunk.max-chunk-time", maxChunkTime), 0);
    // Defaults only: a test that already supplied 12 thresholds keeps its own. The pairs run from
    // 1/16 to 12/16.
    if (parts.data.thresholdCount < 12) {
      // One threshold per check, as the element reads them all.
      parts.numerators = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      parts.denominators.assign(12, 16);
      parts.data.thresholdCount = 12;
      // Taken after the vectors are filled, since filling them can move their storage.
      parts.data.numerators = parts.numerators.data();
      parts.data.denominators = parts.denominators.data();
    }
    ASSERT_EQ(dfSetObject(task, "enroll.config", wrap("adapt/taskDataTrig11", parts.heapCopy())), 0) << task.text();
    ByteStream* model = spotModel();
    ASSERT_EQ(dfSetRcPtr(task, "enroll.spot-model", model), 0) << task.text();
    rcRelease(model);
    ASSERT_EQ(dfSetDouble(task, "enroll.accuracy", 0.5), 0);
    ASSERT_EQ(dfSetDouble(task, "enroll.audio-quality-threshold", audioQualityThreshold), 0);
    // Starting values; a test can set these two again after build().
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
    // Clears the code the previous run left, such as 43 at the end of its stream. Empty samples
    // give a zero-length stream, which tests use to finish enrollment once the user is cleared.
    dfClearRC(task);
    bytes = bytesOf(samples);
    ByteStream* stream = wweStreamFromMemory(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in", stream), 0) << task.text();
    return dfRun(task);
  }

  static std::vector<int16_t> tone(size_t count, double amplitude) {
    std::vector<int16_t> samples(count);
    for (size_t k = 0; k < count; ++k) {
      // The second factor swings between 0.2 and 1.0, so samples stay within the amplitude, which
      // must itself fit 16 bits. At 16 kHz the tone is about 178 Hz and its loudness repeats
      // roughly every 0.36 s.
      samples[k] = static_cast<int16_t>(amplitude * std::sin(k * 0.07) * (0.6 + 0.4 * std::sin(k * 0.0011)));
    }
    return samples;
  }

  // Searches from the newest event back; empty when nothing has failed.
  static std::string lastFail() {
    for (auto it = g_events.rbegin(); it != g_events.rend(); ++it) {
      if (it->rfind("fail:", 0) == 0) return *it;
    }
    return "";
  }

  TaskDataParts parts;
  double audioQualityThreshold = 0.5;
  double maxChunkTime = 4.0;
  // Static so the audio outlives feed(); the next feed() overwrites it.
  static inline std::string bytes;
};

}  // namespace adapt_enroll_testing
