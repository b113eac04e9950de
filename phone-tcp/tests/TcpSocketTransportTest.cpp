/*
 * Runs the TCP transport over loopback sockets, against a Python peer where the cutting of the
 * stream matters and against an in-process listener where the test must control the peer's socket
 * directly. The transport is created, used and destroyed on the loop, while the test thread waits
 * for the events its delegate records. The cases cover framing, the single disconnect report after
 * failures, numeric host parsing and the limit on queued sends. Captured log lines show what the
 * delegate is not told.
 */
#include "phone-tcp/TcpSocketTransport.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/TestSupport.h"
#include "interapp/testing/RecordingTransportDelegate.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "tests/peer/PeerSockets.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

// Keeps the delegate alive for as long as the transport may call it: the transport is declared
// later and is also reset first, in the destructor.
struct Link {
  RecordingTransportDelegate delegate;
  std::unique_ptr<ITransportClient> transport;

  void open(const std::string& host, int port) {
    // The factory is a local and is gone when open returns; the transport goes on without it.
    TcpSocketTransportFactory factory(host, port);
    runOnLoop([&] { transport = factory.create(&delegate); });
  }
  void send(const std::vector<uint8_t>& payload, uint32_t requestId = 1) {
    runOnLoop([&] { transport->sendBinaryData(payload, requestId); });
  }
  ~Link() {
    // Resetting here puts the teardown on the loop; left to the member's own destructor, it would
    // run on the test thread.
    runOnLoop([&] { transport.reset(); });
  }
};

// The parameter is the host, used both for the peer to listen on and for the link to connect to,
// so the same framing checks run over IPv4 and IPv6.
class TcpAgainstPythonPeer : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(TcpAgainstPythonPeer, FramesArriveWholeHoweverTheStreamIsCut) {
  PythonPeer peer("frame_peer.py", {"--host", GetParam()});
  int port = peer.listeningPort();
  LogCapture log;
  Link link;
  link.open(GetParam(), port);
  ASSERT_TRUE(peer.waitForLine("connected 1"));
  ASSERT_TRUE(link.delegate.waitFor("connected"));

  // Frames of 3, 0 and 1 bytes packed in one segment: two messages.
  ASSERT_TRUE(peer.command("send 00000003616263000000000000000178"));
  ASSERT_TRUE(link.delegate.waitFor("data 78"));
  // The empty frame between the two leaves no event, only the log line checked next.
  EXPECT_EQ(link.delegate.events(), (std::vector<std::string>{"connected", "data 616263", "data 78"}));
  EXPECT_EQ(log.count("Received message of 0 length, discarding"), 1u);

  // A frame cut into one-byte segments, and a large one in 1000-byte segments.
  ASSERT_TRUE(peer.command("chunks 1 0000000a30313233343536373839"));
  std::vector<uint8_t> chunk(31680);
  // Multiplying by 7 runs through all 256 byte values before repeating, so pieces joined in the
  // wrong order would show.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  // 0x7bc0 is 31680, the payload size. With its 4 length bytes the frame is cut into 31 pieces of
  // 1000 bytes and one of 684.
  ASSERT_TRUE(peer.command("chunks 1000 00007bc0" + toHex(chunk)));
  ASSERT_TRUE(link.delegate.waitFor("data " + toHex(chunk)));
  // Frames are delivered in order, so once the large one has arrived the small one before it needs
  // no wait of its own.
  EXPECT_EQ(link.delegate.count("data 30313233343536373839"), 1u);
  // The connect, two messages from the first segment, the ten digits and the large frame.
  EXPECT_EQ(link.delegate.events().size(), 5u);

  // What the transport sends arrives behind its big-endian length.
  link.send(bytesOf("hello"));
  link.send(chunk);
  EXPECT_TRUE(peer.waitForLine("frame 68656c6c6f"));
  EXPECT_TRUE(peer.waitForLine("frame " + toHex(chunk)));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpAgainstPythonPeer, ::testing::Values("127.0.0.1", "::1"));

TEST(TcpSocketTransport, NoCommandInheritsTheLinksSocket) {
  PythonPeer peer("frame_peer.py", {"--host", "127.0.0.1"});
  Link link;
  link.open("127.0.0.1", peer.listeningPort());
  // The check needs an open socket, so it waits until the link is connected.
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});
}

TEST(TcpSocketTransport, RefusedConnectReportsOnlyTheDisconnectPair) {
  LogCapture log;
  Link link;
  const RefusingLoopbackPort refusing;
  link.open("127.0.0.1", refusing.port());
  // This is the second event of the pair, so waiting for it means that both are recorded before
  // the comparison.
  ASSERT_TRUE(link.delegate.waitFor("socket-disconnected"));
  EXPECT_EQ(link.delegate.events(), (std::vector<std::string>{"service-disconnected", "socket-disconnected"}));
  EXPECT_TRUE(log.contains("TcpSocketTransport::onSocketErrorOccurred Connection refused"));
  // The transport object is still usable after the failed connect; only its connection is gone.
  EXPECT_EQ(link.transport->getTimeouts(), (TransportTimeouts{500, 2200, 1000, 4000, 5000, -1}));
}

TEST(TcpSocketTransport, HostThatIsNotNumericIsReportedFromInsideCreate) {
  for (const char* host : {"localhost", "", "phone.local"}) {
    LogCapture log;
    RecordingTransportDelegate delegate;
    std::vector<std::string> seenWhenCreateReturned;
    std::unique_ptr<ITransportClient> transport;
    runOnLoop([&] {
      transport = TcpSocketTransportFactory(host, 9095).create(&delegate);
      // Copied in the same loop turn as create, so the pair must have been reported during
      // construction and not by a later callback.
      seenWhenCreateReturned = delegate.events();
      transport.reset();
    });
    EXPECT_EQ(seenWhenCreateReturned, (std::vector<std::string>{"service-disconnected", "socket-disconnected"})) << host;
    EXPECT_TRUE(log.contains(std::string("to ") + host + " port 9095")) << host;
  }
}

