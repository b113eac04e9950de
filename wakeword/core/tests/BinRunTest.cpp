// Bins, ports and the push scheduler, driven through dfRun on top-level bins whose channels
// read and write memory streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wakeword/core/bin_internal.h"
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

// Attaches `input` to channel "in" and a growable buffer to "out", runs, and returns the code
// with what came out.
struct RunResult {
  int rc;
  std::string output;
};

// The input stream reads straight from the string, so input must outlive the run. The helper holds
// its own reference to the output buffer, which lets it drain the buffer after dfRun. It uses
// EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
RunResult run(DataFlow* task, const std::string& input) {
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 26));
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0)),
            0);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
  int rc = dfRun(task);
  return {rc, drainStream(out)};
}


// A bin "inner" followed by a copy "tail" between the task's channels.
Graph innerThenTail() { return pipeline({{"dataflow-bin", "inner"}, {"test-copy", "tail"}}); }

TEST(BinRun, CopyChainsPassAudioThroughUnchanged) {
  // The 37 extra samples keep the length from being a round number of chunks, so a chain that
  // dropped a short last chunk would fail the comparison.
  const std::string audio = testAudio(16000 + 37);
  for (int count : {1, 2, 5, 10}) {
    Task task;
    ASSERT_EQ(configure(task, copies(count)), 0) << task.text();
    RunResult r = run(task, audio);
    // End-of-stream is the normal outcome of a run whose input is used up, not a failure.
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << count << ": " << task.text();
    EXPECT_TRUE(r.output == audio) << count;
    EXPECT_EQ(task.text(), "task: End-of-stream on channel \"in\".");
  }
}

// A provider may hand out any number of bytes, also pieces of a 2-byte sample.
TEST(BinRun, InputFromAStreamThatDeliversOddPiecesPassesThroughUnchanged) {
  const std::string audio = testAudio(4000);
  // Pieces of 1 and 3 bytes split 2-byte samples. The 8000 bytes of audio also do not divide by
  // 333: 24 pieces give 7992 bytes and the last one has 8.
  for (size_t piece : {1, 3, 333}) {
    SCOPED_TRACE(piece);
    Task task;
    ASSERT_EQ(configure(task, copies(2)), 0);
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 24));
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wwe::testing::trickleStream(audio, piece)), 0);
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    std::string output = drainStream(out);
    EXPECT_TRUE(output == audio) << output.size() << " of " << audio.size() << " bytes";
  }
}

// ... and an output stream may take any number of bytes per write; one that takes nothing
// and says nothing ends the run.
TEST(BinRun, OutputToAStreamThatTakesOddPiecesComesOutWhole) {
  const std::string audio = testAudio(4000);
  // A piece of 0 stands for a sink that takes nothing, which must end the run with an error
  // instead of repeating the write for ever.
  for (size_t piece : {1, 3, 333, 0}) {
    SCOPED_TRACE(piece);
    Task task;
    ASSERT_EQ(configure(task, copies(2)), 0);
    std::string output;
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                                 wweStreamFromMemory(const_cast<char*>(audio.data()), audio.size(), 0)),
              0);
    ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", wwe::testing::trickleSink(&output, piece)), 0);
    if (piece == 0) {
      EXPECT_EQ(dfRun(task), DF_RC_STREAM_FAILED);
      EXPECT_EQ(task.text(), "task: Output stream for channel \"out\": nothing was taken.");
      continue;
    }
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    EXPECT_TRUE(output == audio) << output.size() << " of " << audio.size() << " bytes";
  }
}

TEST(BinRun, NestedBinPassesItsChannelsThrough) {
  Task task;
  ASSERT_EQ(configure(task, innerThenTail()), 0);
  // The outer graph has to be configured first, because the inner bin exists and can be found only
  // after that.
  ASSERT_EQ(configure(task.find("inner"), copies(3)), 0) << task.text();
  const std::string audio = testAudio(5000);
  RunResult r = run(task, audio);
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(r.output, audio);
}

