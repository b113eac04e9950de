#pragma once
// The runtime instance: one running DSP system with its three heaps, object and layout lists,
// id counter and id table, profiling switches, pins and class table; and the process-wide
// state of the runtime (one runtime per process).
//
// The runtime takes no locks; its one caller (the API object) serialises every entry.

#include <cstdint>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/HeapPtr.h"
#include "dsp-runtime/LayoutFormat.h"

namespace velmora::dsp {

class CDspLib;
struct RuntimeInstance;

using LayoutHookFn = int32_t (*)(RuntimeInstance& instance);
// 32-bit time stamp in 100 ns units; wraps every ~429 s.
using DspClockFn = uint32_t (*)();
// Called when a guard word around an allocation was found overwritten.
using GuardFailureFn = void (*)(const RuntimeInstance& instance, HeapRef brokenGuard);

// Heap preference words: 4-bit nibbles, lowest first, low two bits naming heap 1, 2 or 3.
inline constexpr uint32_t PREFER_HEAP_1_3_2 = 0x231;
inline constexpr uint32_t PREFER_HEAP_2 = 0x2;
inline constexpr uint32_t PREFER_HEAP_3_2 = 0x23;
inline constexpr uint32_t PREFER_HEAP_3 = 0x3;

// Instance flag bits.
inline constexpr uint32_t FLAG_MODULE_PROFILING_OFF = 1u << 4;
inline constexpr uint32_t FLAG_LAYOUT_PROFILING_OFF = 1u << 5;

// Target-information words (reported to tuning hosts), indexed from instance word 20.
inline constexpr uint32_t TARGET_INFO_WORDS = 11;
inline constexpr uint32_t TARGET_INFO_ID = 0x06130314u;

inline constexpr uint32_t DEFAULT_HEAP_WORDS = 2048000;
inline constexpr uint32_t DEFAULT_BLOCK_SIZE = 32;
inline constexpr uint32_t DEFAULT_PACKET_WORDS = 4105;
inline constexpr uint32_t DEFAULT_CHANNELS = 2;
inline constexpr float SYSTEM_SAMPLE_RATE = 48000.0f;
inline constexpr uint32_t DECLARED_PIN_FORMAT = 0x40040002u;  // 2 channels, block 256, 4 bytes

#ifdef QW_DSP_HEAP_GUARDS
inline constexpr bool HEAP_GUARD_CHECKS_DEFAULT = true;
#else
inline constexpr bool HEAP_GUARD_CHECKS_DEFAULT = false;
#endif

// What a module class's constructor records about a module host-side, where no tuning write
// reaches: the wires it was built on with their shapes, and the arrays it took from the heaps.
// Module code trusts these rather than the module's own words. Emptied with the heaps.
struct ModuleWireShape {
  HeapRef wire = 0;
  uint32_t channels = 0;
  uint32_t blockSize = 0;
  bool complex = false;
};
struct ModuleArray {
  uint32_t member = 0;  // the word that holds the array's reference
  HeapRef array = 0;
  uint64_t words = 0;
};
struct ModuleHostRecord {
  uint32_t classHandle = 0;  // the class the module was created with
  uint32_t packedPins = 0;   // input, output and scratch counts at creation
  std::vector<ModuleWireShape> wires;
  std::vector<ModuleArray> arrays;
  std::vector<HeapRef> inners;  // a compound's inner modules, in creation (and run) order
};

struct RuntimeInstance {
  uint32_t ownerTag = 0;  // tag of every pin binding; never set

  // The single heap block holds heap 1, then heap 2, then heap 3. Arrays are indexed by the
  // heap number (1-3) used in preference words.
  HeapBlock heap;
  uint32_t heapBase[4] = {};
  uint32_t heapSize[4] = {};
  uint32_t heapUsed[4] = {};

  HeapRef objectHead = 0;
  HeapRef objectTail = 0;
  Pin* pinList = nullptr;
  HeapRef deferredSetPosition = 0;
  HeapRef layoutHead = 0;
  HeapRef layoutTail = 0;
  HeapRef idTable = 0;
  uint32_t lastId = 0;
  uint32_t maxId = 0;
  uint32_t flags = 0;
  uint32_t targetInfo[TARGET_INFO_WORDS] = {};
  LayoutHookFn startHook = nullptr;
  LayoutHookFn stopHook = nullptr;
  Pin* inputPins = nullptr;
  Pin* outputPins = nullptr;
  HeapRef boundWires = 0;
  ClassTable classTable;

