/*
 * Checks the accessory link from detection through negotiation, data transfer, loss, suspension
 * and detach. Each test plays the device through a LinkHarness, feeding it packets and moving
 * virtual time, then compares the packets sent, the data delivered and the link state. The
 * device's SYN+ACK uses number 0x40, so its first data packet is 0x41. takeSent empties the
 * record, and tests call it to drop handshake traffic before the step they measure.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "iap2_link/tests/LinkHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kEASession = 3;

Bytes detectBytes() { return {std::begin(kiAP2DetectBytes), std::end(kiAP2DetectBytes)}; }


// The control byte must match exactly: asking for ACK leaves out SYN+ACK and EAK+ACK but returns
// both data packets and bare ACKs. The kind check drops detect records, whose control is 0.
std::vector<SentPacket> withControl(const std::vector<SentPacket>& sent, uint8_t control) {
  std::vector<SentPacket> out;
  for (const SentPacket& p : sent) {
    if (p.kind == kiAP2PacketKindNormal && p.control == control) out.push_back(p);
  }
  return out;
}

// Device data packet on the next device sequence number.
Bytes deviceData(LinkHarness& h, uint8_t seq, const Bytes& payload, uint8_t session = kEASession) {
  // Acknowledges everything the link has sent so far, so feeding this packet also settles the
  // link's outstanding data.
  return LinkHarness::packet(kiAP2PacketControlACK, seq, h.link()->sentSeq, session, payload);
}

TEST(iAP2Link, DetectRepeatsEverySecondThenNegotiatesAndConnects) {
  LinkHarness h;
  h.attach();
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateDetect);
  // One detect went out at attach. At 999 ms there is still just that one; the next millisecond
  // brings the second and a further 1000 ms the third.
  h.advance(999);
  EXPECT_EQ(h.detects.size(), 1u);
  h.advance(1);
  h.advance(1000);
  EXPECT_EQ(h.detects, (std::vector<bool>{false, false, false}));
  h.takeSent();

  h.feed(detectBytes());
  std::vector<SentPacket> sent = h.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].control, kiAP2PacketControlSYN);
  // 9 header bytes, 19 of parameters and 1 payload checksum.
  EXPECT_EQ(sent[0].wire.size(), 29u);
  // The last byte is the payload checksum, so a change to the proposed parameters would normally
  // show here.
  EXPECT_EQ(sent[0].wire.back(), 0x7A);
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateNegotiate);

  h.feed(LinkHarness::packet(kiAP2PacketControlSYN | kiAP2PacketControlACK, 0x40, sent[0].seq, 0,
                             LinkHarness::synPayload(LinkHarness::deviceParams())));
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateConnected);
  EXPECT_EQ(h.connectedReports.back(), true);
  sent = h.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The expected packet borrows the sent sequence number, so this checks the acknowledged 0x40,
  // the empty payload and the checksum, but not the number itself.
  EXPECT_EQ(sent[0].wire, LinkHarness::packet(kiAP2PacketControlACK, sent[0].seq, 0x40, 0));
  EXPECT_EQ(h.fsmErrors, 0);
}

TEST(iAP2Link, SmallerDeviceCumAckIsAnsweredInOurSynAck) {
  LinkHarness h;
  h.attach();
  h.feed(detectBytes());
  uint8_t synSeq = h.link()->sentSeq;
  iAP2SynParam_st device = LinkHarness::deviceParams();
  // Lower than the 3 the accessory proposes, so this SYN+ACK cannot complete the negotiation at
  // once.
  device.maxCumAck = 1;
  h.takeSent();
  h.feed(LinkHarness::packet(kiAP2PacketControlSYN | kiAP2PacketControlACK, 0x40, synSeq, 0,
                             LinkHarness::synPayload(device)));
  std::vector<SentPacket> sent = h.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].control, kiAP2PacketControlSYN | kiAP2PacketControlACK);
  // Byte 9 of the parameters is maxCumAck, taken over from the device, while byte 1 still holds
  // the accessory's own value.
  EXPECT_EQ(sent[0].payload[9], 1);
  EXPECT_EQ(sent[0].payload[1], 5);  // our maxOutstanding
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateNegotiate);
  // The device agrees under a new sequence number, 0x41, and acknowledges the link's SYN+ACK
  // rather than its first SYN.
  h.feed(LinkHarness::packet(kiAP2PacketControlSYN | kiAP2PacketControlACK, 0x41, sent[0].seq, 0,
                             LinkHarness::synPayload(device)));
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateConnected);
  EXPECT_EQ(h.link()->negotiatedParam.maxCumAck, 1);
}

TEST(iAP2Link, OutOfPlacePacketsReachTheErrorHook) {
  {
    // Each harness has its own scope, because the first must give up the process-wide hooks before
    // the second installs them.
    LinkHarness h;
    h.connect();
    ASSERT_EQ(iAP2LinkGetState(h.link()), kLinkStateConnected);
    // Detect bytes have no action in the connected state, so the state machine reports them.
    h.feed(detectBytes());
    EXPECT_EQ(h.fsmErrors, 1);
  }
  {
    LinkHarness h;
    h.attach();
    h.feed(detectBytes());
    iAP2SynParam_st device = LinkHarness::deviceParams();
    device.maxCumAck = 1;  // our SYN+ACK answers, and the device must answer with SYN+ACK
    h.feed(LinkHarness::packet(kiAP2PacketControlSYN | kiAP2PacketControlACK, 0x40, h.link()->sentSeq, 0,
                               LinkHarness::synPayload(device)));
    h.feed(LinkHarness::packet(kiAP2PacketControlACK, 0x40, h.link()->sentSeq, 0));
    EXPECT_EQ(h.fsmErrors, 1);
    h.feed(LinkHarness::packet(kiAP2PacketControlSYN, 0x41, 0, 0, LinkHarness::synPayload(LinkHarness::deviceParams())));
    EXPECT_EQ(h.fsmErrors, 2);  // a SYN without ACK from the device
  }
}

TEST(iAP2Link, DuplicateIsAcknowledgedAgainAndDeliveredOnce) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  Bytes data = deviceData(h, 0x41, {1, 2, 3});
  h.feed(data);
  // The first copy only starts the cumulative-ACK timer, and time stands still here, so the single
  // ACK found below is the answer to the duplicate.
  h.feed(data);
  EXPECT_EQ(h.delivered.size(), 1u);
  std::vector<SentPacket> acks = withControl(h.takeSent(), kiAP2PacketControlACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, 0x41);
}

TEST(iAP2Link, MissingPacketGetsEakThenInOrderDelivery) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  // 0x41 is missing; 0x42 and 0x43 are held.
  h.feed(deviceData(h, 0x42, {2}));
  h.feed(deviceData(h, 0x43, {3}));
  EXPECT_TRUE(h.delivered.empty());
  // The gap is not reported on arrival; the EAK goes out when the cumulative-ACK timer runs out
  // and lists the held numbers.
  h.advance(h.link()->negotiatedParam.cumAckTimeout);
  std::vector<SentPacket> eaks = withControl(h.takeSent(), kiAP2PacketControlEAK | kiAP2PacketControlACK);
  ASSERT_EQ(eaks.size(), 1u);
  EXPECT_EQ(eaks[0].payload, (Bytes{0x42, 0x43}));
  // The missing packet releases the held ones too, so all three arrive in sequence order.
  h.feed(deviceData(h, 0x41, {1}));
  ASSERT_EQ(h.delivered.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(h.delivered[i].second, Bytes{static_cast<uint8_t>(i + 1)});
}

TEST(iAP2Link, SynResendsStopAtThirty) {
  LinkHarness h;
  h.attach();
  h.feed(detectBytes());
  // Forty seconds are enough for all 30 resends and for the failure that follows them.
  for (int i = 0; i < 40; ++i) h.advance(1000);
  EXPECT_EQ(withControl(h.takeSent(), kiAP2PacketControlSYN).size(), 31u);  // the SYN and 30 resends
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateFailed);
}

// Sends one EA message and returns the data packets that went out.
std::vector<SentPacket> sendAndCollect(LinkHarness& h, const Bytes& message) {
  iAP2LinkRunLoopQueueSendData(h.runLoop(), message.data(), static_cast<uint32_t>(message.size()), kEASession);
  h.runPending();
  return withControl(h.takeSent(), kiAP2PacketControlACK);
}

TEST(iAP2Link, RetransmitsOnTimeAcrossTheClockWrap) {
  // The clock starts 2501 ms before it wraps to 0. Connecting takes no virtual time, so the wrap
  // falls between sending the data and its retransmission.
  LinkHarness h(0xFFFFFFFFu - 2500);
  h.connect();
  h.takeSent();
  std::vector<SentPacket> first = sendAndCollect(h, Bytes(100, 7));
  ASSERT_EQ(first.size(), 1u);
  uint32_t timeout = h.link()->negotiatedParam.retransmitTimeout;
  // Nothing may go out one millisecond early; the next millisecond must bring the resend, under
  // its original number.
  h.advance(timeout - 1);
  EXPECT_TRUE(h.takeSent().empty());
  h.advance(1);
  std::vector<SentPacket> again = withControl(h.takeSent(), kiAP2PacketControlACK);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, first[0].seq);
  EXPECT_LT(h.now(), 0x10000u);  // the clock wrapped on the way
}

TEST(iAP2Link, LostDataIsResentWhileACumulativeAckTimerIsPending) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  h.feed(deviceData(h, 0x41, {1}));  // starts the cumulative-ACK timer (maxCumAck 3)
  ASSERT_NE(h.link()->cumAckTimer, kiAP2TimerNone);
  std::vector<SentPacket> first = sendAndCollect(h, Bytes(10, 1));  // carries the ACK, then is "lost"
  ASSERT_EQ(first.size(), 1u);
  // Both timers share one list and one platform one-shot, so the pending ACK timer must not hide
  // the retransmission.
  h.advance(h.link()->negotiatedParam.retransmitTimeout);
  std::vector<SentPacket> again = withControl(h.takeSent(), kiAP2PacketControlACK);
  ASSERT_FALSE(again.empty());
  // The last packet is checked, since a bare ACK may come before the resend and would pass the
  // same filter.
  EXPECT_EQ(again.back().seq, first[0].seq);
  EXPECT_EQ(again.back().payload, Bytes(10, 1));
}

TEST(iAP2Link, LargeQueuedDataIsSplitAndArrivesWhole) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  Bytes message(600 * 1024);
  // i * 7 alone repeats every 256 bytes; adding i >> 11 shifts the pattern every 2048 bytes, so
  // lost or swapped pieces show up.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  iAP2LinkRunLoopQueueSendData(h.runLoop(), message.data(), static_cast<uint32_t>(message.size()), kEASession);
  Bytes received;
  // With 10 bytes of overhead a 2048-byte packet carries at most 2038, so 614400 bytes need at
  // least 302 packets and the 8-bit sequence number wraps on the way.
  uint8_t expectedSeq = static_cast<uint8_t>(h.link()->sentSeq + 1);
  uint8_t deviceSeq = 0x40;
  for (int rounds = 0; rounds < 10000 && received.size() < message.size(); ++rounds) {
    h.runPending();
    std::vector<SentPacket> sent = withControl(h.takeSent(), kiAP2PacketControlACK);
    ASSERT_FALSE(sent.empty());
    for (const SentPacket& p : sent) {
      ASSERT_EQ(p.seq, expectedSeq);
      ASSERT_LE(p.wire.size(), 2048u);
      expectedSeq = static_cast<uint8_t>(expectedSeq + 1);
      received.insert(received.end(), p.payload.begin(), p.payload.end());
    }
    // Acknowledging the last packet of the round opens the window for the next. The device number
    // stays at 0x40, as a bare ACK does not use one up.
    h.feed(LinkHarness::packet(kiAP2PacketControlACK, deviceSeq, sent.back().seq, 0));
  }
  EXPECT_TRUE(received == message);
  EXPECT_EQ(h.fsmErrors, 0);
}

TEST(iAP2Link, AcknowledgementOfUnsentPacketsIsIgnored) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  std::vector<SentPacket> first = sendAndCollect(h, Bytes(10, 1));
  ASSERT_EQ(first.size(), 1u);
  // The device claims packets up to 40 numbers ahead; the packet must still be resent.
  h.feed(LinkHarness::packet(kiAP2PacketControlACK, 0x40, static_cast<uint8_t>(first[0].seq + 40), 0));
  // Still the number just before the data packet, so the packet counts as unacknowledged.
  EXPECT_EQ(h.link()->recvAck, static_cast<uint8_t>(first[0].seq - 1));
  h.advance(h.link()->negotiatedParam.retransmitTimeout);
  std::vector<SentPacket> again = withControl(h.takeSent(), kiAP2PacketControlACK);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().seq, first[0].seq);
}

TEST(iAP2Link, SuspendSwallowsDataUntilRst) {
  LinkHarness h;
  h.connect();
  h.feed(LinkHarness::packet(kiAP2PacketControlSUS, 0x40, 0, 0));
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateSuspended);
  h.feed(deviceData(h, 0x41, {1}));
  EXPECT_TRUE(h.delivered.empty());
  h.takeSent();
  h.feed(LinkHarness::packet(kiAP2PacketControlRST, 0, 0, 0));
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateNegotiate);
  EXPECT_EQ(withControl(h.takeSent(), kiAP2PacketControlSYN).size(), 1u);
  // Data that arrives while suspended is dropped by an action in the table, not by a missing one,
  // so the error hook stays quiet.
  EXPECT_EQ(h.fsmErrors, 0);
}

TEST(iAP2Link, DetachReportsDisconnected) {
  LinkHarness h;
  h.connect();
  // The event takes effect only in a run-loop turn, which runPending supplies.
  iAP2LinkRunLoopSetEvent(h.runLoop(), kiAP2LinkRunLoopDetach);
  h.signalled = true;
  h.runPending();
  EXPECT_EQ(iAP2LinkGetState(h.link()), kLinkStateDetached);
  // Connecting reported true earlier, so the last report is the one that counts.
  EXPECT_EQ(h.connectedReports.back(), false);
}

TEST(iAP2Link, ResetSendsTheKnownRst) {
  LinkHarness h;
  h.connect();
  h.takeSent();
  iAP2LinkReset(h.link());
  std::vector<SentPacket> sent = h.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The header bytes add up to 0x172; the low byte 0x72 has the two's complement 0x8E. The length
  // is 9 because there is no payload, and so no payload checksum either.
  EXPECT_EQ(sent[0].wire, (Bytes{0xFF, 0x5A, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00, 0x8E}));
}

}  // namespace
