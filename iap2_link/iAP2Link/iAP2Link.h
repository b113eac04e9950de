#pragma once
// The accessory side of the iAP2 link: detect, SYN negotiation, numbering, acknowledgement,
// retransmission and the three session queues, driven by the table of iAP2LinkFSM.
// Everything runs on the event-loop thread; bytes leave through the owner's callbacks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "iap2_link/iAP2Link/iAP2LinkAccessory.h"
#include "iap2_link/iAP2Link/iAP2ListArray.h"
#include "iap2_link/iAP2Link/iAP2Packet.h"
#include "iap2_link/iAP2Link/iAP2Time.h"
#include "iap2_link/iAP2Utility/iAP2FSM.h"

enum iAP2LinkState : uint8_t {
  kLinkStateInit = 0,
  kLinkStateDetached = 1,
  kLinkStateDetect = 2,
  kLinkStateNegotiate = 3,
  kLinkStateNegotiateDevice = 4,  // device links only: no transitions on the accessory
  kLinkStateConnected = 5,
  kLinkStateSuspended = 6,
  kLinkStateFailed = 7,
  kLinkStateCount = 8,
};

enum iAP2LinkEvent : uint8_t {
  kLinkEventInit = 0,
  kLinkEventAttach = 1,
  kLinkEventRecvSYN = 2,
  kLinkEventRecvSYNACK = 3,
  kLinkEventRecvSYNACKBadAck = 4,
  kLinkEventRecvSYNACKNewParam = 5,
  kLinkEventRecvRST = 6,
  kLinkEventWaitACKTimeout = 7,
  kLinkEventSendACKTimeout = 8,
  kLinkEventDetach = 9,
  kLinkEventRecvData = 10,
  kLinkEventRecvDuplicate = 11,
  kLinkEventRecvEAK = 12,
  kLinkEventDataToSend = 13,
  kLinkEventMaxResend = 14,
  kLinkEventRecvACK = 15,
  kLinkEventRecvACKBadParam = 16,
  kLinkEventRecvDetect = 17,
  kLinkEventRecvDetectBad = 18,
  kLinkEventUnused19 = 19,
  kLinkEventSendDetectTimeout = 20,
  kLinkEventRecvSUS = 21,
  kLinkEventCount = 22,
};

enum : uint8_t {
  kiAP2LinkTypeAccessory = 0,
  kiAP2LinkTypeDevice = 1,
};

// Request bits of the run loop.
enum : uint32_t {
  kiAP2LinkRunLoopAttach = 0x01,
  kiAP2LinkRunLoopDetach = 0x02,
  kiAP2LinkRunLoopSuspend = 0x04,
  kiAP2LinkRunLoopRetransmitExpired = 0x10,
  kiAP2LinkRunLoopCumAckExpired = 0x20,
  kiAP2LinkRunLoopDetectExpired = 0x40,
};

struct iAP2Link_st;
struct iAP2LinkRunLoop_st;

typedef void (*iAP2LinkSendPacketCB_t)(iAP2Link_st* link, iAP2Packet_st* packet);
typedef void (*iAP2LinkDataReadyCB_t)(iAP2Link_st* link, const uint8_t* data, uint32_t length, uint8_t session);
typedef void (*iAP2LinkConnectedCB_t)(iAP2Link_st* link, bool connected);
typedef void (*iAP2LinkSendDetectCB_t)(iAP2Link_st* link, bool bad);
typedef void (*iAP2LinkSignalCB_t)(iAP2Link_st* link);

struct iAP2LinkCallbacks_st {
  iAP2LinkSendPacketCB_t sendPacket;
  iAP2LinkDataReadyCB_t dataReady;
  iAP2LinkConnectedCB_t connected;
  iAP2LinkSendDetectCB_t sendDetect;
  iAP2LinkSignalCB_t signalRunLoop;
};

