// The software-update client against an in-process daemon that speaks the device's record
// layout on Unix sockets in the test's directory, on the real loop. It covers what Debian's
// daemon never sends: refusals, odd reply types and progress fields, and exact piece sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "common/testing/TestSupport.h"
#include "ota/SwUpdateClient.h"
#include "ota/SwUpdateMessages.h"
#include "tests/peer/PeerSockets.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::ota;
using namespace velmora::quillwren::testing;

namespace {

// Writes the lowest byte first whatever the host's byte order, so 0x01020304 at offset 4 becomes
// 04 03 02 01 in bytes 4 to 7. The vector must already reach offset + 3, because nothing here
// grows it.
void putLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The vector starts zeroed, so a reason shorter than the body is followed by NULs. A longer one is
// cut to the body size, and one that fills the body leaves no NUL at all.
std::vector<uint8_t> reply(uint32_t type, const std::string& reason = "") {
  std::vector<uint8_t> bytes(kIpcMessageSize);
  putLe32(bytes, 0, kIpcMagic);
  putLe32(bytes, 4, type);
  std::memcpy(bytes.data() + kIpcHeaderSize, reason.data(), std::min(reason.size(), kIpcBodySize));
  return bytes;
}

// Takes the step before the step count, while the record stores the count first (offset 12) and
// the step second (offset 16). A negative infoLength means the real length of info; any other
// value is written as given, so a test can claim a length that does not match the text.
std::vector<uint8_t> progress(uint32_t status, uint32_t step, uint32_t steps, uint32_t percent,
                              const std::string& info = "", int64_t infoLength = -1) {
  std::vector<uint8_t> bytes(kProgressMessageSize);
  putLe32(bytes, 0, kIpcMagic);
  putLe32(bytes, 4, status);
  putLe32(bytes, 12, steps);
  putLe32(bytes, 16, step);
  putLe32(bytes, 20, percent);
  putLe32(bytes, 348, infoLength < 0 ? static_cast<uint32_t>(info.size()) : static_cast<uint32_t>(infoLength));
  // Only the copy is limited to the field. The length written above is not, so an oversized info
  // also claims an oversized length.
  std::memcpy(bytes.data() + kProgressInfoOffset, info.data(), std::min(info.size(), kProgressInfoSize));
  return bytes;
}

// What the client reported, from the loop thread.
struct Outcome {
  // Guards both vectors, since the callbacks fill them on the loop thread while the test thread
  // polls and compares them.
  std::mutex mutex;
  std::vector<int> percents;
  std::vector<std::pair<bool, std::string>> results;

  // The returned callbacks hold a pointer to this Outcome, so it has to outlive the client. The
  // tests declare it before the client for that reason.
  SwUpdateClient::ProgressCallback progressCallback() {
    return [this](uint8_t percent) {
      std::lock_guard lock(mutex);
      percents.push_back(percent);
    };
  }
  SwUpdateClient::ResultCallback resultCallback() {
    return [this](bool success, const std::string& text) {
      std::lock_guard lock(mutex);
      results.emplace_back(success, text);
    };
  }
  size_t resultCount() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Listens on both sockets; `serve` runs on its own thread with the two accepted connections.
class FakeDaemon {
 public:
  // paths is declared ahead of the listeners and so is initialised first, which they need because
  // they take their socket names from it.
  explicit FakeDaemon(const TempDir& dir)
      : paths(SwUpdateClient::SocketPaths::in(dir.path())),
        m_control(LoopbackListener::unixPath(paths.control)),
        m_progress(LoopbackListener::unixPath(paths.progress)) {}
  ~FakeDaemon() {
    // A test that never called serve() or has already joined has nothing to join here. Destroying
    // a thread that is still joinable would end the whole process.
    if (m_thread.joinable()) m_thread.join();
  }