TEST(BinRun, InputEndSendsEndOfInputThenFlushAndDrains) {
  struct Case {
    int autoFlush;
    bool flushes;
  } cases[] = {{1, true}, {0, false}};
  for (const Case& c : cases) {
    Task task;
    ASSERT_EQ(configure(task, copies(1)), 0);
    ASSERT_EQ(dfSetInt(task, "auto-flush", c.autoFlush), 0) << task.text();
    wwe::testing::clearStateLog();
    RunResult r = run(task, testAudio(400));
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << task.text();
    // 400 samples of 2 bytes each: nothing is lost or added while the bin drains, with or without
    // the flush.
    EXPECT_EQ(r.output.size(), 800u);
    std::vector<std::string> log = wwe::testing::stateLog();
    std::vector<std::string> compact;
    for (const std::string& s : log) {
      // Only neighbouring repeats are merged, so the order of the states is kept: a:2, a:8, a:8,
      // a:3 becomes a:2, a:8, a:3.
      if (compact.empty() || compact.back() != s) compact.push_back(s);
    }
    if (c.flushes) {
      // The flushing run differs from the other by the two states a:4 and a:5, which come after
      // a:8 and before the final a:3.
      EXPECT_EQ(compact, (std::vector<std::string>{"a:0", "a:2", "a:8", "a:4", "a:5", "a:3"}));
    } else {
      // Without auto-flush every drain step reports the end again: the run still ends.
      EXPECT_EQ(compact, (std::vector<std::string>{"a:0", "a:2", "a:8", "a:3"}));
      // Counted in the full log, since the merged one shows a single a:8 however often it was
      // sent.
      EXPECT_GE(std::count(log.begin(), log.end(), "a:8"), 8);
    }
  }
}

// Each faulty element breaks one rule of the push contract: it moves nothing, or reports one
// element more than the 160 it was offered. The run must stop with a text that names the element
// and, for the counts, the port.
TEST(BinRun, SchedulerChecksStopTheRunWithTheirTexts) {
  struct Case {
    const char* type;
    int rc;
    const char* text;
  } cases[] = {
      {"test-never", DF_RC_API_CHECK, "task: task.a did not process any data."},
      {"test-overproduce", DF_RC_API_CHECK,
       "task: task.a produced 161 elements for \"chan:1\", only 160 slots available."},
      {"test-overconsume", DF_RC_API_CHECK,
       "task: task.a consumed 161 elements from \"chan:0\", only 160 elements available."},
  };
  for (const Case& c : cases) {
    Task task;
    // The copy behind the faulty element gives its output a reader, so that the port is connected.
    ASSERT_EQ(configure(task, pipeline({{c.type, "a"}, {"test-copy", "b"}})), 0);
    RunResult r = run(task, testAudio(1000));
    EXPECT_EQ(r.rc, c.rc) << c.type;
    EXPECT_EQ(task.text(), c.text);
  }
}

TEST(BinRun, ElementsThatKeepEachOtherBusyHitThePushLimit) {
  // A source with only a placeholder input is pushed every round while its output has room.
  Task task;
  // Index 0 in a connection is the bin itself and children count from 1, so this joins the
  // source's first output to the sink's first input. With no input channel there is no end of
  // stream to stop the run.
  ASSERT_EQ(configure(task, Graph().element("test-source", "s").element("test-sink", "k").connect(1, 0, 2, 0)), 0);
  EXPECT_EQ(dfRun(task), DF_RC_PUSH_LIMIT);
  EXPECT_EQ(task.text(), "task: Push iteration limit exceeded.");
}

// An output that must offer room (a non-zero minimum chunk) but that nothing reads does not
// hold its element back once data reaches it: what the element puts there is dropped, objects
// released, and the run goes on to the end of its input instead of backing up.
TEST(BinRun, OutputsThatNothingReadsAreDrained) {
  struct Case {
    const char* type;
    size_t bytes;
    // The copy's elements are 2 bytes, so 40000 bytes make 20000 elements; the object maker reads
    // single bytes, so 5000 bytes make 5000.
    double consumed;  // elements of the input port
  } cases[] = {{"test-copy", 40000, 20000}, {"test-objects", 5000, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The counters are shared with other tests, so the checks below compare against the values at
    // the start.
    const long made = wwe::testing::madeObjects(), live = wwe::testing::liveObjects();
    Task task;
    // Only the element's input is connected; its output port is left without a reader on purpose.
    ASSERT_EQ(configure(task, Graph().input("in").element(c.type, "a").connect(0, 0, 1, 0)), 0);
    // testAudio counts samples of 2 bytes, hence half the number of bytes.
    const std::string input = testAudio(c.bytes / 2);
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                                 wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0)),
              0);
    EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
    EXPECT_EQ(task.text(), "task: End-of-stream on channel \"in\".");
    dfClearRC(task);
    double position = 0;
    ASSERT_EQ(dfPortPosition(task.find("a"), DF_INPUT, "chan:0", &position), 0);
    // The whole input was consumed, which shows that the unread output did not hold the element
    // back.
    EXPECT_EQ(position, c.consumed);
    if (std::string(c.type) == "test-objects") EXPECT_EQ(wwe::testing::madeObjects() - made, 5000);
    // Everything made during the run has been released again, although no element ever took the
    // objects.
    EXPECT_EQ(wwe::testing::liveObjects(), live);
  }
}

