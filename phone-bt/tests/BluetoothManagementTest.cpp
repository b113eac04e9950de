// The connection policy, pairing follow-up, probe and transport-error handling in virtual
// time (hand-fired timers, a hand-moved clock, posted tasks run by the test), against the
// mocked Bluetooth daemon on a private bus, the radio stand-in's HCI table and a settings
// folder on disk.
#include "phone-bt/BluetoothManagement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "glib/testing/PrivateBlueZBus.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "phone-bt/PairingAgent.h"
#include "phone-bt/SDPScanner.h"
#include "phone-bt/tests/FakeRadio.h"
#include "phone-bt/tests/RecordingPitstopLog.h"
#include "storage/Settings.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using ::testing::HasSubstr;

namespace {

// Drives the connection manager with broker events and frontend actions and checks the chosen
// phone, the published events, the pitstop records, the stored settings and the state on a private
// BlueZ bus. Delayed work waits in timers fired by hand and posted work waits in a queue, so a
// test triggers a step, drains the queue and then looks at the outcome. The deliver helpers and
// fire drain it themselves; timers->fire alone leaves posted work waiting. Phones have to be
// stored before start, because the default is chosen there.
constexpr const char* kMacA = "11:22:33:44:55:01";
constexpr const char* kMacB = "11:22:33:44:55:02";
constexpr const char* kPathA = "/org/bluez/hci0/dev_11_22_33_44_55_01";
using Update = BluetoothManagementSettings::UpdateSettingType;

std::chrono::system_clock::time_point at(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seconds));
}

// The bus is declared first and so is destroyed last, after the objects that talk to it. The seams
// given to the manager capture the fixture, so the manager must not outlive it.
class BluetoothManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty reason means the bus can be used. The check comes before the first call to the bus,
    // so a machine without the needed tools skips the tests instead of failing them.
    if (*PrivateBlueZBus::skipReason()) GTEST_SKIP() << PrivateBlueZBus::skipReason();
    ASSERT_TRUE(bus->addDevice(kMacA, "Phone A"));
    ASSERT_TRUE(bus->addDevice(kMacB, "Phone B"));
  }
  // Drops the manager while the bus, the radio and the queue still exist. It also runs after a
  // skipped SetUp, when the pointer is still null and the reset does nothing.
  void TearDown() override { manager.reset(); }

  // Records A (newest) and B, the default chosen at start.
  void storeTwoPhones() {
    // The larger time makes A the newest, so the choice at start falls on key 0 and the rotation
    // goes from A to B.
    settings->setString("paired_devices/0", kMacA, true, at(20));
    settings->setString("paired_devices/1", kMacB, true, at(10));
  }
  // Swaps in the fake timers, the fake clock and the queue, then drains the queue, so a test sees
  // the state after the start-up work has run.
  void start(bool adoptNewMacs = true) {
    BluetoothManagement::Seams seams;
    seams.timers = timers;
    seams.clock = clock;
    seams.post = [this](std::function<void()> work) { posted.push_back(std::move(work)); };
    manager = std::make_shared<BluetoothManagement>(broker, pitstops, settings, adoptNewMacs, seams);
    runPosted();
  }
  // Moves each item out and erases it before the call, because the work may post more and make the
  // vector move its elements. Work posted during the drain runs in the same drain, in order.
  void runPosted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.erase(posted.begin());
      work();
    }
  }
  // A timer is found by its length alone. The result is false when none of that length is armed,
  // which tests also use to show that a timer is not running.
  bool fire(int ms) {
    bool fired = timers->fire(ms);
    runPosted();
    return fired;
  }
  // Asks from a separate gdbus process, so the answer is what the mocked daemon holds and not what
  // the manager believes. The reply is gdbus text, with a true property shown as <true>.
  std::string deviceProperty(const char* path, const char* name) {
    return gdbus(std::string("call --system --dest org.bluez --object-path ") + path +
                 " --method org.freedesktop.DBus.Properties.Get org.bluez.Device1 " + name);
  }
  // The event is usually a temporary that ends with the caller's statement, and it is passed by
  // pointer. Work that the handler posts runs before that statement ends, so it can still refer to
  // the event here.
  template <typename E>
  void deliver(const E& event) {
    manager->onEvent(&event);
    runPosted();
  }
  void deliverAction(const std::string& json) {
    deliver(EventOf<EventId::FRONTEND_ACTION>(ComponentId::FRONTEND_MANAGER, json));
  }
  // The code is an errno number in the generic category. The phone type matters as well, since the
  // manager treats the same failure differently for each kind of phone.
  void transportError(int code, int phoneType) {
    deliver(events::TransportConnectionError(ComponentId::REMOTE_CONTROL_MANAGER,
                                             std::error_code(code, std::generic_category()), phoneType));
  }
  // The addresses of BT_CURRENT_DEVICE from the index on.
  std::vector<std::string> currentDevices(size_t from = 0) const {
    std::vector<std::string> macs;
    // A test notes the number of events first and passes it as the index, so that it compares only
    // what its own step added.
    auto all = broker->all<EventId::BT_CURRENT_DEVICE>();
    for (size_t i = from; i < all.size(); ++i) macs.push_back(all[i]->address);
    return macs;
  }
  std::vector<bool> pairingResults() const {
    std::vector<bool> results;
    for (const auto* event : broker->all<EventId::BT_PAIRING_FINISHED>()) results.push_back(event->success);
    return results;
  }
  std::string gdbus(const std::string& arguments) { return PrivateBlueZBus::run("gdbus " + arguments); }

  std::unique_ptr<PrivateBlueZBus> bus = std::make_unique<PrivateBlueZBus>();
  FakeRadio radio;
  TempDir dir;
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  std::shared_ptr<LockedRecordingBroker> broker = std::make_shared<LockedRecordingBroker>();
  std::shared_ptr<RecordingPitstopLog> pitstops = std::make_shared<RecordingPitstopLog>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::vector<std::function<void()>> posted;
  std::shared_ptr<BluetoothManagement> manager;
};

