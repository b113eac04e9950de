// The iPhone transport over Unix stream sockets with the real accessory manager: adopting a
// socketpair end and connecting to a listening socket, the frames of the accessory session,
// the error map, the session's close and reopen, and what destruction withdraws and asks.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <asio/local/stream_protocol.hpp>

#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/testing/RecordingTransportDelegate.h"
#include "phone-iap2/iAP2BtSocketTransport.h"
#include "phone-iap2/iAP2Utilities.h"
#include "tests/peer/PeerSockets.h"
#include "storage/Settings.h"

namespace velmora::quillwren {
namespace {

using testing::LogCapture;
using testing::runOnLoop;
using Local = asio::local::stream_protocol;
using Factory = BasicIap2BtSocketTransportFactory<Local>;
using Transport = BasicIap2BtSocketTransport<Local>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kMac = "F0:99:B6:00:00:01";

// Atomic because the test body sets the flag while code on the loop may read it.
struct FixedSdp : ISdpStatus {
  std::atomic<bool> busy{false};
  bool requestInProgress() const override { return busy; }
};

// Joins a real manager and a transport to a socket whose far end, `peer`, plays the phone. The
// manager and the transport are created, used and destroyed on the loop, so the helpers wrap each
// access in runOnLoop, which returns once the work is done; their results can therefore be read
// right after it.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<testing::LockedRecordingBroker> broker = std::make_shared<testing::LockedRecordingBroker>();
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  std::shared_ptr<FixedSdp> sdp = std::make_shared<FixedSdp>();
  std::shared_ptr<iAP2Manager> manager;
  testing::RecordingTransportDelegate delegate;
  std::vector<std::string> disconnects;
  std::unique_ptr<Transport> transport;
  int peer = -1;

  Fixture() {
    runOnLoop([&] { manager = std::make_shared<iAP2Manager>(broker, settings, nullptr, nullptr); });
  }
  ~Fixture() {
    // The transport goes first because its destruction still detaches the manager and calls the
    // disconnect callback, which writes to this fixture. The peer is closed last, so that the
    // phone's close is not reported during the teardown.
    runOnLoop([&] {
      transport.reset();
      manager.reset();
    });
    if (peer >= 0) close(peer);
  }

  Iap2TransportLinks links() {
    // The callback captures the fixture, which must therefore outlive the transport.
    return {manager, sdp, [this](const std::string& mac) { disconnects.push_back(mac); }};
  }

  // A descriptor of 0 or more is adopted; with -1 the transport connects to the socket at `path`.
  // The endpoint function ignores the address and number it is given, so a Unix socket can take
  // the place of the phone's.
  std::shared_ptr<Factory> factory(bool probe, int fd, const std::string& path = "") {
    return std::make_shared<Factory>(kMac, 4, probe, fd, links(),
                                     [path](const std::string&, int) { return Local::endpoint(path); });
  }

  // A transport adopting one end of a socketpair; the other end is `peer`.
  void adopt() {
    int fds[2];
    // Close-on-exec is set on both ends here; the test about inherited sockets makes its own pair
    // without it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto made = factory(false, fds[0]);
    runOnLoop([&] { transport = made->createTransport(&delegate); });
    ASSERT_TRUE(transport);
  }

  int state() {
    int value = -1;
    runOnLoop([&] { value = transport->state(); });
    return value;
  }

  void sessionUp(bool up) {
    runOnLoop([&] {
      iAP2Message message;
      if (up) {
        // Parameter 0 names protocol 3 and parameter 1 session 7, as the bytes 00 07. The stop
        // message carries the same session number, but in its parameter 0.
        message = {0xEA00, {{0, {3}, {}}, {1, {0, 7}, {}}}};
      } else {
        message = {0xEA01, {{0, {0, 7}, {}}}};
      }
      Bytes bytes = iAP2Utilities::buildMessage(message);
      // The message enters as wire bytes through the manager's control message handler, so opening
      // a session takes the path of a received message instead of setting state directly.
      manager->handleControlMessage(bytes.data(), bytes.size());
    });
  }

