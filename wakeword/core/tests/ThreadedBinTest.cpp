// Threaded bins: the same graph run threaded and unthreaded gives the same bytes, runs end
// the same way (also with "auto-flush" off, where a waiting caller must not wait for a worker
// that has nothing to do), worker failures reach the top-level text, and handlers inside a
// threaded bin run on its worker. Each test runs under a watchdog: a deadlock fails it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QW_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QW_LEAK_CHECK 1
#endif
#endif
#ifdef QW_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"

namespace {

using wwe::testing::Graph;
using wwe::testing::Owned;
using wwe::testing::Task;
using wwe::testing::configure;
using wwe::testing::copies;
using wwe::testing::copyAndSink;
using wwe::testing::drainStream;
using wwe::testing::pipeline;
using wwe::testing::testAudio;

constexpr int kWatchdogSeconds = 60;


Graph innerBin() { return pipeline({{"dataflow-bin", "inner"}}); }

// Where the worker sits: the top-level bin itself, or a bin inside it.
enum class Layout { PLAIN, THREADED_TOP, THREADED_INNER };

struct Setup {
  Layout layout;
  int chunk;      // max-chunk of the copies
  int oversize;   // buffer-oversize of the threaded bin
  int autoFlush;
};

struct Outcome {
  int rc;
  std::string output;
  std::string text;
};

Outcome runGraph(const Setup& s, const std::string& input) {
  Task task;
  DataFlow* threaded = nullptr;
  DataFlow* holder = task;
  if (s.layout == Layout::THREADED_INNER) {
    EXPECT_EQ(configure(task, innerBin()), 0);
    holder = task.find("inner");
    threaded = holder;
  } else if (s.layout == Layout::THREADED_TOP) {
    threaded = task;
  }
  EXPECT_EQ(configure(holder, copies(3)), 0) << task.text();
  for (const char* name : {"a", "b", "c"}) {
    DataFlow* e = nullptr;
    EXPECT_EQ(dfFind(holder, name, &e), 0);
    EXPECT_EQ(dfSetInt(e, "max-chunk", s.chunk), 0);
  }
  if (threaded != nullptr) {
    EXPECT_EQ(dfSetInt(threaded, "threaded", 1), 0) << task.text();
    EXPECT_EQ(dfSetInt(threaded, "buffer-oversize", s.oversize), 0) << task.text();
  }
  EXPECT_EQ(dfSetInt(task, "auto-flush", s.autoFlush), 0);
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 26));
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0)),
            0);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
  int rc = dfRun(task);
  return {rc, drainStream(out), task.text()};
}

template <typename Body>
void guarded(const char* what, Body body) {
  wwe::testing::withinSeconds(kWatchdogSeconds, what,
                              [](void* data) { (*static_cast<Body*>(data))(); }, &body);
}

TEST(ThreadedBin, GivesTheSameBytesAsTheUnthreadedGraph) {
  guarded("threaded copies", [] {
    const std::string audio = testAudio(4000 + 123, 7);
    for (int chunk : {1, 7, 160}) {
      Outcome plain = runGraph({Layout::PLAIN, chunk, 1, 1}, audio);
      ASSERT_EQ(plain.rc, DF_RC_END_OF_STREAM) << plain.text;
      ASSERT_TRUE(plain.output == audio);
      for (Layout layout : {Layout::THREADED_TOP, Layout::THREADED_INNER}) {
        for (int oversize : {1, 4}) {
          for (int autoFlush : {1, 0}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " oversize " + std::to_string(oversize) +
                         " auto-flush " + std::to_string(autoFlush) +
                         (layout == Layout::THREADED_TOP ? " top" : " inner"));
            Outcome threaded = runGraph({layout, chunk, oversize, autoFlush}, audio);
            EXPECT_EQ(threaded.rc, DF_RC_END_OF_STREAM) << threaded.text;
            if (autoFlush == 1) {
              // The flush passes through the worker synchronously: everything comes out.
              EXPECT_TRUE(threaded.output == plain.output)
                  << threaded.output.size() << " of " << plain.output.size() << " bytes";
            } else {
              // Without it a run ends once the worker has nothing it could start on; what
              // waits between the children comes out with the next run's input.
              EXPECT_TRUE(plain.output.compare(0, threaded.output.size(), threaded.output) == 0);
              EXPECT_GT(threaded.output.size(), 0u);
            }
          }
        }
      }
    }
  });
}

