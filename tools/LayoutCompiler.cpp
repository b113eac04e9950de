/*
 * Turns a JSON description of a signal layout into the stored command packets that build it,
 * enciphers such a stream under a pass phrase, and prints a stream back as text. The compiler
 * walks the description's lists in a fixed order and appends packets to one stream. It counts
 * object ids in step with the creation packets it emits, so later entries can refer to earlier
 * objects by name. Bad input ends the compile with an exception and no partial result, while the
 * dump reports trouble through its status code and keeps the text written so far. The enciphering
 * step computes its filler from the stream itself, not from a random source.
 */
#include "tools/LayoutCompiler.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"

namespace velmora::dsp::tools {

namespace {

using nlohmann::json;

// Declared noreturn so that functions with a result can end in a call to it without a dummy
// return.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A description word: integer, float (as its bits) or a string with an integer.
uint32_t toWord(const json& value, const std::string& where) {
  // Unsigned values must be tested first, because nlohmann counts them as integers too. Read as
  // int64_t, 18446744073709551615 would wrap to -1 and pass the range check of the signed branch.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > UINT32_MAX) fail(where + ": " + value.dump() + " does not fit 32 bits");
    return uint32_t(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    // Negative numbers keep their two's complement bits, so -1 becomes 0xFFFFFFFF. The upper bound
    // matters because JSON built in code can hold a positive number as signed.
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) fail(where + ": " + value.dump() + " does not fit 32 bits");
    return uint32_t(v);
  }
  // The decimal point decides the meaning: 1.0 becomes 0x3F800000, but 1 becomes 0x00000001.
  if (value.is_number_float()) return std::bit_cast<uint32_t>(value.get<float>());
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    uint64_t v = 0;
    try {
      // Base 0 lets the prefix choose the radix: "0x10" is 16, "10" is 10 and "010" is octal 8.
      v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    // Comparing with the text's length rejects trailing characters: "12ab" uses 2 of 4. Empty text
    // makes stoull throw and arrives here with used at 0.
    if (used == 0 || used != text.size() || v > UINT32_MAX) fail(where + ": '" + text + "' is not a 32-bit word");
    return uint32_t(v);
  }
  fail(where + ": " + value.dump() + " is not a word");
}

// The fallback covers only an absent key. A key that is present but holds null or another non-word
// still fails.
uint32_t wordOr(const json& entry, const char* key, uint32_t fallback, const std::string& where) {
  return entry.contains(key) ? toWord(entry.at(key), where + "." + key) : fallback;
}

std::string nameOf(const json& entry, const std::string& where) {
  if (!entry.contains("name") || !entry.at("name").is_string()) fail(where + ": needs a \"name\"");
  return entry.at("name").get<std::string>();
}

// An object id as value addresses and the runtime take it: at most 20 bits.
uint32_t checkedId(uint32_t id, const std::string& where) {
  if (id > MAX_OBJECT_ID) fail(where + ": id " + std::to_string(id) + " is above 0xFFFFF");
  return id;
}

// The text of an entry's key for error messages, whatever its type.
std::string contextOf(const json& entry, const char* key) {
  // Callers build their error context before the entry is checked, so a non-object or a missing
  // key gives "?" here and is left to the code that reads the key.
  if (!entry.is_object() || !entry.contains(key)) return "?";
  const json& value = entry.at(key);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

const json& listOf(const json& description, const char* key) {
  // Static, because the function returns a reference that has to outlive the call.
  static const json empty = json::array();
  if (!description.contains(key)) return empty;
  const json& list = description.at(key);
  if (!list.is_array()) fail(std::string("\"") + key + "\" must be a list");
  return list;
}

// Good for one compile: run() moves the result out and the id count is not reset. The description
// is held by reference and must outlive the object.
class Compiler {
 public:
  Compiler(const json& description, const ClassTable* classes) : m_description(description), m_classes(classes) {
    if (!description.is_object()) fail("the description must be a JSON object");
  }

  CompiledLayout run() {
    if (m_description.value("reset", true)) emit(OP_STOP_AND_RESET, {});
    if (m_description.contains("idTable")) emit(OP_ALLOCATE_ID_TABLE, {toWord(m_description["idTable"], "idTable")});
    // Names resolve only against objects already created, so wires come before the modules that
    // use them, and modules before the layouts that list them. Raw packets follow everything
    // named, so objects they create cannot shift the ids counted here.
    for (const json& wire : listOf(m_description, "wires")) addWire(wire);
    for (const json& module : listOf(m_description, "modules")) addModule(module);
    for (const json& layout : listOf(m_description, "layouts")) addLayout(layout);
    for (const json& binding : listOf(m_description, "bindings")) addBinding(binding);
    for (const json& pointer : listOf(m_description, "pointers")) addPointer(pointer);
    for (const json& value : listOf(m_description, "values")) addValue(value);
    for (const json& packet : listOf(m_description, "packets")) addRawPacket(packet);
    if (m_description.value("start", true)) emit(OP_START_LAYOUT, {});
    return std::move(m_result);
  }

 private:
  // Each packet passes through here, so an overlong word list fails at compile time. The 2 added
  // to the argument count stands for the header word and the checksum.
  void emit(uint32_t opcode, const std::vector<uint32_t>& args) {
    // The loaders run stored packets in a buffer of LOADER_PACKET_WORDS, checksum included.
    if (args.size() + 2 > LOADER_PACKET_WORDS) {
      fail("a packet of opcode " + std::to_string(opcode) + " with " + std::to_string(args.size()) +
           " arguments is longer than the loaders take");
    }
    appendStoredPacket(m_result.stream, opcode, args);
  }

  // Gives the next object its id and, when asked, a named one.
  uint32_t newObject(const std::string& name, const json& entry, const std::string& where) {
    if (m_result.ids.count(name)) fail(where + ": the name '" + name + "' is taken");
    // Ids count up from 1 in order of creation. A rename does not disturb the count: if the third
    // object is renamed to 100, the next one is still 4.
    uint32_t id = ++m_lastId;
    if (entry.contains("id")) {
      const uint32_t named = checkedId(toWord(entry.at("id"), where + ".id"), where);
      // The rename packet addresses the object by its counted id, so callers emit the creation
      // packet before they call newObject.
      emit(OP_RENAME_OBJECT, {id, named});
      id = named;
    }
    m_result.ids[name] = id;
    return id;
  }

  // A string has to be a known name, so "12" in quotes is not read as id 12. A plain number is
  // range-checked but not compared with the objects created so far.
  uint32_t idOf(const json& reference, const std::string& where) const {
    if (reference.is_string()) {
      auto found = m_result.ids.find(reference.get<std::string>());
      if (found != m_result.ids.end()) return found->second;
    }
    if (reference.is_number_integer()) return checkedId(toWord(reference, where), where);
    fail(where + ": no object " + reference.dump());
  }

  std::vector<uint32_t> idsOf(const json& entry, const char* key, const std::string& where) const {
    std::vector<uint32_t> ids;
    if (!entry.contains(key)) return ids;
    for (const json& reference : entry.at(key)) ids.push_back(idOf(reference, where + "." + key));
    return ids;
  }

  // "object:member", "*" after the member for a pointer member.
  uint32_t addressOf(const json& text, const std::string& where) const {
    // A number is taken as a finished address word, without the id and member checks made below.
    if (!text.is_string()) return toWord(text, where);
    std::string address = text.get<std::string>();
    // Splitting at the last colon lets object names contain colons: "eq:left:4" is member 4 of
    // "eq:left".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) fail(where + ": '" + address + "' is not object:member");
    bool pointer = false;
    std::string member = address.substr(colon + 1);
    if (!member.empty() && member.back() == '*') {
      pointer = true;
      member.pop_back();
    }
    const std::string object = address.substr(0, colon);
    uint32_t id = 0;
    // Names win over numbers: "12:3" means id 12 only if no object is named "12". Wrapping the
    // text in json reuses toWord's parsing, so "0x0C:3" works as well.
    if (auto found = m_result.ids.find(object); found != m_result.ids.end()) {
      id = found->second;
    } else {
      id = checkedId(toWord(json(object), where), where);
    }
    const uint32_t index = toWord(json(member), where);
    if (index > VALUE_ADDRESS_MEMBER_MASK) fail(where + ": member " + member + " is out of range");
    return valueAddress(id, index, pointer);
  }

  void addWire(const json& wire) {
    const std::string where = "wire " + nameOf(wire, "wires[]");
    const uint32_t channels = wordOr(wire, "channels", 1, where);
    const uint32_t blockSize = wordOr(wire, "blockSize", 0, where);
    const uint32_t bytes = wordOr(wire, "bytesPerSample", 4, where);
    // The limits are the widths of the fields packed below: 10 bits, 17 bits and 4 bits. A larger
    // value would spill into the neighbouring field. An omitted blockSize defaults to 0 and is
    // refused here.
    if (channels == 0 || channels > 0x3FF || blockSize == 0 || blockSize > 0x1FFFF || bytes == 0 || bytes > 15) {
      fail(where + ": channels 1-1023, blockSize 1-131071 and bytesPerSample 1-15 are needed");
    }
    // For example, 2 channels, blocks of 48 and 4 bytes per sample give 0x4000C002; a complex wire
    // also sets 0x08000000.
    const uint32_t format = bytes << 28 | (wire.value("complex", false) ? 1u << 27 : 0u) | blockSize << 10 | channels;
    const float rate = wire.value("sampleRate", 48000.0f);
    emit(OP_CREATE_WIRE, {std::bit_cast<uint32_t>(rate), format, blockSize, wordOr(wire, "extra", 0, where)});
    // The const operator[] does not check for a missing key; nameOf has already made sure of it.
    newObject(wire["name"], wire, where);
  }

  void addModule(const json& module) {
    const std::string where = "module " + nameOf(module, "modules[]");
    if (!module.contains("class")) fail(where + ": needs a \"class\"");
    const uint32_t classId = toWord(module.at("class"), where + ".class");
    const std::vector<uint32_t> inputs = idsOf(module, "inputs", where);
    const std::vector<uint32_t> outputs = idsOf(module, "outputs", where);
    const std::vector<uint32_t> scratch = idsOf(module, "scratch", where);
    // Each count gets one byte of the packed word below: 2 inputs, 1 output and 1 scratch wire
    // give 0x010102.
    if (inputs.size() > 0xFF || outputs.size() > 0xFF || scratch.size() > 0xFF) fail(where + ": too many wires");
    std::vector<uint32_t> words;
    if (module.contains("words")) {
      for (const json& word : module.at("words")) words.push_back(toWord(word, where + ".words"));
    }
    std::vector<uint32_t> args = {classId,
                                  uint32_t(inputs.size() | outputs.size() << 8 | scratch.size() << 16),
                                  uint32_t(words.size())};
    // Pin ids go in the same order as their counts, inputs, outputs, scratch, with the module's
    // own words after them.
    for (const auto* pins : {&inputs, &outputs, &scratch}) args.insert(args.end(), pins->begin(), pins->end());
    args.insert(args.end(), words.begin(), words.end());
    emit(OP_CREATE_MODULE, args);
    const uint32_t id = newObject(module["name"], module, where);
    // Inner modules take the ids after the compound's own, row by row; a description reaches
    // their words and arrays as "<compound>/<row>" (rows from 1).
    const uint32_t inners = innerModulesOf(classId);
    for (uint32_t row = 1; row <= inners; ++row) {
      const std::string inner = nameOf(module, "modules[]") + "/" + std::to_string(row);
      if (m_result.ids.count(inner)) fail(where + ": the name '" + inner + "' is taken");
      // Counted from m_lastId and not from id, which a rename may have changed. If the compound is
      // object 5 with two inner modules, they are 6 and 7 and the next object is 8, even if the
      // compound itself was renamed to 100.
      m_result.ids[inner] = m_lastId + row;
    }
    m_lastId += inners;
    if (module.contains("state")) emit(OP_SET_MODULE_STATE, {id, stateOf(module.at("state"), where)});
  }

  static uint32_t stateOf(const json& state, const std::string& where) {
    static const std::map<std::string, uint32_t> STATES = {
        {"active", 0}, {"bypass", 1}, {"mute", 2}, {"inactive", 3}};
    if (state.is_string()) {
      if (auto found = STATES.find(state.get<std::string>()); found != STATES.end()) return found->second;
    }
    fail(where + ": state " + state.dump() + " is not active, bypass, mute or inactive");
  }

  void addLayout(const json& layout) {
    const std::string where = "layout " + nameOf(layout, "layouts[]");
    const std::vector<uint32_t> modules = idsOf(layout, "modules", where);
    const uint32_t capacity = wordOr(layout, "capacity", uint32_t(modules.size()), where);
    const uint32_t divider = wordOr(layout, "divider", 1, where);
    if (divider == 0) fail(where + ": divider must be 1 or more");
    emit(OP_CREATE_LAYOUT, {capacity, divider});
    const uint32_t id = newObject(layout["name"], layout, where);
    // A layout without modules is still created and named, but gets no packet to add any.
    if (modules.empty()) return;
    std::vector<uint32_t> args = {id, 0};
    args.insert(args.end(), modules.begin(), modules.end());
    emit(OP_ADD_MODULES_TO_LAYOUT, args);
  }

  void addBinding(const json& binding) {
    const std::string where = "binding of " + contextOf(binding, "wire");
    const std::string pin = binding.value("pin", std::string());
    if (pin != "input" && pin != "output") fail(where + ": pin must be \"input\" or \"output\"");
    emit(OP_BIND_WIRE_TO_PIN, {idOf(binding.at("wire"), where), pin == "input" ? INPUT_PIN_CODE : OUTPUT_PIN_CODE});
  }

  void addPointer(const json& pointer) {
    const std::string where = "pointer at " + contextOf(pointer, "at");
    emit(OP_SET_POINTER_MEMBER, {addressOf(pointer.at("at"), where), addressOf(pointer.at("to"), where),
                                 wordOr(pointer, "offset", 0, where)});
  }

  void addValue(const json& value) {
    const std::string where = "value at " + contextOf(value, "at");
    const uint32_t address = addressOf(value.at("at"), where);
    // A set function re-derives what depends on the member whose mask bit is set.
    const uint32_t member = address & VALUE_ADDRESS_MEMBER_MASK;
    // Member 3 gives mask 0x8. From member 32 on there is no bit to pick, and shifting a 32-bit
    // value that far is undefined, so all bits are set.
    const uint32_t mask = wordOr(value, "mask", member < 32 ? 1u << member : 0xFFFFFFFFu, where);
    if (value.contains("words")) {
      std::vector<uint32_t> args = {address, wordOr(value, "index", 0, where), mask, 0};
      for (const json& word : value.at("words")) args.push_back(toWord(word, where + ".words"));
      // The count is known only now, and leaves out the four leading arguments: with three words
      // args holds 7 entries and the count is 3.
      args[3] = uint32_t(args.size() - 4);
      emit(OP_SET_VALUES_MASKED, args);
    } else {
      if (!value.contains("value")) fail(where + ": needs \"value\" or \"words\"");
      // The single-value packet orders its arguments differently from the list form above: value,
      // mask, index instead of index, mask, count.
      emit(OP_SET_VALUE_MASKED, {address, toWord(value.at("value"), where), mask, wordOr(value, "index", 0, where)});
    }
  }

  void addRawPacket(const json& packet) {
    if (!packet.is_array() || packet.empty()) fail("packets[]: each packet is [opcode, argument, ...]");
    const uint32_t opcode = toWord(packet.front(), "packets[].opcode");
    if (opcode > 0xFF) fail("packets[]: opcode " + std::to_string(opcode) + " is not a byte");
    std::vector<uint32_t> args;
    // Element 0 is the opcode. Arguments are plain words, so object names are not looked up here
    // and ids must be given as numbers.
    for (size_t i = 1; i < packet.size(); ++i) args.push_back(toWord(packet[i], "packets[]"));
    emit(opcode, args);
  }

  uint32_t innerModulesOf(uint32_t classId) const {
    // Without a table, or for a class not in it, the answer is 0 and no ids are set aside after
    // the module.
    for (uint32_t k = 0; m_classes && k < m_classes->count; ++k) {
      if (m_classes->records[k]->classId == classId) return m_classes->records[k]->innerModules;
    }
    return 0;
  }

  const json& m_description;
  const ClassTable* m_classes;
  CompiledLayout m_result;
  uint32_t m_lastId = 0;
};

// Words that change with the content: the check block's filler and key modifier.
class ContentWords {
 public:
  explicit ContentWords(const std::vector<uint32_t>& stream) {
    m_state = 0x811C9DC5u;  // FNV-1a over the stream's bytes
    for (uint32_t word : stream) {
      // Bytes are taken from the lowest up by shifting, so the result does not depend on the
      // host's byte order.
      for (int shift = 0; shift < 32; shift += 8) m_state = (m_state ^ ((word >> shift) & 0xFFu)) * 0x01000193u;
    }
    // Xorshift never leaves zero, so a zero hash would make every following word zero.
    if (m_state == 0) m_state = 1;
  }
  uint32_t next() {  // xorshift32
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

 private:
  uint32_t m_state;
};

// Variants of an opcode share one name, which is why the dump prints the number beside it. An
// unlisted opcode shows as "opcode" with its number.
const char* opcodeName(uint32_t opcode) {
  switch (opcode) {
    case OP_CALL_SET: return "CallSet";
    case OP_CALL_GET: return "CallGet";
    case OP_GET_OBJECT_CLASS: case OP_GET_OBJECT_CLASS_2: return "GetObjectClass";
    case OP_PIN_INFO: return "PinInfo";
    case OP_CREATE_WIRE: return "CreateWire";
    case OP_BIND_WIRE_TO_PIN: return "BindWireToPin";
    case OP_READ_WORD: case OP_READ_WORD_2: return "ReadWord";
    case OP_WRITE_WORD: case OP_WRITE_WORD_2: case OP_WRITE_WORD_3: return "WriteWord";
    case OP_HEAP_REPORT: return "HeapReport";
    case OP_STOP_AND_RESET: return "StopAndReset";
    case OP_CLASS_COUNT: return "ClassCount";
    case OP_CLASS_INFO: return "ClassInfo";
    case OP_CREATE_MODULE: return "CreateModuleByPinIds";
    case OP_CREATE_LAYOUT: return "CreateLayout";
    case OP_SET_MODULE_STATE: return "SetModuleState";
    case OP_GET_MODULE_STATE: return "GetModuleState";
    case OP_RUN_MODULE_ONCE: return "RunModuleOnce";
    case OP_PUMP_LAYOUT_BY_ID: return "PumpLayoutById";
    case OP_START_LAYOUT: return "StartLayout";
    case OP_STOP_LAYOUT: return "StopLayout";
    case OP_READ_VALUES: case OP_READ_VALUES_2: return "ReadValues";
    case OP_WRITE_VALUES: case OP_WRITE_VALUES_2: return "WriteValues";
    case OP_TARGET_INFO: case OP_TARGET_INFO_2: return "TargetInfo";
    case OP_ADD_MODULES_TO_LAYOUT: return "AddModulesToLayout";
    case OP_RUN_DEFERRED_SET: return "RunDeferredSet";
    case OP_PUMP_LAYOUT_WITH_DATA: return "PumpLayoutWithData";
    case OP_SET_VALUE_MASKED: case OP_SET_VALUE_MASKED_2: return "SetValueMasked";
    case OP_SET_VALUES_MASKED: case OP_SET_VALUES_MASKED_2: return "SetValuesMasked";
    case OP_GET_VALUE_MASKED: case OP_GET_VALUE_MASKED_2: return "GetValueMasked";
    case OP_FETCH_VALUES_MASKED: case OP_FETCH_VALUES_MASKED_2: return "FetchValuesMasked";
    case OP_SET_POINTER_MEMBER: return "SetPointerMember";
    case OP_ALLOCATE_ID_TABLE: return "AllocateIdTable";
    case OP_GET_POINTED_OBJECT_ID: return "GetPointedObjectId";
    case OP_WIRE_INFO: return "WireInfo";
    case OP_RENAME_OBJECT: return "RenameObject";
    case OP_STOP_RESET_REPORT: return "StopResetReport";
    case OP_RESTORE_PIN_BUFFERS: return "RestorePinBuffers";
    case OP_RESET_ONLY: return "ResetOnly";
    case OP_ECHO_INVERTED: return "EchoInverted";
    case OP_PACKET_LIST: return "PacketList";
    default: return "opcode";
  }
}

}  // namespace

CompiledLayout CompileLayout(const nlohmann::json& description, const ClassTable* classes) {
  return Compiler(description, classes).run();
}

std::vector<uint32_t> EncipherLayout(const std::vector<uint32_t>& stream, std::string_view passPhrase) {
  ContentWords content(stream);
  std::vector<uint32_t> check(LAYOUT_BLOCK_WORDS);
  for (uint32_t& word : check) word = content.next();
  // Set after the filling loop, which would otherwise overwrite it.
  check[0] = LAYOUT_CHECK_VALUE;

  // Rounded up, so one word more than a full block takes two blocks. An empty stream takes none
  // and leaves only the signature and the check block.
  const size_t blocks = (stream.size() + LAYOUT_BLOCK_WORDS - 1) / LAYOUT_BLOCK_WORDS;
  std::vector<uint32_t> out(1 + LAYOUT_BLOCK_WORDS * (1 + blocks), 0);  // the last block padded with zeros
  out[0] = LAYOUT_SIGNATURE;
  std::copy(check.begin(), check.end(), out.begin() + 1);
  std::copy(stream.begin(), stream.end(), out.begin() + 1 + LAYOUT_BLOCK_WORDS);

  LayoutKey key = DeriveLayoutKey(passPhrase);
  // Runs to blocks inclusive, because block 0 is the check block and the stream's blocks start at
  // 1. The signature before them stays unenciphered.
  for (size_t block = 0; block <= blocks; ++block) {
    XxteaEncipher(out.data() + 1 + block * LAYOUT_BLOCK_WORDS, LAYOUT_BLOCK_WORDS, key);
    AdvanceLayoutKey(key);
    // The modifier comes from the plain words kept in check, since the copy in out is enciphered
    // by now. It is applied once, after the key has advanced, so it affects every block of the
    // stream; deciphering has to follow the same order.
    if (block == 0) ApplyKeyModifier(key, check.data());
  }
  return out;
}

// Appends to text without clearing it and returns DSP_OK only when the stream's end is reached.
int32_t DumpLayout(const std::vector<uint32_t>& words, const LayoutKey* key, std::string& text) {
  ArrayWordSource source(words.data(), words.size());
  LayoutStreamReader reader(source, key);
  // The longest packet a stored header can describe, plus its checksum.
  std::vector<uint32_t> packet(STREAM_LENGTH_MASK + 1);
  uint64_t offset = 0;
  char line[64];
  for (;;) {
    uint32_t stored = 0;
    const int32_t status = reader.readPacket(packet.data(), uint32_t(packet.size()), stored);
    if (status == DSP_END_OF_STREAM) {
      std::snprintf(line, sizeof(line), "%" PRIu64 ": end\n", offset);
      text += line;
      return DSP_OK;
    }
    if (status != DSP_OK) {
      // Lines of the packets before the error stay in text, and the offset shows where the failing
      // packet begins.
      std::snprintf(line, sizeof(line), "%" PRIu64 ": error %d\n", offset, int(status));
      text += line;
      return status;
    }
    const uint32_t opcode = packetOpcode(packet[0]);
    std::snprintf(line, sizeof(line), "%" PRIu64 ": %s (%u)", offset, opcodeName(opcode), opcode);
    text += line;
    // Word 0 is the header, already printed as name and opcode, so the arguments start at 1.
    for (uint32_t i = 1; i < stored; ++i) {
      std::snprintf(line, sizeof(line), " 0x%08x", packet[i]);
      text += line;
    }
    text += '\n';
    // Offsets count stored stream words, header included: a packet of 3 words at 0 puts the next
    // one at 3.
    offset += stored;
  }
}

}  // namespace velmora::dsp::tools