  // Call it once per daemon: assigning over a running thread ends the process. If either accept
  // fails the script is skipped, so variables the script sets should start with a value that makes
  // the test fail.
  void serve(std::function<void(PeerConnection& control, PeerConnection& progress)> script) {
    m_thread = std::thread([this, script = std::move(script)] {
      PeerConnection progressConnection = m_progress.accept();
      PeerConnection controlConnection = m_control.accept();
      if (!progressConnection.valid() || !controlConnection.valid()) return;
      script(controlConnection, progressConnection);
    });
  }
  // Scripts write to plain variables of the test, so join before reading them; the join is also
  // what makes those writes visible to the test thread.
  void join() { m_thread.join(); }

  const SwUpdateClient::SocketPaths paths;

 private:
  LoopbackListener m_control;
  LoopbackListener m_progress;
  std::thread m_thread;
};

// Everything the client sent after the request, up to its close.
std::vector<uint8_t> receiveImage(PeerConnection& control) {
  // A piece shorter than 65536 bytes marks the end. An image of exactly 131072 bytes therefore
  // takes three rounds, two full and one empty, and an empty image returns after the first.
  std::vector<uint8_t> image;
  for (;;) {
    std::vector<uint8_t> piece = control.receive(65536);
    image.insert(image.end(), piece.begin(), piece.end());
    if (piece.size() < 65536) return image;  // the end of the stream (or a stalled client)
  }
}

// The generator's sequence is fixed by the C++ standard, so the same seed gives the same image on
// every run and a failure can be repeated.
std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a client opens it. Zero bytes still create an empty file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Running the reset on the loop thread keeps it from overlapping a callback there. The pointer is
// null afterwards, so the end of the test's scope destroys nothing a second time.
void destroyOnLoop(std::unique_ptr<SwUpdateClient>& client) {
  runOnLoop([&] { client.reset(); });
}

TEST(SwUpdateClient, StreamsTheImageByteExactAndReportsSuccessOnce) {
  struct Case {
    size_t size;
    const char* name;
  };
  // The sizes sit on the edges of the piece logic: no data, a whole piece with no remainder, and
  // two whole pieces followed by a short one.
  const Case cases[] = {{0, "empty"}, {SwUpdateClient::kPieceSize, "one piece exactly"},
                        {2 * SwUpdateClient::kPieceSize + 12345, "three pieces"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    LogCapture log;
    const std::vector<uint8_t> image = randomBytes(test.size, static_cast<unsigned>(test.size));
    writeFile(dir.file("update.swu"), image);
    FakeDaemon daemon(dir);
    std::vector<uint8_t> request, received;
    daemon.serve([&](PeerConnection& control, PeerConnection& progressSocket) {
      // Reads exactly one request record, so whatever follows on this socket is image data and can
      // be compared byte for byte.
      request = control.receive(kIpcMessageSize);
      control.send(reply(ACK));
      // Returns once the client has closed its sending side, so the progress records below go out
      // only after the whole image has arrived.
      received = receiveImage(control);
      progressSocket.send(progress(START, 0, 1, 0));
      progressSocket.send(progress(RUN, 1, 2, 50, "installing"));
      progressSocket.send(progress(SUCCESS, 2, 2, 100, "{\"msg\": \"done\"}"));
      progressSocket.close();  // after the final status nothing more is read
    });
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), daemon.paths);
    daemon.join();
    ASSERT_TRUE(waitUntil([&] { return outcome.resultCount() > 0; })) << log.text();
    // Leaves time for a wrong second report, such as one caused by the closed progress socket, to
    // arrive before the results are compared.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
    destroyOnLoop(client);

    const auto expectedRequest = installRequest();
    EXPECT_EQ(request, std::vector<uint8_t>(expectedRequest.begin(), expectedRequest.end()));
    // Compared as a boolean so that a mismatch prints the two sizes and not the full contents of
    // both images.
    EXPECT_TRUE(received == image) << received.size() << " of " << image.size();
    std::lock_guard lock(outcome.mutex);
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::string>>{{true, ""}}));
    // Step 1 of 2 at 50 percent gives (1 * 100 + 50) / 2 = 75. The last record would give 150 and
    // is limited to 100.
    EXPECT_EQ(outcome.percents, (std::vector<int>{0, 75, 100}));
    // The size logged is that of the pieces before the last one.
    const size_t lastPiece = test.size % SwUpdateClient::kPieceSize;
    // For one exact piece the remainder is 0, so the full piece size is expected; for the
    // three-piece image it is 2 * kPieceSize, without the final 12345 bytes.
    EXPECT_TRUE(log.contains("SwUpdateClient::onImageSent Complete! size " + std::to_string(test.size - lastPiece)))
        << log.text();
    EXPECT_FALSE(log.contains("onSocketError"));
  }
}

