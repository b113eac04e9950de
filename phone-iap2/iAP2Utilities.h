#pragma once
// Messages of the iAP2 control session: 40 40, 16-bit length (whole message), 16-bit id, then
// parameters of {16-bit length (with its 4 header bytes), 16-bit id, data}. A group
// parameter's data is itself a run of parameters. All numbers are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::quillwren {

struct iAP2Param {
  uint16_t id = 0;
  std::vector<uint8_t> data;
  std::vector<iAP2Param> subParams;  // filled by getControlMessageParam
};

struct iAP2Message {
  uint16_t id = 0;
  std::vector<iAP2Param> params;
};

struct iAP2ParamLookup {
  iAP2Param param;
  bool found = false;
};

namespace iAP2Utilities {

// Both return no bytes, with a log line, when the result would not fit its 16-bit length.
std::vector<uint8_t> buildMessage(const iAP2Message& message);
std::vector<uint8_t> serializeParam(const iAP2Param& param);

void appendString(const std::string& text, std::vector<uint8_t>& out);  // adds one zero byte
void appendUInt16BE(uint16_t value, std::vector<uint8_t>& out);
void appendUInt64BE(uint64_t value, std::vector<uint8_t>& out);

// Read from `offset`; 0 when the bytes run short.
uint8_t readUInt8(const std::vector<uint8_t>& data, size_t offset = 0);
uint16_t readUInt16BE(const std::vector<uint8_t>& data, size_t offset);
uint64_t readUInt64BE(const std::vector<uint8_t>& data, size_t offset);
// The data up to its zero byte (or all of it).
std::string readString(const std::vector<uint8_t>& data);

iAP2ParamLookup findParam(const std::vector<iAP2Param>& params, uint16_t id);
// Parses the parameter's data as a group into its sub-parameters.
void getControlMessageParam(iAP2Param& param);

// Reads a received message; false (with the log lines) when it is malformed.
bool parseMessage(const uint8_t* data, size_t length, iAP2Message& out);

// Names of the message ids the system handles; nullptr for others.
const char* messageName(uint16_t id);

}  // namespace iAP2Utilities
}  // namespace velmora::quillwren
