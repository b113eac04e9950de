// The OTA manager with a broker-level phone: the test plays the phone's calls, topics and
// answers, fires the timers by hand and records the commands instead of running them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "common/Md5.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/RecordingCommandRunner.h"
#include "common/testing/TestSupport.h"
#include "ota/OtaManager.h"
#include "ota/tests/OtaTestSupport.h"
#include "storage/StorageClient.h"

namespace ota_manager_test {

using namespace velmora::quillwren;
using namespace velmora::quillwren::ota;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {
// Sender of the events that the tests deliver in the phone's name.
constexpr ComponentId kPhone = ComponentId::REMOTE_CONTROL_MANAGER;

// Gives the digest in the lower-case form that the manager compares with, so the result can be
// used directly as the hash of a package that should pass.
std::string md5Of(const std::string& bytes) {
  Md5 md5;
  md5.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return md5.hexDigest();
}

// The manager is created, destroyed and handed its events on the loop thread, which is why the
// test bodies wrap these steps in runOnLoop. Work that the manager posts runs only after the
// current runOnLoop block has ended, and several tests depend on that gap.
class OtaManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runOnLoop([&] { make(); });
  }
  void TearDown() override {
    runOnLoop([&] { manager.reset(); });
  }
  // Can be called again after manager.reset() to play a restart: broker, telemetry, settings and
  // directories are kept, while the manager's own state starts anew. Anything the manager should
  // find at start, such as stored settings or the A/B image, must be written before.
  void make() {
    OtaManager::Seams seams;
    seams.timers = timers;
    seams.commands = commands;
    seams.flushTelemetry = [this] { ++flushes; };
    // Nothing listens in this directory, so each installation that gets as far as the update
    // daemon ends in a failure.
    seams.updateSocketDirectory = dir.file("no-daemon");
    manager = std::make_shared<OtaManager>(broker, telemetry, settings, otaPath, dir.file("misc.img"), seams);
  }
  void deliver(const Event& event) { manager->onEvent(&event); }
  // The first call gives the manager its local information, without which it skips update checks.
  // Only the OS version varies; the serial, board, display and firmware values turn up again in
  // the registration body that a test compares.
  void versions(const std::string& os = "1.0") {
    deliver(events::VersionStatus(ComponentId::LOG, "SER1", os, "0.48.2", "t1", "u1", "m", "f", "i", "b1", "d1"));
  }
  void packageState(const json& package) {
    deliver(events::RemoteControlStateUpdate(kPhone, OtaManager::kPackageStateTopic, package.dump()));
  }
  // With the default state, a hash and a size above 0, this is an entry the manager starts to
  // download. Tests spoil one of the values to see the download refused.
  json osPackage(const std::string& version, const std::string& hash, uint32_t size, bool critical = false) {
    return {{"name", "quillwren-os"}, {"version", version}, {"hash", hash}, {"size", size},
            {"state", "download_success"}, {"critical", critical}};
  }
  void setupStatus(const std::string& state) {
    deliver(EventOf<EventId::SETUP_STATUS>(ComponentId::SETUP_MANAGER, state));
  }
  void frontEnd(const std::string& action) {
    deliver(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER,
                                              json{{"type", "device"}, {"action", action}}.dump()));
  }
  // Serves every chunk call from the bytes until the downloader stops asking.
  void servePackage(const std::string& bytes) {
    const EventOf<EventId::DEVICE_IDLE> idle(ComponentId::BACKGROUND_ACTIVITY_MANAGER);
    ASSERT_TRUE(manager->downloader());
    manager->downloader()->onEvent(&idle);
    size_t answered = 0;
    for (;;) {
      const auto calls = chunkCalls(*broker);
      if (calls.size() == answered) break;
      const ChunkCall call = calls.back();
      answered = calls.size();
      const size_t end = std::min(bytes.size(), size_t(call.offset) + call.size);
      // This copy keeps the downloader alive through onEvent, whatever the manager does with its
      // own reference when the transfer ends in that call.
      const auto downloader = manager->downloader();
      ASSERT_TRUE(downloader);
      const EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(
          kPhone, CallResult(std::vector<uint8_t>(bytes.begin() + call.offset, bytes.begin() + end)), call.id,
          ComponentId::OTA_DOWNLOADER);
      downloader->onEvent(&result);
    }
  }
  // Lets the hash thread end and its posted outcome run.
  void settle() {
    // The wait itself occupies the loop, so the outcome posted by the hash thread cannot run
    // during it. The empty task that follows is queued behind the outcome, and its return shows
    // that the outcome has been handled.
    runOnLoop([&] { manager->waitForHashCheck(); });
    runOnLoop([] {});
  }
  // With the error_code form a missing directory gives an empty list and no exception. The names
  // are sorted because directory order is not defined; subdirectories are listed as well.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(otaPath, error))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  // The fixture does not create this directory, so a test can tell from its absence that no
  // download was prepared.
  std::string otaPath = dir.path() + "/ota/";
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<storage::StorageClient> settings =
      std::make_shared<storage::StorageClient>(dir.file("settings"), false);
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<RecordingCommandRunner> commands = std::make_shared<RecordingCommandRunner>();
  int flushes = 0;
  std::shared_ptr<OtaManager> manager;
  LogCapture log;
};

