// The accessory manager against the Python iPhone simulator (tests/peer/iap2_iphone.py) over
// a Unix stream socket, on the event loop: identification, authentication with the
// coprocessor double, the External Accessory sessions, probe mode, attach and detach.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Sha256.h"
#include "common/Timer.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/MediaTelemetry.h"
#include "interapp/RemoteConfig.h"
#include "phone-iap2/iAP2Manager.h"
#include "phone-iap2/iAP2Utilities.h"
#include "phone-iap2/testing/FakeMfiDevice.h"
#include "storage/Settings.h"
#include "tests/peer/PythonPeer.h"

namespace velmora::quillwren {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::runOnLoop;
using testing::waitUntil;

// The same address appears as text in the local device event below. The identification test
// expects that address back in lower case, so the two forms have to be changed together.
constexpr uint64_t kLocalAddress = 0x001A7DDA7113;
constexpr const char* kPhoneMac = "F0:99:B6:00:00:01";

// Returns the whole document whatever name is asked for. A test that never assigns config
// therefore hands the manager a JSON null, which stands for a setup with no options at all.
struct FixedRemoteConfig : IRemoteConfig {
  json config;
  json getConfig(const std::string&) override { return config; }
};

// Keeps the telemetry records in arrival order and insists that each is marked for persistence.
// The song and service calls are accepted and dropped, because these tests look at the pitstop
// records alone.
struct RecordingPitstop : IMediaTelemetry {
  std::vector<json> records;
  void LogActiveMediaServiceStart(const std::string&, const std::string&, bool) override {}
  void LogActiveMediaServiceEnd(const std::string&, const std::string&, bool) override {}
  void LogMediaEndSong(const std::string&, const std::string&, int64_t) override {}
  void AddPitstopLog(json record, bool persist) override {
    EXPECT_TRUE(persist);
    records.push_back(std::move(record));
  }
};

// The process id keeps parallel test processes apart and the counter keeps apart the harnesses of
// one process, several of which are built in a loop by some tests. The path stays short because
// sun_path holds little more than a hundred bytes.
std::string socketPath() {
  static int count = 0;
  return "/tmp/qw-iap2m-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".sock";
}

// Lets a test compare a long byte stream with the digest the simulator prints, instead of moving
// the whole stream through its text output.
std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  uint8_t digest[Sha256::kDigestSize];
  hash.digest(digest);
  return testing::toHex(digest, sizeof digest);
}

// The manager, its collaborators and, when a phone is wanted, the simulator on a socket.
struct Harness {
  // Declared first and so destroyed last, after the settings that are kept in this directory.
  testing::TempDir dir;
  std::shared_ptr<testing::LockedRecordingBroker> broker = std::make_shared<testing::LockedRecordingBroker>();
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  std::shared_ptr<RecordingPitstop> pitstop = std::make_shared<RecordingPitstop>();
  std::shared_ptr<FixedRemoteConfig> remoteConfig = std::make_shared<FixedRemoteConfig>();
  // The manager reaches the coprocessor through calls tied to this object, so a test can still
  // change it after construction, as the missing coprocessor test does with present. It has to
  // outlive the manager.
  testing::FakeMfiDevice device;
  // The features' launch and now-playing timers, fired by hand on the loop.
  std::shared_ptr<testing::FakeOneShotTimers> timers = std::make_shared<testing::FakeOneShotTimers>();
  // Created, used and released on the event loop. Test code reads its state through onLoop rather
  // than from the test thread.
  std::shared_ptr<iAP2Manager> manager;
  std::string path;
  std::unique_ptr<testing::PythonPeer> phone;
  // Stays -1 without a phone. The constructor then installs neither a send function nor a reader,
  // and the destructor has nothing to close.
  int fd = -1;
  std::unique_ptr<QuietTimer> reader;
  // Filled by the manager's callback on the loop, with one entry for each teardown it asks for.
  std::vector<int> fatalErrors;

