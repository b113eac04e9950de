// The first component assembly: the paused broker, the settings under the data path, the
// kill switch from the stored remote configuration, the image cache and the remote control
// manager in their registration slots, and delivery once everything is registered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <memory>
#include <stdexcept>

#include "app/ComponentAssembly.h"
#include "ambient-light/AmbientLightManager.h"
#include "background-activity/BackgroundActivityManager.h"
#include "setup/SetupManager.h"
#include "common/IEventBroker.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "crash/CrashManager.h"
#include "frontend/FrontEndManager.h"
#include "interapp/ImageCacheManager.h"
#include "interapp/RemoteControlManager.h"
#include "interapp/WampAuthKey.h"
#include "log/LogManager.h"
#include "ota/OtaManager.h"
#include "phone-bt/BluetoothManagement.h"
#include "phone-iap2/iAP2Manager.h"
#include "rcs/RemoteConfigManager.h"
#include "storage/Settings.h"
#include "storage/StorageManager.h"
#include "vsdk/VsdkManager.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// The user-interface port is fixed, and other build trees on this machine run daemons on it:
// every run that listens there takes its turn under this lock file.
constexpr const char* kUiPortLock = "/tmp/qw-8890.lock";

// Holds the turn on the user-interface port for the test's lifetime.
class UiPortTurn {
 public:
  // False when another run kept the port for the whole wait.
  bool take(std::chrono::seconds wait) {
    // A run started under `flock /tmp/qw-8890.lock` hands its locked descriptor down: that
    // turn is already ours, and a second open of the file would wait on itself.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
      if (std::filesystem::read_symlink(entry.path(), error) == kUiPortLock) return true;
    m_fd = ::open(kUiPortLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }
  ~UiPortTurn() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd = -1;
};

class ComponentAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("data").c_str(), 0700);
    config.dataPath = dir.file("data");
    config.cachePath = dir.path() + "/cache-";
    config.headlessMode = true;
    config.wampKeyFile = dir.file("wamp.key");
    // The boot-success mark and the crash dumps: files of this test only.
    config.abMetadataPath = dir.file("misc");
    ::setenv("QW_CRASH_DIR", dir.file("crashes").c_str(), 1);
    ::setenv("QW_BROWSER_CRASH_DIR", dir.file("browser-crashes").c_str(), 1);
    // The Bluetooth management connects to the system bus: never the machine's.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillwren-test-bus", 1);
    // The log manager asks the boot loader's environment: a stand-in that prints nothing.
    ::mkdir(dir.file("bin").c_str(), 0700);
    dir.write("bin/uenv", "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("bin/uenv").c_str(), 0755);
    savedPath = std::getenv("PATH");
    ::setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    runOnLoop([&] { components.reset(); });
    // What the components left on the loop (an aborted accept, a session's last handler)
    // runs before the process may end.
    for (int turn = 0; turn < 3; ++turn) runOnLoop([] {});
    wamp::setWampKeyFile(wamp::kDefaultWampKeyFile);
    ::setenv("PATH", savedPath.c_str(), 1);
  }

  void storeRemoteConfig(const std::string& text) {
    storage::Settings settings(config.dataPath);
    settings.setString("rcs", text, true, std::chrono::system_clock::now());
  }

  void assemble() { components = assembleComponents(config); }

  // Released with the fixture, after TearDown has closed the listener.
  UiPortTurn uiPortTurn;

  LogCapture log;
  TempDir dir;
  QuillwrenConfig config;
  std::unique_ptr<Components> components;
  std::string savedPath;
};