TEST(SwUpdateClient, NoCommandInheritsItsSockets) {
  TempDir dir;
  LogCapture log;
  writeFile(dir.file("update.swu"), randomBytes(1000, 1));
  FakeDaemon daemon(dir);
  // The placeholder makes the test fail if the script never ran, as an empty list would otherwise
  // look like a pass.
  std::vector<std::string> inherited{"not looked at"};
  daemon.serve([&](PeerConnection& control, PeerConnection&) {
    control.receive(kIpcMessageSize);  // both sockets are connected
    inherited = socketsACommandInherits();
  });
  Outcome outcome;
  auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                 outcome.resultCallback(), daemon.paths);
  daemon.join();
  destroyOnLoop(client);
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST(SwUpdateClient, RefusalEndsWithTheDaemonsReasonAndNothingIsStreamed) {
  TempDir dir;
  LogCapture log;
  writeFile(dir.file("update.swu"), randomBytes(1000, 1));
  FakeDaemon daemon(dir);
  // Starts as true so that a script that was skipped counts as a failure.
  bool streamed = true;
  daemon.serve([&](PeerConnection& control, PeerConnection&) {
    control.receive(kIpcMessageSize);
    // A reason that fills the whole body without a terminating NUL.
    control.send(reply(NACK, std::string(kIpcBodySize, 'r')));
    // Waits up to 300 ms for a single byte; an empty answer means the client sent nothing after
    // the refusal.
    streamed = !control.receive(1, std::chrono::milliseconds(300)).empty();
  });
  Outcome outcome;
  auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                 outcome.resultCallback(), daemon.paths);
  daemon.join();
  ASSERT_TRUE(waitUntil([&] { return outcome.resultCount() > 0; }));
  destroyOnLoop(client);
  EXPECT_FALSE(streamed);
  std::lock_guard lock(outcome.mutex);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_FALSE(outcome.results[0].first);
  // The whole body must come through, neither losing its last character nor picking up bytes
  // beyond the field, although no NUL ends it.
  EXPECT_EQ(outcome.results[0].second, "SwUpdateClient " + std::string(kIpcBodySize, 'r'));
  EXPECT_TRUE(log.contains("SwUpdateClient rejected install with rrr"));
}

TEST(SwUpdateClient, OtherReplyTypesStartNothingAndTheProgressSocketDecides) {
  // None of these values may be taken for an acceptance or a refusal; the last one has every bit
  // set, to cover the far end of the range.
  for (uint32_t type : {0u, 3u, 8u, 9u, 0xffffffffu}) {
    SCOPED_TRACE(type);
    TempDir dir;
    LogCapture log;
    writeFile(dir.file("update.swu"), randomBytes(1000, 2));
    FakeDaemon daemon(dir);
    bool streamed = true;
    daemon.serve([&](PeerConnection& control, PeerConnection& progressSocket) {
      control.receive(kIpcMessageSize);
      control.send(reply(type));
      streamed = !control.receive(1, std::chrono::milliseconds(200)).empty();
      // An unknown status goes on; 0 steps, then a step beyond the count, read as 100.
      progressSocket.send(progress(42, 0, 0, 0));
      progressSocket.send(progress(PROGRESS, 0, 0, 5));
      progressSocket.send(progress(RUN, 7, 3, 0));
      // The info length claims more than the field holds.
      progressSocket.send(progress(FAILURE, 1, 3, 10,
                                   "{\"msg\": \"ERROR : no space left\"}" + std::string(3000, 'x'), 100000));
    });
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), daemon.paths);
    daemon.join();
    ASSERT_TRUE(waitUntil([&] { return outcome.resultCount() > 0; })) << log.text();
    destroyOnLoop(client);
    EXPECT_FALSE(streamed);
    std::lock_guard lock(outcome.mutex);
    // The text stops at the closing quote and brace, so the run of x behind it is dropped, and the
    // false length of 100000 changes nothing.
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::string>>{{false, "no space left"}}));
    // In order: 0/0 at 0 percent gives 0, 0/0 at 5 gives 100, 7/3 gives 233 limited to 100, and
    // 1/3 at 10 gives 110 / 3, rounded down to 36.
    EXPECT_EQ(outcome.percents, (std::vector<int>{0, 100, 100, 36}));
    // The number is logged as signed, so 0xffffffff appears as -1.
    EXPECT_TRUE(log.contains("Warning unhandled SWUpdate ipc message " + std::string(ipcMessageTypeName(type)) + "(" +
                             std::to_string(static_cast<int>(type)) + ")"));
    EXPECT_TRUE(log.contains("SwUpdateClient::getProgress UNKNOWN steps 0/0 0% "));
  }
}

