// The client against Debian's software-update daemon, through the adapter that translates
// between the device's record layout and the daemon's newer one (tests/peer/
// swupdate_adapter.py). The daemon runs in a dry run in a mount namespace of its own whose
// /tmp is a directory of this test, so that its fixed socket paths never touch the machine's.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "common/testing/TestSupport.h"
#include "ota/SwUpdateClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::ota;
using namespace velmora::quillwren::testing;

namespace {

constexpr const char* kSwupdate = "/usr/bin/swupdate";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int readPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

class SwUpdateDebian : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(kSwupdate)) GTEST_SKIP() << "Debian's swupdate is not installed";
    ASSERT_EQ(::mkdir(daemonTmp.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(clientDir.c_str(), 0700), 0);
    peers = sourceDir() + "/tests/peer/";
    // The packages, and the certificate the daemon trusts, inside its /tmp.
    ASSERT_EQ(run("/usr/bin/python3 " + peers + "swu_package.py " + dir.file("key.pem") + " " + daemonTmp +
                  "/cert.pem " + dir.file("good.swu")),
              0);
    ASSERT_EQ(run("/usr/bin/python3 " + peers + "swu_package.py " + dir.file("other-key.pem") + " " +
                  dir.file("other-cert.pem") + " " + dir.file("foreign.swu")),
              0);
    std::mt19937 generator(7);
    std::string garbage(200000, '\0');
    for (auto& c : garbage) c = static_cast<char>(generator());
    dir.write("garbage.swu", garbage);

    // Each in a process group of its own, ended by its id.
    run("setsid sh -c 'echo $$ > " + dir.file("daemon.pid") + "; exec unshare -m --propagation private sh -c \"" +
        "mount --bind " + daemonTmp + " /tmp && exec " + kSwupdate + " -v -n -k /tmp/cert.pem -H test:1.0\"' > " +
        dir.file("daemon.log") + " 2>&1 &");
    // A loaded two-core machine can take well over 10 s to start it; only a daemon that fails
    // waits the whole time.
    if (!waitUntil([&] { return exists(daemonTmp + "/sockinstctrl") && exists(daemonTmp + "/swupdateprog"); },
                   std::chrono::seconds(30))) {
      stopAll();
      GTEST_SKIP() << "the daemon did not come up in a private /tmp (a mount namespace needs CAP_SYS_ADMIN): "
                   << log("daemon.log");
    }
    run("setsid sh -c 'echo $$ > " + dir.file("adapter.pid") + "; exec /usr/bin/python3 " + peers +
        "swupdate_adapter.py " + daemonTmp + " " + clientDir + "' > " + dir.file("adapter.log") + " 2>&1 &");
    ASSERT_TRUE(waitUntil([&] { return log("adapter.log").find("ready") != std::string::npos; })) << log("adapter.log");
  }
  void TearDown() override { stopAll(); }

  void stopAll() {
    for (const char* name : {"adapter.pid", "daemon.pid"}) {
      const int pid = readPid(dir.file(name));
      if (pid > 0) ::kill(-pid, SIGTERM);
    }
  }
  static int run(const std::string& command) { return std::system(command.c_str()); }
  std::string log(const std::string& name) const {
    std::ifstream in(dir.file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  struct Outcome {
    std::vector<int> percents;
    std::vector<std::pair<bool, std::string>> results;
  };
  Outcome install(const std::string& package) {
    std::mutex mutex;
    Outcome outcome;
    auto client = std::make_unique<SwUpdateClient>(
        dir.file(package),
        [&](uint8_t percent) {
          std::lock_guard lock(mutex);
          outcome.percents.push_back(percent);
        },
        [&](bool success, const std::string& text) {
          std::lock_guard lock(mutex);
          outcome.results.emplace_back(success, text);
        },
        SwUpdateClient::SocketPaths::in(clientDir));
    EXPECT_TRUE(waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return !outcome.results.empty();
        },
        std::chrono::seconds(30)))
        << log("daemon.log");
    runOnLoop([&] { client.reset(); });
    return outcome;
  }

  TempDir dir;
  LogCapture capture;
  const std::string daemonTmp = dir.file("daemon-tmp");
  const std::string clientDir = dir.file("client");
  std::string peers;
};

TEST_F(SwUpdateDebian, ASignedPackageInstallsAndGarbageOrAForeignSignatureFails) {
  const Outcome good = install("good.swu");
  EXPECT_EQ(good.results, (std::vector<std::pair<bool, std::string>>{{true, ""}})) << log("daemon.log");
  ASSERT_FALSE(good.percents.empty());
  EXPECT_EQ(good.percents.back(), 100);
  EXPECT_TRUE(capture.contains("SwUpdateClient::getProgress SUCCESS")) << capture.text();

  for (const char* package : {"garbage.swu", "foreign.swu"}) {
    SCOPED_TRACE(package);
    const Outcome bad = install(package);
    ASSERT_EQ(bad.results.size(), 1u) << log("daemon.log");
    EXPECT_FALSE(bad.results[0].first);
  }
  EXPECT_TRUE(capture.contains("SwUpdateClient::getProgress FAILURE"));
}

}  // namespace