TEST(BinRun, ElementsWithOnlyUnnamedPortsAreNeverPushed) {
  Task task;
  ASSERT_EQ(configure(task, Graph().element("test-config", "c1").element("test-config", "c2")), 0);
  // The push counter is not reset between tests, so only its change over this run matters.
  int before = wwe::testing::configPushes();
  EXPECT_EQ(dfRun(task), DF_RC_PUSH_LIMIT);  // 1024 steps without movement
  EXPECT_EQ(wwe::testing::configPushes(), before);
  // Hitting the limit ends the run but leaves the bin initialised.
  EXPECT_EQ(binCheckInit(task), 0);
}

TEST(BinRun, OptionalInputWithoutDataDoesNotHoldItsElementBack) {
  Task task;
  // The channel aux is connected to the second input of p but never gets a stream. The run must
  // neither wait for it nor fail because of it.
  ASSERT_EQ(configure(task, Graph()
                                .input("in")
                                .input("aux")
                                .output("out")
                                .element("test-pair", "p")
                                .connect(0, 0, 1, 0)
                                .connect(0, 1, 1, 1)
                                .connect(1, 0, 0, 0)),
            0);
  const std::string audio = testAudio(3000);
  RunResult r = run(task, audio);
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(r.output, audio);
}

// A stream that never ends and never has data.
size_t readNothing(ByteStream*, void*, size_t) { return 0; }
// A read of 0 bytes that sets no code is not an end of stream, so the bin has to go on asking. The
// entries that are not needed stay null.
const ByteStreamOps kSilentOps = {"silent", nullptr, nullptr, nullptr, readNothing, nullptr};

TEST(BinRun, InputThatGivesNothingWithoutEndingStallsAfter1024IdleSteps) {
  Task task;
  ASSERT_EQ(configure(task, copies(1)), 0);
  // The buffer can stay small because no data ever reaches it.
  Owned<ByteStream> out(wweStreamFromBuffer(64, 1024));
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamNew(&kSilentOps, nullptr, 1, 0)), 0);
  ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", out), 0);
  EXPECT_EQ(dfRun(task), DF_RC_PUSH_LIMIT);
}

// The steps build on one task, and the recorded code is cleared between them so that each text
// belongs to its own failure.
TEST(BinRun, ChannelAndStreamFailuresHaveTheirTexts) {
  Task task;
  ASSERT_EQ(configure(task, copies(1)), 0);
  // No stream is attached at all, and the missing input is reported before the missing output.
  EXPECT_EQ(dfRun(task), DF_RC_PUSH_FAILED);
  EXPECT_EQ(task.text(), "task: Input stream for channel \"in\" has not been set.");
  dfClearRC(task);
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, "nope", nullptr), DF_RC_SOURCE_CHANNEL_NOT_FOUND);
  EXPECT_EQ(task.text(), "task: Source channel \"nope\" not found.");
  dfClearRC(task);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, "nope", nullptr), DF_RC_DESTINATION_CHANNEL_NOT_FOUND);
  dfClearRC(task);
  // The element does have a port of this name, but streams can be attached only to the channels of
  // a bin.
  EXPECT_EQ(dfSetChannelStream(task.find("a"), DF_INPUT, "chan:0", nullptr), DF_RC_NOT_A_BIN);
  // Output produced with no stream to take it.
  std::string audio = testAudio(100);
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(audio.data(), audio.size(), 0)),
            0);
  // The input now delivers data, so the run gets as far as the output that has no stream.
  EXPECT_EQ(dfRun(task), DF_RC_PUSH_FAILED);
  EXPECT_EQ(task.text(), "task: Output stream for channel \"out\" has not been set.");
  dfClearRC(task);
  // Attaching succeeds because a file stream opens its path only on first use; the missing file
  // shows up inside dfRun.
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromFileName("/nonexistent/x", "r")), 0);
  EXPECT_EQ(dfRun(task), DF_RC_STREAM_FAILED);
  // Searching backwards from position 0 tests for a prefix. The rest of the text depends on the
  // system's error message.
  EXPECT_EQ(task.text().rfind("task: Input channel in: ", 0), 0u) << task.text();
}