  // Guard words written around allocations, checked after every pump in debug builds.
  bool trackGuards = HEAP_GUARD_CHECKS_DEFAULT;
  std::vector<HeapRef> guardWords;

  // Keyed by the module's reference.
  std::unordered_map<HeapRef, ModuleHostRecord> moduleRecords;
  // Sample words each wire was created with, keyed by its reference: its format words can be
  // rewritten, its allocation cannot grow.
  std::unordered_map<HeapRef, uint64_t> wireCapacity;

  uint32_t inputPinCount() const { return ((targetInfo[5] >> 20) & 0x3Fu) + 1; }
  uint32_t outputPinCount() const { return (targetInfo[5] >> 26) + 1; }
  uint32_t blockSizeWord() const { return targetInfo[2] & 0xFFFu; }
};

// Everything the runtime keeps per process.
struct DspProcessState {
  RuntimeInstance* currentInstance = nullptr;  // the instance that helpers without one act on
  CDspLib* currentApi = nullptr;               // the API object owning the running instance
  uint32_t* packetBuffer = nullptr;            // tuning packet buffer and its size in words
  uint32_t packetBufferWords = 0;
  ClassTable classTable;                       // given to instances created from now on
  DspClockFn clock = nullptr;                  // null: the monotonic clock
  GuardFailureFn guardFailure = nullptr;       // null: log and abort
  // The directory diagnostic modules may write files into (the API object's setting); null or
  // empty: they write nothing.
  const char* diagnosticsDirectory = nullptr;
};

DspProcessState& dspState();

// The heap of the current instance (an empty block when there is none).
const HeapBlock& currentHeap();

template <typename T>
HeapPtr<T> heapPtr(HeapRef ref, uint64_t trailingWords = 0) {
  return HeapPtr<T>(currentHeap(), ref, trailingWords);
}
template <typename T>
T* heapArray(HeapRef ref, uint64_t count) {
  return heapArray<T>(currentHeap(), ref, count);
}

// The runtime's clock: the injected one, else CLOCK_MONOTONIC in 100 ns units (32 bits).
uint32_t dspTimestamp();
uint32_t monotonicTimestamp();
// The clock in 100 ns units, modulo 2^32.
uint32_t clockTimestamp(clockid_t clock);

// What the API object passes when it creates an instance. Zeros select the defaults.
struct InstanceOptions {
  const char* name = "";
  int32_t profiling = 0;
  uint32_t blockSize = 0;
  float processorClock = 0.0f;
  float profilingClock = 0.0f;
  uint32_t packetSize = 0;
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  uint32_t heap1Words = DEFAULT_HEAP_WORDS;
  uint32_t heap2Words = DEFAULT_HEAP_WORDS;
  uint32_t heap3Words = DEFAULT_HEAP_WORDS;
};

// Creates an instance with the process's class table, the given pin tables (one pin each,
// owned by the caller) and its heaps. A failed heap allocation is not reported here: the
// first allocation tries again. Never null.
RuntimeInstance* CreateRuntimeInstance(const InstanceOptions& options, Pin* inputPins, Pin* outputPins);

// Lets every module give up outside resources (set with mask 0), then frees the heaps and
// the record.
void DestroyRuntimeInstance(RuntimeInstance* instance);

// Replaces the nonzero sizes, frees any earlier block and allocates one zeroed block with
// guard words and used counts of 1. DSP_HEAP_ALLOCATION_FAILED when it cannot.
int32_t SetupHeaps(RuntimeInstance& instance, uint32_t heap1Words, uint32_t heap2Words, uint32_t heap3Words);

// Zeroes all heaps and puts back their guard words and used counts (the block is kept).
void ClearHeaps(RuntimeInstance& instance);

// Reserves zeroed memory; answers its reference, or 0 with *status set (-1, -2 or -66).
HeapRef InstanceHeapAlloc(RuntimeInstance& instance, uint64_t bytes, uint32_t alignment, uint32_t preference,
                          int32_t* status);

// InstanceHeapAlloc on the current instance with alignment 16: what module constructors use.
HeapRef AllocateHeapMemory(uint64_t bytes, uint32_t preference, int32_t* status);

// Free words of heaps 1, 3 and 2, then the sizes of heaps 1, 3 and 2.
void HeapReport(const RuntimeInstance& instance, uint32_t out[6]);

// Number of guard words found overwritten; calls the guard-failure handler for each.
uint32_t CheckHeapGuards(const RuntimeInstance& instance);

}  // namespace velmora::dsp
