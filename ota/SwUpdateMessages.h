#pragma once
// The fixed-size records of the software-update daemon's two sockets, in the device's layout:
// 32-bit little-endian integers, no framing beyond the sizes.
//
//   control socket:  install request and reply, 2072 bytes each (8-byte header, 2064-byte body)
//   progress socket: one 2400-byte record per progress report

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::quillwren::ota {

inline constexpr size_t kIpcMessageSize = 2072;
inline constexpr size_t kIpcHeaderSize = 8;
inline constexpr size_t kIpcBodySize = kIpcMessageSize - kIpcHeaderSize;
inline constexpr uint32_t kIpcMagic = 0x14052001;
inline constexpr size_t kProgressMessageSize = 2400;
inline constexpr size_t kProgressInfoOffset = 352;
inline constexpr size_t kProgressInfoSize = 2048;

enum IpcMessageType : uint32_t {
  REQ_INSTALL = 0,
  ACK = 1,
  NACK = 2,
  GET_STATUS = 3,
  POST_UPDATE = 4,
  SWUPDATE_SUBPROCESS = 5,
  REQ_INSTALL_DRYRUN = 6,
  SET_AES_KEY = 7,
  SET_UPDATE_STATE = 8,
};

enum ProgressStatus : uint32_t {
  IDLE = 0,
  START = 1,
  RUN = 2,
  SUCCESS = 3,
  FAILURE = 4,
  DOWNLOAD = 5,
  DONE = 6,
  SUBPROCESS = 7,
  PROGRESS = 8,
};

// "UNKNOWN" for values outside the tables.
const char* ipcMessageTypeName(uint32_t type);
const char* progressStatusName(uint32_t status);

// REQ_INSTALL with the magic and an all-zero body.
std::array<uint8_t, kIpcMessageSize> installRequest();

struct IpcReply {
  uint32_t type = 0;
  std::string reason;  // the body up to its first NUL (at most the whole body)
};
// `bytes` holds exactly kIpcMessageSize bytes.
IpcReply parseIpcReply(std::span<const uint8_t, kIpcMessageSize> bytes);

struct ProgressMessage {
  uint32_t status = 0;
  uint32_t steps = 0;
  uint32_t currentStep = 0;
  uint32_t stepPercent = 0;
  std::string info;  // the first info-length bytes of the info field, at most all of it
};
ProgressMessage parseProgressMessage(std::span<const uint8_t, kProgressMessageSize> bytes);

// (step% / 100 + current step) * 100 / steps in single precision, truncated and limited to
// 100; with 0 steps, 0 when nothing has started and 100 otherwise.
uint8_t overallPercent(const ProgressMessage& message);

// The part of a final report's info text between the first "ERROR : " and the first "\"}";
// to the end when that pair comes first; empty when either is missing.
std::string resultText(std::string_view info);

}  // namespace velmora::quillwren::ota