TEST(SwUpdateClient, TheFirstReportWinsWhenTheDaemonClosesAfterSuccessOrIsAbsent) {
  // Success, then the daemon closes both sockets: success only.
  {
    TempDir dir;
    LogCapture log;
    writeFile(dir.file("update.swu"), randomBytes(10, 3));
    FakeDaemon daemon(dir);
    daemon.serve([&](PeerConnection& control, PeerConnection& progressSocket) {
      control.receive(kIpcMessageSize);
      control.send(reply(ACK));
      receiveImage(control);
      progressSocket.send(progress(SUCCESS, 1, 1, 100));
      progressSocket.close();
      control.close();
    });
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), daemon.paths);
    daemon.join();
    ASSERT_TRUE(waitUntil([&] { return outcome.resultCount() > 0; }));
    // Both sockets are closed by now, and the pause gives either close the chance to be
    // misreported as a failure after the success.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(200)));
    destroyOnLoop(client);
    std::lock_guard lock(outcome.mutex);
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::string>>{{true, ""}}));
    EXPECT_FALSE(log.contains("onSocketError"));
  }
  // No daemon: both connects fail, one report.
  {
    TempDir dir;
    LogCapture log;
    writeFile(dir.file("update.swu"), randomBytes(10, 4));
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), SwUpdateClient::SocketPaths::in(dir.path()));
    // The two connects fail separately, so both messages are awaited before the client goes away;
    // otherwise the count of two errors below could come up short.
    ASSERT_TRUE(log.waitFor("failed to connect to IPC socket"));
    ASSERT_TRUE(log.waitFor("failed to connect to Progress IPC socket"));
    destroyOnLoop(client);
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_FALSE(outcome.results[0].first);
    // Checks only that the text starts with this prefix, since the rest depends on the system's
    // error.
    EXPECT_EQ(outcome.results[0].second.rfind("SwUpdateClient ", 0), 0u);
    EXPECT_EQ(log.count("SwUpdateClient::onSocketError"), 2u);
  }
  // No image: reported at once, on the caller's thread, and nothing is connected.
  {
    TempDir dir;
    LogCapture log;
    // It listens but serves nothing, so a missing daemon cannot be the cause of the failure
    // reported here.
    FakeDaemon daemon(dir);
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("missing.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), daemon.paths);
    // Read without waiting or locking, because the constructor has already made the report on this
    // thread.
    EXPECT_EQ(outcome.results, (std::vector<std::pair<bool, std::string>>{{false, "IPC failure"}}));
    EXPECT_TRUE(log.contains("Failed to open " + dir.file("missing.swu") + ", aborting"));
    destroyOnLoop(client);
  }
}

