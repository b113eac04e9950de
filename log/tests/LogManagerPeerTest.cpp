// The log manager behind the real remote control manager and the Android session wrapper,
// over loopback TCP to the test phone (tests/peer/wamp_phone.py): the device's serial in the
// HELLO, a change of the playing app scripted on the phone coming back as "media_service"
// records in one pitstop call, and a refused batch sent again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/RecordingCommandRunner.h"
#include "common/testing/TestSupport.h"
#include "event-broker/MainThreadNotifyEventBroker.h"
#include "interapp/RemoteConfig.h"
#include "interapp/RemoteControlManager.h"
#include "interapp/WampAuthKey.h"
#include "log/LogManager.h"
#include "storage/StorageClient.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The phone's remote configuration asks for records of other apps' playback.
class OtherMediaConfig : public IRemoteConfig {
 public:
  // The key asked for is ignored: every request gets the same object.
  json getConfig(const std::string&) override { return json{{"non_velmora_playback_android", true}}; }
};

// "call <id> <procedure> <json>" -> its parts.
struct Call {
  std::string id;
  std::string procedure;
  json arguments;
};
// The line must start with "call ", five characters, which is where the id begins. For "call 12
// a.b {}" idEnd is 7 and procedureEnd is 11, giving "12", "a.b" and an empty object. The JSON is
// taken as the whole rest of the line because it may contain blanks itself.
Call parseCall(const std::string& line) {
  Call call;
  size_t idEnd = line.find(' ', 5);
  size_t procedureEnd = line.find(' ', idEnd + 1);
  call.id = line.substr(5, idEnd - 5);
  call.procedure = line.substr(idEnd + 1, procedureEnd - idEnd - 1);
  call.arguments = json::parse(line.substr(procedureEnd + 1));
  return call;
}

