/*
 * Turns iAP2 control messages into bytes and back. For sending, buildMessage joins the output of
 * serializeParam behind a six-byte header; for receiving, parseMessage checks that header and lets
 * readParams split the rest into parameters. A group stays raw bytes until getControlMessageParam
 * runs the same readParams over it, one level per call. findParam and the read functions then pick
 * out values, and answer an absent parameter or short data with zero or empty values.
 */
#include "phone-iap2/iAP2Utilities.h"

#include "common/Log.h"

namespace velmora::quillwren::iAP2Utilities {
namespace {

constexpr uint8_t kStartOfMessage = 0x40;
// Two start bytes, the 16-bit length and the 16-bit id.
constexpr size_t kMessageHeaderLen = 6;
constexpr size_t kParamHeaderLen = 4;
constexpr size_t kMaxLength = 0xFFFF;

struct MessageName {
  uint16_t id;
  const char* name;
};

constexpr MessageName kMessageNames[] = {
    {0x1D00, "StartIdentification"},
    {0x1D01, "IdentificationInformation"},
    {0x1D02, "IdentificationAccepted"},
    {0x1D03, "IdentificationRejected"},
    {0x1D05, "CancelIdentification"},
    {0xAA00, "RequestAuthenticationCertificate"},
    {0xAA01, "AuthenticationCertificate"},
    {0xAA02, "RequestAuthenticationChallengeResponse"},
    {0xAA03, "AuthenticationResponse"},
    {0xAA04, "AuthenticationFailed"},
    {0xAA05, "AuthenticationSucceeded"},
    {0xAA06, "AuthenticationSerialNumber"},
    {0xEA00, "StartExternalAccessoryProtocolSession"},
    {0xEA01, "StopExternalAccessoryProtocolSession"},
    {0xEA02, "RequestAppLaunch"},
    {0xEA03, "StatusExternalAccessoryProtocolSession"},
    {0x4154, "StartCallStateUpdates"},
    {0x4155, "CallStateUpdate"},
    {0x4156, "StopCallStateUpdates"},
    {0x4157, "StartCommunicationsUpdates"},
    {0x4158, "CommunicationsUpdate"},
    {0x4159, "StopCommunicationsUpdates"},
    {0x415B, "AcceptCall"},
    {0x415C, "EndCall"},
    {0x5000, "StartNowPlayingUpdates"},
    {0x5001, "NowPlayingUpdate"},
    {0x5002, "StopNowPlayingUpdates"},
    {0x6800, "StartHID"},
    {0x6801, "DeviceHIDReport"},
    {0x6802, "AccessoryHIDReport"},
    {0x6803, "StopHID"},
};

// Reads parameters from `offset` while a header fits. A length below 4 stops the run and
// returns false; a parameter that runs past the end stays with empty data.
bool readParams(const uint8_t* data, size_t length, size_t offset, uint16_t messageId, bool logHeaders,
                std::vector<iAP2Param>& out) {
  // The offset must not exceed the length, or the unsigned subtraction wraps; both callers check
  // the size first. One to three bytes left at the end are ignored.
  while (length - offset >= kParamHeaderLen) {
    size_t paramLength = static_cast<size_t>(data[offset] << 8 | data[offset + 1]);
    iAP2Param param;
    param.id = static_cast<uint16_t>(data[offset + 2] << 8 | data[offset + 3]);
    if (logHeaders) {
      LOGV("ControlMessage id 0x%04X param id %u len %u offs %u", messageId, param.id,
           static_cast<unsigned>(paramLength), static_cast<unsigned>(offset));
    }
    // The length counts its own header, so 4 means a parameter without data. Refusing less also
    // guarantees progress: with 0 the offset would not move.
    if (paramLength < kParamHeaderLen) return false;
    if (paramLength <= length - offset) {
      // For 00 05 00 01 07 the length is 5 and the id 1, so the data is the single byte 07.
      param.data.assign(data + offset + kParamHeaderLen, data + offset + paramLength);
      LOGV("ControlMessage param %d data extracted, size = %d", param.id, static_cast<int>(param.data.size()));
    }
    out.push_back(std::move(param));
    offset += paramLength;
    // An overlong parameter puts the offset past the end; leaving here keeps the subtraction in
    // the loop condition from wrapping.
    if (offset >= length) break;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> serializeParam(const iAP2Param& param) {
  size_t length = param.data.size() + kParamHeaderLen;
  // At most 65531 data bytes fit, since the four header bytes count too.
  if (length > kMaxLength) {
    LOGE("iAP2 parameter %u too long to send (%zu bytes)", param.id, length);
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(length);
  appendUInt16BE(static_cast<uint16_t>(length), out);
  appendUInt16BE(param.id, out);
  out.insert(out.end(), param.data.begin(), param.data.end());
  return out;
}

// Only the `data` of a parameter is written, not its `subParams`, so a group must already hold its
// sub-parameters as bytes. The two zeros keep the place of the length, known only at the end: id
// 0x5002 without parameters becomes 40 40 00 06 50 02.
std::vector<uint8_t> buildMessage(const iAP2Message& message) {
  std::vector<uint8_t> out = {kStartOfMessage, kStartOfMessage, 0, 0};
  appendUInt16BE(message.id, out);
  for (const iAP2Param& param : message.params) {
    std::vector<uint8_t> bytes = serializeParam(param);
    // A serialized parameter has at least four bytes, so an empty result means it was too long.
    // One such parameter gives up the whole message.
    if (bytes.empty() || out.size() + bytes.size() > kMaxLength) {
      LOGE("iAP2 message 0x%04X too long to send", message.id);
      return {};
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

void appendString(const std::string& text, std::vector<uint8_t>& out) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void appendUInt16BE(uint16_t value, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void appendUInt64BE(uint64_t value, std::vector<uint8_t>& out) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint8_t readUInt8(const std::vector<uint8_t>& data, size_t offset) {
  return offset < data.size() ? data[offset] : 0;
}

uint16_t readUInt16BE(const std::vector<uint8_t>& data, size_t offset) {
  // Testing the offset first keeps the subtraction from wrapping.
  if (offset >= data.size() || data.size() - offset < 2) return 0;
  return static_cast<uint16_t>(data[offset] << 8 | data[offset + 1]);
}

uint64_t readUInt64BE(const std::vector<uint8_t>& data, size_t offset) {
  if (offset >= data.size() || data.size() - offset < 8) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | data[offset + i];
  return value;
}

std::string readString(const std::vector<uint8_t>& data) {
  size_t end = 0;
  while (end < data.size() && data[end] != 0) ++end;
  return std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
}

iAP2ParamLookup findParam(const std::vector<iAP2Param>& params, uint16_t id) {
  for (const iAP2Param& param : params) {
    // The first match wins when an id is repeated. The result is a copy, and its flag tells an
    // absent parameter from one without data.
    if (param.id == id) return {param, true};
  }
  return {};
}

void getControlMessageParam(iAP2Param& param) {
  // Cleared first, so that a second call does not add the same entries again.
  param.subParams.clear();
  if (param.data.size() < kParamHeaderLen) {
    LOGD("not a control message parameter");
    return;
  }
  // A sub-parameter length below 4 only ends the group.
  readParams(param.data.data(), param.data.size(), 0, param.id, false, param.subParams);
}

bool parseMessage(const uint8_t* data, size_t length, iAP2Message& out) {
  out = {};
  if (!data || length < kMessageHeaderLen || data[0] != kStartOfMessage || data[1] != kStartOfMessage) {
    LOGD("not a control message");
    LOGD("failed to deserialize iAP2 message");
    return false;
  }
  size_t declared = static_cast<size_t>(data[2] << 8 | data[3]);
  // The buffer must hold exactly one message; a partial one or two joined together are refused.
  if (declared != length) {
    LOGE("fail: decoded len = %d, data len = %d", static_cast<int>(declared), static_cast<int>(length));
    LOGD("failed to deserialize iAP2 message");
    return false;
  }
  out.id = static_cast<uint16_t>(data[4] << 8 | data[5]);
  LOGV("ControlMessage id 0x%04X len %u data.size %d", out.id, static_cast<unsigned>(declared),
       static_cast<int>(length));
  // A message of 6 to 9 bytes has no room for a parameter header and is accepted without
  // parameters.
  if (length >= kMessageHeaderLen + kParamHeaderLen &&
      !readParams(data, length, kMessageHeaderLen, out.id, true, out.params)) {
    LOGD("failed to deserialize iAP2 message");
    // Drops the parameters read before the bad one, so a failed call leaves an empty message.
    out = {};
    return false;
  }
  return true;
}

const char* messageName(uint16_t id) {
  for (const MessageName& entry : kMessageNames) {
    if (entry.id == id) return entry.name;
  }
  return nullptr;
}

}  // namespace velmora::quillwren::iAP2Utilities
