// The RFCOMM transport's logic runs over Unix stream sockets here (this machine has no
// Bluetooth sockets); the real protocol type is checked for its address layout and for
// the error path of a socket family the kernel does not offer.
#include "phone-bt/BtSocketTransport.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <asio/local/stream_protocol.hpp>

#include "common/testing/TestSupport.h"
#include "interapp/MessageFraming.h"
#include "interapp/testing/RecordingTransportDelegate.h"
#include "phone-bt/BtSocketTransportFactory.h"
#include "tests/peer/PeerSockets.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

using LocalRfcommTransport = BasicBtSocketTransport<asio::local::stream_protocol>;

// The answer is fixed at construction, so the transport sees the same discovery status however
// often it asks.
class FixedSdpStatus : public ISdpStatus {
 public:
  explicit FixedSdpStatus(bool inProgress) : m_inProgress(inProgress) {}
  bool requestInProgress() const override { return m_inProgress; }

 private:
  bool m_inProgress;
};

// Each test drives a real transport against a listener on a Unix socket in a temporary directory.
// The transport is created, used and destroyed through runOnLoop, while the test thread plays the
// peer and reads what the delegate and the log recorded.
class RfcommTransportTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members go, so the transport is destroyed on the loop
  // while the delegate it points to still exists.
  ~RfcommTransportTest() override { destroyTransport(); }

  // right_after runs in the same loop callback as the constructor, so a test can act on the
  // transport before its connect has completed.
  void createTransport(std::shared_ptr<const ISdpStatus> sdp = nullptr,
                       const std::function<void(LocalRfcommTransport&)>& right_after = nullptr) {
    runOnLoop([&] {
      transport = std::make_unique<LocalRfcommTransport>("phone", 5, asio::local::stream_protocol::endpoint(path),
                                                         &delegate, sdp);
      if (right_after) right_after(*transport);
    });
  }
  void connect() {
    createTransport();
    peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(delegate.waitFor("connected"));
  }
  void destroyTransport() {
    runOnLoop([&] { transport.reset(); });
  }
  void send(const std::vector<uint8_t>& payload, uint32_t requestId) {
    runOnLoop([&] { transport->sendBinaryData(payload, requestId); });
  }

  TempDir dir;
  // Declaration order matters here: path is built from dir, and listener binds to path, so neither
  // may move above the member it is initialised from.
  std::string path = dir.file("phone.sock");
  LoopbackListener listener = LoopbackListener::unixPath(path);
  RecordingTransportDelegate delegate;
  std::unique_ptr<LocalRfcommTransport> transport;
  PeerConnection peer;
  LogCapture log;
};

}  // namespace

TEST_F(RfcommTransportTest, ReceivesFramesAndDiscardsEmptyOnes) {
  connect();
  EXPECT_TRUE(log.contains("Async connect to phone channel 5"));
  // Three frames in one write, each a four-byte big-endian length and its payload: 3 bytes "abc",
  // an empty frame, then the single byte 78.
  peer.send(fromHex("00000003616263 00000000 0000000178"));
  // A header split over two reads still gives one message.
  peer.send(fromHex("0000"));
  // The pause lets the transport read the two bytes on their own; without it both writes could
  // arrive as one read. Joined, the header is 00000002 and the payload 6869.
  std::this_thread::sleep_for(scaled(20ms));
  peer.send(fromHex("00026869"));
  ASSERT_TRUE(delegate.waitFor("data 6869"));
  EXPECT_EQ(delegate.events(), (std::vector<std::string>{"connected", "data 616263", "data 78", "data 6869"}));
  EXPECT_EQ(log.count("Received message of 0 length, discarding"), 1u);
  EXPECT_TRUE(log.contains("BtSocketTransport::receiveHeader New message size 3"));
  // The empty frame still gets as far as the body step, which logs size 0, yet it leaves no event
  // in the list above.
  EXPECT_TRUE(log.contains("BtSocketTransport::receiveBody Complete message read, size 0"));
  EXPECT_TRUE(log.contains("BtSocketTransport::onConnected " + std::to_string(transport->instanceNumber())));
}

TEST_F(RfcommTransportTest, SendsFramesUpToTheRfcommLimit) {
  connect();
  send({}, 1);
  // Sending is not symmetric with receiving: an empty payload does go out, as a bare header of
  // four zero bytes.
  EXPECT_EQ(peer.receive(4), fromHex("00000000"));
  send(std::vector<uint8_t>(300, 0x5a), 2);
  // 300 is 0x012c, written with the high byte first.
  EXPECT_EQ(peer.receive(4), fromHex("0000012c"));
  EXPECT_EQ(peer.receive(300), std::vector<uint8_t>(300, 0x5a));

  send(std::vector<uint8_t>(119996, 1), 41);  // frame of 120000 bytes: refused
  send(std::vector<uint8_t>(119995, 2), 42);  // frame of 119999 bytes: sent
  // The two payloads differ in length and fill byte, so a header or any part of the refused frame
  // left in the stream would make this comparison fail.
  EXPECT_EQ(peer.receiveFrame(), std::vector<uint8_t>(119995, 2)) << "nothing of the refused frame was written";
  // The error carries request id 41, which tells the caller which send was refused. The successful
  // send 42 adds no event.
  EXPECT_EQ(delegate.events(), (std::vector<std::string>{"connected", "send-error 41 Message too large"}));
}

