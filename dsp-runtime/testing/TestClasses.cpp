/*
 * Supplies small module classes whose effects a test can observe, and the TestRuntime harness that
 * runs them in one runtime instance. Each class is a constant ClassRecord of plain functions, and
 * the records are gathered into one table that InstallTestClassTable copies into the process-wide
 * state. The functions leave their traces either in the shared g_log or in the module's own public
 * words. TestRuntime installs the table first, creates the instance and makes it current, and its
 * helpers then create or look up objects by id and throw when that fails.
 */
#include "dsp-runtime/testing/TestClasses.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp::testing {

namespace {

// One log serves all modules of these classes, so the counters add up across modules; only
// setOrder tells which module was meant.
TestClassLog g_log;

// Output wires follow the input wires in the pin order, so index inputCount() is the first output.
// An unresolved wire ends the call quietly, and unequal buffers copy the smaller size: 8 words
// into 4 copies 4.
void passThrough(ModuleInstance& module) {
  WireBuffer in;
  WireBuffer out;
  if (!ModuleWire(module, 0, in) || !ModuleWire(module, module.inputCount(), out)) return;
  VecCopy(in.data, 1, out.data, 1, int32_t(std::min(in.words(), out.words())));
}

void gainProcess(ModuleInstance& module) {
  WireBuffer in;
  WireBuffer out;
  if (!ModuleWire(module, 0, in) || !ModuleWire(module, module.inputCount(), out)) return;
  // Scales by the private copy, not by public word 0, so a newly written gain takes effect only
  // after gainSet has run with its mask bit.
  VecScale(in.floats(), 1, out.floats(), 1, wordToFloat(module.words()[ModuleInstance::PUBLIC_BASE + 1]),
           int32_t(std::min(in.words(), out.words())));
}

int32_t recordSet(ModuleInstance& module, uint32_t mask) {
  ++g_log.setCalls;
  g_log.lastSetMask = mask;
  g_log.setOrder.push_back(module.header.id);
  return DSP_OK;
}

int32_t recordGet(ModuleInstance&, uint32_t mask) {
  ++g_log.getCalls;
  g_log.lastGetMask = mask;
  return DSP_OK;
}

// Mask 0x100 (bit 8) refreshes the private gain, while mask 0x200 leaves the old one in force.
// Both calls are logged.
int32_t gainSet(ModuleInstance& module, uint32_t mask) {
  // Public word 0 is member 8: re-derive the private copy only when the mask names it.
  if (mask & (1u << ModuleInstance::PUBLIC_BASE)) module.words()[ModuleInstance::PUBLIC_BASE + 1] = module.publicWord(0);
  return recordSet(module, mask);
}

void counterProcess(ModuleInstance& module) { ++module.publicWord(0); }

// Only raises the flag and does not call the set function, so public word 0 moves when somebody
// acts on the request.
void setPendingProcess(ModuleInstance& module) { module.pinsAndState |= PINS_SET_PENDING; }

int32_t setPendingSet(ModuleInstance& module, uint32_t mask) {
  ++module.publicWord(0);
  return recordSet(module, mask);
}

HeapRef holderConstructor(int32_t* status, uint32_t packedPins, const HeapRef* pins, uint32_t wordCount,
                          const uint32_t* initialWords) {
  // A constructor is not handed its own record, so it looks it up through the current instance,
  // which must be set before any module of this class is created.
  const ClassRecord* record = FindClass(*dspState().currentInstance, TEST_PARAMETER_HOLDER);
  const HeapRef ref = GenericModuleConstructor(*record, status, packedPins, pins, wordCount, initialWords);
  if (!ref) return 0;
  ModuleInstance& module = *heapPtr<ModuleInstance>(ref, 3 + 1);
  // The length is read after the generic constructor has built the module. Widening before the
  // multiplication matters: a length of 0x40000000 times 4 would wrap to 0 in 32 bits and pass as
  // a tiny request.
  const HeapRef array = AllocateHeapMemory(uint64_t(module.publicWord(1)) * 4, PREFER_HEAP_1_3_2, status);
  if (!array) return 0;
  // The class has three public words, so its single private word sits at PUBLIC_BASE + 3. Changing
  // words(3, 1) in the record means changing this index and the one in holderGet.
  module.words()[ModuleInstance::PUBLIC_BASE + 3] = array;
  return ref;
}

int32_t holderGet(ModuleInstance& module, uint32_t mask) {
  // Leaves a trace in the array so that tests see the get call came before the read.
  if (uint32_t* array = heapArray<uint32_t>(module.words()[ModuleInstance::PUBLIC_BASE + 3], 1)) {
    // Runs before recordGet raises the counter, so the value equals the number of this very call:
    // the first get writes 1.
    array[0] = g_log.getCalls + 1;
  }
  return recordGet(module, mask);
}

int32_t failingSet(ModuleInstance& module, uint32_t mask) {
  // Logged before refusing, so a test can tell a set that ran and failed from one that never ran.
  recordSet(module, mask);
  return DSP_OUT_OF_RANGE;
}

HeapRef failingConstructor(int32_t* status, uint32_t packedPins, const HeapRef* pins, uint32_t wordCount,
                           const uint32_t* initialWords) {
  const ClassRecord* record = FindClass(*dspState().currentInstance, TEST_FAILING_CONSTRUCTOR);
  const HeapRef ref = GenericModuleConstructor(*record, status, packedPins, pins, wordCount, initialWords);
  if (!ref) return 0;
  // Fails only after the generic part has succeeded, which exercises the late failure path. The
  // 64-bit one is needed because a 32-bit value cannot be shifted by 34.
  if (!AllocateHeapMemory(uint64_t(1) << 34, PREFER_HEAP_1_3_2, status)) return 0;
  return ref;
}

void overrunProcess(ModuleInstance& module) {
  WireBuffer out;
  if (ModuleWire(module, module.inputCount(), out)) out.data[out.words()] = 0;  // one word too far
}

void stateHook(ModuleInstance&, int32_t state) { g_log.lastHookState = state; }

// Packs both counts into one word, public in the low half: words(3, 1) is 0x00010003.
constexpr uint32_t words(uint32_t publicWords, uint32_t privateWords) { return publicWords | (privateWords << 16); }

const ClassRecord PASS_THROUGH{nullptr, TEST_PASS_THROUGH, passThrough, GenericBypass, nullptr, nullptr,
                               nullptr, words(0, 0), 0, 0};
const ClassRecord GAIN{nullptr, TEST_GAIN, gainProcess, GenericBypass, gainSet, recordGet, nullptr, words(1, 1), 3, 0};
const ClassRecord COUNTER{nullptr, TEST_COUNTER, counterProcess, GenericBypass, nullptr, nullptr, nullptr,
                          words(1, 0), 0, 0};
const ClassRecord SET_PENDING{nullptr, TEST_SET_PENDING, setPendingProcess, GenericBypass, setPendingSet, nullptr,
                              nullptr, words(1, 0), 0, 0};
const ClassRecord PARAMETER_HOLDER{holderConstructor, TEST_PARAMETER_HOLDER, nullptr, GenericBypass, recordSet,
                                   holderGet, nullptr, words(3, 1), 0, 0};
const ClassRecord FAILING_SET{nullptr, TEST_FAILING_SET, nullptr, GenericBypass, failingSet, nullptr, nullptr,
                              words(0, 0), 0, 0};
const ClassRecord FAILING_CONSTRUCTOR{failingConstructor, TEST_FAILING_CONSTRUCTOR, nullptr, GenericBypass, nullptr,
                                      nullptr, nullptr, words(0, 0), 0, 0};
const ClassRecord CHANNEL_MAP{nullptr, TEST_CHANNEL_MAP, passThrough, ChannelMapBypass, nullptr, nullptr, nullptr,
                              words(0, 0), 0, 0};
const ClassRecord OVERRUN{nullptr, TEST_OVERRUN, overrunProcess, GenericBypass, nullptr, nullptr, nullptr,
                          words(0, 0), 0, 0};
// Shares counterProcess, so public word 0 tells how often it ran while the hook reports states to
// the log.
const ClassRecord STATE_HOOK{nullptr, TEST_STATE_HOOK, counterProcess, GenericBypass, nullptr, nullptr, stateHook,
                             words(1, 0), 0, 0};

// The bypass function doubles as the process function, so bypassing such a module changes nothing
// in its output.
const ClassRecord CHANNEL_SELECT{nullptr, TEST_CHANNEL_SELECT, ChannelMapBypass, ChannelMapBypass, nullptr, nullptr,
                                 nullptr, words(0, 0), 0, 0};
const ClassRecord CONTROL_WORDS{nullptr, TEST_CONTROL_WORDS, nullptr, GenericBypass, recordSet, recordGet, nullptr,
                                words(8, 0), 0, 0};

// A new record must be added here to be part of the table; its count follows from the array size.
const ClassRecord* const RECORDS[] = {&PASS_THROUGH, &GAIN,        &COUNTER,        &SET_PENDING,
                                      &PARAMETER_HOLDER, &FAILING_SET, &FAILING_CONSTRUCTOR, &CHANNEL_MAP,
                                      &OVERRUN,      &STATE_HOOK,  &CHANNEL_SELECT, &CONTROL_WORDS};
const ClassTable TABLE{RECORDS, uint32_t(std::size(RECORDS))};

// GoogleTest turns an uncaught exception into a failure of the running test, so helpers can return
// plain values.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

TestClassLog& testClassLog() { return g_log; }

const ClassTable& TestClassTable() { return TABLE; }

void InstallTestClassTable() {
  dspState().classTable = TABLE;
  g_log = TestClassLog{};
}

TestRuntime::TestRuntime(uint32_t heapWords, InstanceOptions options) {
  // The table goes in before the instance is created, and the instance becomes current before any
  // module is made, because two of the constructors look up their class through it.
  InstallTestClassTable();
  options.heap1Words = options.heap2Words = options.heap3Words = heapWords;
  // The instance receives the addresses of the harness's own pins, which is why the harness can be
  // neither copied nor assigned.
  m_instance = CreateRuntimeInstance(options, &m_input, &m_output);
  dspState().currentInstance = m_instance;
}

TestRuntime::~TestRuntime() { DestroyRuntimeInstance(m_instance); }

uint32_t TestRuntime::wire(uint32_t channels, uint32_t blockSize, uint32_t bytesPerSample, float rate) {
  int32_t status = DSP_OK;
  // Two channels of 256 four-byte samples give 0x40040002. Channels have the low ten bits, so 1024
  // or more would spill into the block size.
  const uint32_t format = (bytesPerSample << 28) | (blockSize << 10) | channels;
  const uint32_t id = CreateWire(*m_instance, &status, floatToWord(rate), format, blockSize, 0);
  require(status == DSP_OK && id != 0, "wire creation failed: " + std::to_string(status));
  return id;
}

uint32_t TestRuntime::module(uint32_t classId, std::vector<uint32_t> pinIds, std::vector<uint32_t> words,
                             uint32_t inputs, int32_t* statusOut) {
  int32_t status = DSP_OK;
  // The default of one input is cut to the pins given, so a module without pins gets 0 inputs
  // instead of a negative output count.
  inputs = std::min<uint32_t>(inputs, uint32_t(pinIds.size()));
  const uint32_t outputs = uint32_t(pinIds.size()) - inputs;
  // Three pins with one input pack as 1 | (2 << 8) = 0x201.
  const HeapRef ref = CreateModuleByPinIds(*m_instance, classId, &status, inputs | (outputs << 8), pinIds.data(),
                                           uint32_t(words.size()), words.data());
  // Passing a status pointer turns off the throw, so a test can examine a failed creation itself.
  if (statusOut) {
    *statusOut = status;
  } else {
    require(status == DSP_OK && ref != 0, "module creation failed: " + std::to_string(status));
  }
  HeapPtr<ObjectHeader> header(m_instance->heap, ref);
  return header ? header->id : 0;
}

uint32_t TestRuntime::layout(uint32_t capacity, uint32_t divider) {
  int32_t status = DSP_OK;
  const uint32_t id = CreateLayout(*m_instance, capacity, divider, &status);
  require(status == DSP_OK && id != 0, "layout creation failed: " + std::to_string(status));
  return id;
}

HeapRef TestRuntime::ref(uint32_t id) {
  ObjectRef object;
  require(FindObjectById(*m_instance, id, object) == DSP_OK, "no object " + std::to_string(id));
  return object.object;
}

ModuleInstance& TestRuntime::moduleWords(uint32_t id) {
  ModuleInstance* module = ResolveModule(*m_instance, ref(id));
  require(module != nullptr, "not a module: " + std::to_string(id));
  return *module;
}

// A missing id throws in ref(), but the type is not checked: the caller must pass the id of a
// wire.
WireObject& TestRuntime::wireWords(uint32_t id) { return *HeapPtr<WireObject>(m_instance->heap, ref(id)); }

float* TestRuntime::samples(uint32_t wireId) {
  // The pointer leads into the instance's heap and ends with the harness.
  WireObject& wire = wireWords(wireId);
  return heapArray<float>(m_instance->heap, wire.buffer, wire.bufferWords());
}

}  // namespace velmora::dsp::testing
