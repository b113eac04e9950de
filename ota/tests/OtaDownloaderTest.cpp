// The package download against a phone played by the test: chunk calls answered from a
// file, errors, time-outs, idle and active, and what is on disk at each step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/TestSupport.h"
#include "ota/OtaDownloader.h"
#include "ota/tests/OtaTestSupport.h"

namespace ota_downloader_test {

using namespace velmora::quillwren;
using namespace velmora::quillwren::ota;
using namespace velmora::quillwren::testing;

namespace {

// Records every callback in arrival order so that a test can compare whole sequences. The second
// argument of onDownloadProgress is dropped and completions are only counted. The downloader gets
// the address of the fixture's Delegate, so a test empties it by assigning a new value to the same
// object.
struct Delegate : IOtaDownloaderDelegate {
  std::vector<std::pair<bool, uint32_t>> started;
  std::vector<uint32_t> progress;
  int completed = 0;
  std::vector<std::pair<OtaDownloadError, std::string>> failed;
  void onDownloadStarted(bool resumed, uint32_t percent) override { started.emplace_back(resumed, percent); }
  void onDownloadProgress(uint32_t percent, uint32_t) override { progress.push_back(percent); }
  void onDownloadComplete(const std::string&) override { ++completed; }
  void onOtaDownloadFail(OtaDownloadError code, const std::string& message) override {
    failed.emplace_back(code, message);
  }
};

// The same size and seed give the same bytes on each call, since std::mt19937 has a fixed
// sequence. Tests rely on this: start() uses seed 11, so a test can build the identical package
// beforehand with randomBytes(size, 11).
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 0 both for a missing file and for an empty one, so an expected 0 means that no data has
// been written, not that the file is absent.
uint64_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

class OtaDownloaderTest : public ::testing::Test {
 protected:
  // Builds a new package and a new downloader from the current value of `path`. Whatever should
  // already be on disk, or a changed path, must be in place before this call, because tryResume()
  // runs within it.
  void start(uint32_t size) {
    package = randomBytes(size, 11);
    downloader = std::make_shared<OtaDownloader>(broker, &delegate, path, "quillwren-os", "2.0", size, timers);
    downloader->tryResume();
  }
  void idle() { downloader->onEvent(&idleEvent); }
  void active() { downloader->onEvent(&activeEvent); }
  // Answers the newest chunk call from the package, with `extra` bytes more than it has.
  void serve(size_t extra = 0) {
    // back() needs at least one recorded call, so the device must have been reported idle first.
    // The answer carries the id of this newest call; an answer under an older id would not count
    // for it.
    const ChunkCall call = chunkCalls(*broker).back();
    // Cuts the answer at the end of the package. With 40000 bytes, a call that starts at
    // kChunkSize gets only 40000 - kChunkSize bytes, although it asked for a full chunk.
    const size_t end = std::min(package.size(), size_t(call.offset) + call.size);
    std::vector<uint8_t> bytes(package.begin() + call.offset, package.begin() + end);
    // The extra bytes are added after the cut, so even the last chunk can run past the announced
    // package size.
    bytes.resize(bytes.size() + extra, 0xee);
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER, CallResult(bytes), call.id,
                                                         ComponentId::OTA_DOWNLOADER));
  }
  void fail(const std::string& text) {
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(ComponentId::REMOTE_CONTROL_MANAGER, text, chunkCalls(*broker).back().id,
                                                        ComponentId::OTA_DOWNLOADER));
  }
  void deliver(const Event& event) { downloader->onEvent(&event); }
  // Counts the chunk calls since the broker was last cleared, answered ones included. It is not
  // the number of calls still waiting for an answer.
  size_t calls() const { return chunkCalls(*broker).size(); }

  // The order of the members matters: `path` is built from `dir`, and the downloader is declared
  // after the delegate it points to, so the fixture lets go of the downloader before the delegate
  // is destroyed.
  TempDir dir;
  std::string path = dir.file("quillwren-os_2.0_abc.swu");
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  Delegate delegate;
  std::string package;
  std::shared_ptr<OtaDownloader> downloader;
  EventOf<EventId::DEVICE_IDLE> idleEvent{ComponentId::BACKGROUND_ACTIVITY_MANAGER};
  EventOf<EventId::DEVICE_ACTIVE> activeEvent{ComponentId::BACKGROUND_ACTIVITY_MANAGER};
};