  explicit Harness(bool withPhone) {
    if (withPhone) {
      path = socketPath();
      phone = std::make_unique<testing::PythonPeer>(
          "iap2_iphone.py",
          std::vector<std::string>{"--socket", path, "--mfi-key", testing::FakeMfiDevice::kTestKeyHex});
      // Connecting to a Unix socket path fails until somebody listens on it, so the simulator has
      // to report that it is ready first.
      EXPECT_TRUE(phone->waitForLine("listening"));
      // Non-blocking, because reads and writes happen on the event loop. writeAll copes with a
      // full buffer itself.
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Everything here happens in one loop turn, before a test can attach, so the manager knows its
    // own name, address and versions by the time the phone asks for identification.
    runOnLoop([&] {
      auto mfi = std::make_shared<MFiWrapperLibrary>(device.calls());
      manager = std::make_shared<iAP2Manager>(broker, settings, pitstop, remoteConfig, iAP2Manager::Seams{mfi, nullptr, timers});
      manager->setFatalErrorCallback([this](int action) { fatalErrors.push_back(action); });
      // The name given here returns as identification parameter 0 and the address inside parameter
      // 17. The version event below supplies the serial number, the system version and the model,
      // which are parameters 3, 4 and 1.
      events::BluetoothLocalDeviceInfo local(ComponentId::BT_MANAGEMENT, kLocalAddress, "00:1A:7D:DA:71:13",
                                             "Drivemote 12");
      manager->onEvent(&local);
      events::VersionStatus version(ComponentId::LOG, "SER123", "os-2.4.1", "0.48.2", "", "", "DM-100", "", "", "", "");
      manager->onEvent(&version);
      if (fd < 0) return;
      manager->setSendPhysical([this](std::vector<uint8_t> bytes) { writeAll(bytes); });
      // Polls the socket instead of watching the descriptor. The callback uses the manager, which
      // is why the reader must be gone before the manager is.
      reader = std::make_unique<QuietTimer>(1, [this] { readAvailable(); }, false);
    });
  }

  // The manager goes first because its send function and the reader both use the descriptor. Only
  // then are the socket closed, the simulator told to quit and the socket file removed.
  ~Harness() {
    shutdown();
    if (fd >= 0) close(fd);
    if (phone) {
      phone->send("quit");
      unlink(path.c_str());
    }
  }

  // Before members the manager's listeners use go away.
  void shutdown() {
    // Both are released in one loop turn, the reader first, so that no poll can run against an
    // empty manager pointer. A second call finds empty pointers and does nothing, which lets a
    // derived harness shut down early and the base destructor repeat it.
    runOnLoop([&] {
      reader.reset();
      manager.reset();
    });
  }

  // Writes the whole buffer even when the socket takes it in pieces. On a full buffer it waits up
  // to 100 ms for room and tries again, holding up the loop meanwhile. Any other error drops the
  // rest, and MSG_NOSIGNAL turns a closed peer into such an error rather than a signal that would
  // end the test process.
  void writeAll(const std::vector<uint8_t>& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      ssize_t sent = send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR) return;
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, 100);
        continue;
      }
      offset += static_cast<size_t>(sent);
    }
  }

  // Drains the socket until it is empty, closed or failing, and hands over each piece as it came.
  // A stream socket keeps no packet boundaries, so the manager may be given half a link packet or
  // several at once.
  void readAvailable() {
    uint8_t buffer[65536];
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return;
      manager->processReceivedData(buffer, static_cast<size_t>(got));
    }
  }

  // Runs the read on the loop thread and returns a copy, so a test doesn't race with the manager.
  // T must be default constructible and is named at the call, since it can't be deduced from a
  // lambda passed as std::function.
  template <typename T>
  T onLoop(const std::function<T()>& read) {
    T value{};
    runOnLoop([&] { value = read(); });
    return value;
  }

  // Plays a Bluetooth scan result for the test phone. It gives the manager the phone's address,
  // which ends up in telemetry and in the settings key, and the signal strength that decides on
  // app launches.
  void serviceInfo(int32_t rssi) {
    runOnLoop([&] {
      events::BluetoothServiceInfo info(ComponentId::BT_SCANNING, kPhoneMac, iAP2Manager::kIphoneServiceUuid, 1, rssi, 0);
      manager->onEvent(&info);
    });
  }

  // Attaches and waits until the link is up on both sides.
  void connect(bool probe = false) {
    runOnLoop([&] { manager->attached(probe); });
    // The two ends notice the finished link at different moments, so both are awaited. A failing
    // ASSERT leaves this method only, and the calling test runs on.
    ASSERT_TRUE(phone->waitForLine("link up"));
    ASSERT_TRUE(waitUntil([&] { return onLoop<bool>([&] { return manager->linkConnected(); }); }, 5s));
  }

  bool command(const std::string& line) { return phone->command(line); }

  // Runs the timer pending with this delay, on the loop where its callback belongs. The result is
  // false when no such timer is waiting, which is how a test shows that one was cancelled.
  bool fire(int ms) {
    bool fired = false;
    runOnLoop([&] { fired = timers->fire(ms); });
    return fired;
  }
  std::vector<int> pendingTimers() {
    return onLoop<std::vector<int>>([&] { return timers->pending(); });
  }
  void frontendAction(const std::string& json) {
    runOnLoop([&] {
      EventOf<EventId::FRONTEND_ACTION> action(ComponentId::FRONTEND_MANAGER, json);
      manager->onEvent(&action);
    });
  }
  // Identified and authenticated, link up.
  void ready() {
    // Authentication success, aa05, is sent before identification accepted, 1d02. The HID start,
    // 6800, follows the latter, so its arrival shows that both messages were handled.
    connect();
    ASSERT_TRUE(command("msg aa05"));
    ASSERT_TRUE(command("msg 1d02"));
    ASSERT_TRUE(phone->waitForLine("message 6800 "));
  }

  // Looks through what the phone has printed so far and doesn't wait. False may mean no more than
  // not yet, so a test that expects a message to be missing first waits for something sent later.
  bool sawLine(const std::string& prefix) {
    for (const std::string& line : phone->lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Asks for the identification and compares all of it: the parameter ids in order, then the value
// of each as the simulator decoded it. A changed message list or name shows up here as a
// difference.
TEST(iAP2Manager, IdentificationIsDecodedParameterByParameter) {
  Harness h(true);
  h.connect();
  ASSERT_TRUE(h.command("msg 1d00"));
  auto line = h.phone->waitForLine("ident ");
  ASSERT_TRUE(line);
  json ident = json::parse(line->substr(6));
  EXPECT_EQ(ident["errors"], json::array()) << ident.dump();
  EXPECT_EQ(ident["ids"], json({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 18, 34}));
  json expected = json::parse(R"([
    [0, "Drivemote 12"], [1, "DM-100"], [2, "Velmora USA Inc."], [3, "SER123"], [4, "os-2.4.1"], [5, "1"],
    [6, ["EA02","EA03","6800","6802","6803","5000","5002","4157","4159","4154","4156","415B","415C"]],
    [7, ["EA00","EA01","6801","5001","4158","4155"]],
    [8, 0], [9, 0],
    [10, [[0, 3], [1, "com.velmora.wamp.2.msgpack.batched"], [2, 1]]],
    [11, "7KQ2W9ZP4R"], [12, "en"], [13, "en"],
    [17, [[0, 4242], [1, "Velmora Drivemote"], [2, null], [3, "00:1a:7d:da:71:13"]]],
    [18, [[0, 5353], [1, "Velmora Drivemote"], [2, 1]]],
    [34, "5c1f0e9a2d7b3e84"]])");
  EXPECT_EQ(ident["params"], expected);

  // The capture begins before the command so that the log line can't be missed. The rejection
  // names parameters 6 and 17, and the manager answers with an empty 1d05 and lists both ids in
  // the log.
  LogCapture log;
  ASSERT_TRUE(h.command("msg 1d03 6: 17:"));
  EXPECT_TRUE(h.phone->waitForLine("message 1d05 []"));
  EXPECT_TRUE(log.waitFor("iAP2 Identification rejected, IDs: 6 17 "));
}

TEST(iAP2Manager, AuthenticationAnswersFromTheCoprocessor) {
  Harness h(true);
  h.connect();
  // The same request has two meanings: with an empty parameter 0 the phone is given the
  // coprocessor's serial number, and without it, as below, the certificate.
  ASSERT_TRUE(h.command("msg aa00 0:"));
  auto serial = h.phone->waitForLine("serial ");
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->substr(7), testing::toHex(h.device.serial));
  ASSERT_TRUE(h.command("msg aa00"));
  auto cert = h.phone->waitForLine("cert ");
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, "cert 619 " + testing::toHex(h.device.certificate));

  // A challenge of the right length is written to the coprocessor, and the simulator checks the
  // 64-byte answer with the key it was started with.
  ASSERT_TRUE(h.command("challenge 32"));
  EXPECT_TRUE(h.phone->waitForLine("response ok 64"));
  LogCapture log;
  ASSERT_TRUE(h.command("challenge 31"));
  // Not written: the coprocessor still holds the answer to the previous challenge.
  EXPECT_TRUE(h.phone->waitForLine("response ok 64"));
  EXPECT_TRUE(log.contains("Challenge data should be exactly 32 bytes but was actually 31"));
  EXPECT_TRUE(h.pitstop->records.empty());
}