  // Link packets handed to the transport as the manager's link sends them: `count` of them,
  // numbered, each with `payload` bytes (none: a pure acknowledgement).
  void linkSends(size_t count, uint16_t payload) {
    // All packets are sent in a single task, so nothing else on the loop runs between them and
    // they pile up as they would with a phone that does not read.
    runOnLoop([&] {
      iAP2Link_st link{};
      // The static callback has no object of its own; it finds the manager through this pointer.
      link.context = manager.get();
      Bytes data(payload, 0x33);
      for (size_t i = 0; i < count; ++i) {
        // Packet numbers are one byte and wrap: packet 256 is numbered 0 again.
        const auto n = static_cast<uint8_t>(i);
        iAP2Packet_st* packet =
            iAP2PacketCreate(&link, kiAP2PacketControlACK, n, n, data.data(), payload, payload ? 3 : 0);
        iAP2Manager::sendPacketCB(&link, packet);
        // The packet is freed as soon as the callback returns.
        iAP2PacketDelete(packet);
      }
    });
  }

  // Reads what reached the phone until `done` says so or the deadline passes.
  Bytes readUntil(const std::function<bool(const Bytes&, bool closed)>& done) {
    Bytes got;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + testing::kExpectedWithin;
    while (!done(got, closed) && !closed && std::chrono::steady_clock::now() < deadline) {
      pollfd in{peer, POLLIN, 0};
      // Short waits, so that the deadline and `done` are looked at again at least about every 50
      // ms while the phone receives nothing.
      if (poll(&in, 1, 50) <= 0) continue;
      uint8_t buffer[65536];
      ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero bytes mean the transport closed its end; a negative result is ignored and the loop
      // tries again.
      if (n == 0) closed = true;
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    // Predicates may store their findings in captured variables; this last call leaves those in
    // step with the bytes returned.
    done(got, closed);
    return got;
  }

  void sessionData(const Bytes& bytes) {
    // Calls the handler registered for the protocol directly, so the bytes skip the link layer.
    // The session must be up first, or there may be no handler to call.
    runOnLoop([&] { manager->eaProtocols().at(iAP2Manager::kWampProtocolId).receiveHandler(bytes); });
  }
};

TEST(iAP2BtSocketTransport, FramesOfTheSessionAreReassembledAcrossAndWithinBlocks) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::vector<std::string> messages;
  };
  // A frame is a four-byte big-endian length and then that many bytes. In the second case the
  // length itself is split: 00 00 arrives first, then 00 05 with two data bytes, and the message
  // is reported only after the third block. The trailing 00 00 of the third case is half a length
  // and yields nothing until the fourth case completes it with 00 02.
  const std::vector<Case> cases = {
      {"one block", {{0, 0, 0, 5, 1, 2, 3, 4, 5}}, {"data 0102030405"}},
      {"blocks of 2, 4 and 3", {{0, 0}, {0, 5, 1, 2}, {3, 4, 5}}, {"data 0102030405"}},
      {"two frames and a part", {{0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0, 0}}, {"data aa", "data bb"}},
      {"the part completed", {{0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0, 0}, {0, 2, 0xCC, 0xDD}},
       {"data aa", "data bb", "data ccdd"}},
      {"an empty frame", {{0, 0, 0, 0, 0, 0, 0, 1, 0x11}}, {"data ", "data 11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that a partial frame left by one case cannot become the
    // start of the next.
    Fixture f;
    f.adopt();
    // An adopted socket is already connected, so the link is up without a connect step.
    EXPECT_EQ(f.state(), Transport::kLinkUp);
    f.sessionUp(true);
    // Checked without waiting: the report is made while the start message is being handled.
    ASSERT_EQ(f.delegate.events(), std::vector<std::string>{"connected"});
    EXPECT_EQ(f.state(), Transport::kSessionOpen);
    for (const Bytes& block : c.blocks) f.sessionData(block);
    std::vector<std::string> expected{"connected"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(f.delegate.events(), expected);
  }
}

TEST(iAP2BtSocketTransport, AnAnnouncedLengthAboveTheLimitFailsTheLink) {
  Fixture f;
  f.adopt();
  f.sessionUp(true);
  LogCapture log;
  // The length reads as 4294967295, far above the limit of 16777216. It is refused from the length
  // alone, with just two of the announced bytes present, so a bad length cannot make the transport
  // collect data without end.
  f.sessionData({0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
  // The last report may come after the handler has returned, hence the wait before the whole
  // sequence is compared.
  ASSERT_TRUE(f.delegate.waitFor("socket-disconnected"));
  EXPECT_EQ(f.delegate.events(), (std::vector<std::string>{"connected", "error " + std::to_string(EMSGSIZE) + " 0",
                                                           "service-disconnected", "socket-disconnected"}));
  EXPECT_TRUE(log.contains("exceeds the limit of 16777216 bytes"));
  EXPECT_EQ(f.state(), Transport::kLost);
}

TEST(iAP2BtSocketTransport, ErrorsAreMappedByModeValueAndAction) {
  struct Case {
    const char* name;
    bool probe;
    bool sessionOpen;
    int error;
    ITransportDelegate::SocketErrorAction action;
    std::vector<std::string> reports;
  };
  // Each "error" report holds the error value and then the action number. A reset (104) gets
  // action 1, but in probe mode both change, to 0 and 4. A kill without an error is reported as a
  // reset, and a link failure keeps value 0 with action 5. The "service-disconnected" line appears
  // just in the two cases where a session was open.
  const std::vector<Case> cases = {
      {"reset with the session open", false, true, ECONNRESET, ITransportDelegate::kDefault,
       {"error 104 1", "service-disconnected", "socket-disconnected"}},
      {"reset in probe mode", true, false, ECONNRESET, ITransportDelegate::kDefault,
       {"error 0 4", "socket-disconnected"}},
      {"kill without an error", false, false, 0, ITransportDelegate::kKillSession,
       {"error 104 1", "socket-disconnected"}},
      {"link failure", false, true, 0, ITransportDelegate::kLinkFailure,
       {"error 0 5", "service-disconnected", "socket-disconnected"}},
      {"other errors unchanged", false, false, EPIPE, ITransportDelegate::kDefault,
       {"error 32 0", "socket-disconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::TempDir sockets;
    std::string path = sockets.file("iphone.sock");
    // This context is never run; the acceptor and the accepted socket are used with blocking calls
    // only.
    asio::io_context acceptorContext;
    Local::acceptor acceptor(acceptorContext, Local::endpoint(path));
    // With descriptor -1 the transport connects by itself, which probe mode needs as well as the
    // ordinary one.
    auto made = f.factory(c.probe, -1, path);
    runOnLoop([&] { f.transport = made->createTransport(&f.delegate); });
    Local::socket accepted(acceptorContext);
    acceptor.accept(accepted);
    // The connection may be accepted here before the transport has handled its own completion, so
    // the state is polled before a session is opened.
    ASSERT_TRUE(testing::waitUntil([&] { return f.state() == Transport::kLinkUp; }));
    if (c.sessionOpen) f.sessionUp(true);
    // Drops the "connected" report of the session, so that each case lists only what the error
    // causes.
    f.delegate.clear();
    runOnLoop([&] {
      if (c.action == ITransportDelegate::kLinkFailure) {
        // A link failure is raised through the manager's link callback, the way it reaches the
        // transport in use, while the other cases call the transport directly.
        iAP2Manager::fsmErrorCB(nullptr, f.manager.get());
      } else {
        f.transport->onSocketErrorOccurred(std::error_code(c.error, std::system_category()), c.action);
      }
    });
    ASSERT_TRUE(f.delegate.waitFor("socket-disconnected"));
    EXPECT_EQ(f.delegate.events(), c.reports);
    EXPECT_EQ(f.state(), Transport::kLost);
    // A second error is reported alone: the link is down already.
    f.delegate.clear();
    runOnLoop([&] { f.transport->onSocketErrorOccurred(std::error_code(EPIPE, std::system_category()), {}); });
    EXPECT_EQ(f.delegate.events(), std::vector<std::string>{"error 32 0"});
  }
}

TEST(iAP2BtSocketTransport, SessionCloseKeepsTheLinkAndReopenReportsConnectedAgain) {
  struct Case {
    const char* name;
    const char* bundle;
    std::string report;
  };
  for (const Case& c : {Case{"phone app in front", "", "error 0 2"},
                        Case{"another app in front", "com.other.player", "error 0 3"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adopt();
    runOnLoop([&] {
      // The bundle and the changes from playing to paused and back are set before the session
      // opens, so the media state already points to another app when the close chooses its action:
      // 2 with the phone app in front, 3 with another one.
      if (*c.bundle) {
        f.manager->media().setAppBundle(c.bundle);
        f.manager->media().setPaused(false);
        f.manager->media().setPaused(true);
        f.manager->media().setPaused(false);
      }
    });
    f.sessionUp(true);
    f.sessionUp(false);
    // There is no "socket-disconnected" here: only the accessory session ended, and the Bluetooth
    // link stays up for the next one.
    EXPECT_EQ(f.delegate.events(), (std::vector<std::string>{"connected", c.report, "service-disconnected"}));
    EXPECT_EQ(f.state(), Transport::kLinkUp);
    // The same transport opens a second session without a new connect, and its owner is told
    // again.
    f.sessionUp(true);
    EXPECT_EQ(f.delegate.count("connected"), 2u);
    EXPECT_EQ(f.state(), Transport::kSessionOpen);
  }
}

TEST(iAP2BtSocketTransport, AClosedDescriptorGivesNoTransport) {
  Fixture f;
  // A number well above what the process uses, closed: nothing reuses it meanwhile.
  int fds[1] = {1000};
  // Duplicating onto the number and closing it again makes certain that it is closed, whatever it
  // was before.
  ASSERT_EQ(dup2(STDERR_FILENO, fds[0]), fds[0]);
  close(fds[0]);
  LogCapture log;
  auto made = f.factory(false, fds[0]);
  std::unique_ptr<Transport> transport;
  runOnLoop([&] { transport = made->createTransport(&f.delegate); });
  // The caller gets a null pointer and the delegate hears nothing, so the pointer is the only sign
  // of failure besides the log.
  EXPECT_FALSE(transport);
  EXPECT_TRUE(log.contains("iAP2BtSocketTransport fd " + std::to_string(fds[0]) +
                           " is invalid, will not attempt to create transport"));
  EXPECT_TRUE(f.delegate.events().empty());
}

TEST(iAP2BtSocketTransport, DestructionDetachesWithdrawsAndAsksForADisconnectInEveryMode) {
  // Covers both ways to get a link: a connected probe without a session, and an adopted socket
  // with one open. The clean-up must be the same, although only the second has reported
  // "connected".
  for (bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "probe" : "adopted");
    Fixture f;
    testing::TempDir sockets;
    std::string path = sockets.file("iphone.sock");
    asio::io_context acceptorContext;
    Local::acceptor acceptor(acceptorContext, Local::endpoint(path));
    // The iPhone's end stays open until the transport is gone: its close would be reported.
    Local::socket accepted(acceptorContext);
    if (probe) {
      auto made = f.factory(true, -1, path);
      runOnLoop([&] { f.transport = made->createTransport(&f.delegate); });
      acceptor.accept(accepted);
      // Destroying the transport before this point would test an unfinished connect instead of a
      // live link.
      ASSERT_TRUE(testing::waitUntil([&] { return f.state() == Transport::kLinkUp; }));
    } else {
      f.adopt();
      f.sessionUp(true);
    }
    LogCapture log;
    runOnLoop([&] {
      // Read before the reset, because the log line names the instance that is gone afterwards.
      uint32_t number = f.transport->instanceNumber();
      f.transport.reset();
      EXPECT_TRUE(log.contains("iAP2BtSocketTransport " + std::to_string(number) + " destroying"));
      // Checked in the same task as the destruction, before the manager's deferred second step can
      // move it on to the detached state.
      EXPECT_EQ(f.manager->state(), iAP2Manager::kDetachStage1);
      // The manager outlives the transport; a handler left here would let later session data call
      // into a destroyed object.
      EXPECT_TRUE(f.manager->eaProtocols().at(3).receiveHandler == nullptr);
    });
    // One request with the phone's address, in probe mode too.
    EXPECT_EQ(f.disconnects, std::vector<std::string>{kMac});
    EXPECT_EQ(f.delegate.count("connected"), probe ? 0u : 1u);
    EXPECT_EQ(f.delegate.size(), probe ? 0u : 1u);  // destruction reports nothing
  }
}

TEST(iAP2BtSocketTransport, NoCommandInheritsTheLinksSocketAdoptedOrConnected) {
  {
    Fixture f;
    // The descriptor as it may be handed over: without close-on-exec.
    int fds[2];
    // SOCK_CLOEXEC is left out on purpose, so the flag can come only from the transport that
    // adopts the descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The phone's end belongs to the test and gets the flag here; otherwise it would show up in
    // the list of inherited sockets itself.
    ASSERT_EQ(fcntl(fds[1], F_SETFD, FD_CLOEXEC), 0);
    f.peer = fds[1];
    auto made = f.factory(false, fds[0]);
    runOnLoop([&] { f.transport = made->createTransport(&f.delegate); });
    ASSERT_TRUE(f.transport);
    EXPECT_EQ(testing::socketsACommandInherits(), std::vector<std::string>{});
  }
  {
    // The second way to a socket: the transport opens its own, which must carry the flag as well.
    Fixture f;
    const std::string path = f.dir.file("iphone.sock");
    auto listener = testing::LoopbackListener::unixPath(path);
    auto made = f.factory(false, -1, path);
    runOnLoop([&] { f.transport = made->createTransport(&f.delegate); });
    ASSERT_TRUE(f.transport);
    testing::PeerConnection phone = listener.accept();
    ASSERT_TRUE(phone.valid());
    // Waits for the finished connect, so that the socket examined is the one the link really uses.
    ASSERT_TRUE(testing::waitUntil([&] { return f.state() == Transport::kLinkUp; }));
    EXPECT_EQ(testing::socketsACommandInherits(), std::vector<std::string>{});
  }
}

TEST(iAP2BtSocketTransport, ADiscoveryInProgressHoldsTheConnectBack) {
  Fixture f;
  f.sdp->busy = true;
  LogCapture log;
  // Nothing listens at this path, so a connect attempt that was not held back would fail and show
  // up as a changed state or a report.
  auto made = f.factory(false, -1, "/nonexistent/iphone.sock");
  runOnLoop([&] { f.transport = made->createTransport(&f.delegate); });
  ASSERT_TRUE(f.transport);
  EXPECT_TRUE(log.contains("Async connect inhibited by SDP request in progress"));
  // Leaves time for such an attempt to run and fail before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.state(), Transport::kCreated);
  EXPECT_TRUE(f.delegate.events().empty());
  runOnLoop([&] { EXPECT_EQ(f.transport->getTimeouts(), (TransportTimeouts{500, 2200, 6000, 12100, 13000, -1})); });
}

TEST(iAP2BtSocketTransport, APhoneThatDoesNotReadCostsBoundedMemory) {
  struct Case {
    const char* name;
    size_t packets;
    uint16_t payload;
    bool givenUp;
  };
  // 20000 acknowledgements are 180000 bytes; 5000 data packets 5 MB, more than the queue takes.
  for (const Case& c : {Case{"repeated acknowledgements", 20000, 0, false}, Case{"data", 5000, 1000, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.adopt();
    f.sessionUp(true);
    f.delegate.clear();
    LogCapture log;
    // Nobody reads `peer` while these are sent, so once the socket buffer is full the rest has to
    // wait in the transport.
    f.linkSends(c.packets, c.payload);
    if (c.givenUp) {
      ASSERT_TRUE(f.delegate.waitFor("socket-disconnected"));
      // The transport gives the link up with ENOBUFS rather than letting the queue grow; data
      // packets cannot be thinned out as acknowledgements can, since each carries bytes of its
      // own.
      EXPECT_EQ(f.delegate.events(), (std::vector<std::string>{"error " + std::to_string(ENOBUFS) + " 0",
                                                               "service-disconnected", "socket-disconnected"}));
      EXPECT_TRUE(log.contains("the phone does not read"));
      EXPECT_EQ(f.state(), Transport::kLost);
      continue;
    }
    // Only the latest of the waiting acknowledgements is still there when the phone reads.
    iAP2Link_st link{};
    // The number wraps like those in linkSends: 19999 modulo 256 is 31.
    const auto last = static_cast<uint8_t>(c.packets - 1);
    iAP2Packet_st* packet = iAP2PacketCreate(&link, kiAP2PacketControlACK, last, last, nullptr, 0, 0);
    // Finalized before the copy, so that the buffer holds the packet as it goes over the wire.
    iAP2PacketFinalize(packet);
    const Bytes lastAck(packet->buffer(), packet->buffer() + packet->packetLen);
    iAP2PacketDelete(packet);
    bool found = false;
    Bytes got = f.readUntil([&](const Bytes& bytes, bool) {
      // Searched for anywhere in the stream, since one read can return many packets or a part of
      // one.
      found = std::search(bytes.begin(), bytes.end(), lastAck.begin(), lastAck.end()) != bytes.end();
      return found;
    });
    EXPECT_TRUE(found);
    // 20000 packets of 9 bytes are 180000 bytes, so fewer than 18000 may arrive. Sending each
    // waiting acknowledgement would go far beyond that; a newer one replaces those still waiting.
    EXPECT_LT(got.size(), c.packets * kiAP2PacketHeaderLen / 10);
    // Dropping outdated acknowledgements is no error: there is no report and the session stays
    // open.
    EXPECT_EQ(f.delegate.size(), 0u);
    EXPECT_EQ(f.state(), Transport::kSessionOpen);
  }
}

TEST(iAP2BtSocketTransport, ALinkFailureIsReportedOnceAndClosesTheSocket) {
  Fixture f;
  f.adopt();
  f.sessionUp(true);
  f.delegate.clear();
  LogCapture log;
  // A failed link raises an error for each packet that still arrives.
  runOnLoop([&] {
    // All three errors are raised in one task, so the second and third come before any deferred
    // clean-up could run; the expected list below still holds a single error.
    for (int i = 0; i < 3; ++i) iAP2Manager::fsmErrorCB(nullptr, f.manager.get());
  });
  ASSERT_TRUE(f.delegate.waitFor("socket-disconnected"));
  bool closed = false;
  // The assignment both records the end of the stream and stops the reading.
  f.readUntil([&](const Bytes&, bool end) { return closed = end; });
  EXPECT_TRUE(closed) << "the phone sees the end of the link";
  // Nothing more is read: what the phone still sends is not fed to a link that is gone.
  Bytes noise(4096, 0x5A);
  (void)send(f.peer, noise.data(), noise.size(), MSG_NOSIGNAL);
  // Two empty tasks let the handlers already queued run, and then those that they queued in turn,
  // so a late report would be in the list by now.
  runOnLoop([] {});
  runOnLoop([] {});
  EXPECT_EQ(f.delegate.events(),
            (std::vector<std::string>{"error 0 5", "service-disconnected", "socket-disconnected"}));
  // This line would appear if bytes were still handed to a link whose run loop has been destroyed.
  EXPECT_FALSE(log.contains("no runloop!"));
  EXPECT_EQ(f.state(), Transport::kLost);
}

TEST(iAP2BtSocketTransport, ThePhoneClosingItsEndEndsTheLink) {
  Fixture f;
  f.adopt();
  f.sessionUp(true);
  close(f.peer);
  // Keeps the fixture from closing the number a second time, when it might already belong to
  // another descriptor.
  f.peer = -1;
  ASSERT_TRUE(f.delegate.waitFor("socket-disconnected"));
  runOnLoop([] {});
  auto events = f.delegate.events();
  // A write still in flight when the phone closed fails with the link: not reported again.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "connected");
  // Only the start is compared, because the error value depends on whether a read or a write
  // notices the close first.
  EXPECT_EQ(events[1].rfind("error ", 0), 0u);
  EXPECT_EQ(events[2], "service-disconnected");
  EXPECT_EQ(events[3], "socket-disconnected");
  // The manager detaches: stage 1 at once, the run loop destroyed one deferral (10 ms) later,
  // which a busy machine may already have reached by now.
  ASSERT_TRUE(testing::waitUntil([&] {
    auto state = iAP2Manager::kAttached;
    // The manager's state belongs to the loop, so each poll reads it there and compares the copy
    // here.
    runOnLoop([&] { state = f.manager->state(); });
    return state == iAP2Manager::kDetached;
  }));
}

}  // namespace
}  // namespace velmora::quillwren
