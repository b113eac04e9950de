// The BlueZ connection against a private bus with python-dbusmock as the Bluetooth daemon:
// what is registered, what the exported objects answer, and to whom.
#include "glib/GlibDbus.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/testing/TestSupport.h"
#include "glib/testing/PrivateBlueZBus.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using ::testing::HasSubstr;

namespace {

constexpr const char* kPhoneMac = "11:22:33:44:55:66";
// Must stay the device path of kPhoneMac, with ':' turned into '_'; the tests use the two
// interchangeably.
constexpr const char* kPhonePath = "/org/bluez/hci0/dev_11_22_33_44_55_66";

// Records what BlueZ asked, from the GLib thread.
class RecordingAgent : public IPairingAgent {
 public:
  void Release() override { note("Release"); }
  // The returned PIN comes back to the caller in the expected reply "RequestPinCode ok 1234", so
  // the two must change together; the same holds for the passkey 7.
  std::string RequestPinCode(const std::string& device) override {
    note("RequestPinCode " + device);
    return "1234";
  }
  void DisplayPinCode(const std::string& device, const std::string& pin) override {
    note("DisplayPinCode " + device + " " + pin);
  }
  uint32_t RequestPasskey(const std::string& device) override {
    note("RequestPasskey " + device);
    return 7;
  }
  void DisplayPasskey(const std::string& device, uint32_t passkey, uint16_t entered) override {
    // Notes are the method name and its arguments separated by spaces, the exact text that
    // AgentCase::reaching is compared with.
    note("DisplayPasskey " + device + " " + std::to_string(passkey) + " " + std::to_string(entered));
  }
  void RequestConfirmation(const std::string& device, uint32_t passkey) override {
    note("RequestConfirmation " + device + " " + std::to_string(passkey));
  }
  void RequestAuthorization(const std::string& device) override { note("RequestAuthorization " + device); }
  void AuthorizeService(const std::string& device, const std::string& uuid) override {
    note("AuthorizeService " + device + " " + uuid);
  }
  void Cancel() override { note("Cancel"); }

  // Returns a copy made under the lock, since the GLib thread may append while the test thread
  // compares.
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(m_mutex);
    m_seen.push_back(what);
  }
  mutable std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

class RecordingProfile : public IBluetoothProfile {
 public:
  // NewConnection hands over ownership of its descriptor, so the recorder closes them here; tests
  // may read from them but must not close them.
  ~RecordingProfile() override {
    for (int fd : fds) ::close(fd);
  }
  void Release() override { ++releases; }
  void NewConnection(const std::string& mac, int fd) override {
    std::lock_guard lock(mutex);
    macs.push_back(mac);
    fds.push_back(fd);
  }
  void RequestDisconnection(const std::string&) override { ++disconnections; }

  // Guards macs and fds, which the GLib thread fills; tests lock it before looking at them. The
  // two counters are atomic and need no lock.
  std::mutex mutex;
  std::vector<std::string> macs;
  std::vector<int> fds;
  std::atomic<int> releases{0};
  std::atomic<int> disconnections{0};
};

class GlibDbusBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: when there is a reason to skip, the bus has no peer to take the addDevice
    // command. Skipping in SetUp also keeps the test body from running.
    if (*PrivateBlueZBus::skipReason()) GTEST_SKIP() << PrivateBlueZBus::skipReason();
    ASSERT_TRUE(bus.addDevice(kPhoneMac, "Test Phone"));
    // Created here and not in a member initializer, so that a skipped run never tries to connect.
    // By now the bus member has already redirected the system bus address.
    dbus = std::make_shared<GlibDbus>();
    ASSERT_TRUE(dbus->isConnected());
  }
  // GlibDbus holds the profile only weakly, so it is the fixture's own member that keeps it alive
  // for the calls that follow.
  void registerBoth() {
    dbus->registerAgent(GlibDbus::kAgentPath, agent);
    dbus->registerProfile(GlibDbus::kIap2ProfileName, GlibDbus::kIap2ProfileUuid, profile);
  }
  // Arguments must include --system, which makes gdbus pick up the redirected
  // DBUS_SYSTEM_BUS_ADDRESS from the environment.
  std::string gdbus(const std::string& arguments) { return PrivateBlueZBus::run("gdbus " + arguments); }

  // Declared before dbus, hence built first and destroyed last: the fixture lets go of its
  // GlibDbus while the bus is still running.
  PrivateBlueZBus bus;
  std::shared_ptr<GlibDbus> dbus;
  std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
  std::shared_ptr<RecordingProfile> profile = std::make_shared<RecordingProfile>();
};

