#pragma once
// Tuning packets: the words that build, start, inspect and tune a layout, from a layout stream or
// a tuning connection.
//
// Packet: word 0 = opcode | L << 16 (bits 8-15 unused), words 1 .. L-2 the arguments, word L-1
// the checksum, the XOR of words 0 .. L-2 (so the XOR of all L words is 0). The reply is written
// over the packet: word 0 = reply length << 16, word 1 the status unless the opcode says
// otherwise, then data, then the checksum over the reply.

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::dsp {

enum TuningOpcode : uint8_t {
  OP_CALL_SET = 1,
  OP_CALL_GET = 2,
  OP_GET_OBJECT_CLASS = 4,
  OP_PIN_INFO = 5,
  OP_CREATE_WIRE = 6,
  OP_BIND_WIRE_TO_PIN = 7,
  OP_READ_WORD = 8,
  OP_WRITE_WORD = 9,
  OP_CONSTANT_3 = 10,
  OP_HEAP_REPORT = 11,
  OP_STOP_AND_RESET = 12,
  OP_CLASS_COUNT = 13,
  OP_CLASS_INFO = 14,
  OP_CREATE_MODULE = 15,
  OP_CREATE_LAYOUT = 16,
  OP_SET_MODULE_STATE = 19,
  OP_GET_MODULE_STATE = 20,
  OP_RUN_MODULE_ONCE = 21,
  OP_PUMP_LAYOUT_BY_ID = 22,
  OP_FIRST_OBJECT = 23,
  OP_NEXT_OBJECT = 24,
  OP_FIRST_PIN = 25,
  OP_NEXT_PIN = 26,
  OP_START_LAYOUT = 27,
  OP_STOP_LAYOUT = 28,
  OP_READ_VALUES = 29,
  OP_WRITE_VALUES = 30,
  OP_CONSTANT_4 = 31,
  OP_UNSUPPORTED_32 = 32,
  OP_UNSUPPORTED_33 = 33,
  OP_UNSUPPORTED_34 = 34,
  OP_UNSUPPORTED_35 = 35,
  OP_UNSUPPORTED_36 = 36,
  OP_UNSUPPORTED_40 = 40,
  OP_TARGET_INFO = 41,
  OP_UNSUPPORTED_42 = 42,
  OP_LAYOUT_LOAD_REPORT = 43,
  OP_UNSUPPORTED_44 = 44,
  OP_GET_OBJECT_CLASS_2 = 46,
  OP_ADD_MODULES_TO_LAYOUT = 47,
  OP_WRITE_WORD_2 = 48,
  OP_RUN_DEFERRED_SET = 54,
  OP_PUMP_LAYOUT_WITH_DATA = 58,
  OP_SET_VALUE_MASKED = 60,
  OP_SET_VALUES_MASKED = 61,
  OP_GET_VALUE_MASKED = 62,
  OP_FETCH_VALUES_MASKED = 63,
  OP_SET_POINTER_MEMBER = 77,
  OP_ALLOCATE_ID_TABLE = 81,
  OP_ACKNOWLEDGE_82 = 82,
  OP_GET_POINTED_OBJECT_ID = 84,
  OP_WIRE_INFO = 85,
  OP_RENAME_OBJECT = 86,
  OP_ACKNOWLEDGE_87 = 87,
  OP_ACKNOWLEDGE_90 = 90,
  OP_ACKNOWLEDGE_92 = 92,
  OP_STOP_RESET_REPORT = 93,
  OP_TARGET_INFO_2 = 94,
  OP_READ_VALUES_2 = 98,
  OP_FETCH_VALUES_MASKED_2 = 99,
  OP_WRITE_VALUES_2 = 100,
  OP_SET_VALUES_MASKED_2 = 101,
  OP_READ_WORD_2 = 102,
  OP_GET_VALUE_MASKED_2 = 103,
  OP_WRITE_WORD_3 = 104,
  OP_SET_VALUE_MASKED_2 = 105,
  OP_RESTORE_PIN_BUFFERS = 108,
  OP_RESET_ONLY = 110,
  OP_ECHO_INVERTED = 111,
  OP_PACKET_LIST = 112,
};

// Pin codes of the one input pin and the one output pin.
inline constexpr uint32_t INPUT_PIN_CODE = 1;
inline constexpr uint32_t OUTPUT_PIN_CODE = 2;

// Longest packet list of opcode 112, in words.
inline constexpr uint32_t PACKET_LIST_WORDS = 200;

constexpr uint32_t packetHeader(uint32_t opcode, uint32_t lengthWords) { return (opcode & 0xFFu) | lengthWords << 16; }
constexpr uint32_t packetOpcode(uint32_t header) { return header & 0xFFu; }
constexpr uint32_t packetLength(uint32_t header) { return header >> 16; }

// XOR of count words.
constexpr uint32_t xorWords(const uint32_t* words, uint32_t count) {
  uint32_t x = 0;
  for (uint32_t i = 0; i < count; ++i) x ^= words[i];
  return x;
}

// A packet as a tuning connection carries it: header, arguments, checksum.
inline std::vector<uint32_t> makeTuningPacket(uint32_t opcode, std::span<const uint32_t> args) {
  std::vector<uint32_t> packet;
  packet.reserve(args.size() + 2);
  packet.push_back(packetHeader(opcode, uint32_t(args.size() + 2)));
  packet.insert(packet.end(), args.begin(), args.end());
  packet.push_back(xorWords(packet.data(), uint32_t(packet.size())));
  return packet;
}
inline std::vector<uint32_t> makeTuningPacket(uint32_t opcode, std::initializer_list<uint32_t> args) {
  return makeTuningPacket(opcode, std::span<const uint32_t>(args.begin(), args.size()));
}

// Appends a packet as a layout stream stores it: header and arguments, no checksum.
inline void appendStoredPacket(std::vector<uint32_t>& stream, uint32_t opcode, std::span<const uint32_t> args) {
  stream.push_back(packetHeader(opcode, uint32_t(args.size() + 2)));
  stream.insert(stream.end(), args.begin(), args.end());
}
inline void appendStoredPacket(std::vector<uint32_t>& stream, uint32_t opcode, std::initializer_list<uint32_t> args) {
  appendStoredPacket(stream, opcode, std::span<const uint32_t>(args.begin(), args.size()));
}

}  // namespace velmora::dsp
