/*
 * Tests the queueing writer against two kinds of stream. ScriptedStream records each successful
 * write and posts its completion to the io_context, so a write stays in flight until the test runs
 * the context; real local socket pairs cover large frames and closing. The failure list must be
 * filled before write() is called, because an idle writer starts its write at once. TestClock lets
 * the stall test decide how long a write appears to take.
 */
#include "common/SocketAsyncWriter.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>

#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

// The wall clock as the test sets it.
struct TestClock {
  using clock = std::chrono::system_clock;
  using duration = clock::duration;
  using rep = clock::rep;
  using period = clock::period;
  using time_point = clock::time_point;
  // Shared by every user of this type, so the stall test sets it anew in each round instead of
  // relying on where the last one left it.
  static inline time_point current{};
  static time_point now() { return current; }
};

// A stream whose writes complete on the next turn of the context with scripted results:
// each write takes the next error of `failures` (none once it is empty).
class ScriptedStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit ScriptedStream(asio::io_context& io) : m_io(io) {}
  executor_type get_executor() { return m_io.get_executor(); }

  // Stands in for a socket's write: a failing write counts in writesStarted but leaves nothing in
  // written. The result is fixed when the write starts, not when it completes.
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::error_code error;
    if (!failures.empty()) {
      error = failures.front();
      failures.pop_front();
    }
    size_t size = asio::buffer_size(buffers);
    if (!error) {
      const auto* data = static_cast<const uint8_t*>(asio::buffer_sequence_begin(buffers)->data());
      written.emplace_back(data, data + size);
    }
    ++writesStarted;
    // Posting keeps the handler from running inside the call that started the write, as asio
    // requires of asynchronous operations.
    asio::post(m_io, [handler = std::move(handler), error, size]() mutable { handler(error, error ? 0 : size); });
  }

  std::deque<std::error_code> failures;
  std::vector<std::vector<uint8_t>> written;
  int writesStarted = 0;

 private:
  asio::io_context& m_io;
};

std::vector<uint8_t> frame(uint8_t tag, size_t size = 8) { return std::vector<uint8_t>(size, tag); }

}  // namespace

TEST(SocketAsyncWriter, OneWriteInFlightAndQueueOrderKept) {
  asio::io_context io;
  ScriptedStream stream(io);
  int errors = 0;
  SocketAsyncWriter<ScriptedStream> writer(stream, [&](const std::error_code&) { ++errors; });
  LogCapture capture;

  for (uint8_t tag = 1; tag <= 4; ++tag) writer.write(frame(tag));
  EXPECT_EQ(stream.writesStarted, 1) << "the other three wait for the first";
  EXPECT_TRUE(writer.writing());
  EXPECT_EQ(writer.pending(), 4u);
  io.run();
  // run() leaves the context stopped when it runs out of work; without restart() the run() for
  // frame 5 would return at once.
  io.restart();
  ASSERT_EQ(stream.written.size(), 4u);
  for (uint8_t tag = 1; tag <= 4; ++tag) EXPECT_EQ(stream.written[tag - 1], frame(tag));
  EXPECT_FALSE(writer.writing());
  EXPECT_EQ(errors, 0);
  // The count includes the frame about to be written.
  for (const char* line : {"writePump: 1 writes pending", "writePump: 3 writes pending", "writePump: 2 writes pending",
                           "writePump: 0 writes pending", "write_async wrote 8 bytes"})
    EXPECT_TRUE(capture.contains(line)) << line;

  writer.write(frame(5));
  EXPECT_EQ(stream.writesStarted, 5) << "an idle writer starts at once";
  io.run();
}

TEST(SocketAsyncWriter, FailedFrameIsReportedDroppedAndTheQueueGoesOn) {
  asio::io_context io;
  ScriptedStream stream(io);
  std::vector<std::error_code> errors;
  SocketAsyncWriter<ScriptedStream> writer(stream, [&](const std::error_code& error) { errors.push_back(error); });
  stream.failures = {std::make_error_code(std::errc::broken_pipe)};
  writer.write(frame(1));
  writer.write(frame(2));
  io.run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::errc::broken_pipe);
  ASSERT_EQ(stream.written.size(), 1u);
  EXPECT_EQ(stream.written[0], frame(2));
  EXPECT_FALSE(writer.writing());
}

TEST(SocketAsyncWriter, StallWarningAbove19Milliseconds) {
  asio::io_context io;
  ScriptedStream stream(io);
  SocketAsyncWriter<ScriptedStream, TestClock> writer(stream, nullptr);
  struct Case {
    std::chrono::microseconds took;
    bool warns;
  };
  // The cases close in on the limit from both sides: 19999 us must stay silent and 20 ms must
  // warn.
  for (const Case& c : {Case{19ms, false}, Case{19999us, false}, Case{20ms, true}, Case{3s, true}}) {
    LogCapture capture;
    TestClock::current = TestClock::time_point{} + 1h;
    writer.write(frame(1, 100));
    // Moves the clock between the start of the write and its completion, which only io.run()
    // delivers, so the writer sees exactly this duration.
    TestClock::current += c.took;
    io.run();
    io.restart();
    EXPECT_EQ(capture.contains("SocketAsyncWriter possible stall!"), c.warns) << c.took.count();
    if (c.took == 20ms) {
      EXPECT_TRUE(capture.contains("socket write took 20 ms size 100"));
    }
  }
}

TEST(SocketAsyncWriter, DestroyedWithWriteInFlightDoesNothingAfterwards) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  int errors = 0;
  {
    auto writer = std::make_unique<SocketAsyncWriter<asio::local::stream_protocol::socket>>(
        ours, [&](const std::error_code&) { ++errors; });
    // Large enough that the socket buffers cannot take it at once: the write stays pending.
    writer->write(frame(1, 8 * 1024 * 1024));
    writer->write(frame(2));
    // poll() runs what is ready without waiting; run() would block here, since nobody reads from
    // the other end.
    io.poll();
    EXPECT_TRUE(writer->writing());
    // Closing cancels the outstanding write, but its handler still has to run from the context,
    // after the writer has been destroyed at the end of this block.
    ours.close();
  }
  io.run();  // the aborted completion arrives for a writer that is gone
  EXPECT_EQ(errors, 0);
}

TEST(SocketAsyncWriter, WritesWholeFramesOnARealSocket) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  SocketAsyncWriter<asio::local::stream_protocol::socket> writer(ours, nullptr);
  std::vector<uint8_t> big = frame(7, 300000);
  writer.write(frame(1));
  writer.write(big);
  std::vector<uint8_t> received(8 + big.size());
  // The read ends only when all 300008 bytes are in, so run() returns after both frames have gone
  // through, however many partial writes the big one took.
  asio::async_read(theirs, asio::buffer(received), [](const std::error_code&, size_t) {});
  io.run();
  EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 8), frame(1));
  EXPECT_EQ(std::vector<uint8_t>(received.begin() + 8, received.end()), big);
}
