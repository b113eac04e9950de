// The link on the event loop against the Python iPhone simulator (tests/peer/iap2_phone.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "iap2_link/tests/SimulatorDriver.h"
#include "tests/peer/PythonPeer.h"

namespace {

using velmora::quillwren::testing::PythonPeer;
using namespace std::chrono_literals;
// Appears in the proposal as the triple 03 02 01. The simulator commands below spell the same id
// as a literal 3, so they must change together.
constexpr uint8_t kEASession = 3;

// The process id separates parallel test runs, the counter separates sessions within one run.
std::string socketPath() {
  static int count = 0;
  return "/tmp/qw-iap2-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".sock";
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + velmora::quillwren::testing::scaled(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Session {
  // Must stay declared before phone: members are initialized in declaration order, and phone's
  // arguments come from withSocket, which reads path.
  std::string path = socketPath();
  PythonPeer phone;
  std::unique_ptr<SimulatorDriver> driver;

  explicit Session(std::vector<std::string> args) : phone("iap2_phone.py", withSocket(args)) {
    // The driver connects once, in its constructor, without retrying, so the simulator has to be
    // listening first.
    EXPECT_TRUE(phone.waitForLine("listening"));
    driver = std::make_unique<SimulatorDriver>(path);
  }
  ~Session() {
    // The link is taken down while the simulator still runs; only then is the simulator told to
    // quit and the socket file removed.
    driver.reset();
    phone.send("quit");
    unlink(path.c_str());
  }
  std::vector<std::string> withSocket(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", path});
    return args;
  }
};

TEST(iAP2Simulator, DetectSynSynAckConnected) {
  Session s({});
  EXPECT_TRUE(s.phone.waitForLine("detect"));
  // The trailing space keeps a "synack " line from matching.
  auto syn = s.phone.waitForLine("syn ");
  ASSERT_TRUE(syn);
  EXPECT_EQ(*syn, "syn 0105080017700bb81e03010001030201020102");
  EXPECT_TRUE(s.phone.waitForLine("link up"));
  // The phone reports its own side only; the driver's flag is set on the loop thread and may
  // follow a little later.
  EXPECT_TRUE(waitFor([&] { return s.driver->connected(); }, 5s));
  EXPECT_EQ(s.driver->fsmErrors(), 0);
}

TEST(iAP2Simulator, DeviceCumAckOfOneIsAnsweredWithOne) {
  Session s({"--max-cum-ack", "1"});
  auto synAck = s.phone.waitForLine("synack ");
  ASSERT_TRUE(synAck);
  // Skips the 7 characters of "synack " and nine bytes of two hex digits each, so the tenth byte
  // starts at offset 25.
  EXPECT_EQ(synAck->substr(7 + 18, 2), "01");  // maxCumAck, the tenth payload byte
  EXPECT_TRUE(s.phone.waitForLine("link up"));
  EXPECT_TRUE(waitFor([&] { return s.driver->connected(); }, 5s));
}

TEST(iAP2Simulator, RstRenegotiates) {
  Session s({});
  ASSERT_TRUE(s.phone.waitForLine("link up"));
  ASSERT_TRUE(s.phone.command("rst"));
  EXPECT_TRUE(s.phone.waitForLine("syn "));
  EXPECT_TRUE(s.phone.waitForLine("link up"));
  EXPECT_EQ(s.driver->fsmErrors(), 0);
}

// 1 MiB each way, queued at once (more than 255 packets), with a tenth of the packets lost
// each way; both sides compare SHA-256.
TEST(iAP2Simulator, OneMebibyteEachWayThroughLossArrivesIntact) {
  Session s({"--loss", "0.1", "--seed", "3", "--retransmit-ms", "100", "--cum-ack-ms", "30"});
  ASSERT_TRUE(s.phone.waitForLine("link up"));
  ASSERT_TRUE(waitFor([&] { return s.driver->connected(); }, 5s));
  // 1048576 bytes, the number written out in the command and digest strings below. At 2038 payload
  // bytes a packet this takes 515 packets, so the one-byte sequence number wraps at least twice.
  constexpr size_t kSize = 1 << 20;
  std::vector<uint8_t> outgoing(kSize);
  std::mt19937 random(11);
  for (auto& byte : outgoing) byte = static_cast<uint8_t>(random());
  // Returns once the data is queued, not delivered, so the phone's transfer below overlaps with
  // it.
  s.driver->queueSend(kEASession, outgoing);
  s.phone.send("send-random 3 1048576 5");
  auto sent = s.phone.waitForLine("sent 3 ");
  ASSERT_TRUE(sent);
  std::string phoneSha = sent->substr(sent->rfind(' ') + 1);

  // Waiting for at least kSize lets surplus bytes end the wait too; the exact comparison after it
  // then catches duplicates.
  EXPECT_TRUE(waitFor([&] { return s.driver->receivedSize(kEASession) >= kSize; }, 150s));
  EXPECT_EQ(s.driver->receivedSize(kEASession), kSize);
  EXPECT_EQ(s.driver->receivedSha256(kEASession), phoneSha);

  std::string digest;
  bool arrived = waitFor(
      [&] {
        // Asks again on each poll, because the phone's count grows as packets arrive. A missing
        // reply becomes an empty string and counts as not there yet.
        s.phone.send("digest 3");
        auto line = s.phone.waitForLine("digest 3 ");
        digest = line.value_or("");
        return digest.rfind("digest 3 1048576 ", 0) == 0;
      },
      150s);
  EXPECT_TRUE(arrived) << digest;
  // Compares count and hash in one go, against the bytes generated here.
  EXPECT_EQ(digest, "digest 3 1048576 " + SimulatorDriver::sha256Hex(outgoing));
  EXPECT_EQ(s.driver->fsmErrors(), 0);
}

}  // namespace
