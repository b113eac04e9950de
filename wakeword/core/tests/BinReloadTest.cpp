// An element that reloads the model of its own tree while the tree runs (as an adapting spotter
// writes its adapted model into its bin): the run goes on, the tree initialised again between
// steps, and nothing that went in is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"

namespace {

using wwe::testing::Owned;
using wwe::testing::Task;

std::atomic<int> g_inits{0};
std::atomic<int> g_reloadsLeft{0};  // pushes that still mark the tree as needing init

int reloadInit(DataFlow* e) {
  ++g_inits;
  int rc = dfPortSetup(e, DF_INPUT, "chan:0", 2, 1, 160);
  if (rc == 0) rc = dfPortSetup(e, DF_OUTPUT, "chan:1", 2, 1, 160);
  return rc;
}

// Copies what it can and, while reloads are left, requires the tree's initialisation from
// inside its push; then reads a runtime setting of its bin, as saving the bin does (a read that
// initialises a tree needing it, which must not happen under a running push).
int reloadPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  const size_t n = std::min(in->available, out->available);
  if (n == 0) return 0;
  if (g_reloadsLeft > 0) {
    --g_reloadsLeft;
    dfRequireInit(e);
    int32_t value = 0;
    if (int rc = dfGetInt(dfRoot(e), "probe-value", &value); rc != 0) return rc;
  }
  std::memcpy(out->data, in->data, n * 2);
  in->done = n;
  out->done = n;
  return 0;
}

void registerReload() {
  static const bool done = [] {
    wwe::testing::registerEngineTestTypes();
    static const DataFlowSettingEntry kNone[] = {{-1, nullptr}};
    EXPECT_EQ(dfRegister(20, "test-reload", "test-reload", "t1rld", 1, kNone, nullptr, nullptr, reloadInit,
                         reloadPush, nullptr),
              0);
    return true;
  }();
  (void)done;
}

TEST(BinReload, ARunGoesOnAfterAnElementReloadsItsTree) {
  registerReload();
  const std::string audio = wwe::testing::testAudio(16000 + 37);
  for (int reloads : {0, 1, 3}) {
    SCOPED_TRACE(reloads);
    Task task;
    const auto graph = wwe::testing::pipeline({{"test-copy", "a"}, {"test-reload", "r"}, {"test-copy", "b"}})
                           .map("probe-value", "runtime-int32", {});
    ASSERT_EQ(wwe::testing::configure(task, graph), 0) << task.text();
    ASSERT_EQ(dfSetInt(task, "probe-value", 7), 0) << task.text();
    g_inits = 0;
    g_reloadsLeft = reloads;
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 26));
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                                 wweStreamFromMemory(const_cast<char*>(audio.data()), audio.size(), 0)),
              0);
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    EXPECT_EQ(g_inits, 1 + reloads);
    EXPECT_TRUE(wwe::testing::drainStream(out) == audio);
  }
}

}  // namespace