TEST_F(RfcommTransportTest, RefusedConnectReportsErrorThenTheDisconnectPair) {
  { LoopbackListener gone = std::move(listener); }  // the socket file stays, nobody listens
  // The leftover socket file decides the error: connecting to it gives ECONNREFUSED, while a
  // missing file would give ENOENT.
  createTransport();
  ASSERT_TRUE(delegate.waitFor("socket-disconnected"));
  // The socket-disconnected event waited for above is the last of the three, so the list is
  // complete when it is compared.
  EXPECT_EQ(delegate.events(), (std::vector<std::string>{"error " + std::to_string(ECONNREFUSED) + " 0",
                                                         "service-disconnected", "socket-disconnected"}));
  EXPECT_TRUE(log.contains("BtSocketTransport::onSocketErrorOccurred Connection refused"));
  EXPECT_EQ(log.count("BtSocketTransport::onDisconnected"), 1u);
}

TEST_F(RfcommTransportTest, SecondErrorAfterDisconnectIsReportedWithoutASecondPair) {
  connect();
  // The peer goes away and a frame is written in the same turn: the read ends and the
  // write fails, two errors.
  runOnLoop([&] {
    // Closing and writing inside one loop callback starts the write before the loop can handle the
    // end of the read, which is what produces two separate errors.
    peer.close();
    transport->sendBinaryData(std::vector<uint8_t>(64, 1), 7);
  });
  ASSERT_TRUE(waitUntil([&] { return delegate.events().size() >= 5; }));
  // Five events are already there; the extra wait gives an unwanted sixth, such as a second
  // disconnect pair, time to show up.
  std::this_thread::sleep_for(scaled(50ms));
  auto events = delegate.events();
  EXPECT_EQ(delegate.count("service-disconnected"), 1u);
  EXPECT_EQ(delegate.count("socket-disconnected"), 1u);
  EXPECT_EQ(events.size(), 5u) << "connected, two errors, one pair";
  // rfind with position 0 is a starts-with check. The error number is left open because either the
  // read or the write may fail first.
  EXPECT_EQ(events[1].rfind("error ", 0), 0u);
  EXPECT_EQ(events[2], "service-disconnected");
  // The second error comes after the pair: index 0 is connected, 1 an error, 2 and 3 the pair, 4
  // the other error.
  EXPECT_EQ(events[4].rfind("error ", 0), 0u);
  EXPECT_EQ(transport->state(), 2);
}

TEST_F(RfcommTransportTest, NoCommandInheritsTheLinksSocket) {
  connect();
  // The link has to be open at this point, or an empty list would say nothing about its socket.
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});
}

TEST_F(RfcommTransportTest, SendBeforeConnectedIsOnlyLogged) {
  // The send shares the loop callback with the constructor, so the connect handler cannot have run
  // yet.
  createTransport(nullptr, [](LocalRfcommTransport& t) { t.sendBinaryData({1, 2, 3}, 9); });
  peer = listener.accept();
  ASSERT_TRUE(delegate.waitFor("connected"));
  EXPECT_TRUE(log.contains("BtSocketTransport::sendBinaryData attempt to write on closed socket, ignore"));
  EXPECT_EQ(delegate.events(), std::vector<std::string>{"connected"});
  // Silence on the peer's side shows that the early frame was dropped and not queued until the
  // connection came up.
  EXPECT_TRUE(peer.receive(1, 50ms).empty());
}

TEST_F(RfcommTransportTest, ServiceDiscoveryInProgressHoldsTheConnectBack) {
  createTransport(std::make_shared<FixedSdpStatus>(true));
  EXPECT_TRUE(log.contains("Async connect inhibited by SDP request in progress"));
  // The listener is ready to accept, so a timeout here means that no connect was attempted.
  EXPECT_FALSE(listener.accept(200ms).valid());
  send({1}, 3);
  EXPECT_TRUE(log.contains("attempt to write on closed socket, ignore"));
  // Destroying the transport before the check makes the empty event list cover teardown as well.
  destroyTransport();
  EXPECT_TRUE(delegate.events().empty());
}

