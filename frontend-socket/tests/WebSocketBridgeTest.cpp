// The user-interface WebSocket server against real clients on loopback sockets.
#include "frontend-socket/WebSocketPPBridgeImpl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "frontend-socket/testing/WsTestClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

// Keeps a loopback port this process's own while its servers come and go on it: a socket bound
// to the port on each loopback address with SO_REUSEADDR, never listening, so that a server (the
// bridge sets SO_REUSEADDR as well) may listen on it. Tests of other processes that run at the
// same time (ctest -j) bind and connect on loopback all the while, and the kernel may give a
// socket of theirs that asks for any free port with SO_REUSEADDR a port such sockets share: so
// the port is one below the range the kernel gives out.
class PortReservation {
 public:
  PortReservation() {
    const uint16_t below = lowestEphemeralPort();
    std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> pick(std::max(1024, below - 12000), below - 1);
    for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(draw));
      const int v4 = boundSocket(AF_INET, port);
      if (v4 < 0) continue;
      const int v6 = boundSocket(AF_INET6, port);
      if (v6 < 0 && errno == EADDRINUSE) {  // that port is taken on ::1: another one
        ::close(v4);
        continue;
      }
      m_fds = {v4, v6};  // without IPv6 the bridge listens on 127.0.0.1 alone
      m_port = port;
    }
  }
  ~PortReservation() {
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  uint16_t port() const { return m_port; }

 private:
  static int boundSocket(int family, uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }

  static uint16_t lowestEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low < 2048 || low > 65535) low = 32768;
    return static_cast<uint16_t>(low);
  }

  uint16_t m_port = 0;
  std::vector<int> m_fds;
};

class WebSocketBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { listenOn(0); }
  // A new bridge on the port (0: any free one) in place of the current one.
  void listenOn(uint16_t wanted) {
    runOnLoop([&] {
      bridge = std::make_unique<WebSocketPPBridgeImpl>(
          [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(text);
          },
          [this] { ++opens; }, wanted);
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
      {"http://localhost:8080", 403},
      {"file:///opt/ui/index.html", 403},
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

// The protocol's drafts before version 13 carry the page's origin in "Sec-WebSocket-Origin"
// (7 and 8) or sign the handshake differently (76, no version): a foreign page speaking them
// must not pass for the local one. No client of the daemon speaks them.
TEST_F(WebSocketBridgeTest, OnlyProtocolVersion13IsAccepted) {
  const std::vector<std::string> draft76 = {"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                            "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"};
  struct Case {
    const char* name;
    const char* origin;
    WsTestClient::Request request;
    int status;
  };
  const Case cases[] = {
      {"8, a foreign page", "", {"8", {"Sec-WebSocket-Origin: http://evil"}, ""}, 426},
      {"8, no origin", "", {"8", {}, ""}, 426},
      {"7, the local page", "", {"7", {"Sec-WebSocket-Origin: null"}, ""}, 426},
      {"76", "null", {"", draft76, "^n:ds[4U"}, 426},
      {"13, a foreign page", "http://evil", {"13", {"Sec-WebSocket-Origin: null"}, ""}, 403},
      {"13, a native client", "", {"13", {"Sec-WebSocket-Origin: http://evil"}, ""}, 101},
  };
  for (const Case& c : cases) {
    WsTestClient client;
    EXPECT_EQ(client.connect("127.0.0.1", port, {c.origin, 0}, c.request), c.status) << c.name;
    if (c.status == 426) {
      EXPECT_NE(client.answerHead().find("\r\nSec-WebSocket-Version: 13"), std::string::npos) << client.answerHead();
    }
  }
  EXPECT_EQ(log.count("WebSocket connection refused: protocol version "), 4u);
  // Only the native client's connection opened (its client has closed it again by now).
  EXPECT_TRUE(waitUntil([&] { return opens.load() >= 1; }));
  EXPECT_EQ(opens.load(), 1);
}

// Only what a page opened from a file sends: pages served from loopback hosts are some local
// server's, not the device's.
TEST(WebSocketOrigin, LocalOriginsAreWhatAFilePageSends) {
  for (const char* origin : {"", "null", "file://"}) EXPECT_TRUE(isLocalOrigin(origin)) << origin;
  for (const char* origin :
       {"file:///opt/ui/index.html", "NULL", "null ", "file:///", "http://localhost", "http://127.0.0.1:3000",
        "https://[::1]:8443", "http://localhost/", "http://example.com", "http://localhost:80a", "http://127.0.0.2",
        "ws://localhost", "http://[::1]@evil", "http://localhost:123456", "chrome-extension://x"})
    EXPECT_FALSE(isLocalOrigin(origin)) << origin;
}

// Headless chromium, as the device runs it, in a process group of its own: the browser's
// helper processes end with it.
class HeadlessChromium {
 public:
  HeadlessChromium(const TempDir& dir, const std::string& url, const std::vector<std::string>& extraFlags) {
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + dir.file("profile-" + std::to_string(++s_profiles))};
    args.insert(args.end(), extraFlags.begin(), extraFlags.end());
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string output = dir.file("chromium.log");
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&m_pid, "chromium", &files, &attributes, argv.data(), environ) != 0) m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
  }
  ~HeadlessChromium() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30s)) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;
  bool started() const { return m_pid > 0; }

 private:
  static inline int s_profiles = 0;
  pid_t m_pid = -1;
};

