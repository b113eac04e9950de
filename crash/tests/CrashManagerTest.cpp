// Crash reports from dump directories in the test's own folder, with a recording broker, a
// recording telemetry sink and hand-fired timers; real crashes come from child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "crash/CrashManager.h"
#include "crash/tests/CrashChild.h"
#include "interapp/MediaTelemetry.h"
#include "interapp/WampSession.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "0.48.2";

class RecordingTelemetry : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(json record, bool persist) override {
    EXPECT_FALSE(persist);
    records.push_back(std::move(record));
  }
  std::vector<json> records;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CrashManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(own);
    fs::create_directories(browser);
    ::chmod(dumps.c_str(), 0700);
  }
  void make() {
    manager = std::make_unique<CrashManager>(broker, telemetry, dumps, browser, dir.file("misc"),
                                             CrashManager::Seams{timers, [this] {
                                                                   ++dumpsRequested;
                                                                   return true;
                                                                 }});
    versionStatus("1.2.3");
  }
  void versionStatus(const std::string& os) {
    events::VersionStatus status(ComponentId::LOG, "SN42", os, kVersion, "", "", "", "", "", "", "");
    manager->onEvent(&status);
  }
  // A dump with this content, modified `age` seconds before a fixed moment.
  std::string dump(const std::string& directory, const std::string& name, const std::string& content, int age) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    const timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return path;
  }
  void sessionState(const std::string& payload) {
    events::RemoteControlStateUpdate update(ComponentId::REMOTE_CONTROL_MANAGER, "com.velmora.session_state", payload);
    manager->onEvent(&update);
  }
  void uiConnected() {
    EventOf<EventId::UI_CONNECTED> event(ComponentId::FRONTEND_MANAGER);
    manager->onEvent(&event);
  }
  std::vector<json> reports() const {
    std::vector<json> found;
    for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) {
      EXPECT_EQ(call->get<0>(), "com.velmora.quillwren.crashes.report");
      EXPECT_EQ(call->source, ComponentId::CRASH_MANAGER);
      found.push_back(json::parse(call->get<1>()));
    }
    return found;
  }
  void answer(size_t call, bool accepted) {
    const uint32_t id = broker->all<EventId::REMOTE_CONTROL_CALL>().at(call)->get<2>();
    if (accepted) {
      EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER, CallResult{"{}"}, id,
                                                          ComponentId::CRASH_MANAGER);
      manager->onEvent(&result);
    } else {
      EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> error(ComponentId::REMOTE_CONTROL_MANAGER, "wamp.error.busy", id,
                                                        ComponentId::CRASH_MANAGER);
      manager->onEvent(&error);
    }
  }
  static std::vector<uint8_t> minidump(const json& report) { return report["minidump"].get<std::vector<uint8_t>>(); }

  TempDir dir;
  LogCapture log;
  const std::string dumps = dir.file("crashes");
  const std::string own = dumps + "/" + kVersion;
  const std::string browser = dir.file("Crash Reports");
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::unique_ptr<CrashManager> manager;
  int dumpsRequested = 0;
};

