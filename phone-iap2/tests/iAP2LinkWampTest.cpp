// The iPhone link in process: the real accessory manager, the transport adopting a socket to
// the iPhone simulator (tests/peer/iap2_wamp_iphone.py) and the session wrapper, with the test
// phone's WAMP logic inside the accessory session: large frames both ways, other apps' now
// playing as the phone app's documents, the replay of held-back player state, key presses as
// HID reports and artwork answering a waiting image call.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/RemoteConfig.h"
#include "interapp/WampAuthKey.h"
#include "interapp/WampSession.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "phone-iap2/iAP2BtSocketTransport.h"
#include "phone-iap2/iAP2Utilities.h"
#include "phone-iap2/iAP2WrapperWampSession.h"
#include "storage/Settings.h"
#include "tests/peer/PythonPeer.h"

namespace velmora::quillwren {
namespace {

using namespace std::chrono_literals;
using testing::runOnLoop;
using Local = asio::local::stream_protocol;

struct OtherAppsAllowed : IRemoteConfig {
  nlohmann::json getConfig(const std::string&) override { return {{"non_velmora_playback_ios", true}}; }
};

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

// A NowPlayingUpdate's parameters: group 0 (media item) and group 1 (playback).
std::string nowPlaying(const std::vector<iAP2Param>& item, const std::vector<iAP2Param>& playback) {
  std::vector<uint8_t> bytes;
  for (auto [id, members] : {std::pair{uint16_t{0}, item}, std::pair{uint16_t{1}, playback}}) {
    if (members.empty()) continue;
    iAP2Param group{id, {}, {}};
    for (const iAP2Param& member : members) {
      auto serialized = iAP2Utilities::serializeParam(member);
      group.data.insert(group.data.end(), serialized.begin(), serialized.end());
    }
    auto serialized = iAP2Utilities::serializeParam(group);
    bytes.insert(bytes.end(), serialized.begin(), serialized.end());
  }
  return hexOf(bytes);
}

iAP2Param text(uint16_t id, const std::string& value) {
  iAP2Param param{id, {}, {}};
  iAP2Utilities::appendString(value, param.data);
  return param;
}

struct Link {
  testing::TempDir dir;
  std::shared_ptr<testing::LockedRecordingBroker> broker = std::make_shared<testing::LockedRecordingBroker>();
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.file("settings"));
  std::shared_ptr<iAP2Manager> manager;
  testing::RecordingSessionDelegate delegate;
  std::unique_ptr<wamp::iAP2WrapperWampSession> wrapper;
  std::unique_ptr<testing::PythonPeer> phone;

  Link() {
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 3);
    dir.write("wamp.key", key);
    chmod(dir.file("wamp.key").c_str(), 0600);
    wamp::setWampKeyFile(dir.file("wamp.key"));
    std::string path = dir.file("iphone.sock");
    phone = std::make_unique<testing::PythonPeer>(
        "iap2_wamp_iphone.py",
        // The largest link packet, so that each accessory-session piece of 64000 bytes is one packet.
        std::vector<std::string>{"--socket", path, "--max-packet", "65535", "--key-file", dir.file("wamp.key"),
                                 "--scenario",
                                 testing::sourceDir() + "/tests/peer/scenarios/phone_default.json"});
    EXPECT_TRUE(phone->waitForLine("listening"));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    runOnLoop([&] {
      manager = std::make_shared<iAP2Manager>(broker, settings, nullptr, std::make_shared<OtherAppsAllowed>());
      events::BluetoothServiceInfo info(ComponentId::BT_SCANNING, "F0:99:B6:00:00:01", iAP2Manager::kIphoneServiceUuid,
                                        1, -40, 0);
      manager->onEvent(&info);
      auto factory = std::make_shared<BasicIap2BtSocketTransportFactory<Local>>(
          "F0:99:B6:00:00:01", 0, false, fd, Iap2TransportLinks{manager, nullptr, nullptr},
          [](const std::string&, int) { return Local::endpoint(); });
      wrapper = std::make_unique<wamp::iAP2WrapperWampSession>(&delegate, "SER1", factory, manager, true);
    });
  }
  ~Link() {
    runOnLoop([&] {
      wrapper.reset();
      manager.reset();
    });
    phone->send("quit");
  }