// Serves one page to every request on 127.0.0.1 (a web site as far as the browser knows).
class PageServer {
 public:
  explicit PageServer(std::string page) : m_page(std::move(page)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~PageServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  void serve() {
    while (!m_stop) {
      pollfd ready{m_fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval wait{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string request;
      char buffer[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
        request.append(buffer, size_t(n));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page;
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string m_page;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The device's page is a file:// page in chromium: it connects with Origin "null", or "file://"
// with --allow-file-access-from-files. A page served over http, from a loopback host too, is
// refused.
TEST_F(WebSocketBridgeTest, ChromiumConnectsFromAFilePageAndIsRefusedFromAServedOne) {
  if (std::system("command -v chromium > /dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  const std::string page = "<!DOCTYPE html><html><body><script>new WebSocket(\"ws://localhost:" +
                           std::to_string(port) + "/\");</script></body></html>";
  dir.write("ui.html", page);

  const std::vector<std::string> flagSets[] = {{}, {"--allow-file-access-from-files"}};
  for (const auto& flags : flagSets) {
    const int before = opens.load();
    HeadlessChromium browser(dir, "file://" + dir.file("ui.html"), flags);
    ASSERT_TRUE(browser.started());
    EXPECT_TRUE(waitUntil([&] { return opens.load() > before; }, 120s)) << (flags.empty() ? "" : flags[0]);
  }
  EXPECT_FALSE(log.contains("WebSocket connection refused"));

  PageServer site(page);
  ASSERT_NE(site.port(), 0);
  const int before = opens.load();
  {
    HeadlessChromium browser(dir, "http://127.0.0.1:" + std::to_string(site.port()) + "/", {});
    ASSERT_TRUE(browser.started());
    EXPECT_TRUE(log.waitFor("WebSocket connection refused: Origin http://127.0.0.1:" + std::to_string(site.port()) +
                                " is not the local user interface",
                            120s));
  }
  EXPECT_EQ(opens.load(), before);
  settleLoop();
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

TEST_F(WebSocketBridgeTest, NoCommandInheritsTheListeningOrTheAcceptedSockets) {
  WsTestClient v4, v6;
  ASSERT_EQ(v4.connect("127.0.0.1", port), 101);
  ASSERT_EQ(v6.connect("::1", port), 101);
  ASSERT_TRUE(waitForConnections(2));
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});
}

TEST_F(WebSocketBridgeTest, ACommandStillRunningWhenTheServerEndsDoesNotKeepItsSockets) {
  // The server restarts on its port below; the port stays this test's between the two servers.
  PortReservation reserved;
  ASSERT_NE(reserved.port(), 0);
  listenOn(reserved.port());
  auto client = std::make_unique<WsTestClient>();
  ASSERT_EQ(client->connect("127.0.0.1", port), 101);
  ASSERT_TRUE(waitForConnections(1));
  // A command started now, as the daemon's shell commands are, that outlives the server.
  pid_t command = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&command, sleepPath, nullptr, nullptr, argv, environ), 0);
  struct Reaped {  // however the test ends, the command does not outlive it
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{command};
  runOnLoop([&] { bridge.reset(); });
  settleLoop();
  // The connection ends although the command runs on: the command holds no copy of its socket.
  // (Until both ends have closed, the server's end of it keeps the port from a new listener.)
  auto frame = client->receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  client->sendClose();
  EXPECT_TRUE(client->waitForServerClose());
  client.reset();
  // And the port takes a new server: the command holds no copy of the listening socket either.
  // (The kernel may take a moment to let the closed connection's end go.)
  std::string error;
  waitUntil([&] {
    runOnLoop([&] {
      try {
        bridge = std::make_unique<WebSocketPPBridgeImpl>([](const std::string&) {}, [] {}, port);
        error.clear();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    return error.empty();
  });
  EXPECT_EQ(error, "");
}

}  // namespace