// Chunks are collected in memory and appended to the file once they reach 256 KiB, which nine
// chunks do and eight do not. Going active stops only the sending of new calls; the answer to the
// call already sent is still taken.
TEST_F(OtaDownloaderTest, CopiesThePackageInBatchesOfNineChunksOnlyWhileIdle) {
  start(400000);
  EXPECT_EQ(broker->count(EventId::DEVICE_GET_BG_ACTIVITY_STATE), 1u);
  ASSERT_EQ(delegate.started, (std::vector<std::pair<bool, uint32_t>>{{false, 0}}));
  EXPECT_EQ(calls(), 0u) << "nothing is asked before the device is idle";
  idle();
  ASSERT_EQ(calls(), 1u);
  for (int chunk = 1; chunk <= 8; ++chunk) serve();
  EXPECT_EQ(fileSize(path), 0u) << "eight chunks stay below 256 KiB";
  serve();
  EXPECT_EQ(fileSize(path), 9u * OtaDownloader::kChunkSize);
  // Active in the middle: the call in flight finishes, the next one waits.
  active();
  // Nine chunks are on disk and the tenth call, at offset 9 * kChunkSize, was sent before the
  // device became active. This answers it, and the newest recorded call must then still be that
  // same one.
  serve();
  const size_t held = calls();
  EXPECT_EQ(chunkCalls(*broker).back().offset, 9u * OtaDownloader::kChunkSize) << "no new call while active";
  idle();
  EXPECT_EQ(calls(), held + 1);
  while (delegate.completed == 0 && delegate.failed.empty()) serve();
  EXPECT_EQ(delegate.completed, 1);
  EXPECT_TRUE(delegate.failed.empty());
  EXPECT_EQ(readAll(path), package);
  EXPECT_EQ(delegate.progress.back(), 100u);
  // The last call asks for a full chunk too, so the downloader leaves it to the phone to send
  // fewer bytes at the end.
  for (const auto& call : chunkCalls(*broker)) EXPECT_EQ(call.size, OtaDownloader::kChunkSize);
}

// Only a regular file smaller than the package is resumed. For 100000 of 1000000 bytes the first
// call asks for offset 100000 and the start is reported as 10 percent. A file that is too big, a
// directory or a link gives way to a transfer from offset 0.
TEST_F(OtaDownloaderTest, WhatIsAlreadyAtThePathDecidesWhereTheTransferStarts) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& package)> prepare;
    bool resumed;
    uint32_t percent;
    uint32_t firstOffset;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&, const std::string&) {}, false, 0, 0},
      {"a tenth", [](const std::string& p, const std::string& pkg) { std::ofstream(p) << pkg.substr(0, 100000); },
       true, 10, 100000},
      {"too big", [](const std::string& p, const std::string& pkg) { std::ofstream(p) << pkg << "x"; }, false, 0, 0},
      {"a directory",
       [](const std::string& p, const std::string&) { std::filesystem::create_directories(p + "/inside"); }, false,
       0, 0},
      {"a link", [](const std::string& p, const std::string&) { std::filesystem::create_symlink("/etc/passwd", p); },
       false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and not its target, so clearing up after an
    // earlier case cannot touch the linked file.
    std::filesystem::remove_all(path);
    broker->clear();
    delegate = Delegate{};
    // Has the same size and seed as start() uses below, so the tenth written by prepare() is a
    // true prefix of the package and the resumed file can be compared as a whole.
    const std::string expected = randomBytes(1000000, 11);
    c.prepare(path, expected);
    start(1000000);
    idle();
    ASSERT_EQ(delegate.started, (std::vector<std::pair<bool, uint32_t>>{{c.resumed, c.percent}}));
    ASSERT_EQ(calls(), 1u);
    EXPECT_EQ(chunkCalls(*broker).front().offset, c.firstOffset);
    while (delegate.completed == 0 && delegate.failed.empty()) serve();
    EXPECT_EQ(readAll(path), expected);
  }
  // The link must have been replaced and not followed.
  EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
}

// Size alone decides here: the file comes from seed 3 and the package from seed 11, so their
// contents differ, yet the download counts as complete. Comparing the content with the hash is
// left to the manager.
TEST_F(OtaDownloaderTest, AFileOfTheExpectedSizeCompletesWithoutAnyCall) {
  const std::string existing = randomBytes(5000, 3);
  std::ofstream(path) << existing;
  start(5000);
  idle();
  EXPECT_EQ(delegate.completed, 1);
  EXPECT_TRUE(delegate.started.empty());
  EXPECT_EQ(calls(), 0u);
}

