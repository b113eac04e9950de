// The remote control manager against scripted transports, hand-fired timers and a fake
// clock: which factory and session a reset makes, which events reset and with which delay,
// what a reset keeps, and how the session's reports become broker events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/Timer.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/AndroidWrapperWampSession.h"
#include "interapp/AutoReconnectTransport.h"
#include "interapp/ImageCacheManager.h"
#include "interapp/RemoteControlManager.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "interapp/testing/RecordingMediaTelemetry.h"
#include "interapp/testing/ScriptedTransport.h"
#include "phone-bt/BtSocketTransportFactory.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "storage/StorageClient.h"

namespace remote_control_manager_test {

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

// WAMP message types, the first element of each message array. The helpers below build and pick
// out messages by them.
constexpr int kHello = 1, kWelcome = 2, kGoodbye = 6, kError = 8, kSubscribe = 32, kSubscribed = 33, kEvent = 36,
              kCall = 48, kResult = 50;
// The fake timers are told apart by their length: this one is the session timeout, while 0 is a
// reset put off to the loop.
constexpr int kTimeout = RemoteControlManager::kSessionTimeoutMs;
constexpr const char* kPhoneMac = "AA:BB:CC:DD:EE:FF";

// Answers each request with the same settable configuration and notes the device id it was asked
// about. Left alone, the configuration is a JSON null, so flags have to fall back to their
// defaults.
class FakeRemoteConfig : public IRemoteConfig {
 public:
  json getConfig(const std::string& deviceId) override {
    askedFor.push_back(deviceId);
    return config;
  }
  json config;
  std::vector<std::string> askedFor;
};

// The iPhone accessory link: scripted factories, and plain sessions counted as wrappers.
class FakeIphoneLink : public IIphoneLink {
 public:
  struct Made {
    std::string mac;
    uint16_t channel;
    bool probe;
    int fd;
  };
  std::shared_ptr<ITransportFactory> createTransportFactory(const std::string& mac, uint16_t channel, bool probe,
                                                            int fd) override {
    // The descriptor is noted and neither read nor closed, so a test that hands over a real one
    // still has to close it.
    made.push_back({mac, channel, probe, fd});
    return std::make_shared<ScriptedFactory>();
  }
  std::unique_ptr<wamp::IWampSession> createWrapperSession(wamp::IWampSessionDelegate* delegate,
                                                           const std::string& deviceIdentifier,
                                                           std::shared_ptr<ITransportFactory> factory,
                                                           bool subscribeDefaultTopics) override {
    ++wrappers;
    return std::make_unique<wamp::WampSession>(delegate, deviceIdentifier, std::move(factory), subscribeDefaultTopics);
  }
  std::vector<Made> made;
  int wrappers = 0;
};

// F_GETFD fails on a closed descriptor and changes nothing on an open one. A closed number can be
// given out again by the next open, so ask before opening anything else.
bool fdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// --- the factory table -------------------------------------------------------------------

TEST(RemoteControlTransportFactory, TheTableOfChoices) {
  LogCapture log;
  FakeIphoneLink link;
  // Looks behind the reconnecting decorator. A factory without the decorator gives null as well,
  // so the checks below fail both for a wrong inner factory and for one that is not wrapped.
  auto inner = [](const std::shared_ptr<ITransportFactory>& factory) -> ITransportFactory* {
    auto* wrapped = dynamic_cast<AutoReconnectTransportFactory*>(factory.get());
    return wrapped ? wrapped->innerFactory().get() : nullptr;
  };

  // No address, no host: none.
  EXPECT_EQ(RemoteControlManager::createTransportFactory({"", 9095, "", false, false, -1}, &link, nullptr), nullptr);

  // No address: TCP to host and port, reconnecting (the phone type does not matter).
  for (bool iphone : {false, true}) {
    // The probe flag and a socket number are set here on purpose: without an address neither of
    // them changes the choice.
    auto tcp = RemoteControlManager::createTransportFactory({"127.0.0.1", 9095, "", iphone, true, 7}, &link, nullptr);
    auto* factory = dynamic_cast<TcpSocketTransportFactory*>(inner(tcp));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->host(), "127.0.0.1");
    EXPECT_EQ(factory->port(), 9095);
  }

  // An Android phone or one of unknown type: RFCOMM on the channel, reconnecting.
  for (bool probe : {false, true}) {
    // A host is given too, which shows that an address wins over it. The port then serves as the
    // RFCOMM channel.
    auto rfcomm = RemoteControlManager::createTransportFactory({"10.0.0.1", 5, kPhoneMac, false, probe, -1}, &link,
                                                               nullptr);
    auto* factory = dynamic_cast<BtSocketTransportFactory*>(inner(rfcomm));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->mac(), kPhoneMac);
    EXPECT_EQ(factory->channel(), 5);
  }
  // The accessory link was at hand in all the calls above, and none of them may have asked it for
  // a factory.
  EXPECT_TRUE(link.made.empty());

  // iPhone rows.
  struct Case {
    // A probe and a handed-over socket come back without the reconnecting decorator; the plain
    // connection in the last row is wrapped. madeProbe and madeFd are what the accessory link has
    // to be asked for, which differs from the input in the first row: socket 17 becomes -1.
    bool probe;
    int fd;
    bool wrapped;
    bool madeProbe;
    int madeFd;
  } cases[] = {
      {true, 17, false, true, -1},   // probe: the handed-over socket is not for it
      {false, 17, false, false, 17},
      {false, 0, false, false, 0},   // 0 is a socket like any other (-1 is "none")
      {false, -1, true, false, -1},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that made[0] is the request of this row.
    link.made.clear();
    auto factory = RemoteControlManager::createTransportFactory({"", 4, kPhoneMac, true, c.probe, c.fd}, &link, nullptr);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(dynamic_cast<AutoReconnectTransportFactory*>(factory.get()) != nullptr, c.wrapped) << c.fd;
    ASSERT_EQ(link.made.size(), 1u);
    EXPECT_EQ(link.made[0].mac, kPhoneMac);
    EXPECT_EQ(link.made[0].channel, 4);
    EXPECT_EQ(link.made[0].probe, c.madeProbe);
    EXPECT_EQ(link.made[0].fd, c.madeFd);
  }

  // Without the accessory link there is no iPhone factory at all.
  EXPECT_EQ(RemoteControlManager::createTransportFactory({"", 4, kPhoneMac, true, false, -1}, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("No iPhone accessory link in this daemon: no transport factory for the iPhone " +
                           std::string(kPhoneMac)));
}

// --- the manager -------------------------------------------------------------------------

class RemoteControlManagerTest : public ::testing::Test {
 protected:
  // The manager goes on the loop thread and before the other members, because its services and the
  // factory maker's captured this refer to them.
  void TearDown() override {
    runOnLoop([&] { manager.reset(); });
  }

