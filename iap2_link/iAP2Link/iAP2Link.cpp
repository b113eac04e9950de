/*
 * Drives the accessory end of an iAP2 link: detection, negotiation of parameters by SYN packets,
 * then numbered and acknowledged session data in both directions. iAP2LinkRunLoopRunOnce is the
 * centre: it takes the pending event bits and at most one received packet, turns them into events
 * for a table-driven state machine, and the action functions in that table do the sending.
 * Outgoing bytes go from the overflow queue to a packet queue per session type, then to the sent
 * list until the peer acknowledges them; data that arrives early waits in the receive list. An
 * expired timer sends nothing itself but sets a bit and signals for another pass. The queues and
 * sequence numbers have no lock here, so calls that touch the same link must not overlap.
 */
#include "iap2_link/iAP2Link/iAP2Link.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "iap2_link/iAP2Link/iAP2Log.h"

namespace {

// One past the last event number, so it cannot match a row of the table. Actions return it when
// they have no follow-on event to raise.
constexpr uint8_t kNoEvent = kLinkEventCount;
constexpr uint32_t kDetectIntervalMs = 1000;
// Tested with "greater than", so ten exchanges pass and the eleventh gives up.
constexpr uint32_t kMaxSynExchanges = 10;
// The header plus the one extra byte that goes with a payload. A packet longer than this therefore
// has at least one payload byte, which is how data is told from a bare acknowledgement.
constexpr uint16_t kPacketOverhead = kiAP2PacketHeaderLen + 1;
constexpr uint8_t kMaxUnackedBeforeAck = 126;
constexpr uint8_t kPeerMaxOutstandingLimit = 127;
// Must stay above kPacketOverhead, because the overhead is subtracted from the peer's packet size
// to get the payload room, and that difference has to be positive.
constexpr uint16_t kPeerMinPacketSize = 24;

iAP2Link_st* linkOf(void* context) { return static_cast<iAP2Link_st*>(context); }
// Sequence numbers wrap at 256, so order is judged by this modular difference: from 254 to 2 is 4
// steps forward, while from 2 to 254 is 252, which reads as 4 steps back.
uint8_t distance(uint8_t to, uint8_t from) { return static_cast<uint8_t>(to - from); }
// Before anything has been sent, initSeq stands in for the last number used, so the first packet
// carries initSeq + 1.
uint8_t nextSeq(const iAP2Link_st* link) {
  return static_cast<uint8_t>((link->sentSeqValid ? link->sentSeq : link->initSeq) + 1);
}

// Takes the head afresh on each turn, since removal changes it, and unlinks the packet before
// deleting it so that the list does not point at freed memory.
void freeList(iAP2ListArray_st* list) {
  while (list->head != kiAP2ListArrayNone) {
    uint8_t index = list->head;
    iAP2Packet_st* packet = list->nodes[index].item;
    iAP2ListArrayRemove(list, index);
    iAP2PacketDelete(packet);
  }
}

// Drops unsent data in both its forms: packets already cut and raw bytes still waiting for room.
void freeSessionQueues(iAP2Link_st* link) {
  for (int type = 0; type < kiAP2SessionTypeCount; ++type) {
    freeList(&link->sessionSendList[type]);
    link->overflow[type].clear();
  }
}

// Carries on from the last number sent by any link in the process, so a new connection does not
// repeat recent numbers; a random start is used when nothing has been sent yet. The cast makes 255
// continue at 0.
void newInitialSequence(iAP2Link_st* link) {
  iAP2LinkGlobals_st& globals = iAP2LinkGlobals();
  link->initSeq = globals.lastSeqValid ? static_cast<uint8_t>(globals.lastSeq + 1) : static_cast<uint8_t>(rand());
}

void setDefaultParams(iAP2Link_st* link) { link->negotiatedParam = iAP2LinkDefaultParams(); }

// Leaves initSeq alone. With sentSeqValid now false, nextSeq falls back on it.
void clearSequenceState(iAP2Link_st* link) {
  link->sentSeq = link->sentAck = link->recvSeq = link->recvAck = 0;
  link->recvSeqValid = link->recvAckValid = link->sentSeqValid = link->sentAckValid = false;
  link->synAndSynAckRcvd = link->synAndSynAckSent = 0;
  link->synResendCount = 0;
}

// Resetting the handle makes a second cancel harmless and lets startCumAckTimer arm a new timer.
void cancelTimer(iAP2Link_st* link, uint8_t* timer) {
  if (*timer == kiAP2TimerNone) return;
  iAP2TimeCancelTimer(&link->mainTimer, *timer);
  *timer = kiAP2TimerNone;
}

// A timer that is already running is left as it is, so the delay counts from the first
// unacknowledged packet and a steady stream of data cannot keep pushing the acknowledgement back.
void startCumAckTimer(iAP2Link_st* link) {
  if (link->cumAckTimer == kiAP2TimerNone) {
    link->cumAckTimer = iAP2TimeAddTimer(&link->mainTimer, kiAP2LinkTimerCumAck, link->negotiatedParam.cumAckTimeout);
  }
}

// Looks in the negotiated set, not in the proposal still under discussion. When the session is
// unknown, *type is left unchanged, so callers must test the result first.
bool sessionType(const iAP2Link_st* link, uint8_t session, uint8_t* type) {
  const iAP2SynParam_st& active = link->negotiatedParam;
  // The second bound keeps the index inside sessionInfo even if the peer's count is larger than
  // the array.
  for (int i = 0; i < active.numSessionInfo && i < kiAP2MaxSessions; ++i) {
    if (active.sessionInfo[i].id == session) {
      *type = active.sessionInfo[i].type;
      return true;
    }
  }
  return false;
}

// The device's limits bound what we send; keep them usable whatever it offered.
void takePeerLimits(iAP2SynParam_st* param, const iAP2SynParam_st& device) {
  uint8_t outstanding = device.maxOutstandingPackets;
  // A limit of zero would keep sendWindowOpen false once an acknowledgement has arrived, and no
  // data could go out.
  if (outstanding < 1) outstanding = 1;
  // Beyond 127 a modular distance can no longer be told from a step backwards.
  if (outstanding > kPeerMaxOutstandingLimit) outstanding = kPeerMaxOutstandingLimit;
  param->peerMaxOutstandingPackets = outstanding;
  param->peerMaxPacketSize = device.maxPacketSize < kPeerMinPacketSize ? kPeerMinPacketSize : device.maxPacketSize;
}

// Control packets reuse the last sent number instead of taking a new one, so they leave no gap in
// the data numbering. The acknowledgement number given here is refreshed in iAP2LinkSendPacket.
void sendControl(iAP2Link_st* link, uint8_t control, const uint8_t* payload, uint16_t length) {
  iAP2Packet_st* packet =
      iAP2PacketCreate(link, control, link->sentSeq, link->recvSeq, payload, length, 0);
  if (!packet) {
    iAP2Log("%s:%d NULL packet pointer!\n", __func__, __LINE__);
    return;
  }
  iAP2LinkSendPacket(link, packet, false);
}

void sendAck(iAP2Link_st* link) {
  ++link->counters.ackSent;
  sendControl(link, kiAP2PacketControlACK, nullptr, 0);
}

// May return null, so callers test the packet before sending it. Otherwise the packet is theirs
// until they pass it to iAP2LinkSendPacket or delete it.
iAP2Packet_st* buildSyn(iAP2Link_st* link, uint8_t control, uint8_t seq, uint8_t ack, const iAP2SynParam_st& param) {
  uint8_t payload[kiAP2SynParamMaxLen];
  size_t length = iAP2LinkWriteSynParam(&param, payload);
  return iAP2PacketCreate(link, control, seq, ack, payload, static_cast<uint16_t>(length), 0);
}

bool resendLimitReached(iAP2Link_st* link, iAP2Packet_st* packet, const char* name) {
  // The count covers resends, not the first transmission: with a maximum of 3, a packet goes out
  // up to four times in all.
  if (packet->retransmitCount < link->negotiatedParam.maxRetransmissions) return false;
  iAP2Log("%s:%d %s Resend too many times!\n", __func__, __LINE__, name);
  return true;
}

// The resend flag keeps sentSeq where it is and arms a new retransmit timer; the packet stays in
// the sent list under its old number.
void resend(iAP2Link_st* link, iAP2Packet_st* packet) {
  ++packet->retransmitCount;
  ++link->counters.resends;
  iAP2LinkSendPacket(link, packet, true);
}

// A packet is covered when the acknowledgement is at or up to one window past its number. With a
// window of 5 and ack 10, numbers 5 to 10 are covered, while 11 gives a distance of 255 and is
// not.
bool acknowledged(const iAP2Link_st* link, const iAP2Packet_st* packet, uint8_t ack) {
  // A pure ACK shares its number with the packet sent before it, so it counts as one later and is
  // covered only when the acknowledgement moves past that shared number.
  uint8_t seq = static_cast<uint8_t>(packet->seq() + (packet->pureAck ? 1 : 0));
  return distance(ack, seq) <= link->negotiatedParam.peerMaxOutstandingPackets;
}

// --- FSM actions ------------------------------------------------------------------------

uint8_t actionNone(iAP2FSM_st*, void*) { return kNoEvent; }

// Unsent data is dropped before the callback reports the loss. Packets already sent stay in the
// sent list until actionSendDetect clears it on the next attach.
uint8_t actionDetach(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  freeSessionQueues(link);
  link->callbacks.connected(link, false);
  return kNoEvent;
}

uint8_t actionFail(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  link->callbacks.connected(link, false);
  return kNoEvent;
}

uint8_t actionBadDetect(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  link->callbacks.sendDetect(link, true);
  link->callbacks.connected(link, false);
  return kNoEvent;
}

// Runs on attach and again at each detect timeout. It rearms its own timer, so detection repeats
// every 1000 ms until another event moves the link out of the detect state, and each try starts
// from a clean sequence state.
uint8_t actionSendDetect(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  cancelTimer(link, &link->detectTimer);
  freeList(&link->sentList);
  newInitialSequence(link);
  clearSequenceState(link);
  link->callbacks.sendDetect(link, false);
  link->detectTimer = iAP2TimeAddTimer(&link->mainTimer, kiAP2LinkTimerDetect, kDetectIntervalMs);
  return kNoEvent;
}

// Starts negotiation from nothing, both after detection and when the peer resets the link in any
// state from negotiation onwards.
uint8_t actionSendSYN(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  cancelTimer(link, &link->detectTimer);
  // Must come before the send: the retransmit timer for the SYN is taken from negotiatedParam, and
  // values from an earlier connection must not carry over.
  setDefaultParams(link);
  freeList(&link->sentList);
  clearSequenceState(link);
  newInitialSequence(link);
  link->param = link->initParam;
  link->sentSeqValid = true;
  // Makes initSeq the last used number, so the SYN takes the one after it. If the last number sent
  // was 40, initSeq is 41 and the SYN carries 42.
  link->sentSeq = link->initSeq;
  iAP2Packet_st* syn = buildSyn(link, kiAP2PacketControlSYN, nextSeq(link), 0, link->param);
  ++link->counters.synSent;
  uint8_t followOn = ++link->synAndSynAckSent > kMaxSynExchanges ? uint8_t{kLinkEventMaxResend} : kNoEvent;
  if (syn) iAP2LinkSendPacket(link, syn, false);
  return followOn;
}

// Builds a fresh SYN from the original proposal, undoing any values lowered during negotiation,
// and gives it the number last sent so that the peer sees a repeat and not a new packet.
uint8_t actionResendSYN(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  cancelTimer(link, &link->detectTimer);
  link->param = link->initParam;
  link->callbacks.connected(link, false);
  uint8_t seq = link->sentSeqValid ? link->sentSeq : link->initSeq;
  iAP2Packet_st* syn = buildSyn(link, kiAP2PacketControlSYN, seq, 0, link->param);
  if (!syn) return kNoEvent;
  // The count is kept on the link because each resend is a new packet whose own count would start
  // again.
  if (link->synResendCount >= link->negotiatedParam.maxRetransmissions) {
    iAP2Log("%s:%d %s Resend too many times! max=%d\n", __func__, __LINE__, "Accessory:ResendSYN",
            link->negotiatedParam.maxRetransmissions);
    // This packet is not handed to iAP2LinkSendPacket, which would have taken it over, so it has
    // to be freed here.
    iAP2PacketDelete(syn);
    return kLinkEventMaxResend;
  }
  syn->retransmitCount = ++link->synResendCount;
  ++link->counters.resends;
  iAP2LinkSendPacket(link, syn, true);
  return kNoEvent;
}

// Lowers our proposal to what both sides accept and answers with a SYN and ACK. For example, a
// retransmit timeout of 2000 against the peer's 1000 becomes 1000, and since values only go down
// here, repeated rounds settle. If the packet cannot be parsed, the answer repeats the current
// values.
uint8_t actionNegotiate(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  iAP2Packet_st* packet = link->recvPck;
  iAP2SynParam_st device{};
  if (packet && iAP2LinkParseSynParam(packet->payload(), packet->payloadLen(), &device)) {
    if (device.version < link->initParam.version) {
      iAP2Log("%s:%d Older protocol Version detected (%d->%d)\n", __func__, __LINE__, link->initParam.version,
              device.version);
    }
    iAP2LinkCorrectSynParam(&device);
    iAP2LinkCorrectSynParam(&link->param);
    iAP2SynParam_st& param = link->param;
    if (device.version < param.version) param.version = device.version;
    if (device.maxRetransmissions < param.maxRetransmissions) param.maxRetransmissions = device.maxRetransmissions;
    if (device.maxCumAck < param.maxCumAck) param.maxCumAck = device.maxCumAck;
    if (device.retransmitTimeout < param.retransmitTimeout) param.retransmitTimeout = device.retransmitTimeout;
    if (device.cumAckTimeout < param.cumAckTimeout) param.cumAckTimeout = device.cumAckTimeout;
    takePeerLimits(&param, device);
    // Sessions are not merged: the peer's list replaces ours whole.
    param.numSessionInfo = device.numSessionInfo;
    memcpy(param.sessionInfo, device.sessionInfo, sizeof param.sessionInfo);
  }
  // The answer is a copy, because version and the two receive limits are stated as we first
  // proposed them, while link->param keeps the lowered version for later rounds.
  iAP2SynParam_st answer = link->param;
  answer.version = link->initParam.version;
  answer.maxOutstandingPackets = link->initParam.maxOutstandingPackets;
  answer.maxPacketSize = link->initParam.maxPacketSize;
  iAP2Packet_st* synAck =
      buildSyn(link, kiAP2PacketControlSYN | kiAP2PacketControlACK, nextSeq(link), link->recvSeq, answer);
  ++link->counters.synAckSent;
  // The opening SYN counts as 1, so the tenth answer brings the count to 11 and asks for the move
  // to the failed state. That answer is still sent.
  uint8_t followOn = ++link->synAndSynAckSent > kMaxSynExchanges ? uint8_t{kLinkEventMaxResend} : kNoEvent;
  if (synAck) iAP2LinkSendPacket(link, synAck, false);
  return followOn;
}

// The peer has agreed, so its values are adopted whole, apart from our two receive limits, which
// describe what we can take in and are saved around the assignment.
uint8_t actionConnected(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  iAP2Packet_st* packet = link->recvPck;
  iAP2SynParam_st device{};
  if (packet && iAP2LinkParseSynParam(packet->payload(), packet->payloadLen(), &device)) {
    iAP2SynParam_st& param = link->param;
    uint8_t ourOutstanding = param.maxOutstandingPackets;
    uint16_t ourPacketSize = param.maxPacketSize;
    param = device;
    param.maxOutstandingPackets = ourOutstanding;
    param.maxPacketSize = ourPacketSize;
    // Has to follow the assignment above, which also overwrote the peer limit fields.
    takePeerLimits(&param, device);
  }
  // Set before the callback, so that data queued from inside it finds the agreed sessions and
  // packet size.
  link->negotiatedParam = link->param;
  sendAck(link);
  link->callbacks.connected(link, true);
  return kNoEvent;
}

// Sends an extended acknowledgement when packets are held beyond a gap, and a plain one otherwise.
// With recvSeq 10 and 12 and 13 held, the nearest distance is 2, so 11 is missing and the EAK
// lists 12 and 13.
uint8_t actionSendACK(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  cancelTimer(link, &link->cumAckTimer);
  iAP2ListArray_st& held = link->recvList;
  // Larger than any usable window, so an empty list cannot pass the test below.
  uint8_t nearest = 255;
  for (uint8_t i = held.head; i != kiAP2ListArrayNone; i = held.nodes[i].next) {
    uint8_t d = distance(held.nodes[i].item->seq(), link->recvSeq);
    if (d < nearest) nearest = d;
  }
  if (held.count > 0 && nearest >= 2 && nearest <= link->negotiatedParam.maxOutstandingPackets) {
    uint8_t payload[kiAP2ListArrayCapacity];
    uint16_t room = static_cast<uint16_t>(link->negotiatedParam.peerMaxPacketSize - kPacketOverhead);
    uint16_t length = 0;
    // Stops at the peer's packet size. The payload array has one slot per list node, so the list
    // itself cannot overrun it.
    for (uint8_t i = held.head; i != kiAP2ListArrayNone && length < room; i = held.nodes[i].next) {
      payload[length++] = held.nodes[i].item->seq();
    }
    ++link->counters.eakSent;
    sendControl(link, kiAP2PacketControlEAK | kiAP2PacketControlACK, payload, length);
  } else {
    sendAck(link);
  }
  return kNoEvent;
}

// The payload belongs to the packet, which is deleted after handleReadyPacket returns, so the
// receiver of dataReady must not keep the pointer.
uint8_t actionRecvData(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  iAP2Packet_st* packet = link->recvPck;
  if (!packet) return kNoEvent;
  link->counters.bytesRcvd += packet->payloadLen();
  uint8_t type = 0;
  if (sessionType(link, packet->session(), &type)) {
    link->callbacks.dataReady(link, packet->payload(), packet->payloadLen(), packet->session());
  } else {
    iAP2Log("%s:%d Invalid session(%u)!\n", __func__, __LINE__, packet->session());
  }
  // Data for an unknown session is acknowledged as well; otherwise the peer would keep resending
  // it.
  startCumAckTimer(link);
  return kNoEvent;
}

// Until a number has been sent and one acknowledged there is nothing to measure, so sending is
// allowed. After that, with a limit of 5 and recvAck 8, sentSeq 12 leaves room for one more packet
// and 13 closes the window.
bool sendWindowOpen(const iAP2Link_st* link) {
  if (!(link->sentSeqValid && link->recvAckValid)) return true;
  return distance(link->sentSeq, link->recvAck) < link->negotiatedParam.peerMaxOutstandingPackets;
}

// Takes one packet from each session type per round, so a long queue of one type cannot hold up
// the others. What is left after five rounds waits for a later pass.
uint8_t actionSendData(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    bool sent = false;
    for (int type = 0; type < kiAP2SessionTypeCount; ++type) {
      // Tested before each packet because the send below moves sentSeq and may close the window.
      if (!sendWindowOpen(link)) return kNoEvent;
      iAP2ListArray_st& queue = link->sessionSendList[type];
      if (queue.head == kiAP2ListArrayNone) continue;
      iAP2Packet_st* packet = queue.nodes[queue.head].item;
      // Unlinked before the send, which either moves the packet to the sent list or deletes it.
      iAP2ListArrayRemove(&queue, queue.head);
      // Queued packets carry number 0 until this point. Numbering them in sending order keeps the
      // sequence free of gaps across session types.
      packet->setSeq(nextSeq(link));
      iAP2LinkSendPacket(link, packet, false);
      sent = true;
    }
    if (!sent) break;
  }
  return kNoEvent;
}