TEST(TcpSocketTransport, HostsAreParsedAsNumericAddressesOnly) {
  struct Case {
    const char* host;
    bool accepted;
  };
  // Besides names and the empty text, the refused hosts are an IPv4 address with a part missing,
  // one with a part above 255, and one with a port attached.
  for (const Case& c : {Case{"192.168.1.10", true}, Case{"127.0.0.1", true}, Case{"::1", true},
                        Case{"fe80::1%eth0", true}, Case{"fe80::1%2", true}, Case{"localhost", false},
                        Case{"", false}, Case{"1.2.3", false}, Case{"256.1.1.1", false}, Case{"1.2.3.4:80", false}}) {
    std::error_code error;
    parsePhoneHost(c.host, error);
    EXPECT_EQ(!error, c.accepted) << c.host;
    if (error) {
      EXPECT_EQ(error.value(), EINVAL) << c.host;
    }
  }
  std::error_code error;
  // A numeric scope keeps the expected value independent of the interface names on the machine.
  EXPECT_EQ(parsePhoneHost("fe80::1%2", error).to_v6().scope_id(), 2u);
}

TEST(TcpSocketTransport, SecondErrorAfterDisconnectIsOnlyLogged) {
  auto listener = LoopbackListener::tcp();
  LogCapture log;
  Link link;
  link.open("127.0.0.1", listener.port());
  PeerConnection peer = listener.accept();
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  // The peer resets the connection and a frame goes out in the same turn: the read and
  // the write both fail.
  runOnLoop([&] {
    peer.closeWithReset();
    link.transport->sendBinaryData(std::vector<uint8_t>(64, 1), 7);
  });
  // Each failure logs its own onDisconnected line, so two lines mean that both the read and the
  // write have ended.
  ASSERT_TRUE(waitUntil([&] { return log.count("TcpSocketTransport::onDisconnected") >= 2; }));
  // Leaves time for a second disconnect pair, which would otherwise arrive after the comparison
  // and go unseen.
  std::this_thread::sleep_for(scaled(50ms));
  EXPECT_EQ(link.delegate.events(),
            (std::vector<std::string>{"connected", "service-disconnected", "socket-disconnected"}));
  EXPECT_EQ(log.count("TcpSocketTransport::onSocketErrorOccurred"), 2u);
}

TEST(TcpSocketTransport, SendsAnySizeWithoutTheRfcommLimit) {
  auto listener = LoopbackListener::tcp();
  Link link;
  link.open("127.0.0.1", listener.port());
  PeerConnection peer = listener.accept();
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  // The frame limit of the TCP rules is 0, which means none, so 200000 bytes go out as one frame
  // and arrive as one.
  link.send(std::vector<uint8_t>(200000, 9), 3);
  EXPECT_EQ(peer.receiveFrame(), std::vector<uint8_t>(200000, 9));
  EXPECT_EQ(link.delegate.events(), std::vector<std::string>{"connected"});
}

// A peer that stops reading is given up once more than kMaxQueuedSendBytes wait for it
// besides one frame of the largest message the session sends: a crash report that the peer
// has not taken yet is no stall by itself, and the small calls behind it keep the link.
TEST(TcpSocketTransport, APeerThatStopsReadingIsGivenUpOnceItsQueueIsFull) {
  struct Case {
    const char* name;
    size_t firstPayload;  // 0: none
  };
  const Case cases[] = {{"small frames", 0}, {"the largest message, then small frames", kMaxSentPayloadSize}};
  const std::vector<uint8_t> payload(20000, 5);
  const size_t frame = payload.size() + kFrameHeaderSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = LoopbackListener::tcp();
    LogCapture log;
    Link link;
    link.open("127.0.0.1", listener.port());
    PeerConnection peer = listener.accept();  // never reads
    ASSERT_TRUE(link.delegate.waitFor("connected"));
    uint32_t request = 0;
    if (c.firstPayload != 0) {
      // More than the kernel's buffers on both sides hold: the frame stays queued.
      link.send(std::vector<uint8_t>(c.firstPayload, 7), request++);
      // Adds small frames only while their own total stays within kMaxQueuedSendBytes. The link
      // must survive this, which shows that the large frame is allowed for separately.
      for (size_t small = 0; small + frame <= kMaxQueuedSendBytes; small += frame) link.send(payload, request++);
      EXPECT_FALSE(log.contains("the peer does not read"));
    }
    // Then frames until the queue is full: 40 MB in all, far more than it and the kernel take.
    for (; request < 2000 && !log.contains("the peer does not read"); ++request) link.send(payload, request);
    ASSERT_TRUE(link.delegate.waitFor("socket-disconnected"));
    EXPECT_EQ(link.delegate.events(),
              (std::vector<std::string>{"connected", "service-disconnected", "socket-disconnected"}));
    std::vector<int> queued = log.numbersAfter("the peer does not read,");
    // The link is given up once, however many sends follow.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_LE(static_cast<size_t>(queued[0]), TcpSocketTransport::kMaxQueuedBytes);
    // The logged amount is within the limit, yet one more frame would exceed it, so the link was
    // dropped at the first frame that did not fit and not earlier.
    EXPECT_GT(static_cast<size_t>(queued[0]) + frame, TcpSocketTransport::kMaxQueuedBytes);
    EXPECT_TRUE(log.contains("onSocketErrorOccurred No buffer space available"));
  }
}