// A number is brought into the range of uint32_t: true becomes 1, 12.9 becomes 12, -5 becomes 0
// and 99999999999 becomes 4294967295. A value of the wrong type voids the whole package, its name
// included. An unrecognised state text is no error and gives UNKNOWN.
TEST(OtaPackageTest, ParseReadsThePhonesObjectAndRefusesWrongTypes) {
  struct Case {
    const char* text;
    const char* name;
    uint32_t size;
    OtaPackageState state;
    bool critical;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","version":"1","size":10,"state":"download_success","critical":true})", "a", 10,
       OtaPackageState::PHONE_DOWNLOAD_SUCCESS, true},
      {R"({"package":"b","version":"1","state":"downloaded"})", "b", 0, OtaPackageState::PHONE_DOWNLOAD_SUCCESS, false},
      {R"({"name":"c","size":true,"state":"download_failed"})", "c", 1, OtaPackageState::PHONE_DOWNLOAD_FAILED, false},
      {R"({"name":"d","size":12.9,"state":"fetching"})", "d", 12, OtaPackageState::UNKNOWN, false},
      {R"({"name":"e","size":-5})", "e", 0, OtaPackageState::UNKNOWN, false},
      {R"({"name":"f","size":99999999999})", "f", 4294967295u, OtaPackageState::UNKNOWN, false},
      {R"({"name":"g","size":"12"})", "", 0, OtaPackageState::UNKNOWN, false},
      {R"({"name":7})", "", 0, OtaPackageState::UNKNOWN, false},
      {R"({"name":"h","critical":"yes"})", "", 0, OtaPackageState::UNKNOWN, false},
      {R"([1,2])", "", 0, OtaPackageState::UNKNOWN, false},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OtaPackage package = OtaPackage::parse(json::parse(c.text));
    EXPECT_EQ(package.name, c.name);
    EXPECT_EQ(package.size, c.size);
    EXPECT_EQ(package.state, c.state);
    EXPECT_EQ(package.critical, c.critical);
  }
  // The four are the size given as text, the numeric name, the critical flag given as text and the
  // array in place of an object.
  EXPECT_EQ(log.count("OtaPackage::parse ERROR"), 4u);
  EXPECT_STREQ(toString(static_cast<OtaPackageState>(6)), "UNDEFINED");
}

// These parts end up in a file name, so a slash, a control character, an empty text and the names
// "." and ".." are refused. Dots within a longer name do no harm, so "..x" and "a..b" pass.
TEST(OtaPackageTest, FileNamePartsMustBePlainNames) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\nb", "a\x7f", "/"}) EXPECT_FALSE(OtaCommon::isSafeNamePart(bad)) << bad;
  // The length is given explicitly because the literal would otherwise end at the zero byte and
  // test only "a", which is a valid name.
  EXPECT_FALSE(OtaCommon::isSafeNamePart(std::string("a\0b", 3)));
  for (const char* good : {"1.2.3", "ABCDEF0123", "..x", "a..b", "v2 beta"}) EXPECT_TRUE(OtaCommon::isSafeNamePart(good)) << good;
}