// A retransmit timeout does not say which packet it was for, so the whole sent list is checked by
// age.
uint8_t actionResendData(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  iAP2ListArray_st& sent = link->sentList;
  uint32_t now = iAP2TimeGetCurTimeMs();
  int32_t timeout = link->negotiatedParam.retransmitTimeout;
  for (uint8_t i = sent.head; i != kiAP2ListArrayNone;) {
    // Saved first, since the node may be removed below.
    uint8_t next = sent.nodes[i].next;
    iAP2Packet_st* packet = sent.nodes[i].item;
    // A signed difference from the last transmission, which a resend updates. With a timeout of
    // 1000 and an age of 400, the packet is left alone and a timer is set for the remaining 600.
    int32_t age = iAP2TimeDiff(now, packet->timeSent);
    if (packet->pureAck || (link->recvAckValid && acknowledged(link, packet, link->recvAck))) {
      iAP2ListArrayRemove(&sent, i);
      iAP2PacketDelete(packet);
    } else if (age < timeout) {
      // Sent after the timer was set: its own time comes later.
      iAP2TimeAddTimer(&link->mainTimer, kiAP2LinkTimerRetransmit, static_cast<uint32_t>(timeout - age));
    } else if (resendLimitReached(link, packet, "Accessory:ResendData")) {
      // Leaves the rest of the list untouched, as this event moves the link to the failed state.
      return kLinkEventMaxResend;
    } else {
      resend(link, packet);
    }
    i = next;
  }
  return kNoEvent;
}