TEST(BinInit, ElementSizesMustAgreeAcrossAConnection) {
  Task task;
  ASSERT_EQ(configure(task, Graph()
                                .element("test-copy", "a")
                                .element("test-copy", "b")
                                .connect(1, 0, 2, 0)),
            0);
  // Only b changes to 4 bytes, so the connection from a, which still writes 2-byte elements, no
  // longer fits.
  ASSERT_EQ(dfSetInt(task.find("b"), "element-size", 4), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_INCOMPATIBLE_CHANNELS);
  EXPECT_EQ(task.text(), "task: Source port a/chan:1 element size 2 != destination port b/chan:0 element size 4.");
  dfClearRC(task);
  // Correcting the size is enough for the same task to initialise; the graph need not be
  // configured again.
  EXPECT_EQ(dfSetInt(task.find("b"), "element-size", 2), 0);
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
  EXPECT_EQ(binCheckInit(task), 0);
}

TEST(BinInit, ChildrenSharingAnOwnChannelMustAgreeOnItsElementSize) {
  // "in" of bin B feeds the copy "a" (4-byte elements) and the sink "s" (2-byte elements);
  // each would read the channel's data with its own element size.
  struct Case {
    const char* name;
    bool nested;
    bool threaded;
  } cases[] = {
      {"a bin inside the task", true, false},
      {"a threaded bin inside the task", true, true},
      {"the threaded task", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    DataFlow* bin = task;
    if (c.nested) {
      ASSERT_EQ(configure(task, innerThenTail()), 0);
      bin = task.find("inner");
      // The tail must match the 4-byte output of the inner bin. Otherwise its own connection would
      // mismatch too, and the test could not tell which check had fired.
      ASSERT_EQ(dfSetInt(task.find("tail"), "element-size", 4), 0);
    }
    ASSERT_EQ(configure(bin, copyAndSink()), 0);
    DataFlow* a = nullptr;
    ASSERT_EQ(dfFind(bin, "a", &a), 0);
    ASSERT_EQ(dfSetInt(a, "element-size", 4), 0);
    ASSERT_EQ(dfSetInt(bin, "threaded", c.threaded ? 1 : 0), 0);
    // The run initialises the tree itself, so the mismatch comes back as the result of dfRun.
    RunResult r = run(task, testAudio(5000));
    EXPECT_EQ(r.rc, DF_RC_INCOMPATIBLE_CHANNELS) << task.text();
    // The text starts with the full path of the bin that found the mismatch, while the port is
    // named by the bin's short name: task.inner and then inner/in.
    const std::string path = c.nested ? "task.inner" : "task";
    const std::string owner = c.nested ? "inner" : "task";
    EXPECT_EQ(task.text(), path + ": Source port " + owner +
                               "/in element size 4 != destination port s/chan:0 element size 2.");
  }
}

TEST(BinInit, ConnectionsToMissingPortsAreRefused) {
  Task task;
  // Only indices 0, the bin, and 1, the copy, exist. Configuring accepts the connection to 7, and
  // the check comes when the bin is initialised.
  ASSERT_EQ(configure(task, Graph().element("test-copy", "a").connect(1, 0, 7, 0)), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_NO_CONNECTION);
  EXPECT_EQ(task.text(), "task: Connection 0 refers to ports that do not exist.");
}

TEST(BinConfig, ElementListCreatesChildrenInOrderAfterTheBinItself) {
  Task task;
  ASSERT_EQ(configure(task, Graph().element("test-copy", "x").element("test-sink", "y").element("test-copy", "z")), 0);
  size_t count = 0;
  const char** names = nullptr;
  ASSERT_EQ(dfQuery(task, DF_QUERY_CHILDREN, &count, &names), 0);
  // The names are copied into strings before the array from the query is released.
  std::vector<std::string> children(names, names + count);
  rcRelease(names);
  EXPECT_EQ(children, (std::vector<std::string>{"x", "y", "z"}));
  wwe::df::BinPriv* p = wwe::df::binPriv(task);
  // The internal child list starts with the bin itself, which the query above leaves out.
  // Connections count the same way, so each child's index must equal its place in this list.
  EXPECT_EQ(p->children[0], task.get());
  for (uint32_t k = 1; k < p->childCount; ++k) EXPECT_EQ(p->children[k]->index, k);
}

TEST(BinConfig, InvalidOrDuplicateChildNamesAreRefused) {
  Task task;
  // A dot separates the levels of a path such as inner.a, so it cannot be part of a child's name.
  EXPECT_EQ(configure(task, Graph().element("test-copy", "a.b")), DF_RC_INVALID_ARGUMENT);
  dfClearRC(task);
  EXPECT_EQ(configure(task, Graph().element("test-copy", "a").element("test-sink", "a")), DF_RC_NAME_NOT_UNIQUE);
  dfClearRC(task);
  EXPECT_EQ(configure(task, Graph().element("no-such-type", "a")), DF_RC_UNKNOWN_ELEMENT);
}

TEST(BinConfig, RemovingAChildRenumbersLaterChildrenAndConnections) {
  Task task;
  ASSERT_EQ(configure(task, copies(3)), 0);
  DataFlow* b = task.find("b");
  ASSERT_NE(b, nullptr);
  // With a, b and c at 1, 2 and 3, removing b moves c to 2. Both connections that touched b
  // disappear, and the one from c to the output must follow the new index.
  EXPECT_EQ(binRemoveChild(task, b), 0);  // the bin's reference goes with it
  wwe::df::BinPriv* p = wwe::df::binPriv(task);
  // The count includes the bin itself, so two remaining children give 3.
  ASSERT_EQ(p->childCount, 3u);
  EXPECT_STREQ(p->children[2]->shortName, "c");
  EXPECT_EQ(p->children[2]->index, 2u);
  size_t count = 0;
  const char** texts = nullptr;
  ASSERT_EQ(dfQuery(task, DF_QUERY_CONNECTIONS, &count, &texts), 0);
  std::vector<std::string> connections(texts, texts + count);
  rcRelease(texts);
  EXPECT_EQ(connections, (std::vector<std::string>{"task/in -> a/chan:0", "c/chan:1 -> task/out"}));
  // The stored configuration has to change along with the live children, again with the bin as its
  // first element.
  EXPECT_EQ(p->config->elementCount, 3u);
  EXPECT_STREQ(p->config->elements[2].name, "c");
  // The bin is entry 0 of its own child list, yet it does not count as one of its children.
  EXPECT_EQ(binRemoveChild(task, task.get()), DF_RC_NOT_IN_BIN);
}

TEST(BinConfig, ChannelsAreUniquePerDirection) {
  Task task;
  EXPECT_EQ(binAddChannel(task, DF_INPUT, "pcm", "audio"), 0);
  EXPECT_EQ(binAddChannel(task, DF_OUTPUT, "pcm", "audio"), 0);  // the name record is shared
  // Comparing the pointers shows that both directions use one and the same record, not two equal
  // ones.
  EXPECT_EQ(task.get()->inputs[0].desc, task.get()->outputs[0].desc);
  EXPECT_EQ(binAddChannel(task, DF_INPUT, "pcm", "again"), DF_RC_CHANNEL_EXISTS);
  EXPECT_EQ(task.text(), "task: Input channel \"pcm\" already exists in \"task\"");
  EXPECT_EQ(binAddChannel(task, 2, "x", nullptr), DF_RC_INVALID_ARGUMENT);
  // No child has this name, so the handle passed on is not valid and is refused.
  EXPECT_EQ(binAddChannel(task.find("nothing"), DF_INPUT, "x", nullptr), DF_RC_INVALID_HANDLE);
}

TEST(BinSettings, ThreadedAndOversizeAreCheckedAndNeedInitOnlyWhenChanged) {
  Task task;
  ASSERT_EQ(configure(task, copies(1)), 0);
  EXPECT_EQ(dfSetInt(task, "threaded", 2), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task: threaded value must be 0 or 1, not 2.");
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(task, "buffer-oversize", 0), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task: buffer-oversize value must be > 0, not 0.");
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(task, "auto-flush", 3), DF_RC_OUT_OF_RANGE);
  dfClearRC(task);
  ASSERT_EQ(dfInitialize(task), 0);
  // The value is 0 already. Only a real change may cost a new initialisation, as the next setting
  // shows.
  EXPECT_EQ(dfSetInt(task, "threaded", 0), 0);
  EXPECT_EQ(binCheckInit(task), 0) << "the same value keeps the bin initialised";
  EXPECT_EQ(dfSetInt(task, "threaded", 1), 0);
  EXPECT_EQ(binCheckInit(task), DF_RC_NOT_INITIALIZED);
  // While a run goes on the structure stays as it is.
  ASSERT_EQ(dfInitialize(task), 0);
  ASSERT_EQ(dfStateChange(task, DF_STATE_RUN_START), 0);
  EXPECT_EQ(dfSetInt(task, "threaded", 0), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(task.text(), "task: threaded cannot be modified while a session is running.");
  dfClearRC(task);
  // A new graph is refused for the same reason as the setting: the running session uses the
  // present children and buffers.
  EXPECT_EQ(configure(task, copies(2)), DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  // The run started above is ended again, which must still work after the refused changes.
  EXPECT_EQ(dfStateChange(task, DF_STATE_RUN_END), 0);
}

TEST(BinScheduler, BinWithFewerThanTwoChildrenPushesNothing) {
  Task task;
  ASSERT_EQ(configure(task, Graph()), 0);
  ASSERT_EQ(dfInitialize(task), 0);
  // Starts at a value other than 0 to show that pushRounds writes the count even when it has
  // nothing to push.
  uint32_t pushes = 7;
  wwe::df::BinPriv* p = wwe::df::binPriv(task);
  EXPECT_EQ(wwe::df::pushRounds(task, p, task.get()->inputs, task.get()->outputs, &pushes), 0);
  EXPECT_EQ(pushes, 0u);
  // A single source could always produce, but without a second element to work with it is not
  // pushed either.
  ASSERT_EQ(configure(task, Graph().element("test-source", "s")), 0);
  ASSERT_EQ(dfInitialize(task), 0);
  p = wwe::df::binPriv(task);
  EXPECT_EQ(wwe::df::pushRounds(task, p, task.get()->inputs, task.get()->outputs, &pushes), 0);
  EXPECT_EQ(pushes, 0u);
}

TEST(BinPorts, DeclarationsCheckNamesChunksAndCounts) {
  Task task;
  ASSERT_EQ(configure(task, copies(2)), 0);
  DataFlow* a = task.find("a");
  EXPECT_EQ(dfPortSetup(a, DF_INPUT, "nope", 2, 1, 1), DF_RC_CHANNEL_NOT_FOUND);
  EXPECT_EQ(task.text(), "task.a: Input channel \"nope\" not found in this element.");
  // The last two arguments are the minimum and maximum chunk. A minimum of 8 with a maximum of 4
  // is accepted, and the maximum becomes 8.
  EXPECT_EQ(dfPortSetup(a, DF_OUTPUT, "chan:1", 2, 8, 4), 0);
  EXPECT_EQ(a->outputs[0].maxChunk, 8u) << "the maximum is raised to the minimum";
  EXPECT_EQ(dfPortSetup(a, DF_INPUT, "chan:0", 2, 1, 1), 0);
  // The line above set a minimum of 1, which contradicts an optional port: its element must be
  // able to run when the port has no data.
  EXPECT_EQ(dfPortSetFlags(a, DF_INPUT, "chan:0", DF_PORT_FLAG_OPTIONAL), DF_RC_API_CHECK);
  EXPECT_EQ(task.text(), "task.a: Input channel \"chan:0\" marked as optional: minChunkCount must be 0, not 1.");
  // Binding offers at most one element, so 2 is out of range even with a null address.
  EXPECT_EQ(dfPortBind(a, DF_OUTPUT, "chan:1", nullptr, 2), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.a: elementsAvailable must be 0 or 1, not 2.");
  EXPECT_EQ(dfPortBind(a, DF_OUTPUT, "nope", nullptr, 1), DF_RC_CHANNEL_NOT_FOUND);
  EXPECT_EQ(task.text(), "task.a: Output channel \"nope\" not found.");
}

TEST(BinPorts, WritePositionClearAndPeerReachTheBufferAndElementBehindAPort) {
  Task task;
  ASSERT_EQ(configure(task, innerThenTail()), 0);
  DataFlow* inner = task.find("inner");
  ASSERT_EQ(configure(inner, copies(1)), 0);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  DataFlow* a = task.find("inner.a");
  DataFlow* tail = task.find("tail");
  // inner.a's output leads through the inner bin's channel to the buffer before tail.
  std::vector<int16_t> samples = {1, 2, 3, 4};
  EXPECT_EQ(dfPortWrite(a, DF_OUTPUT, "chan:1", samples.data(), samples.size()), 0);
  // Elements can be added from either end of the connection. A null source is accepted and still
  // uses up room for 2 elements.
  EXPECT_EQ(dfPortWrite(tail, DF_INPUT, "chan:0", nullptr, 2), 0);
  double position = -1;
  EXPECT_EQ(dfPortPosition(tail, DF_INPUT, "chan:0", &position), 0);
  // The position counts what has been read, so the six elements written so far leave it at 0.
  EXPECT_EQ(position, 0.0);
  // The buffer had room for 160 elements; 4 and then 2 were written, which leaves 154.
  EXPECT_EQ(dfPortWrite(tail, DF_INPUT, "chan:0", nullptr, 1000), DF_RC_BUFFER_FULL);
  EXPECT_EQ(task.text(), "task.tail: Circular buffer on tail/chan:0 has space for 154 elements, not for 1000");
  EXPECT_EQ(dfPortClear(tail, DF_INPUT, "chan:0"), 0);
  // Peers look through the inner bin's channel.
  DataFlow* peer = nullptr;
  const DataFlowPortDesc* port = nullptr;
  // Seen from tail the peer is the inner bin with its channel out; seen from a, inside that bin,
  // it is tail on the far side.
  EXPECT_EQ(dfPortPeer(tail, DF_INPUT, "chan:0", &peer, &port), 0);
  EXPECT_EQ(peer, inner);
  EXPECT_STREQ(port->name, "out");
  EXPECT_EQ(dfPortPeer(a, DF_OUTPUT, "chan:1", &peer, &port), 0);
  EXPECT_EQ(peer, tail);
  EXPECT_STREQ(port->name, "chan:0");
  EXPECT_EQ(dfPortPeer(task, DF_INPUT, "in", &peer, nullptr), DF_RC_NO_CONNECTION);
  EXPECT_EQ(task.text(), "task: task is a top-level bin that has no peer connections");
  EXPECT_EQ(dfPortPeer(a, DF_INPUT, "nope", &peer, nullptr), DF_RC_SOURCE_CHANNEL_NOT_FOUND);
  EXPECT_EQ(dfPortPeer(a, DF_OUTPUT, "nope", &peer, nullptr), DF_RC_DESTINATION_CHANNEL_NOT_FOUND);
  // An unconnected port.
  Task lone;
  ASSERT_EQ(configure(lone, Graph().element("test-copy", "x")), 0);
  ASSERT_EQ(dfInitialize(lone), 0);
  EXPECT_EQ(dfPortWrite(lone.find("x"), DF_OUTPUT, "chan:1", nullptr, 1), DF_RC_NO_CONNECTION);
  EXPECT_EQ(lone.text(), "task.x: Port x/chan:1 is not connected.");
  // Clearing a port without a buffer succeeds because there is nothing to drop, while writing to
  // it is an error.
  EXPECT_EQ(dfPortClear(lone.find("x"), DF_OUTPUT, "chan:1"), 0);
}

TEST(BinReset, ResetRewindsChannelPositions) {
  Task task;
  ASSERT_EQ(configure(task, copies(1)), 0);
  RunResult r = run(task, testAudio(500));
  ASSERT_EQ(r.rc, DF_RC_END_OF_STREAM);
  dfClearRC(task);
  double position = 0;
  ASSERT_EQ(dfPortPosition(task.find("a"), DF_INPUT, "chan:0", &position), 0);
  // The position is counted in elements, not bytes, and is kept after the run has ended.
  EXPECT_EQ(position, 500.0);
  ASSERT_EQ(dfStateChange(task, DF_STATE_RESET), 0);
  ASSERT_EQ(dfPortPosition(task.find("a"), DF_INPUT, "chan:0", &position), 0);
  EXPECT_EQ(position, 0.0);
}

TEST(BinObjects, ObjectsMadeAndConsumedStayBalancedOverAMillionPushes) {
  Task task;
  ASSERT_EQ(configure(task, Graph()
                                .input("in")
                                .element("test-objects", "make")
                                .element("test-object-sink", "take")
                                .connect(0, 0, 1, 0)
                                .connect(1, 0, 2, 0)),
            0);
  // The maker turns each input byte into one object, so a million bytes give a million objects.
  const std::string bytes(1000000, 'x');
  long madeBefore = wwe::testing::madeObjects();
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)),
            0);
  EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(wwe::testing::madeObjects() - madeBefore, 1000000);
  // This compares with 0 rather than a starting value, so it also relies on earlier tests leaving
  // no object alive.
  EXPECT_EQ(wwe::testing::liveObjects(), 0);
}

TEST(BinObjects, UnreadObjectsAreReleasedByResetAndDestruction) {
  long before = wwe::testing::liveObjects();
  {
    // The inner block destroys the task before the last check, which is what must release the
    // objects left in its buffers.
    Task task;
    ASSERT_EQ(configure(task, pipeline({{"test-objects", "make"}, {"test-never", "stuck"}})), 0);
    // Objects travel as pointers, so the port of stuck needs their size; otherwise the connection
    // would be refused before any object is made.
    ASSERT_EQ(dfSetInt(task.find("stuck"), "element-size", sizeof(void*)), 0);
    const std::string bytes(50, 'x');
    ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                                 wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)),
              0);
    EXPECT_EQ(dfRun(task), DF_RC_API_CHECK);
    // The stuck element took nothing, so its objects are still alive here. Without this check the
    // final comparison could pass without testing anything.
    EXPECT_GT(wwe::testing::liveObjects(), before);
  }
  EXPECT_EQ(wwe::testing::liveObjects(), before);
}

