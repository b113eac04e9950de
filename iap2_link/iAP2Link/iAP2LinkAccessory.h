#pragma once
// SYN parameters: the payload of SYN and SYN+ACK packets, the accessory's proposal, and the
// checks and corrections applied to what the device offers.

#include <cstddef>
#include <cstdint>

constexpr int kiAP2MaxSessions = 10;
constexpr size_t kiAP2SynParamFixedLen = 10;

enum iAP2SessionType : uint8_t { kiAP2SessionTypeControl = 0, kiAP2SessionTypeFileTransfer = 1, kiAP2SessionTypeEA = 2 };
constexpr uint8_t kiAP2SessionTypeCount = 3;

struct iAP2SessionInfo_st {
  uint8_t id;
  uint8_t type;
  uint8_t version;
};

struct iAP2SynParam_st {
  uint8_t version;
  uint8_t maxOutstandingPackets;
  uint16_t maxPacketSize;
  uint16_t retransmitTimeout;
  uint16_t cumAckTimeout;
  uint8_t maxRetransmissions;
  uint8_t maxCumAck;
  uint8_t numSessionInfo;
  uint8_t peerMaxOutstandingPackets;
  uint16_t peerMaxPacketSize;
  iAP2SessionInfo_st sessionInfo[kiAP2MaxSessions];
};

// 1 / 5 / 2048 / 6000 / 3000 / 30 / 3 with control 1, External Accessory 3, file transfer 2.
iAP2SynParam_st iAP2LinkAccessoryProposal();
// The active set before and between negotiations.
iAP2SynParam_st iAP2LinkDefaultParams();

// Reads a SYN payload (at least 10 bytes; at most 10 sessions are read). False when short.
bool iAP2LinkParseSynParam(const uint8_t* payload, size_t length, iAP2SynParam_st* out);
// Writes the payload; returns its length (10 + 3 * sessions). `out` holds at least 40 bytes.
size_t iAP2LinkWriteSynParam(const iAP2SynParam_st* param, uint8_t* out);
constexpr size_t kiAP2SynParamMaxLen = kiAP2SynParamFixedLen + 3 * kiAP2MaxSessions;
// Logs the whole set when a value is out of range.
bool iAP2LinkValidateSynParam(const iAP2SynParam_st* param);
// Clamps values, drops bad and duplicate sessions and adds a control session when none is
// kept; returns whether everything was already in range.
bool iAP2LinkCorrectSynParam(iAP2SynParam_st* param);