// An EAK lists the numbers the peer holds beyond its acknowledgement, and the gaps between them
// are resent. With ack 10 and 12 and 14 held, the furthest distance is 4, so 11 and 13 go out
// again. Numbers past 14 are not resent, because they may still be on their way.
uint8_t actionResendMissing(iAP2FSM_st*, void* context) {
  iAP2Link_st* link = linkOf(context);
  iAP2Packet_st* eak = link->recvPck;
  if (!eak) return kNoEvent;
  ++link->counters.eakRcvd;
  const uint8_t* held = eak->payload();
  uint16_t heldCount = eak->payloadLen();
  uint8_t ack = eak->ack();
  uint8_t window = link->negotiatedParam.peerMaxOutstandingPackets;
  uint8_t furthest = 0;
  for (uint16_t i = 0; i < heldCount; ++i) {
    uint8_t d = distance(held[i], ack);
    // Ignores listed numbers at or behind the acknowledgement, or further ahead than we may send.
    if (d >= 1 && d <= window && d > furthest) furthest = d;
  }
  for (uint8_t d = 1; d < furthest; ++d) {
    uint8_t seq = static_cast<uint8_t>(ack + d);
    if (memchr(held, seq, heldCount)) continue;
    iAP2ListArray_st& sent = link->sentList;
    for (uint8_t i = sent.head; i != kiAP2ListArrayNone; i = sent.nodes[i].next) {
      iAP2Packet_st* packet = sent.nodes[i].item;
      if (packet->seq() != seq) continue;
      if (packet->pureAck) {
        iAP2ListArrayRemove(&sent, i);
        iAP2PacketDelete(packet);
      } else if (resendLimitReached(link, packet, "Accessory:ResendMissing")) {
        return kLinkEventMaxResend;
      } else {
        resend(link, packet);
      }
      // Ends the search, as one number needs one resend, and avoids reading a node that may just
      // have been removed.
      break;
    }
  }
  return kNoEvent;
}