TEST(iAP2Manager, MissingCoprocessorAnswersEmptyAndRecordsTelemetry) {
  Harness h(true);
  // Taken away before the link comes up, so every access of this link fails. The service info on
  // the next line gives the manager the address that the records must carry.
  h.device.present = false;
  h.serviceInfo(-40);
  h.connect();
  // Asked again and again on one link: each kind of failure is recorded once.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(h.command("msg aa00"));
    EXPECT_TRUE(h.phone->waitForLine("cert 0 "));
    ASSERT_TRUE(h.command("challenge 32"));
    EXPECT_TRUE(h.phone->waitForLine("response bad 0"));
  }
  auto records = h.onLoop<std::vector<json>>([&] { return h.pitstop->records; });
  // Three rounds with three failing steps each make nine failures but three records, one for each
  // kind, in the order in which they first happened.
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> errors;
  for (const json& record : records) {
    EXPECT_EQ(record["info"], "mfi");
    EXPECT_EQ(record["event"], "connect");
    EXPECT_EQ(record["type"], "bluetooth");
    EXPECT_EQ(record["mac"], kPhoneMac);
    EXPECT_EQ(record["pairing_variant"], "");
    EXPECT_EQ(record["pairing_failed_reason"], "");
    EXPECT_TRUE(record["timestamp"].is_number_unsigned());
    errors.push_back(record["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"read_cert", "write_chal", "read_chal_response"}));

  // The next link records its failures again.
  LogCapture log;
  // The wait for the second stage matters: an attach during the first stage is put off until the
  // detach is done, and the request below would then meet a manager without a new link.
  runOnLoop([&] { h.manager->detached(); });
  ASSERT_TRUE(log.waitFor("detachStage2, state = 1"));
  runOnLoop([&] {
    h.manager->attached(false);
    // Built by hand and given straight to the handler, so the simulator takes no part in this
    // second link. Two certificate requests add one record, from three to four.
    std::vector<uint8_t> request = iAP2Utilities::buildMessage({0xAA00, {}});
    h.manager->handleControlMessage(request.data(), request.size());
    h.manager->handleControlMessage(request.data(), request.size());
  });
  EXPECT_EQ(h.onLoop<size_t>([&] { return h.pitstop->records.size(); }), 4u);
}

TEST(iAP2Manager, UpdatesAndHidFollowIdentificationAccepted) {
  struct Case {
    const char* name;
    bool authenticate;
    bool calls;
  };
  // The update requests depend on authentication, those for calls on the option as well, while the
  // HID start follows identification in all three cases.
  for (const Case& c : {Case{"authenticated", true, false}, Case{"with calls", true, true},
                        Case{"not authenticated", false, true}}) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.remoteConfig->config = {{"handle_incoming_phone_calls", c.calls}};
    h.serviceInfo(-50);
    h.connect();
    if (c.authenticate) {
      ASSERT_TRUE(h.command("msg aa05"));
      ASSERT_TRUE(waitUntil([&] { return h.onLoop<bool>([&] { return h.manager->authenticated(); }); }));
    }
    ASSERT_TRUE(h.command("msg 1d02"));
    auto hid = h.phone->waitForLine("message 6800 ");
    ASSERT_TRUE(hid);
    EXPECT_EQ(*hid, R"(message 6800 [[0, "14e9"], [1, "18d1"], [2, "4e26"], )"
                    R"([4, "050c0901a101150025017501950309cd09b509b68102750595018103c0"]])");
    // No wait of its own: the check relies on the update requests going out before the HID start
    // that was just awaited.
    EXPECT_EQ(h.sawLine("message 4157 [[0, \"\"]]"), c.authenticate);
    EXPECT_EQ(h.sawLine(R"(message 4154 [[0, ""], [1, ""], [2, ""], [3, ""], [4, ""], [8, ""], [9, ""], [10, ""]])"),
              c.authenticate && c.calls);
    // Authentication succeeded and identification accepted each ask for the app.
    EXPECT_EQ(h.onLoop<uint32_t>([&] { return h.manager->appLaunchRequests(); }), c.authenticate ? 2u : 1u);
  }
}

TEST(iAP2Manager, WeakSignalLaunchesNoApp) {
  // The value -1000 is a marker for no configured limit, not a limit. With -70 the phone's -80 is
  // too weak, so the launch is logged as refused and not counted. Without the option the same
  // signal lets one launch through.
  for (int limit : {-70, -1000}) {
    Harness h(true);
    // In place before the service info event, because handling that event already looks at the
    // configured limit.
    if (limit != -1000) h.remoteConfig->config = {{"app_launch_rssi_limit", limit}};
    h.serviceInfo(-80);
    h.connect();
    LogCapture log;
    ASSERT_TRUE(h.command("msg 1d02"));
    ASSERT_TRUE(h.phone->waitForLine("message 6800 "));
    EXPECT_EQ(log.contains("Not launching apps due to weak RSSI (-80, requires -70)"), limit == -70);
    EXPECT_EQ(h.onLoop<uint32_t>([&] { return h.manager->appLaunchRequests(); }), limit == -70 ? 0u : 1u);
  }
}

// In probe mode identification accepted leads to the probe event in place of the HID start and the
// update requests. The launch counted at the end comes from authentication, so identification adds
// none.
TEST(iAP2Manager, ProbeModePublishesTheProbeAndSendsNothingElse) {
  Harness h(true);
  h.serviceInfo(-50);
  h.connect(true);
  ASSERT_TRUE(h.command("msg aa05"));
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.command("msg 1d02"));
  ASSERT_TRUE(h.broker->waitForCount(EventId::IAP2_CONNECTION_PROBE, 1));
  // The event is put off by at least 10 ms. The clock was read before the command was sent, so a
  // slow machine can only lengthen the measured time and not break the check.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 10ms);
  EXPECT_TRUE(h.broker->all<EventId::IAP2_CONNECTION_PROBE>()[0]->get<0>());
  // A message that must not come can't be awaited, so the manager gets 100 ms in which a wrong one
  // would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.sawLine("message 6800"));
  EXPECT_FALSE(h.sawLine("message 4157"));
  EXPECT_EQ(h.onLoop<uint32_t>([&] { return h.manager->appLaunchRequests(); }), 1u);  // authentication only
}