// The first connection comes before any version status and causes no call. After it, the second
// connection and the hourly timer each cause a check, and the session state causes a registration.
// The login's registration becomes the fourth call once the third has been answered.
TEST_F(OtaManagerTest, ChecksAndRegistersOnlyWithLocalInformationAndAtTheRightTriggers) {
  runOnLoop([&] {
    deliver(events::RemoteControlConnectionStatus(kPhone, "phone", true, false, 2));
    EXPECT_TRUE(log.contains("OtaManager::otaCheck() skipping OTA check, no local info present"));
    versions();
    EXPECT_EQ(telemetry->events(), std::vector<std::string>{}) << "no A/B record without A/B bytes";
    deliver(events::RemoteControlConnectionStatus(kPhone, "phone", true, false, 2));
    timers->fire(OtaManager::kCheckPeriodMs);  // the hourly check
    deliver(events::RemoteControlStateUpdate(kPhone, "com.velmora.session_state", R"({"connection_type":"wifi"})"));
    deliver(EventOf<EventId::USER_LOGIN>(ComponentId::LOG));
    // The login's registration waits for the answer to the first.
    EXPECT_EQ(broker->all<EventId::REMOTE_CONTROL_CALL>().size(), 3u);
    // Index 2 is the first registration, after the two checks. Its answer is matched by the call
    // id, which is the third field of the event.
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kPhone, CallResult(std::string("{}")),
                                                         broker->all<EventId::REMOTE_CONTROL_CALL>()[2]->get<2>(),
                                                         ComponentId::OTA));
  });
  std::vector<std::string> procedures;
  for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) procedures.push_back(call->get<0>());
  EXPECT_EQ(procedures, (std::vector<std::string>{OtaManager::kCheckProcedure, OtaManager::kCheckProcedure,
                                                  OtaManager::kRegisterProcedure, OtaManager::kRegisterProcedure}));
  // The check is compared as parsed JSON, where the order of keys does not matter. The
  // registration below is compared as text, which holds because nlohmann::json writes object keys
  // in sorted order. first_time is true here because no setup state has been stored.
  const auto check = json::parse(broker->all<EventId::REMOTE_CONTROL_CALL>()[0]->get<1>());
  EXPECT_EQ(check, json::parse(R"({"first_time":true,"packages":[{"name":"quillwren-os","version":"1.0"}],"serial":"SER1"})"));
  EXPECT_EQ(broker->all<EventId::REMOTE_CONTROL_CALL>()[2]->get<1>(),
            R"({"board_id":"b1","display_stack_id":"d1","serial":"SER1","version_os":"1.0","version_software":"0.48.2","version_touch_firmware":"t1","version_uboot":"u1"})");
}

// A phone that toggles its session state and never answers: one registration waits for its
// answer, and however many were asked for meanwhile, one more follows it.
TEST_F(OtaManagerTest, OneRegistrationWaitsAtATimeAndOneAskedForMeanwhileFollowsItsAnswer) {
  // Collects the call ids of the registrations alone, in sending order, so that a test can answer
  // a particular one.
  const auto registrations = [&] {
    std::vector<uint32_t> ids;
    for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>())
      if (call->get<0>() == OtaManager::kRegisterProcedure) ids.push_back(call->get<2>());
    return ids;
  };
  const auto sessionState = [&](const char* type) {
    deliver(events::RemoteControlStateUpdate(kPhone, "com.velmora.session_state",
                                             json{{"connection_type", type}}.dump()));
  };
  runOnLoop([&] {
    versions();
    // These are 2000 session changes while the first registration is unanswered. All of them, with
    // the login below, merge into a single pending request instead of a queue, so a restless phone
    // cannot pile up calls.
    for (int i = 0; i < 1000; ++i) {
      sessionState("bluetooth");
      sessionState("none");
    }
    sessionState("bluetooth");
    deliver(EventOf<EventId::USER_LOGIN>(ComponentId::LOG));
    ASSERT_EQ(registrations().size(), 1u);
    // An error ends the wait just as a result does; otherwise one refused registration would block
    // those after it.
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(kPhone, "wamp.error.busy", registrations()[0], ComponentId::OTA));
    ASSERT_EQ(registrations().size(), 2u) << "the one asked for meanwhile";
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kPhone, CallResult(std::string("ok")), registrations()[1],
                                                         ComponentId::OTA));
    EXPECT_EQ(registrations().size(), 2u) << "nothing more was asked for";
    // A registration whose answer was lost with an earlier link no longer holds the next.
    sessionState("none");
    sessionState("wifi");
    ASSERT_EQ(registrations().size(), 3u);
    // The third registration has no answer and, with its link gone, will not get one. The
    // reconnection must clear the wait, so the next session state sends the fourth at once.
    deliver(events::RemoteControlConnectionStatus(kPhone, "phone", false, false, 2));
    deliver(events::RemoteControlConnectionStatus(kPhone, "phone", true, false, 2));
    sessionState("wifi");
    EXPECT_EQ(registrations().size(), 4u);
  });
  EXPECT_TRUE(log.contains("OTA Register Device failed: wamp.error.busy"));
  EXPECT_TRUE(log.contains("OTA Register Device: ok"));
}