TEST_F(CrashManagerTest, RecordsEveryDumpUploadsTheThreeNewestAndRemovesWhatThePhoneTook) {
  make();
  const std::string older = dumps + "/0.47.0";
  fs::create_directories(older);
  std::ofstream(older + "/os_version") << "0.9.9\n\n";
  const std::string minidumpBody = std::string("MDMP") + std::string(60, '\x07');
  const std::string prefixed = dump(browser, "b-200.dmp", std::string(200, 'x') + minidumpBody, 10);
  const std::string newest = dump(own, "own-new.dmp", minidumpBody, 5);
  const std::string old = dump(older, "own-old.dmp", "MDMP old", 20);
  const std::string gone1 = dump(own, "own-30.dmp", "MDMP 30", 30);
  const std::string gone2 = dump(own, "sub/own-40.dmp", "", 0);  // made below, in a subdirectory
  fs::create_directories(own + "/sub");
  dump(own, "sub/own-40.dmp", "MDMP 40", 40);
  dump(own, "notes.DMP", "not a dump", 1);
  // A link named like a dump, to a file of someone else's: never sent, never removed.
  std::ofstream(dir.file("secret")) << "secret";
  fs::create_symlink(dir.file("secret"), own + "/planted.dmp");
  fs::create_directory_symlink(dir.path(), own + "/loop");

  sessionState(R"({"connection_type":"bluetooth"})");

  ASSERT_EQ(telemetry->records.size(), 5u);
  std::vector<std::string> guids;
  for (const auto& record : telemetry->records) {
    EXPECT_EQ(record["type"], "crash");
    EXPECT_EQ(record["os_version"], "1.2.3");
    const json stacktrace = json::parse(record["stacktrace"].get<std::string>());
    guids.push_back(stacktrace["guid"]);
    EXPECT_EQ(stacktrace["to_be_uploaded"], guids.size() <= 3);
  }
  EXPECT_EQ(guids, (std::vector<std::string>{"own-new", "b-200", "own-old", "own-30", "own-40"}));
  EXPECT_EQ(telemetry->records[0]["timestamp"], int64_t(1700000000 - 5) * 1000);
  EXPECT_EQ(telemetry->records[0]["process"], "quillwren");
  EXPECT_EQ(telemetry->records[1]["process"], "chrome");
  EXPECT_FALSE(fs::exists(gone1));
  EXPECT_FALSE(fs::exists(gone2));
  EXPECT_TRUE(log.contains("removing crash dump file " + gone1 + ", not 3 newest"));

  // One report waits at a time: each answer lets the next go.
  ASSERT_EQ(reports().size(), 1u);
  answer(0, true);
  ASSERT_EQ(reports().size(), 2u);
  answer(1, true);
  const std::vector<json> sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["parameters"], (json{{"lang.name", "c++"}, {"crash.id", "own-new"}}));
  EXPECT_EQ(sent[0]["serial"], "SN42");
  EXPECT_EQ(sent[0]["version_software"], kVersion);
  EXPECT_EQ(sent[0]["version_os"], "1.2.3");
  // The browser's dump starts at its magic; the daemon's already did.
  const std::vector<uint8_t> trimmed = minidump(sent[1]);
  EXPECT_EQ(std::vector<uint8_t>(trimmed.begin(), trimmed.begin() + 4), (std::vector<uint8_t>{77, 68, 77, 80}));
  EXPECT_EQ(trimmed.size(), minidumpBody.size());
  EXPECT_EQ(minidump(sent[0]).size(), minidumpBody.size());
  EXPECT_TRUE(log.contains("MDMP found at offset 200"));
  EXPECT_TRUE(log.contains("Dump now begins with 4d 44 4d 50"));
  EXPECT_EQ(log.count("MDMP found at offset"), 1u);
  // A dump of an older version reports the versions it was written under.
  EXPECT_EQ(sent[2]["version_software"], "0.47.0");
  EXPECT_EQ(sent[2]["version_os"], "0.9.9");

  answer(2, false);
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(prefixed));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(log.contains("upload successful, removing " + newest));
  EXPECT_TRUE(log.contains("Failed to upload " + old + ": wamp.error.busy"));
  EXPECT_EQ(readAll(dir.file("secret")), "secret");
  EXPECT_TRUE(fs::is_symlink(own + "/planted.dmp"));
  EXPECT_TRUE(fs::exists(own + "/notes.DMP"));

  // Going away, with the refused one asked for again: it is left for the next time.
  EventOf<EventId::UI_CONNECTED> ui(ComponentId::FRONTEND_MANAGER);
  manager->onEvent(&ui);
  manager->onEvent(&ui);
  ASSERT_EQ(reports().size(), 4u);
  manager.reset();
  EXPECT_TRUE(log.contains("Failed to upload " + old + ": RequestCompletion instance destroyed"));
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(CrashManagerTest, TinyDumpsGoAsReadAndEmptyOnesAreRemoved) {
  make();
  const std::string empty = dump(own, "empty.dmp", "", 1);
  dump(own, "four.dmp", "xMDM", 2);
  dump(own, "late.dmp", "abcdMDMP", 3);  // a match must leave a byte after it
  sessionState(R"({"connection_type":"tcp"})");
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(log.contains("Could not read crash dump file " + empty + ", removing"));
  answer(0, true);
  const std::vector<json> sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(minidump(sent[0]), (std::vector<uint8_t>{'x', 'M', 'D', 'M'}));
  EXPECT_EQ(minidump(sent[1]), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'M', 'D', 'M', 'P'}));
  EXPECT_FALSE(log.contains("MDMP found"));
  EXPECT_EQ(telemetry->records.size(), 3u);
}