TEST_F(BluetoothManagementTest, StartSelectsTheNewestPhoneAndPublishesTheLists) {
  storeTwoPhones();
  start();
  // No default was stored; start picked the newest record and wrote its key.
  EXPECT_EQ(settings->getString("paired_devices/default"), "paired_devices/0");
  EXPECT_EQ(manager->activeMac(), kMacA);
  EXPECT_EQ(currentDevices(), std::vector<std::string>{kMacA});
  ASSERT_EQ(broker->all<EventId::BT_LOCAL_DEVICE_INFO>().size(), 1u);
  ASSERT_EQ(pitstops->withEvent("device_list").size(), 1u);
  EXPECT_TRUE(pitstops->withEvent("device_list")[0]["device_list"][0]["primary"]);
  EXPECT_EQ(timers->pending(), std::vector<int>{BluetoothManagement::kDeviceConnectMs});
}

TEST_F(BluetoothManagementTest, DeviceConnectTimeoutRotatesAndReselectsTheSamePhone) {
  storeTwoPhones();
  start();
  size_t seen = currentDevices().size();
  ASSERT_TRUE(fire(12000));
  EXPECT_EQ(currentDevices(seen), std::vector<std::string>{kMacB});
  EXPECT_EQ(timers->pending(), std::vector<int>{12000}) << "the posted task re-arms the rotation";
  // With A blocked and B current, the next step can only find B again, which brings about the case
  // of the same phone.
  manager->records().block(kMacA);
  seen = currentDevices().size();
  ASSERT_TRUE(fire(12000));
  EXPECT_EQ(currentDevices(seen), (std::vector<std::string>{"", kMacB}))
      << "the same phone again: first the empty MAC, then the phone";
}

TEST_F(BluetoothManagementTest, FixedPhoneNeverPublishesACurrentDevice) {
  storeTwoPhones();
  // With false the phone is fixed. The rotation timer, a connection from B and a select action
  // would each change the current phone otherwise, so all three are tried.
  start(false);
  for (int i = 0; i < 3; ++i) timers->fire(12000);
  deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, kMacB, true, false,
                                                PHONE_TYPE_ANDROID));
  deliverAction(R"({"type":"bluetooth","action":"select","attributes":{"mac":"11:22:33:44:55:02"}})");
  EXPECT_EQ(broker->count(EventId::BT_CURRENT_DEVICE), 0u);
  EXPECT_EQ(manager->activeMac(), "");
}