// Whoever waits for the end of a check depends on OTA_CHECK_DONE, so a reply that cannot be used
// must send it too. Five checks run: four get replies and give four such events, while the fifth
// ends in a call error, which is only logged.
TEST_F(OtaManagerTest, EveryCheckReplyEndsWithCheckDoneAndOnlyTheFirstPackageCounts) {
  runOnLoop([&] {
    versions();
    const std::vector<CallResult> replies = {
        CallResult(std::vector<uint8_t>{1, 2}),
        CallResult(std::string("not json")),
        CallResult(std::string(R"({"result":[]})")),
        CallResult(std::string(
            R"({"result":[{"name":"quillwren-os","version":"2.0","critical":true},{"name":"other","version":"9"}]})")),
    };
    for (const auto& reply : replies) {
      manager->otaCheck();
      const uint32_t id = broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>();
      deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kPhone, reply, id, ComponentId::OTA));
    }
    manager->otaCheck();
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(kPhone, "boom",
                                                        broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(),
                                                        ComponentId::OTA));
  });
  EXPECT_EQ(broker->count(EventId::OTA_CHECK_DONE), 4u) << "not after a call error";
  EXPECT_EQ(log.count("OtaManager::onCheckForUpdates ERROR"), 2u);
  EXPECT_TRUE(log.contains("OTA Check failed: boom"));
  const auto available = broker->all<EventId::OTA_UPDATE_AVAILABLE>();
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0]->version, "2.0");
  EXPECT_TRUE(available[0]->critical);
  // The second package of the reply is passed over entirely: it is neither announced nor stored.
  EXPECT_EQ(manager->packages().count("other"), 0u);
}

// The first update sets version 3 and critical. The second would lower the state to a failed
// download, so it is refused as a whole. The third has the same state as the stored one and is
// taken, which changes the version to 4, but its false critical flag does not undo the earlier
// true.
TEST_F(OtaManagerTest, PackageStatesNeverMoveBackAndNeverClearCritical) {
  runOnLoop([&] {
    versions();
    // Without hash and size: nothing to download.
    packageState({{"package", "quillwren-os"}, {"version", "3"}, {"state", "downloaded"}, {"critical", true}});
    packageState({{"name", "quillwren-os"}, {"version", "3"}, {"state", "download_failed"}});
    packageState({{"name", "quillwren-os"}, {"version", "4"}, {"state", "download_success"}, {"critical", false}});
  });
  const OtaPackage& os = manager->packages().at("quillwren-os");
  EXPECT_EQ(os.state, OtaPackageState::PHONE_DOWNLOAD_SUCCESS);
  EXPECT_EQ(os.version, "4");
  EXPECT_TRUE(os.critical);
  EXPECT_TRUE(log.contains("Ignoring OTA package state update notification, another OTA update is in progress"));
  EXPECT_EQ(log.count("OtaManager::onPackageStateUpdate Not downloading OTA package"), 2u);
  // Two events for three updates: the refused one is not announced.
  EXPECT_EQ(broker->count(EventId::OTA_PHONE_DOWNLOAD_STATUS), 2u);
}

TEST_F(OtaManagerTest, OnlyTheOsPackageIsKeptAndOverlongTextsAreMalformed) {
  // The limit is inclusive: a text of exactly kMaxPackageFieldBytes is accepted, and one byte more
  // makes the whole message malformed.
  const std::string longest(OtaManager::kMaxPackageFieldBytes, '7');
  const std::string tooLong = longest + "7";
  struct Case {
    const char* what;
    json package;
    // These are separate outcomes: a malformed message is neither announced nor kept, while a
    // well-formed one for another package is announced through OTA_PHONE_DOWNLOAD_STATUS but not
    // kept.
    bool malformed;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"another package", {{"name", "maps"}, {"version", "3"}, {"state", "download_failed"}}, false, false},
      {"another package, long version", {{"name", "maps2"}, {"version", longest}, {"state", "download_failed"}}, false,
       false},
      {"os, longest version", {{"name", "quillwren-os"}, {"version", longest}, {"state", "download_failed"}}, false,
       true},
      {"os, version too long", {{"name", "quillwren-os"}, {"version", tooLong}}, true, false},
      {"os, hash too long", {{"name", "quillwren-os"}, {"version", "2"}, {"hash", tooLong}}, true, false},
      {"name too long", {{"name", "quillwren-os" + tooLong}, {"version", "2"}}, true, false},
      {"os, a version of 512 KiB", {{"name", "quillwren-os"}, {"version", std::string(512 * 1024, '1')}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new manager, so an entry kept by one case cannot be counted in the next.
    // The log and the broker carry on across cases, which is why their counts are compared as
    // differences.
    runOnLoop([&] {
      manager.reset();
      make();
      versions();
    });
    const size_t malformed = log.count("Malformed data!");
    const size_t statuses = broker->count(EventId::OTA_PHONE_DOWNLOAD_STATUS);
    runOnLoop([&] { packageState(c.package); });
    EXPECT_EQ(log.count("Malformed data!") - malformed, c.malformed ? 1u : 0u);
    EXPECT_EQ(broker->count(EventId::OTA_PHONE_DOWNLOAD_STATUS) - statuses, c.malformed ? 0u : 1u);
    EXPECT_EQ(manager->packages().size(), c.kept ? 1u : 0u);
  }
  // Many names fill no table; an update-check reply naming another package is announced but
  // not kept, and one with an overlong text is an error that still ends the check.
  runOnLoop([&] {
    for (int i = 0; i < 200; ++i)
      packageState({{"name", "pkg" + std::to_string(i)}, {"version", longest}, {"state", "download_failed"}});
    // Two checks run. The version "9" is announced, and the overlong one is logged as an error
    // without an announcement, yet both are followed by OTA_CHECK_DONE.
    for (const std::string& version : {std::string("9"), tooLong}) {
      manager->otaCheck();
      deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(
          kPhone, CallResult(json{{"result", {{{"name", "maps"}, {"version", version}}}}}.dump()),
          broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(), ComponentId::OTA));
    }
  });
  EXPECT_TRUE(manager->packages().empty());
  ASSERT_EQ(broker->count(EventId::OTA_UPDATE_AVAILABLE), 1u);
  EXPECT_EQ(broker->all<EventId::OTA_UPDATE_AVAILABLE>()[0]->name, "maps");
  EXPECT_TRUE(log.contains("OtaManager::onCheckForUpdates ERROR package name, version or hash too long"));
  EXPECT_EQ(broker->count(EventId::OTA_CHECK_DONE), 2u);
}

