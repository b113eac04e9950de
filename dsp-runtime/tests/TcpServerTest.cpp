/*
 * Exercises TCPServer over real loopback sockets, with a plain client socket at the other end or a
 * second TCPServer that connects out. The server reports through callbacks into an Events object,
 * and the tests poll that object with waitUntil before they pop messages, because a finished send
 * says nothing about what the server has read so far. Servers meant to be reached listen on port 0
 * and are asked for the port they got. Each Events object is declared before its server and so
 * outlives it, which the raw user pointers need.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "dsp-runtime/TCPServer.h"

namespace velmora::dsp {
namespace {

using quillwren::testing::waitUntil;

// What the callbacks saw.
struct Events {
  // Guards counts and framed; disconnects is atomic and is read without the lock.
  std::mutex mutex;
  std::vector<int> counts;
  // One entry per text message: 0 for a line, or the whole size of a framed block, its 8-byte
  // header included.
  std::vector<int> framed;
  std::atomic<int> disconnects{0};

  static void onData(void* user, int queued) {
    auto& e = *static_cast<Events*>(user);
    std::lock_guard lock(e.mutex);
    e.counts.push_back(queued);
  }
  static void onText(void* user, int queued, int framedBytes) {
    auto& e = *static_cast<Events*>(user);
    std::lock_guard lock(e.mutex);
    e.counts.push_back(queued);
    e.framed.push_back(framedBytes);
  }
  static void onDisconnect(void* user) { ++static_cast<Events*>(user)->disconnects; }
  size_t received() {
    std::lock_guard lock(mutex);
    return counts.size();
  }
};

// A loopback client socket with Nagle off, so that every write leaves as its own segment.
class Client {
 public:
  explicit Client(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot return a failure, so the result is kept for the test to assert.
    connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { close(); }
  // ASSERT_EQ needs a void function and leaves only this one, so the calling test runs on after a
  // failed or short send.
  void send(const std::string& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Loops because recv may hand over fewer bytes than asked for. A closed connection or an error
  // ends the loop early, and the string is then cut to what arrived, so "" means that nothing
  // came.
  std::string receive(size_t bytes) {
    std::string out(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::recv(m_fd, out.data() + got, bytes - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
    return out;
  }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the
    // descriptor number may belong to another socket by then.
    m_fd = -1;
  }
  bool connected = false;

 private:
  int m_fd;
};

std::unique_ptr<TCPServer> binaryServer(Events& events) {
  auto server = std::make_unique<TCPServer>();
  // The callbacks are set before the listener starts, so no early event can go unrecorded.
  server->SetDataCallback(&events, Events::onData);
  server->SetDisconnectCallback(&events, Events::onDisconnect);
  EXPECT_EQ(server->StartBinaryListener(0), 0);
  EXPECT_NE(server->BinaryListenerPort(), 0);
  return server;
}

std::string messageText(const std::vector<uint8_t>& message) { return std::string(message.begin(), message.end()); }

TEST(TcpServer, PacketSplitOverThreeWritesGivesThreeMessages) {
  Events events;
  auto server = binaryServer(events);
  Client client(server->BinaryListenerPort());
  ASSERT_TRUE(client.connected);
  const std::string pieces[] = {"\x0a\x00\x03\x00", "\x05\x00\x00\x00", "\x0f\x00\x03\x00"};
  for (size_t i = 0; i < 3; ++i) {
    client.send(std::string(pieces[i].data(), 4));
    // Waiting for each piece before sending the next keeps TCP from handing two of them to the
    // server in one read, which would give fewer messages.
    ASSERT_TRUE(waitUntil([&] { return events.received() == i + 1; }));
  }
  // The reported count includes the message just queued, and nothing has been popped yet.
  EXPECT_EQ(events.counts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(server->BinaryMessageCount(), 3u);
  for (const std::string& piece : pieces) EXPECT_EQ(messageText(server->PopBinaryMessage()), std::string(piece.data(), 4));
  EXPECT_TRUE(server->PopBinaryMessage().empty());  // an empty queue gives an empty message
  EXPECT_EQ(server->BinaryMessageCount(), 0u);
}

TEST(TcpServer, RepliesGoBackToTheClientAndEmptySendsAreNoOps) {
  Events events;
  auto server = binaryServer(events);
  EXPECT_EQ(server->SendBinaryMessage("x", 1), -1);  // nobody connected
  // Without a client even an empty send fails; the same call returns 0 further down, once one is
  // connected.
  EXPECT_EQ(server->SendBinaryMessage(nullptr, 0), -1);
  Client client(server->BinaryListenerPort());
  client.send("ping");
  // The kernel completes connect before the server accepts, so the arrival of "ping" is the proof
  // that the server can now reply.
  ASSERT_TRUE(waitUntil([&] { return events.received() == 1; }));
  EXPECT_EQ(server->SendBinaryMessage(nullptr, 0), 0);
  const std::string big(3 << 20, 'r');  // more than one send takes
  // The reader must run during the send: 3 MiB can exceed what the socket buffers hold, and a
  // blocking send would then wait forever for someone to read. The 4 extra bytes are "pong", which
  // must follow the big message in order.
  std::thread reader([&] { EXPECT_EQ(client.receive(big.size() + 4), big + "pong"); });
  EXPECT_EQ(server->SendBinaryMessage(big.data(), big.size()), 0);
  EXPECT_EQ(server->SendBinaryMessage("pong", 4), 0);
  reader.join();
}

TEST(TcpServer, SecondClientWaitsInTheBacklogUntilTheFirstLeaves) {
  Events events;
  auto server = binaryServer(events);
  Client first(server->BinaryListenerPort());
  first.send("first");
  ASSERT_TRUE(waitUntil([&] { return events.received() == 1; }));
  Client second(server->BinaryListenerPort());
  ASSERT_TRUE(second.connected);  // accepted by the kernel, not yet served
  second.send("second");
  // Gives a server that wrongly served both clients time to queue "second" before the count is
  // checked.
  std::this_thread::sleep_for(quillwren::testing::scaled(std::chrono::milliseconds(50)));
  EXPECT_EQ(server->BinaryMessageCount(), 1u);
  first.close();
  ASSERT_TRUE(waitUntil([&] { return events.received() == 2; }));
  // No wait is needed here: the first client's disconnect has to be reported before the second
  // client's data.
  EXPECT_EQ(events.disconnects.load(), 1);
  // Messages from a client that has left stay in the queue.
  EXPECT_EQ(messageText(server->PopBinaryMessage()), "first");
  EXPECT_EQ(messageText(server->PopBinaryMessage()), "second");
}

TEST(TcpServer, DestroyWithAConnectedClientEndsItAndJoins) {
  Events events;
  auto server = binaryServer(events);
  Client client(server->BinaryListenerPort());
  client.send("hello");
  ASSERT_TRUE(waitUntil([&] { return events.received() == 1; }));
  server.reset();
  // Checked without waiting, so the callback must have run by the time the destructor returns.
  EXPECT_EQ(events.disconnects.load(), 1);
  EXPECT_EQ(client.receive(1), "");  // the server side is gone
}

TEST(TcpServer, DestroyRightAfterStartJoinsTheThread) {
  // No client connects, so each round destroys a listener that may still be starting up. Repeating
  // it gives different thread timings a chance, and odd rounds ask for priority 5, even ones for
  // 0.
  for (int i = 0; i < 50; ++i) {
    TCPServer server;
    server.SetPriority(i % 2 ? 5 : 0);  // the SCHED_RR request may fail without privileges
    ASSERT_EQ(server.StartBinaryListener(0), 0);
  }
}

TEST(TcpServer, BindsLoopbackUnlessToldOtherwise) {
  TCPServer server;
  ASSERT_EQ(server.StartBinaryListener(0), 0);
  EXPECT_EQ(server.StartBinaryListener(0), -1);  // one binary listener per server

  TCPServer taken;
  // The port is still held by the first server, so binding it again fails.
  EXPECT_EQ(taken.StartBinaryListener(server.BinaryListenerPort()), -1);
  TCPServer bad;
  EXPECT_EQ(bad.StartBinaryListener(0, "not-an-address"), -1);
  TCPServer any;
  EXPECT_EQ(any.StartBinaryListener(0, "0.0.0.0"), 0);
  // The refused second start must leave the first listener working.
  Client client(server.BinaryListenerPort());
  EXPECT_TRUE(client.connected);
}

TEST(TcpServer, TextListenerQueuesLinesAndFramedBlocks) {
  Events events;
  TCPServer server;
  server.SetTextCallback(&events, Events::onText);
  server.SetDisconnectCallback(&events, Events::onDisconnect);
  ASSERT_EQ(server.StartTextListener(0), 0);
  Client client(server.TextListenerPort());
  auto framedBlock = [](const std::string& body) {
    std::string block(8, '\0');
    // The length word counts the header too: "abc" gives 8 + 3 = 11 and "defgh" gives 8 + 5 = 13.
    const uint32_t header[2] = {TCPServer::FRAMED_BLOCK_MARKER, uint32_t(8 + body.size())};
    std::memcpy(block.data(), header, 8);
    return block + body;
  };
  client.send("hi\n");
  client.send("a longer line\n");
  // Two framed blocks and the start of a line in one write; the rest of the line later.
  client.send(framedBlock("abc") + framedBlock("defgh") + "tail");
  client.send(" end\n");
  // Five messages: two lines, two blocks, and the line "tail end", which is held back until its
  // newline comes.
  ASSERT_TRUE(waitUntil([&] { return events.received() == 5; }));
  EXPECT_EQ(events.framed, (std::vector<int>{0, 0, 11, 13, 0}));
  std::string text;
  const char* data = nullptr;
  uint32_t length = 0;
  // The result tells the kind of message: 0 for a line, 1 for a framed block, -1 for an empty
  // queue.
  EXPECT_EQ(server.PopTextMessage(text, &data, &length), 0);
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(server.PopTextLine(), "a longer line");
  EXPECT_EQ(server.PopTextMessage(text, &data, &length), 1);
  EXPECT_EQ(length, 11u);
  // The text of a framed block still starts with its 8 header bytes, while a line comes without
  // its newline.
  EXPECT_EQ(text.substr(8), "abc");
  EXPECT_EQ(server.PopTextMessage(text, &data, &length), 1);
  EXPECT_EQ(text.substr(8), "defgh");
  EXPECT_EQ(server.PopTextLine(), "tail end");
  EXPECT_EQ(server.PopTextMessage(text, &data, &length), -1);

  // A framed block longer than the receive buffer ends the connection; so does an empty line.
  client.send(framedBlock("").replace(4, 4, std::string("\xff\xff\xff\x7f", 4)));
  // The block's length word was overwritten with the bytes ff ff ff 7f, which a little-endian
  // machine reads as 2147483647.
  ASSERT_TRUE(waitUntil([&] { return events.disconnects == 1; }));
  // The listener must go on serving after it has dropped a client.
  Client next(server.TextListenerPort());
  next.send("\n");
  ASSERT_TRUE(waitUntil([&] { return events.disconnects == 2; }));
  // Neither of the rejected inputs may leave a message behind.
  EXPECT_EQ(server.TextMessageCount(), 0u);
}

TEST(TcpServer, ClientSendsLinesInPiecesAndReadsLines) {
  Events events;
  TCPServer listener;
  listener.SetTextCallback(&events, Events::onText);
  ASSERT_EQ(listener.StartTextListener(0), 0);

  TCPServer client;
  EXPECT_EQ(client.SendText("nobody"), -1);
  EXPECT_EQ(client.SetHost("127.0.0.1", listener.TextListenerPort()), -1);  // digits: no host entry
  // The refused SetHost left no host to connect to.
  EXPECT_EQ(client.Connect(0), -1);
  EXPECT_EQ(client.SetHost("localhost", listener.TextListenerPort()), 0);
  // The address is passed in network byte order; the port comes from SetHost.
  ASSERT_EQ(client.Connect(htonl(INADDR_LOOPBACK)), 0);
  EXPECT_TRUE(client.IsClientConnected());
  const std::string longLine(5000, 'x');
  // SendText ends a text that lacks a newline, so "short" arrives as its own line; the next text
  // brings its newline and gets no second one.
  EXPECT_EQ(client.SendText("short"), 0);
  EXPECT_EQ(client.SendText(longLine + "\n"), 0);
  ASSERT_TRUE(waitUntil([&] { return events.received() == 2; }));
  EXPECT_EQ(listener.PopTextLine(), "short");
  EXPECT_EQ(listener.PopTextLine(), longLine);
  client.CloseClient();
  EXPECT_FALSE(client.IsClientConnected());

  // Lines from a server, read back one at a time.
  Events binaryEvents;
  auto lines = binaryServer(binaryEvents);
  // The same object is used again after CloseClient, now with another port.
  ASSERT_EQ(client.SetHost("localhost", lines->BinaryListenerPort()), 0);
  ASSERT_EQ(client.Connect(), 0);
  ASSERT_EQ(client.SendText("hello"), 0);
  // Makes sure the server has accepted the connection, as its sends fail without a client.
  ASSERT_TRUE(waitUntil([&] { return binaryEvents.received() == 1; }));
  // The 11 bytes end inside the third line, so ReceiveLine must keep "thr" until "ee" and the
  // newline complete it.
  ASSERT_EQ(lines->SendBinaryMessage("one\ntwo\nthr", 11), 0);
  ASSERT_EQ(lines->SendBinaryMessage("ee\n", 3), 0);
  EXPECT_EQ(client.ReceiveLine(), "one");
  EXPECT_EQ(client.ReceiveLine(), "two");
  EXPECT_EQ(client.ReceiveLine(), "three");
}

TEST(TcpServer, LocalAddressLeavesOutLoopback) {
  EXPECT_NE(GetLocalIPv4Address(0), "127.0.0.1");
  EXPECT_EQ(GetLocalIPv4Address(1000), GetLocalIPv4Address(0));  // out of range: the first

  // In a network namespace of its own the machine has only the loopback interface.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The namespace change is made in a child process so that the other tests keep their network.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Status 3 tells the parent to skip the test. _exit leaves without running the exit handlers
    // and stream flushes copied from the parent.
    if (::unshare(CLONE_NEWNET) != 0) _exit(3);
    const std::string address = GetLocalIPv4Address(0);
    const ssize_t written = ::write(pipeFds[1], address.data(), address.size());
    _exit(written == ssize_t(address.size()) ? 0 : 4);
  }
  ::close(pipeFds[1]);
  char buffer[64] = {};
  // Returns 0 at end of file, when the child exits without having written. The parent's own write
  // end has to be closed by then, or this read would never end.
  const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no permission for a network namespace";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // No bytes means an empty address. The max keeps a failed read's -1 from becoming a huge string
  // length in the message.
  EXPECT_EQ(n, 0) << std::string(buffer, size_t(std::max<ssize_t>(n, 0)));
}

}  // namespace
}  // namespace velmora::dsp