TEST_F(CrashManagerTest, UploadsWhenTheSessionComesUpAndOnEveryUserInterfaceButTheFirst) {
  make();
  dump(own, "a.dmp", "MDMP a", 1);
  // The phone refuses every report at once: each run sends the dump's report again.
  size_t refused = 0;
  const auto runs = [&] {
    while (refused < reports().size()) answer(refused++, false);
    return reports().size();
  };
  uiConnected();
  EXPECT_EQ(runs(), 0u);
  uiConnected();
  EXPECT_EQ(runs(), 1u);
  sessionState(R"({"connection_type":"none"})");
  EXPECT_EQ(runs(), 1u);
  sessionState(R"({"connection_type":"tcp"})");
  EXPECT_EQ(runs(), 2u);
  sessionState(R"({"connection_type":"bluetooth"})");  // no "none" in between
  EXPECT_EQ(runs(), 2u);
  events::RemoteControlConnectionStatus down(ComponentId::REMOTE_CONTROL_MANAGER, "", false, false, 1);
  manager->onEvent(&down);
  sessionState(R"({"connection_type":"tcp"})");
  EXPECT_EQ(runs(), 3u);
  // Missing or non-text types and null count as no connection; other topics are ignored.
  for (const char* payload : {R"({"connection_type":5})", "null", "{}"}) {
    sessionState(payload);
    sessionState(R"({"connection_type":"tcp"})");
    runs();
  }
  EXPECT_EQ(runs(), 6u);
  events::RemoteControlStateUpdate other(ComponentId::REMOTE_CONTROL_MANAGER, "com.velmora.other", "{}");
  manager->onEvent(&other);
  // Bad payloads leave onEvent as errors, for the broker to log.
  EXPECT_THROW(sessionState("not json"), std::exception);
  EXPECT_THROW(sessionState("[1]"), std::exception);
  EXPECT_EQ(runs(), 6u);
}

// A phone that toggles its session state starts a run each time: a dump that stays on disk
// (its report unanswered or refused) is one crash, recorded once.
TEST_F(CrashManagerTest, EachDumpIsRecordedAsCrashTelemetryOnceHoweverManyRunsFindIt) {
  make();
  for (int age = 1; age <= 3; ++age) dump(own, "d" + std::to_string(age) + ".dmp", "MDMP", age);
  dump(own, "old.dmp", "MDMP old", 10);  // not among the three newest: recorded, then removed
  const auto guids = [&] {
    std::vector<std::string> names;
    for (const json& record : telemetry->records)
      names.push_back(json::parse(record["stacktrace"].get<std::string>())["guid"]);
    return names;
  };
  for (int i = 0; i < 50; ++i) {
    sessionState(R"({"connection_type":"none"})");
    sessionState(R"({"connection_type":"bluetooth"})");
  }
  uiConnected();
  uiConnected();
  EXPECT_EQ(guids(), (std::vector<std::string>{"d1", "d2", "d3", "old"}));
  // A refused report is sent again, not recorded again; a new dump, or a dump written anew
  // under the same name, is a crash of its own.
  answer(0, false);
  dump(own, "d5.dmp", "MDMP", 5);
  dump(own, "d3.dmp", "MDMP again", -1);
  uiConnected();
  EXPECT_EQ(guids(), (std::vector<std::string>{"d1", "d2", "d3", "old", "d3", "d5"}));
  for (size_t call = 1; call <= 2; ++call) answer(call, true);
  ASSERT_EQ(reports().size(), 4u);
  EXPECT_EQ(reports()[3]["parameters"]["crash.id"], "d1");
}

