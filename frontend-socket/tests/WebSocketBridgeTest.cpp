// The user-interface WebSocket server against real clients on loopback sockets.
#include "frontend-socket/WebSocketPPBridgeImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/TestSupport.h"
#include "frontend-socket/testing/WsTestClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

class WebSocketBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runOnLoop([&] {
      bridge = std::make_unique<WebSocketPPBridgeImpl>(
          [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(text);
          },
          [this] { ++opens; }, 0);
    });
    port = bridge->port();
    ASSERT_NE(port, 0);
  }
  // The clients of a test are gone by now. Connections live on the loop until their last
  // handler has run, and those handlers must not race with the end of the process.
  void TearDown() override {
    if (bridge) EXPECT_TRUE(waitForConnections(0));
    runOnLoop([&] { bridge.reset(); });
    settleLoop();
  }
  static void settleLoop() {
    for (int turn = 0; turn < 3; ++turn) runOnLoop([] {});
  }

  void send(const std::string& text) {
    runOnLoop([&] { bridge->send(text); });
  }
  size_t connections() {
    size_t count = 0;
    runOnLoop([&] { count = bridge->connectionCount(); });
    return count;
  }
  bool waitForConnections(size_t count) {
    return waitUntil([&] { return connections() == count; });
  }
  std::vector<std::string> receivedTexts() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  LogCapture log;
  std::unique_ptr<WebSocketPPBridgeImpl> bridge;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::string> received;
  std::atomic<int> opens{0};
};

TEST_F(WebSocketBridgeTest, ClientsOnBothLoopbackAddressesGetEveryTextAsItsOwnFrame) {
  WsTestClient v4, v6;
  ASSERT_EQ(v4.connect("127.0.0.1", port), 101);
  ASSERT_EQ(v6.connect("::1", port), 101);
  ASSERT_TRUE(waitForConnections(2));
  EXPECT_EQ(opens.load(), 2);

  send(R"({"type":"a"})");
  send(R"({"type":"b"})");
  for (WsTestClient* client : {&v4, &v6}) {
    auto first = client->receive();
    auto second = client->receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->opcode, 1);
    EXPECT_EQ(first->payload, R"({"type":"a"})");
    EXPECT_EQ(second->payload, R"({"type":"b"})");
  }
}

TEST_F(WebSocketBridgeTest, ListensOnTheLoopbackAddressesOnly) {
  // Local address and state of every TCP socket on our port: 0A is LISTEN.
  auto listeners = [this](const char* table) {
    std::vector<std::string> addresses;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.substr(local.find(':') + 1) == portHex) addresses.push_back(local.substr(0, local.find(':')));
    }
    return addresses;
  };
  EXPECT_EQ(listeners("/proc/net/tcp"), std::vector<std::string>{"0100007F"});
  EXPECT_EQ(listeners("/proc/net/tcp6"), std::vector<std::string>{"00000000000000000000000001000000"});
}

TEST_F(WebSocketBridgeTest, OpenCloseAndReopenKeepOneEntryAtATime) {
  for (int round = 1; round <= 3; ++round) {
    WsTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", port), 101);
    ASSERT_TRUE(waitForConnections(1)) << round;
    EXPECT_EQ(opens.load(), round);
    client.sendClose();
    EXPECT_TRUE(client.waitForServerClose());
    ASSERT_TRUE(waitForConnections(0)) << round;
  }
  EXPECT_EQ(log.count("WebSocketPPBridgeImpl::onOpen "), 3u);
  EXPECT_EQ(log.count("WebSocketPPBridgeImpl::onClose "), 3u);
}

TEST_F(WebSocketBridgeTest, TextAndBinaryMessagesReachTheCallback) {
  WsTestClient client;
  ASSERT_EQ(client.connect("::1", port), 101);
  client.sendText(R"({"msgId":1})");
  client.sendBinary(std::string("\x00\xff{}", 4));
  ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() == 2; }));
  EXPECT_EQ(receivedTexts()[0], R"({"msgId":1})");
  EXPECT_EQ(receivedTexts()[1], std::string("\x00\xff{}", 4));
}