// Version and hash become parts of the package's file name, so they have to be checked in the
// merged entry and not only in the message that has just arrived.
TEST_F(OtaManagerTest, VersionsAndHashesThatAreNotPlainNamesCreateNothingAndCallNothing) {
  runOnLoop([&] {
    versions();
    // The hash came with an update-check reply; the package state only names the version.
    manager->otaCheck();
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(
        kPhone, CallResult(std::string(R"({"result":[{"name":"quillwren-os","version":"5","hash":"../../etc"}]})")),
        broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(), ComponentId::OTA));
    // This message has no hash of its own. The entry still holds "../../etc" from the check reply,
    // so the merge makes it malformed.
    packageState({{"name", "quillwren-os"}, {"version", "5"}, {"size", 10}, {"state", "downloaded"}});
    packageState(osPackage("../x", "0123", 100));
    // A well-formed message for another package, and so the only one of the six that is missing
    // from the five malformed ones counted below.
    packageState({{"name", "other"}, {"version", "1"}});
    packageState(osPackage("2.0", "ab/cd", 100));
    packageState(osPackage("2.0", std::string("ab\ncd"), 100));
    packageState(osPackage("..", "abcd", 100));
  });
  EXPECT_EQ(log.count("OtaManager::onPackageStateUpdate Malformed data!"), 5u);
  EXPECT_FALSE(manager->downloader());
  EXPECT_TRUE(chunkCalls(*broker).empty());
  // The refusal comes before any preparation on disk: not even the package directory is created.
  EXPECT_FALSE(std::filesystem::exists(otaPath));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
}

TEST_F(OtaManagerTest, ThePhonesTextIsCutInLogLines) {
  // At 1 MiB, a text that reached the log uncut would make the line far longer than the limit
  // checked below.
  const std::string huge(1 << 20, 'x');
  const auto answerLastCall = [&](const CallResult& result) {
    deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(kPhone, result,
                                                         broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(),
                                                         ComponentId::OTA));
  };
  struct Case {
    const char* line;
    std::function<void()> send;
  };
  // Each entry pairs the start of a log line with the action that causes it. The four starts
  // differ, so the search below finds the right line although the log keeps growing from case to
  // case.
  const std::vector<Case> cases = {
      {"OtaManager::onPackageStateUpdate Malformed data! ", [&] { packageState({{"version", huge}}); }},
      {"OtaManager::onCheckForUpdates request scheduled on the phone, ",
       [&] {
         manager->otaCheck();
         answerLastCall(CallResult(json{{"note", huge}}.dump()));
       }},
      {"OTA Register Device: ",
       [&] {
         manager->registerDevice();
         answerLastCall(CallResult(huge));
       }},
      {"OTA Check failed: ",
       [&] {
         manager->otaCheck();
         deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(
             kPhone, huge, broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(), ComponentId::OTA));
       }},
  };
  runOnLoop([&] { versions(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    runOnLoop([&] { c.send(); });
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(c.line) != std::string::npos; });
    ASSERT_NE(line, lines.end());
    // Looks for 184 unbroken characters of the text. The 16 taken off leave room for JSON ahead of
    // it within the first 200, such as {"version":" with its 12 characters.
    EXPECT_NE(line->find(std::string(200 - 16, 'x')), std::string::npos) << "the start of the text stays";
    EXPECT_LT(line->size(), 400u);
  }
}

