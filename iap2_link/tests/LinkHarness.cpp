/*
 * Stands in for the clock, the timer and the device around one accessory link. Bytes given to feed
 * pass through a packet receiver into the run loop, and the link's callbacks record what it sends,
 * delivers and reports. The platform and the FSM error hook are process-wide, so only one harness
 * may exist at a time.
 */
#include "iap2_link/tests/LinkHarness.h"

#include <cstring>

namespace {

LinkHarness* harnessOf(iAP2Link_st* link) { return static_cast<LinkHarness*>(link->context); }

uint32_t fakeNow(void* context) { return static_cast<LinkHarness*>(context)->m_now; }
// A single slot is enough, as the harness has one link whose timer list keeps one one-shot armed
// at a time.
void fakeCallAfter(void* context, iAP2Timer_st* list, uint32_t delayMs) {
  auto* harness = static_cast<LinkHarness*>(context);
  harness->m_timerArmed = true;
  harness->m_timerDue = harness->m_now + delayMs;
  harness->m_timerList = list;
}
void fakeCancel(void* context, iAP2Timer_st*) { static_cast<LinkHarness*>(context)->m_timerArmed = false; }

// Fields and bytes are copied out, so a record stays valid whatever later happens to the packet.
void onSendPacket(iAP2Link_st* link, iAP2Packet_st* packet) {
  SentPacket out;
  out.control = packet->control();
  out.seq = packet->seq();
  out.ack = packet->ack();
  out.session = packet->session();
  out.payload.assign(packet->payload(), packet->payload() + packet->payloadLen());
  out.wire.assign(packet->buffer(), packet->buffer() + packet->packetLen);
  harnessOf(link)->sent.push_back(std::move(out));
}
void onDataReady(iAP2Link_st* link, const uint8_t* data, uint32_t length, uint8_t session) {
  harnessOf(link)->delivered.emplace_back(session, std::vector<uint8_t>(data, data + length));
}
void onConnected(iAP2Link_st* link, bool connected) { harnessOf(link)->connectedReports.push_back(connected); }
void onSendDetect(iAP2Link_st* link, bool bad) {
  LinkHarness* harness = harnessOf(link);
  harness->detects.push_back(bad);
  // Detects also go into `sent`, with only the kind set, which keeps their order among the
  // packets; their wire bytes stay empty.
  SentPacket out;
  out.kind = bad ? kiAP2PacketKindDetectBad : kiAP2PacketKindDetect;
  harness->sent.push_back(out);
}
void onSignal(iAP2Link_st* link) { harnessOf(link)->signalled = true; }
void onFsmError(iAP2FSM_st*, void* argument) { ++static_cast<LinkHarness*>(argument)->fsmErrors; }

// The receiver passes ownership here and the packet goes straight on to the run loop, so it is not
// deleted in this function.
void onDevicePacket(void* context, iAP2Packet_st* packet) {
  auto* harness = static_cast<LinkHarness*>(context);
  iAP2LinkRunLoopRunOnce(harness->runLoop(), packet);
}

}  // namespace

LinkHarness::LinkHarness(uint32_t startMs, unsigned seed) : m_now(startMs) {
  // The globals, fake platform and error hook are set before the run loop is created, so anything
  // it does with them already reaches this harness.
  iAP2LinkGlobalsReset(seed);
  iAP2TimePlatform_st platform{fakeNow, fakeCallAfter, fakeCancel, this};
  iAP2TimeSetPlatform(&platform);
  iAP2FSMSetErrorCallback(onFsmError, this);
  m_block.resize(iAP2LinkRunLoopGetBufferSize() + 32);
  iAP2LinkCallbacks_st callbacks{onSendPacket, onDataReady, onConnected, onSendDetect, onSignal};
  iAP2SynParam_st proposal = iAP2LinkAccessoryProposal();
  m_runLoop = iAP2LinkRunLoopCreateAccessory(&proposal, this, &callbacks, m_block.data());
  iAP2PacketReceiverInit(&m_receiver, proposal.maxPacketSize, onDevicePacket, this);
}

LinkHarness::~LinkHarness() {
  // The run loop goes while the fake platform is still installed; the hooks are then restored
  // because they point at this object.
  iAP2PacketReceiverFree(&m_receiver);
  iAP2LinkRunLoopDelete(m_runLoop);
  iAP2TimeSetPlatform(nullptr);
  iAP2FSMSetErrorCallback(nullptr, nullptr);
}

void LinkHarness::attach() {
  iAP2LinkRunLoopSetEvent(m_runLoop, kiAP2LinkRunLoopAttach);
  signalled = true;
  runPending();
}

void LinkHarness::feed(const std::vector<uint8_t>& bytes) {
  iAP2PacketReceiverFeed(&m_receiver, bytes.data(), bytes.size());
  runPending();
}

// At least one turn always runs. Another follows if the turn raised a signal, or if data is queued
// and the turn began signalled; the guard ends a link that never settles after 1000 turns.
void LinkHarness::runPending() {
  for (int guard = 0; guard < 1000; ++guard) {
    bool wasSignalled = signalled;
    signalled = false;
    bool queued = iAP2LinkRunLoopRunOnce(m_runLoop, nullptr);
    // Queued data waiting for the window needs no further turns until something signals.
    if (!signalled && !(queued && wasSignalled)) return;
  }
}

// Timers armed while advancing fire too if they fall due by the target. From 1000, advance(1000)
// fires a timer due at 1300, then one it arms 500 ms ahead at 1800, and ends at 2000.
void LinkHarness::advance(uint32_t ms) {
  uint32_t target = m_now + ms;
  while (m_timerArmed && iAP2TimeDiff(m_timerDue, target) <= 0) {
    m_now = m_timerDue;
    // Cleared before the handler runs, since the handler may arm the next timer.
    m_timerArmed = false;
    iAP2TimeHandleExpired(m_timerList, m_now);
    runPending();
  }
  m_now = target;
  runPending();
}

std::vector<uint8_t> LinkHarness::packet(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
                                         const std::vector<uint8_t>& payload) {
  iAP2Packet_st* built = iAP2PacketCreate(nullptr, control, seq, ack, payload.data(),
                                          static_cast<uint16_t>(payload.size()), session);
  // Creation leaves the checksums unfilled, so this has to come before the bytes are copied.
  iAP2PacketFinalize(built);
  std::vector<uint8_t> bytes(built->buffer(), built->buffer() + built->packetLen);
  iAP2PacketDelete(built);
  return bytes;
}

std::vector<uint8_t> LinkHarness::synPayload(const iAP2SynParam_st& param) {
  uint8_t bytes[kiAP2SynParamMaxLen];
  size_t length = iAP2LinkWriteSynParam(&param, bytes);
  return {bytes, bytes + length};
}

iAP2SynParam_st LinkHarness::deviceParams() { return iAP2LinkAccessoryProposal(); }

void LinkHarness::connect(const iAP2SynParam_st& device) {
  attach();
  feed({std::begin(kiAP2DetectBytes), std::end(kiAP2DetectBytes)});
  // Read only after the detect bytes were fed, because they make the link send the SYN that the
  // device must acknowledge.
  uint8_t synSeq = link()->sentSeq;
  feed(packet(kiAP2PacketControlSYN | kiAP2PacketControlACK, deviceSeq, synSeq, 0, synPayload(device)));
}

std::vector<SentPacket> LinkHarness::takeSent() {
  std::vector<SentPacket> out;
  out.swap(sent);
  return out;
}