TEST_F(CrashManagerTest, AReportUnansweredIsNotSentAgainWhateverStartsTheRuns) {
  struct Case {
    const char* trigger;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"session state toggles", [&] {
         sessionState(R"({"connection_type":"none"})");
         sessionState(R"({"connection_type":"bluetooth"})");
       }},
      {"user-interface connections", [&] { uiConnected(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const size_t skippedBefore = log.count("is being uploaded, not sent again");
    broker = std::make_shared<RecordingBroker>();
    make();
    uiConnected();  // the first one starts nothing
    for (int age = 1; age <= 3; ++age) dump(own, "d" + std::to_string(age) + ".dmp", "MDMP", age);
    // A phone that never answers: one report waits, and the runs that find it say so at
    // the first and then as their count doubles (19 runs: 1, 2, 4, 8, 16).
    for (int i = 0; i < 20; ++i) c.run();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(log.count("is being uploaded, not sent again") - skippedBefore, 5u);
    EXPECT_TRUE(log.contains("crash dump " + own + "/d1.dmp is being uploaded, not sent again, 16 runs so far"));
    // A refused one lets the next go, and goes again with the next run after that.
    answer(0, false);
    ASSERT_EQ(reports().size(), 2u);
    c.run();
    answer(1, true);
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[1]["parameters"]["crash.id"], "d2");
    EXPECT_EQ(reports()[2]["parameters"]["crash.id"], "d1");
    manager.reset();
    for (int age = 1; age <= 3; ++age) fs::remove(own + "/d" + std::to_string(age) + ".dmp");
  }
}

TEST_F(CrashManagerTest, OneReportWaitsAtATimeAndAnUnansweredOneFailsAfterItsTimeOut) {
  make();
  const auto waiting = [&] {
    const auto delays = timers->pending();
    return std::count(delays.begin(), delays.end(), CrashManager::kUploadTimeoutMs);
  };
  for (int age = 4; age <= 6; ++age) dump(own, "old" + std::to_string(age) + ".dmp", "MDMP", age);
  uiConnected();
  uiConnected();
  ASSERT_EQ(reports().size(), 1u);
  // Three newer dumps: the older ones go (not among the three newest), the newer ones wait
  // until the report out is answered.
  for (int age = 1; age <= 3; ++age) dump(own, "new" + std::to_string(age) + ".dmp", "MDMP", age);
  uiConnected();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_FALSE(fs::exists(own + "/old4.dmp"));
  // The waiting report has its time-out; running out, it lets the next go.
  EXPECT_EQ(waiting(), 1);
  ASSERT_TRUE(timers->fire(CrashManager::kUploadTimeoutMs));
  EXPECT_TRUE(log.contains("Failed to upload " + own + "/old4.dmp: no answer in time"));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1]["parameters"]["crash.id"], "new1");
  answer(0, false);  // a late answer to the timed-out call changes nothing
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(waiting(), 1);
  // Answers disarm their time-outs.
  for (size_t call = 1; call <= 3; ++call) answer(call, true);
  EXPECT_EQ(reports().size(), 4u);
  EXPECT_EQ(waiting(), 0);
}

// The largest report a dump can make is known from its size before anything is read: every
// byte a number of up to three digits and a comma. A dump whose report could be larger than
// the phone session lets one call be is recorded once, with its size, and removed unread; it
// takes none of the three places.
TEST_F(CrashManagerTest, ADumpTooLargeToSendIsRecordedWithItsSizeAndRemovedUnread) {
  const size_t procedure = std::string(CrashManager::kReportProcedure).size();
  const size_t closing = crashReportClosing("SN42", kVersion, "1.2.3", "big").size();
  const uint64_t largest = (wamp::WampSession::kMaxPendingCallBytes - procedure - closing - 12) / 4;
  ASSERT_LE(procedure + crashReportSizeBound(largest, closing), wamp::WampSession::kMaxPendingCallBytes);
  ASSERT_GT(procedure + crashReportSizeBound(largest + 1, closing), wamp::WampSession::kMaxPendingCallBytes);
  for (const uint64_t size : {largest + 1, uint64_t{30} * 1000 * 1000}) {
    SCOPED_TRACE(size);
    fs::remove(dumps + "/" + CrashManager::kRecordedDumpsFile);  // as after a reboot: the dumps are new
    make();
    telemetry->records.clear();
    for (int age = 2; age <= 4; ++age) dump(own, "d" + std::to_string(age) + ".dmp", "MDMP", age);
    // Sparse: nothing of it is ever written, nor read.
    const std::string big = dump(own, "big.dmp", "", 1);
    fs::resize_file(big, size);
    const timespec times[2] = {{1700000000 - 1, 0}, {1700000000 - 1, 0}};
    ::utimensat(AT_FDCWD, big.c_str(), times, AT_SYMLINK_NOFOLLOW);
    sessionState(R"({"connection_type":"none"})");
    sessionState(R"({"connection_type":"bluetooth"})");
    EXPECT_FALSE(fs::exists(big));
    EXPECT_FALSE(log.contains("bytes from " + big));
    EXPECT_TRUE(log.contains("crash dump " + big + " of " + std::to_string(size) + " bytes is too large to send"));
    ASSERT_EQ(telemetry->records.size(), 4u);
    EXPECT_EQ(json::parse(telemetry->records[0]["stacktrace"].get<std::string>()),
              (json{{"guid", "big"}, {"size", size}, {"to_be_uploaded", false}, {"too_large", true}}));
    for (size_t i = 1; i < 4; ++i)
      EXPECT_EQ(json::parse(telemetry->records[i]["stacktrace"].get<std::string>())["to_be_uploaded"], true);
    for (size_t call = 0; call < 3; ++call) answer(broker->all<EventId::REMOTE_CONTROL_CALL>().size() - 1, true);
    EXPECT_FALSE(fs::exists(own + "/d4.dmp")) << "the three others were all sent";
    manager.reset();
  }
}