TEST_F(RfcommTransportTest, DestroyedWithReadAndWritesPendingReportsNothing) {
  connect();
  // Each frame is 100004 bytes, below the send limit, so none is refused with an event; together
  // they are about 4 MB, which leaves writes waiting.
  for (uint32_t id = 0; id < 40; ++id) send(std::vector<uint8_t>(100000, 3), id);  // more than the socket takes
  // The instance number has to be read now, since the transport is gone when the log is checked.
  const std::string destroyed = "BtSocketTransport " + std::to_string(transport->instanceNumber()) + " destroyed";
  destroyTransport();
  EXPECT_TRUE(log.contains(destroyed));
  // Handlers of the cancelled operations may still run after the destructor; the wait gives them
  // the chance to report something they must not.
  std::this_thread::sleep_for(scaled(50ms));
  EXPECT_EQ(delegate.events(), std::vector<std::string>{"connected"});
}

TEST_F(RfcommTransportTest, OversizedLengthIsASocketErrorWithoutAllocation) {
  connect();
  // Only the header is sent, announcing 4294967295 bytes, so the error must come from the length
  // alone and not from waiting for a body.
  peer.send(fromHex("ffffffff"));
  ASSERT_TRUE(delegate.waitFor("socket-disconnected"));
  EXPECT_EQ(delegate.events(), (std::vector<std::string>{"connected", "error " + std::to_string(EMSGSIZE) + " 0",
                                                         "service-disconnected", "socket-disconnected"}));
  EXPECT_TRUE(log.contains("exceeds the limit of 16777216 bytes"));
}

TEST_F(RfcommTransportTest, LargestAcceptedLengthIsSixteenMebibytes) {
  connect();
  std::vector<uint8_t> payload(kMaxReceivedPayloadSize, 0x11);
  // The payload is far larger than a socket buffer, so the send blocks until the transport reads.
  // A thread of its own keeps the test thread free to wait.
  std::thread writer([&] { peer.send(frameMessage(payload)); });
  const bool received = waitUntil([&] { return delegate.size() >= 2; }, 60s);
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  writer.join();
  ASSERT_TRUE(received);
  // The event text is "data " (5 characters) plus two hex digits per byte, so 16777216 bytes give
  // 33554437 characters.
  EXPECT_EQ(delegate.lengthOf(1), 5 + 2 * payload.size());
}

TEST(RfcommEndpoint, MatchesBlueZSocketAddress) {
  auto endpoint = rfcommEndpoint("AA:BB:CC:DD:EE:FF", 5);
  ASSERT_EQ(endpoint.size(), 10u);
  std::vector<uint8_t> ours(reinterpret_cast<const uint8_t*>(endpoint.data()),
                            reinterpret_cast<const uint8_t*>(endpoint.data()) + endpoint.size());
  // Family 31 in little-endian order (1f00), the six address bytes reversed, channel 05, and a
  // padding byte that brings the size to 10.
  EXPECT_EQ(toHex(ours), "1f00ffeeddccbbaa0500");

  sockaddr_rc reference;
  // Clearing the whole structure also zeroes its padding byte, which the memcmp below includes.
  std::memset(&reference, 0, sizeof reference);
  reference.rc_family = AF_BLUETOOTH;
  str2ba("AA:BB:CC:DD:EE:FF", &reference.rc_bdaddr);
  reference.rc_channel = 5;
  ASSERT_EQ(sizeof reference, endpoint.size());
  EXPECT_EQ(std::memcmp(&reference, endpoint.data(), sizeof reference), 0);

  asio::bluetooth::bluetooth protocol = endpoint.protocol();
  EXPECT_EQ(protocol.family(), 31);
  EXPECT_EQ(protocol.type(), SOCK_STREAM);
  EXPECT_EQ(protocol.protocol(), BTPROTO_RFCOMM);
  auto malformed = rfcommEndpoint("nonsense", 1);
  EXPECT_EQ(malformed.address(), (asio::bluetooth::rfcomm_endpoint::device_address{})) << "str2ba gives zeros";
}

TEST(BtSocketTransport, UnavailableSocketFamilyTravelsTheErrorPath) {
  // The probe asks the kernel directly for the same kind of socket, because the expected error
  // only occurs where that family is missing.
  int probe = ::socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this machine has RFCOMM sockets; the test needs a kernel without them";
  }
  RecordingTransportDelegate delegate;
  BtSocketTransportFactory factory("AA:BB:CC:DD:EE:FF", 5, nullptr);
  std::unique_ptr<ITransportClient> transport;
  runOnLoop([&] { transport = factory.create(&delegate); });
  ASSERT_TRUE(delegate.waitFor("socket-disconnected"));
  // A socket that cannot even be opened is reported like a refused connect: one error, then the
  // disconnect pair.
  EXPECT_EQ(delegate.events(), (std::vector<std::string>{"error " + std::to_string(EAFNOSUPPORT) + " 0",
                                                         "service-disconnected", "socket-disconnected"}));
  EXPECT_EQ(transport->getTimeouts(), (TransportTimeouts{700, 2200, 3000, 7000, 8000, 2}));
  // The transport is released on the loop, and before the delegate it was given leaves scope.
  runOnLoop([&] { transport.reset(); });
}
