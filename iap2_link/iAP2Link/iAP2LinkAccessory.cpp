/*
 * Builds, reads, writes and checks the SYN parameter sets that the link negotiates with. A
 * received payload goes through iAP2LinkParseSynParam, which only unpacks the bytes, so range
 * checks and session clean-up are a separate step for the caller. Validation judges a set without
 * changing it, while correction rewrites it in place; both log through the ERROR category. The
 * functions keep no state between calls, and the 16-bit fields are big-endian on the wire.
 */
#include "iap2_link/iAP2Link/iAP2LinkAccessory.h"

#include "iap2_link/iAP2Link/iAP2Log.h"

namespace {

constexpr uint8_t kMaxOutstandingLimit = 127;
constexpr uint16_t kMinPacketSize = 24;
constexpr uint16_t kMinRetransmitTimeout = 20;
constexpr uint16_t kMinCumAckTimeout = 10;
constexpr uint16_t kMaxCumAckTimeout = 32767;
constexpr uint8_t kMaxRetransmissionsLimit = 30;
constexpr uint8_t kMaxCumAckLimit = 127;

// The first byte is promoted to int before the shift, so no high bits are lost: 0x08, 0x00 gives
// 0x0800, which is 2048.
uint16_t readBE16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
void writeBE16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

// The count is tested first because it bounds the index into sessionInfo. A set with no sessions
// leaves hasControl false and fails. Repeated ids or types are not looked for here.
bool sessionsValid(const iAP2SynParam_st* param) {
  if (param->numSessionInfo > kiAP2MaxSessions) return false;
  bool hasControl = false;
  for (int i = 0; i < param->numSessionInfo; ++i) {
    const iAP2SessionInfo_st& session = param->sessionInfo[i];
    if (session.id == 0 || session.type >= kiAP2SessionTypeCount) return false;
    hasControl |= session.type == kiAP2SessionTypeControl;
  }
  return hasControl;
}

// Both bounds are inclusive, and the result is true only when the value was left alone. Callers
// spell out T because plain literal bounds are ints and would clash with the type deduced from the
// field.
template <typename T>
bool clamp(T& value, T low, T high, const char* name) {
  T old = value;
  if (value < low) value = low;
  if (value > high) value = high;
  if (old == value) return true;
  iAP2Log("Invalid SYN Params detected: %s=%d->%d\n", name, static_cast<int>(old), static_cast<int>(value));
  return false;
}

}  // namespace

iAP2SynParam_st iAP2LinkAccessoryProposal() {
  iAP2SynParam_st param{};
  param.version = 1;
  param.maxOutstandingPackets = 5;
  param.maxPacketSize = 2048;
  param.retransmitTimeout = 6000;
  param.cumAckTimeout = 3000;
  param.maxRetransmissions = 30;
  param.maxCumAck = 3;
  param.numSessionInfo = 3;
  // Entries are {id, type, version}. Ids and type values are separate numberings: id 3 has type 2
  // here, and id 2 has type 1.
  param.sessionInfo[0] = {1, kiAP2SessionTypeControl, 1};
  param.sessionInfo[1] = {3, kiAP2SessionTypeEA, 1};
  param.sessionInfo[2] = {2, kiAP2SessionTypeFileTransfer, 2};
  // The peer fields start as copies of this side's own limits; iAP2LinkWriteSynParam does not send
  // them.
  param.peerMaxOutstandingPackets = param.maxOutstandingPackets;
  param.peerMaxPacketSize = param.maxPacketSize;
  return param;
}

// A cumAckTimeout of 0 and an empty session list lie outside what iAP2LinkValidateSynParam
// accepts, so this set cannot serve as a proposal.
iAP2SynParam_st iAP2LinkDefaultParams() {
  iAP2SynParam_st param{};
  param.version = 1;
  param.maxOutstandingPackets = 1;
  param.maxRetransmissions = 30;
  param.maxCumAck = 1;
  param.maxPacketSize = 128;
  param.retransmitTimeout = 1000;
  param.cumAckTimeout = 0;
  param.peerMaxOutstandingPackets = 1;
  param.peerMaxPacketSize = 128;
  return param;
}

