/*
 * Runs one tuning packet held in a packet buffer and leaves the reply in that same buffer.
 * ExecuteTuningPacket checks length, checksum and opcode, looks the opcode up in a table built at
 * compile time, wraps the buffer in a Request and calls the handler found there. The handler
 * passes its arguments to the object, wire, layout or value code, writes its data words and
 * returns the reply length, after which finishReply adds header and checksum. Buffer pointer and
 * size live in dspState(), so SetPacketBuffer or ScopedPacketBuffer must install a buffer before a
 * packet can run. A failed operation shows up inside the reply, not in the return value.
 */
#include "dsp-runtime/TuningInterpreter.h"

#include <algorithm>
#include <array>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"

namespace velmora::dsp {

namespace {

// One packet being answered. The reply is written over the request, so a handler reads every
// argument it needs before it writes a data word.
struct Request {
  RuntimeInstance& instance;
  uint32_t* words;      // the packet buffer: request in, reply out
  uint32_t capacity;    // buffer size in words
  // Taken from the packet's own length, not from the buffer size: a packet of 5 words is header, 3
  // arguments and checksum, so this is 3.
  uint32_t argWords;    // arguments available: words 1 .. L-2

  // There is no bounds check here. ExecuteTuningPacket guarantees only the minArgs of the opcode's
  // table entry; a handler that reads further must first compare against argWords or trailingArgs.
  uint32_t arg(uint32_t i) const { return words[1 + i]; }
  const uint32_t* argsFrom(uint32_t i) const { return words + 1 + i; }
  // Reply data word i (word 1 is data word 0).
  uint32_t& data(uint32_t i) const { return words[1 + i]; }
  // Extra arguments beyond `fixed` that a request carries.
  uint64_t trailingArgs(uint32_t fixed) const { return argWords > fixed ? argWords - fixed : 0; }
};

// Header, status and checksum.
constexpr uint32_t STATUS_REPLY_WORDS = 3;

// Reply lengths count header and checksum.
constexpr uint32_t replyWords(uint32_t dataWords) { return dataWords + 2; }

uint32_t statusReply(const Request& r, int32_t status) {
  r.data(0) = uint32_t(status);
  return STATUS_REPLY_WORDS;
}

// Answers 0 for a reference that leads to no object, which lets callers use 0 as "no id".
uint32_t objectId(const RuntimeInstance& instance, HeapRef ref) {
  HeapPtr<ObjectHeader> header(instance.heap, ref);
  return header ? header->id : 0;
}

// Handlers answer the reply length in words and have written the data words.
using Handler = uint32_t (*)(Request& r);

// Tells shortPacketReply where the status belongs, so that a packet with too few arguments is
// refused in the layout its sender expects from that opcode.
enum class RefusalShape : uint8_t {
  STATUS_FIRST,  // word 1 holds the status
  CREATION,      // word 1 the new id (0), word 2 the status
  MODULE,        // word 1 the id or the status, word 2 the status
};

struct OpcodeEntry {
  Handler handler = nullptr;
  uint8_t minArgs = 0;
  // Used twice: ExecuteTuningPacket compares it with the buffer size before the handler runs, and
  // shortPacketReply answers with this length. It must therefore equal what the handler returns; a
  // handler whose length varies has 0 here and checks the capacity itself.
  uint8_t fixedReply = 0;  // reply length in words; 0: the handler computes it
  RefusalShape shape = RefusalShape::STATUS_FIRST;
};

// --- objects and modules ---------------------------------------------------------------------

uint32_t moduleCall(Request& r, bool set) {
  const uint32_t id = r.arg(0), mask = r.arg(1);
  ObjectRef object;
  // Any lookup failure is answered as DSP_OBJECT_NOT_FOUND, whereas the module state handlers
  // below pass on the status that FindObjectById gave.
  if (FindObjectById(r.instance, id, object) != DSP_OK) return statusReply(r, DSP_OBJECT_NOT_FOUND);
  ModuleInstance* module = ResolveModule(r.instance, object.object);
  if (!module) return statusReply(r, DSP_NOT_A_MODULE);
  return statusReply(r, set ? CallModuleSet(module, mask) : CallModuleGet(module, mask));
}
uint32_t opCallSet(Request& r) { return moduleCall(r, true); }
uint32_t opCallGet(Request& r) { return moduleCall(r, false); }

uint32_t opGetObjectClass(Request& r) {
  ObjectRef object;
  const int32_t status = FindObjectById(r.instance, r.arg(0), object);
  r.data(0) = uint32_t(status);
  r.data(1) = status == DSP_OK ? object.classId : 0;
  return replyWords(2);
}

// The arguments are class id, packed pin count, word count, then the pin ids and after them the
// initial words. With 2 pins and 3 words the pin ids are arguments 3 and 4, the words are
// arguments 5 to 7, and the packet must carry at least 8 arguments.
uint32_t opCreateModule(Request& r) {
  const uint32_t classId = r.arg(0), packedPins = r.arg(1), wordCount = r.arg(2);
  const uint32_t pinCount = packedPinCount(packedPins);
  if (pinCount > MAX_MODULE_PINS) {
    // Both words take the status, as in the MODULE refusal shape, so the sender sees the same
    // layout whichever check fails.
    r.data(0) = r.data(1) = uint32_t(DSP_OUT_OF_RANGE);
    return replyWords(2);
  }
  // The sum is formed in 64 bits because wordCount comes straight from the packet: 2 pins and a
  // count of 0xFFFFFFFF would wrap to 1 in 32 bits and pass the test.
  if (uint64_t(pinCount) + wordCount > r.trailingArgs(3)) {
    r.data(0) = r.data(1) = uint32_t(DSP_WRONG_WORD_COUNT);
    return replyWords(2);
  }
  int32_t status = DSP_OK;
  const HeapRef ref = CreateModuleByPinIds(r.instance, classId, &status, packedPins, r.argsFrom(3), wordCount,
                                           r.argsFrom(3 + pinCount));
  const uint32_t id = objectId(r.instance, ref);
  // Without an object the id is 0 and word 1 carries the status instead; word 2 carries the status
  // in either case, so it is the word to test.
  r.data(0) = id != 0 ? id : uint32_t(status);
  r.data(1) = uint32_t(status);
  return replyWords(2);
}

uint32_t opSetModuleState(Request& r) {
  const uint32_t id = r.arg(0), state = r.arg(1);
  ObjectRef object;
  if (int32_t lookup = FindObjectById(r.instance, id, object); lookup != DSP_OK) return statusReply(r, lookup);
  return statusReply(r, SetModuleState(r.instance, object.object, int32_t(state)));
}

// The state travels in the word that otherwise holds the status, so a failed lookup and a state
// arrive in the same place.
uint32_t opGetModuleState(Request& r) {
  ObjectRef object;
  if (int32_t lookup = FindObjectById(r.instance, r.arg(0), object); lookup != DSP_OK) return statusReply(r, lookup);
  return statusReply(r, GetModuleState(r.instance, object.object));
}

uint32_t opRunModuleOnce(Request& r) {
  ObjectRef object;
  if (int32_t lookup = FindObjectById(r.instance, r.arg(0), object); lookup != DSP_OK) return statusReply(r, lookup);
  return statusReply(r, RunModuleOnce(r.instance, object.object));
}

uint32_t objectWalkReply(Request& r, int32_t status, const ObjectRef& object) {
  r.data(0) = uint32_t(status);
  // Id and class are read only after success and are 0 otherwise, because the object reference
  // passed in is not filled by a failed walk.
  r.data(1) = status == DSP_OK ? objectId(r.instance, object.object) : 0;
  r.data(2) = status == DSP_OK ? object.classId : 0;
  return replyWords(3);
}

uint32_t opFirstObject(Request& r) {
  ObjectRef first;
  // The object is passed by reference, so objectWalkReply sees what GetFirstObject stored in it
  // whichever argument is evaluated first.
  return objectWalkReply(r, GetFirstObject(r.instance, first), first);
}

uint32_t opNextObject(Request& r) {
  ObjectRef object;
  ObjectRef next;
  int32_t status = FindObjectById(r.instance, r.arg(0), object);
  // The walk keeps no position between packets: the sender names the last object it received and
  // gets the one after it. An unknown id skips this step and its lookup status is returned.
  if (status == DSP_OK) status = GetNextObject(r.instance, object.object, next);
  return objectWalkReply(r, status, next);
}

uint32_t opAllocateIdTable(Request& r) { return statusReply(r, AllocateIdTable(r.instance, r.arg(0))); }

uint32_t opRenameObject(Request& r) {
  const uint32_t id = r.arg(0), newId = r.arg(1);
  return statusReply(r, RenameObject(r.instance, id, newId));
}

uint32_t opRunDeferredSet(Request& r) { return statusReply(r, RunDeferredSet(r.instance)); }

uint32_t opClassCount(Request& r) { return statusReply(r, int32_t(r.instance.classTable.count)); }

uint32_t opClassInfo(Request& r) {
  const uint32_t index = r.arg(0);
  const ClassTable& table = r.instance.classTable;
  // An index equal to the count is already out of range; with 3 classes the valid indices are 0 to
  // 2. The table is not touched for a bad index, and an empty slot is answered the same way.
  const ClassRecord* record = index < table.count ? table.records[index] : nullptr;
  // Word 1 is the class id on success and the error code on failure, so there is no separate
  // status; a class id of 0 in word 2 marks the failure.
  r.data(0) = record ? record->classId : uint32_t(DSP_CLASS_INDEX_RANGE);
  r.data(1) = record ? record->classId : 0;
  r.data(2) = record ? record->wordCounts : 0;
  return replyWords(3);
}

// --- wires and pins ----------------------------------------------------------------------------

uint32_t opCreateWire(Request& r) {
  const uint32_t rate = r.arg(0), format = r.arg(1), blockInfo = r.arg(2), extra = r.arg(3);
  int32_t status = DSP_OK;
  const uint32_t id = CreateWire(r.instance, &status, rate, format, blockInfo, extra);
  // The id comes first and the status second, which is the CREATION shape given for this opcode in
  // the table.
  r.data(0) = id;
  r.data(1) = uint32_t(status);
  return replyWords(2);
}

uint32_t opBindWireToPin(Request& r) {
  const uint32_t wire = r.arg(0), pin = r.arg(1);
  return statusReply(r, BindWireToPin(r.instance, wire, pin));
}

uint32_t opWireInfo(Request& r) {
  WireInfoReport info;
  const int32_t status = WireInfo(r.instance, r.arg(0), info);
  const uint32_t words[] = {uint32_t(status), info.classId, info.sampleRateBits, info.format, info.blockInfo,
                            info.extra};
  std::copy(std::begin(words), std::end(words), &r.data(0));
  return replyWords(uint32_t(std::size(words)));
}

// status, then the pin words; walkForm: the pin walk's form (pin code and buffer-A flag instead
// of the bound wire).
uint32_t pinReply(Request& r, int32_t status, const PinReport& pin, bool walkForm) {
  // After a failure the remaining words come from a fresh PinReport, so nothing a failed lookup
  // may have left in pin is sent.
  const PinReport report = status == DSP_OK ? pin : PinReport{};
  uint32_t i = 0;
  r.data(i++) = uint32_t(status);
  // This extra word makes the walk form 10 data words and 12 in all, against 9 and 11 for the
  // plain form. The table entries for the pin opcodes hold these lengths and must change with the
  // words written here.
  if (walkForm) r.data(i++) = report.pinCode;
  r.data(i++) = report.classId;
  r.data(i++) = walkForm ? report.bufferASet : report.boundWireId;
  r.data(i++) = report.sampleRateBits;
  r.data(i++) = report.format;
  r.data(i++) = report.blockSize;
  r.data(i++) = report.flags;
  r.data(i++) = report.name[0];
  r.data(i++) = report.name[1];
  return replyWords(i);
}

uint32_t opPinInfo(Request& r) {
  PinReport pin;
  const int32_t status = PinInfo(r.instance, r.arg(0), pin);
  return pinReply(r, status, pin, false);
}

uint32_t opFirstPin(Request& r) {
  PinReport pin;
  const int32_t status = FirstPin(r.instance, pin);
  return pinReply(r, status, pin, true);
}

uint32_t opNextPin(Request& r) {
  PinReport pin;
  const int32_t status = NextPin(r.instance, r.arg(0), pin);
  return pinReply(r, status, pin, true);
}

uint32_t opRestorePinBuffers(Request& r) {
  RestorePinBuffers(r.instance);
  return statusReply(r, DSP_OK);
}

// --- layouts, start and reset ------------------------------------------------------------------

uint32_t opCreateLayout(Request& r) {
  const uint32_t capacity = r.arg(0), divider = r.arg(1);
  int32_t status = DSP_OK;
  const uint32_t id = CreateLayout(r.instance, capacity, divider, &status);
  r.data(0) = id;
  r.data(1) = uint32_t(status);
  return replyWords(2);
}

uint32_t opAddModulesToLayout(Request& r) {
  // The packet carries no count of its own; what follows the first two arguments is the list. A
  // packet with 6 arguments therefore passes 4 words, and one with exactly 2 passes an empty list.
  const uint32_t count = uint32_t(r.trailingArgs(2));
  return statusReply(r, AddModulesToLayout(r.instance, r.arg(0), r.arg(1), r.argsFrom(2), count));
}

uint32_t timedReply(Request& r, int32_t status, uint32_t time, uint32_t period) {
  r.data(0) = uint32_t(status);
  r.data(1) = time;
  r.data(2) = period;
  return replyWords(3);
}

uint32_t opPumpLayoutById(Request& r) {
  uint32_t time = 0, period = 0;
  const int32_t status = PumpLayoutById(r.instance, r.arg(0), &time, &period);
  return timedReply(r, status, time, period);
}

uint32_t opLayoutLoadReport(Request& r) {
  uint32_t time = 0, period = 0;
  const int32_t status = LayoutLoadReport(r.instance, &time, &period);
  return timedReply(r, status, time, period);
}

uint32_t opPumpLayoutWithData(Request& r) {
  // Input and output are the same memory, starting at word 1. The limit of capacity - 2 keeps room
  // for the header and the checksum, and the call returns how many data words it produced.
  const uint32_t body = PumpLayoutWithData(r.instance, r.argsFrom(0), r.argWords, &r.data(0), r.capacity - 2);
  return replyWords(body);
}

// An instance without a hook counts as success.
int32_t runHook(RuntimeInstance& instance, LayoutHookFn hook) { return hook ? hook(instance) : DSP_OK; }

uint32_t opStartLayout(Request& r) {
  // The pin buffers are switched before the start hook is called, so the hook already runs with
  // the B buffers selected.
  UsePinBuffersB(r.instance);
  runHook(r.instance, r.instance.startHook);
  return statusReply(r, DSP_OK);
}

uint32_t opStopLayout(Request& r) {
  runHook(r.instance, r.instance.stopHook);
  return statusReply(r, DSP_OK);
}

uint32_t opStopAndReset(Request& r) {
  runHook(r.instance, r.instance.stopHook);
  ResetInstance(r.instance);
  // The reply has no data words, not even a status: it is 2 words long, header and checksum.
  return replyWords(0);
}

uint32_t opStopResetReport(Request& r) {
  // The hook's status is kept across the reset and becomes the reply. The reset takes place
  // whatever the hook returned.
  const int32_t status = runHook(r.instance, r.instance.stopHook);
  ResetInstance(r.instance);
  return statusReply(r, status);
}

uint32_t opResetOnly(Request& r) {
  ResetInstance(r.instance);
  return replyWords(0);
}

// --- value access ------------------------------------------------------------------------------

uint32_t valueReply(Request& r, int32_t status, uint32_t value) {
  r.data(0) = uint32_t(status);
  r.data(1) = status == DSP_OK ? value : 0;
  return replyWords(2);
}

uint32_t opReadWord(Request& r) {
  const uint32_t address = r.arg(0), index = r.arg(1);
  uint32_t value = 0;
  const int32_t status = ReadWord(r.instance, address, index, &value);
  return valueReply(r, status, value);
}

uint32_t opWriteWord(Request& r) {
  const uint32_t address = r.arg(0), value = r.arg(1), index = r.arg(2);
  return statusReply(r, WriteWord(r.instance, address, value, index));
}

uint32_t opGetValueMasked(Request& r) {
  const uint32_t address = r.arg(0), mask = r.arg(1), index = r.arg(2);
  uint32_t value = 0;
  const int32_t status = GetValueMasked(r.instance, address, mask, index, &value);
  return valueReply(r, status, value);
}

uint32_t opSetValueMasked(Request& r) {
  const uint32_t address = r.arg(0), value = r.arg(1), mask = r.arg(2), index = r.arg(3);
  return statusReply(r, SetValueMasked(r.instance, address, value, mask, index));
}

// status, then count words read by read(out); count + 3 words in all.
template <typename Read>
uint32_t arrayReply(Request& r, uint32_t count, Read read) {
  // The reply needs header, status and checksum besides the values, so a buffer of 64 words allows
  // a count of at most 61. The 64-bit sum stops a huge count from wrapping round to a small one.
  if (uint64_t(count) + STATUS_REPLY_WORDS > r.capacity) return statusReply(r, DSP_OUT_OF_RANGE);
  // The values land from word 2 on, over the request's later arguments. This is why the callers
  // copy address, index, mask and count into locals before handing over the lambda.
  uint32_t* out = &r.data(1);
  const int32_t status = read(out);  // writes only on success
  // These words still hold parts of the request, so they are cleared on failure. The length stays
  // count + 3 either way: a failed read of 2 values answers 5 words with the status followed by
  // two zeros.
  if (status != DSP_OK) std::fill_n(out, count, 0u);
  r.data(0) = uint32_t(status);
  return replyWords(1 + count);
}

uint32_t opReadValues(Request& r) {
  const uint32_t address = r.arg(0), index = r.arg(1), count = r.arg(2);
  return arrayReply(r, count, [&](uint32_t* out) { return ReadValues(r.instance, address, index, count, out); });
}

uint32_t opFetchValuesMasked(Request& r) {
  const uint32_t address = r.arg(0), index = r.arg(1), mask = r.arg(2), count = r.arg(3);
  return arrayReply(r, count, [&](uint32_t* out) {
    return FetchValuesMasked(r.instance, address, index, mask, count, out);
  });
}

uint32_t opWriteValues(Request& r) {
  const uint32_t address = r.arg(0), index = r.arg(1), count = r.arg(2);
  // The count is checked against the arguments really present, so values are never taken from the
  // checksum or from words behind the packet. With 5 arguments, 2 values can follow the three
  // fixed ones.
  if (count > r.trailingArgs(3)) return statusReply(r, DSP_WRONG_WORD_COUNT);
  return statusReply(r, WriteValues(r.instance, address, index, count, r.argsFrom(3)));
}

uint32_t opSetValuesMasked(Request& r) {
  const uint32_t address = r.arg(0), index = r.arg(1), mask = r.arg(2), count = r.arg(3);
  if (count > r.trailingArgs(4)) return statusReply(r, DSP_WRONG_WORD_COUNT);
  return statusReply(r, SetValuesMasked(r.instance, address, index, mask, count, r.argsFrom(4)));
}

uint32_t opSetPointerMember(Request& r) {
  const uint32_t a = r.arg(0), b = r.arg(1), offset = r.arg(2);
  return statusReply(r, SetPointerMember(r.instance, a, b, int32_t(offset)));
}

uint32_t opGetPointedObjectId(Request& r) {
  uint32_t id = 0;
  const int32_t status = GetPointedObjectId(r.instance, r.arg(0), &id);
  return valueReply(r, status, id);
}

// --- target information and constants ----------------------------------------------------------

uint32_t opHeapReport(Request& r) {
  uint32_t report[6];
  HeapReport(r.instance, report);
  r.data(0) = DSP_OK;
  std::copy(std::begin(report), std::end(report), &r.data(1));
  return replyWords(7);
}

uint32_t opTargetInfo(Request& r) {
  r.data(0) = DSP_OK;
  // The table entry of 14 words leaves room for the status and 11 information words; a larger
  // TARGET_INFO_WORDS needs a larger entry there, since that entry is the capacity check.
  std::copy(std::begin(r.instance.targetInfo), std::end(r.instance.targetInfo), &r.data(1));
  return replyWords(1 + TARGET_INFO_WORDS);
}

uint32_t opConstant3(Request& r) { return statusReply(r, 3); }
uint32_t opConstant4(Request& r) { return statusReply(r, 4); }
uint32_t opAcknowledge(Request& r) { return statusReply(r, DSP_OK); }

// Unsupported operations answer -59; the data words of the longer replies carry nothing.
uint32_t notSupportedReply(Request& r, uint32_t words) {
  // Clearing starts at word 1 and takes in the status position, so the status has to be written
  // afterwards.
  std::fill_n(&r.data(0), words - 2, 0u);
  r.data(0) = uint32_t(DSP_NOT_SUPPORTED);
  return words;
}
uint32_t opNotSupported(Request& r) { return notSupportedReply(r, STATUS_REPLY_WORDS); }
uint32_t opNotSupported4(Request& r) { return notSupportedReply(r, 4); }
uint32_t opNotSupported11(Request& r) { return notSupportedReply(r, 11); }
// Opcode 35 takes its reply length from word 2; a length past the buffer is not honoured.
uint32_t opNotSupportedSized(Request& r) {
  // The opcode's minimum is 0 arguments, so the presence of the second one is tested here. A value
  // of 8 asks for a reply of 12 words; the 64-bit sum keeps a value near the 32-bit limit from
  // wrapping to a short length.
  const uint64_t words = r.argWords >= 2 ? uint64_t(r.arg(1)) + 4 : 0;
  return notSupportedReply(r, words != 0 && words <= r.capacity ? uint32_t(words) : STATUS_REPLY_WORDS);
}

// --- echo and packet lists ---------------------------------------------------------------------

uint32_t opEchoInverted(Request& r) {
  const uint32_t count = r.arg(1);
  if (count > r.trailingArgs(2)) return statusReply(r, DSP_WRONG_WORD_COUNT);
  // Data word 2 and argument 2 are the same place, so the values are inverted where they arrived.
  // Word 2 of the packet still holds the count and goes back unchanged. The reply is never longer
  // than the request, since count is at most argWords - 2, and so it needs no capacity check.
  uint32_t* words = &r.data(2);
  for (uint32_t i = 0; i < count; ++i) words[i] = ~words[i];
  r.data(0) = DSP_OK;
  return replyWords(2 + count);
}

uint32_t opPacketList(Request& r) {
  const uint32_t count = r.arg(0);
  uint32_t offset = 0;
  int32_t status = DSP_BAD_ARGUMENT;
  // A count beyond the list area is DSP_BAD_ARGUMENT; a count that would fit but exceeds the words
  // sent is DSP_WRONG_WORD_COUNT. In both cases nothing has run and the reported offset is 0.
  if (count <= PACKET_LIST_WORDS && count > r.trailingArgs(1)) {
    status = DSP_WRONG_WORD_COUNT;
  } else if (count <= PACKET_LIST_WORDS) {
    // The packets run in the packet buffer, so the list moves to a list area of its own first.
    // Each list has its own area: a list inside a list cannot overwrite the one being run.
    std::array<uint32_t, PACKET_LIST_WORDS> list;
    std::copy_n(r.argsFrom(1), count, list.begin());
    status = LoadLayoutArray(r.instance, list.data(), count, &offset, nullptr);
  }
  // The reply is written only after the list has finished, because the packets in it use the same
  // buffer; count and status are held in locals for that reason.
  r.data(0) = uint32_t(status);
  r.data(1) = status == DSP_OK ? 0 : offset;
  return replyWords(2);
}

// --- the table ---------------------------------------------------------------------------------

constexpr std::array<OpcodeEntry, 256> buildTable() {
  // Opcodes that are not listed below keep a null handler, which ExecuteTuningPacket answers with
  // DSP_UNKNOWN_OPCODE.
  std::array<OpcodeEntry, 256> t{};
  auto set = [&](std::initializer_list<int> ops, Handler h, uint8_t minArgs, uint8_t fixedReply,
                 RefusalShape shape = RefusalShape::STATUS_FIRST) {
    // Listing an opcode twice raises no error: the later call replaces the earlier entry.
    for (int op : ops) t[size_t(op)] = OpcodeEntry{h, minArgs, fixedReply, shape};
  };
  set({OP_CALL_SET}, opCallSet, 2, 3);
  set({OP_CALL_GET}, opCallGet, 2, 3);
  set({OP_GET_OBJECT_CLASS, OP_GET_OBJECT_CLASS_2}, opGetObjectClass, 1, 4);
  set({OP_PIN_INFO}, opPinInfo, 1, 11);
  set({OP_CREATE_WIRE}, opCreateWire, 4, 4, RefusalShape::CREATION);
  set({OP_BIND_WIRE_TO_PIN}, opBindWireToPin, 2, 3);
  set({OP_READ_WORD, OP_READ_WORD_2}, opReadWord, 2, 4);
  set({OP_WRITE_WORD, OP_WRITE_WORD_2, OP_WRITE_WORD_3}, opWriteWord, 3, 3);
  set({OP_CONSTANT_3}, opConstant3, 0, 3);
  set({OP_HEAP_REPORT}, opHeapReport, 0, 9);
  set({OP_STOP_AND_RESET}, opStopAndReset, 0, 2);
  set({OP_CLASS_COUNT}, opClassCount, 0, 3);
  set({OP_CLASS_INFO}, opClassInfo, 1, 5);
  set({OP_CREATE_MODULE}, opCreateModule, 3, 4, RefusalShape::MODULE);
  set({OP_CREATE_LAYOUT}, opCreateLayout, 2, 4, RefusalShape::CREATION);
  set({OP_SET_MODULE_STATE}, opSetModuleState, 2, 3);
  set({OP_GET_MODULE_STATE}, opGetModuleState, 1, 3);
  set({OP_RUN_MODULE_ONCE}, opRunModuleOnce, 1, 3);
  set({OP_PUMP_LAYOUT_BY_ID}, opPumpLayoutById, 1, 5);
  set({OP_FIRST_OBJECT}, opFirstObject, 0, 5);
  set({OP_NEXT_OBJECT}, opNextObject, 1, 5);
  set({OP_FIRST_PIN}, opFirstPin, 0, 12);
  set({OP_NEXT_PIN}, opNextPin, 1, 12);
  set({OP_START_LAYOUT}, opStartLayout, 0, 3);
  set({OP_STOP_LAYOUT}, opStopLayout, 0, 3);
  set({OP_READ_VALUES, OP_READ_VALUES_2}, opReadValues, 3, 0);
  set({OP_WRITE_VALUES, OP_WRITE_VALUES_2}, opWriteValues, 3, 3);
  set({OP_CONSTANT_4}, opConstant4, 0, 3);
  set({OP_UNSUPPORTED_32, OP_UNSUPPORTED_33, OP_UNSUPPORTED_42}, opNotSupported11, 0, 11);
  set({OP_UNSUPPORTED_34}, opNotSupported4, 0, 4);
  set({OP_UNSUPPORTED_35}, opNotSupportedSized, 0, 0);
  set({36, 37, 38, 39, 40, OP_UNSUPPORTED_44}, opNotSupported, 0, 3);
  set({OP_TARGET_INFO, OP_TARGET_INFO_2}, opTargetInfo, 0, 14);
  set({OP_LAYOUT_LOAD_REPORT}, opLayoutLoadReport, 0, 5);
  set({OP_ADD_MODULES_TO_LAYOUT}, opAddModulesToLayout, 2, 3);
  set({OP_RUN_DEFERRED_SET}, opRunDeferredSet, 0, 3);
  set({OP_PUMP_LAYOUT_WITH_DATA}, opPumpLayoutWithData, 0, 0);
  set({OP_SET_VALUE_MASKED, OP_SET_VALUE_MASKED_2}, opSetValueMasked, 4, 3);
  set({OP_SET_VALUES_MASKED, OP_SET_VALUES_MASKED_2}, opSetValuesMasked, 4, 3);
  set({OP_GET_VALUE_MASKED, OP_GET_VALUE_MASKED_2}, opGetValueMasked, 3, 4);
  set({OP_FETCH_VALUES_MASKED, OP_FETCH_VALUES_MASKED_2}, opFetchValuesMasked, 4, 0);
  set({OP_SET_POINTER_MEMBER}, opSetPointerMember, 3, 3);
  set({OP_ALLOCATE_ID_TABLE}, opAllocateIdTable, 1, 3);
  set({OP_ACKNOWLEDGE_82, OP_ACKNOWLEDGE_87, OP_ACKNOWLEDGE_90, OP_ACKNOWLEDGE_92}, opAcknowledge, 0, 3);
  set({OP_GET_POINTED_OBJECT_ID}, opGetPointedObjectId, 1, 4);
  set({OP_WIRE_INFO}, opWireInfo, 1, 8);
  set({OP_RENAME_OBJECT}, opRenameObject, 2, 3);
  set({OP_STOP_RESET_REPORT}, opStopResetReport, 0, 3);
  set({OP_RESTORE_PIN_BUFFERS}, opRestorePinBuffers, 0, 3);
  set({OP_RESET_ONLY}, opResetOnly, 0, 2);
  set({OP_ECHO_INVERTED}, opEchoInverted, 2, 0);
  set({OP_PACKET_LIST}, opPacketList, 1, 4);
  return t;
}

constexpr std::array<OpcodeEntry, 256> OPCODES = buildTable();

// The answer to a packet without the arguments its opcode needs, in the opcode's reply shape.
uint32_t shortPacketReply(Request& r, const OpcodeEntry& entry) {
  // Opcodes with a computed length have no fixed layout to imitate, so they get the plain status
  // reply.
  if (entry.fixedReply == 0) return statusReply(r, DSP_WRONG_WORD_COUNT);
  std::fill_n(&r.data(0), entry.fixedReply - 2, 0u);
  switch (entry.shape) {
    // The id in word 1 stays 0 from the clearing above; a 4-word reply is header, 0, status and
    // checksum.
    case RefusalShape::CREATION: r.data(1) = uint32_t(DSP_WRONG_WORD_COUNT); break;
    case RefusalShape::MODULE: r.data(0) = r.data(1) = uint32_t(DSP_WRONG_WORD_COUNT); break;
    case RefusalShape::STATUS_FIRST: r.data(0) = uint32_t(DSP_WRONG_WORD_COUNT); break;
  }
  return entry.fixedReply;
}

void finishReply(uint32_t* words, uint32_t length) {
  // The header must be in place first because the checksum covers it.
  words[0] = packetHeader(0, length);
  // The last word is the XOR of those before it, so the XOR over the whole reply is 0, the same
  // test a request has to pass. For instance, 0x10 and 0x03 are followed by 0x13. The length must
  // be at least 2, or the checksum would replace the header.
  words[length - 1] = xorWords(words, length - 1);
}

// Used when no handler has run. The code goes both into the reply and back to the caller, who can
// thus tell a rejected packet from an operation that ran and failed.
int32_t refuse(uint32_t* words, int32_t code) {
  words[1] = uint32_t(code);
  finishReply(words, STATUS_REPLY_WORDS);
  return code;
}

}  // namespace

void SetPacketBuffer(uint32_t* words, uint32_t sizeWords) {
  dspState().packetBuffer = words;
  // Without a buffer the size is forced to 0, so the two fields cannot contradict each other. The
  // words are not copied; they must stay alive until another buffer is installed.
  dspState().packetBufferWords = words ? sizeWords : 0;
}

uint32_t* GetPacketBuffer(uint32_t* sizeWords) {
  if (sizeWords) *sizeWords = dspState().packetBufferWords;
  return dspState().packetBuffer;
}

// The initializers save the buffer in force before the body replaces it. Nested scopes must end in
// reverse order, as local objects do, or an outer buffer would not come back correctly.
ScopedPacketBuffer::ScopedPacketBuffer(uint32_t* words, uint32_t sizeWords)
    : m_previous(dspState().packetBuffer), m_previousWords(dspState().packetBufferWords) {
  SetPacketBuffer(words, sizeWords);
}

ScopedPacketBuffer::~ScopedPacketBuffer() { SetPacketBuffer(m_previous, m_previousWords); }

// The return value is DSP_OK once the opcode has been accepted, even if arguments are missing or
// the operation fails; the reply words carry that result. Other codes mean that no handler ran.
int32_t ExecuteTuningPacket(RuntimeInstance& instance) {
  // The buffer is taken once: operations that run callbacks may install another one meanwhile.
  uint32_t capacity = 0;
  uint32_t* words = GetPacketBuffer(&capacity);
  // This is the one refusal that writes no reply, since there is no buffer or too little room for
  // one.
  if (!words || capacity < MIN_PACKET_BUFFER_WORDS) return DSP_OUT_OF_RANGE;

  const uint32_t header = words[0];
  const uint32_t length = packetLength(header);
  // This has to come before the checksum, which reads as many words as the header claims.
  if (length > capacity) return refuse(words, DSP_PACKET_TOO_LONG);
  // A length of 0 passes without a checksum and is treated as a packet with no arguments.
  if (length != 0 && xorWords(words, length) != 0) return refuse(words, DSP_BAD_CHECKSUM);
  const OpcodeEntry& entry = OPCODES[packetOpcode(header)];
  if (!entry.handler) return refuse(words, DSP_UNKNOWN_OPCODE);
  // A reply may be longer than its request, so the room is checked before the handler runs; a
  // refusal here leaves the instance untouched.
  if (entry.fixedReply > capacity) return refuse(words, DSP_OUT_OF_RANGE);

  dspState().currentInstance = &instance;  // module code may run
  // A length below 2 has no room for arguments, and subtracting 2 from it would wrap to a huge
  // unsigned count.
  Request request{instance, words, capacity, length >= 2 ? length - 2 : 0};
  // The handler is called only with its minimum number of arguments present, which is what allows
  // it to read them without checks of its own.
  const uint32_t replyLength = request.argWords < entry.minArgs ? shortPacketReply(request, entry)
                                                                 : entry.handler(request);
  finishReply(words, replyLength);
  return DSP_OK;
}

}  // namespace velmora::dsp
