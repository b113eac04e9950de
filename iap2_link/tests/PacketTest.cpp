/*
 * Checks the link layer's packet and negotiation code against fixed bytes and tables. Packets are
 * built, finalized and flattened by wireOf, then compared with literal wire images or fed back
 * into a receiver, whose callback records what came out. The parser table runs each input whole
 * and byte by byte, since the result must not depend on how the bytes were split. The last test
 * takes negotiation parameters through parse, validate and correct.
 */
#include <gtest/gtest.h>

#include <vector>

#include "iap2_link/iAP2Link/iAP2LinkAccessory.h"
#include "iap2_link/iAP2Link/iAP2Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Consumes the packet: it is finalized, copied out and deleted, so the caller's pointer is dead
// afterwards. Finalizing comes first because the buffer and packetLen are read as the finished
// wire form.
Bytes wireOf(iAP2Packet_st* packet) {
  iAP2PacketFinalize(packet);
  Bytes bytes(packet->buffer(), packet->buffer() + packet->packetLen);
  iAP2PacketDelete(packet);
  return bytes;
}

TEST(iAP2Packet, SynOfTheProposalHasTheKnownBytes) {
  iAP2SynParam_st proposal = iAP2LinkAccessoryProposal();
  uint8_t payload[kiAP2SynParamMaxLen];
  size_t length = iAP2LinkWriteSynParam(&proposal, payload);
  Bytes syn = wireOf(iAP2PacketCreate(nullptr, kiAP2PacketControlSYN, 0x2B, 0, payload, length, 0));
  // Ten fixed bytes, then three bytes for each of three sessions, 19 in all. With the 9-byte
  // header and the trailing payload checksum the packet is 29 bytes, the 0x1D in its length field.
  const Bytes expectedPayload = {0x01, 0x05, 0x08, 0x00, 0x17, 0x70, 0x0B, 0xB8, 0x1E, 0x03,
                                 0x01, 0x00, 0x01, 0x03, 0x02, 0x01, 0x02, 0x01, 0x02};
  ASSERT_EQ(syn.size(), 29u);
  EXPECT_EQ(Bytes(syn.begin(), syn.begin() + 8), (Bytes{0xFF, 0x5A, 0x00, 0x1D, 0x80, 0x2B, 0x00, 0x00}));
  EXPECT_EQ(iAP2PacketCalcChecksum(syn.data(), 9), 0);  // bytes 0-8 sum to 0
  EXPECT_EQ(Bytes(syn.begin() + 9, syn.end() - 1), expectedPayload);
  // The payload bytes add up to 390, which is 0x86 in eight bits; 0x100 - 0x86 = 0x7A brings the
  // sum to zero.
  EXPECT_EQ(syn.back(), 0x7A);
}

TEST(iAP2Packet, RstHasTheKnownBytes) {
  // Without a payload there is no payload checksum either, so the packet is the bare 9-byte
  // header. Its first eight bytes sum to 0x72 in eight bits, hence the final 0x8E.
  EXPECT_EQ(wireOf(iAP2PacketCreate(nullptr, kiAP2PacketControlRST, 0, 0, nullptr, 0, 0)),
            (Bytes{0xFF, 0x5A, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00, 0x8E}));
}

struct Parsed {
  iAP2PacketKind kind;
  uint16_t length;
  uint8_t seq;
};

// Receiver callback; the context is the test's result vector. The packet belongs to the callback,
// so the fields are copied out before it is deleted.
void collect(void* context, iAP2Packet_st* packet) {
  static_cast<std::vector<Parsed>*>(context)->push_back({packet->kind, packet->packetLen, packet->seq()});
  iAP2PacketDelete(packet);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kRst = {0xFF, 0x5A, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00, 0x8E};
Bytes dataPacket(uint8_t seq, size_t payloadLength) {
  Bytes payload(payloadLength);
  // The value wraps every 256 bytes, so 0xFF recurs at 0, 256, 512 and so on. It is followed by
  // 0xFE within the payload, so a start byte turns up there but never a full FF 5A or FF 55 pair.
  for (size_t i = 0; i < payloadLength; ++i) payload[i] = static_cast<uint8_t>(0xFF - i);  // many 0xFF bytes
  return wireOf(iAP2PacketCreate(nullptr, kiAP2PacketControlACK, seq, 0, payload.data(), payloadLength, 1));
}

TEST(iAP2Packet, ParserCases) {
  Bytes badPayloadChecksum = dataPacket(3, 20);
  badPayloadChecksum.back() ^= 1;
  Bytes badHeaderChecksum = kRst;
  badHeaderChecksum[8] ^= 1;
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Parsed> expected;
  };
  // A data packet is its payload plus 10 bytes, so 2000 gives 2010 and 2038 just fills the
  // 2048-byte limit; one more yields nothing. In the over-length case 0x0801 declares 2049. For
  // the detect inputs the expected seq is simply the byte at offset 5, where a normal header keeps
  // its sequence number.
  const std::vector<Case> cases = {
      {"rst", kRst, {{kiAP2PacketKindNormal, 9, 0}}},
      {"data", dataPacket(7, 100), {{kiAP2PacketKindNormal, 110, 7}}},
      {"garbage before", concat({{0x00, 0x5A, 0x13, 0xFF, 0x00}, kRst}), {{kiAP2PacketKindNormal, 9, 0}}},
      {"second FF keeps waiting", concat({{0xFF}, kRst}), {{kiAP2PacketKindNormal, 9, 0}}},
      {"length 8 resyncs", concat({{0xFF, 0x5A, 0x00, 0x08, 0x10, 0x00}, kRst}), {{kiAP2PacketKindNormal, 9, 0}}},
      {"length 10 resyncs", concat({{0xFF, 0x5A, 0x00, 0x0A, 0x40, 0x01, 0x00, 0x00, 0x6C, 0x00}, kRst}),
       {{kiAP2PacketKindNormal, 9, 0}}},
      {"length over the buffer", concat({{0xFF, 0x5A, 0x08, 0x01, 0x40, 0x01, 0x00, 0x01}, kRst}),
       {{kiAP2PacketKindNormal, 9, 0}}},
      {"header checksum", concat({badHeaderChecksum, kRst}), {{kiAP2PacketKindNormal, 9, 0}}},
      {"payload checksum", concat({badPayloadChecksum, kRst}), {{kiAP2PacketKindNormal, 9, 0}}},
      {"detect", {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, {{kiAP2PacketKindDetect, 6, 0x10}}},
      {"bad detect", {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08, 0x00}, {{kiAP2PacketKindDetectBad, 9, 0x04}}},
      {"two in a row", concat({dataPacket(1, 1), dataPacket(2, 2000)}),
       {{kiAP2PacketKindNormal, 11, 1}, {kiAP2PacketKindNormal, 2010, 2}}},
      {"largest packet", dataPacket(9, 2048 - 10), {{kiAP2PacketKindNormal, 2048, 9}}},
      {"one byte too large", dataPacket(9, 2048 - 9), {}},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " byte by byte" : " whole"));
      std::vector<Parsed> parsed;
      // A new receiver for each pass, so no half-read packet carries over from the previous input.
      iAP2PacketReceiver_st receiver{};
      ASSERT_TRUE(iAP2PacketReceiverInit(&receiver, 2048, collect, &parsed));
      if (byteByByte) {
        for (uint8_t byte : c.input) iAP2PacketReceiverFeed(&receiver, &byte, 1);
      } else {
        iAP2PacketReceiverFeed(&receiver, c.input.data(), c.input.size());
      }
      // Freed before the checks, because a failing ASSERT leaves the test at once. The size
      // assertion in turn guards the indexing below it.
      iAP2PacketReceiverFree(&receiver);
      ASSERT_EQ(parsed.size(), c.expected.size());
      for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].kind, c.expected[i].kind);
        EXPECT_EQ(parsed[i].length, c.expected[i].length);
        EXPECT_EQ(parsed[i].seq, c.expected[i].seq);
      }
    }
  }
}