// Two different reasons prevent a download: version 2.0 is the one already running, and version
// 2.1 is new but comes with size 0.
TEST_F(OtaManagerTest, ThePackageAlreadyInstalledIsNotDownloaded) {
  runOnLoop([&] {
    versions("2.0");
    packageState(osPackage("2.0", "abcd", 100));
    packageState(osPackage("2.1", "abcd", 0));
  });
  EXPECT_TRUE(log.contains("Package already installed: quillwren-os v2.0 sz 100 hash abcd"));
  EXPECT_EQ(log.count("OtaManager::onPackageStateUpdate Not downloading OTA package"), 2u);
  EXPECT_FALSE(manager->downloader());
}

// The comparison of hashes is exact, and the manager's own digest is in lower case, so the same
// hash in capitals counts as a mismatch. The transfer itself succeeds, and the difference shows
// only in the check that follows it.
TEST_F(OtaManagerTest, AnUppercaseHashNeverMatchesTheFileGoesAndTheEntryStaysDownloaded) {
  const std::string package(100000, 'p');
  std::string upper = md5Of(package);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  runOnLoop([&] {
    versions();
    packageState(osPackage("2.0", upper, package.size(), true));
    // Checked before the first chunk is served: the event belongs to the arrival of the critical
    // package, not to its completion.
    EXPECT_EQ(broker->count(EventId::DEVICE_RESTRICTED_MODE), 1u);
    servePackage(package);
  });
  settle();
  EXPECT_EQ(files(), std::vector<std::string>{});
  // install_start is recorded before the hash is known to match, so it does not mean that the
  // daemon was given the package.
  EXPECT_EQ(telemetry->events(),
            (std::vector<std::string>{"transfer_start", "transfer_completed", "install_start", "package_mismatch"}));
  EXPECT_EQ(telemetry->records().back()["error"], "Hash verification failed");
  EXPECT_EQ(broker->count(EventId::OTA_FAILED), 0u);
  // After a mismatch the entry stays at DOWNLOADED although the file is gone. That state ranks
  // above the phone's download_success, so the repeated message below is ignored and no new
  // transfer begins.
  EXPECT_EQ(manager->packages().at("quillwren-os").state, OtaPackageState::DOWNLOADED);
  runOnLoop([&] { packageState(osPackage("2.0", upper, package.size())); });
  EXPECT_TRUE(log.contains("Ignoring OTA package state update notification"));
}

TEST_F(OtaManagerTest, AMatchingPackageGoesToTheUpdateDaemonAndAFailedInstallationIsReported) {
  const std::string package(300000, 'q');
  // These three test what the cleaning of old packages leaves alone. Only the older quillwren-os
  // file is removed; the file of another package stays, and so does a directory whose name merely
  // begins the same way.
  std::filesystem::create_directories(otaPath);
  std::ofstream(otaPath + "quillwren-os_1.5_old.swu") << "old";
  std::ofstream(otaPath + "maps_1.swu") << "other";
  std::filesystem::create_directories(otaPath + "quillwren-os-dir");
  runOnLoop([&] {
    versions();
    packageState(osPackage("2.0", md5Of(package), package.size()));
    servePackage(package);
  });
  settle();  // hash checked, the client started: no daemon listens there
  runOnLoop([] {});
  // The client's outcome does not come from the loop tasks run so far, so the test waits for its
  // log line. The empty task after it lets the posted release of the downloader run before the
  // checks.
  ASSERT_TRUE(waitUntil([&] { return log.contains("OtaManager::onSwuInstallFinish Install script failed"); }));
  runOnLoop([] {});
  // The new package file is still there after the failed installation. In the sorted list
  // "quillwren-os-dir" comes before "quillwren-os_2.0" because '-' sorts below '_'.
  EXPECT_EQ(files(), (std::vector<std::string>{"maps_1.swu", "quillwren-os-dir", "quillwren-os_2.0_" + md5Of(package) + ".swu"}));
  EXPECT_TRUE(log.contains("Removed old package file: " + otaPath + "quillwren-os_1.5_old.swu"));
  runOnLoop([&] {
    const auto ids = broker->ids();
    EXPECT_EQ(broker->all<EventId::OTA_UPRGADE_IN_PROGRESS>().front()->get<0>(), 0u);
    EXPECT_EQ(broker->count(EventId::OTA_FAILED), 1u);
    // In contrast to a hash mismatch, a failed installation removes the entry, so a later package
    // state starts afresh instead of being refused as a step back.
    EXPECT_EQ(manager->packages().count("quillwren-os"), 0u);
    EXPECT_FALSE(manager->installing());
    EXPECT_FALSE(manager->downloader()) << "released by the posted task";
  });
  EXPECT_EQ(telemetry->events(), (std::vector<std::string>{"transfer_start", "transfer_completed", "install_start",
                                                            "install_failed"}));
  const auto progress = broker->all<EventId::OTA_TRANSFER_IN_PROGRESS>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()->percent, 100u);
  EXPECT_EQ(progress.back()->bytesTotal, package.size());
}