// Each list must hold exactly one call, so a repeated registration fails too. Options read as
// name:type:value, with s for string, q for uint16 and b for boolean; BlueZ expects Channel and
// PSM as uint16. The single string also fixes the order of the options.
TEST_F(GlibDbusBusTest, RegistersAgentAndProfileWithTheirArguments) {
  registerBoth();
  EXPECT_THAT(bus.calls("RegisterAgent"), ::testing::ElementsAre("/com/quillwren/agent ; DisplayYesNo"));
  EXPECT_THAT(bus.calls("RequestDefaultAgent"), ::testing::ElementsAre("/com/quillwren/agent"));
  EXPECT_THAT(bus.calls("RegisterProfile"),
              ::testing::ElementsAre("/com/quillwren/iAP2 ; 00000000-DECA-FADE-DECA-DEAFDECACAFF ; "
                                     "Name:s:iAP2,Service:s:00000000-DECA-FADE-DECA-DEAFDECACAFF,Channel:q:1,"
                                     "PSM:q:3,RequireAuthentication:b:false,RequireAuthorization:b:false,"
                                     "AutoConnect:b:false"));
}

TEST_F(GlibDbusBusTest, FailedProfileExportSkipsTheProfileManager) {
  LogCapture log;
  // The name becomes the last element of the object path, and D-Bus allows only letters, digits
  // and underscores there, so the spaces make the export fail. BlueZ must then not be told of an
  // object that does not exist.
  dbus->registerProfile("not a path element", GlibDbus::kIap2ProfileUuid, profile);
  EXPECT_TRUE(log.contains("Failed to register profile object"));
  EXPECT_TRUE(bus.calls("RegisterProfile").empty());
  // An agent path that is no object path cannot be sent to the agent manager either.
  dbus->registerAgent("/com/quillwren/agent/", agent);
  // Only the root path "/" may end in a slash, so this path is invalid although it differs from
  // kAgentPath by one character.
  EXPECT_TRUE(log.contains("Failed to register agent object invalid object path"));
  EXPECT_TRUE(bus.calls("RegisterAgent").empty());
}

TEST_F(GlibDbusBusTest, ExportsTheAgentAndProfileInterfaces) {
  registerBoth();
  // The test thread blocks here until gdbus exits, so the answer has to be served by the GLib
  // main-loop thread; without that thread the introspection would get no reply.
  std::string agentXml = gdbus("introspect --system --dest " + dbus->uniqueName() + " --object-path /com/quillwren/agent");
  for (const char* method : {"Release()", "RequestPinCode(", "DisplayPinCode(", "RequestPasskey(", "DisplayPasskey(",
                             "RequestConfirmation(", "RequestAuthorization(", "AuthorizeService(", "Cancel()"})
    EXPECT_THAT(agentXml, HasSubstr(method));
  EXPECT_THAT(agentXml, HasSubstr("interface org.bluez.Agent1"));
  std::string profileXml = gdbus("introspect --system --dest " + dbus->uniqueName() + " --object-path /com/quillwren/iAP2");
  EXPECT_THAT(profileXml, HasSubstr("interface org.bluez.Profile1"));
  for (const char* method : {"Release()", "NewConnection(", "RequestDisconnection("})
    EXPECT_THAT(profileXml, HasSubstr(method));
}