TEST_F(BluetoothManagementTest, PairingThatNeverCompletesEndsAtThe61stCheck) {
  start();
  deliver(events::BluetoothPin(ComponentId::BT_PAIRING, kMacA, "Phone A", "123456"));
  EXPECT_TRUE(manager->scanner()->m_pairingInProgress);
  // The loop ends by itself once a check no longer arms the next one. Sixty checks of 500 ms make
  // 30000 ms and are still allowed; the next, at 30500 ms, reports the timeout.
  int checks = 0;
  while (timers->fire(BluetoothManagement::kPairingCheckMs)) ++checks;
  EXPECT_EQ(checks, 61);
  EXPECT_EQ(checks * BluetoothManagement::kPairingCheckMs, 30500);
  EXPECT_EQ(pairingResults(), std::vector<bool>{false});
  auto pairing = pitstops->withEvent("pairing");
  ASSERT_EQ(pairing.size(), 2u);
  EXPECT_EQ(pairing[0]["info"], "start");
  EXPECT_EQ(pairing[1]["info"], "finish");
  EXPECT_EQ(pairing[1]["error"], "timeout");
  // The flag was set when the PIN arrived and has to be cleared on failure too, not just on
  // success.
  EXPECT_FALSE(manager->scanner()->m_pairingInProgress);
}

TEST_F(BluetoothManagementTest, PairingFinishesOnceTheMockPairsTheDevice) {
  start();
  deliver(events::BluetoothPin(ComponentId::BT_PAIRING, kMacA, "Phone A", "123456"));
  // The first check finds the phone unpaired, reports nothing and arms another, which then sees
  // the pairing made in between.
  ASSERT_TRUE(timers->fire(500));
  EXPECT_TRUE(pairingResults().empty());
  ASSERT_TRUE(bus->pairDevice(kMacA));
  ASSERT_TRUE(timers->fire(500));
  EXPECT_EQ(pairingResults(), std::vector<bool>{true});
  auto connected = broker->all<EventId::BT_DEVICE_CONNECTED>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]->get<0>(), kMacA);
  EXPECT_THAT(deviceProperty(kPathA, "Trusted"), HasSubstr("<true>"));
  // The new phone is stored and discovery follows after 2 s.
  EXPECT_EQ(manager->activeMac(), kMacA);
  // Nothing was stored before, so the new phone takes the smallest free key, 0.
  EXPECT_EQ(settings->getString("paired_devices/0"), kMacA);
  EXPECT_THAT(timers->pending(), ::testing::Contains(BluetoothManagement::kDiscoveryDelayMs));
}

TEST_F(BluetoothManagementTest, RepairOfAPairedPhoneTimesOutAfter30Seconds) {
  ASSERT_TRUE(bus->pairDevice(kMacA));
  start();
  deliver(events::BluetoothPin(ComponentId::BT_PAIRING, kMacA, "Phone A", "123456"));
  EXPECT_EQ(currentDevices().back(), kMacA);
  // No 500 ms check is armed for a phone that is already paired: its paired state would look like
  // success at once. The 30 s timer alone ends the attempt.
  EXPECT_FALSE(timers->fire(500));
  ASSERT_TRUE(timers->fire(30000));
  EXPECT_EQ(pairingResults(), std::vector<bool>{false});
  EXPECT_EQ(pitstops->withEvent("pairing").back()["error"], "timeout");
}

TEST_F(BluetoothManagementTest, ProbeAnswerWithinFourSecondsBlocksThePhoneAndMovesOn) {
  // The limit of four seconds is exclusive: an answer after 3999 ms blocks the phone and one after
  // 4000 ms does not. The third row sends no probe request, so its answer has nothing to belong to
  // and changes nothing.
  struct Case {
    int answerAfterMs;
    bool requested;
    bool blocks;
  } cases[] = {{3999, true, true}, {4000, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerAfterMs);
    // The old manager goes first, so that it cannot react while its timers and settings are
    // cleared. The phones are then stored anew, because the last row removed the default and may
    // have blocked A.
    manager.reset();
    timers->armed.clear();
    settings->clear();
    storeTwoPhones();
    start();
    ASSERT_EQ(manager->activeMac(), kMacA);
    if (c.requested) {
      transportError(104, PHONE_TYPE_IPHONE);
      EXPECT_FALSE(settings->getString("paired_devices/default")) << "the default phone is removed";
      // Counted before the timer fires, since earlier steps and rows may have published service
      // infos as well.
      size_t before = broker->all<EventId::BT_SERVICE_INFO>().size();
      ASSERT_TRUE(timers->fire(BluetoothManagement::kProbeRequestDelayMs));
      auto infos = broker->all<EventId::BT_SERVICE_INFO>();
      ASSERT_EQ(infos.size(), before + 1);
      EXPECT_EQ(infos.back()->mode, events::BluetoothServiceInfo::kModeIphoneProbe);
      EXPECT_EQ(infos.back()->rssi, -42);
      // The age of the answer is taken from this clock, which moves only when told to, so the
      // request and the answer lie exactly this far apart.
      clock->advance(std::chrono::milliseconds(c.answerAfterMs));
    }
    deliver(EventOf<EventId::IAP2_CONNECTION_PROBE>(ComponentId::IAP2, true));
    EXPECT_EQ(manager->records().isBlocked(kMacA), c.blocks);
    // Firing is both the check and the step: it succeeds only if the manager armed the move to the
    // next phone, and the phone has to change before the active address is read.
    EXPECT_EQ(timers->fire(BluetoothManagement::kProbeMoveOnMs), c.blocks);
    EXPECT_EQ(manager->activeMac(), c.blocks ? kMacB : kMacA);
  }
}