// Walks through the attachment states, including calls that come at the wrong time. In the log
// texts 3 is the detached state a new manager starts in and 1 is the first detach stage.
TEST(iAP2Manager, AttachAndDetachFollowTheirStates) {
  Harness h(false);
  LogCapture log;
  auto state = [&] { return h.onLoop<int>([&] { return static_cast<int>(h.manager->state()); }); };
  runOnLoop([&] { h.manager->detached(); });
  EXPECT_TRUE(log.contains("Trying to detach even though state is 3"));
  runOnLoop([&] { h.manager->attached(false); });
  EXPECT_EQ(state(), iAP2Manager::kAttached);
  // A second attach is refused with one log line and leaves the running link as it is.
  runOnLoop([&] { h.manager->attached(false); });
  EXPECT_EQ(log.count("Trying attach when not detached"), 1u);
  EXPECT_EQ(state(), iAP2Manager::kAttached);

  // One loop turn: the first detach stage ends on a 10 ms timer, which a busy machine can let
  // run between two turns, so the attach must come before the loop can fire it.
  runOnLoop([&] {
    h.manager->detached();
    h.manager->detached();
    h.manager->attached(false);
    EXPECT_EQ(h.manager->state(), iAP2Manager::kDetachStage1ThenAttach);
  });
  EXPECT_TRUE(log.contains("Trying to detach even though state is 1"));
  EXPECT_TRUE(log.contains("Changing state to kDetachStage1ThenAttach"));
  // The attach that came during the first stage was remembered and is carried out as soon as the
  // second stage is over, with no further call from the test.
  ASSERT_TRUE(log.waitFor("attaching directly after detachStage2"));
  EXPECT_EQ(state(), iAP2Manager::kAttached);

  runOnLoop([&] { h.manager->detached(); });
  ASSERT_TRUE(log.waitFor("detachStage2, state = 1"));
  EXPECT_EQ(state(), iAP2Manager::kDetached);
  // After the detach no link is left to take bytes. They end in the log line below.
  runOnLoop([&] {
    uint8_t bytes[] = {0xFF, 0x5A};
    h.manager->processReceivedData(bytes, sizeof bytes);
  });
  EXPECT_TRUE(log.contains("no runloop!"));
}

// Every round raises three errors on a fresh link and expects one teardown in return, so the total
// equals the round number: one after the first link and two after the second. The guard that drops
// the repeats is therefore cleared between links.
TEST(iAP2Manager, FsmErrorPostsTheTeardownOncePerLink) {
  Harness h(false);
  LogCapture log;
  for (size_t link = 1; link <= 2; ++link) {
    SCOPED_TRACE(link);
    runOnLoop([&] {
      h.manager->attached(false);
      // A failed link raises an error for everything that still arrives.
      for (int i = 0; i < 3; ++i) iAP2Manager::fsmErrorCB(nullptr, h.manager.get());
      // The callback only posts the teardown, since the error is raised from within the link's own
      // code and tearing the link down there would pull it away from under its caller. Until this
      // turn ends the count is that of the earlier links.
      EXPECT_EQ(h.fatalErrors.size(), link - 1);  // not inside the link's own step
    });
    ASSERT_TRUE(waitUntil([&] { return h.onLoop<size_t>([&] { return h.fatalErrors.size(); }) == link; }));
    // What was posted has run: still one.
    runOnLoop([] {});
    EXPECT_EQ(h.onLoop<size_t>([&] { return h.fatalErrors.size(); }), link);
    EXPECT_EQ(h.onLoop<int>([&] { return h.fatalErrors.back(); }), iAP2Manager::kLinkFailure);
    EXPECT_EQ(log.count("iAP2 FSM error detected!"), link);
    runOnLoop([&] { h.manager->detached(); });
    // The detach has to be complete before the next round, or its attach would be deferred. The
    // count is compared with the round because the first link's log line is still in the capture.
    ASSERT_TRUE(waitUntil([&] { return log.count("detachStage2, state = 1") >= link; }));
  }
}

// Adds three named listeners for the accessory session and a receiver for its data. The names make
// the order of the notifications visible, as in "a up 7", "b up 7", "c up 7".
struct SessionHarness : Harness {
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> received;

  // Listeners and receiver are registered before the link comes up, so the first session start
  // can't slip past them.
  SessionHarness() : Harness(true) {
    runOnLoop([&] {
      for (const char* name : {"a", "b", "c"}) {
        manager->addEASessionListener([this, name](bool up, uint16_t session) {
          calls.push_back(std::string(name) + (up ? " up " : " down ") + std::to_string(session));
        });
      }
      manager->setEAReceiveHandler([this](const std::vector<uint8_t>& bytes) { received.push_back(bytes); });
    });
    connect();
  }
  // The members of this class are destroyed before the base destructor runs, and the manager's
  // listeners write to them. The manager therefore has to go here already.
  ~SessionHarness() { shutdown(); }
  std::vector<std::string> callsSoFar() {
    return onLoop<std::vector<std::string>>([&] { return calls; });
  }
  std::vector<std::vector<uint8_t>> receivedSoFar() {
    return onLoop<std::vector<std::vector<uint8_t>>>([&] { return received; });
  }
};