TEST(SwUpdateClient, DestructionInFlightCallsNeitherCallback) {
  for (bool onLoop : {true, false}) {
    SCOPED_TRACE(onLoop ? "destroyed on the loop" : "destroyed on another thread");
    TempDir dir;
    LogCapture log;
    // Three pieces, of which the script reads only 1000 bytes, so the client still has data to
    // send when it is destroyed.
    writeFile(dir.file("update.swu"), randomBytes(3 * SwUpdateClient::kPieceSize, 5));
    FakeDaemon daemon(dir);
    std::atomic<bool> destroyed{false};
    daemon.serve([&](PeerConnection& control, PeerConnection& progressSocket) {
      control.receive(kIpcMessageSize);
      control.send(reply(ACK));
      control.receive(1000);  // the image stalls in the socket buffers
      waitUntil([&] { return destroyed.load(); });
      try {
        // Sending to a client that has gone may throw, and an exception leaving the daemon's
        // thread would end the test process.
        progressSocket.send(progress(SUCCESS, 1, 1, 100));
      } catch (const std::exception&) {
        // the client is gone
      }
      control.closedByPeer();
    });
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(dir.file("update.swu"), outcome.progressCallback(),
                                                   outcome.resultCallback(), daemon.paths);
    // Destroying the client before this point would miss the case under test, a transfer that is
    // already under way.
    ASSERT_TRUE(log.waitFor("SwUpdateClient starting to stream image file"));
    if (onLoop) destroyOnLoop(client);
    else client.reset();
    // Must be set before the join, since the script waits for it before going on.
    destroyed = true;
    daemon.join();
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
    std::lock_guard lock(outcome.mutex);
    EXPECT_TRUE(outcome.results.empty());
    // No progress record is sent until the client is destroyed, so even a single percentage here
    // would come from a callback after its end.
    EXPECT_TRUE(outcome.percents.empty());
  }
}

TEST(SwUpdateMessages, PercentFollowsTheStepsAndIsLimited) {
  struct Case {
    uint32_t step, steps, percent;
    int expected;
  };
  // The expected values follow (step * 100 + percent) / steps, rounded down and limited to 100:
  // 1/4 at 50 gives 150 / 4 = 37. With 0 steps the result is 0 if step and percent are both 0, and
  // 100 otherwise. The rows with 0xffffffff have products or sums that do not fit in 32 bits, or a
  // divisor so large that the result is 0.
  const Case cases[] = {{0, 0, 0, 0},   {0, 0, 1, 100},  {1, 0, 0, 100},   {0, 4, 0, 0},
                        {1, 4, 50, 37}, {3, 3, 0, 100},  {9, 3, 0, 100},   {1, 1, 100, 100},
                        {0, 3, 99, 33}, {0xffffffffu, 1, 0xffffffffu, 100}, {2, 0xffffffffu, 0, 0}};
  for (const auto& test : cases) {
    ProgressMessage message;
    message.currentStep = test.step;
    message.steps = test.steps;
    message.stepPercent = test.percent;
    EXPECT_EQ(overallPercent(message), test.expected) << test.step << "/" << test.steps << " " << test.percent;
  }
}

TEST(SwUpdateMessages, ResultTextIsCutBetweenTheMarkerAndTheClosingQuote) {
  // The first closing quote and brace decides. Without one the text is empty even if the marker is
  // there, while one that stands before the marker lets the text run to the end.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"msg\": \"ERROR : bad hash\"}", "bad hash"},
      {"ERROR : no end", ""},
      {"no marker\"}", ""},
      {"\"} before ERROR : to the end", "to the end"},
      {"ERROR : first\"} ERROR : second\"}", "first"},
      {"", ""},
  };
  for (const auto& [info, expected] : cases) EXPECT_EQ(resultText(info), expected) << info;
  EXPECT_STREQ(progressStatusName(8), "PROGRESS");
  // 8 still has a name and 9 does not, which pins the end of the known statuses; the last check
  // does the same for a type far out of range.
  EXPECT_STREQ(progressStatusName(9), "UNKNOWN");
  EXPECT_STREQ(ipcMessageTypeName(6), "REQ_INSTALL_DRYRUN");
  EXPECT_STREQ(ipcMessageTypeName(0x80000000u), "UNKNOWN");
}

}  // namespace
