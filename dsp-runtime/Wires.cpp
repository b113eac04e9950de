/*
 * Creates wires as heap objects, binds them to input and output pins and reports on both.
 * SetupPins builds the pin list that the walks follow; binding then records the wire in the pin
 * and on the instance's list of bound wires. A pin's first wire can be switched between its own
 * buffer and the pin's second one, and has to be switched back before ClearPinBindings forgets the
 * wire and both buffers.
 */
#include "dsp-runtime/Wires.h"

#include <algorithm>
#include <cstring>

#include "dsp-runtime/Objects.h"

namespace velmora::dsp {

namespace {

// Same bit as PIN_FLAG_DECLARED (1 << 22 is 0x400000), so the first input and the first output pin
// both end up with flags 0x400000, further pins with 0x100000.
constexpr uint32_t PIN_FLAG_FIRST_INPUT = 0x400000;
constexpr uint32_t PIN_FLAG_FURTHER = 0x100000;
constexpr uint32_t PIN_FLAG_DECLARED = 1u << 22;

void fillPinReport(const RuntimeInstance& instance, const Pin& pin, PinReport& out) {
  out = PinReport{};
  out.pinCode = pin.pinCode;
  out.classId = pin.classRecord ? pin.classRecord->classId : 0;
  if (const WireObject* wire = PinFirstWire(instance, pin)) out.boundWireId = wire->header.id;
  out.bufferASet = pin.bufferA != 0 ? 1 : 0;
  out.sampleRateBits = floatToWord(pin.sampleRate);
  out.format = pin.format;
  out.blockSize = pin.blockSize;
  out.flags = pin.flags;
  std::memcpy(out.name, pin.name, sizeof(out.name));
}

template <typename Fn>
void forEachPin(const RuntimeInstance& instance, Fn&& fn) {
  for (Pin* pin = instance.pinList; pin; pin = pin->next) fn(*pin);
}

}  // namespace

uint32_t CreateWire(RuntimeInstance& instance, int32_t* status, uint32_t sampleRateBits, uint32_t format,
                    uint32_t blockInfo, uint32_t extra) {
  // Tested before the allocation, so that a lack of ids does not leave an unregistered block in
  // the heap.
  if (!ObjectIdAvailable(instance, status)) return 0;
  const uint64_t sampleBytes = wireSampleWords(format, blockInfo) * 4;
  // Header and samples share one block: 256 samples of 2 four-byte channels add 2048 bytes to the
  // header. References count words, so the samples start at ref + HEADER_WORDS.
  const HeapRef ref =
      InstanceHeapAlloc(instance, WireObject::HEADER_WORDS * 4 + sampleBytes, 16, PREFER_HEAP_1_3_2, status);
  if (!ref) return 0;
  WireObject& wire = *HeapPtr<WireObject>(instance.heap, ref);
  wire.header.classRecord = CLASS_HANDLE_WIRE;
  wire.header.id = NewObjectId(instance);
  wire.buffer = ref + WireObject::HEADER_WORDS;
  wire.sampleRate = wordToFloat(sampleRateBits);
  wire.format = format;
  wire.blockInfo = blockInfo;
  wire.extra = extra;
  wire.guard = GUARD_WORD;
  RegisterObjectId(instance, wire.header.id, ref);
  AppendObject(instance, ref);
  // Keeps the created size apart from the wire's own words, so a later write to its format or
  // blockInfo does not alter the recorded capacity.
  instance.wireCapacity[ref] = wireSampleWords(format, blockInfo);
  return wire.header.id;
}

int32_t WireInfo(const RuntimeInstance& instance, uint32_t wireId, WireInfoReport& out) {
  ObjectRef object;
  if (FindObjectById(instance, wireId, object) != DSP_OK) return DSP_OBJECT_NOT_FOUND;
  const WireObject* wire = ResolveWire(instance, object.object);
  if (!wire) return DSP_NOT_A_WIRE;
  out = {object.classId, floatToWord(wire->sampleRate), wire->format, wire->blockInfo, wire->extra};
  return DSP_OK;
}

// Codes 1 and 2 give index 0, 3 and 4 index 1; code 0 wraps to 0x7FFFFFFF, which fails the output
// count test.
Pin* FindPin(const RuntimeInstance& instance, uint32_t pinCode) {
  const uint32_t index = (pinCode - 1) / 2;  // unsigned: code 0 names no pin
  if (pinCode % 2 == 1) {
    return index < instance.inputPinCount() && instance.inputPins ? &instance.inputPins[index] : nullptr;
  }
  return index < instance.outputPinCount() && instance.outputPins ? &instance.outputPins[index] : nullptr;
}

WireObject* PinFirstWire(const RuntimeInstance& instance, const Pin& pin) {
  if (pin.bindingCount == 0) return nullptr;
  return ResolveWire(instance, pin.bindings[0].wire);
}

// The tests and the allocation come before the first change to pin or wire, so a refused binding
// leaves both as they were.
int32_t BindWireToPin(RuntimeInstance& instance, uint32_t wireId, uint32_t pinCode) {
  ObjectRef object;
  if (FindObjectById(instance, wireId, object) != DSP_OK) return DSP_OBJECT_NOT_FOUND;
  WireObject* resolved = ResolveWire(instance, object.object);
  if (!resolved) return DSP_NOT_A_WIRE;
  WireObject& wire = *resolved;
  // A wire has a single nextBound link, so linking it a second time would corrupt the list of
  // bound wires.
  if (wire.boundPin != 0) return DSP_WIRE_ALREADY_BOUND;
  Pin* pin = FindPin(instance, pinCode);
  if (!pin) return DSP_PIN_INDEX_RANGE;
  if (formatBytesPerSample(pin->format) != formatBytesPerSample(wire.format)) return DSP_SAMPLE_SIZE_MISMATCH;

  if (pin->bindingCount > 0) {
    if (pinCode % 2 == 1) return DSP_INPUT_PIN_BOUND;
    if (pin->bindingCount >= PIN_MAX_BINDINGS) return DSP_TOO_MANY_BINDINGS;
  } else {
    int32_t status = DSP_OK;
    const HeapRef bufferB = InstanceHeapAlloc(instance, wire.bufferWords() * 4, 4, PREFER_HEAP_1_3_2, &status);
    if (!bufferB) return status;
    pin->bufferA = wire.buffer;
    pin->bufferB = bufferB;
    pin->position = 0;
    // Replaces the low 17 bits and keeps the rest: 0x40100 with a wire block size of 48 becomes
    // 0x40030.
    pin->blockSize = (pin->blockSize & ~0x1FFFFu) | wire.blockSize();
    pin->sampleRate = wire.sampleRate;
  }
  pin->bindings[pin->bindingCount++] = {instance.ownerTag, object.object};
  wire.nextBound = instance.boundWires;
  instance.boundWires = object.object;
  wire.boundPin = pinCode;
  return DSP_OK;
}

int32_t PinInfo(const RuntimeInstance& instance, uint32_t pinCode, PinReport& out) {
  const Pin* pin = FindPin(instance, pinCode);
  if (!pin) return DSP_NO_SUCH_PIN;
  fillPinReport(instance, *pin, out);
  return DSP_OK;
}

int32_t FirstPin(const RuntimeInstance& instance, PinReport& out) {
  if (!instance.pinList) return DSP_NO_PIN;
  fillPinReport(instance, *instance.pinList, out);
  return DSP_OK;
}

// Continues a walk begun by FirstPin: pass the pin code last reported until DSP_NO_PIN comes back.
// With two inputs and one output the codes come as 1, 3, 2.
int32_t NextPin(const RuntimeInstance& instance, uint32_t pinCode, PinReport& out) {
  const Pin* pin = FindPin(instance, pinCode);
  if (!pin) return DSP_NO_SUCH_PIN;
  if (!pin->next) return DSP_NO_PIN;
  fillPinReport(instance, *pin->next, out);
  return DSP_OK;
}

// Copies from the pin rather than swapping, so a repeated call changes nothing; pins without a
// wire are skipped.
void UsePinBuffersB(RuntimeInstance& instance) {
  forEachPin(instance, [&](Pin& pin) {
    if (WireObject* wire = PinFirstWire(instance, pin)) wire->buffer = pin.bufferB;
  });
}

void RestorePinBuffers(RuntimeInstance& instance) {
  // Buffer A is the own buffer of the pin's first wire; further wires of an output pin keep
  // their own buffers rather than sharing the first wire's.
  forEachPin(instance, [&](Pin& pin) {
    if (WireObject* wire = PinFirstWire(instance, pin)) wire->buffer = pin.bufferA;
  });
}

void SetupPins(RuntimeInstance& instance) {
  Pin* previous = nullptr;
  instance.pinList = nullptr;
  auto setup = [&](Pin& pin, bool input, uint32_t index) {
    // Also clears next, so the pin set up last ends the list.
    pin = Pin{};
    pin.classRecord = input ? &InputPinClassRecord() : &OutputPinClassRecord();
    pin.pinCode = input ? 2 * index + 1 : 2 * index + 2;
    // Every pin is declared as 2 x 256 four-byte samples until a wire is bound.
    pin.format = DECLARED_PIN_FORMAT;
    pin.sampleRate = SYSTEM_SAMPLE_RATE;
    pin.blockSize = instance.blockSizeWord();
    pin.flags = index == 0 ? (input ? PIN_FLAG_FIRST_INPUT : 0) : PIN_FLAG_FURTHER;
    if (index == 0) {
      pin.flags |= PIN_FLAG_DECLARED;
      std::strncpy(pin.name, input ? "Input" : "Output", sizeof(pin.name));
    }
    // previous carries over from the input loop to the output loop, which joins both tables into
    // one list; without input pins the first output becomes the head.
    if (previous) {
      previous->next = &pin;
    } else {
      instance.pinList = &pin;
    }
    previous = &pin;
  };
  if (instance.inputPins) {
    for (uint32_t i = 0; i < instance.inputPinCount(); ++i) setup(instance.inputPins[i], true, i);
  }
  if (instance.outputPins) {
    for (uint32_t j = 0; j < instance.outputPinCount(); ++j) setup(instance.outputPins[j], false, j);
  }
}

// Changes the pin side only: boundPin in the wires and the instance's boundWires stay, as do the
// block size and rate the first wire gave the pin.
void ClearPinBindings(RuntimeInstance& instance) {
  forEachPin(instance, [](Pin& pin) {
    pin.bindingCount = 0;
    std::fill(std::begin(pin.bindings), std::end(pin.bindings), PinBinding{});
    pin.bufferA = pin.bufferB = 0;
    pin.position = 0;
  });
}

}  // namespace velmora::dsp