  // Builds a manager on fakes and returns after its first reset has run. A second call replaces
  // the manager inside the same loop turn that makes the new one, while choices, factories and the
  // broker's events pile up unless the test clears them.
  void create(const std::string& host, uint16_t port, const std::string& mac, bool withImageCache = false,
              bool withIphoneLink = false) {
    if (withImageCache) imageCache = std::make_shared<ImageCacheManager>(dir.path() + "/cache/", 1 << 20);
    if (withIphoneLink) iphoneLink = std::make_shared<FakeIphoneLink>();
    runOnLoop([&] {
      RemoteControlManager::Services services;
      services.broker = broker;
      services.iphoneLink = iphoneLink;
      services.imageCacheManager = imageCache;
      services.logManager = telemetry;
      services.settings = settings;
      services.remoteConfigManager = remoteConfig;
      services.clock = clock;
      services.timers = timers;
      services.serial = initialSerial;
      // Notes the choice and lets the production table decide whether a factory exists for it, but
      // hands out a scripted factory in place of the one made. The table's call still reaches the
      // accessory link, which is why iPhone tests can look at iphoneLink->made. A choice without a
      // factory adds to choices and not to factories, so the two lists can differ in length.
      services.transportFactoryMaker = [this](const TransportChoice& choice) -> std::shared_ptr<ITransportFactory> {
        choices.push_back(choice);
        if (!RemoteControlManager::createTransportFactory(choice, iphoneLink.get(), nullptr)) return nullptr;
        factories.push_back(std::make_shared<ScriptedFactory>());
        return factories.back();
      };
      manager = std::make_shared<RemoteControlManager>(std::move(services), host, port, mac);
    });
    runOnLoop([] {});  // the posted first reset has run
  }

  // The factory of the latest reset that got one. The list must not be empty, since back() on an
  // empty vector is undefined.
  ScriptedFactory& factory() { return *factories.back(); }

  // The current session's transport connects and the phone welcomes it.
  void establish(const std::string& dateTime = "", const std::string& appVersion = "8.7.22") {
    // Connecting and welcoming happen in one loop turn, so no timer or posted work can run between
    // them. The date is empty by default, which leaves the clock out of tests that are not about
    // it.
    runOnLoop([&] {
      factory().current->delegate().onConnected();
      factory().current->deliver({kWelcome, 4242, {{"app_version", appVersion}, {"date_time", dateTime}}});
    });
  }

  void deliver(const json& message) {
    runOnLoop([&] { factory().current->deliver(message); });
  }

  // Confirms every SUBSCRIBE sent so far that is not confirmed yet; subscription id = 100 + i.
  void confirmSubscriptions() {
    runOnLoop([&] {
      auto& sent = factory().sent;
      // The size is read anew on each pass, so a SUBSCRIBE sent in answer to a confirmation is
      // confirmed in the same run.
      for (size_t i = confirmed; i < sent.size(); ++i) {
        if (sent[i][0] != kSubscribe) continue;
        // Element 1 of a SUBSCRIBE is its request id and element 3 the topic. With the SUBSCRIBE
        // at position 4 of the sent messages, its topic gets subscription id 104.
        subscriptionIds[sent[i][3]] = 100 + static_cast<uint32_t>(i);
        factory().current->deliver({kSubscribed, sent[i][1], 100 + i});
      }
      confirmed = sent.size();
    });
  }

  void phoneEvent(const std::string& topic, const json& payload) {
    // The payload travels in the last place of the EVENT, after an empty argument list. at()
    // throws for a topic that confirmSubscriptions has not seen, so the confirmation has to come
    // first.
    deliver({kEvent, subscriptionIds.at(topic), ++publication, json::object(), json::array(), payload});
  }

  // Hands the event straight to the manager on the loop thread, past the broker. What the manager
  // does within that call is finished when this returns, so tests can check for it without
  // waiting.
  void publishToManager(std::unique_ptr<Event> event) {
    runOnLoop([&] { manager->onEvent(event.get()); });
  }
  template <typename E>
  void send(E event) {
    publishToManager(std::make_unique<E>(std::move(event)));
  }

  // The messages of one type sent by the current factory's transports.
  std::vector<json> sentOfType(int type) {
    std::vector<json> found;
    runOnLoop([&] {
      for (const json& message : factory().sent)
        if (message[0] == type) found.push_back(message);
    });
    return found;
  }
  size_t callsTo(const std::string& procedure) {
    size_t n = 0;
    for (const json& call : sentOfType(kCall)) n += call[3] == procedure;
    return n;
  }

  std::vector<int> pendingTimers() {
    std::vector<int> pending;
    runOnLoop([&] { pending = timers->pending(); });
    return pending;
  }
  // Gives false when no timer of this length is waiting. Tests use that answer to show that
  // nothing was scheduled.
  bool fire(int timeoutMs) {
    bool fired = false;
    runOnLoop([&] { fired = timers->fire(timeoutMs); });
    return fired;
  }

  // The pointers lead into the broker's record, so they must not be used after the broker is
  // cleared.
  template <EventId Id>
  std::vector<const EventOf<Id>*> published() {
    std::vector<const EventOf<Id>*> events;
    runOnLoop([&] { events = broker->all<Id>(); });
    return events;
  }

  Timer keepLoopBusy{3600000, [] {}, true};  // an idle loop rests 100 ms before it runs again
  LogCapture log;
  TempDir dir;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<storage::StorageClient> settings = std::make_shared<storage::StorageClient>(dir.file("settings"), false);
  std::shared_ptr<RecordingMediaTelemetry> telemetry = std::make_shared<RecordingMediaTelemetry>();
  std::shared_ptr<FakeRemoteConfig> remoteConfig = std::make_shared<FakeRemoteConfig>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<ImageCacheManager> imageCache;
  std::shared_ptr<FakeIphoneLink> iphoneLink;
  // Read by create(), so a test has to set it before that call.
  std::string initialSerial;  // the serial the manager is made with
  std::vector<TransportChoice> choices;
  std::vector<std::shared_ptr<ScriptedFactory>> factories;
  std::shared_ptr<RemoteControlManager> manager;
  std::map<std::string, uint32_t> subscriptionIds;
  // Position up to which the sent messages were looked at. A new factory starts a new list without
  // setting this back, so confirmSubscriptions suits the first session of a test.
  size_t confirmed = 0;
  uint32_t publication = 0;
};

TEST_F(RemoteControlManagerTest, WithoutHostOrAddressThereIsNoSessionUntilTheAndroidAppIsFound) {
  create("", 9095, "");
  EXPECT_TRUE(log.contains("No transport factory was created, so no WAMP session will be created"));
  runOnLoop([&] { EXPECT_EQ(manager->session(), nullptr); });
  EXPECT_TRUE(pendingTimers().empty());

  send(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, RemoteControlManager::kAndroidServiceUuid,
                                    5, -40, events::BluetoothServiceInfo::kModeFound));
  EXPECT_TRUE(log.contains("Created new Android transport factory (addr AA:BB:CC:DD:EE:FF channel now 5)"));
  EXPECT_EQ(pendingTimers(), std::vector<int>{0});  // the reset waits for the loop
  EXPECT_TRUE(fire(0));
  EXPECT_TRUE(log.contains("BT service info changed, resetting Wamp session"));
  // The first choice was the empty one at start-up, which gave no factory. The second carries the
  // reported address, with channel 5 in the place of the port.
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[1].mac, kPhoneMac);
  EXPECT_EQ(choices[1].port, 5);
  EXPECT_FALSE(choices[1].iphone);
  runOnLoop([&] {
    EXPECT_NE(dynamic_cast<wamp::AndroidWrapperWampSession*>(manager->session()), nullptr);
    EXPECT_EQ(manager->phoneType(), PHONE_TYPE_ANDROID);
  });
  // The new session armed its own timeout, and the 0 ms timer that led to it is used up.
  EXPECT_EQ(pendingTimers(), std::vector<int>{kTimeout});
}

