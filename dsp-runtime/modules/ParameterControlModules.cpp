// Modules that act on other modules: a sample written into a parameter, a parameter read back into
// the signal, a table row loaded into a module, the state of a list of modules switched,
// parameter sets combined, and the sample rate of the whole instance rescaled.
//
// Targets are pointer members the host writes. They are checked again at every use: the target
// must be a module of this instance that the runtime recorded, and the words written or read must
// lie wholly inside its public words or one of its recorded arrays. Anything else is treated as
// no target: nothing is written (the combiners answer DSP_TARGET_MISSING).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace parameter_control_modules {
namespace {

constexpr int32_t DSP_TARGET_MISSING = -96;
constexpr int32_t DSP_NO_MODULE = -15;
constexpr uint32_t ALL_WORDS = 0xFFFFFFFFu;

RuntimeInstance* current() { return dspState().currentInstance; }

// A target: the module, and `count` words at `address` inside it.
struct Target {
  ModuleInstance* module = nullptr;
  uint32_t* words = nullptr;
};

bool insideRange(HeapRef address, uint64_t count, HeapRef base, uint64_t size) {
  return address >= base && uint64_t(address) + count <= uint64_t(base) + size;
}

Target resolveTarget(HeapRef moduleRef, HeapRef address, uint64_t count) {
  RuntimeInstance* instance = current();
  if (!instance || moduleRef == 0 || count == 0) return {};
  auto record = instance->moduleRecords.find(moduleRef);
  if (record == instance->moduleRecords.end()) return {};
  ModuleInstance* module = ResolveModule(*instance, moduleRef);
  const ClassRecord* classRecord = module ? ModuleClassRecord(*instance, *module) : nullptr;
  if (!classRecord) return {};
  bool inside = insideRange(address, count, moduleRef + ModuleInstance::PUBLIC_BASE, classRecord->publicWords());
  for (const ModuleArray& array : record->second.arrays) {
    inside = inside || insideRange(address, count, array.array, array.words);
  }
  if (!inside) return {};
  uint32_t* words = heapArray<uint32_t>(instance->heap, address, count);
  return words ? Target{module, words} : Target{};
}

// Sets and gets these modules call on their targets, counted while they run: a target that leads
// back to its caller (a combiner aimed at itself, two rescalers) stops at the limit instead of
// recursing without end.
constexpr int32_t NESTED_CALL_LIMIT = 4;
thread_local int32_t nestedCalls = 0;

int32_t nestedCall(ModuleInstance* module, uint32_t mask, int32_t (*call)(ModuleInstance*, uint32_t)) {
  if (nestedCalls >= NESTED_CALL_LIMIT) return DSP_OUT_OF_RANGE;
  ++nestedCalls;
  const int32_t status = call(module, mask);
  --nestedCalls;
  return status;
}
int32_t targetSet(ModuleInstance* module) { return nestedCall(module, ALL_WORDS, CallModuleSet); }
int32_t targetGet(ModuleInstance* module) { return nestedCall(module, ALL_WORDS, CallModuleGet); }

void markPending(ModuleInstance& module) { module.pinsAndState |= PINS_SET_PENDING; }
bool ownPending(const ModuleCall& call) { return (call.module().pinsAndState & PINS_SET_PENDING) != 0; }

// Modes shared by the set-parameter and table-row classes: 0 write, 1 write and mark pending,
// 2 write when changed, 3 the same and mark pending, 4 write when changed and set at once.
void writeInMode(uint32_t mode, bool changed, ModuleInstance& target, const auto& write) {
  if (mode > 4 || (mode >= 2 && !changed)) return;
  write();
  if (mode == 1 || mode == 3) markPending(target);
  if (mode == 4) targetSet(&target);
}

bool firstSample(const ModuleCall& call, uint32_t& value) {
  if (call.inputs() < 1 || call.in(0).words() == 0) return false;
  value = call.in(0).data[0];
  return true;
}

// ---- Set parameter (0x08A9) -----------------------------------------------------------------------
// Word 0 mode. Private 0 target module, 1 address of the target word.

bool setParameter(const ModuleCall& call) {
  uint32_t v = 0;
  if (!firstSample(call, v)) return false;
  const Target target = resolveTarget(call.privateWord(0), call.privateWord(1), 1);
  if (!target.module) return true;
  writeInMode(call.word(0), *target.words != v, *target.module, [&] { *target.words = v; });
  return true;
}

// ---- Get parameter (0x08AA) -----------------------------------------------------------------------
// Private 0 target module, 1 address of the source word. The target's get runs deferred.

bool getParameter(const ModuleCall& call) {
  const Target target = resolveTarget(call.privateWord(0), call.privateWord(1), 1);
  if (!target.module) return true;
  if (call.inputs() + call.outputs() < 1 || call.in(0).words() == 0) return false;
  call.in(0).data[0] = *target.words;
  markPending(call.module());
  return true;
}

int32_t setGetParameter(const ModuleCall& call, uint32_t) {
  if (!ownPending(call)) return DSP_OK;
  const Target target = resolveTarget(call.privateWord(0), call.privateWord(1), 1);
  return target.module ? targetGet(target.module) : DSP_OK;
}

// ---- Table row to parameters (0x0CCF) -------------------------------------------------------------
// Words: 0 last index, 1 row length R, 2 row count N, 3 mode. Private 0 the N x R table, 1 target
// module, 2 target array. R and N are held to what the table was made with.

int32_t prepareTableRow(const ModuleCall& call) {
  return AllocatePrivateArray(call, 0, uint64_t(call.word(1)) * call.word(2), PREFER_HEAP_2);
}

bool tableRow(const ModuleCall& call) {
  uint32_t sample = 0;
  if (!firstSample(call, sample)) return false;
  const uint64_t rowLength = call.word(1), rows = call.word(2);
  const uint32_t* table = call.array<uint32_t>(0, rowLength * rows);
  if (!table) return false;
  if (rows == 0 || rowLength == 0) return true;
  const Target target = resolveTarget(call.privateWord(1), call.privateWord(2), rowLength);
  if (!target.module) return true;
  const int32_t i = std::clamp(int32_t(sample), 0, int32_t(std::min<uint64_t>(rows, INT32_MAX) - 1));
  const bool changed = uint32_t(i) != call.word(0);
  writeInMode(call.word(3), changed, *target.module, [&] {
    std::copy_n(table + rowLength * uint32_t(i), rowLength, target.words);
    call.word(0) = uint32_t(i);
  });
  return true;
}

// ---- Module state control (0x0D3A) ----------------------------------------------------------------
// Words: 0 mode, 1 last state, 2 current state, 3 count M. Private 0 M object ids, 1 M module
// pointers. Pointers are used only when they name a recorded module.

int32_t prepareStateControl(const ModuleCall& call) {
  const uint32_t m = call.word(3);
  if (const int32_t status = AllocatePrivateArray(call, 0, m, ARRAY_PREFERENCE); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 1, m, ARRAY_PREFERENCE);
}

// SetModuleState on every listed module; a null or stale pointer is skipped (answers DSP_NO_MODULE).
int32_t applyState(const uint32_t* ids, const HeapRef* modules, uint32_t m, uint32_t state) {
  RuntimeInstance* instance = current();
  int32_t status = DSP_OK;
  for (uint32_t k = 0; k < m; ++k) {
    if (ids && ids[k] == 0) continue;
    if (modules[k] == 0 || !instance->moduleRecords.contains(modules[k])) {
      status = DSP_NO_MODULE;
      continue;
    }
    SetModuleState(*instance, modules[k], int32_t(state));
  }
  return status;
}

bool stateControl(const ModuleCall& call) {
  const uint32_t m = call.word(3);
  const HeapRef* modules = call.array<HeapRef>(1, m);
  if (!modules) return false;
  if (m == 0) return true;
  uint32_t s = 0;
  if (!firstSample(call, s)) return false;
  if (s >= 4) s = MODULE_ACTIVE;
  call.word(2) = s;
  const uint32_t mode = call.word(0);
  const bool changed = s != call.word(1);
  if ((mode == 0 && changed) || mode == 2) {
    call.word(1) = s;
    markPending(call.module());
  } else if ((mode == 1 && changed) || mode == 3) {
    applyState(nullptr, modules, m, s);
    call.word(1) = s;
  }
  return true;
}

constexpr uint32_t ID_ARRAY_MASK = 0x1000;

int32_t setStateControl(const ModuleCall& call, uint32_t mask) {
  const uint32_t m = call.word(3);
  const uint32_t* ids = call.array<uint32_t>(0, m);
  HeapRef* modules = call.array<HeapRef>(1, m);
  if (!ids || !modules) return DSP_OUT_OF_RANGE;
  if (mask == 0 || m == 0) return DSP_OK;
  if (mask == ID_ARRAY_MASK) {
    for (uint32_t k = 0; k < m; ++k) {
      ObjectRef object;
      if (ids[k] != 0) modules[k] = FindObjectById(ids[k], object) == DSP_OK ? object.object : 0;
    }
  }
  const uint32_t state = std::min(call.word(2), uint32_t(MODULE_INACTIVE));
  applyState(ids, modules, m, state);
  return DSP_OK;
}

// ---- Parameter combiners (0x0D5D, 0x0D66) ---------------------------------------------------------
// Words: 0 sets S, 1 length L, 2 groups G, 3 operation (0 product, else sum), 4 trigger. Private
// 0 the S x G x L floats; 0x0D5D: 1 target module, 2 target array; 0x0D66: 1-10 the addresses of
// sets 0-9, 11 target module, 12 target array. S, L and G are held to the array made.

constexpr uint32_t COMBINED_MASK = 0x2000;
constexpr uint32_t SET_POINTERS = 10;

uint64_t combinedWords(const ModuleCall& call) { return uint64_t(call.word(0)) * call.word(1) * call.word(2); }

template <uint32_t Preference, bool SetPointers>
int32_t prepareCombiner(const ModuleCall& call) {
  if (const int32_t status = AllocatePrivateArray(call, 0, combinedWords(call), Preference); status != DSP_OK) {
    return status;
  }
  if (SetPointers) {
    const uint64_t setWords = uint64_t(call.word(1)) * call.word(2);
    for (uint32_t k = 0; k < SET_POINTERS; ++k) {
      call.privateWord(1 + k) = k < call.word(0) ? call.privateWord(0) + HeapRef(setWords * k) : 0;
    }
  }
  return DSP_OK;
}

template <bool SetPointers>
constexpr uint32_t TARGET_MODULE = SetPointers ? 11 : 1;

template <bool SetPointers>
Target combinerTarget(const ModuleCall& call) {
  const uint64_t words = uint64_t(call.word(1)) * call.word(2);
  return resolveTarget(call.privateWord(TARGET_MODULE<SetPointers>), call.privateWord(TARGET_MODULE<SetPointers> + 1),
                       words);
}

template <bool SetPointers>
bool combinerTrigger(const ModuleCall& call) {
  if (!call.array<float>(0, combinedWords(call))) return false;
  if (call.word(4) == 1 && combinerTarget<SetPointers>(call).module) {
    call.word(4) = 0;
    markPending(call.module());
  }
  return true;
}

template <bool SetPointers>
int32_t setCombiner(const ModuleCall& call, uint32_t mask) {
  const float* values = call.array<float>(0, combinedWords(call));
  if (!values) return DSP_OUT_OF_RANGE;
  const Target target = combinerTarget<SetPointers>(call);
  // Targets are pointer members written after creation: the creation call (like a deferred one)
  // answers 0 without them, or no layout holding a combiner would load.
  if (!target.module) return call.word(4) == 0 && mask != MASK_ALL ? DSP_TARGET_MISSING : DSP_OK;
  if (!SetPointers && !(mask & COMBINED_MASK)) return DSP_OK;
  const uint32_t sets = call.word(0), length = call.word(1), groups = call.word(2);
  const bool product = call.word(3) == 0;
  float* out = reinterpret_cast<float*>(target.words);
  for (uint32_t j = 0; j < groups; ++j) {
    for (uint32_t k = 0; k < length; ++k) {
      float acc = product ? 1.0f : 0.0f;
      for (uint32_t m = 0; m < sets; ++m) {
        const float v = values[(uint64_t(j) * sets + m) * length + k];
        acc = product ? acc * v : acc + v;
      }
      out[uint64_t(j) * length + k] = acc;
    }
  }
  targetSet(target.module);
  return DSP_OK;
}

// ---- Sample-rate rescaler (0x0D46) ----------------------------------------------------------------
// Words: 0 new rate, 1 reference rate (floats), 2 busy flag. Private 0 the wires' rates as saved
// at creation, in object-list order. The class's constructor makes an unused module first: layouts
// count the ids that follow on it.

constexpr uint32_t RESCALER = 0xBEEF0D46;
constexpr uint32_t RESCALE_MASK = 0x100;

bool isWire(const ObjectRef& object) { return object.classId == WireClassRecord().classId; }

template <typename Visit>
void forEachObject(const Visit& visit) {
  ObjectRef object;
  for (int32_t s = GetFirstObject(object); s == DSP_OK; s = GetNextObject(object.object, object)) {
    if (!visit(object)) return;
  }
}

int32_t prepareRescaler(const ModuleCall& call) {
  if (call.inputs() + call.outputs() < 2) return DSP_OUT_OF_RANGE;
  std::vector<float> rates;
  forEachObject([&](const ObjectRef& object) {
    if (isWire(object)) {
      WireObject* wire = ResolveWire(*current(), object.object);
      rates.push_back(wire ? wire->sampleRate : 0.0f);
    }
    return true;
  });
  if (const int32_t status = AllocatePrivateArray(call, 0, rates.size(), ARRAY_PREFERENCE); status != DSP_OK) {
    return status;
  }
  std::copy(rates.begin(), rates.end(), call.array<float>(0, rates.size()));
  call.setFloatWord(1, call.in(0).wire ? call.in(0).wire->sampleRate : 0.0f);
  return DSP_OK;
}

bool rescalerBusy(const ModuleCall& call) {
  const WireBuffer& flag = call.in(1);
  if (call.inputs() + call.outputs() < 2 || flag.words() == 0) return false;
  flag.data[0] = call.word(2);
  return true;
}

// One rescale at a time: a set it runs that reaches a rescaler again does not start another walk.
thread_local bool rescaling = false;

int32_t setRescaler(const ModuleCall& call, uint32_t mask) {
  if (!(mask & RESCALE_MASK) || rescaling) return DSP_OK;
  const uint64_t saved = call.allocated(0);
  const float* rates = call.array<float>(0, saved);
  if (!rates) return DSP_OUT_OF_RANGE;
  const float ratio = call.floatWord(0) / call.floatWord(1);
  // A rate that is not a positive number would reach every module's rate arithmetic: nothing
  // changes. Refused for a host write; at creation (new rate not yet written) simply skipped.
  if (!std::isfinite(ratio) || !(ratio > 0.0f)) return mask == MASK_ALL ? DSP_OK : DSP_OUT_OF_RANGE;
  call.word(2) = 1;
  rescaling = true;
  uint64_t i = 0;
  forEachObject([&](const ObjectRef& object) {
    if (!isWire(object)) return true;
    if (i >= saved) return false;
    if (WireObject* wire = ResolveWire(*current(), object.object)) wire->sampleRate = ratio * rates[i];
    ++i;
    return true;
  });
  RuntimeInstance* instance = current();
  forEachObject([&](const ObjectRef& object) {
    if (object.classId == RESCALER || !instance->moduleRecords.contains(object.object)) return true;
    if (ModuleInstance* module = ResolveModule(*instance, object.object)) targetSet(module);
    return true;
  });
  rescaling = false;
  call.word(2) = 0;
  return DSP_OK;
}

constexpr ModuleClass RESCALER_ROW = {RESCALER, 3, 1, Guarded<rescalerBusy>, GUARDED_GENERIC_BYPASS,
                                      GuardedSet<setRescaler>, prepareRescaler, 0xB};

HeapRef constructRescaler(int32_t* status, uint32_t packedPins, const HeapRef* pins, uint32_t wordCount,
                          const uint32_t* initialWords) {
  RuntimeInstance* instance = current();
  const ClassRecord* own = instance ? FindClass(*instance, RESCALER) : nullptr;
  if (!own) {
    *status = DSP_OUT_OF_RANGE;
    return 0;
  }
  // The first module is never used; it only takes its id and words, as layouts expect.
  GenericModuleConstructor(*own, status, packedPins, pins, wordCount, initialWords);
  if (*status != DSP_OK) return 0;
  return ConstructModule(RESCALER_ROW, status, packedPins, pins, wordCount, initialWords);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF08A9, 1, 2, Guarded<setParameter>, GUARDED_GENERIC_BYPASS},
    {0xBEEF08AA, 0, 2, Guarded<getParameter>, GUARDED_GENERIC_BYPASS, GuardedSet<setGetParameter>},
    {0xBEEF0CCF, 4, 3, Guarded<tableRow>, GUARDED_GENERIC_BYPASS, nullptr, prepareTableRow, 0x10},
    {0xBEEF0D3A, 4, 2, Guarded<stateControl>, GUARDED_GENERIC_BYPASS, GuardedSet<setStateControl>,
     prepareStateControl},
    {0xBEEF0D5D, 5, 3, Guarded<combinerTrigger<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setCombiner<false>>,
     prepareCombiner<PREFER_HEAP_2, false>, 0x20},
    {0xBEEF0D66, 5, 13, Guarded<combinerTrigger<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setCombiner<true>>,
     prepareCombiner<ARRAY_PREFERENCE, true>, 0xFFE0},
};
constexpr auto ROW_RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

const std::array<ClassRecord, std::size(ROWS) + 1> RECORDS = [] {
  std::array<ClassRecord, std::size(ROWS) + 1> records{};
  std::copy(ROW_RECORDS.begin(), ROW_RECORDS.end(), records.begin());
  ClassRecord rescaler = RecordsOf<&RESCALER_ROW, 1>()[0];
  rescaler.constructor = &constructRescaler;
  records.back() = rescaler;
  return records;
}();

}  // namespace
}  // namespace parameter_control_modules

std::span<const ClassRecord> ParameterControlClasses() { return parameter_control_modules::RECORDS; }

}  // namespace velmora::dsp::modules