TEST_F(GlibDbusBusTest, DeviceCallsAndPropertiesReachTheDaemon) {
  const std::string path = GlibDbus::devicePath(kPhoneMac);
  EXPECT_EQ(dbus->getStringProperty(path, "Address"), kPhoneMac);
  // Read before and after pairing: false alone could be the default for a failed read, and the
  // change to true shows that the value is fetched again from the daemon.
  EXPECT_FALSE(dbus->getBooleanProperty(path, "Paired"));
  ASSERT_TRUE(bus.pairDevice(kPhoneMac));
  EXPECT_TRUE(dbus->getBooleanProperty(path, "Paired"));

  // setDeviceProperty takes the floating reference, so the variant is not released here. The
  // result is read by a separate gdbus process, which proves that the write reached the daemon and
  // not just this object.
  dbus->setDeviceProperty(path, "Trusted", g_variant_new_boolean(TRUE));
  EXPECT_THAT(gdbus(std::string("call --system --dest org.bluez --object-path ") + kPhonePath +
                    " --method org.freedesktop.DBus.Properties.Get org.bluez.Device1 Trusted"),
              HasSubstr("<true>"));

  // A property of another type reads as the default, not as a crash.
  LogCapture log;
  // Paired is a boolean and Address a string, so both reads get a reply, but of the wrong type.
  EXPECT_EQ(dbus->getStringProperty(path, "Paired"), "");
  EXPECT_FALSE(dbus->getBooleanProperty(path, "Address"));
  // No device was added under this address, so here the call itself fails, and that is what the
  // log line below reports.
  EXPECT_EQ(dbus->getStringProperty("/org/bluez/hci0/dev_00_00_00_00_00_01", "Address"), "");
  EXPECT_TRUE(log.contains("Failed to get device property Address error"));

  // The call is synchronous, so the device must already be gone when objectExists() asks right
  // after it.
  dbus->callAdapterMethod("RemoveDevice", g_variant_new("(o)", path.c_str()));
  EXPECT_FALSE(bus.objectExists(kPhonePath));
}

// One call from the daemon to the agent. The signature uses D-Bus type codes (o object path, s
// string, u uint32, q uint16), with one text value for each code. The reply is only a prefix of
// the expected answer, while reaching must match the agent's note in full.
struct AgentCase {
  const char* method;
  const char* signature;
  std::vector<std::string> values;
  const char* reply;     // what the caller gets back
  const char* reaching;  // what the agent is told (empty: nothing)
};

TEST_F(GlibDbusBusTest, AgentAnswersTheDaemonAsBlueZExpects) {
  registerBoth();
  // The order of the rows matters, because the agent's notes are compared in sequence. Cancel and
  // Release reach the agent and still answer with an error; the Display and Request calls without
  // a result answer a bare "ok".
  const std::vector<AgentCase> cases = {
      {"Cancel", "", {}, "Cancel error org.bluez.Error.Canceled: Pairing rejected", "Cancel"},
      {"Release", "", {}, "Release error org.bluez.Error.Rejected: Pairing rejected", "Release"},
      {"RequestConfirmation", "ou", {kPhonePath, "42"}, "RequestConfirmation ok",
       "RequestConfirmation /org/bluez/hci0/dev_11_22_33_44_55_66 42"},
      {"RequestAuthorization", "o", {kPhonePath}, "RequestAuthorization ok",
       "RequestAuthorization /org/bluez/hci0/dev_11_22_33_44_55_66"},
      {"AuthorizeService", "os", {kPhonePath, "0000110a"}, "AuthorizeService ok",
       "AuthorizeService /org/bluez/hci0/dev_11_22_33_44_55_66 0000110a"},
      {"RequestPinCode", "o", {kPhonePath}, "RequestPinCode ok 1234",
       "RequestPinCode /org/bluez/hci0/dev_11_22_33_44_55_66"},
      {"RequestPasskey", "o", {kPhonePath}, "RequestPasskey ok 7",
       "RequestPasskey /org/bluez/hci0/dev_11_22_33_44_55_66"},
      {"DisplayPasskey", "ouq", {kPhonePath, "123456", "3"}, "DisplayPasskey ok",
       "DisplayPasskey /org/bluez/hci0/dev_11_22_33_44_55_66 123456 3"},
      {"DisplayPinCode", "os", {kPhonePath, "0000"}, "DisplayPinCode ok",
       "DisplayPinCode /org/bluez/hci0/dev_11_22_33_44_55_66 0000"},
      // Malformed: the wrong argument types are refused before the agent hears of them.
      {"RequestConfirmation", "os", {kPhonePath, "42"}, "RequestConfirmation error org.freedesktop.DBus.Error.InvalidArgs", ""},
  };
  // callFromBlueZ does not wait for an answer, so all calls are on their way before replies()
  // collects the results. The agent's notes may be compared only after that.
  for (const auto& c : cases)
    ASSERT_TRUE(bus.callFromBlueZ(dbus->uniqueName(), GlibDbus::kAgentPath, "org.bluez.Agent1", c.method,
                                  c.signature, c.values));
  auto replies = bus.replies(cases.size());
  ASSERT_EQ(replies.size(), cases.size());
  // Answers may overtake each other (the bus library refuses bad types itself, at once).
  std::vector<::testing::Matcher<std::string>> expectedReplies;
  std::vector<std::string> expectedReaching;
  for (const auto& c : cases) {
    // A prefix match, because the message that follows the InvalidArgs error name is not pinned
    // down by the table.
    expectedReplies.push_back(::testing::StartsWith(c.reply));
    if (*c.reaching) expectedReaching.push_back(c.reaching);
  }
  EXPECT_THAT(replies, ::testing::UnorderedElementsAreArray(expectedReplies));
  // Unlike the replies, the notes keep the table's order: the calls come from one sender and are
  // handled on one main-loop thread. The ten rows give ten replies but nine notes, as the
  // malformed row has an empty reaching.
  EXPECT_EQ(agent->seen(), expectedReaching);
}

