/*
 * Converts between the daemon's byte records and plain values. Integers are assembled byte by byte
 * at fixed offsets instead of laying a struct over the buffer, so the host's byte order, padding
 * and alignment play no part. Two further functions reduce a decoded progress record to what the
 * client passes on: one percentage for the whole installation and the error text.
 */
#include "ota/SwUpdateMessages.h"

#include <algorithm>
#include <cstring>

namespace velmora::quillwren::ota {
namespace {

// The position in the table is the enum value, so the order must follow IpcMessageType, and
// kStatusNames must follow ProgressStatus in the same way.
constexpr const char* kIpcTypeNames[] = {"REQ_INSTALL",        "ACK",         "NACK",
                                         "GET_STATUS",         "POST_UPDATE", "SWUPDATE_SUBPROCESS",
                                         "REQ_INSTALL_DRYRUN", "SET_AES_KEY", "SET_UPDATE_STATE"};
constexpr const char* kStatusNames[] = {"IDLE",     "START", "RUN",        "SUCCESS", "FAILURE",
                                        "DOWNLOAD", "DONE",  "SUBPROCESS", "PROGRESS"};
constexpr const char* kUnknown = "UNKNOWN";
constexpr std::string_view kErrorMarker = "ERROR : ";
constexpr std::string_view kErrorEnd = "\"}";

uint32_t readLe32(const uint8_t* bytes) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. The bytes 01 20 05 14 give 0x14052001.
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void writeLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <size_t N>
const char* nameIn(const char* const (&names)[N], uint32_t value) {
  return value < N ? names[value] : kUnknown;
}

}  // namespace

const char* ipcMessageTypeName(uint32_t type) { return nameIn(kIpcTypeNames, type); }
const char* progressStatusName(uint32_t status) { return nameIn(kStatusNames, status); }

std::array<uint8_t, kIpcMessageSize> installRequest() {
  std::array<uint8_t, kIpcMessageSize> request{};
  writeLe32(request.data(), kIpcMagic);
  writeLe32(request.data() + 4, REQ_INSTALL);
  return request;
}

IpcReply parseIpcReply(std::span<const uint8_t, kIpcMessageSize> bytes) {
  IpcReply reply;
  reply.type = readLe32(bytes.data() + 4);
  const char* body = reinterpret_cast<const char*>(bytes.data() + kIpcHeaderSize);
  // The length is bounded because a body that fills its whole field has no NUL to stop at.
  reply.reason.assign(body, strnlen(body, kIpcBodySize));
  return reply;
}

ProgressMessage parseProgressMessage(std::span<const uint8_t, kProgressMessageSize> bytes) {
  ProgressMessage message;
  message.status = readLe32(bytes.data() + 4);
  message.steps = readLe32(bytes.data() + 12);
  message.currentStep = readLe32(bytes.data() + 16);
  message.stepPercent = readLe32(bytes.data() + 20);
  // The length comes from the record, so it is capped: 352 + 2048 is exactly 2400, and a capped
  // copy ends at the record's last byte.
  const uint32_t infoLength = std::min<uint32_t>(readLe32(bytes.data() + 348), kProgressInfoSize);
  message.info.assign(reinterpret_cast<const char*>(bytes.data() + kProgressInfoOffset), infoLength);
  return message;
}

uint8_t overallPercent(const ProgressMessage& message) {
  if (message.steps == 0) return message.currentStep == 0 && message.stepPercent == 0 ? 0 : 100;
  // With 4 steps, current step 1 and 50 percent this is (0.5 + 1) * 100 / 4 = 37.5, returned as
  // 37. Step 4 of 4 at 100 percent gives 125 and is limited to 100.
  const float percent = (static_cast<float>(message.stepPercent) / 100.0f + static_cast<float>(message.currentStep)) *
                        100.0f / static_cast<float>(message.steps);
  // Limited before the conversion: a float beyond the integer's range has no defined value.
  return percent >= 100.0f ? 100 : static_cast<uint8_t>(percent);
}

std::string resultText(std::string_view info) {
  const size_t marker = info.find(kErrorMarker);
  // Searched from the start of the text, not from the marker, so an earlier pair is the one found.
  // For ERROR : disk full"} the result is "disk full".
  const size_t end = info.find(kErrorEnd);
  if (marker == std::string_view::npos || end == std::string_view::npos) return {};
  const size_t start = marker + kErrorMarker.size();
  if (end < marker) return std::string(info.substr(start));
  // The pair may also overlap the marker's own end; nothing lies between them then.
  return end <= start ? std::string() : std::string(info.substr(start, end - start));
}

}  // namespace velmora::quillwren::ota