// A model that wires an object port to an output channel hands the stream bytes only: the
// objects must not outlive the run.
TEST(BinObjects, ObjectsWrittenToAnOutputStreamAreReleased) {
  long before = wwe::testing::liveObjects();
  Task task;
  ASSERT_EQ(configure(task, pipeline({{"test-objects", "make"}})), 0);
  const std::string bytes(50, 'x');
  Owned<ByteStream> sink(wweStreamFromBuffer(1024, 1 << 16));
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)),
            0);
  ASSERT_EQ(dfSetChannelStream(task, DF_OUTPUT, "out", sink), 0);
  EXPECT_EQ(dfRun(task), DF_RC_END_OF_STREAM) << task.text();
  // The stream receives the raw pointer values, one per object: 400 bytes where a pointer has 8.
  EXPECT_EQ(wwe::testing::drainStream(sink).size(), 50 * sizeof(void*));
  // Checked while the task still exists, so the release is due to the run and not to the task's
  // destruction.
  EXPECT_EQ(wwe::testing::liveObjects(), before);
}

// Nor can a stream's bytes stand for objects on the way in.
TEST(BinObjects, StreamIntoAnObjectPortIsRefused) {
  Task task;
  ASSERT_EQ(configure(task, pipeline({{"test-object-sink", "take"}})), 0);
  const std::string bytes(64, '\x5a');
  ASSERT_EQ(dfSetChannelStream(task, DF_INPUT, "in",
                               wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)),
            0);
  // Bytes from the stream would be taken for pointers and followed, so the run must fail before
  // the sink sees any of them.
  EXPECT_EQ(dfRun(task), DF_RC_INCOMPATIBLE_CHANNELS);
  EXPECT_EQ(task.text(), "task: Input channel \"in\" feeds objects: a stream cannot.");
}

}  // namespace