TEST_F(GlibDbusBusTest, ProfileHandsOverTheConnectedDescriptor) {
  registerBoth();
  // The signature has three arguments but only two values are given: the device path, and a text
  // that is later read back from the descriptor the profile received. The options dictionary gets
  // no value.
  ASSERT_TRUE(bus.callFromBlueZ(dbus->uniqueName(), "/com/quillwren/iAP2", "org.bluez.Profile1", "NewConnection",
                                "oha{sv}", {kPhonePath, "hello-iap2"}));
  ASSERT_TRUE(bus.callFromBlueZ(dbus->uniqueName(), "/com/quillwren/iAP2", "org.bluez.Profile1",
                                "RequestDisconnection", "o", {kPhonePath}));
  // This path is shorter than the "/org/bluez/hci0/dev_" prefix, so the MAC comes out empty; the
  // connection is still handed over and answered with ok.
  ASSERT_TRUE(bus.callFromBlueZ(dbus->uniqueName(), "/com/quillwren/iAP2", "org.bluez.Profile1", "NewConnection",
                                "oha{sv}", {"/org/bluez/hci0", "short"}));
  ASSERT_TRUE(bus.callFromBlueZ(dbus->uniqueName(), "/com/quillwren/iAP2", "org.bluez.Profile1", "Release", ""));
  // Waiting for all four answers first means that no handler is still to run when the profile's
  // records are read below.
  EXPECT_THAT(bus.replies(4), ::testing::ElementsAre("NewConnection ok", "RequestDisconnection ok",
                                                     "NewConnection ok", "Release ok"));
  std::lock_guard lock(profile->mutex);
  ASSERT_EQ(profile->macs, (std::vector<std::string>{kPhoneMac, ""}));
  EXPECT_EQ(readAvailable(profile->fds[0]), "hello-iap2");
  // RequestDisconnection is answered with ok, yet it is not passed on to the profile; Release is.
  EXPECT_EQ(profile->disconnections, 0);
  EXPECT_EQ(profile->releases, 1);
}

