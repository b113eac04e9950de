// The reconnecting TCP link against real loopback sockets: refused connects, a Python
// peer that appears late, drops a frame half-way, announces an absurd length and sends a
// hostile nesting. The link always comes back.
#include <gtest/gtest.h>


#include "common/testing/TestSupport.h"
#include "interapp/AutoReconnectTransport.h"
#include "interapp/MessageFraming.h"
#include "interapp/WampMessage.h"
#include "interapp/testing/RecordingTransportDelegate.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "tests/peer/PeerSockets.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

namespace {

struct ReconnectingTcp {
  explicit ReconnectingTcp(int port) {
    auto factory = std::make_shared<AutoReconnectTransportFactory>(
        std::make_shared<TcpSocketTransportFactory>("127.0.0.1", port));
    runOnLoop([&] { transport = factory->create(&delegate); });
  }
  ~ReconnectingTcp() {
    runOnLoop([&] { transport.reset(); });
  }
  void send(const std::vector<uint8_t>& payload) {
    runOnLoop([&] { transport->sendBinaryData(payload, 1); });
  }

  RecordingTransportDelegate delegate;
  std::unique_ptr<ITransportClient> transport;
};

}  // namespace

TEST(ReconnectingTcp, BacksOffWhileRefusedThenReconnectsAndSurvivesAPeerThatDropsMidFrame) {
  LogCapture log;
  // The phone's port is bound from the start and refuses every connect until the phone listens.
  PythonPeer peer("frame_peer.py", {"--listen-later"});
  const auto bound = peer.waitForLine("bound ");
  ASSERT_TRUE(bound);
  ReconnectingTcp link(std::stoi(bound->substr(6)));
  // Refused at once each time: rebuilds after 500, 1000, 2000 ms, then at the 2200 ms cap.
  ASSERT_TRUE(log.waitFor("reset of inner transport in 2200 ms", 15s));
  EXPECT_EQ(log.numbersAfter("reset of inner transport in"), (std::vector<int>{500, 1000, 2000, 2200}));
  EXPECT_EQ(log.numbersAfter("Arming inactivity timer to"), (std::vector<int>{1000, 2000, 4000, 4000}));
  EXPECT_EQ(link.delegate.count("error " + std::to_string(ECONNREFUSED) + " 0"), 0u)
      << "the TCP record never asks for a refusal report";

  // The phone appears.
  ASSERT_TRUE(peer.command("listen"));
  ASSERT_TRUE(peer.waitForLine("connected 1", 10s));
  ASSERT_TRUE(link.delegate.waitFor("connected"));
  ASSERT_TRUE(peer.command("frame 6869"));
  ASSERT_TRUE(link.delegate.waitFor("data 6869"));

  // Half a frame, then the peer goes away: the link is rebuilt after the first delay.
  ASSERT_TRUE(peer.command("send 0000000a616263"));
  ASSERT_TRUE(peer.command("close"));
  ASSERT_TRUE(peer.waitForLine("connected 2", 10s));
  ASSERT_TRUE(link.delegate.waitFor("connected", 2));
  EXPECT_EQ(log.numbersAfter("reset of inner transport in").back(), 500);
  EXPECT_EQ(link.delegate.count("data 616263"), 0u) << "nothing of the cut frame is delivered";
  link.send(bytesOf("again"));
  EXPECT_TRUE(peer.waitForLine("frame " + toHex(bytesOf("again"))));
}

TEST(ReconnectingTcp, AbsurdLengthAndHostileNestingDoNotBreakTheLink) {
  LogCapture log;
  PythonPeer peer("frame_peer.py");
  ReconnectingTcp link(peer.listeningPort());
  ASSERT_TRUE(peer.waitForLine("connected 1"));
  ASSERT_TRUE(link.delegate.waitFor("connected"));

  // A frame announcing 4 GiB: refused before any allocation, the link is rebuilt.
  ASSERT_TRUE(peer.command("send ffffffff00"));
  ASSERT_TRUE(peer.waitForLine("connected 2", 10s));
  ASSERT_TRUE(link.delegate.waitFor("connected", 2));
  EXPECT_TRUE(log.contains("TcpSocketTransport::onSocketErrorOccurred Message too long"));

  // 100,000 nested arrays in one 100 KB frame: delivered, refused by the decoder, and the
  // next message decodes.
  std::vector<uint8_t> deep(100000, 0x91);
  deep.push_back(0xc0);
  const std::vector<uint8_t> subscribed = {0x93, 0x21, 0x05, 0x07};  // [33, 5, 7]
  ASSERT_TRUE(peer.command("send " + toHex(frameMessage(deep)) + toHex(frameMessage(subscribed))));
  ASSERT_TRUE(link.delegate.waitFor("data " + toHex(subscribed)));
  std::string error;
  try {
    wamp::WampMessage::decode(deep);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "nesting depth exceeds 128");
  EXPECT_EQ(wamp::WampMessage::decode(subscribed)->requestId, 5u);
  EXPECT_EQ(link.delegate.count("connected"), 2u) << "the hostile frame did not cost the link";
}