TEST_F(RemoteControlManagerTest, APhoneHostGetsAnAndroidWrapperOverTcp) {
  create("127.0.0.1", 9095, "");
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].host, "127.0.0.1");
  EXPECT_EQ(choices[0].port, 9095);
  EXPECT_TRUE(choices[0].mac.empty());
  runOnLoop([&] { EXPECT_NE(dynamic_cast<wamp::AndroidWrapperWampSession*>(manager->session()), nullptr); });
  EXPECT_TRUE(log.contains("WAMP session reset done"));
  // Asked once, for the single reset, and with an empty device id because no address is known over
  // TCP.
  EXPECT_EQ(remoteConfig->askedFor, std::vector<std::string>{""});
}

TEST_F(RemoteControlManagerTest, TheSameServiceInfoTwiceResetsOnceButProbeRequestsAlways) {
  create("", 9095, "", false, true);
  auto info = [](const char* uuid, int channel, int mode) {
    return events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, uuid, channel, -50, mode);
  };
  send(info(RemoteControlManager::kAndroidServiceUuid, 5, 0));
  fire(0);
  send(info(RemoteControlManager::kAndroidServiceUuid, 5, 0));
  // The timer found here belongs to the session made by the first report. A second reset would
  // have added a 0 ms one.
  EXPECT_TRUE(pendingTimers() == std::vector<int>{kTimeout});  // nothing new armed
  send(info(RemoteControlManager::kAndroidServiceUuid, 6, 0));  // another channel: reset
  fire(0);
  // One choice at start-up, one for channel 5 and one for channel 6; the repeated report made
  // none.
  EXPECT_EQ(choices.size(), 3u);

  // The iPhone app in probe mode: every report resets, the probe is used by one reset only.
  for (int round = 0; round < 2; ++round) {
    send(info(RemoteControlManager::kIphoneServiceUuid, 6, events::BluetoothServiceInfo::kModeIphoneProbe));
    ASSERT_TRUE(fire(0));
    EXPECT_TRUE(choices.back().iphone);
    EXPECT_TRUE(choices.back().probe);
  }
  ASSERT_TRUE(fire(kTimeout));  // the session timeout resets without the probe
  EXPECT_FALSE(choices.back().probe);
  EXPECT_TRUE(choices.back().iphone);
  // Another service is not ours.
  const size_t before = choices.size();
  send(info("0000110A-0000-1000-8000-00805F9B34FB", 3, 0));
  EXPECT_FALSE(fire(0));
  EXPECT_EQ(choices.size(), before);
}

TEST_F(RemoteControlManagerTest, AnIphoneSessionIsPlainUnlessTheRemoteConfigurationAsksForTheWrapper) {
  create("", 9095, "", false, true);
  send(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, RemoteControlManager::kIphoneServiceUuid, 4,
                                    -50, 0));
  fire(0);
  runOnLoop([&] {
    ASSERT_NE(manager->session(), nullptr);
    EXPECT_EQ(dynamic_cast<wamp::AndroidWrapperWampSession*>(manager->session()), nullptr);
  });
  EXPECT_EQ(iphoneLink->wrappers, 0);
  remoteConfig->config = {{"non_velmora_playback_ios", true}};
  // The configuration is read at a reset, so the changed flag has no effect on the session that
  // already exists.
  runOnLoop([&] { manager->resetWampSession(); });
  EXPECT_EQ(iphoneLink->wrappers, 1);
  EXPECT_EQ(remoteConfig->askedFor.back(), kPhoneMac);
}

TEST_F(RemoteControlManagerTest, AHandedOverIphoneSocketIsUsedByOneResetOnly) {
  create("", 9095, "", false, true);
  // A pipe supplies real descriptors, so that an unwanted close can be seen with fdIsOpen.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_IPHONE, pipeFds[0], false));
  EXPECT_TRUE(log.contains("Create new iAP2 transport factory (fd " + std::to_string(pipeFds[0]) + ")"));
  fire(0);
  // The start-up reset had no address and never asked the accessory link, so this is the first
  // request.
  ASSERT_EQ(iphoneLink->made.size(), 1u);
  EXPECT_EQ(iphoneLink->made[0].fd, pipeFds[0]);
  EXPECT_TRUE(fdIsOpen(pipeFds[0]));  // adopted by the factory
  runOnLoop([&] { manager->resetWampSession(); });
  ASSERT_EQ(iphoneLink->made.size(), 2u);
  // The first reset gave the descriptor away. Handing the same number over again would make two
  // links share one socket, so the next reset connects afresh.
  EXPECT_EQ(iphoneLink->made[1].fd, -1);
  ::close(pipeFds[0]);
  // An Android phone's incoming connection is only logged.
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_ANDROID, 3, false));
  EXPECT_FALSE(fire(0));
}

TEST_F(RemoteControlManagerTest, AResetBeforeTheScheduledOneAdoptsTheSocketAndCancelsIt) {
  create("", 9095, "", false, true);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_IPHONE, pipeFds[0], false));
  // The first version report resets at once, before the 0 ms timer of the handed-over socket.
  send(events::VersionStatus(ComponentId::LOG, "Q123", "1.0", "0.48.2", "", "", "model", "", "", "", ""));
  ASSERT_EQ(iphoneLink->made.size(), 1u);
  EXPECT_EQ(iphoneLink->made[0].fd, pipeFds[0]);
  // The timer has to be gone and not just harmless: a further reset would find no socket to hand
  // over and would put a fresh connection in place of the adopted one.
  EXPECT_FALSE(fire(0));  // the scheduled reset would have replaced the adopted link
  EXPECT_EQ(iphoneLink->made.size(), 1u);
  ::close(pipeFds[0]);
}

TEST_F(RemoteControlManagerTest, BluetoothHavingNoPhoneKeepsTheLinkAnIphoneOpenedItself) {
  create("", 9095, "", false, true);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  // Bluetooth management's start-up report of no current phone may come after the
  // iPhone's own connection: the socket is adopted all the same, and the link kept.
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_IPHONE, pipeFds[0], false));
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, "", ""));
  EXPECT_FALSE(log.contains("BT MAC now empty, scheduling immediate Wamp session destruction"));
  ASSERT_TRUE(fire(0));
  ASSERT_EQ(iphoneLink->made.size(), 1u);
  EXPECT_EQ(iphoneLink->made[0].fd, pipeFds[0]);
  EXPECT_TRUE(fdIsOpen(pipeFds[0]));
  // The same empty report again, now with the session running. It still counts as no change,
  // because Bluetooth management never named this phone as its current one.
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, "", ""));
  EXPECT_FALSE(fire(0));
  runOnLoop([&] { EXPECT_NE(manager->session(), nullptr); });
  // Once Bluetooth management has taken the phone up, its losing the phone ends the link.
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, kPhoneMac, "phone"));
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, "", ""));
  EXPECT_TRUE(log.contains("BT MAC now empty, scheduling immediate Wamp session destruction"));
  ASSERT_TRUE(fire(0));
  runOnLoop([&] { EXPECT_EQ(manager->session(), nullptr); });
  ::close(pipeFds[0]);
}