  bool established() {
    if (!phone->waitForLine("link up")) return false;
    if (!phone->command("accessory-setup") || !phone->command("open-session 7")) return false;
    if (!phone->waitForLine("authenticate ok")) return false;
    // Every default topic is asked for before the phone publishes on one: the phone has no
    // subscriber to give an event on a topic whose SUBSCRIBE is still on its way.
    return testing::waitUntil([&] { return has("established"); }) && testing::waitUntil([&] {
             return linesWith("subscribe ") >= wamp::WampSession::defaultTopics().size();
           });
  }
  bool has(const std::string& prefix) {
    for (const std::string& record : delegate.records())
      if (record.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The phone's last lines, to show why an awaited record did not come.
  std::string lastLines() {
    auto all = phone->lines();
    std::string text;
    for (size_t i = all.size() > 20 ? all.size() - 20 : 0; i < all.size(); ++i) text += all[i] + "\n";
    return text;
  }
  size_t linesWith(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : phone->lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(iAP2LinkWamp, LargeFramesCrossBothWaysIntact) {
  Link link;
  ASSERT_TRUE(link.established()) << testing::LogCapture().text();
  std::string blob(600 * 1024, 'q');
  for (size_t i = 0; i < blob.size(); i += 97) blob[i] = static_cast<char>('a' + i % 26);
  nlohmann::json value = {{"blob", blob}};
  ASSERT_TRUE(link.phone->command("wamp event com.velmora.status " + value.dump(), 60s));
  ASSERT_TRUE(testing::waitUntil([&] { return link.has("event com.velmora.status"); }, 60s)) << link.lastLines();
  for (const std::string& record : link.delegate.records()) {
    if (record.rfind("event com.velmora.status ", 0) != 0) continue;
    EXPECT_EQ(nlohmann::json::parse(record.substr(25)), value);
  }
  ASSERT_TRUE(link.phone->command("wamp answer com.velmora.echo {\"echo\": true}"));
  runOnLoop([&] { link.wrapper->call("com.velmora.echo", value.dump(), 77, ComponentId::FRONTEND_MANAGER); });
  ASSERT_TRUE(testing::waitUntil([&] { return link.has("result 77 "); }, 60s));
  for (const std::string& record : link.delegate.records()) {
    if (record.rfind("result 77 ", 0) != 0) continue;
    auto at = record.find('{');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(record.substr(at)), value);
  }
}

TEST(iAP2LinkWamp, AnotherAppsMediaKeysAndArtwork) {
  Link link;
  ASSERT_TRUE(link.established());
  // The accessory asks for now playing a while after the phone app's session came up.
  ASSERT_TRUE(link.phone->waitForLine("message 5000 ", 30s));
  // Another app plays: its now playing reaches the owner as the three documents.
  ASSERT_TRUE(link.phone->command("now-playing " + nowPlaying({text(1, "Song"), {26, {5}, {}}},
                                                              {{0, {1}, {}}, text(16, "com.other.player")})));
  ASSERT_TRUE(testing::waitUntil([&] { return link.has("event com.velmora.current_context "); }));
  EXPECT_TRUE(link.has("event com.velmora.quillwren.player_state {"));
  EXPECT_TRUE(link.has("event com.velmora.play_queue {"));
  ASSERT_EQ(link.broker->count(EventId::REMOTE_CONTROL_APP_CHANGE), 1u);

  // The phone app's own player state waits, and comes back when asked.
  ASSERT_TRUE(link.phone->command(R"(wamp event com.velmora.player_state {"own": 1})"));
  ASSERT_TRUE(link.phone->command(R"(wamp event com.velmora.player_state {"own": 2})"));
  ASSERT_TRUE(link.phone->command(R"(wamp event com.velmora.status {"s": 1})"));
  ASSERT_TRUE(testing::waitUntil([&] { return link.has("event com.velmora.status"); })) << link.lastLines();
  EXPECT_FALSE(link.has(R"(event com.velmora.player_state {"own")"));
  runOnLoop([&] { link.wrapper->publishCachedSubscriptions(); });
  EXPECT_TRUE(link.has(R"(event com.velmora.player_state {"own":2})"));
  EXPECT_FALSE(link.has(R"(event com.velmora.player_state {"own":1})"));

  // Keys: two reports per press, none for a pause while paused.
  for (const char* procedure : {wamp::iAP2WrapperWampSession::kPause, wamp::iAP2WrapperWampSession::kPause,
                                wamp::iAP2WrapperWampSession::kResume, wamp::iAP2WrapperWampSession::kSkipNext,
                                wamp::iAP2WrapperWampSession::kSkipPrev}) {
    runOnLoop([&] { link.wrapper->call(procedure, "{}", 1, ComponentId::FRONTEND_MANAGER); });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return link.linesWith("message 6802 ") >= 8; }));
  std::vector<std::string> reports;
  for (const std::string& line : link.phone->lines())
    if (line.rfind("message 6802 ", 0) == 0) reports.push_back(line.substr(13));
  auto report = [](const char* key) { return std::string("[[0, \"14e9\"], [1, \"") + key + "\"]]"; };
  EXPECT_EQ(reports, (std::vector<std::string>{report("01"), report("00"), report("01"), report("00"), report("02"),
                                               report("00"), report("04"), report("00")}));

  // A fake image call before any artwork is answered when the transfer completes.
  runOnLoop([&] {
    link.wrapper->call(wamp::iAP2WrapperWampSession::kGetImage, R"({"id":"velmora:image:fake:0"})", 31,
                       ComponentId::FRONTEND_MANAGER);
  });
  std::vector<uint8_t> image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(link.phone->command("artwork 5 " + hexOf(image) + " 3"));
  ASSERT_TRUE(link.phone->waitForLine("ft 0505"));
  ASSERT_TRUE(testing::waitUntil([&] { return link.has("result 31 "); }));
  EXPECT_TRUE(link.has("result 31 FRONTEND_MANAGER bytes:" + hexOf(image)));
  EXPECT_EQ(link.linesWith("ft 0501"), 1u);
}

}  // namespace
}  // namespace velmora::quillwren