// Which dumps were recorded is kept beside the daemon's dumps, so that a dump still on disk
// after a restart is not recorded again. The file is the daemon's own: one that is not
// JSON, is larger than it can be, or is a link counts for nothing and is replaced (never
// what a link points to).
TEST_F(CrashManagerTest, EachDumpIsRecordedOnceAcrossRestarts) {
  const std::string marker = dumps + "/" + CrashManager::kRecordedDumpsFile;
  const auto guids = [&] {
    std::vector<std::string> names;
    for (const json& record : telemetry->records)
      names.push_back(json::parse(record["stacktrace"].get<std::string>())["guid"]);
    return names;
  };
  const auto restartAndRun = [&] {
    manager.reset();
    make();
    uiConnected();
    uiConnected();
  };
  dump(own, "d1.dmp", "MDMP", 1);
  restartAndRun();
  restartAndRun();
  EXPECT_EQ(guids(), std::vector<std::string>{"d1"});
  struct stat info {};
  ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A new dump is recorded; one the phone took leaves the file with the dump.
  answer(broker->all<EventId::REMOTE_CONTROL_CALL>().size() - 1, true);
  dump(own, "d2.dmp", "MDMP", 0);
  restartAndRun();
  EXPECT_EQ(guids(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(readAll(marker).find("d1.dmp"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  std::ofstream(dir.file("elsewhere")) << "keep";
  const Case cases[] = {
      {"not JSON", [&] { std::ofstream(marker) << "{not json"; }},
      {"larger than it can be",
       [&] { std::ofstream(marker) << std::string(CrashManager::kMaxRecordedDumpsFileBytes + 1, ' '); }},
      {"a link", [&] {
         fs::remove(marker);
         fs::create_symlink(dir.file("elsewhere"), marker);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry->records.clear();
    c.spoil();
    restartAndRun();
    EXPECT_EQ(guids(), std::vector<std::string>{"d2"});
    restartAndRun();
    EXPECT_EQ(guids(), std::vector<std::string>{"d2"}) << "and kept again";
    EXPECT_FALSE(fs::is_symlink(marker));
  }
  EXPECT_EQ(readAll(dir.file("elsewhere")), "keep");
}

TEST_F(CrashManagerTest, KeepsTheOsVersionBesideItsDumpsPrivatelyAndNeverThroughALink) {
  make();
  const std::string file = own + "/os_version";
  EXPECT_EQ(readAll(file), "1.2.3\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  versionStatus("1.2.4");
  EXPECT_EQ(readAll(file), "1.2.4\n");
  fs::remove(file);
  std::ofstream(dir.file("victim")) << "keep";
  fs::create_symlink(dir.file("victim"), file);
  versionStatus("6.6.6");
  EXPECT_EQ(readAll(dir.file("victim")), "keep");
  // A dump directory that is a link, or missing, holds no dumps.
  fs::remove_all(own);
  fs::create_directory_symlink(dir.file("elsewhere"), own);
  fs::create_directories(dir.file("elsewhere"));
  dump(dir.file("elsewhere"), "x.dmp", "MDMP", 1);
  fs::remove_all(browser);
  fs::create_directory_symlink(dir.file("elsewhere"), browser);
  sessionState(R"({"connection_type":"tcp"})");
  EXPECT_TRUE(telemetry->records.empty());
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/x.dmp")));
}

TEST_F(CrashManagerTest, MarksTheBootTenSecondsAfterStartAndDumpsOnRequest) {
  // A record with the magic and the slots, CRC not yet right.
  std::string metadata(4096, '\0');
  const char record[] = {0x00, 0x41, 0x42, 0x30, 1, 0, 0, 0, 15, 3, 0, 0, 14, 3, 0, 0};
  metadata.replace(2048, sizeof record, record, sizeof record);
  std::ofstream(dir.file("misc"), std::ios::binary) << metadata;
  make();
  EXPECT_TRUE(log.contains("Boot result timer started..."));
  EXPECT_EQ(timers->pending(), (std::vector<int>{10000}));
  ASSERT_TRUE(timers->fire(10000));
  EXPECT_TRUE(log.contains("Boot marked as successful!"));
  const std::string after = readAll(dir.file("misc"));
  EXPECT_EQ(after[2048 + 9], 7);
  EXPECT_EQ(after[2048 + 10], 1);
  EXPECT_EQ(after.size(), 4096u);

  EventOf<EventId::CRASH_NOW> crashNow(ComponentId::TEST);
  manager->onEvent(&crashNow);
  EXPECT_EQ(dumpsRequested, 1);
  // Destroyed before its time, the timer never fires.
  make();
  manager.reset();
  EXPECT_TRUE(timers->pending().empty());
}

TEST_F(CrashManagerTest, ARealCrashOfAChildIsUploadedAsWritten) {
  make();
  auto [out, signal] = crashChild(own, [] {
    volatile int* unmapped = reinterpret_cast<volatile int*>(uintptr_t{16});
    *unmapped = 1;
  });
  ASSERT_EQ(signal, SIGSEGV);
  const std::string path = out.substr(std::string("Dump path: ").size(), out.size() - 12);
  const std::string written = readAll(path);
  ASSERT_FALSE(written.empty());
  uiConnected();
  uiConnected();
  const std::vector<json> sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> bytes = minidump(sent[0]);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), written);
  EXPECT_EQ(sent[0]["parameters"]["crash.id"], fs::path(path).stem().string());
  answer(0, true);
  EXPECT_FALSE(fs::exists(path));
}

TEST(CrashReportText, IsNeverLargerThanTheBoundItsDumpSizeGives) {
  struct Case {
    const char* name;
    std::vector<uint8_t> minidump;
    bool atTheBound;  // every byte three digits
  };
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 1000; ++i) mixed.push_back(static_cast<uint8_t>(i * 37));
  const Case cases[] = {
      {"empty", {}, true},
      {"one small byte", {7}, false},
      {"one large byte", {255}, true},
      {"large bytes", std::vector<uint8_t>(300, 200), true},
      {"mixed bytes", mixed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closing = crashReportClosing("S", "0.48.2", "1.0", "id");
    const size_t size = crashReportText("S", "0.48.2", "1.0", "id", c.minidump).size();
    const uint64_t bound = crashReportSizeBound(c.minidump.size(), closing.size());
    EXPECT_LE(size, bound);
    EXPECT_EQ(size == bound, c.atTheBound);
  }
}

TEST(CrashReportText, IsTheCompactJsonOfTheReport) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  for (const auto& minidump : {bytes, std::vector<uint8_t>{}}) {
    const json expected{{"serial", "S\"1"},
                        {"version_software", "0.48.2"},
                        {"version_os", "1.0"},
                        {"parameters", {{"lang.name", "c++"}, {"crash.id", "id"}}},
                        {"minidump", minidump}};
    EXPECT_EQ(crashReportText("S\"1", "0.48.2", "1.0", "id", minidump), expected.dump());
  }
}

}  // namespace
