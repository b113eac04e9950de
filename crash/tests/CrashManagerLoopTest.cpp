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

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
namespace fs = std::filesystem;

namespace {

class CountingTelemetry : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(nlohmann::json, bool) override { ++records; }
  int records = 0;
};

std::vector<uint8_t> writeDump(const std::string& path, size_t size, int age) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  return bytes;
}

TEST(CrashManagerLoop, LargeDumpsAreBuiltInPiecesOneAfterTheOtherWithTheSameText) {
  TempDir dir;
  LogCapture log;
  const std::string own = dir.file("crashes/0.48.2");
  fs::create_directories(own);
  fs::create_directories(dir.file("browser"));
  const size_t large = 2 * CrashManager::kReportPieceBytes + 1234;
  const auto newest = writeDump(own + "/large.dmp", large, 1);
  const auto middle = writeDump(own + "/small.dmp", 300, 2);
  const auto oldest = writeDump(own + "/exact.dmp", CrashManager::kReportPieceBytes + 1, 3);

  auto broker = std::make_shared<LockedRecordingBroker>();
  auto telemetry = std::make_shared<CountingTelemetry>();
  std::unique_ptr<CrashManager> manager;
  runOnLoop([&] {
    manager = std::make_unique<CrashManager>(broker, telemetry, dir.file("crashes"), dir.file("browser"),
                                             dir.file("misc"));
    manager->uploadCrashDumps();
    // The first report is still being built: nothing went out, the next dumps wait.
    EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), 0u);
    EXPECT_EQ(telemetry->records, 1);
  });
  ASSERT_TRUE(waitUntil([&] { return broker->count(EventId::REMOTE_CONTROL_CALL) == 3; }, std::chrono::seconds(30)));
  const auto calls = broker->all<EventId::REMOTE_CONTROL_CALL>();
  const std::vector<std::pair<std::string, const std::vector<uint8_t>*>> expected = {
      {"large", &newest}, {"small", &middle}, {"exact", &oldest}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i]->get<1>(), crashReportText("", "0.48.2", "", expected[i].first, *expected[i].second))
        << expected[i].first;
  }
  runOnLoop([&] {
    EXPECT_EQ(telemetry->records, 3);
    manager.reset();
  });
}

TEST(CrashManagerLoop, DestructionStopsAReportHalfBuilt) {
  TempDir dir;
  LogCapture log;
  fs::create_directories(dir.file("crashes/0.48.2"));
  writeDump(dir.file("crashes/0.48.2/large.dmp"), 8 * CrashManager::kReportPieceBytes, 1);
  auto broker = std::make_shared<LockedRecordingBroker>();
  runOnLoop([&] {
    auto manager = std::make_unique<CrashManager>(broker, std::make_shared<CountingTelemetry>(), dir.file("crashes"),
                                                  dir.file("browser"), dir.file("misc"));
    manager->uploadCrashDumps();
  });
  for (int turn = 0; turn < 10; ++turn) runOnLoop([] {});
  EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), 0u);
  EXPECT_TRUE(fs::exists(dir.file("crashes/0.48.2/large.dmp")));
}

}  // namespace