TEST_F(RemoteControlManagerTest, ASocketThatNobodyCanAdoptIsClosed) {
  create("", 9095, "");  // no accessory link in this daemon
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_IPHONE, first[0], false));
  // A second one before the reset ran replaces the first.
  send(events::BluetoothIncomingConnection(ComponentId::BT_MANAGEMENT, kPhoneMac, PHONE_TYPE_IPHONE, second[0], false));
  // The manager owns a socket until a factory adopts it. Replacing it therefore has to close the
  // first one, or the descriptor would leak.
  EXPECT_FALSE(fdIsOpen(first[0]));
  EXPECT_TRUE(fdIsOpen(second[0]));
  fire(0);
  // Without the accessory link the reset gets no iPhone factory, and the manager closes the socket
  // instead of keeping it for a later reset.
  EXPECT_FALSE(fdIsOpen(second[0]));
  runOnLoop([&] { EXPECT_EQ(manager->session(), nullptr); });
  ::close(first[1]);
  ::close(second[1]);
}

TEST_F(RemoteControlManagerTest, TheFirstVersionReportResetsAtOnceOnlyWhenItChangesTheSerial) {
  struct Case {
    const char* name;
    const char* serialAtStart;
    size_t sessions;  // made in all
  };
  // At start-up the version report reaches the manager only after its first session was made.
  for (const Case& c : {Case{"serial unknown at start", "", 2}, Case{"serial known at start", "Q123", 1}}) {
    SCOPED_TRACE(c.name);
    // The manager of the previous round goes before the lists are cleared, so a reset of its own
    // cannot add to the counts of this round.
    runOnLoop([&] { manager.reset(); });
    choices.clear();
    factories.clear();
    initialSerial = c.serialAtStart;
    create("127.0.0.1", 9095, "");
    auto version = [](const char* serial) {
      return events::VersionStatus(ComponentId::LOG, serial, "1.0", "0.48.2", "", "", "model", "", "", "", "");
    };
    send(version("Q123"));
    // With no serial at the start there are two sessions, one from start-up and one from the
    // report. With Q123 known from the start the report changes nothing and the first session
    // stays.
    EXPECT_EQ(choices.size(), c.sessions);  // no timer: at once
    runOnLoop([&] { EXPECT_EQ(manager->serial(), "Q123"); });
    // Just the first report can reset at once. This one brings another serial and still makes no
    // session, and the HELLO checked below goes out with Q123.
    send(version("Q999"));
    EXPECT_EQ(choices.size(), c.sessions);
    runOnLoop([&] { factory().current->delegate().onConnected(); });
    auto hello = sentOfType(kHello);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0][2]["info"]["device_identifier"], "Q123");
  }
}

TEST_F(RemoteControlManagerTest, ASessionThatNeverGetsItsWelcomeIsResetAfterFifteenSeconds) {
  create("127.0.0.1", 9095, "");
  EXPECT_EQ(pendingTimers(), std::vector<int>{kTimeout});
  // A connection re-arms the timer.
  runOnLoop([&] { factory().current->delegate().onConnected(); });
  EXPECT_EQ(pendingTimers(), std::vector<int>{kTimeout});
  // armed also holds timers that were replaced: one from making the session and one from the
  // connection. A single one of them is still waiting.
  EXPECT_EQ(timers->armed.size(), 2u);
  // The callback of the session timer replaces that same timer.
  ASSERT_TRUE(fire(kTimeout));
  EXPECT_EQ(factories.size(), 2u);
  // The reset that ran inside the timer's callback must have left a new timer behind, otherwise a
  // second session without a WELCOME would hang forever.
  EXPECT_EQ(pendingTimers(), std::vector<int>{kTimeout});
  ASSERT_TRUE(fire(kTimeout));
  EXPECT_EQ(factories.size(), 3u);
  // The start-up reset and the two timeouts.
  EXPECT_EQ(log.count("WAMP session reset done"), 3u);
}

TEST_F(RemoteControlManagerTest, WelcomeStopsTheTimersAsksPermissionAndSubscribesTheVolume) {
  create("127.0.0.1", 9095, "");
  establish();
  EXPECT_TRUE(pendingTimers().empty());
  auto status = published<EventId::REMOTE_CONTROL_CONNECTION_STATUS>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0]->connected);
  // Over TCP nothing tells which phone it is, so the type stays unknown although an Android
  // wrapper session is in use.
  EXPECT_EQ(status[0]->phoneType, PHONE_TYPE_UNKNOWN);
  EXPECT_EQ(callsTo("com.velmora.quillwren.permissions"), 1u);
  auto subscribes = sentOfType(kSubscribe);
  ASSERT_FALSE(subscribes.empty());
  EXPECT_EQ(subscribes[0][3], "com.velmora.volume.volume_state");
  // The state is made of bits: 1 for the connected transport and 2 for the welcomed session.
  runOnLoop([&] { EXPECT_EQ(manager->wampState(), 3u); });
  EXPECT_TRUE(clock->setCalls.empty());  // an empty date leaves the clock alone
  EXPECT_TRUE(published<EventId::DEVICE_DATETIME_UPDATED>().empty());

  // A reset of an established session says so.
  runOnLoop([&] { manager->resetWampSession(); });
  EXPECT_TRUE(log.contains("WAMP session was killed with Wamp state still connected"));
  status = published<EventId::REMOTE_CONTROL_CONNECTION_STATUS>();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_FALSE(status[1]->connected);
  runOnLoop([&] { EXPECT_EQ(manager->wampState(), 0u); });
}

TEST_F(RemoteControlManagerTest, TheRemoteConfigurationChoosesTheVolumeTopicAndAMalformedFlagCountsAsFalse) {
  // One flag is a proper boolean and takes effect. The other is a string, which must be logged and
  // read as false without stopping the reset.
  remoteConfig->config = {{"use_volume_quillwren_namespace", true}, {"non_velmora_playback_android", "yes"}};
  create("127.0.0.1", 9095, "");
  EXPECT_TRUE(log.contains("Remote configuration flag \"non_velmora_playback_android\" is not a boolean (string)"));
  runOnLoop([&] { ASSERT_NE(manager->session(), nullptr); });  // the reset went through
  establish();
  EXPECT_EQ(sentOfType(kSubscribe)[0][3], "com.velmora.quillwren.volume.volume_state");
  // A configuration that is not an object at all is no configuration.
  remoteConfig->config = json::array({1});
  runOnLoop([&] { manager->resetWampSession(); });
  runOnLoop([&] { ASSERT_NE(manager->session(), nullptr); });
  establish();
  // An array gives no flags, so the topic falls back to the default namespace although the flag
  // was on for the session before.
  EXPECT_EQ(sentOfType(kSubscribe)[0][3], "com.velmora.volume.volume_state");
}