bool iAP2LinkParseSynParam(const uint8_t* payload, size_t length, iAP2SynParam_st* out) {
  if (!payload || length < kiAP2SynParamFixedLen) return false;
  // Filled locally first, so `out` is untouched when the function returns false, and session
  // entries past the count are zero.
  iAP2SynParam_st param{};
  param.version = payload[0];
  param.maxOutstandingPackets = payload[1];
  param.maxPacketSize = readBE16(payload + 2);
  param.retransmitTimeout = readBE16(payload + 4);
  param.cumAckTimeout = readBE16(payload + 6);
  param.maxRetransmissions = payload[8];
  param.maxCumAck = payload[9];
  // Only whole three-byte entries count: a 17-byte payload has 7 bytes after the fixed part, which
  // gives 2 sessions and ignores the odd byte.
  size_t sessions = (length - kiAP2SynParamFixedLen) / 3;
  if (sessions > kiAP2MaxSessions) sessions = kiAP2MaxSessions;
  param.numSessionInfo = static_cast<uint8_t>(sessions);
  for (size_t i = 0; i < sessions; ++i) {
    const uint8_t* entry = payload + kiAP2SynParamFixedLen + 3 * i;
    param.sessionInfo[i] = {entry[0], entry[1], entry[2]};
  }
  // The sender's limits are kept a second time as the peer's, so the offer survives if the other
  // two fields are changed later.
  param.peerMaxOutstandingPackets = param.maxOutstandingPackets;
  param.peerMaxPacketSize = param.maxPacketSize;
  *out = param;
  return true;
}

size_t iAP2LinkWriteSynParam(const iAP2SynParam_st* param, uint8_t* out) {
  out[0] = param->version;
  out[1] = param->maxOutstandingPackets;
  writeBE16(out + 2, param->maxPacketSize);
  writeBE16(out + 4, param->retransmitTimeout);
  writeBE16(out + 6, param->cumAckTimeout);
  out[8] = param->maxRetransmissions;
  out[9] = param->maxCumAck;
  // The cap keeps the reads inside sessionInfo and the output within kiAP2SynParamMaxLen, 40
  // bytes. The accessory's proposal with 3 sessions takes 19.
  int sessions = param->numSessionInfo > kiAP2MaxSessions ? kiAP2MaxSessions : param->numSessionInfo;
  for (int i = 0; i < sessions; ++i) {
    uint8_t* entry = out + kiAP2SynParamFixedLen + 3 * i;
    entry[0] = param->sessionInfo[i].id;
    entry[1] = param->sessionInfo[i].type;
    entry[2] = param->sessionInfo[i].version;
  }
  return kiAP2SynParamFixedLen + 3 * static_cast<size_t>(sessions);
}

bool iAP2LinkValidateSynParam(const iAP2SynParam_st* param) {
  bool valid = param->maxOutstandingPackets >= 1 && param->maxOutstandingPackets <= kMaxOutstandingLimit &&
               param->maxPacketSize >= kMinPacketSize && param->retransmitTimeout >= kMinRetransmitTimeout &&
               param->cumAckTimeout >= kMinCumAckTimeout && param->cumAckTimeout <= kMaxCumAckTimeout &&
               param->maxRetransmissions >= 1 && param->maxRetransmissions <= kMaxRetransmissionsLimit &&
               param->maxCumAck <= kMaxCumAckLimit && sessionsValid(param);
  if (valid) return true;
  // The test above does not tell which value failed, so the whole set is printed; the lock keeps
  // its lines together against other reports that take it.
  iAP2LogLock();
  iAP2Log("Invalid SYN Params detected:\n");
  iAP2Log("    maxOutstanding=%d maxPacketSize=%d\n", param->maxOutstandingPackets, param->maxPacketSize);
  iAP2Log("    retransmitTimeout=%d cumAckTimeout=%d\n", param->retransmitTimeout, param->cumAckTimeout);
  iAP2Log("    maxRetransmissions=%d maxCumAck=%d\n", param->maxRetransmissions, param->maxCumAck);
  iAP2Log("    numSessionInfo=%u\n", param->numSessionInfo);
  // numSessionInfo may be the very value that failed, so the loop is bounded by the array size as
  // well.
  for (int i = 0; i < param->numSessionInfo && i < kiAP2MaxSessions; ++i) {
    const iAP2SessionInfo_st& session = param->sessionInfo[i];
    iAP2Log("    session %u [id=%u type=%u ver=%u]\n", i, session.id, session.type, session.version);
  }
  iAP2LogUnlock();
  return false;
}