TEST(ThreadedBin, BlockByBlockRunsWithoutAutoFlushEndEachTimeWithoutWaitingForTheWorker) {
  // As the extra wake-word sessions run: one short run per 10 ms block, "auto-flush" off.
  guarded("block runs", [] {
    Task task;
    ASSERT_EQ(configure(task, copies(2)), 0);
    ASSERT_EQ(dfSetInt(task, "threaded", 1), 0);
    ASSERT_EQ(dfSetInt(task, "auto-flush", 0), 0);
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 24));
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
    const std::string audio = testAudio(160 * 200, 3);
    std::string collected;
    for (size_t block = 0; block < 200; ++block) {
      std::string piece = audio.substr(block * 320, 320);
      ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(piece.data(), piece.size(), 0)), 0);
      ASSERT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
      dfClearRC(task);
    }
    collected = drainStream(out);
    // Every block went through: what one run leaves in the graph the next one carries on.
    EXPECT_LE(collected.size(), audio.size());
    EXPECT_TRUE(collected == audio.substr(0, collected.size()));
    EXPECT_GE(collected.size(), audio.size() - 2 * 320);
  });
}

TEST(ThreadedBin, WorkerFailureReachesTheTopLevelText) {
  guarded("worker failure", [] {
    for (Layout layout : {Layout::THREADED_TOP, Layout::THREADED_INNER}) {
      Task task;
      DataFlow* bin = task;
      if (layout == Layout::THREADED_INNER) {
        ASSERT_EQ(configure(task, innerBin()), 0);
        bin = task.find("inner");
      }
      ASSERT_EQ(configure(bin, pipeline({{"test-never", "n"}, {"test-copy", "c"}})), 0);
      ASSERT_EQ(dfSetInt(bin, "threaded", 1), 0);
      std::string audio = testAudio(1000);
      Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20));
      ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(audio.data(), audio.size(), 0)), 0);
      ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
      EXPECT_EQ(dfRun(task), DF_RC_API_CHECK);
      const std::string path = layout == Layout::THREADED_INNER ? "task.inner" : "task";
      EXPECT_EQ(task.text(), path + ": " + path + ".n did not process any data.");
    }
  });
}

// Blocks of the process that nothing points to any more (LeakSanitizer builds), else 0.
int leaksSoFar() {
#ifdef QW_LEAK_CHECK
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

TEST(ThreadedBin, AnOwnChannelFeedingTwoChildrenGetsOneBufferPerInit) {
  guarded("fan-out", [] {
    ASSERT_EQ(leaksSoFar(), 0) << "leaks before the test";
    for (Layout layout : {Layout::THREADED_TOP, Layout::THREADED_INNER}) {
      SCOPED_TRACE(layout == Layout::THREADED_TOP ? "top" : "inner");
      Task task;
      DataFlow* bin = task;
      if (layout == Layout::THREADED_INNER) {
        ASSERT_EQ(configure(task, innerBin()), 0);
        bin = task.find("inner");
      }
      ASSERT_EQ(configure(bin, copyAndSink()), 0) << task.text();
      ASSERT_EQ(dfSetInt(bin, "threaded", 1), 0);
      std::string audio = testAudio(3000);
      Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20));
      for (int init = 0; init < 3; ++init) {
        dfRequireInit(bin);
        ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(audio.data(), audio.size(), 0)), 0);
        ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
        EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
        dfClearRC(task);
      }
    }
    EXPECT_EQ(leaksSoFar(), 0);
  });
}

std::atomic<int> g_handlerCalls{0};
std::thread::id g_handlerThread;

int countCall(DataFlow*, const char*, void*) {
  if (g_handlerCalls.fetch_add(1) == 0) g_handlerThread = std::this_thread::get_id();
  return 0;
}

TEST(ThreadedBin, HandlersInsideRunOnTheWorker) {
  guarded("handlers", [] {
    Task task;
    ASSERT_EQ(configure(task, pipeline({{"test-handler", "h"}}).map("^result", "callback", {"h.callback"})), 0);
    ASSERT_EQ(dfSetInt(task, "threaded", 1), 0);
    ASSERT_EQ(dfSetHandler(task, "^result", dfCallbackNew(countCall, nullptr, nullptr)), 0) << task.text();
    std::string audio = testAudio(2000);
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20));
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(audio.data(), audio.size(), 0)), 0);
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
    g_handlerCalls = 0;
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    EXPECT_GT(g_handlerCalls.load(), 0);
    EXPECT_NE(g_handlerThread, std::this_thread::get_id());
    EXPECT_TRUE(drainStream(out) == audio);
  });
}

}  // namespace