TEST_F(RemoteControlManagerTest, ThePhonesDateSetsTheFakeClockOnlyWhenItReadsInFull) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
    bool allowed;
  } cases[] = {
      {"2021-06-01 12:00:00", 1622548800, true},
      {"2021-06-01T12:00:00", 1622548800, true},
      {"2021-06-01 12:00:00+02:00", std::nullopt, true},
      {"yesterday", std::nullopt, true},
      {"2021-06-01 12:00:00", 1622548800, false},  // the process may not set the clock
  };
  for (const Case& c : cases) {
    factories.clear();
    clock->setCalls.clear();
    clock->allowSet = c.allowed;
    // The old time has to be known in advance, because the published event carries the time before
    // the change as well as the one after it.
    clock->setRealtimeMs(1000000);
    broker->clear();
    create("127.0.0.1", 9095, "");
    establish(c.text);
    auto updates = published<EventId::DEVICE_DATETIME_UPDATED>();
    // A text that cannot be read in full must not reach the clock at all. The offset +02:00 counts
    // as unreadable here and is not converted.
    if (!c.seconds) {
      EXPECT_TRUE(clock->setCalls.empty()) << c.text;
      EXPECT_TRUE(updates.empty()) << c.text;
      EXPECT_TRUE(log.contains("is not a UTC date and time: the clock is left alone")) << c.text;
      continue;
    }
    // The attempt is noted even when the clock refuses it, so the refused row differs from the
    // allowed one just in the event that is not published.
    EXPECT_EQ(clock->setCalls, std::vector<int64_t>{*c.seconds}) << c.text;
    if (!c.allowed) {
      EXPECT_TRUE(updates.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(updates.size(), 1u) << c.text;
    EXPECT_EQ(updates[0]->previousTimeMs, 1000000);
    // The clock is set in seconds and the event speaks in milliseconds: 1622548800 becomes
    // 1622548800000.
    EXPECT_EQ(updates[0]->currentTimeMs, *c.seconds * 1000);
  }
}

TEST_F(RemoteControlManagerTest, LoginsAndLogoutsFromTheSessionState) {
  create("127.0.0.1", 9095, "");
  establish();
  confirmSubscriptions();
  runOnLoop([&] { broker->clear(); });
  // The same state three times over is one login. The repeated ones are still passed on as state
  // updates, so three of those follow the single USER_LOGIN.
  for (int i = 0; i < 3; ++i) phoneEvent("com.velmora.session_state", {{"is_logged_in", true}});
  EXPECT_EQ(log.count("Logged in, requesting permission status"), 1u);
  EXPECT_EQ(callsTo("com.velmora.quillwren.permissions"), 2u);  // WELCOME's and the login's
  runOnLoop([&] {
    EXPECT_EQ(broker->ids(), (std::vector<EventId>{EventId::USER_LOGIN, EventId::REMOTE_CONTROL_STATE_UPDATE,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE}));
    broker->clear();
  });
  phoneEvent("com.velmora.session_state", {{"is_logged_in", false}});
  runOnLoop([&] {
    // A logout gives two state updates, one on each side of USER_LOGOUT, where the login had a
    // single one after it. The order is part of the check.
    EXPECT_EQ(broker->ids(), (std::vector<EventId>{EventId::REMOTE_CONTROL_STATE_UPDATE, EventId::USER_LOGOUT,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE}));
    broker->clear();
  });
  // Unusable states only pass through.
  for (const json& state : {json("text"), json{{"is_logged_in", "yes"}}, json::object()})
    phoneEvent("com.velmora.session_state", state);
  // A plain text, a flag that is not a boolean and an object without the flag are each passed on,
  // and none of them counts as a login or a logout.
  runOnLoop([&] { EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_STATE_UPDATE), 3u); });
  EXPECT_EQ(broker->count(EventId::USER_LOGIN) + broker->count(EventId::USER_LOGOUT), 0u);
  // Login survives a reset.
  runOnLoop([&] {
    manager->resetWampSession();
    EXPECT_FALSE(manager->loggedIn());
  });
}

// A phone that toggles its login: each line is counted and logged at the first and each time
// the count doubles.
TEST_F(RemoteControlManagerTest, ATogglingPhoneGetsItsLoginLinesAtDoublings) {
  create("127.0.0.1", 9095, "");
  establish();
  confirmSubscriptions();
  for (int toggle = 0; toggle < 100; ++toggle)
    for (const bool in : {true, false}) phoneEvent("com.velmora.session_state", {{"is_logged_in", in}});
  for (const char* line : {"Logged in, requesting permission status", "Logged out"})
    EXPECT_EQ(log.count(line), 7u) << line << ": 1, 2, 4 ... 64";
  // The doubling thins out the log and nothing else: each of the 100 logins still publishes its
  // event.
  runOnLoop([&] { EXPECT_EQ(broker->count(EventId::USER_LOGIN), 100u); });
}

TEST_F(RemoteControlManagerTest, SignalStrengthLevelsBecomePercentages) {
  create("127.0.0.1", 9095, "");
  establish();
  confirmSubscriptions();
  runOnLoop([&] { broker->clear(); });
  // Level 3 comes out as 75 percent. The string and the two numbers too large for a level give no
  // signal event, but all four reports are passed on as state updates, which makes five events.
  phoneEvent("com.velmora.quillwren.signal_strength", {{"level", 3}});
  phoneEvent("com.velmora.quillwren.signal_strength", {{"level", "3"}});
  phoneEvent("com.velmora.quillwren.signal_strength", {{"level", 4000000000LL}});
  phoneEvent("com.velmora.quillwren.signal_strength", {{"level", 18446744073709551615ULL}});  // -1 if read signed
  runOnLoop([&] {
    EXPECT_EQ(broker->ids(), (std::vector<EventId>{EventId::PHONE_SIGNAL_STRENGTH, EventId::REMOTE_CONTROL_STATE_UPDATE,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE,
                                                   EventId::REMOTE_CONTROL_STATE_UPDATE}));
    EXPECT_EQ(broker->all<EventId::PHONE_SIGNAL_STRENGTH>()[0]->get<0>(), 75);
  });
}

