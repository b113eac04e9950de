/*
 * Builds outgoing packets and cuts the incoming byte stream into packets. iAP2PacketCreate leaves
 * the checksums at zero, so iAP2PacketFinalize has to run after the last change to the bytes and
 * before they are sent. On the receive side iAP2PacketReceiverFeed pushes bytes through
 * iAP2PacketParseBytes, whose progress lives in the packet itself, so a packet may arrive in
 * pieces of any size. A finished packet goes to the ready callback and an empty one takes its
 * place.
 */
#include "iap2_link/iAP2Link/iAP2Packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "iap2_link/iAP2Link/iAP2Log.h"

namespace {

// Parser states, one per header byte, then payload and payload checksum.
enum : uint8_t {
  // The values must stay consecutive, because the parser moves through the plain header bytes with
  // ++parseState. Up to kParseHeaderChecksum the value equals the index of the byte expected next.
  kParseSOP1 = 0,
  kParseSOP2 = 1,
  kParseLenHigh = 2,
  kParseLenLow = 3,
  kParseControl = 4,
  kParseSeq = 5,
  kParseAck = 6,
  kParseSession = 7,
  kParseHeaderChecksum = 8,
  kParsePayload = 9,
  kParsePayloadChecksum = 10,
};

// Detect and bad-detect lengths pass the size check: they are never read past the header.
constexpr uint16_t kDetectLength = 0x0200;
constexpr uint16_t kBadDetectLength = 0x0400;
// The entry at index 1 is not compared; isBadDetectHeader accepts either second start byte there.
constexpr uint8_t kBadDetectHeader[8] = {0xFF, 0x00, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};

bool isBadDetectHeader(const uint8_t* header) {
  for (int i = 0; i < 8; ++i) {
    if (i == 1) {
      if (header[1] != kiAP2PacketSOP2 && header[1] != kiAP2PacketSOP2Detect) return false;
    } else if (header[i] != kBadDetectHeader[i]) {
      return false;
    }
  }
  return true;
}

// One malloc block holds the struct and bufferLen further bytes, so the packet must be released
// with iAP2PacketDelete and not with delete. Only the struct is initialised; the buffer's contents
// are undefined until written.
iAP2Packet_st* allocatePacket(iAP2Link_st* link, uint16_t bufferLen) {
  void* memory = malloc(sizeof(iAP2Packet_st) + bufferLen);
  if (!memory) return nullptr;
  auto* packet = new (memory) iAP2Packet_st{};
  packet->link = link;
  packet->bufferLen = bufferLen;
  packet->timer = kiAP2TimerNone;
  return packet;
}

// Drops the packet under construction; a 0xFF that ends it may start the next one.
void restartWith(iAP2Packet_st* packet, uint8_t byte) {
  iAP2PacketResetParse(packet);
  if (byte == kiAP2PacketSOP1) {
    packet->buffer()[0] = byte;
    packet->rxIndex = 1;
    packet->parseState = kParseSOP2;
  }
}

}  // namespace

// The negated sum modulo 256, so that data and checksum together add up to 0: for 0xFF and 0x02
// the sum is 0x01 and the checksum 0xFF. An empty range gives 0.
uint8_t iAP2PacketCalcChecksum(const uint8_t* data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(-sum);
}

iAP2Packet_st* iAP2PacketCreate(iAP2Link_st* link, uint8_t control, uint8_t seq, uint8_t ack,
                                const uint8_t* payload, uint16_t payloadLen, uint8_t session) {
  // The largest payload is 65535 - 9 - 1 = 65525 bytes, which keeps packetLen within 16 bits.
  if (payloadLen > 0xFFFF - kiAP2PacketHeaderLen - 1 || (payloadLen > 0 && !payload)) return nullptr;
  // A payload brings its own trailing checksum byte: 2 payload bytes make a length of 9 + 2 + 1 =
  // 12, while a packet without payload is the bare 9-byte header.
  uint16_t packetLen = payloadLen ? kiAP2PacketHeaderLen + payloadLen + 1 : kiAP2PacketHeaderLen;
  iAP2Packet_st* packet = allocatePacket(link, packetLen);
  if (!packet) return nullptr;
  uint8_t* bytes = packet->buffer();
  bytes[0] = kiAP2PacketSOP1;
  bytes[1] = kiAP2PacketSOP2;
  bytes[2] = static_cast<uint8_t>(packetLen >> 8);
  bytes[3] = static_cast<uint8_t>(packetLen);
  bytes[4] = control;
  bytes[5] = seq;
  bytes[6] = ack;
  bytes[7] = session;
  bytes[8] = 0;
  if (payloadLen) {
    memcpy(bytes + kiAP2PacketHeaderLen, payload, payloadLen);
    bytes[packetLen - 1] = 0;
  }
  packet->packetLen = packetLen;
  packet->rxIndex = packetLen;
  return packet;
}