TEST_F(ComponentAssemblyTest, CreatesRegistersAndResumesInOrder) {
  assemble();
  const char* marks[] = {"BOOTMARK: EventBroker created", "BOOTMARK: Settings loaded",
                         "BOOTMARK: Event Broker Components created",
                         "BOOTMARK: Event Broker Components registered in Broker"};
  auto lines = log.lines();
  size_t at = 0;
  for (const char* mark : marks) {
    while (at < lines.size() && lines[at].find(mark) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << mark << " missing or out of order";
  }
  EXPECT_FALSE(log.contains("Killswitch enabled!"));
  struct stat info {};
  EXPECT_EQ(::stat(dir.file("data/settings").c_str(), &info), 0);
  EXPECT_EQ(wamp::wampKeyFile(), config.wampKeyFile);

  // Headless: no front end; everything else that exists is in its slot.
  auto order = components->registrationOrder();
  EXPECT_EQ(components->frontEndManager, nullptr);
  EXPECT_EQ(order[0], components->remoteControlManager);
  EXPECT_EQ(order[6], components->storageManager);
  EXPECT_EQ(order[9], components->imageCacheManager);
  EXPECT_EQ(order[4], components->bluetoothManagement) << "no phone host: the phone comes over Bluetooth";
  ASSERT_NE(components->bluetoothManagement, nullptr);
  EXPECT_EQ(order[5], components->logManager);
  EXPECT_EQ(order[8], std::static_pointer_cast<IEventObserver>(components->backgroundActivityManager));
  EXPECT_EQ(order[11], std::static_pointer_cast<IEventObserver>(components->setupManager));
  EXPECT_EQ(order[12], std::static_pointer_cast<IEventObserver>(components->remoteConfigManager));
  EXPECT_EQ(order[13], std::static_pointer_cast<IEventObserver>(components->ambientLightManager));
  ASSERT_NE(components->logManager, nullptr);
  ASSERT_NE(components->remoteControlManager, nullptr);
  ASSERT_NE(components->storageManager, nullptr);
  ASSERT_NE(components->imageCacheManager, nullptr);
  EXPECT_EQ(order[2], std::static_pointer_cast<IEventObserver>(components->iap2Manager));
  EXPECT_EQ(order[10], std::static_pointer_cast<IEventObserver>(components->crashManager));
  EXPECT_EQ(order[7], std::static_pointer_cast<IEventObserver>(components->otaManager));
  EXPECT_EQ(order[3], std::static_pointer_cast<IEventObserver>(components->vsdkManager));
  for (size_t slot : {2, 3, 4, 7, 8, 10, 11, 12, 13}) EXPECT_NE(order[slot], nullptr) << slot;
  for (size_t slot : {1}) EXPECT_EQ(order[slot], nullptr) << slot;

  // The voice thread runs once delivery does; without a wake-word model it tries every second.
  EXPECT_TRUE(log.waitFor("vSDK stopped unexpectedly with error 1. Restarting."));
  EXPECT_TRUE(log.contains("Engine #0 failure"));
  EXPECT_LT(log.text().find("BOOTMARK: Event Broker Components registered in Broker"),
            log.text().find("created vsdk thread"));

  // The stand-ins of services not built yet say so.
  EXPECT_FALSE(log.contains("No remote configuration service"));
  EXPECT_FALSE(log.contains("No telemetry service"));

  // No phone host and no paired phone: no session; delivery runs, so a call reaches the manager.
  ASSERT_TRUE(log.waitFor("No transport factory was created, so no WAMP session will be created"));
  components->broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(ComponentId::OTA, "com.velmora.x", "{}", 1));
  EXPECT_TRUE(log.waitFor("m_wamp is NULL"));
}

TEST_F(ComponentAssemblyTest, SettingsRequestsAreAnsweredOnceDeliveryRuns) {
  assemble();
  std::atomic<bool> answered{false};
  struct Listener : IEventObserver {
    explicit Listener(std::atomic<bool>& answered) : IEventObserver(ComponentId::MOCK_A), answered(answered) {}
    void onEvent(const Event* event) override {
      if (const auto* response = eventCast<EventId::SETTINGS_RESPONSE>(event))
        answered = response->get<0>() == R"({"key":"a","value":"b","value_type":"string"})";
    }
    std::atomic<bool>& answered;
  };
  auto listener = std::make_shared<Listener>(answered);
  runOnLoop([&] { components->broker->subscribe(listener); });
  components->broker->publishEvent(EventOf<EventId::FRONTEND_ACTION>(
      ComponentId::MOCK_B, R"({"type":"settings","action":"put","key":"a","value_type":"string","value":"b"})"));
  EXPECT_TRUE(waitUntil([&] { return answered.load(); }));
  runOnLoop([&] { components->broker->unsubscribe(ComponentId::MOCK_A); });
}

TEST_F(ComponentAssemblyTest, WithAScreenTheFrontEndTakesItsSlotAndASecondOneCannotListen) {
  if (!uiPortTurn.take(std::chrono::seconds(240)))
    GTEST_SKIP() << "another run kept the user-interface port 8890 (" << kUiPortLock << ") for four minutes";
  config.headlessMode = false;
  assemble();
  ASSERT_NE(components->frontEndManager, nullptr);
  EXPECT_EQ(components->registrationOrder()[1], components->frontEndManager);
  EXPECT_TRUE(log.contains("WebSocket server listening on loopback port 8890"));

  // A second daemon on this machine: the user-interface port is taken.
  TempDir other;
  QuillwrenConfig second = config;
  second.dataPath = other.path();
  try {
    runOnLoop([&] { assembleComponents(second); });
    ADD_FAILURE() << "the second assembly listened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1 port 8890"), std::string::npos) << e.what();
  }
}

