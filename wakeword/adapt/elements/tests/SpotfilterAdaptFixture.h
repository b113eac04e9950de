#pragma once
// spotfilter-adapt "ca" in a task beside the feature-frame buffer "frb" and the audio buffer
// "arb" it reads. Continuous adaptation and the pipeline update are faked: every spot changes
// the data and goes to one of two users ("user1/ca", "user2/ca", alternating), kept as
// continuous-adaptation users in the task's real user list, so that saving and loading users
// is the library's own. The model adaptation takes `g_adaptSteps` progress reports a
// millisecond apart and stops when the progress callback says so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wakeword/adapt/elements/tests/AdaptEnrollFixture.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace spotfilter_adapt_testing {

using namespace wwe::element::testing;
using wwe::adapt::testing::TaskDataParts;
using wwe::testing::Graph;
using wwe::testing::Task;

constexpr uint32_t kDim = 4;             // feature values per frame
constexpr uint32_t kSamplesPerFrame = 160;
constexpr uint32_t kChunkFrames = 10;    // the buffers' max-chunk, in frames

// --- fake continuous adaptation ----------------------------------------------------------

inline std::atomic<int> g_accumulates{0}, g_adapts{0}, g_aborted{0}, g_decides{0}, g_caLoads{0};
inline std::atomic<int> g_adaptSteps{2};
inline std::atomic<bool> g_holdAdaptation{false};  // the adaptation waits while set
inline std::mutex g_scopeMutex;
inline std::vector<int> g_scopes;  // pipeline updates in order
inline std::vector<std::string> g_events;
inline std::map<std::string, std::vector<int32_t>> g_recordings;  // the faked spots' IDs by user