// When a transfer ends, the manager does not drop the downloader at once but posts a task for it.
// If a new download starts before that task runs, the task must recognise that the manager now
// holds another downloader and leave it alone.
TEST_F(OtaManagerTest, ANewDownloadStartedBeforeThePostedReleaseRunsKeepsItsDownloader) {
  runOnLoop([&] {
    versions();
    packageState(osPackage("2.0", "aaaa", 70000));
    {
      // The inner block ends this reference before the second package arrives, so the test does
      // not keep the old downloader alive.
      const auto first = manager->downloader();
      ASSERT_TRUE(first);
      const EventOf<EventId::DEVICE_IDLE> idle(ComponentId::BACKGROUND_ACTIVITY_MANAGER);
      first->onEvent(&idle);
      // Five failures end the transfer: the release is posted, not run yet.
      for (int i = 0; i < 5; ++i) {
        const EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> error(kPhone, "lost", chunkCalls(*broker).back().id,
                                                               ComponentId::OTA_DOWNLOADER);
        first->onEvent(&error);
      }
    }
    EXPECT_EQ(broker->count(EventId::OTA_FAILED), 1u);
    EXPECT_EQ(telemetry->events().back(), "install_failed");
    // Still inside the same loop task, so the release posted by the fifth failure cannot have run.
    // The failure has already freed the entry, and version 2.1 is accepted straight away.
    packageState(osPackage("2.1", "bbbb", 70000));
  });
  runOnLoop([] {});  // the posted release has run
  const auto second = manager->downloader();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getPackageVersion(), "2.1");
  EXPECT_EQ(manager->packages().at("quillwren-os").state, OtaPackageState::TRANSFER_IN_PROGRESS);
  EXPECT_TRUE(log.contains("OtaManager::onOtaDownloadFail TransferError lost"));
}