// --- the accessory's table ---------------------------------------------------------------

struct Transition {
  uint8_t state;
  uint8_t event;
  iAP2FSMAction_t action;
  uint8_t next;
};

// One row per state and event pair. The failed state is left by a detach or a reset from the peer.
// The suspended state absorbs data, acknowledgements and timeouts without acting, and is left by
// those same two events or by the resend limit.
constexpr Transition kTransitions[] = {
    {kLinkStateInit, kLinkEventInit, actionNone, kLinkStateDetached},
    {kLinkStateDetached, kLinkEventAttach, actionSendDetect, kLinkStateDetect},
    {kLinkStateDetect, kLinkEventSendDetectTimeout, actionSendDetect, kLinkStateDetect},
    {kLinkStateDetect, kLinkEventRecvDetect, actionSendSYN, kLinkStateNegotiate},
    {kLinkStateDetect, kLinkEventRecvDetectBad, actionBadDetect, kLinkStateFailed},
    {kLinkStateDetect, kLinkEventDetach, actionDetach, kLinkStateDetached},
    {kLinkStateNegotiate, kLinkEventDetach, actionDetach, kLinkStateDetached},
    {kLinkStateConnected, kLinkEventDetach, actionDetach, kLinkStateDetached},
    {kLinkStateSuspended, kLinkEventDetach, actionDetach, kLinkStateDetached},
    {kLinkStateFailed, kLinkEventDetach, actionDetach, kLinkStateDetached},
    {kLinkStateNegotiate, kLinkEventRecvSYNACK, actionConnected, kLinkStateConnected},
    {kLinkStateNegotiate, kLinkEventRecvSYNACKBadAck, actionSendACK, kLinkStateNegotiate},
    {kLinkStateNegotiate, kLinkEventRecvSYNACKNewParam, actionNegotiate, kLinkStateNegotiate},
    {kLinkStateNegotiate, kLinkEventRecvRST, actionSendSYN, kLinkStateNegotiate},
    {kLinkStateConnected, kLinkEventRecvRST, actionSendSYN, kLinkStateNegotiate},
    {kLinkStateSuspended, kLinkEventRecvRST, actionSendSYN, kLinkStateNegotiate},
    {kLinkStateFailed, kLinkEventRecvRST, actionSendSYN, kLinkStateNegotiate},
    {kLinkStateNegotiate, kLinkEventWaitACKTimeout, actionResendSYN, kLinkStateNegotiate},
    {kLinkStateNegotiate, kLinkEventMaxResend, actionNone, kLinkStateFailed},
    {kLinkStateConnected, kLinkEventWaitACKTimeout, actionResendData, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventSendACKTimeout, actionSendACK, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventRecvData, actionRecvData, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventRecvDuplicate, actionSendACK, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventRecvEAK, actionResendMissing, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventDataToSend, actionSendData, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventMaxResend, actionFail, kLinkStateFailed},
    {kLinkStateSuspended, kLinkEventMaxResend, actionFail, kLinkStateFailed},
    {kLinkStateConnected, kLinkEventRecvACK, actionNone, kLinkStateConnected},
    {kLinkStateConnected, kLinkEventRecvSUS, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventWaitACKTimeout, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventSendACKTimeout, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventRecvData, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventRecvDuplicate, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventRecvEAK, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventDataToSend, actionNone, kLinkStateSuspended},
    {kLinkStateSuspended, kLinkEventRecvACK, actionNone, kLinkStateSuspended},
};

// Spreads the sparse rows into a full grid indexed by state times event count plus event, matching
// the counts given to iAP2FSMInit. Pairs without a row keep their value-initialised entry, and a
// second row for the same pair would replace the first.
struct AccessoryTable {
  iAP2FSMEntry_st entries[int{kLinkStateCount} * int{kLinkEventCount}]{};
  AccessoryTable() {
    for (const Transition& t : kTransitions) entries[t.state * kLinkEventCount + t.event] = {t.action, t.next};
  }
};