TEST_F(BluetoothManagementTest, InvalidExchangeRemovesThePairingAndSelectsTheDefault) {
  storeTwoPhones();
  start();
  // This code removes the pairing at once, in the store and in BlueZ, where code 104 in the test
  // above leads to a probe first.
  transportError(52, PHONE_TYPE_IPHONE);
  EXPECT_FALSE(settings->getString("paired_devices/0"));
  EXPECT_EQ(manager->activeMac(), kMacB);
  // Key 0 was the default and is gone, so the choice falls on B, the one record left.
  EXPECT_EQ(settings->getString("paired_devices/default"), "paired_devices/1");
  EXPECT_THAT(bus->calls("RemoveDevice", "/org/bluez/hci0"), ::testing::ElementsAre(HasSubstr(kPathA)));
  auto pairing = pitstops->withEvent("pairing");
  ASSERT_EQ(pairing.size(), 1u);
  EXPECT_EQ(pairing[0]["info"], "removed");
  EXPECT_EQ(pairing[0]["error"], "connection failed");
}

TEST_F(BluetoothManagementTest, TransportErrorsCountAndTheSecondDisconnectsThePhone) {
  storeTwoPhones();
  start();
  size_t currents = broker->count(EventId::BT_CURRENT_DEVICE);
  // Taken before the error to show that code 0 neither arms nor stops a timer.
  std::vector<int> pendingBefore = timers->pending();
  transportError(0, PHONE_TYPE_ANDROID);
  EXPECT_EQ(timers->pending(), pendingBefore) << "code 0 only counts";
  EXPECT_EQ(broker->count(EventId::BT_CURRENT_DEVICE), currents);
  EXPECT_TRUE(pitstops->withEvent("disconnect").empty());

  // The mock keeps the connection state to itself: a second Connect tells whether it is up.
  auto connect = [this] {
    return gdbus(std::string("call --system --dest org.bluez --object-path ") + kPathA +
                 " --method org.bluez.Device1.Connect");
  };
  // An empty reply means that Connect worked, so the phone was not connected before and is now.
  // This sets up the state that the errors below have to change.
  ASSERT_EQ(connect(), "()\n");
  transportError(111, PHONE_TYPE_ANDROID);
  // The earlier code 0 does not bring the disconnect forward: the first 111 still leaves the phone
  // connected.
  EXPECT_THAT(connect(), HasSubstr("AlreadyConnected")) << "one error leaves the phone connected";
  transportError(111, PHONE_TYPE_ANDROID);
  // Connect can work again only because the phone had been disconnected in between.
  EXPECT_EQ(connect(), "()\n") << "the second error disconnected the phone";

  // While a phone-app session is up an error becomes a "disconnect" record.
  deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, kMacA, true, false,
                                                PHONE_TYPE_ANDROID));
  // The same code 0 that left no record above writes one now, because a session is up.
  transportError(0, PHONE_TYPE_ANDROID);
  auto disconnects = pitstops->withEvent("disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  // The text is taken from the same error category, so the check does not depend on the wording of
  // the C library.
  EXPECT_EQ(disconnects[0]["error"], std::generic_category().message(0) + " (0)");
}

TEST_F(BluetoothManagementTest, FirstClockSettingIsRecordedOnlyFromAnUnsetClock) {
  storeTwoPhones();
  start();
  // The old time, 1420070410000 ms, lies 10000 ms past 1420070400000, and that distance becomes
  // the info text. The later old time and the 0 in the next two events leave no record, so there
  // is a bound on both sides.
  deliver(events::DeviceDateTimeUpdated(ComponentId::REMOTE_CONTROL_MANAGER, 1420070410000, 1700000000000));
  deliver(events::DeviceDateTimeUpdated(ComponentId::REMOTE_CONTROL_MANAGER, 1577836800000, 1700000000000));
  deliver(events::DeviceDateTimeUpdated(ComponentId::REMOTE_CONTROL_MANAGER, 0, 1700000000000));
  auto records = pitstops->withEvent("first_time_connect");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["info"], "10000");
  EXPECT_EQ(records[0]["mac"], kMacA);
}