TEST(iAP2Manager, SessionOpensCarriesDataAndCloses) {
  SessionHarness h;
  LogCapture log;
  // Without an open session the data is dropped with a log line. None of it turns up in the digest
  // taken further down.
  runOnLoop([&] { h.manager->sendEAData({1, 2, 3}, iAP2Manager::kWampProtocolId); });
  EXPECT_TRUE(log.contains("Trying to send on EA session when not up!"));

  // Parameter 0 is the protocol id and parameter 1 the session id. Protocol 5 was not announced in
  // the identification, and the next command leaves out the session id. Both are logged and open
  // no session.
  ASSERT_TRUE(h.command("msg ea00 0:05 1:0001"));
  ASSERT_TRUE(log.waitFor("iAP2 EA start session w/ unrecognized protocol id 5"));
  ASSERT_TRUE(h.command("msg ea00 0:03"));
  ASSERT_TRUE(log.waitFor("iAP2 EA start without protocol/session"));

  ASSERT_TRUE(h.command("msg ea00 0:03 1:0007"));
  // The status message carries the session id and then 0 for opened. The stop further down is
  // answered with 1.
  ASSERT_TRUE(h.phone->waitForLine("ea-status 7 0"));
  EXPECT_EQ(h.callsSoFar(), (std::vector<std::string>{"a up 7", "b up 7", "c up 7"}));
  // A start for the session that is up, with its own id or another, starts nothing again.
  ASSERT_TRUE(h.command("msg ea00 0:03 1:0007"));
  ASSERT_TRUE(h.command("msg ea00 0:03 1:0008"));
  ASSERT_TRUE(log.waitFor("start for 8 ignored"));
  EXPECT_TRUE(log.contains("iAP2 EA protocol com.velmora.wamp.2.msgpack.batched session already up (session ID 7), "
                           "start for 7 ignored"));
  EXPECT_EQ(h.callsSoFar().size(), 3u);

  // Session data begins with the session id in two bytes. The first datagram names session 8,
  // which isn't open, and the second is too short to hold an id, so both are dropped. The third
  // names 7 and delivers its two remaining bytes.
  ASSERT_TRUE(h.command("send 3 0008aa"));
  ASSERT_TRUE(h.command("send 3 00"));
  ASSERT_TRUE(h.command("send 3 0007aabb"));
  ASSERT_TRUE(waitUntil([&] { return !h.receivedSoFar().empty(); }));
  // The three datagrams arrive in order, so a single entry here also proves that the first two
  // were dropped and not merely late.
  EXPECT_EQ(h.receivedSoFar(), (std::vector<std::vector<uint8_t>>{{0xAA, 0xBB}}));

  // One frame over 64000 bytes goes out as three messages, each with the session prefix.
  std::vector<uint8_t> frame(150000);
  // The shifted term is needed because i * 31 repeats every 256 bytes and 64000 is a multiple of
  // 256. Without it all pieces would start alike and a swapped pair would go unnoticed. With it
  // the second piece starts with 125 and the third with 250.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  runOnLoop([&] { h.manager->sendEAData(frame, iAP2Manager::kWampProtocolId); });
  // Builds the expected stream the same way: 64000, 64000 and 22000 bytes of the frame, each
  // behind the two bytes 00 07, which makes 150006 bytes in all.
  std::vector<uint8_t> wire;
  for (size_t start = 0; start < frame.size(); start += 64000) {
    wire.insert(wire.end(), {0x00, 0x07});
    wire.insert(wire.end(), frame.begin() + static_cast<long>(start),
                frame.begin() + static_cast<long>(std::min(frame.size(), start + 64000)));
  }
  EXPECT_EQ(wire.size(), 64002u + 64002u + 22002u);
  std::string digest;
  EXPECT_TRUE(waitUntil(
      [&] {
        // Asked again until the byte count is complete, since the pieces are still on their way
        // when the first digest is taken. A digest over part of the stream would differ without
        // anything being wrong.
        h.phone->send("digest 3");
        digest = h.phone->waitForLine("digest 3 ").value_or("");
        return digest.rfind("digest 3 150006 ", 0) == 0;
      },
      30s))
      << digest;
  EXPECT_EQ(digest, "digest 3 150006 " + sha256Hex(wire));
  EXPECT_EQ(log.numbersAfter("creating chunk from"), (std::vector<int>{0, 64000, 128000}));

  ASSERT_TRUE(h.command("msg ea01 0:0009"));  // nobody's session
  // Closes the session, so each listener hears of it once, in the order of registration. The stop
  // for session 9 before it matched no open session and told them nothing.
  ASSERT_TRUE(h.command("msg ea01 0:0007"));
  ASSERT_TRUE(h.phone->waitForLine("ea-status 7 1"));
  EXPECT_EQ(h.callsSoFar(), (std::vector<std::string>{"a up 7", "b up 7", "c up 7", "a down 7", "b down 7",
                                                      "c down 7"}));
  EXPECT_FALSE(h.onLoop<bool>([&] { return h.manager->eaProtocols().at(3).open; }));
  // Stopped again: nothing more to tell anyone.
  ASSERT_TRUE(h.command("msg ea01 0:0007"));
  // The identification is a fence: messages are handled in order, so once it is answered the
  // repeated stop has been handled too, and the count of six is final.
  ASSERT_TRUE(h.command("msg 1d00"));
  ASSERT_TRUE(h.phone->waitForLine("ident "));
  EXPECT_EQ(h.callsSoFar().size(), 6u);
}

// Detaching a phone with all features running has to end them in an orderly way: the update and
// HID stops and the closing of the session still reach the phone before the link is reset.
TEST(iAP2Manager, DetachSendsTheStopsAndClosesTheSession) {
  SessionHarness h;
  ASSERT_TRUE(h.command("msg aa05"));
  ASSERT_TRUE(h.command("msg 1d02"));
  ASSERT_TRUE(h.phone->waitForLine("message 6800 "));
  ASSERT_TRUE(h.command("msg ea00 0:03 1:0007"));
  ASSERT_TRUE(h.phone->waitForLine("ea-status 7 0"));
  // The five stops fill the link's window of five once what went before is acknowledged.
  std::this_thread::sleep_for(200ms);
  runOnLoop([&] { h.manager->detached(); });
  EXPECT_TRUE(h.phone->waitForLine("message 4159 []"));
  EXPECT_TRUE(h.phone->waitForLine("message 5002 []"));
  EXPECT_TRUE(h.phone->waitForLine("message 6803 [[0, \"14e9\"]]"));
  EXPECT_TRUE(h.phone->waitForLine("ea-status 7 1"));
  EXPECT_TRUE(h.phone->waitForLine("ea-stop 7"));
  EXPECT_TRUE(h.phone->waitForLine("rst"));
  // The listeners are told about the closing as well, just as if the phone had stopped the session
  // itself.
  EXPECT_EQ(h.callsSoFar().back(), "c down 7");
  EXPECT_FALSE(h.onLoop<bool>([&] { return h.manager->eaProtocols().at(3).open; }));
}