iAP2Packet_st* iAP2PacketCreateEmpty(iAP2Link_st* link, uint16_t bufferLen) {
  // Room for a full header is guaranteed, so the parser can store the first nine bytes without
  // testing the buffer size.
  return allocatePacket(link, bufferLen < kiAP2PacketHeaderLen ? kiAP2PacketHeaderLen : bufferLen);
}

void iAP2PacketDelete(iAP2Packet_st* packet) {
  if (!packet) return;
  // The struct was built by placement new in malloc memory, so its destructor is called by hand
  // before free.
  packet->~iAP2Packet_st();
  free(packet);
}

void iAP2PacketFinalize(iAP2Packet_st* packet) {
  uint8_t* bytes = packet->buffer();
  // Covers bytes 0 to 7 and not itself, so after a change of sequence or acknowledgement another
  // call renews it.
  bytes[8] = iAP2PacketCalcChecksum(bytes, 8);
  uint16_t payloadLen = packet->payloadLen();
  if (payloadLen) {
    packet->payloadChecksum = iAP2PacketCalcChecksum(bytes + kiAP2PacketHeaderLen, payloadLen);
    bytes[packet->packetLen - 1] = packet->payloadChecksum;
  }
}

void iAP2PacketResetParse(iAP2Packet_st* packet) {
  packet->parseState = kParseSOP1;
  packet->rxIndex = 0;
  packet->packetLen = 0;
  packet->kind = kiAP2PacketKindNormal;
}