// The rows amount to this rule: an update must be installed; outside the first-time setup it must
// also be critical; during the first-time setup, setup must have finished and either setup itself
// asks or the update is critical.
TEST_F(OtaManagerTest, ShouldRebootFollowsItsTable) {
  struct Case {
    const char* name;
    std::string installedOver;  // the running OS version the manager sees after installation
    bool firstTime, finishedSetup, critical, invokedBySetup, expected;
  };
  // installed: the installed version (2.0 after the install) differs from the running one.
  const std::vector<Case> cases = {
      {"not installed", "2.0", false, false, true, true, false},
      {"installed, not first time, not critical", "1.0", false, false, false, true, false},
      {"installed, not first time, critical", "1.0", false, false, true, false, true},
      {"installed, first time, setup running", "1.0", true, false, true, true, false},
      {"installed, first time, finished, invoked", "1.0", true, true, false, true, true},
      {"installed, first time, finished, critical", "1.0", true, true, true, false, true},
      {"installed, first time, finished, neither", "1.0", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runOnLoop([&] {
      manager.reset();
      // The stored setup state decides between the two branches: "welcome" makes this a first-time
      // setup and "finished" does not. It is written before make() so that the new manager finds
      // it.
      settings->setString("setup_state", c.firstTime ? "welcome" : "finished", true, std::chrono::system_clock::now());
      make();
      // The first version status sets the installed version, and the second changes only the
      // running one. With "1.0" the two differ and the update counts as installed and waiting for
      // a reboot; with "2.0" they are equal and it does not.
      versions("2.0");  // installed version := 2.0
      versions(c.installedOver);
      manager->otaCheck();  // first_time from the stored state
      if (c.finishedSetup) deliver(EventOf<EventId::SETUP_STATUS>(ComponentId::SETUP_MANAGER, "other"));
      // Serves only to bring in the critical flag. With the state "unknown" and no hash or size,
      // no download starts.
      packageState({{"name", "quillwren-os"}, {"version", "9"}, {"state", "unknown"}, {"critical", c.critical}});
      if (c.finishedSetup) {
        // finished_setup only through SETUP_STATUS "finished", which itself asks with true.
        const size_t before = timers->pending().size();
        setupStatus("finished");
        const bool rebooted = timers->pending().size() > before;
        if (c.invokedBySetup) EXPECT_EQ(rebooted, c.expected);
      }
      // Takes the rows that the timer check above did not cover. For a finished setup not invoked
      // by setup, the "finished" status has already been delivered, so the direct question with
      // false sees setup as done.
      if (!c.finishedSetup || !c.invokedBySetup) EXPECT_EQ(manager->shouldReboot(c.invokedBySetup), c.expected);
    });
  }
}

// A second request replaces the waiting timer instead of adding one, so just one 5000 ms timer is
// pending and a single reboot runs. The telemetry flush and the OTA_REBOOT event still happen for
// each request, hence two of both.
TEST_F(OtaManagerTest, RebootRunsOnce5sAfterTheLastRequestAndPowerOffAfter2s) {
  runOnLoop([&] {
    manager->reboot();
    manager->reboot();
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(timers->pending(), (std::vector<int>{OtaManager::kCheckPeriodMs, 5000}));
    EXPECT_EQ(timers->fireAll(5000), 1);
    frontEnd("power_off");
    // An action that is not the manager's concern: it arms no timer and runs no command.
    frontEnd("mute_mic");
    EXPECT_EQ(timers->fireAll(2000), 1);
  });
  EXPECT_EQ(commands->commands(), (std::vector<std::string>{"reboot", "poweroff"}));
  EXPECT_EQ(broker->all<EventId::OTA_REBOOT>().size(), 2u);
  EXPECT_EQ(broker->all<EventId::OTA_POWER_OFF>().front()->get<0>(), 2000);
}

// The boot environment is set first and the reboot follows through the usual 5 s timer. A failure
// of the first command is logged but must not leave the device running after a reset was asked
// for.
TEST_F(OtaManagerTest, AFactoryResetRebootsEvenWhenTheBootEnvironmentCannotBeSet) {
  commands->answer("uenv set firstboot 1", "", 3);
  runOnLoop([&] {
    frontEnd("factory_reset");
    timers->fireAll(5000);
  });
  EXPECT_EQ(commands->commands(), (std::vector<std::string>{"uenv set firstboot 1", "reboot"}));
  EXPECT_TRUE(log.contains("OtaManager::factoryReset failed to set uenv, exit code 1"));
}

TEST_F(OtaManagerTest, TheABRecordIsReportedOnTheFirstVersionStatusOnly) {
  std::string image(4096, '\0');  // without it, the A/B device yields nothing
  const uint8_t record[] = {0x00, 0x41, 0x42, 0x30, 1, 0, 0, 0, 15, 3, 0, 0, 14, 3, 0, 0};
  // The record starts 2048 bytes into the image and the rest stays zero.
  std::copy(std::begin(record), std::end(record), image.begin() + 2048);
  std::ofstream(dir.file("misc.img"), std::ios::binary) << image;
  runOnLoop([&] {
    // The manager made by SetUp was there before the image was written, so a new one is made that
    // has the file from its start.
    manager.reset();
    make();
    versions();
    versions();
  });
  ASSERT_EQ(telemetry->events(), std::vector<std::string>{"avbab_metadata"});
  const json ab = telemetry->records()[0];
  EXPECT_EQ(ab["package_name"], "");
  EXPECT_EQ(ab["to_version"], "");
  EXPECT_EQ(ab["type"], "ota");
  EXPECT_FALSE(ab["info"].get<std::string>().empty());
}

// Bad session state leaves onEvent as std::runtime_error, so whoever calls onEvent has to catch
// it. nlohmann's own exceptions do not derive from that type, so one of them getting through would
// fail the test. A JSON null is tolerated.
TEST_F(OtaManagerTest, ASessionStateThatIsNotAnObjectLeavesOnEventWithAnError) {
  runOnLoop([&] {
    EXPECT_THROW(deliver(events::RemoteControlStateUpdate(kPhone, "com.velmora.session_state", "[1]")),
                 std::runtime_error);
    EXPECT_THROW(deliver(events::RemoteControlStateUpdate(kPhone, "com.velmora.session_state", "{")),
                 std::runtime_error);
    EXPECT_NO_THROW(deliver(events::RemoteControlStateUpdate(kPhone, "com.velmora.session_state", "null")));
    // The package topic handles the same broken text differently: the error is caught inside the
    // manager and only logged.
    EXPECT_NO_THROW(deliver(events::RemoteControlStateUpdate(kPhone, OtaManager::kPackageStateTopic, "{")));
  });
  EXPECT_TRUE(log.contains("OtaManager::onPackageState ERROR"));
}

}  // namespace
}  // namespace ota_manager_test
