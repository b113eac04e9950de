// The pairing agent and the iAP2 profile registered on a private bus, called by the mocked
// Bluetooth daemon's own connection as BlueZ calls them.
#include "phone-bt/PairingAgent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "glib/testing/PrivateBlueZBus.h"
#include "phone-bt/Iap2Profile.h"
#include "phone-bt/tests/FakeRadio.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

constexpr const char* kPhoneMac = "11:22:33:44:55:66";
constexpr const char* kPhonePath = "/org/bluez/hci0/dev_11_22_33_44_55_66";

// The agent and profile are registered on the bus as in real use, and the tests call them from the
// mocked daemon's connection, so arguments, descriptors and replies make the full trip over D-Bus.
class PairingAgentBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty reason means the private bus is usable. Otherwise the skip ends SetUp here and the
    // test body does not run.
    if (*PrivateBlueZBus::skipReason()) GTEST_SKIP() << PrivateBlueZBus::skipReason();
    ASSERT_TRUE(bus.addDevice(kPhoneMac, "Test Phone"));
    dbus->registerAgent(GlibDbus::kAgentPath, agent);
    dbus->registerProfile(GlibDbus::kIap2ProfileName, GlibDbus::kIap2ProfileUuid, profile);
  }
  void TearDown() override {
    // The broker only records the events, so nobody else closes the descriptors they carry.
    for (const auto* incoming : broker->all<EventId::BT_INCOMING_CONNECTION>()) ::close(incoming->fd);
  }
  bool callAgent(const std::string& method, const std::string& signature, const std::vector<std::string>& values) {
    return bus.callFromBlueZ(dbus->uniqueName(), GlibDbus::kAgentPath, "org.bluez.Agent1", method, signature, values);
  }
  // The text is what the test can later read from the passed descriptor, which lets it tell one
  // connection from another.
  bool newConnection(const std::string& text) {
    return bus.callFromBlueZ(dbus->uniqueName(), "/com/quillwren/iAP2", "org.bluez.Profile1", "NewConnection",
                             "oha{sv}", {kPhonePath, text});
  }

  // Declared first, so the fake radio is in place before the agent is built and is removed only
  // after it.
  FakeRadio radio;
  PrivateBlueZBus bus;
  std::shared_ptr<LockedRecordingBroker> broker = std::make_shared<LockedRecordingBroker>();
  std::shared_ptr<GlibDbus> dbus = std::make_shared<GlibDbus>();
  std::shared_ptr<PairingAgent> agent = std::make_shared<PairingAgent>(broker, dbus);
  std::shared_ptr<Iap2Profile> profile = std::make_shared<Iap2Profile>(broker);
};

TEST_F(PairingAgentBusTest, ConfirmationShowsThePasskeyOnlyWithAName) {
  ASSERT_TRUE(callAgent("RequestConfirmation", "ou", {kPhonePath, "42"}));
  ASSERT_THAT(bus.replies(1), ::testing::ElementsAre("RequestConfirmation ok"));
  auto pins = broker->all<EventId::BT_DEVICE_PIN>();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]->address, kPhoneMac);
  // Device and radio hold the same text, but the name shown comes from the radio's remote name
  // read: the cases below change only the radio, and the event stays away.
  EXPECT_EQ(pins[0]->name, "Test Phone");
  // The passkey travels as the number 42 and is shown as six digits, padded with zeros.
  EXPECT_EQ(pins[0]->pin, "000042");
  EXPECT_EQ(pins[0]->source, ComponentId::BT_PAIRING);

  // Without the phone's name the pairing is still confirmed, but nothing is shown.
  radio.remoteNameResult = -3;
  ASSERT_TRUE(callAgent("RequestConfirmation", "ou", {kPhonePath, "999999"}));
  ASSERT_EQ(bus.replies(2).size(), 2u);  // answered: the fake radio may change now
  // The second way to lack a name: the read succeeds but returns nothing.
  radio.remoteName = "";
  radio.remoteNameResult = 0;
  ASSERT_TRUE(callAgent("RequestConfirmation", "ou", {kPhonePath, "7"}));
  EXPECT_THAT(bus.replies(3), ::testing::ElementsAre("RequestConfirmation ok", "RequestConfirmation ok",
                                                     "RequestConfirmation ok"));
  // Three confirmations were answered, but only the first produced an event.
  EXPECT_EQ(broker->count(EventId::BT_DEVICE_PIN), 1u);

  // Cancel is answered with an error, not with ok, and it is the fourth reply on the list.
  ASSERT_TRUE(callAgent("Cancel", "", {}));
  EXPECT_EQ(bus.replies(4)[3], "Cancel error org.bluez.Error.Canceled: Pairing rejected");
}