// The calls add up as follows: one for the first chunk, one for the second and four retries of it
// make 6; the good chunk brings the 7th, and four more failures bring the 8th to the 11th. The
// fifth failure in a row sends no further call.
TEST_F(OtaDownloaderTest, FourFailuresInARowAreRetriedAtTheSameOffsetAndTheFifthEndsTheTransfer) {
  start(100000);
  idle();
  serve();
  // Every kind of failure counts: an error, a text answer, an empty answer, no answer.
  fail("wamp.error.runtime_error");
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER, CallResult(std::string("{}")),
                                                       chunkCalls(*broker).back().id, ComponentId::OTA_DOWNLOADER));
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                       CallResult(std::vector<uint8_t>{}),
                                                       chunkCalls(*broker).back().id, ComponentId::OTA_DOWNLOADER));
  // This is the id of the fifth call. The time-out replaces it with a sixth, so an answer that
  // still arrives under the old id must neither add data nor trigger another call.
  const uint32_t timedOut = chunkCalls(*broker).back().id;
  ASSERT_TRUE(timers->fire(OtaDownloader::kChunkTimeoutMs));
  const auto retried = chunkCalls(*broker);
  for (size_t i = 1; i < retried.size(); ++i) EXPECT_EQ(retried[i].offset, OtaDownloader::kChunkSize) << i;
  EXPECT_EQ(calls(), 6u);
  // A late answer to the timed-out call is ignored.
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                       CallResult(std::vector<uint8_t>(10, 1)), timedOut,
                                                       ComponentId::OTA_DOWNLOADER));
  EXPECT_EQ(calls(), 6u);
  serve();  // a good chunk resets the count
  for (int i = 0; i < 4; ++i) fail("again");
  EXPECT_TRUE(delegate.failed.empty());
  fail("the last straw");
  ASSERT_EQ(delegate.failed.size(), 1u);
  EXPECT_EQ(delegate.failed[0].first, OtaDownloadError::TransferError);
  EXPECT_EQ(delegate.failed[0].second, "the last straw");
  EXPECT_EQ(timers->pending().size(), 0u) << "no call and no time-out after the end";
  const size_t after = calls();
  EXPECT_EQ(after, 11u);
}

// The first answer is a full chunk and the second holds the rest plus 500 bytes, so 40500 bytes
// arrive for an expected 40000. The transfer ends at once, with no retry.
TEST_F(OtaDownloaderTest, MoreBytesThanExpectedEndWithASizeMismatch) {
  start(40000);
  idle();
  serve();
  serve(500);  // the last call still asks for a whole chunk; the phone sends more
  ASSERT_EQ(delegate.failed.size(), 1u);
  EXPECT_EQ(delegate.failed[0].first, OtaDownloadError::SizeMismatchError);
  EXPECT_EQ(delegate.completed, 0);
}

TEST_F(OtaDownloaderTest, AFileThatCannotBeWrittenFailsWithAFilesystemError) {
  // Has to be set before start(), which hands the path to the downloader. The parent directory
  // does not exist, so the file cannot be created.
  path = dir.file("missing-directory/quillwren-os_2.0_abc.swu");
  start(20000);
  idle();
  serve();
  ASSERT_EQ(delegate.failed.size(), 1u);
  EXPECT_EQ(delegate.failed[0].first, OtaDownloadError::FilesystemError);
  EXPECT_EQ(delegate.failed[0].second, "Failed to append package data to file " + path);
  // Unlike a failed call, a failed write is not tried again: the count stays at the one call that
  // brought the data.
  EXPECT_EQ(calls(), 1u);
}

// Dropping the last reference is a silent abandonment: the delegate hears of no failure and no
// further call goes out.
TEST_F(OtaDownloaderTest, DestroyingTheDownloaderAbandonsTheCallInFlight) {
  start(100000);
  idle();
  downloader.reset();
  EXPECT_TRUE(delegate.failed.empty());
  EXPECT_EQ(calls(), 1u);
}

// A value without an entry in the table must still give a usable name, as 5 does here.
TEST_F(OtaDownloaderTest, ErrorNamesComeFromTheirTable) {
  EXPECT_STREQ(toString(OtaDownloadError::NoError), "NoError");
  EXPECT_STREQ(toString(OtaDownloadError::SizeMismatchError), "SizeMismatchError");
  EXPECT_STREQ(toString(static_cast<OtaDownloadError>(5)), "UnknownError");
}

}  // namespace
}  // namespace ota_downloader_test