TEST_F(BluetoothManagementTest, ForgetOfTheActivePhoneRemovesItAndSelectsTheDefault) {
  storeTwoPhones();
  start();
  deliverAction(R"({"type":"bluetooth","action":"forget","attributes":{"mac":"11:22:33:44:55:01"}})");
  // The phone has to vanish in both places, from BlueZ and from the settings folder; if one were
  // left, the two would disagree about which phones are paired.
  EXPECT_FALSE(bus->objectExists(kPathA));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/settings/paired_devices/0"));
  EXPECT_EQ(manager->activeMac(), kMacB);
  EXPECT_EQ(currentDevices().back(), kMacB);
  EXPECT_EQ(pitstops->withEvent("pairing").back()["info"], "removed");
}

TEST_F(BluetoothManagementTest, ActionsWithABadMacAreIgnored) {
  storeTwoPhones();
  start();
  std::error_code error;
  // Files are counted over the whole temporary folder and not just the settings in it, so a path
  // that climbs out of settings by one step is noticed too.
  size_t filesBefore = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path()); it != decltype(it)(); ++it) ++filesBefore;
  // The rows cover addresses with path parts, an address that is a number or an array, a flag
  // given as text, missing attributes and text that is no JSON. None may throw out of the handler.
  for (const char* json : {
           R"({"type":"bluetooth","action":"forget","attributes":{"mac":"AA:BB:CC:DD:EE:FF/../x"}})",
           R"({"type":"bluetooth","action":"select","attributes":{"mac":"AA:BB:CC:DD:EE:FF/../x"}})",
           R"({"type":"bluetooth","action":"pair","attributes":{"mac":"../../../etc"}})",
           R"({"type":"bluetooth","action":"forget","attributes":{"mac":42}})",
           R"({"type":"bluetooth","action":"select","attributes":{"mac":["11:22:33:44:55:01"]}})",
           R"({"type":"bluetooth","action":"discoverable","attributes":{"active":"yes"}})",
           R"({"type":"bluetooth","action":"forget"})",
           "not json",
       }) {
    deliverAction(json);
  }
  EXPECT_TRUE(bus->calls("RemoveDevice", "/org/bluez/hci0").empty());
  size_t filesAfter = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path()); it != decltype(it)(); ++it) ++filesAfter;
  EXPECT_EQ(filesAfter, filesBefore) << "nothing written in or outside the settings folder";
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/settings/x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
  // The refused select actions neither changed the active phone nor cleared it.
  EXPECT_EQ(manager->activeMac(), kMacA);
}

TEST_F(BluetoothManagementTest, PairActionAsksBlueZToPair) {
  start();
  deliverAction(R"({"type":"bluetooth","action":"pair","attributes":{"mac":"11:22:33:44:55:02"}})");
  // B is neither stored nor active here; the action works from the address alone.
  EXPECT_THAT(deviceProperty("/org/bluez/hci0/dev_11_22_33_44_55_02", "Paired"), HasSubstr("<true>"));
}

TEST_F(BluetoothManagementTest, ConnectionStoresThePhoneAsDefaultAndStopsTheRotation) {
  storeTwoPhones();
  start();
  // Start had chosen A, and the connection comes from B: the phone that really connects wins over
  // the one in turn.
  deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, kMacB, true, false,
                                                PHONE_TYPE_ANDROID));
  EXPECT_EQ(manager->activeMac(), kMacB);
  // The default moves from key 0 to key 1, although A is still stored.
  EXPECT_EQ(settings->getString("paired_devices/default"), "paired_devices/1");
  // A connected phone must not be rotated away, so no timer may be left armed.
  EXPECT_TRUE(timers->pending().empty());
  EXPECT_EQ(pitstops->withEvent("connect").back()["info"], "connected");
  // A loss restarts the rotation, one that will relaunch the app does not.
  deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, kMacB, false, false,
                                                PHONE_TYPE_ANDROID));
  // Exactly one timer is expected, so the loss must not arm the rotation twice.
  EXPECT_EQ(timers->pending(), std::vector<int>{12000});
}

}  // namespace