// Built on the first call and then shared, unchanged, by all accessory links.
const iAP2FSMEntry_st* accessoryTable() {
  static const AccessoryTable table;
  return table.entries;
}

// --- receiving ---------------------------------------------------------------------------

void raise(iAP2Link_st* link, uint8_t event) { iAP2FSMHandleEvent(&link->fsm, event); }

void applyAck(iAP2Link_st* link, uint8_t ack) {
  // Drops an acknowledgement older than the last one taken: with recvAck 10, an ack of 8 gives
  // 254, whose top bit is set.
  if (link->recvAckValid && (distance(ack, link->recvAck) & 0x80)) return;
  // An acknowledgement of packets never sent is a lie or a stale value from a packet sent 128
  // or more numbers ago; taking it would wedge the send window.
  uint8_t beyondSent = distance(ack, link->sentSeq);
  // With sentSeq 20, an ack of 22 is 2 beyond and is refused, while 20 gives 0 and 18 gives 254,
  // and both pass.
  if (link->sentSeqValid && beyondSent >= 1 && beyondSent <= kPeerMaxOutstandingLimit) return;
  link->recvAck = ack;
  link->recvAckValid = true;
  ++link->counters.ackRcvd;
  bool removed = false;
  iAP2ListArray_st& sent = link->sentList;
  for (uint8_t i = sent.head; i != kiAP2ListArrayNone;) {
    uint8_t next = sent.nodes[i].next;
    iAP2Packet_st* packet = sent.nodes[i].item;
    if (acknowledged(link, packet, ack)) {
      iAP2ListArrayRemove(&sent, i);
      iAP2PacketDelete(packet);
      removed = true;
    }
    i = next;
  }
  // Freed packets may have opened the send window, so another pass is asked for to send what is
  // queued.
  if (removed) iAP2LinkSignalRunLoop(link);
}

void logInvalidPacket(iAP2Link_st* link, const iAP2Packet_st* packet) {
  ++link->counters.invalidPackets;
  iAP2LogLock();
  iAP2Log("%s:%d Received Invalid Packet (control=0x%x seq=%u sentSeq=%u recvAck=%u recvSeq=%u sentAck=%u)\n",
          __func__, __LINE__, packet->control(), packet->seq(), link->sentSeq, link->recvAck, link->recvSeq,
          link->sentAck);
  iAP2LogUnlock();
}

// Leaves out version, window and packet size: each side states its own there, so a difference is
// no reason for another round. For sessions it compares the count, not the entries.
bool sameNegotiatedValues(const iAP2SynParam_st& a, const iAP2SynParam_st& b) {
  return a.retransmitTimeout == b.retransmitTimeout && a.cumAckTimeout == b.cumAckTimeout &&
         a.maxRetransmissions == b.maxRetransmissions && a.maxCumAck == b.maxCumAck &&
         a.numSessionInfo == b.numSessionInfo;
}

// Takes the peer's number without any order check, since a SYN starts its numbering afresh.
// recvSeq is set before any event is raised because the actions put it in their replies.
void handleSyn(iAP2Link_st* link, iAP2Packet_st* packet) {
  bool withAck = packet->control() & kiAP2PacketControlACK;
  link->recvSeq = packet->seq();
  link->recvSeqValid = true;
  ++(withAck ? link->counters.synAckRcvd : link->counters.synRcvd);
  if (++link->synAndSynAckRcvd > kMaxSynExchanges) {
    raise(link, kLinkEventMaxResend);
    return;
  }
  iAP2SynParam_st device{};
  if (packet->packetLen < kiAP2PacketHeaderLen + 1 + kiAP2SynParamFixedLen ||
      !iAP2LinkParseSynParam(packet->payload(), packet->payloadLen(), &device)) {
    logInvalidPacket(link, packet);
    return;
  }
  // Values outside the accepted range are handled like a counter-proposal, so that the answer
  // offers usable ones in their place.
  if (!iAP2LinkValidateSynParam(&device)) {
    raise(link, kLinkEventRecvSYNACKNewParam);
  } else if (!withAck) {
    raise(link, kLinkEventRecvSYN);
  } else if (!sameNegotiatedValues(device, link->param)) {
    raise(link, kLinkEventRecvSYNACKNewParam);
  } else {
    // The values agree, but the link connects only if the peer acknowledges our latest SYN.
    // Otherwise an acknowledgement is sent and negotiation goes on.
    raise(link, packet->ack() == link->sentSeq ? kLinkEventRecvSYNACK : kLinkEventRecvSYNACKBadAck);
  }
}

// Sorts a packet by control bits and length and raises the matching event. recvPck is how actions
// reach the packet, and it is valid for the length of this call. The caller keeps ownership.
void handleReadyPacket(iAP2Link_st* link, iAP2Packet_st* packet) {
  link->recvPck = packet;
  uint8_t control = packet->control();
  uint16_t length = packet->packetLen;
  uint8_t state = link->fsm.currentState;
  bool connected = state == kLinkStateConnected || state == kLinkStateSuspended;
  if (control & kiAP2PacketControlSYN) {
    handleSyn(link, packet);
  } else if ((control & kiAP2PacketControlEAK) && length > kPacketOverhead) {
    // Tested ahead of plain data because an EAK also has the ACK bit and a payload, and would
    // otherwise be delivered as session bytes.
    raise(link, kLinkEventRecvEAK);
  } else if ((control & kiAP2PacketControlRST) && length == kiAP2PacketHeaderLen) {
    ++link->counters.rstRcvd;
    raise(link, kLinkEventRecvRST);
  } else if ((control & kiAP2PacketControlACK) && length > kPacketOverhead) {
    // Moved forward before the event, so that an acknowledgement sent while it is handled already
    // covers this packet.
    link->recvSeq = packet->seq();
    link->recvSeqValid = true;
    ++link->counters.packetsRcvd;
    raise(link, kLinkEventRecvData);
    // With sentAck 10 and recvSeq 13, three packets are unacknowledged. If maxCumAck is 3, the ACK
    // goes out now instead of waiting for the timer.
    uint8_t unacked = distance(link->recvSeq, link->sentAck);
    // Read again because handling the data may have changed the state.
    state = link->fsm.currentState;
    connected = state == kLinkStateConnected || state == kLinkStateSuspended;
    if (unacked >= 1 && unacked <= kMaxUnackedBeforeAck && connected && unacked >= link->negotiatedParam.maxCumAck) {
      sendAck(link);
    }
    iAP2LinkSignalRunLoop(link);
  } else if ((control & kiAP2PacketControlACK) && length == kiAP2PacketHeaderLen) {
    if (connected) {
      raise(link, kLinkEventRecvACK);
    } else {
      // A copy, so that the peer's limits can be put through the same validation without
      // disturbing our own.
      iAP2SynParam_st check = link->param;
      check.maxOutstandingPackets = check.peerMaxOutstandingPackets;
      check.maxPacketSize = check.peerMaxPacketSize;
      raise(link, iAP2LinkValidateSynParam(&check) ? kLinkEventRecvACK : kLinkEventRecvACKBadParam);
    }
    iAP2LinkSignalRunLoop(link);
  } else if ((control & kiAP2PacketControlSUS) && length == kiAP2PacketHeaderLen) {
    raise(link, kLinkEventRecvSUS);
  } else if (control != 0) {
    // A packet with no control bits at all skips this branch and is dropped without a log entry.
    logInvalidPacket(link, packet);
  }
  link->recvPck = nullptr;
}