TEST(LogManagerPeer, PlayingAppChangesReachThePhoneAsMediaServiceRecords) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0700), 0);
  dir.write("wamp.key", std::string(wamp::kWampKeySize, 'k'));
  ::chmod(dir.file("wamp.key").c_str(), 0600);
  // Both ends use the same key: the phone gets this file by its --key-file option.
  wamp::setWampKeyFile(dir.file("wamp.key"));
  // The newline is part of the test: the identifier expected in the HELLO has none.
  dir.write("serial", "SN-PEER-7\n");
  PythonPeer phone("wamp_phone.py", {"--key-file", dir.file("wamp.key"), "--scenario",
                                     sourceDir() + "/tests/peer/scenarios/phone_default.json"});
  const int port = phone.listeningPort();
  // Set before the managers exist, so that the first batch is sure to be refused.
  ASSERT_TRUE(phone.command("answer com.velmora.quillwren.pitstop.log {\"error\": \"wamp.error.runtime_error\"}"));

  auto broker = std::make_shared<MainThreadNotifyEventBroker>(true);
  auto settings = std::make_shared<storage::StorageClient>(dir.file("data/settings"), false);
  // With fake timers the flush delay passes only when the test fires it, so the test decides which
  // records share a batch.
  auto logTimers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<log::LogManager> logManager;
  std::shared_ptr<RemoteControlManager> remote;
  runOnLoop([&] {
    log::LogManager::Seams seams;
    seams.timers = logTimers;
    seams.commands = std::make_shared<RecordingCommandRunner>();
    seams.paths.procRoot = dir.file("proc");
    seams.paths.sysRoot = dir.file("sys");
    // Statistics collection is off, so no system records mix with the media records, and the
    // checks below can demand "media_service" of every record.
    logManager = std::make_shared<log::LogManager>(broker, settings, dir.file("serial"), dir.file("data"), false, seams);
    RemoteControlManager::Services services;
    services.broker = broker;
    services.logManager = logManager;
    services.settings = settings;
    services.remoteConfigManager = std::make_shared<OtherMediaConfig>();
    remote = std::make_shared<RemoteControlManager>(std::move(services), "127.0.0.1", static_cast<uint16_t>(port), "");
    broker->subscribe(remote);
    broker->subscribe(logManager);
    // Resumed only after both managers have subscribed, so that the VERSION_STATUS published by
    // the log manager's constructor finds them listening.
    broker->resume();
  });

  // The serial names the device in the HELLO of the session made once it was known.
  std::optional<std::string> hello;
  // A HELLO sent before the serial was known may come first and is passed over. The loop also ends
  // when no further HELLO comes within 15 s, which the assertion after it reports.
  while ((hello = phone.waitForLine("hello ", 15s)) && hello->find("SN-PEER-7") == std::string::npos) {
  }
  ASSERT_TRUE(hello) << "no HELLO with the device's serial";
  // The JSON starts after "hello ", six characters. A WAMP HELLO is an array of message type,
  // realm and details, so index 2 is the details object.
  EXPECT_EQ(json::parse(hello->substr(6))[2]["info"]["device_identifier"], "SN-PEER-7");
  // The connection flag belongs to the loop thread, so each poll reads it there.
  ASSERT_TRUE(waitUntil([&] {
    bool connected = false;
    runOnLoop([&] { connected = logManager->phoneConnected(); });
    return connected;
  }, 15s));
  ASSERT_TRUE(phone.waitForLine("subscribe ", 10s));
  // The first subscription seen may be for another topic. The event below reaches only
  // subscribers, so sending it before the player_state subscription stands would lose it.
  ASSERT_TRUE(waitUntil([&] {
    bool subscribed = false;
    for (const auto& line : phone.lines()) subscribed |= line.find("com.velmora.quillwren.player_state") != std::string::npos;
    return subscribed;
  }));

  // Another app starts playing on the phone.
  ASSERT_TRUE(phone.command(
      R"(event com.velmora.quillwren.player_state {"is_paused": false, "track": {"name": "Other"}, )"
      R"("currently_active_application": {"id": "com.other.player"}})"));
  std::vector<json> records;
  // Fires the flush timer on the loop and returns the next pitstop call, passing over calls of
  // other procedures. It gives nothing when no call arrives within 10 s of the previous one.
  auto flushAndTakeCall = [&]() -> std::optional<Call> {
    runOnLoop([&] { logTimers->fire(log::LogManager::kFlushDelayMs); });
    auto line = phone.waitForLine("call ", 10s);
    while (line && line->find(log::LogManager::kPitstopProcedure) == std::string::npos) line = phone.waitForLine("call ", 10s);
    if (!line) return std::nullopt;
    return parseCall(*line);
  };
  // One change of app makes two records, the end of the old app and the start of the new one.
  // Flushing before both wait would split them over two batches.
  ASSERT_TRUE(waitUntil([&] { return logManager->pendingInMemory() >= 2; }, 10s));
  auto first = flushAndTakeCall();
  ASSERT_TRUE(first);
  for (const json& record : first->arguments.at("logs")) records.push_back(record);
  ASSERT_GE(records.size(), 2u);
  std::vector<std::string> seen;
  for (const json& record : records) {
    EXPECT_EQ(record["type"], "media_service");
    // The log manager itself adds the version to records that lack it.
    EXPECT_EQ(record["app_version"], "0.48.2");
    seen.push_back(record["app"].get<std::string>() + " " + record["state"].get<std::string>());
  }
  // The two searches require both records but not their order.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "com.velmora.music end"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "com.other.player start"), seen.end());

  // The phone refused the batch: the records come again in the next one, which it takes.
  ASSERT_TRUE(waitUntil([&] { return logManager->pendingInMemory() == records.size(); }, 10s));
  // Changed only after the refused records are back in the queue, so that the second flush has
  // them to send.
  ASSERT_TRUE(phone.command("answer com.velmora.quillwren.pitstop.log {\"result\": true}"));
  auto second = flushAndTakeCall();
  ASSERT_TRUE(second);
  // Compares content and order: a lost, added or reordered record fails here.
  EXPECT_EQ(second->arguments.at("logs"), json(records));
  ASSERT_TRUE(waitUntil([&] {
    bool empty = false;
    runOnLoop([&] { empty = logManager->pendingInMemory() == 0; });
    return empty;
  }));

  // The managers are released on the loop thread, where the request table and the timers live.
  runOnLoop([&] {
    remote.reset();
    logManager.reset();
    broker.reset();
  });
  // Empty turns let work already posted to the loop run while the phone and the directory still
  // exist.
  for (int turn = 0; turn < 3; ++turn) runOnLoop([] {});
  // The key path outlives this test, so the default is put back for tests that follow in the same
  // process.
  wamp::setWampKeyFile(wamp::kDefaultWampKeyFile);
}

}  // namespace
