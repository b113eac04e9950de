#pragma once
// The layout writer: a JSON description of wires, modules, layouts, pin bindings and value writes
// becomes the stored packet stream that the runtime's loaders run, written plain or enciphered.
//
// Description (every key but the object lists is optional):
//   "reset": true          stop and reset first, so that object ids start at 1 (the default)
//   "idTable": 64          allocate the id table for plain ids below 64 and named ids 30000-30098
//   "wires":   [{"name", "channels", "blockSize", "sampleRate": 48000, "bytesPerSample": 4,
//                "complex": false, "extra": 0, "id": named id}]
//   "modules": [{"name", "class", "inputs": [wire], "outputs": [wire], "scratch": [wire],
//                "words": [public word], "id": named id, "state": "active|bypass|mute|inactive"}]
//   "layouts": [{"name", "modules": [module], "divider": 1, "capacity": modules, "id": named id}]
//   "bindings": [{"wire", "pin": "input" | "output"}]
//   "pointers": [{"at": address, "to": address, "offset": 0}]   member at := location of to + offset
//   "values":   [{"at": address, "value": word, "mask": m}] or [{"at", "index": 0, "words": [...]}]
//   "packets":  [[opcode, argument, ...]]                         run as given, after the values
//   "start": true                                                  start the layout last
// Objects are created in the order wires, modules, layouts; a named id (30000-0xFFFFF) replaces
// the plain one at once; a divider is 1 or more. An address is "object:member" (object by name or id), with "*" after the member for a
// pointer member. A word is an integer (negative ones as two's complement), a JSON float (stored
// as float bits) or a string holding a hexadecimal ("0x...") or decimal integer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/LayoutFormat.h"

namespace velmora::dsp::tools {

struct CompiledLayout {
  std::vector<uint32_t> stream;            // stored packets
  std::map<std::string, uint32_t> ids;     // object name -> id after the load
};

// Throws std::runtime_error naming the offending entry. Given the class table the stream will be
// loaded with, the ids that follow a compound module skip those its inner modules take.
CompiledLayout CompileLayout(const nlohmann::json& description, const ClassTable* classes = nullptr);

// The enciphered form of a stream: signature, check block with the key modifier, whole blocks.
std::vector<uint32_t> EncipherLayout(const std::vector<uint32_t>& stream, std::string_view passPhrase);

// One line per stored packet ("<offset>: <opcode name> (<opcode>) <arguments>"), then a line
// with the end state; the text is the same for the plain and the enciphered form of a stream.
// key: null for a plain stream. Answers the reader's final status (0 for a whole stream).
int32_t DumpLayout(const std::vector<uint32_t>& words, const LayoutKey* key, std::string& text);

}  // namespace velmora::dsp::tools