bool isBuffered(const iAP2Link_st* link, uint8_t seq) {
  const iAP2ListArray_st& held = link->recvList;
  for (uint8_t i = held.head; i != kiAP2ListArrayNone; i = held.nodes[i].next) {
    if (held.nodes[i].item->seq() == seq) return true;
  }
  return false;
}

// Delivers buffered packets that have become next in order; drops stale ones.
void deliverBuffered(iAP2Link_st* link) {
  iAP2ListArray_st& held = link->recvList;
  // The list is in order of arrival, not of sequence, so the search starts over after each
  // delivery. With recvSeq 11 and 13 and 12 held, the first pass skips 13 and delivers 12, and the
  // second delivers 13.
  for (bool delivered = true; delivered;) {
    delivered = false;
    for (uint8_t i = held.head; i != kiAP2ListArrayNone;) {
      uint8_t next = held.nodes[i].next;
      iAP2Packet_st* packet = held.nodes[i].item;
      uint8_t d = distance(packet->seq(), link->recvSeq);
      if (d == 1) {
        iAP2ListArrayRemove(&held, i);
        handleReadyPacket(link, packet);
        iAP2PacketDelete(packet);
        delivered = true;
        break;
      }
      if (d == 0 || d > link->negotiatedParam.maxOutstandingPackets) {
        iAP2ListArrayRemove(&held, i);
        iAP2PacketDelete(packet);
      }
      i = next;
    }
  }
}

// Owns the packet: each path below either deletes it or leaves it in the receive list.
// Acknowledgements are applied first, then data is put in order before it reaches
// handleReadyPacket.
void receivePacket(iAP2Link_st* link, iAP2Packet_st* packet) {
  uint8_t control = packet->control();
  link->counters.bytesRcvd += packet->packetLen;
  // Handled before any window test, because a SYN sets the number that later packets are measured
  // against.
  if (control & kiAP2PacketControlSYN) {
    if (control & kiAP2PacketControlACK) applyAck(link, packet->ack());
    handleReadyPacket(link, packet);
    iAP2PacketDelete(packet);
    return;
  }
  // These bypass the order check. iAP2LinkReset, for one, sends its RST with number 0, which says
  // nothing about position in the stream.
  if ((control & (kiAP2PacketControlRST | kiAP2PacketControlSUS)) && !(control & kiAP2PacketControlACK)) {
    handleReadyPacket(link, packet);
    iAP2PacketDelete(packet);
    return;
  }
  if (control & kiAP2PacketControlACK) applyAck(link, packet->ack());
  // 0 is a repeat of the last packet, 1 the next in order, and 2 up to the window means something
  // before it is missing. With recvSeq 255, number 0 gives 1.
  uint8_t expected = distance(packet->seq(), link->recvSeq);
  uint8_t window = link->negotiatedParam.maxOutstandingPackets;
  bool isData = (control & kiAP2PacketControlACK) && !(control & kiAP2PacketControlEAK) &&
                packet->packetLen > kPacketOverhead;
  if (!isData) {
    // Control packets repeat the sender's last number, so 0 is normal here. A larger distance
    // shows that data sent before it has not arrived, and its acknowledgement is still useful.
    if (expected <= window) handleReadyPacket(link, packet);
    iAP2PacketDelete(packet);
    return;
  }
  // Without a known peer number, the first data packet is accepted as it comes and sets the
  // starting point.
  if (!link->recvSeqValid || expected == 1) {
    handleReadyPacket(link, packet);
    iAP2PacketDelete(packet);
    deliverBuffered(link);
  } else if (expected == 0) {
    // The peer resent this packet, perhaps because our acknowledgement was lost, so it is
    // acknowledged again without being delivered twice.
    raise(link, kLinkEventRecvDuplicate);
    iAP2PacketDelete(packet);
  } else if (expected <= window && !isBuffered(link, packet->seq()) && iAP2ListArrayAppend(&link->recvList, packet)) {
    // The list now owns the packet. When the timer fires, actionSendACK reports the gap to the
    // peer.
    startCumAckTimer(link);
  } else {
    iAP2PacketDelete(packet);
  }
}

// Runs for timers of all three kinds and leaves the real work to the next pass. Retransmit timers
// share one bit, and actionResendData works out which packets are due.
void timerExpired(iAP2Timer_st* list, uint8_t id, uint8_t type, uint32_t) {
  iAP2Link_st* link = linkOf(list->context);
  if (!link->timersEnabled) return;
  uint32_t bit = 0;
  if (type == kiAP2LinkTimerRetransmit) bit = kiAP2LinkRunLoopRetransmitExpired;
  if (type == kiAP2LinkTimerCumAck) {
    bit = kiAP2LinkRunLoopCumAckExpired;
    // Compares ids so that a late expiry cannot clear the handle of a newer timer.
    if (link->cumAckTimer == id) link->cumAckTimer = kiAP2TimerNone;
  }
  if (type == kiAP2LinkTimerDetect) {
    bit = kiAP2LinkRunLoopDetectExpired;
    if (link->detectTimer == id) link->detectTimer = kiAP2TimerNone;
  }
  if (!bit) return;
  iAP2LinkRunLoopSetEvent(link->runLoop, bit);
  iAP2LinkSignalRunLoop(link);
}

// Cuts session bytes into packets while the session's queue has room.
size_t queueChunks(iAP2Link_st* link, uint8_t type, uint8_t session, const uint8_t* data, size_t length) {
  // With room for 100 payload bytes per packet, 250 bytes become packets of 100, 100 and 50. If
  // the queue fills first, the count returned is short of the length and the caller keeps the
  // rest.
  iAP2ListArray_st& queue = link->sessionSendList[type];
  size_t chunk = link->negotiatedParam.peerMaxPacketSize - kPacketOverhead;
  size_t offset = 0;
  while (offset < length && !iAP2ListArrayFull(&queue)) {
    size_t take = length - offset < chunk ? length - offset : chunk;
    // Both numbers are placeholders: the sequence is set in actionSendData and the acknowledgement
    // in iAP2LinkSendPacket.
    iAP2Packet_st* packet = iAP2PacketCreate(link, kiAP2PacketControlACK, 0, 0, data + offset,
                                             static_cast<uint16_t>(take), session);
    if (!packet) {
      iAP2Log("%s:%d QueueSendData Ran out of Send Packets! listCount=%u payload=%p payloadLen=%u data=%p "
              "dataLen=%u session=%u\n",
              __func__, __LINE__, queue.count, static_cast<const void*>(data), static_cast<unsigned>(length),
              static_cast<const void*>(data + offset), static_cast<unsigned>(take), session);
      return length;
    }
    iAP2ListArrayAppend(&queue, packet);
    offset += take;
  }
  return offset;
}

