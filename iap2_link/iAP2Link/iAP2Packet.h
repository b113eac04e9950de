#pragma once
// iAP2 link packets: the record, its checksums and the byte-at-a-time receive parser.
//
// Wire form (big-endian): FF 5A, length (9 without payload, else 9 + n + 1), control, seq,
// ack, session, header checksum, payload, payload checksum. Both checksums are the two's
// complement of the 8-bit sum of the bytes they cover.

#include <cstddef>
#include <cstdint>

struct iAP2Link_st;

enum : uint8_t {
  kiAP2PacketControlSYN = 0x80,
  kiAP2PacketControlACK = 0x40,
  kiAP2PacketControlEAK = 0x20,
  kiAP2PacketControlRST = 0x10,
  kiAP2PacketControlSUS = 0x08,
};

constexpr uint8_t kiAP2PacketSOP1 = 0xFF;
constexpr uint8_t kiAP2PacketSOP2 = 0x5A;
constexpr uint8_t kiAP2PacketSOP2Detect = 0x55;
constexpr uint16_t kiAP2PacketHeaderLen = 9;
constexpr uint16_t kiAP2PacketMinRxBuffer = 128;
constexpr uint8_t kiAP2TimerNone = 255;
constexpr uint8_t kiAP2DetectBytes[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

enum iAP2PacketKind : uint8_t { kiAP2PacketKindNormal, kiAP2PacketKindDetect, kiAP2PacketKindDetectBad };

struct iAP2Packet_st;
typedef void (*iAP2PacketSentCB_t)(iAP2Packet_st* packet, void* context);

// One allocation: this bookkeeping followed by `bufferLen` bytes of header and payload.
struct iAP2Packet_st {
  iAP2Link_st* link;
  uint16_t packetLen;  // wire length (the length field once parsed)
  uint16_t bufferLen;  // capacity of the buffer
  uint16_t rxIndex;    // bytes stored while parsing
  uint8_t parseState;
  iAP2PacketKind kind;
  uint8_t retransmitCount;
  uint8_t timer;  // retransmission timer id, kiAP2TimerNone when none
  bool pureAck;
  bool listed;  // held in the link's sent list
  uint8_t payloadChecksum;
  uint32_t timeSent;  // link milliseconds
  iAP2PacketSentCB_t sentCB;
  void* sentContext;

  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* buffer() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t control() const { return buffer()[4]; }
  uint8_t seq() const { return buffer()[5]; }
  uint8_t ack() const { return buffer()[6]; }
  uint8_t session() const { return buffer()[7]; }
  const uint8_t* payload() const { return buffer() + kiAP2PacketHeaderLen; }
  uint16_t payloadLen() const { return packetLen > kiAP2PacketHeaderLen + 1 ? packetLen - kiAP2PacketHeaderLen - 1 : 0; }
  void setSeq(uint8_t value) { buffer()[5] = value; }
  void setAck(uint8_t value) { buffer()[6] = value; }
};

uint8_t iAP2PacketCalcChecksum(const uint8_t* data, size_t length);

// A packet for sending, header checksum 0 (checksums are filled by iAP2PacketFinalize).
// Returns nullptr when the payload does not fit a packet or memory runs out.
iAP2Packet_st* iAP2PacketCreate(iAP2Link_st* link, uint8_t control, uint8_t seq, uint8_t ack,
                                const uint8_t* payload, uint16_t payloadLen, uint8_t session);
// An empty packet for the parser with a buffer of `bufferLen` bytes.
iAP2Packet_st* iAP2PacketCreateEmpty(iAP2Link_st* link, uint16_t bufferLen);
void iAP2PacketDelete(iAP2Packet_st* packet);
// Computes both checksums over the current header and payload.
void iAP2PacketFinalize(iAP2Packet_st* packet);

// Consumes bytes into `packet` until it is complete or the bytes run out; returns the number
// of bytes consumed and sets *complete. A complete packet has its kind set.
size_t iAP2PacketParseBytes(iAP2Packet_st* packet, const uint8_t* data, size_t length, bool* complete);
void iAP2PacketResetParse(iAP2Packet_st* packet);

// Feeds a byte stream to the parser and hands every complete packet (ownership passes) on.
typedef void (*iAP2PacketReadyCB_t)(void* context, iAP2Packet_st* packet);
struct iAP2PacketReceiver_st {
  iAP2Packet_st* packet;  // under construction
  uint16_t bufferLen;
  iAP2PacketReadyCB_t ready;
  void* context;
};
// bufferLen: the larger of 128 and the proposed maxPacketSize.
bool iAP2PacketReceiverInit(iAP2PacketReceiver_st* receiver, uint16_t bufferLen, iAP2PacketReadyCB_t ready,
                            void* context);
void iAP2PacketReceiverFeed(iAP2PacketReceiver_st* receiver, const uint8_t* data, size_t length);
void iAP2PacketReceiverFree(iAP2PacketReceiver_st* receiver);