TEST(iAP2Manager, StoredAndConfiguredValuesOfTheWrongTypeReadAsAbsent) {
  Harness h(false);
  // The flag is stored as text instead of a boolean, so it counts as missing and the bundle index
  // is 0. Further down the same key with a real true gives 1.
  h.settings->setString(std::string("device_info/") + kPhoneMac, R"({"velmorier":"yes"})", true,
                        std::chrono::system_clock::now());
  // Both options have the wrong type: a text for the limit and a number for the switch. The limit
  // is reported in the log and must not throw while the event is handled.
  h.remoteConfig->config = {{"app_launch_rssi_limit", "strong"}, {"handle_incoming_phone_calls", 1}};
  LogCapture log;
  h.serviceInfo(-90);
  EXPECT_TRUE(log.contains("currentTargetAppBundleIdx for F0:99:B6:00:00:01 = 0"));
  EXPECT_TRUE(log.contains("\"app_launch_rssi_limit\" is not an integer"));
  h.settings->setString(std::string("device_info/") + kPhoneMac, R"({"velmorier":true})", true,
                        std::chrono::system_clock::now());
  h.serviceInfo(-90);
  EXPECT_TRUE(log.contains("currentTargetAppBundleIdx for F0:99:B6:00:00:01 = 1"));
}

// Strings travel with their terminating zero byte, hence the size plus one. "Ada" becomes
// 41646100.
std::string hexText(const std::string& text) {
  return testing::toHex(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
}

// Follows one launch through its stages: held back until the phone is both identified and
// authenticated, repeated with the other bundle, then watched. When the watch runs out the failure
// is published, and a session that opens in time cancels it.
TEST(iAP2ManagerFeatures, LaunchesAreSentOnlyOnceIdentifiedAndAuthenticatedAndWatched) {
  Harness h(true);
  h.serviceInfo(-50);
  h.connect();
  ASSERT_TRUE(h.command("msg 1d02"));  // identified, not authenticated
  ASSERT_TRUE(h.phone->waitForLine("message 6800 "));
  // Identification alone must not send the launch. Waiting for the HID start first makes sure that
  // the accepted message has been handled.
  EXPECT_FALSE(h.sawLine("message ea02"));
  ASSERT_TRUE(h.command("msg aa05"));
  auto launch = h.phone->waitForLine("message ea02 ");
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, "message ea02 [[0, \"" + hexText("com.velmora.client") + "\"], [1, \"01\"]]");
  // The fallback: 4000 ms later the other bundle, watched.
  EXPECT_TRUE(h.fire(iAP2Manager::kFallbackLaunchMs));
  auto fallback = h.phone->waitForLine("message ea02 ");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->find(hexText("com.velmora.client.internal")), std::string::npos);
  // The fallback also switches the stored target, from index 0 to 1, so later steps work with the
  // bundle that was tried last.
  EXPECT_EQ(h.onLoop<int>([&] { return h.manager->currentTargetAppBundleIdx(); }), 1);
  // The fallback timer is used up and just the watch is left, so a launch isn't repeated
  // endlessly.
  EXPECT_EQ(h.pendingTimers(), std::vector<int>{iAP2Manager::kLaunchWatchMs});
  EXPECT_TRUE(h.fire(iAP2Manager::kLaunchWatchMs));
  ASSERT_EQ(h.broker->count(EventId::IAP2_APP_LAUNCH_FAILED), 1u);
  EXPECT_EQ(h.broker->all<EventId::IAP2_APP_LAUNCH_FAILED>()[0]->get<0>(), "com.velmora.client.internal");

  // A watched launch whose session opens in time reports nothing.
  runOnLoop([&] {
    EventOf<EventId::RECONNECT_LAUNCH_APP> reconnect(ComponentId::REMOTE_CONTROL_MANAGER, "com.velmora.client");
    h.manager->onEvent(&reconnect);
  });
  ASSERT_TRUE(h.phone->waitForLine("message ea02 "));
  EXPECT_EQ(h.pendingTimers(), std::vector<int>{iAP2Manager::kLaunchWatchMs});
  ASSERT_TRUE(h.command("msg ea00 0:03 1:0007"));
  ASSERT_TRUE(h.phone->waitForLine("ea-status 7 0"));
  // Opening the session removed the watch. Firing it by hand then finds no timer, and the failure
  // count stays at the one from before.
  EXPECT_TRUE(h.pendingTimers().empty());
  EXPECT_FALSE(h.fire(iAP2Manager::kLaunchWatchMs));
  EXPECT_EQ(h.broker->count(EventId::IAP2_APP_LAUNCH_FAILED), 1u);
}

TEST(iAP2ManagerFeatures, TheSessionOfTheOtherAppsConfigurationStoresTheBundleAndStartsNowPlaying) {
  Harness h(true);
  h.remoteConfig->config = {{"non_velmora_playback_ios", true}};
  h.serviceInfo(-50);
  h.ready();
  // Without this step the session would be credited to the first bundle. The stored flag checked
  // below records that the second one was the target when the session opened.
  ASSERT_TRUE(h.fire(iAP2Manager::kFallbackLaunchMs));  // now the internal bundle
  ASSERT_TRUE(h.command("msg ea00 0:03 1:0007"));
  ASSERT_TRUE(h.phone->waitForLine("ea-status 7 0"));
  auto record = h.settings->getJson(std::string("device_info/") + kPhoneMac);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["velmorier"], true);
  // Now playing isn't requested at once: the session start sets a timer, and the request goes out
  // when the timer fires.
  EXPECT_EQ(h.pendingTimers(), std::vector<int>{iAP2Manager::kNowPlayingStartMs});
  ASSERT_TRUE(h.fire(iAP2Manager::kNowPlayingStartMs));
  auto start = h.phone->waitForLine("message 5000 ");
  ASSERT_TRUE(start);
  // Each wanted attribute is an empty parameter of two length bytes and two id bytes. The last one
  // of group 0, 0004001a, has length 4 and asks for attribute 26, the artwork id.
  EXPECT_EQ(*start, "message 5000 [[0, \"000400000004000100040004000400060004000c000400170004001a\"], [1, \"00040000000400010004000500040006000400070004000800040010\"]]");
}