TEST_F(PairingAgentBusTest, IncomingConnectionsCarryTheirDescriptors) {
  // The flag is set once and applies to one connection: the first event below has pairing set, the
  // second does not.
  profile->m_pairing = true;
  ASSERT_TRUE(newConnection("first"));
  // Waiting for the first event before making the second call fixes their order in the list.
  ASSERT_TRUE(broker->waitForCount(EventId::BT_INCOMING_CONNECTION, 1));
  ASSERT_TRUE(newConnection("second"));
  ASSERT_TRUE(broker->waitForCount(EventId::BT_INCOMING_CONNECTION, 2));
  auto incoming = broker->all<EventId::BT_INCOMING_CONNECTION>();
  EXPECT_EQ(incoming[0]->mac, kPhoneMac);
  EXPECT_EQ(incoming[0]->phoneType, 3);
  EXPECT_TRUE(incoming[0]->pairing);
  EXPECT_FALSE(incoming[1]->pairing);
  EXPECT_NE(incoming[0]->fd, incoming[1]->fd);
  // Reading each text back proves that every event got the descriptor of its own call, not just a
  // different number.
  EXPECT_EQ(readAvailable(incoming[0]->fd), "first");
  EXPECT_EQ(readAvailable(incoming[1]->fd), "second");
  EXPECT_THAT(bus.replies(2), ::testing::ElementsAre("NewConnection ok", "NewConnection ok"));

  // Forgetting the list leaves the descriptors to their owners.
  profile->RequestDisconnection(kPhoneMac);
  EXPECT_TRUE(profile->m_fds.empty());
  EXPECT_EQ(readAvailable(incoming[0]->fd, 200), "") << "still open, nothing more to read";
  // An empty read could also come from a closed descriptor; F_GETFD returns -1 for one of those,
  // so this check settles it.
  EXPECT_NE(::fcntl(incoming[0]->fd, F_GETFD), -1);
}

TEST_F(PairingAgentBusTest, DeviceOperations) {
  // Three answers are possible: no value for an empty address, false for a device that is unknown
  // or not paired, and true after pairing.
  EXPECT_EQ(agent->isDevicePaired(""), std::nullopt);
  EXPECT_EQ(agent->isDevicePaired("AA:BB:CC:DD:EE:FF"), false);
  EXPECT_EQ(agent->isDevicePaired(kPhoneMac), false);
  ASSERT_TRUE(bus.pairDevice(kPhoneMac));
  EXPECT_EQ(agent->isDevicePaired(kPhoneMac), true);

  LogCapture log;
  // The mock answers that the phone is not connected: the call reached it.
  agent->disconnectDevice(kPhoneMac);
  EXPECT_TRUE(log.contains("Failed to call device method Disconnect error GDBus.Error:org.bluez.Error.NotConnected"));

  // The address becomes part of a D-Bus object path, so text with extra path elements has to be
  // refused before any call is made.
  agent->removeDevice("AA:BB:CC:DD:EE:FF/../x");
  agent->disconnectDevice("../../org/bluez");
  EXPECT_EQ(agent->isDevicePaired("AA:BB:CC:DD:EE:FF/../x"), false);
  // One line for each of the three calls above: remove, disconnect and the paired query.
  EXPECT_EQ(log.count("Not a Bluetooth address"), 3u);
  EXPECT_TRUE(bus.calls("RemoveDevice", "/org/bluez/hci0").empty());

  agent->removeDevice(kPhoneMac);
  // The adapter is given the device's object path, not its address.
  EXPECT_THAT(bus.calls("RemoveDevice", "/org/bluez/hci0"), ::testing::ElementsAre(kPhonePath));
  EXPECT_FALSE(bus.objectExists(kPhonePath));
}

TEST(PairingAgentTest, WithoutTheBusOnlyLogs) {
  auto broker = std::make_shared<LockedRecordingBroker>();
  FakeRadio radio;
  LogCapture log;
  // A null bus pointer is allowed: each operation that needs the bus logs this and carries on
  // without it.
  PairingAgent agent(broker, std::shared_ptr<GlibDbus>());
  agent.RequestConfirmation(kPhonePath, 42);  // the name is there, the address is not
  EXPECT_EQ(agent.isDevicePaired(kPhoneMac), false);
  agent.removeDevice(kPhoneMac);
  // One line each from the confirmation, the paired query and the removal.
  EXPECT_EQ(log.count("No dbus connection"), 3u);
  ASSERT_EQ(broker->count(EventId::BT_DEVICE_PIN), 1u);
  // The event is still sent, since the name came from the radio; only the address, which needs the
  // bus, stays empty.
  EXPECT_EQ(broker->all<EventId::BT_DEVICE_PIN>()[0]->address, "");
}

}  // namespace