inline char* heapText(const std::string& text) {
  auto* copy = static_cast<char*>(memAlloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

inline AdaptTask* caTask(AdaptObject* adapt) {
  int32_t index = -1, type = 0;
  if (adaptTaskFind(adapt, "ca0", &index, &type) != 0 || index < 0) return nullptr;
  return adapt->tasks[index].task;
}

inline std::vector<std::string> caUsers(AdaptObject* adapt) {
  std::vector<std::string> names;
  AdaptTask* task = caTask(adapt);
  if (task == nullptr || task->userLists == nullptr) return names;
  const AdaptTriggerUserList& list = task->userLists[0];
  for (uint32_t k = 0; k < list.slotCount; ++k) {
    if (list.slots[k].used == 2 && list.slots[k].name != nullptr) names.emplace_back(list.slots[k].name);
  }
  return names;
}

// A continuous-adaptation user named `name` in the task (added when missing); its index among them.
inline int32_t addCaUser(AdaptObject* adapt, const std::string& name) {
  const std::vector<std::string> before = caUsers(adapt);
  for (size_t k = 0; k < before.size(); ++k) {
    if (before[k] == name) return static_cast<int32_t>(k);
  }
  AdaptTask* task = caTask(adapt);
  int32_t slot = -1;
  if (task == nullptr || triggerUserAdd(adapt, task, &task->userLists[0], name.c_str(), 2, 0, &slot) != 0) return -1;
  return static_cast<int32_t>(before.size());
}

inline AdaptContAdaptDecide* emptyDecide() {
  auto* d = static_cast<AdaptContAdaptDecide*>(memAlloc(sizeof(AdaptContAdaptDecide)));
  std::memset(d, 0, sizeof *d);
  return d;
}

inline const SpotfilterAdaptCalls kFakeCa = {
    [](AdaptObject* adapt, const char*, const char*, int32_t, int32_t, int32_t, const ResultSeglist* alignment,
       const CntrWave* wave, int32_t* status, int32_t* cluster, int32_t* changed) {
      const int n = g_accumulates++;
      if (alignment == nullptr || wave == nullptr || wave->sampleCount == 0) return 3;
      const char* user = n % 2 == 0 ? "user1/ca" : "user2/ca";
      *cluster = addCaUser(adapt, user);
      g_recordings[user].push_back(n);  // the library numbers spots given ID -1 in arrival order
      *status = 1;
      *changed = 1;
      return 0;
    },
    [](int32_t, int32_t, uint32_t frames, uint32_t dimension, const int16_t* const* rows, const DataFlowDecoderResult*,
       const AdaptContAdaptDecide*, int32_t, int32_t* count, int32_t** scores, char*** names, int32_t* decision) {
      ++g_decides;
      if (frames == 0 || dimension != kDim || rows == nullptr || rows[frames - 1] == nullptr) return 3;
      *count = 1;
      *scores = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
      (*scores)[0] = 700;
      *names = static_cast<char**>(memAlloc(sizeof(char*)));
      (*names)[0] = heapText("user1/ca");
      *decision = 1;
      return 0;
    },
    [](AdaptObject* adapt, const char*, int32_t* count, char*** names, uint32_t** recordingCounts,
       int32_t*** recordingIds) {
      const std::vector<std::string> users = caUsers(adapt);
      *count = static_cast<int32_t>(users.size());
      *names = static_cast<char**>(memAlloc(sizeof(char*) * (users.size() + 1)));
      for (size_t k = 0; k < users.size(); ++k) (*names)[k] = heapText(users[k]);
      if (recordingCounts != nullptr && recordingIds != nullptr) {
        *recordingCounts = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * (users.size() + 1)));
        *recordingIds = static_cast<int32_t**>(memAlloc(sizeof(int32_t*) * (users.size() + 1)));
        for (size_t k = 0; k < users.size(); ++k) {
          const std::vector<int32_t>& ids = g_recordings[users[k]];
          (*recordingCounts)[k] = static_cast<uint32_t>(ids.size());
          (*recordingIds)[k] = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * (ids.size() + 1)));
          std::copy(ids.begin(), ids.end(), (*recordingIds)[k]);
        }
      }
      return 0;
    },
    [](AdaptObject* adapt, const char*, AdaptContAdapt** data) {
      const Cntr_Def* def = nullptr;
      AdaptTask* task = caTask(adapt);
      if (task == nullptr || task->contAdapt == nullptr || Cntr_DefFind(nullptr, "adapt/adaptContAdapt2", &def) != 0) {
        return 4;
      }
      *data = static_cast<AdaptContAdapt*>(Cntr_Clone(nullptr, def, task->contAdapt));
      return *data != nullptr ? 0 : 3;
    },
    [](AdaptObject*, const char*, const AdaptContAdapt* data) {
      ++g_caLoads;
      return data != nullptr && data->paramCount == 1 ? 0 : 3;
    },
    [](AdaptObject* adapt, const char*, const char* user, int32_t mode, double value) {
      if (user != nullptr || mode != -1 || value != 1.0) return 3;
      ++g_adapts;
      const AdaptCallback* progress = nullptr;
      for (uint16_t k = 0; k < adapt->callbackCount; ++k) {
        if (adapt->callbacks[k].id == ADAPT_CALLBACK_PROGRESS) progress = &adapt->callbacks[k];
      }
      for (int step = 0; step < g_adaptSteps || g_holdAdaptation; ++step) {
        AdaptProgress report{0, static_cast<uint16_t>(step % 100)};
        if (progress != nullptr && progress->function(progress->context, &report) == 0) {
          ++g_aborted;
          return 36;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 0;
    },
    [](DataFlow*, DataFlow* bin, AdaptObject*, uint32_t count, const char* const* tasks, int scope) {
      if (count != 1 || std::strcmp(tasks[0], "ca0") != 0) return 3;
      {
        std::lock_guard<std::mutex> lock(g_scopeMutex);
        g_scopes.push_back(scope);
      }
      return dfSetObject(bin, "ca.decide", wrap("adapt/adaptContAdaptDecide2", emptyDecide()));
    }};

inline int onCaEvent(DataFlow*, const char*, void* data) {
  g_events.emplace_back(static_cast<const char*>(data));
  return 0;
}

// Task data of a continuous-adaptation task: the test task plus CA data with its parameters.
class CaTaskData {
 public:
  CaTaskData() {
    params.maxNumUsers = 10;
    params.snrThreshold = 0;
    ca.nameLength = static_cast<uint16_t>(std::strlen(kName) + 1);
    ca.name = const_cast<char*>(kName);
    ca.paramCount = 1;
    ca.params = &params;
    pointIds = {1, 2, 3, 4, 5};
    ca.pointCount = static_cast<uint16_t>(pointIds.size());
    ca.pointIds = pointIds.data();
    ca.pointParamA = pointIds.data();
    ca.pointWords = pointIds.data();
    ca.pointThird = pointIds.data();
    parts.data.contAdaptCount = 1;
    parts.data.contAdapt = &ca;
    // Search values up to 6, the speaker-verification threshold "threshold" is written to.
    parts.searchParams = {-64, -32, 6400, 40, 0, 0, 4096};
    parts.data.searchParamCount = 7;
    parts.data.searchParams = parts.searchParams.data();
  }
  CntrObject* object() const { return wrap("adapt/taskDataTrig11", parts.heapCopy()); }

  static constexpr const char* kName = "user/ca";
  TaskDataParts parts;
  AdaptContAdaptParams params{};
  AdaptContAdapt ca{};
  std::vector<int16_t> pointIds;
};

class SpotfilterAdaptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    ASSERT_EQ(wweAdaptElementsInstall(), 0);
    ASSERT_EQ(dfRegisterAll(), 0);
    // The glue's users are saved by the library (the model combination is faked below it).
    dfInstallAdaptApi(&adapt_enroll_testing::kGlue);
    spotfilterAdaptSetCalls(&kFakeCa);
    g_accumulates = g_adapts = g_aborted = g_decides = g_caLoads = 0;
    g_adaptSteps = 2;
    g_holdAdaptation = false;
    g_scopes.clear();
    g_events.clear();
    g_recordings.clear();
  }
  void TearDown() override {
    g_holdAdaptation = false;
    spotfilterAdaptSetCalls(nullptr);
    dfInstallAdaptApi(nullptr);
  }

 public:
  struct Options {
    int32_t threaded = 0;
    std::string fileName;
    int32_t frameBuffer = 1000;    // frames ".frb" keeps
    int32_t audioBuffer = 200000;  // samples ".arb" keeps
    bool threshold = true;
  };

  // Configures, initialises and starts the run of `task`.
  void build(Task& task, const Options& o) {
    const Graph graph = Graph()
                            .element("history-buffer", "frb")
                            .element("history-buffer", "arb")
                            .element("spotfilter-adapt", "ca");
    ASSERT_EQ(wwe::testing::configure(task, graph), 0) << task.text();
    ASSERT_EQ(dfSetInt(task, "frb.buffer-size", o.frameBuffer), 0);
    ASSERT_EQ(dfSetInt(task, "frb.element-size", 2 * kDim), 0);
    ASSERT_EQ(dfSetInt(task, "frb.max-chunk", kChunkFrames), 0);
    ASSERT_EQ(dfSetInt(task, "arb.buffer-size", o.audioBuffer), 0);
    ASSERT_EQ(dfSetInt(task, "arb.element-size", 2), 0);
    ASSERT_EQ(dfSetInt(task, "arb.max-chunk", kChunkFrames * kSamplesPerFrame), 0);
    ASSERT_EQ(dfSetString(task, "ca.bin-name", "."), 0) << task.text();
    ASSERT_EQ(dfSetObject(task, "ca.config", data.object()), 0) << task.text();
    if (o.threshold) ASSERT_EQ(dfSetDouble(task, "ca.threshold", 0.5), 0) << task.text();
    ASSERT_EQ(dfSetInt(task, "ca.threaded", o.threaded), 0) << task.text();
    if (!o.fileName.empty()) ASSERT_EQ(dfSetString(task, "ca.file-name", o.fileName.c_str()), 0);
    for (const char* h : {"adapted", "new-user"}) {
      const std::string key = std::string("ca.") + h;
      ASSERT_EQ(dfSetHandler(task, key.c_str(), dfCallbackNew(onCaEvent, nullptr, const_cast<char*>(h))), 0);
    }
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
    ASSERT_EQ(dfStateChange(task, DF_STATE_RUN_START), 0) << task.text();
  }

  // Pushes `frames` feature frames into ".frb" and their audio into ".arb", a chunk at a time
  // (a ring never holds less than its max-chunk).
  static void feed(Task& task, uint32_t frames) {
    for (uint32_t done = 0; done < frames; done += kChunkFrames) {
      const uint32_t n = std::min(kChunkFrames, frames - done);
      std::vector<int16_t> features(static_cast<size_t>(n) * kDim, 7), audio(n * kSamplesPerFrame, 3);
      pushInto(task.find("frb"), features.data(), n, 2 * kDim);
      pushInto(task.find("arb"), audio.data(), audio.size(), 2);
    }
  }
  static void pushInto(DataFlow* buffer, const void* data, size_t count, size_t size) {
    std::vector<char> out(count * size);
    DataFlowPort in[1] = {}, outPort[1] = {};
    in[0].data = const_cast<void*>(data);
    in[0].available = count;
    outPort[0].data = out.data();
    outPort[0].available = count;
    ASSERT_EQ(buffer->type->push(buffer, in, outPort), 0) << dfErrorDetail(buffer);
  }

  // A spot of phrase "hello" over absolute frames 110-119 with one phone; the push's outcome.
  static wwsearch::testing::PushOutcome spot(Task& task, DataFlowDecoderResult** kept = nullptr) {
    auto* r = static_cast<DataFlowDecoderResult*>(rcRetain(wwsearch::testing::spotResult({"hello"}, 0)));
    r->phone = resultSeglistClone(r->word);
    r->verification = 0.25;
    r->phrase->SNR = 12.0f;
    const wwsearch::testing::PushOutcome outcome = wwsearch::testing::pushResult(task.find("ca"), r);
    if (kept != nullptr) *kept = static_cast<DataFlowDecoderResult*>(rcRetain(r));
    rcRelease(r);
    return outcome;
  }

  static int32_t userCount(Task& task) {
    int32_t count = -1;
    EXPECT_EQ(dfGetInt(task, "ca.user-count", &count), 0) << task.text();
    return count;
  }

  static std::vector<int> scopes() {
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    return g_scopes;
  }

  // Feeds a frame at a time (each one lets the ".frb" callback finish a completed adaptation)
  // until `done` holds; false after 10 s.
  template <typename Done>
  static bool feedUntil(Task& task, Done done) {
    for (int k = 0; k < 10000; ++k) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      feed(task, 1);
    }
    return done();
  }

  CaTaskData data;
};

}  // namespace spotfilter_adapt_testing