// Collects the acceptable sessions in `kept`, then copies them back over the start of sessionInfo.
// maxOutstandingPackets and maxPacketSize stay as offered.
bool iAP2LinkCorrectSynParam(iAP2SynParam_st* param) {
  bool inRange = true;
  // The &= operator evaluates its right side even after a false, so every one of these fields is
  // clamped; && would stop at the first bad one. A cumAckTimeout of 0 becomes 10 and turns inRange
  // false.
  inRange &= clamp<uint16_t>(param->retransmitTimeout, kMinRetransmitTimeout, 0xFFFF, "retransmitTimeout");
  inRange &= clamp<uint16_t>(param->cumAckTimeout, kMinCumAckTimeout, kMaxCumAckTimeout, "cumAckTimeout");
  inRange &= clamp<uint8_t>(param->maxRetransmissions, 1, kMaxRetransmissionsLimit, "maxRetransmissions");
  inRange &= clamp<uint8_t>(param->maxCumAck, 0, kMaxCumAckLimit, "maxCumAck");

  iAP2SessionInfo_st kept[kiAP2MaxSessions];
  int keptCount = 0;
  int offered = param->numSessionInfo > kiAP2MaxSessions ? kiAP2MaxSessions : param->numSessionInfo;
  for (int i = 0; i < offered; ++i) {
    const iAP2SessionInfo_st& session = param->sessionInfo[i];
    if (session.id == 0 || session.type >= kiAP2SessionTypeCount) {
      iAP2Log("Invalid SYN Params detected: session %u [id=%u type=%u ver=%u]\n", i, session.id, session.type,
              session.version);
      inRange = false;
      continue;
    }
    // Compared with kept sessions only, so a dropped entry blocks nothing. Of the id and type
    // pairs {1,0}, {1,2}, {3,2}, the second is dropped for repeating id 1, and the third stays
    // because type 2 was not kept before.
    bool duplicate = false;
    for (int k = 0; k < keptCount; ++k) duplicate |= kept[k].id == session.id || kept[k].type == session.type;
    if (duplicate) {
      iAP2Log("Duplicate SYN Params detected: session %u [id=%u type=%u ver=%u]\n", i, session.id, session.type,
              session.version);
      inRange = false;
      continue;
    }
    kept[keptCount++] = session;
  }
  bool hasControl = false;
  for (int k = 0; k < keptCount; ++k) hasControl |= kept[k].type == kiAP2SessionTypeControl;
  // At most one session of each type is kept, so without a control session there are at most two
  // and a slot is free.
  if (!hasControl && keptCount < kiAP2MaxSessions) {
    uint8_t id = 1;
    if (keptCount > 0) {
      // Starts after the last kept id and steps past 0 and ids in use. With ids 3 and 2 kept in
      // that order, 3 is taken and 4 is chosen; with only 255 kept, the sum wraps to 0 and 1 is
      // chosen.
      id = static_cast<uint8_t>(kept[keptCount - 1].id + 1);
      for (bool used = true; used;) {
        used = id == 0;
        for (int k = 0; k < keptCount; ++k) used |= kept[k].id == id;
        if (used) ++id;
      }
    }
    kept[keptCount++] = {id, kiAP2SessionTypeControl, 1};
    inRange = false;
  }
  param->numSessionInfo = static_cast<uint8_t>(keptCount);
  for (int k = 0; k < keptCount; ++k) param->sessionInfo[k] = kept[k];
  return inRange;
}