// Signal strength and call information are published with the option on or off. What depends on it
// is whether answering and ending a call from the frontend are passed on to the phone.
TEST(iAP2ManagerFeatures, CallsSignalStrengthAndCallAnswers) {
  for (bool handleCalls : {false, true}) {
    SCOPED_TRACE(handleCalls);
    Harness h(true);
    h.remoteConfig->config = {{"handle_incoming_phone_calls", handleCalls}};
    h.serviceInfo(-50);
    h.ready();
    ASSERT_TRUE(h.command("msg 4158 0:03"));
    ASSERT_TRUE(h.broker->waitForCount(EventId::PHONE_SIGNAL_STRENGTH, 1));
    // The phone's raw value 3 is published as 60.
    EXPECT_EQ(h.broker->all<EventId::PHONE_SIGNAL_STRENGTH>()[0]->get<0>(), 60);
    ASSERT_TRUE(h.command("msg 4155 0:" + hexText("+4930") + " 1:" + hexText("Ada") + " 2:02 3:01 4:" + hexText("u-1")));
    // Codes 9 and 7 have no name and are published as "Unknown". The text parameters are missing
    // altogether, and the event is still sent.
    ASSERT_TRUE(h.command("msg 4155 2:09 3:07"));
    ASSERT_TRUE(h.broker->waitForCount(EventId::PHONE_CALL_INFO, 2));
    auto calls = h.broker->all<EventId::PHONE_CALL_INFO>();
    EXPECT_EQ(calls[0]->remoteId, "+4930");
    EXPECT_EQ(calls[0]->displayName, "Ada");
    EXPECT_EQ(calls[0]->status, "Ringing");
    EXPECT_EQ(calls[0]->direction, "Incoming");
    EXPECT_EQ(calls[0]->callId, "u-1");
    EXPECT_EQ(calls[1]->status, "Unknown");
    EXPECT_EQ(calls[1]->direction, "Unknown");
    h.frontendAction(R"({"type":"device","action":"phone_call_answer","attributes":{"call_id":"u-1"}})");
    // The call id is a number where a text is expected. It is read as an empty text, so the
    // message carries just the terminating zero, 00.
    h.frontendAction(R"({"type":"device","action":"phone_call_end","attributes":{"call_id":7}})");
    ASSERT_TRUE(h.command("msg 1d00"));
    ASSERT_TRUE(h.phone->waitForLine("ident "));
    // The identification answered above was requested after both actions, so a message that is
    // missing now was not sent at all.
    EXPECT_EQ(h.sawLine("message 415b [[0, \"00\"], [1, \"" + hexText("u-1") + "\"]]"), handleCalls);
    EXPECT_EQ(h.sawLine("message 415c [[0, \"00\"], [1, \"00\"]]"), handleCalls);
  }
}

TEST(iAP2ManagerFeatures, ArtworkArrivesByFileTransferAndAnswersTheWaitingImageCall) {
  Harness h(true);
  h.serviceInfo(-50);
  h.ready();
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> answers;
  runOnLoop([&] {
    // Keeps the request id with the bytes. std::get throws if the result is of another kind, so an
    // error result would not pass unnoticed.
    h.manager->media().setResultCallback([&](const CallResult& result, uint32_t id, ComponentId) {
      answers.emplace_back(id, std::get<std::vector<uint8_t>>(result));
    });
    // The request is made before any artwork exists. It has to wait and be answered by the
    // transfer that completes below.
    h.manager->media().addImageRequest(41, ComponentId::FRONTEND_MANAGER);
  });
  // Updates from the phone are ignored unless they were asked for, so without this call the
  // announcement of transfer 9 would have no effect.
  runOnLoop([&] { h.manager->startNowPlayingUpdates(); });
  LogCapture log;
  // A file transfer datagram is the transfer id, a control byte and then the payload. Id 9 is
  // unknown until an update names it.
  ASSERT_TRUE(h.command("send 2 0904"));  // before any announcement
  ASSERT_TRUE(log.waitFor("Cannot find file transfer id 9"));
  ASSERT_TRUE(h.command("send 2 09"));
  ASSERT_TRUE(log.waitFor("File transfer message too small!"));
  // A now-playing update announces transfer 9 (media item group, artwork id 26).
  ASSERT_TRUE(h.command("msg 5001 0:0005001a09"));
  ASSERT_TRUE(log.waitFor("Media item artwork id 0x9"));
  // After id and control byte 04 come eight bytes of size, here 7, and two of file type, here 3.
  // The unexpected type is logged and the transfer goes on.
  ASSERT_TRUE(h.command("send 2 0904000000000000000700030000"));
  ASSERT_TRUE(log.waitFor("Expected file type 2 but got 3"));
  // Control 80 marks the first piece, 00 a middle one and 40 the last. The three pieces join to
  // six bytes, and the transfer completes although the setup announced seven.
  ASSERT_TRUE(h.command("send 2 0980aabb"));
  ASSERT_TRUE(h.command("send 2 0900cccc"));
  ASSERT_TRUE(h.command("send 2 0940ddee"));
  ASSERT_TRUE(log.waitFor("FileTransfer id 9 final size 6"));
  auto got = h.onLoop<decltype(answers)>([&] { return answers; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 41u);
  EXPECT_EQ(got[0].second, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xCC, 0xDD, 0xEE}));
  // The entry stays after completion but its bytes have been handed on, so the artwork isn't held
  // twice.
  EXPECT_TRUE(h.onLoop<bool>([&] { return h.manager->fileTransfers().at(9).empty(); }));
  std::string digest;
  EXPECT_TRUE(testing::waitUntil([&] {
    h.phone->send("digest 2");
    digest = h.phone->waitForLine("digest 2 ").value_or("");
    return digest.rfind("digest 2 4 ", 0) == 0;
  }));
  // The accessory sent two control datagrams of its own for transfer 9: 01 in reply to the setup
  // and 05 after the last piece.
  EXPECT_EQ(digest, "digest 2 4 " + sha256Hex({0x09, 0x01, 0x09, 0x05}));

  // More than the setup announced drops the transfer.
  ASSERT_TRUE(h.command("send 2 0904000000000000000200020000"));
  // Control c0 is first and last in one, 80 and 40 together. Three bytes against two announced
  // remove the whole entry, as the zero count below shows.
  ASSERT_TRUE(h.command("send 2 09c0010203"));
  ASSERT_TRUE(log.waitFor("File transfer id 9 exceeds its 2 bytes, dropped"));
  EXPECT_EQ(h.onLoop<size_t>([&] { return h.manager->fileTransfers().count(9); }), 0u);
}