// Moves waiting bytes into packets, oldest first. The offset records how far an entry has got, so
// a 5000-byte entry with 2000 taken resumes at byte 2000, and it is removed once it is used up.
void refillFromOverflow(iAP2Link_st* link) {
  for (uint8_t type = 0; type < kiAP2SessionTypeCount; ++type) {
    auto& waiting = link->overflow[type];
    while (!waiting.empty() && !iAP2ListArrayFull(&link->sessionSendList[type])) {
      iAP2LinkOverflow_st& front = waiting.front();
      front.offset += queueChunks(link, type, front.session, front.bytes.data() + front.offset,
                                  front.bytes.size() - front.offset);
      if (front.offset >= front.bytes.size()) waiting.pop_front();
    }
  }
}

bool anyQueued(const iAP2Link_st* link) {
  for (int type = 0; type < kiAP2SessionTypeCount; ++type) {
    if (link->sessionSendList[type].count > 0 || !link->overflow[type].empty()) return true;
  }
  return false;
}

iAP2LinkGlobals_st g_globals{};

}  // namespace

iAP2LinkGlobals_st& iAP2LinkGlobals() { return g_globals; }

// Clears the shared last number, so the next link draws its start from rand(). The seed makes that
// start repeatable.
void iAP2LinkGlobalsReset(unsigned seed) {
  g_globals = iAP2LinkGlobals_st{};
  iAP2FSMSetErrorCallback(nullptr, nullptr);
  iAP2LogResetCategories();
  iAP2TimeResetPlatformTimers();
  srand(seed);
}

uint32_t iAP2LinkRunLoopGetBufferSize() { return sizeof(iAP2LinkRunLoop_st); }

iAP2LinkRunLoop_st* iAP2LinkRunLoopCreateAccessory(const iAP2SynParam_st* proposal, void* context,
                                                   const iAP2LinkCallbacks_st* callbacks, void* buffer) {
  // Arguments are checked before the buffer is touched, so a null return leaves it unchanged.
  if (!proposal || !callbacks || !buffer || !iAP2LinkValidateSynParam(proposal)) return nullptr;
  auto address = reinterpret_cast<uintptr_t>(buffer);
  address = (address + alignof(iAP2LinkRunLoop_st) - 1) & ~(uintptr_t{alignof(iAP2LinkRunLoop_st)} - 1);
  static_assert(alignof(iAP2LinkRunLoop_st) <= 32);
  // The object lives in the caller's buffer, so that memory must outlast the run loop and remains
  // the caller's to release.
  auto* runLoop = new (reinterpret_cast<void*>(address)) iAP2LinkRunLoop_st{};
  runLoop->self = runLoop;
  runLoop->context = context;
  iAP2Link_st* link = &runLoop->link;
  link->callbacks = *callbacks;
  link->runLoop = runLoop;
  link->context = context;
  link->type = kiAP2LinkTypeAccessory;
  link->timersEnabled = true;
  link->detectTimer = link->cumAckTimer = kiAP2TimerNone;
  link->initParam = *proposal;
  link->param = *proposal;
  // The proposal is held in param, while traffic runs on the defaults until actionConnected copies
  // the agreed values over.
  setDefaultParams(link);
  iAP2ListArrayInit(&link->recvList);
  iAP2ListArrayInit(&link->sentList);
  for (auto& queue : link->sessionSendList) iAP2ListArrayInit(&queue);
  iAP2TimeInit(&link->mainTimer, timerExpired, link);
  newInitialSequence(link);
  iAP2FSMInit(&link->fsm, accessoryTable(), kLinkStateCount, kLinkEventCount, kLinkStateInit, "AccessoryFSM", link);
  // Raised last, when lists, timers and callbacks are in place, and moves the machine to the
  // detached state, ready for an attach.
  raise(link, kLinkEventInit);
  return runLoop;
}

// The lists hold plain pointers, so their packets are freed by hand before the destructor runs.
// The buffer itself is not released.
void iAP2LinkRunLoopDelete(iAP2LinkRunLoop_st* runLoop) {
  if (!runLoop) return;
  iAP2Link_st* link = &runLoop->link;
  freeList(&link->recvList);
  freeList(&link->sentList);
  freeSessionQueues(link);
  iAP2TimeCancelAll(&link->mainTimer);
  runLoop->~iAP2LinkRunLoop_st();
}

// Adds to bits not yet handled instead of replacing them. It does not wake the run loop, so
// callers signal separately.
void iAP2LinkRunLoopSetEvent(iAP2LinkRunLoop_st* runLoop, uint32_t bits) { runLoop->eventMask.fetch_or(bits); }

// One pass over pending work, and the owner of the packet passed in, even when the run loop is
// null. Attach and detach come first, then the packet, then timeouts, then sending.
bool iAP2LinkRunLoopRunOnce(iAP2LinkRunLoop_st* runLoop, iAP2Packet_st* packet) {
  if (!runLoop) {
    iAP2PacketDelete(packet);
    return false;
  }
  iAP2Link_st* link = &runLoop->link;
  // Takes all bits and clears them in one step, so a bit set during this pass is kept for the
  // next.
  uint32_t bits = runLoop->eventMask.exchange(0);
  if (bits & kiAP2LinkRunLoopAttach) {
    newInitialSequence(link);
    setDefaultParams(link);
    raise(link, kLinkEventAttach);
  }
  if (bits & kiAP2LinkRunLoopDetach) {
    raise(link, kLinkEventDetach);
    setDefaultParams(link);
    newInitialSequence(link);
  }
  if (bits & kiAP2LinkRunLoopSuspend) {
    iAP2LogCategoryMessage(kiAP2LogDebug, "%s:%d suspend link=%p(type=%d state=%d)\n", "iAP2LinkHandleSuspend",
                           __LINE__, static_cast<void*>(link), link->type, link->fsm.currentState);
    // An accessory link logs the request and stays in its state.
    if (link->type == kiAP2LinkTypeDevice) raise(link, kLinkEventRecvSUS);
  }
  if (packet) {
    packet->link = link;
    if (packet->kind == kiAP2PacketKindDetect) {
      raise(link, kLinkEventRecvDetect);
      iAP2PacketDelete(packet);
    } else if (packet->kind == kiAP2PacketKindDetectBad) {
      raise(link, kLinkEventRecvDetectBad);
      iAP2PacketDelete(packet);
    } else if (packet->packetLen > link->negotiatedParam.maxPacketSize) {
      // The limit is what we told the peer we can receive, not the peer's own limit, which governs
      // what we send. A packet of exactly that length is accepted.
      iAP2Log("Packet 0x%x has length = %d bytes > maxPacketLength (%d bytes)\n", packet->seq(), packet->packetLen,
              link->negotiatedParam.maxPacketSize);
      iAP2PacketDelete(packet);
    } else {
      receivePacket(link, packet);
    }
  }
  if (bits & kiAP2LinkRunLoopDetectExpired) raise(link, kLinkEventSendDetectTimeout);
  // Follows the packet on purpose: an acknowledgement that has just arrived removes sent packets
  // before they could be resent for nothing.
  if (bits & kiAP2LinkRunLoopRetransmitExpired) raise(link, kLinkEventWaitACKTimeout);
  if (bits & kiAP2LinkRunLoopCumAckExpired) raise(link, kLinkEventSendACKTimeout);
  // Comes before the check below so that room freed in the packet queues is filled and can be used
  // in this same pass.
  refillFromOverflow(link);
  bool queued = false;
  for (auto& queue : link->sessionSendList) queued |= queue.count > 0;
  if (queued && sendWindowOpen(link)) raise(link, kLinkEventDataToSend);
  // True tells the caller that data is still waiting, either for the window to open or for another
  // pass.
  return anyQueued(link);
}