TEST_F(WebSocketBridgeTest, ASecondServerOnATakenPortThrowsAndTheFirstGoesOn) {
  std::string error;
  runOnLoop([&] {
    try {
      WebSocketPPBridgeImpl second([](const std::string&) {}, [] {}, port);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;

  WsTestClient client;
  ASSERT_EQ(client.connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(1));
  send("still here");
  EXPECT_EQ(client.receiveText(), "still here");
}

TEST_F(WebSocketBridgeTest, OnlyTheLocalPageMayConnect) {
  struct Case {
    const char* origin;
    int status;
  };
  const Case cases[] = {
      {"", 101},
      {"null", 101},
      {"file://", 101},
      {"http://localhost:8080", 101},
      {"http://evil.example", 403},
      {"http://localhost.evil.example", 403},
      {"https://127.0.0.1.evil.example", 403},
  };
  for (const Case& c : cases) {
    WsTestClient client;
    EXPECT_EQ(client.connect("127.0.0.1", port, {c.origin, 0}), c.status) << c.origin;
  }
  EXPECT_TRUE(log.contains("WebSocket connection refused: Origin http://evil.example is not the local user interface"));
}

TEST(WebSocketOrigin, LocalOriginsAreThePageAndLoopbackHosts) {
  for (const char* origin : {"", "null", "file://", "file:///opt/ui/index.html", "http://localhost",
                             "http://127.0.0.1:3000", "https://[::1]:8443", "http://localhost/"})
    EXPECT_TRUE(isLocalOrigin(origin)) << origin;
  for (const char* origin : {"http://example.com", "http://localhost:80a", "http://127.0.0.2", "ws://localhost",
                             "http://[::1]@evil", "http://localhost:123456", "chrome-extension://x"})
    EXPECT_FALSE(isLocalOrigin(origin)) << origin;
}

TEST_F(WebSocketBridgeTest, AClientThatStopsReadingIsClosedWhileTheOthersReceiveEverything) {
  WsTestClient stalled, healthy;
  ASSERT_EQ(stalled.connect("127.0.0.1", port, {"", 4096}), 101);
  ASSERT_EQ(healthy.connect("::1", port), 101);
  ASSERT_TRUE(waitForConnections(2));

  constexpr int kMessages = 160;
  const std::string filler(100 * 1024, 'x');  // 16 MB in all, twice what a connection may owe
  std::atomic<int> got{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto text = healthy.receiveText(10s);
      if (!text) return;
      if (text->compare(0, std::to_string(i).size() + 1, std::to_string(i) + ":") != 0) inOrder = false;
      ++got;
    }
  });
  for (int i = 0; i < kMessages; ++i) send(std::to_string(i) + ":" + filler);
  reader.join();
  EXPECT_EQ(got.load(), kMessages);
  EXPECT_TRUE(inOrder.load());
  EXPECT_TRUE(log.contains("does not read"));
  EXPECT_EQ(log.count("does not read"), 1u) << "dropped once, then no longer sent to";
  EXPECT_TRUE(stalled.waitForServerClose(15s));
  EXPECT_TRUE(waitForConnections(1));
}

TEST_F(WebSocketBridgeTest, AClientThatResetsMidStreamDoesNotStopTheOthers) {
  WsTestClient leaving, staying;
  ASSERT_EQ(leaving.connect("127.0.0.1", port), 101);
  ASSERT_EQ(staying.connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(2));

  constexpr int kMessages = 400;
  const std::string filler(16 * 1024, 'y');
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (got < kMessages && staying.receiveText(10s)) ++got;
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 4) leaving.reset();
    send(std::to_string(i) + filler);
  }
  reader.join();
  EXPECT_EQ(got.load(), kMessages);
  EXPECT_TRUE(waitForConnections(1));
}

TEST_F(WebSocketBridgeTest, TextThatIsNotUtf8IsRefusedWholeAndTheConnectionsStay) {
  WsTestClient client;
  ASSERT_EQ(client.connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(1));
  send("bad \xff\xfe text");
  send("good");
  EXPECT_EQ(client.receiveText(), "good");
  EXPECT_TRUE(log.contains("not UTF-8, 11 bytes dropped"));
  EXPECT_EQ(connections(), 1u);
}

TEST_F(WebSocketBridgeTest, AnOversizedMessageClosesThatConnectionOnly) {
  WsTestClient big, other;
  ASSERT_EQ(big.connect("127.0.0.1", port), 101);
  ASSERT_EQ(other.connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(2));
  big.sendText(std::string(WebSocketPPBridgeImpl::kMaxReceivedMessageSize + 1, 'z'));
  EXPECT_TRUE(big.waitForServerClose());
  EXPECT_TRUE(waitForConnections(1));
  EXPECT_TRUE(receivedTexts().empty());
  other.sendText("small");
  EXPECT_TRUE(waitUntil([&] { return receivedTexts() == std::vector<std::string>{"small"}; }));
}

TEST_F(WebSocketBridgeTest, OnlyAPageThatOwesMoreThanTheLimitIsClosedAndATextAboveItIsRefused) {
  constexpr size_t kLimit = WebSocketPPBridgeImpl::kMaxUnsentBytes;
  WsTestClient first, second;
  ASSERT_EQ(first.connect("127.0.0.1", port), 101);
  ASSERT_EQ(second.connect("::1", port), 101);
  ASSERT_TRUE(waitForConnections(2));
  const std::string large(kLimit - 1024, 'l');
  bool accepted[3] = {};
  runOnLoop([&] {
    accepted[0] = bridge->send(std::string(kLimit + 1, 'o'));
    // The second large text is queued behind the first while both pages still take it.
    accepted[1] = bridge->send(large);
    accepted[2] = bridge->send(large);
  });
  EXPECT_FALSE(accepted[0]);
  EXPECT_TRUE(accepted[1] && accepted[2]);
  EXPECT_TRUE(log.contains("more than a page may have unread, dropped"));
  for (WsTestClient* client : {&first, &second}) {
    for (int i = 0; i < 2; ++i) {
      auto text = client->receiveText(20s);
      ASSERT_TRUE(text);
      EXPECT_TRUE(*text == large) << text->size();
    }
  }
  // Both caught up: both get what follows.
  send("end");
  EXPECT_EQ(first.receiveText(), "end");
  EXPECT_EQ(second.receiveText(), "end");
  EXPECT_FALSE(log.contains("does not read"));
  EXPECT_EQ(connections(), 2u);
}

TEST_F(WebSocketBridgeTest, DestructionClosesOpenConnections) {
  WsTestClient client;
  ASSERT_EQ(client.connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(1));
  runOnLoop([&] { bridge.reset(); });
  auto frame = client.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  client.sendClose();
  EXPECT_TRUE(client.waitForServerClose());
  // The listening sockets are gone too.
  WsTestClient late;
  EXPECT_EQ(late.connect("127.0.0.1", port), 0);
}

}  // namespace