// gdbus and the Python script each open a connection of their own, which does not hold the name
// "org.bluez". The calls do reach this process, and it is the exported objects that must turn them
// away.
TEST_F(GlibDbusBusTest, RefusesCallersOtherThanTheBluetoothDaemon) {
  registerBoth();
  LogCapture log;
  const std::string target = " --system --dest " + dbus->uniqueName();
  EXPECT_THAT(gdbus("call" + target + " --object-path /com/quillwren/agent --method org.bluez.Agent1.Cancel"),
              HasSubstr("GDBus.Error:org.freedesktop.DBus.Error.AccessDenied"));
  // These are the arguments that the daemon's call succeeds with in the agent test, so the refusal
  // can only be due to the sender.
  EXPECT_THAT(gdbus("call" + target + " --object-path /com/quillwren/agent --method "
                    "org.bluez.Agent1.RequestConfirmation " + kPhonePath + " 42"),
              HasSubstr("AccessDenied"));
  // A local process offering a socket of its own as an iPhone connection.
  std::string script =
      "import dbus, socket, os; bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
      "a, b = socket.socketpair(); "
      "p = bus.get_object('" + dbus->uniqueName() + "', '/com/quillwren/iAP2'); "
      "\ntry:\n p.NewConnection(dbus.ObjectPath('" + kPhonePath + "'), dbus.types.UnixFd(b), {}, "
      "dbus_interface='org.bluez.Profile1', signature='oha{sv}')\n print('accepted')\n"
      "except dbus.exceptions.DBusException as e:\n print(e.get_dbus_name())\n";
  TempDir dir;
  // Written to a file because the script has several lines and both try and except blocks, which
  // would be awkward to quote on a shell command line. It prints "accepted" or the D-Bus error
  // name, so the output tells the two outcomes apart.
  dir.write("intruder.py", script);
  EXPECT_THAT(PrivateBlueZBus::run("/usr/bin/python3 " + dir.file("intruder.py")),
              HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
  // An error reply alone would not be enough: neither target may have been told anything before
  // the refusal was sent.
  EXPECT_TRUE(agent->seen().empty());
  std::lock_guard lock(profile->mutex);
  EXPECT_TRUE(profile->macs.empty());
  // One line for each refused call: Cancel, RequestConfirmation and NewConnection.
  EXPECT_GE(log.count("only the Bluetooth daemon may call"), 3u);
}

TEST(GlibDbusTest, DevicePathTakesOnlyMacAddresses) {
  struct Case {
    const char* mac;
    const char* path;
  };
  // Lower-case digits are kept as they are. The refused texts cover trailing characters, a missing
  // pair, the wrong separator, a non-hexadecimal letter and the empty string.
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"},
      {"a1:b2:c3:d4:e5:f6", "/org/bluez/hci0/dev_a1_b2_c3_d4_e5_f6"},
      {"AA:BB:CC:DD:EE:FF/../x", ""},
      {"AA:BB:CC:DD:EE", ""},
      {"AA-BB-CC-DD-EE-FF", ""},
      {"GG:BB:CC:DD:EE:FF", ""},
      {"", ""},
  };
  LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(GlibDbus::devicePath(c.mac), c.path) << c.mac;
  // Five of the seven rows are refused, and each must leave one log line, the empty text included.
  EXPECT_EQ(log.count("Not a Bluetooth address"), 5u);

  EXPECT_EQ(GlibDbus::macOfDevicePath("/org/bluez/hci0/dev_11_22_33_44_55_66"), "11:22:33:44:55:66");
  // The prefix alone is 20 characters with nothing after it, while "/org/bluez" is shorter than
  // the prefix; both must give an empty MAC without reading past the end.
  EXPECT_EQ(GlibDbus::macOfDevicePath("/org/bluez/hci0/dev_"), "");
  EXPECT_EQ(GlibDbus::macOfDevicePath("/org/bluez"), "");
}

// Uses no fixture and so needs no bus, which lets it run in builds where the other tests skip.
TEST(GlibDbusTest, WithoutABusEveryOperationOnlyLogs) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before setenv can invalidate the pointer; afterwards previous is only compared with
  // null, to choose between restoring and unsetting.
  std::string saved = previous ? previous : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillwren-test-bus", 1);
  LogCapture log;
  {
    // The inner scope destroys the object before the lines are counted, so tearing down without a
    // connection is exercised too and must not add to the count.
    auto dbus = std::make_shared<GlibDbus>();
    EXPECT_FALSE(dbus->isConnected());
    EXPECT_TRUE(log.contains("Not able to get system bus"));
    const std::string path = GlibDbus::devicePath(kPhoneMac);
    dbus->registerAgent(GlibDbus::kAgentPath, std::make_shared<RecordingAgent>());
    dbus->registerProfile("iAP2", GlibDbus::kIap2ProfileUuid, std::make_shared<RecordingProfile>());
    dbus->callDeviceMethod(path, "Disconnect");
    // The floating variants are handed over even though nothing can be sent; the callee takes
    // them, so the test does not release them.
    dbus->callAdapterMethod("RemoveDevice", g_variant_new("(o)", path.c_str()));
    EXPECT_EQ(dbus->getStringProperty(path, "Address"), "");
    EXPECT_FALSE(dbus->getBooleanProperty(path, "Paired"));
    dbus->setDeviceProperty(path, "Trusted", g_variant_new_boolean(TRUE));
  }
  // One line for each of the seven operations above: two registrations, two method calls, two
  // property reads and one property write. devicePath() needs no connection and adds none.
  EXPECT_EQ(log.count("No dbus connection"), 7u);
  if (previous)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