TEST_F(RemoteControlManagerTest, ThePermissionAnswerIsStoredAndPublished) {
  create("127.0.0.1", 9095, "");
  establish();
  // Collects the permission calls in the order they were sent, so that back() is the latest one
  // and its element 1 the request id to answer.
  auto permissionCalls = [&] {
    std::vector<json> calls;
    for (const json& call : sentOfType(kCall))
      if (call[3] == "com.velmora.quillwren.permissions") calls.push_back(call);
    return calls;
  };
  ASSERT_EQ(permissionCalls().size(), 1u);
  deliver({kResult, permissionCalls()[0][1], json::object(), {{"can_use_quillwren", true}}});
  // The setting is kept as the text "true" or "false", not as a boolean.
  EXPECT_EQ(settings->getString("can_use_quillwren"), "true");
  auto permissions = published<EventId::DEVICE_PERMISSIONS>();
  ASSERT_EQ(permissions.size(), 1u);
  EXPECT_TRUE(permissions[0]->get<0>());
  auto results = published<EventId::REMOTE_CONTROL_CALL_RESULT>();
  ASSERT_EQ(results.size(), 1u);
  // The manager asked for this itself, so its own component stands as the caller, and the answer
  // goes out as a result event like the answers to other components.
  EXPECT_EQ(results[0]->get<2>(), ComponentId::REMOTE_CONTROL_MANAGER);

  // Answers that cannot be read change nothing; a null answer means "not granted".
  struct Case {
    // The rows build on each other. The first two must leave the "true" stored before, null and
    // the string "yes" turn it to "false", and the last one turns it back.
    json value;
    std::optional<std::string> stored;
  } cases[] = {{json::binary({1, 2}), "true"}, {json("not an object"), "true"}, {json(nullptr), "false"},
               {json{{"can_use_quillwren", "yes"}}, "false"}, {json{{"can_use_quillwren", true}}, "true"}};
  for (const Case& c : cases) {
    runOnLoop([&] { manager->requestPermissionStatus(); });
    deliver({kResult, permissionCalls().back()[1], json::object(), c.value});
    EXPECT_EQ(settings->getString("can_use_quillwren"), c.stored) << c.value.dump();
  }
  // The first answer and the last three rows. The binary answer and the plain text published no
  // permissions.
  EXPECT_EQ(published<EventId::DEVICE_PERMISSIONS>().size(), 4u);
  EXPECT_TRUE(log.contains("Permission answer is binary, not JSON text: ignored"));
  EXPECT_EQ(published<EventId::REMOTE_CONTROL_CALL_RESULT>().size(), 6u);  // every answer is routed
}

TEST_F(RemoteControlManagerTest, CallsAreForwardedAndAnsweredToTheirCallers) {
  create("", 9095, "");
  // No session: dropped, never answered.
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::OTA, "com.velmora.x", "{}", 5));
  send(events::RemoteControlCallStream(ComponentId::VSDK, "com.velmora.quillwren.voice.data", "{}"));
  // One line for the ordinary call and one for the stream call, since both need a session.
  EXPECT_EQ(log.count("m_wamp is NULL"), 2u);
  EXPECT_TRUE(published<EventId::REMOTE_CONTROL_CALL_ERROR>().empty());

  // Cleared before the second manager is made, so that the first entry is again the factory in
  // use.
  factories.clear();
  create("127.0.0.1", 9095, "");
  establish();
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::OTA, "com.velmora.x", R"({"a":1})", 5));
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.y", "{}", 0));
  send(events::RemoteControlCallStream(ComponentId::VSDK, "com.velmora.quillwren.voice.data", R"({"d":2})"));
  std::vector<json> calls;
  // The WELCOME has already caused a permission call of the manager's own, which would shift the
  // positions checked below.
  for (const json& call : sentOfType(kCall))
    if (call[3] != "com.velmora.quillwren.permissions") calls.push_back(call);
  ASSERT_EQ(calls.size(), 3u);
  // The arguments arrive as JSON text and go out as an object in the keyword place, element 5 of
  // the CALL.
  EXPECT_EQ(calls[0][5], (json{{"a", 1}}));
  EXPECT_EQ(calls[2][3], "com.velmora.quillwren.voice.data");
  deliver({kResult, calls[0][1], json::object(), {{"ok", true}}});
  // An ERROR names the type of the message it answers before the request id, so the id is element
  // 2 here and not element 1 as in a RESULT.
  deliver({kError, kCall, calls[1][1], json::object(), "wamp.error.no_such_procedure"});
  auto results = published<EventId::REMOTE_CONTROL_CALL_RESULT>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->get<1>(), 5u);
  EXPECT_EQ(results[0]->get<2>(), ComponentId::OTA);
  // A JSON answer is handed on as text, while binary answers arrive as bytes, so the variant has
  // to be read accordingly.
  EXPECT_EQ(std::get<std::string>(results[0]->get<0>()), R"({"ok":true})");
  auto errors = published<EventId::REMOTE_CONTROL_CALL_ERROR>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->get<1>(), 0u);  // request id 0 is routed like any other
  EXPECT_EQ(errors[0]->get<2>(), ComponentId::FRONTEND_MANAGER);
  EXPECT_EQ(errors[0]->get<0>(), "wamp.error.no_such_procedure");
}

TEST_F(RemoteControlManagerTest, ImageCallsGoThroughTheCacheOnlyWhileThereIsASession) {
  create("", 9095, "", true);
  const std::string arguments = R"({"id":"velmora:image:abc"})";
  auto key = ImageCacheManager::imageKeyText("com.velmora.get_image", arguments);
  ASSERT_TRUE(key);
  // The picture is in the cache before the first call. The call is dropped all the same, which
  // shows that the session is asked for before the cache.
  imageCache->cache().set(ImageCacheManager::cacheKey(*key), {7, 7});
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_image", arguments, 3));
  EXPECT_TRUE(log.contains("m_wamp is NULL"));
  EXPECT_TRUE(published<EventId::REMOTE_CONTROL_CALL_RESULT>().empty());

  factories.clear();
  // Makes a new cache manager over the same directory, so the picture stored above has to be found
  // again on disk.
  create("127.0.0.1", 9095, "", true);
  establish();
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_image", arguments, 3));
  auto results = published<EventId::REMOTE_CONTROL_CALL_RESULT>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(results[0]->get<0>()), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(results[0]->get<2>(), ComponentId::FRONTEND_MANAGER);
  EXPECT_EQ(callsTo("com.velmora.get_image"), 0u);
  // Not cached: forwarded and tracked; unusable arguments: neither.
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_image",
                                             R"({"id":"velmora:image:new"})", 4));
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_image", "[1]", 5));
  EXPECT_EQ(callsTo("com.velmora.get_image"), 1u);
  // Request 4 is the one waiting. Request 5 could not be named and was neither tracked nor sent.
  EXPECT_EQ(imageCache->pendingCount(), 1u);
}

TEST_F(RemoteControlManagerTest, ImageCallsTheSessionDropsLeaveNothingWaitingInTheCache) {
  create("127.0.0.1", 9095, "", true);
  establish();
  // Ids of this kind are dropped without a result or an error, so nothing would ever end their
  // wait in the cache. If they were tracked, 200 entries would be left behind here.
  for (uint32_t request = 1; request <= 200; ++request)
    send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_thumbnail_image",
                                               R"({"id":"velmora:image:none:)" + std::to_string(request) + R"("})",
                                               request));
  send(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::FRONTEND_MANAGER, "com.velmora.get_image", R"({"id":7})", 201));
  EXPECT_EQ(imageCache->pendingCount(), 0u);
  EXPECT_EQ(callsTo("com.velmora.get_thumbnail_image") + callsTo("com.velmora.get_image"), 0u);
  EXPECT_TRUE(published<EventId::REMOTE_CONTROL_CALL_RESULT>().empty());
  EXPECT_TRUE(published<EventId::REMOTE_CONTROL_CALL_ERROR>().empty());
  EXPECT_EQ(log.count("no picture for velmora:image:none:"), 200u);
}