// Queues without sending; the packets go out from a later iAP2LinkRunLoopRunOnce, which the signal
// at the end asks for.
void iAP2LinkRunLoopQueueSendData(iAP2LinkRunLoop_st* runLoop, const uint8_t* payload, uint32_t length,
                                  uint8_t session) {
  if (!runLoop) {
    iAP2Log("%s:%d NULL linkRunLoop!\n", __func__, __LINE__);
    return;
  }
  iAP2Link_st* link = &runLoop->link;
  uint8_t type = 0;
  if (!payload || length == 0) {
    iAP2Log("%s:%d NULL link(%p) or payload(%p) or no payload (len=%u)!\n", __func__, __LINE__,
            static_cast<void*>(link), static_cast<const void*>(payload), length);
  } else if (!sessionType(link, session, &type)) {
    iAP2Log("%s:%d Invalid session(%u)!\n", __func__, __LINE__, session);
  } else {
    // Bytes wait in order behind anything already waiting, so the session stream stays intact.
    size_t queued = link->overflow[type].empty() ? queueChunks(link, type, session, payload, length) : 0;
    if (queued < length) {
      // Keeps its own copy of the bytes that did not fit. If older bytes were waiting, queued is 0
      // and the whole payload goes behind them.
      link->overflow[type].push_back({session, std::vector<uint8_t>(payload + queued, payload + length), 0});
    }
  }
  iAP2LinkSignalRunLoop(link);
}

// Returns the link to its starting values and tells the peer with an RST. The owner hears of the
// loss first, before queued and unacknowledged data is dropped.
void iAP2LinkReset(iAP2Link_st* link) {
  link->callbacks.connected(link, false);
  freeList(&link->sentList);
  freeSessionQueues(link);
  clearSequenceState(link);
  link->counters = iAP2LinkCounters_st{};
  newInitialSequence(link);
  setDefaultParams(link);
  link->param = link->initParam;
  // Counted after the counters were cleared, so the reset itself shows up in the new totals.
  ++link->counters.rstSent;
  iAP2Packet_st* rst = iAP2PacketCreate(link, kiAP2PacketControlRST, 0, 0, nullptr, 0, 0);
  if (rst) iAP2LinkSendPacket(link, rst, false);
}

// Takes over the packet: on return it is either in the sent list or deleted, so callers must not
// use a new packet afterwards.
void iAP2LinkSendPacket(iAP2Link_st* link, iAP2Packet_st* packet, bool isResend) {
  if (!link || !packet) {
    iAP2Log("%s:%d Invalid link(%p) or packet(%p)\n", __func__, __LINE__, static_cast<void*>(link),
            static_cast<void*>(packet));
    if (packet && !packet->listed) iAP2PacketDelete(packet);
    return;
  }
  uint8_t control = packet->control();
  ++link->counters.packetsSent;
  link->counters.bytesSent += packet->packetLen;
  if (control & kiAP2PacketControlACK) {
    // Filled in at the last moment, so data queued long ago still carries the newest
    // acknowledgement. That makes a pending ACK timer pointless, and it is cancelled below.
    packet->setAck(link->recvSeq);
    link->sentAck = link->recvSeq;
    link->sentAckValid = true;
    cancelTimer(link, &link->cumAckTimer);
  }
  packet->timeSent = iAP2TimeGetCurTimeMs();
  // Has to follow the last change to the header and come before the packet is handed out.
  iAP2PacketFinalize(packet);
  link->callbacks.sendPacket(link, packet);
  // Only packets that are retransmitted are kept: pure ACKs and EAKs are never resent, and
  // keeping them would fill the sent list on a link that mostly receives.
  bool retransmitted = packet->payloadLen() > 0 && (control & (kiAP2PacketControlSYN | kiAP2PacketControlACK)) &&
                       !(control & kiAP2PacketControlEAK);
  // A resend must not move sentSeq. If 15 was the last number and 12 is repeated, recording 12
  // would make the next new packet reuse 13.
  if (!isResend) {
    link->sentSeqValid = true;
    link->sentSeq = packet->seq();
    // The RST from iAP2LinkReset carries number 0, which must not become the base for the next
    // initial sequence.
    if (!(control & kiAP2PacketControlRST)) {
      g_globals.lastSeq = packet->seq();
      g_globals.lastSeqValid = true;
    }
    packet->pureAck = (control & 0xF0) == kiAP2PacketControlACK && packet->packetLen == kiAP2PacketHeaderLen;
    if (retransmitted) packet->listed = iAP2ListArrayAppend(&link->sentList, packet);
  }
  if (isResend || retransmitted) {
    packet->timer = iAP2TimeAddTimer(&link->mainTimer, kiAP2LinkTimerRetransmit, link->negotiatedParam.retransmitTimeout);
  }
  // Frees control packets and rebuilt SYNs, which are not in the sent list. A listed packet lives
  // until it is acknowledged or the list is cleared.
  if (!packet->listed) iAP2PacketDelete(packet);
}

// The link's own callback takes precedence over the process-wide hook. With neither set nothing is
// woken, and the owner has to run the next pass unprompted.
void iAP2LinkSignalRunLoop(iAP2Link_st* link) {
  if (link->callbacks.signalRunLoop) {
    link->callbacks.signalRunLoop(link);
  } else if (g_globals.signalHook) {
    g_globals.signalHook(link->runLoop, nullptr);
  }
}

uint8_t iAP2LinkGetState(const iAP2Link_st* link) { return link->fsm.currentState; }