struct iAP2LinkCounters_st {
  uint32_t bytesSent, bytesRcvd, packetsSent, packetsRcvd;
  uint32_t synSent, synRcvd, synAckSent, synAckRcvd;
  uint32_t resends, rstSent, rstRcvd, eakSent, eakRcvd, ackSent, ackRcvd, invalidPackets;
};

// Session bytes that found their queue full, cut into packets as entries free up.
struct iAP2LinkOverflow_st {
  uint8_t session;
  std::vector<uint8_t> bytes;
  size_t offset;
};

struct iAP2Link_st {
  iAP2FSM_st fsm;
  iAP2LinkCallbacks_st callbacks;
  iAP2LinkRunLoop_st* runLoop;
  void* context;
  uint8_t type;
  uint8_t initSeq;
  uint8_t recvSeq, recvAck, sentSeq, sentAck;
  bool recvSeqValid, recvAckValid, sentSeqValid, sentAckValid;
  bool timersEnabled;
  uint8_t detectTimer, cumAckTimer;
  uint8_t synResendCount;
  uint32_t synAndSynAckRcvd, synAndSynAckSent;  // since the last detect or SYN sent
  iAP2Timer_st mainTimer;
  iAP2Packet_st* recvPck;  // the packet being handled
  iAP2ListArray_st recvList;  // out of order
  iAP2ListArray_st sentList;  // awaiting acknowledgement
  iAP2ListArray_st sessionSendList[kiAP2SessionTypeCount];
  std::deque<iAP2LinkOverflow_st> overflow[kiAP2SessionTypeCount];
  iAP2SynParam_st initParam;  // the proposal
  iAP2SynParam_st param;      // being negotiated
  iAP2SynParam_st negotiatedParam;  // active
  iAP2LinkCounters_st counters;
};

struct iAP2LinkRunLoop_st {
  iAP2LinkRunLoop_st* self;
  void* context;
  iAP2Link_st link;
  std::atomic<uint32_t> eventMask;
};

// Process-wide link state, kept in one place so that tests can reset it.
struct iAP2LinkGlobals_st {
  bool lastSeqValid;
  uint8_t lastSeq;
  void (*signalHook)(iAP2LinkRunLoop_st* runLoop, void* argument);
};
iAP2LinkGlobals_st& iAP2LinkGlobals();
// Clears the last sequence, hooks, log categories and platform timers, and seeds rand.
void iAP2LinkGlobalsReset(unsigned seed);

uint32_t iAP2LinkRunLoopGetBufferSize();
// Validates the proposal, builds the run loop and link in `buffer` (at least the buffer size
// + 32 bytes) and raises kLinkEventInit. nullptr when the proposal is invalid.
iAP2LinkRunLoop_st* iAP2LinkRunLoopCreateAccessory(const iAP2SynParam_st* proposal, void* context,
                                                   const iAP2LinkCallbacks_st* callbacks, void* buffer);
// Frees every packet, cancels the timers; the caller frees the buffer.
void iAP2LinkRunLoopDelete(iAP2LinkRunLoop_st* runLoop);
void iAP2LinkRunLoopSetEvent(iAP2LinkRunLoop_st* runLoop, uint32_t bits);
// One iteration; takes ownership of `packet`. Returns whether data remains queued.
bool iAP2LinkRunLoopRunOnce(iAP2LinkRunLoop_st* runLoop, iAP2Packet_st* packet);
void iAP2LinkRunLoopQueueSendData(iAP2LinkRunLoop_st* runLoop, const uint8_t* payload, uint32_t length,
                                  uint8_t session);

void iAP2LinkReset(iAP2Link_st* link);
// Sends and, for a first send of a packet that may need resending, keeps it in the sent list;
// any other packet is freed after sending.
void iAP2LinkSendPacket(iAP2Link_st* link, iAP2Packet_st* packet, bool isResend);
void iAP2LinkSignalRunLoop(iAP2Link_st* link);
uint8_t iAP2LinkGetState(const iAP2Link_st* link);