// Returns the number of bytes consumed and stops right after a finished packet, so data past that
// count belongs to the next one. The state is not reset on completion: the caller must reset or
// replace the packet before parsing on.
size_t iAP2PacketParseBytes(iAP2Packet_st* packet, const uint8_t* data, size_t length, bool* complete) {
  *complete = false;
  uint8_t* bytes = packet->buffer();
  size_t used = 0;
  while (used < length) {
    uint8_t byte = data[used];
    switch (packet->parseState) {
      case kParseSOP1:
        ++used;
        if (byte == kiAP2PacketSOP1) {
          bytes[0] = byte;
          packet->rxIndex = 1;
          packet->parseState = kParseSOP2;
        }
        break;
      case kParseSOP2:
        ++used;
        if (byte == kiAP2PacketSOP2 || byte == kiAP2PacketSOP2Detect) {
          bytes[1] = byte;
          packet->rxIndex = 2;
          packet->parseState = kParseLenHigh;
        } else if (byte != kiAP2PacketSOP1) {
          // A repeated first start byte does not come here. It leaves the state as it is, since
          // the later one may be the real start.
          iAP2PacketResetParse(packet);
        }
        break;
      case kParseLenLow: {
        ++used;
        uint16_t packetLen = static_cast<uint16_t>(bytes[2] << 8 | byte);
        bool detectForm = packetLen == kDetectLength || packetLen == kBadDetectLength;
        // No packet has length 10 (a payload has at least one byte and its checksum).
        bool badLength = packetLen < kiAP2PacketHeaderLen || packetLen == kiAP2PacketHeaderLen + 1 ||
                         packetLen > packet->bufferLen;
        if (badLength && !detectForm) {
          restartWith(packet, byte);
          break;
        }
        bytes[3] = byte;
        packet->rxIndex = 4;
        packet->packetLen = packetLen;
        packet->parseState = kParseControl;
        break;
      }
      case kParseSeq:
        ++used;
        bytes[5] = byte;
        packet->rxIndex = 6;
        // A detect is complete at this byte, without a header checksum. An ordinary packet that
        // happens to have length 0x0200 differs in these two bytes and is parsed on.
        if (packet->packetLen == kDetectLength && bytes[4] == 0xEE && byte == 0x10) {
          packet->kind = kiAP2PacketKindDetect;
          packet->packetLen = sizeof kiAP2DetectBytes;
          *complete = true;
          return used;
        }
        packet->parseState = kParseAck;
        break;
      case kParseLenHigh:
      case kParseControl:
      case kParseAck:
      case kParseSession:
        ++used;
        bytes[packet->rxIndex++] = byte;
        ++packet->parseState;
        break;
      case kParseHeaderChecksum: {
        ++used;
        bytes[8] = byte;
        packet->rxIndex = 9;
        bool headerOk = iAP2PacketCalcChecksum(bytes, 8) == byte;
        if (!headerOk) {
          // Looked at only after the checksum has failed: a bad-detect is known by its fixed
          // bytes, and the ninth byte takes no part in the match.
          if (isBadDetectHeader(bytes)) {
            packet->kind = kiAP2PacketKindDetectBad;
            packet->packetLen = kiAP2PacketHeaderLen;
            *complete = true;
            return used;
          }
          restartWith(packet, byte);
        } else if (packet->packetLen == kiAP2PacketHeaderLen) {
          *complete = true;
          return used;
        } else if (packet->packetLen > packet->bufferLen) {
          // Only the two detect lengths can get this far while exceeding the buffer. The header
          // turned out to be an ordinary one, and its payload would not fit.
          restartWith(packet, byte);
        } else {
          packet->parseState = kParsePayload;
        }
        break;
      }
      case kParsePayload: {
        // Stops one short of packetLen to leave the checksum to the next state. With packetLen 12
        // and rxIndex 9, 2 bytes are wanted; if only one is at hand, rxIndex becomes 10 and the
        // next call wants 1.
        size_t wanted = static_cast<size_t>(packet->packetLen - 1) - packet->rxIndex;
        size_t take = length - used < wanted ? length - used : wanted;
        memcpy(bytes + packet->rxIndex, data + used, take);
        packet->rxIndex = static_cast<uint16_t>(packet->rxIndex + take);
        used += take;
        if (packet->rxIndex == packet->packetLen - 1) packet->parseState = kParsePayloadChecksum;
        break;
      }
      case kParsePayloadChecksum: {
        ++used;
        uint16_t payloadLen = packet->payloadLen();
        if (payloadLen == 0) {
          iAP2Log("%s:%d NULL buffer(%p) pointer or nothing to copy (len=%u)!\n", __func__, __LINE__,
                  static_cast<void*>(bytes), payloadLen);
          restartWith(packet, byte);
          break;
        }
        if (iAP2PacketCalcChecksum(bytes + kiAP2PacketHeaderLen, payloadLen) != byte) {
          restartWith(packet, byte);
          break;
        }
        bytes[packet->rxIndex++] = byte;
        packet->payloadChecksum = byte;
        *complete = true;
        return used;
      }
      default:
        // Consumes nothing, so the loop reads the same byte again as a possible start.
        iAP2PacketResetParse(packet);
        break;
    }
  }
  return used;
}

bool iAP2PacketReceiverInit(iAP2PacketReceiver_st* receiver, uint16_t bufferLen, iAP2PacketReadyCB_t ready,
                            void* context) {
  // This size also sets the longest packet that can be received, since the parser drops ordinary
  // packets whose length exceeds bufferLen.
  receiver->bufferLen = bufferLen < kiAP2PacketMinRxBuffer ? kiAP2PacketMinRxBuffer : bufferLen;
  receiver->ready = ready;
  receiver->context = context;
  receiver->packet = iAP2PacketCreateEmpty(nullptr, receiver->bufferLen);
  return receiver->packet != nullptr;
}

void iAP2PacketReceiverFeed(iAP2PacketReceiver_st* receiver, const uint8_t* data, size_t length) {
  // A null packet means that an allocation failed or the receiver was freed; the remaining bytes
  // are then dropped.
  while (length > 0 && receiver->packet) {
    bool complete = false;
    size_t used = iAP2PacketParseBytes(receiver->packet, data, length, &complete);
    data += used;
    length -= used;
    if (!complete) continue;
    iAP2Packet_st* packet = receiver->packet;
    // Replaced before the callback runs, so the receiver no longer points to the finished packet,
    // which now belongs to the callback. If this allocation fails, the finished packet is still
    // delivered and the loop then ends.
    receiver->packet = iAP2PacketCreateEmpty(nullptr, receiver->bufferLen);
    receiver->ready(receiver->context, packet);
  }
}

void iAP2PacketReceiverFree(iAP2PacketReceiver_st* receiver) {
  iAP2PacketDelete(receiver->packet);
  // With the pointer cleared, a later feed drops its bytes and a second free deletes nothing.
  receiver->packet = nullptr;
}