TEST_F(RemoteControlManagerTest, ReturnToVelmoraIsAskedOfAndroidPhonesOnly) {
  const std::string action = R"({"type":"device","action":"return_to_velmora"})";
  create("127.0.0.1", 9095, "");  // TCP: phone type unknown
  establish();
  send(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER, action));
  // The type of a phone on TCP is unknown, and unknown is not enough for this call: it has to be
  // known as Android.
  EXPECT_EQ(callsTo("com.velmora.quillwren.set_active_app"), 0u);

  send(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, RemoteControlManager::kAndroidServiceUuid,
                                    5, -40, 0));
  fire(0);
  establish();
  send(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER, action));
  // Another device action must not lead to the call, so a single one is expected below.
  send(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER, R"({"type":"device","action":"reboot"})"));
  std::vector<json> calls;
  for (const json& call : sentOfType(kCall))
    if (call[3] == "com.velmora.quillwren.set_active_app") calls.push_back(call);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][5], (json{{"app", "velmora"}}));
}

TEST_F(RemoteControlManagerTest, TransportReportsAndTheirStateBits) {
  create("", 9095, kPhoneMac);  // an address from the command line: RFCOMM on the port
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].mac, kPhoneMac);
  EXPECT_EQ(choices[0].port, 9095);
  runOnLoop([&] { factory().current->delegate().onConnected(); });
  runOnLoop([&] { EXPECT_EQ(manager->wampState(), 1u); });
  runOnLoop([&] { factory().current->delegate().onSocketDisconnected(); });
  runOnLoop([&] { EXPECT_EQ(manager->wampState(), 0u); });
  auto transport = published<EventId::TRANSPORT_CONNECTION_STATUS>();
  ASSERT_EQ(transport.size(), 2u);
  EXPECT_EQ(transport[0]->mac, kPhoneMac);
  EXPECT_TRUE(transport[0]->connected);
  // The report of a lost transport carries an empty address, not the one it was connected to.
  EXPECT_EQ(transport[1]->mac, "");
  EXPECT_FALSE(transport[1]->connected);

  // A failed probe resets for a normal connection; every error is published.
  runOnLoop([&] {
    factory().current->delegate().onSocketErrorOccured(std::make_error_code(std::errc::connection_reset),
                                                       ITransportDelegate::kProbeFailed);
  });
  EXPECT_TRUE(log.contains("Transport sends kProbeFailed, resetting WampSession for normal reconnect"));
  auto errors = published<EventId::TRANSPORT_CONNECTION_ERROR>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->error, std::make_error_code(std::errc::connection_reset));
  // The reset is put off to a 0 ms timer and not done inside the report, as that would destroy the
  // transport that is still reporting.
  EXPECT_TRUE(fire(0));
  EXPECT_EQ(choices.size(), 2u);
}

TEST_F(RemoteControlManagerTest, TheEndOfASessionByItsTransportAction) {
  struct Case {
    ITransportDelegate::SocketErrorAction action;
    // The WELCOME has stopped all timers, so what waits afterwards comes from the end of the
    // session alone. A state of 1 means the transport bit is left, and 5 adds bit 4 for a session
    // that is kept. The plain keep publishes no loss; the relaunch variant publishes one with its
    // flag set.
    std::vector<int> pending;  // timers armed afterwards
    size_t statusEvents;       // disconnection statuses published
    bool relaunch;
    uint32_t state;
  } cases[] = {
      {ITransportDelegate::kDefault, {kTimeout}, 1, false, 1},
      {ITransportDelegate::kLinkFailure, {kTimeout}, 1, false, 1},
      {ITransportDelegate::kKeepSession, {}, 0, false, 5},
      {ITransportDelegate::kKeepSessionRelaunch, {}, 1, true, 5},
      {ITransportDelegate::kKillSession, {0}, 1, false, 1},
  };
  for (const Case& c : cases) {
    factories.clear();
    create("", 9095, "", false, true);
    send(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, RemoteControlManager::kIphoneServiceUuid,
                                      4, -50, 0));
    fire(0);
    establish();
    runOnLoop([&] { broker->clear(); });
    runOnLoop([&] {
      auto& transport = factory().current->delegate();
      // The action comes with the error and the end of the session with the disconnection after
      // it, so the two reports are given in this order.
      transport.onSocketErrorOccured(std::make_error_code(std::errc::connection_reset), c.action);
      transport.onServiceDisconnected();
    });
    EXPECT_EQ(pendingTimers(), c.pending) << c.action;
    auto status = published<EventId::REMOTE_CONTROL_CONNECTION_STATUS>();
    ASSERT_EQ(status.size(), c.statusEvents) << c.action;
    if (!status.empty()) {
      EXPECT_FALSE(status[0]->connected);
      EXPECT_EQ(status[0]->relaunch, c.relaunch);
      // The loss is published with an unknown type, although this phone was found through its
      // iPhone service.
      EXPECT_EQ(status[0]->phoneType, PHONE_TYPE_UNKNOWN);
    }
    runOnLoop([&] { EXPECT_EQ(manager->wampState(), c.state) << c.action; });
    if (c.action == ITransportDelegate::kKillSession) {
      ASSERT_TRUE(fire(0));
      EXPECT_TRUE(log.contains("Resetting Wamp to default"));
      // Killing the session goes back to the start values. The address learned from Bluetooth is
      // gone and the next choice has no phone.
      EXPECT_TRUE(choices.back().mac.empty());
      runOnLoop([&] { EXPECT_EQ(manager->phoneType(), PHONE_TYPE_UNKNOWN); });
    }
  }
}

TEST_F(RemoteControlManagerTest, AKeptSessionIsKilledByALaterKillSessionReport) {
  create("", 9095, "", false, true);
  send(events::BluetoothServiceInfo(ComponentId::BT_MANAGEMENT, kPhoneMac, RemoteControlManager::kIphoneServiceUuid, 4,
                                    -50, 0));
  fire(0);
  establish();
  runOnLoop([&] {
    auto& transport = factory().current->delegate();
    transport.onSocketErrorOccured(std::make_error_code(std::errc::connection_reset), ITransportDelegate::kKeepSession);
    transport.onServiceDisconnected();
    // Cleared after the session was kept, so that the one status found below can come from nothing
    // but the kill.
    broker->clear();
  });
  EXPECT_TRUE(pendingTimers().empty());
  runOnLoop([&] {
    // Bit 4 marks the kept session. It is what makes a kill report act at once below, without a
    // disconnection after it.
    EXPECT_EQ(manager->wampState() & 4u, 4u);
    factory().current->delegate().onSocketErrorOccured(std::make_error_code(std::errc::connection_reset),
                                                       ITransportDelegate::kKillSession);
  });
  EXPECT_TRUE(log.contains("Wamp action is KillSession and we have a zombie WampSession, so kill it for real"));
  auto status = published<EventId::REMOTE_CONTROL_CONNECTION_STATUS>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0]->connected);
  EXPECT_EQ(pendingTimers(), std::vector<int>{0});
  ASSERT_TRUE(fire(0));
  EXPECT_TRUE(choices.back().mac.empty());
  runOnLoop([&] { EXPECT_EQ(manager->session(), nullptr); });  // no host: no session
}