TEST(iAP2SynParam, ParseValidateCorrect) {
  iAP2SynParam_st proposal = iAP2LinkAccessoryProposal();
  EXPECT_TRUE(iAP2LinkValidateSynParam(&proposal));
  iAP2SynParam_st corrected = proposal;
  EXPECT_TRUE(iAP2LinkCorrectSynParam(&corrected));
  EXPECT_EQ(corrected.numSessionInfo, 3);

  // Out-of-range values are clamped; bad and duplicate sessions dropped; a control session added.
  const uint8_t device[] = {1, 5, 0x00, 0x10, 0x00, 0x05, 0x90, 0x00, 0, 200,
                            0, 2, 1,   // id 0: dropped
                            4, 7, 1,   // type 7: dropped
                            5, 2, 1,   // kept
                            5, 1, 1,   // same id: dropped
                            6, 2, 1,   // same type: dropped
                            9, 1, 1};  // kept
  iAP2SynParam_st param{};
  ASSERT_TRUE(iAP2LinkParseSynParam(device, sizeof device, &param));
  // Parsing keeps all six sessions as offered; dropping the bad ones is left to the correction
  // step.
  EXPECT_EQ(param.numSessionInfo, 6);
  EXPECT_FALSE(iAP2LinkValidateSynParam(&param));
  // False reports that something had to be changed, not that correction failed; an already valid
  // proposal returns true above.
  EXPECT_FALSE(iAP2LinkCorrectSynParam(&param));
  EXPECT_EQ(param.retransmitTimeout, 20);
  EXPECT_EQ(param.cumAckTimeout, 32767);
  EXPECT_EQ(param.maxRetransmissions, 1);
  EXPECT_EQ(param.maxCumAck, 127);
  ASSERT_EQ(param.numSessionInfo, 3);
  EXPECT_EQ(param.sessionInfo[0].id, 5);
  EXPECT_EQ(param.sessionInfo[1].id, 9);
  // The added control session goes last and takes the id after 9. With no sessions to follow, the
  // next case gets id 1.
  EXPECT_EQ(param.sessionInfo[2].id, 10);
  EXPECT_EQ(param.sessionInfo[2].type, kiAP2SessionTypeControl);

  // No sessions at all: control session 1. More than ten offered: ten read.
  const uint8_t bare[] = {1, 5, 0x08, 0x00, 0x17, 0x70, 0x0B, 0xB8, 30, 3};
  // param still holds three sessions from the case above, so the count of 1 also shows that
  // parsing starts the list afresh.
  ASSERT_TRUE(iAP2LinkParseSynParam(bare, sizeof bare, &param));
  iAP2LinkCorrectSynParam(&param);
  ASSERT_EQ(param.numSessionInfo, 1);
  EXPECT_EQ(param.sessionInfo[0].id, 1);
  // The twelve triples past the fixed part are zero-filled. Parsing still counts ten of them, as
  // it does not judge ids.
  uint8_t many[10 + 3 * 12] = {1, 5, 0x08, 0x00, 0x17, 0x70, 0x0B, 0xB8, 30, 3};
  ASSERT_TRUE(iAP2LinkParseSynParam(many, sizeof many, &param));
  EXPECT_EQ(param.numSessionInfo, 10);
  // Nine bytes cannot hold the ten-byte fixed part, so parsing refuses them.
  EXPECT_FALSE(iAP2LinkParseSynParam(bare, 9, &param));
}

}  // namespace
