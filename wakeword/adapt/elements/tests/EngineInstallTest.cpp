// A program that installs the engine with wweEngineInstall, as the voice thread and the model
// tool do, knows every element type and stored PQ model a model file may hold. Each case runs
// in its own process under ctest, so nothing else has been installed before it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/elements/wwe_engine.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/tests/NetTesting.h"

namespace {

using velmora::quillwren::testing::TempDir;
using wwe::testing::Graph;
using wwe::testing::Owned;

constexpr const char* kElementTypes[] = {
    "acmodel-cdnn",        "adapt-enroll",         "audio-chunk",         "audiofilter-debug",
    "chan-dup",            "chancopy-test",        "config-select",       "constant-vector",
    "convert-embed",       "dataflow-bin",         "decoder-spotter",     "error-init",
    "featfilter-context",  "feature-fbank",        "feature-imfccdd",     "feature-pmvdr",
    "history-buffer",      "pointwise1-add",       "pointwise1-ave",      "pointwise1-entropy",
    "pointwise1-lpf",      "pointwise1-meansub",   "pointwise1-sqrt",     "pointwise1-square",
    "pointwise1shift-log", "pointwise2-add",       "pointwise2-mul",      "psd-magphase",
    "psdfilter-mel",       "psdmag-denoise",       "spotaudio-segment",   "spotenergy-add",
    "spotenergy-epq",      "spotfilter-adapt",     "spotfilter-callback", "spotfilter-dynthresh",
    "spotfilter-epq",      "spotfilter-nnpq",      "spotfilter-overlap",  "spotfilter-print",
    "spotfilter-svscore",  "spotfilter2-time",     "spotprobfilter-nnpq", "switch-dmx",
    "switch-merge",        "switch-mux",           "synth-psd",           "transform-cdnn",
    "transform-cepstrum",  "vad1-energy",          "vad-efsdet",          "vecscalar-shift",
    "window-sliding"};
static_assert(sizeof kElementTypes / sizeof kElementTypes[0] == 53);

std::set<std::string> registeredTypes() {
  DataFlow* probe = nullptr;
  EXPECT_EQ(dfElementNew(nullptr, "dataflow-bin", "probe", &probe), 0);
  Owned<DataFlow> held(probe);
  size_t count = 0;
  const char** names = nullptr;
  EXPECT_EQ(dfQuery(probe, DF_QUERY_TYPES, &count, &names), 0);
  std::set<std::string> types(names, names + count);
  rcRelease(names);
  return types;
}

// A stored version-1 PQ model of one phrase over the spot's three signal values (the oldest
// form a model file may hold; the filter upgrades it to version 3 as it is set).
CntrObject* versionOnePqModel() {
  using wwe::dnn::testing::heap;
  auto* m = wwe::dnn::newStruct<NnpqPqiC1>();
  std::vector<int8_t> weights(8, 0);
  weights[7] = 127;
  m->nets = wwe::dnn::testing::makeC({4, 2}, {0x83, 0x01}, {512, 512}, weights);
  m->netCount = 1;
  m->period = 10240;
  m->normCount = 3;
  m->scales = heap(std::vector<int16_t>{1, 1, 1});
  m->offsets = heap(std::vector<uint16_t>{0, 0, 0});
  m->featureCount = 3;
  m->flags[NNPQ_FLAG_SNR] = m->flags[NNPQ_FLAG_SIGNAL_ENERGY] = m->flags[NNPQ_FLAG_NOISE_ENERGY] = 1;
  const Cntr_Def* def = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, "nnpq/pqiC1", &def), 0);
  return def != nullptr ? Cntr_ObjCreate(nullptr, def, m) : nullptr;
}

TEST(EngineInstall, RegistersEveryElementTypeAndThePqModelVersions) {
  ASSERT_EQ(wweEngineInstall(), 0);
  ASSERT_EQ(wweEngineInstall(), 0);
  WweSession session = nullptr;
  ASSERT_EQ(wweNew(&session, WWE_VERSION), WWE_RC_OK);
  wweRelease(session);
  const std::set<std::string> types = registeredTypes();
  EXPECT_EQ(types.size(), 53u);
  for (const char* type : kElementTypes) EXPECT_EQ(types.count(type), 1u) << type;
  for (const char* stored : {"nnpq/pqiC1", "nnpq/pqiC2", "nnpq/pqiC3"}) {
    const Cntr_Def* def = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, stored, &def), 0) << stored;
    EXPECT_NE(def, nullptr) << stored;
  }
}

TEST(EngineInstall, ASessionLoadsAModelHoldingOneElementOfEachType) {
  ASSERT_EQ(wweEngineInstall(), 0);
  // Creating a session registers the types installed so far, as on the voice thread.
  WweSession session = nullptr;
  ASSERT_EQ(wweNew(&session, WWE_VERSION), WWE_RC_OK);
  const struct Held {
    WweSession session;
    ~Held() { wweRelease(session); }
  } held{session};
  TempDir dir;
  const std::string path = dir.file("all-types.wwe");
  {
    DataFlow* task = nullptr;
    ASSERT_EQ(dfElementNew(nullptr, "dataflow-bin", "task", &task), 0);
    Owned<DataFlow> owned(task);
    Graph graph;
    int index = 0;
    std::string names[53];
    for (const char* type : kElementTypes) {
      names[index] = "e" + std::to_string(index);
      graph.element(type, names[index].c_str());
      ++index;
    }
    ASSERT_EQ(wwe::testing::configure(task, graph), 0) << dfErrorDetail(task);
    // The integer PQ filter holds a stored model, so the file holds the PQ container too.
    DataFlow* filter = nullptr;
    for (int k = 0; k < 53; ++k) {
      if (std::string(kElementTypes[k]) == "spotprobfilter-nnpq") ASSERT_EQ(dfFind(task, names[k].c_str(), &filter), 0);
    }
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(dfSetObject(filter, "config", versionOnePqModel()), 0) << dfErrorDetail(filter);
    CntrObject* stored = nullptr;
    ASSERT_EQ(dfGetObject(filter, "config", &stored), 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->def->name, "nnpq/pqiC3");
    Owned<ByteStream> out(wweStreamFromFileName(path.c_str(), "w"));
    ASSERT_EQ(dfSave(task, DF_SAVE_MODEL, out), 0) << dfErrorDetail(task);
    ASSERT_EQ(wweStreamClose(out), 0);
  }
  EXPECT_EQ(wweLoad(session, wweStreamFromFileName(path.c_str(), "r")), WWE_RC_OK) << wweErrorDetail(session);
}

}  // namespace
