// Crash reports of dumps larger than one piece, built over several turns of the real loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "crash/CrashManager.h"
#include "interapp/MediaTelemetry.h"
#include "interapp/WampSession.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
namespace fs = std::filesystem;

namespace {

// Only crash records arrive through AddPitstopLog here, so the other calls do nothing. The counter
// is a plain int: the tests read it on the loop, where the manager raises it.
class CountingTelemetry : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(nlohmann::json, bool) override { ++records; }
  int records = 0;
};

// The size seeds the generator, so a given size always yields the same bytes. The age in seconds
// sets the modification time back, which fixes the order of sending: the smallest age goes first.
std::vector<uint8_t> writeDump(const std::string& path, size_t size, int age) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  return bytes;
}

// Answers the report the manager sent last as taken, on the loop.
void acceptLastReport(CrashManager& manager, LockedRecordingBroker& broker) {
  runOnLoop([&] {
    // The result must carry the request id of the call it answers, or the manager could not match
    // the two. At least one call must have been recorded before this runs.
    const uint32_t id = broker.all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>();
    EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER, CallResult{"{}"}, id,
                                                        ComponentId::CRASH_MANAGER);
    manager.onEvent(&result);
  });
}

TEST(CrashManagerLoop, LargeDumpsAreBuiltInPiecesOneAfterTheOtherWithTheSameText) {
  TempDir dir;
  LogCapture log;
  const std::string own = dir.file("crashes/0.48.2");
  fs::create_directories(own);
  fs::create_directories(dir.file("browser"));
  // 2 * 1048576 + 1234 = 2098386 bytes make three pieces: two full ones and a rest of 1234.
  const size_t large = 2 * CrashManager::kReportPieceBytes + 1234;
  const auto newest = writeDump(own + "/large.dmp", large, 1);
  const auto middle = writeDump(own + "/small.dmp", 300, 2);
  // One byte over a piece: the second piece holds a single value, which still needs the comma
  // before it.
  const auto oldest = writeDump(own + "/exact.dmp", CrashManager::kReportPieceBytes + 1, 3);

  auto broker = std::make_shared<LockedRecordingBroker>();
  auto telemetry = std::make_shared<CountingTelemetry>();
  std::unique_ptr<CrashManager> manager;
  runOnLoop([&] {
    manager = std::make_unique<CrashManager>(broker, telemetry, dir.file("crashes"), dir.file("browser"),
                                             dir.file("misc"));
    manager->uploadCrashDumps();
    // Every dump is recorded; the first report is still being built and nothing went out.
    EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), 0u);
    EXPECT_EQ(telemetry->records, 3);
  });
  // One report waits at a time: the phone's answer lets the next be built.
  for (size_t call = 1; call <= 3; ++call) {
    ASSERT_TRUE(
        waitUntil([&] { return broker->count(EventId::REMOTE_CONTROL_CALL) == call; }, std::chrono::seconds(30)));
    // The third report is left unanswered, so the manager is destroyed below while an upload still
    // waits.
    if (call < 3) acceptLastReport(*manager, *broker);
  }
  const auto calls = broker->all<EventId::REMOTE_CONTROL_CALL>();
  const std::vector<std::pair<std::string, const std::vector<uint8_t>*>> expected = {
      {"large", &newest}, {"small", &middle}, {"exact", &oldest}};
  for (size_t i = 0; i < expected.size(); ++i) {
    // Compared with the text built in one go, so a comma lost or doubled where two pieces meet
    // would show. Serial number and OS version are empty because the test supplies neither; 0.48.2
    // is the name of the directory holding the dumps.
    EXPECT_EQ(calls[i]->get<1>(), crashReportText("", "0.48.2", "", expected[i].first, *expected[i].second))
        << expected[i].first;
  }
  runOnLoop([&] {
    EXPECT_EQ(telemetry->records, 3);
    manager.reset();
  });
}

// The largest dump whose report the phone session takes: every byte above 99, so the report
// is exactly as large as the bound its size gives, and no larger than one call may be.
TEST(CrashManagerLoop, TheLargestDumpASessionTakesIsSent) {
  TempDir dir;
  LogCapture log;
  const std::string own = dir.file("crashes/0.48.2");
  fs::create_directories(own);
  const size_t procedure = std::string(CrashManager::kReportProcedure).size();
  // The closing part contains the crash id, so the id given here must be the dump's file name
  // without its extension, or the size worked out below would be off.
  const size_t closing = crashReportClosing("", "0.48.2", "", "largest").size();
  // Each dump byte takes up to four characters, three digits and a comma, hence the division by 4.
  // It rounds down, so the report can fall a few characters short of the limit but never pass it.
  const size_t largest = (wamp::WampSession::kMaxPendingCallBytes - procedure - closing - 12) / 4;
  // Byte 0xff is written as 255, three digits, so the real text reaches the bound; a byte such as
  // 7 would need only one digit.
  std::ofstream(own + "/largest.dmp", std::ios::binary) << std::string(largest, '\xff');
  auto broker = std::make_shared<LockedRecordingBroker>();
  std::unique_ptr<CrashManager> manager;
  runOnLoop([&] {
    manager = std::make_unique<CrashManager>(broker, std::make_shared<CountingTelemetry>(), dir.file("crashes"),
                                             dir.file("browser"), dir.file("misc"));
    manager->uploadCrashDumps();
  });
  ASSERT_TRUE(waitUntil([&] { return broker->count(EventId::REMOTE_CONTROL_CALL) == 1; }, std::chrono::seconds(60)));
  const size_t text = broker->all<EventId::REMOTE_CONTROL_CALL>()[0]->get<1>().size();
  EXPECT_EQ(text, crashReportSizeBound(largest, closing));
  // The procedure name counts towards the session's limit along with the text.
  EXPECT_LE(procedure + text, wamp::WampSession::kMaxPendingCallBytes);
  EXPECT_FALSE(log.contains("too large"));
  runOnLoop([&] { manager.reset(); });
}

TEST(CrashManagerLoop, DestructionStopsAReportHalfBuilt) {
  TempDir dir;
  LogCapture log;
  fs::create_directories(dir.file("crashes/0.48.2"));
  // Three full pieces, so the report can't be finished in the turn that starts it.
  writeDump(dir.file("crashes/0.48.2/large.dmp"), 3 * CrashManager::kReportPieceBytes, 1);
  auto broker = std::make_shared<LockedRecordingBroker>();
  runOnLoop([&] {
    // The manager lives only as long as this function: it is destroyed in the same turn of the
    // loop, with the later pieces still to be built.
    auto manager = std::make_unique<CrashManager>(broker, std::make_shared<CountingTelemetry>(), dir.file("crashes"),
                                                  dir.file("browser"), dir.file("misc"));
    manager->uploadCrashDumps();
  });
  // Empty tasks give the loop more turns than the three pieces need, so a piece that outlived the
  // manager would get to run here.
  for (int turn = 0; turn < 10; ++turn) runOnLoop([] {});
  EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), 0u);
  // A dump is removed only once the phone has accepted it, so an abandoned report leaves its dump
  // for a later run.
  EXPECT_TRUE(fs::exists(dir.file("crashes/0.48.2/large.dmp")));
}

}  // namespace