// What a NowPlayingUpdate carries: attributes of group 0 (media item) and 1 (playback).
std::string nowPlayingGroup(uint16_t group, uint16_t attribute, const std::vector<uint8_t>& data) {
  // Wraps one attribute as the inner parameter of its group. Group 0, attribute 26 and the byte 9
  // give "0:0005001a09": length 5, id 1a, then the data.
  std::vector<uint8_t> inner = iAP2Utilities::serializeParam({attribute, data, {}});
  return std::to_string(group) + ":" + testing::toHex(inner.data(), inner.size());
}

TEST(iAP2ManagerFeatures, NowPlayingIsTakenOnlyFromAnIdentifiedAuthenticatedPhoneThatWasAsked) {
  struct Case {
    const char* name;
    bool authenticate;
    bool identify;
    bool ask;
    bool taken;
  };
  // Each case in the middle lacks exactly one of the three conditions, so a check that is left out
  // shows up by the name of the case.
  for (const Case& c : {Case{"nothing", false, false, false, false}, Case{"not asked", true, true, false, false},
                        Case{"asked, not authenticated", false, true, true, false},
                        Case{"asked, not identified", true, false, true, false},
                        Case{"identified, authenticated, asked", true, true, true, true}}) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.serviceInfo(-50);
    h.connect();
    if (c.authenticate) ASSERT_TRUE(h.command("msg aa05"));
    if (c.identify) ASSERT_TRUE(h.command("msg 1d02"));
    if (c.ask) runOnLoop([&] { h.manager->startNowPlayingUpdates(); });
    std::string bundle = "com.other.player";
    std::vector<uint8_t> text(bundle.begin(), bundle.end());
    text.push_back(0);
    // One update carries both a playback attribute, the bundle name, and an artwork id. The two
    // checks below show that a refused update leaves neither a bundle nor an open transfer behind.
    ASSERT_TRUE(h.command("msg 5001 " + nowPlayingGroup(1, 16, text) + " " + nowPlayingGroup(0, 26, {9})));
    ASSERT_TRUE(h.command("msg 1d00"));  // answered only after the update was handled
    ASSERT_TRUE(h.phone->waitForLine("ident "));
    EXPECT_EQ(h.onLoop<std::string>([&] { return h.manager->media().appBundle(); }), c.taken ? bundle : "");
    EXPECT_EQ(h.onLoop<size_t>([&] { return h.manager->fileTransfers().size(); }), c.taken ? 1u : 0u);
  }
}

TEST(iAP2ManagerFeatures, OneArtworkTransferAtATimeAndNoMoreThanCoverArtNeeds) {
  Harness h(false);
  LogCapture log;
  // Calls the update handler directly, past the conditions tested above, so no phone is needed.
  auto announce = [&](uint8_t id) {
    runOnLoop([&] {
      iAP2Param group{0, iAP2Utilities::serializeParam({26, {id}, {}}), {}};
      h.manager->handleNowPlayingUpdate({0x5001, {group}});
    });
  };
  // Builds a datagram with two header bytes and the wanted amount of filler.
  auto transfer = [&](uint8_t id, uint8_t control, size_t bytes) {
    runOnLoop([&] {
      std::vector<uint8_t> datagram(2 + bytes, 0x5A);
      datagram[0] = id;
      datagram[1] = control;
      h.manager->handleFileTransfer(datagram.data(), datagram.size());
    });
  };
  // Twenty transfers are announced and begun, but none is finished. Each new announcement discards
  // the one before, so id 20 alone remains with its 1000 bytes and a phone can't pile up
  // unfinished artwork.
  for (uint8_t id = 1; id <= 20; ++id) {
    announce(id);
    transfer(id, 0x80, 1000);
  }
  auto transfers = h.onLoop<std::map<uint8_t, std::vector<uint8_t>>>([&] { return h.manager->fileTransfers(); });
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers.begin()->first, 20);
  EXPECT_EQ(transfers.begin()->second.size(), 1000u);

  // Without an announced size, and with one above it, the cap holds.
  for (uint64_t announced : {uint64_t{0}, uint64_t{16} << 20}) {
    SCOPED_TRACE(announced);
    announce(7);
    // The round with 0 sends no setup at all. The other announces 16 MiB, written high byte first
    // as 00 00 00 00 01 00 00 00.
    if (announced) {
      runOnLoop([&] {
        std::vector<uint8_t> setup{7, 0x04};
        for (int shift = 56; shift >= 0; shift -= 8) setup.push_back(static_cast<uint8_t>(announced >> shift));
        setup.insert(setup.end(), {0x00, 0x02});
        h.manager->handleFileTransfer(setup.data(), setup.size());
      });
    }
    transfer(7, 0x80, iAP2Manager::kMaxArtworkBytes - 10);
    EXPECT_EQ(h.onLoop<size_t>([&] { return h.manager->fileTransfers().at(7).size(); }),
              iAP2Manager::kMaxArtworkBytes - 10);
    // The transfer holds 1048566 bytes, ten below the cap of 1048576. Eleven more would make
    // 1048577, one too many, and the whole transfer is removed.
    transfer(7, 0x00, 11);
    EXPECT_EQ(h.onLoop<size_t>([&] { return h.manager->fileTransfers().count(7); }), 0u);
  }
  // Both rounds name the cap in the message, so an announced size above it does not raise the
  // limit.
  EXPECT_EQ(log.count("File transfer id 7 exceeds its 1048576 bytes, dropped"), 2u);
}

// The report names the same component, 14e9, as the HID start, which is how the phone matches the
// two. The second value holds the pressed key, 02 for next.
TEST(iAP2ManagerFeatures, HidReportsCarryTheComponentAndTheKeys) {
  Harness h(true);
  h.ready();
  runOnLoop([&] { h.manager->sendAccessoryHIDReport(iAP2Manager::kHidNext); });
  EXPECT_TRUE(h.phone->waitForLine("message 6802 [[0, \"14e9\"], [1, \"02\"]]"));
}

}  // namespace
}  // namespace velmora::quillwren