TEST_F(ComponentAssemblyTest, TheLogManagerNamesTheDeviceToThePhoneLinkAndLooksForOomReportsUnderTheTemporaryBase) {
  dir.write("serial", "SN-ASSEMBLY\n");
  config.serialNumberFile = dir.file("serial");
  ::setenv("QW_TMP_DIR", dir.path().c_str(), 1);
  ::mkdir(dir.file("oom").c_str(), 0700);
  dir.write("oom/oom", "a\nb\nc\nd\ne\n");
  assemble();
  ::unsetenv("QW_TMP_DIR");
  EXPECT_EQ(temporaryBase(), "/tmp");
  EXPECT_TRUE(log.contains("publish version status {SN-ASSEMBLY, "));
  std::string serial;
  EXPECT_TRUE(waitUntil([&] {
    runOnLoop([&] { serial = components->remoteControlManager->serial(); });
    return serial == "SN-ASSEMBLY";
  })) << serial;
  // The phone connects: the statistics read the OOM directory under the base.
  components->broker->publishEvent(
      events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, "", true, false, 2));
  EXPECT_TRUE(log.waitFor("Found OOM tombstone"));
  EXPECT_TRUE(waitUntil([&] { return ::access(dir.file("oom/oom").c_str(), F_OK) != 0; }));
}

TEST_F(ComponentAssemblyTest, ANegativeImageCacheSizeMeansNoImageCache) {
  config.imageCacheSize = -1;
  assemble();
  EXPECT_EQ(components->imageCacheManager, nullptr);
  EXPECT_NE(components->remoteControlManager, nullptr);
  EXPECT_EQ(components->registrationOrder()[9], nullptr);
}

TEST_F(ComponentAssemblyTest, TheKillSwitchLeavesOutThePhoneLinkOnly) {
  storeRemoteConfig(R"({"sunset_kill_switch":true,"developer_menu_enabled":false})");
  assemble();
  EXPECT_TRUE(log.contains("BOOTMARK: Killswitch enabled!"));
  EXPECT_TRUE(components->killSwitch);
  EXPECT_EQ(components->remoteControlManager, nullptr);
  EXPECT_EQ(components->iap2Manager, nullptr);
  EXPECT_EQ(components->vsdkManager, nullptr);
  EXPECT_EQ(components->registrationOrder()[3], nullptr);
  EXPECT_NE(components->imageCacheManager, nullptr);
  EXPECT_TRUE(log.contains("BOOTMARK: Event Broker Components registered in Broker"));
}

// The configuration the remote configuration manager loads at start-up.
nlohmann::json loadedConfig(const std::shared_ptr<storage::Settings>& settings) {
  return RemoteConfigManager(std::make_shared<RecordingBroker>(), settings).currentConfig();
}

TEST(KillSwitch, ReadFromTheStoredRemoteConfiguration) {
  struct Case {
    const char* stored;  // nullptr: no setting
    bool on;
    const char* logged;
  } cases[] = {
      {nullptr, false, nullptr},
      {R"({"sunset_kill_switch":true})", true, nullptr},
      {R"({"sunset_kill_switch":false})", false, nullptr},
      {R"({"developer_menu_enabled":true})", false, nullptr},
      {R"({"sunset_kill_switch":"yes"})", false, "\"sunset_kill_switch\" is not a boolean (string): counted as false"},
      {R"({"sunset_kill_switch":1})", false, "is not a boolean (number)"},
      {R"([true])", false, "Remote configuration is not an object (array)"},
      {R"("sunset_kill_switch")", false, "Remote configuration is not an object (string)"},
      {R"({"sunset_kill_switch":tru)", false, "Failed to parse stored RCS config"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto settings = std::make_shared<storage::Settings>(dir.path());
    if (c.stored) settings->setString("rcs", c.stored, true, std::chrono::system_clock::now());
    LogCapture log;
    EXPECT_EQ(readKillSwitch(loadedConfig(settings)), c.on) << (c.stored ? c.stored : "(none)");
    if (c.logged) EXPECT_TRUE(log.contains(c.logged)) << c.stored;
  }
  // Nested beyond the parser's limit: refused as unparseable, never a crash.
  TempDir dir;
  auto settings = std::make_shared<storage::Settings>(dir.path());
  settings->setString("rcs", std::string(100000, '[') + std::string(100000, ']'), true, std::chrono::system_clock::now());
  LogCapture log;
  EXPECT_FALSE(readKillSwitch(loadedConfig(settings)));
  EXPECT_TRUE(log.contains("Failed to parse stored RCS config"));
}

}  // namespace