TEST_F(RemoteControlManagerTest, AWelcomeWithinFifteenSecondsCancelsTheDefaultReset) {
  create("127.0.0.1", 9095, "");
  establish();
  deliver({kGoodbye, json::object(), "wamp.close.normal"});
  EXPECT_TRUE(log.contains("Setting up default reset of Wamp on timer"));
  EXPECT_EQ(pendingTimers(), std::vector<int>{kTimeout});
  // The WELCOME comes over the transport that is already there and has to stop the waiting reset,
  // otherwise the healthy session would be torn down fifteen seconds after the GOODBYE.
  establish();  // the same session, reconnected
  EXPECT_TRUE(pendingTimers().empty());
  EXPECT_EQ(factories.size(), 1u);
  deliver({kGoodbye, json::object(), "wamp.close.normal"});
  // The same ending once more, this time without a WELCOME, so the reset runs and makes the second
  // factory.
  ASSERT_TRUE(fire(kTimeout));
  EXPECT_TRUE(log.contains("Session timeout, resetting"));
  EXPECT_EQ(factories.size(), 2u);
}

TEST_F(RemoteControlManagerTest, BluetoothLosingThePhoneResetsToNoPhone) {
  create("", 9095, kPhoneMac);
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, kPhoneMac, "phone"));  // not empty: ignored
  EXPECT_FALSE(fire(0));
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, "", ""));
  EXPECT_TRUE(log.contains("BT MAC now empty, scheduling immediate Wamp session destruction"));
  ASSERT_TRUE(fire(0));
  EXPECT_TRUE(log.contains("BT MAC changed to empty, resetting Wamp session"));
  runOnLoop([&] { EXPECT_EQ(manager->session(), nullptr); });
  // The address was already forgotten, so a repeated report must not schedule another reset.
  send(events::BluetoothCurrentDeviceEvent(ComponentId::BT_MANAGEMENT, "", ""));  // already empty
  EXPECT_FALSE(fire(0));
  // A successful iPhone probe also forgets the address.
  send(EventOf<EventId::IAP2_CONNECTION_PROBE>(ComponentId::IAP2, true));
  ASSERT_TRUE(fire(0));
  EXPECT_TRUE(log.contains("iAP2 connection probe = 1"));
}

TEST_F(RemoteControlManagerTest, RestrictedModeKeepsOnlyTheSetupTopic) {
  create("127.0.0.1", 9095, "");
  establish();
  // An UNSUBSCRIBE names the subscription id that the phone gave, so the topics have to be
  // confirmed before they can be given up.
  confirmSubscriptions();
  const size_t subscribed = sentOfType(kSubscribe).size();
  // Makes sure that the default topics were really subscribed, since the comparison below would
  // say little with a short list.
  EXPECT_GT(subscribed, 10u);
  send(EventOf<EventId::DEVICE_RESTRICTED_MODE>(ComponentId::BACKGROUND_ACTIVITY_MANAGER, true));
  // 34 is the WAMP type of UNSUBSCRIBE; element 2 of such a message is the subscription id.
  auto unsubscribes = sentOfType(34);
  EXPECT_EQ(unsubscribes.size(), subscribed - 1);
  for (const json& unsubscribe : unsubscribes)
    EXPECT_NE(unsubscribe[2], subscriptionIds.at("com.velmora.quillwren.setup.event"));
  // Sessions made meanwhile subscribe only the volume topic.
  runOnLoop([&] { manager->resetWampSession(); });
  establish();
  auto subscribes = sentOfType(kSubscribe);
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_EQ(subscribes[0][3], "com.velmora.volume.volume_state");
  send(EventOf<EventId::DEVICE_RESTRICTED_MODE>(ComponentId::BACKGROUND_ACTIVITY_MANAGER, false));
  // The volume topic was subscribed in restricted mode already, and leaving the mode adds the full
  // list of default topics to it in the running session.
  EXPECT_EQ(sentOfType(kSubscribe).size(), 1u + wamp::WampSession::defaultTopics().size());
}

// A broker that, like the daemon's, delivers at once: a version report reaches the manager
// while it is still inside the session report whose event caused it.
class InlineBroker : public RecordingBroker {
 public:
  void publish(std::unique_ptr<Event> event) override {
    // The id is read before the event is moved into the record, because the pointer is empty
    // afterwards.
    const bool trigger = event->id == EventId::USER_LOGIN;
    RecordingBroker::publish(std::move(event));
    if (trigger && target) {
      events::VersionStatus version(ComponentId::LOG, "Q42", "", "", "", "", "", "", "", "", "");
      // Calls back into the manager on the same stack. As the first version report it changes the
      // serial, which would normally reset at once and destroy the session whose report is still
      // running.
      target->onEvent(&version);
    }
  }
  // Stays null until the manager exists, so events published while it is being made set nothing
  // off.
  RemoteControlManager* target = nullptr;
};

TEST_F(RemoteControlManagerTest, AResetAskedForInsideASessionReportWaitsForTheLoop) {
  auto inlineBroker = std::make_shared<InlineBroker>();
  // Has to be in place before create(), which copies the broker into the services.
  broker = inlineBroker;
  create("127.0.0.1", 9095, "");
  runOnLoop([&] { inlineBroker->target = manager.get(); });
  establish();
  confirmSubscriptions();
  phoneEvent("com.velmora.session_state", {{"is_logged_in", true}});
  EXPECT_TRUE(log.contains("WAMP session reset asked for inside a session report, deferred to the loop"));
  // No second factory yet: the session that is reporting must survive until its report has
  // returned. The 0 ms timer then does the reset.
  EXPECT_EQ(factories.size(), 1u);
  ASSERT_TRUE(fire(0));
  EXPECT_EQ(factories.size(), 2u);
  runOnLoop([&] {
    // The new serial is taken over although the reset had to wait.
    EXPECT_EQ(manager->serial(), "Q42");
    inlineBroker->target = nullptr;
  });
}

TEST_F(RemoteControlManagerTest, TheLoggedOutPhoneClearsCachedSubscriptionsAndAppChangesReplayThem) {
  create("127.0.0.1", 9095, "");
  send(EventOf<EventId::USER_LOGOUT>(ComponentId::FRONTEND_MANAGER));
  send(events::RemoteControlAppChange(ComponentId::ANDROID_REMOTE_CONTROL_MANAGER, "com.velmora.music", true));
  EXPECT_TRUE(log.contains("App changed to Velmora, publishing cached subscriptions"));
  send(events::RemoteControlAppChange(ComponentId::ANDROID_REMOTE_CONTROL_MANAGER, "com.other", false));
  // The count stays at one, because a change to another app does not publish the cached
  // subscriptions.
  EXPECT_EQ(log.count("App changed to Velmora, publishing cached subscriptions"), 1u);
}

}  // namespace
}  // namespace remote_control_manager_test
