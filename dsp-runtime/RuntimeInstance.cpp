/*
 * Creates and destroys runtime instances and hands out the word heaps their DSP objects live in.
 * CreateRuntimeInstance fills the record and tries to set up one zeroed block split into heaps 1,
 * 2 and 3; InstanceHeapAlloc then only moves a heap's used count forward, and space comes back
 * when ClearHeaps or SetupHeaps resets the whole block. Guard words written around allocations are
 * listed, when tracking is on, for CheckHeapGuards to test later. AllocateHeapMemory and
 * currentHeap act on the process state's current instance, so that has to be set first.
 */
#include "dsp-runtime/RuntimeInstance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/Log.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/Wires.h"

namespace velmora::dsp {

namespace {

DspProcessState g_state;
const HeapBlock g_emptyHeap;

// The block is aligned well beyond any sample alignment so that alignment requests are met
// by offsets inside it alone.
constexpr size_t HEAP_BLOCK_ALIGNMENT = 64;
// References are 32-bit word offsets, and the block's byte size must fit a size_t.
constexpr uint64_t MAX_HEAP_BLOCK_WORDS =
    std::min<uint64_t>(0xFFFFFFF0u, (SIZE_MAX - HEAP_BLOCK_ALIGNMENT) / 4);

// The guard list, module records and wire capacities go with the block because their references
// point into it. The heap sizes stay, since SetupHeaps reads them right after this call.
void freeHeapBlock(RuntimeInstance& instance) {
  std::free(instance.heap.words);
  instance.heap = HeapBlock{};
  std::fill(std::begin(instance.heapBase), std::end(instance.heapBase), 0u);
  instance.guardWords.clear();
  instance.moduleRecords.clear();
  instance.wireCapacity.clear();
}

// Word 0 of each nonempty heap becomes a guard and counts as used, so no allocation gets reference
// 0, which InstanceHeapAlloc answers on failure.
void placeHeapGuards(RuntimeInstance& instance) {
  instance.guardWords.clear();
  for (int h = 1; h <= 3; ++h) {
    // A heap of size 0 is marked used as well; code that computes free words must therefore clamp
    // at 0 instead of subtracting blindly.
    instance.heapUsed[h] = 1;
    if (instance.heapSize[h] == 0) {
      continue;  // an empty heap has no word 0 of its own
    }
    instance.heap.words[instance.heapBase[h]] = GUARD_WORD;
    if (instance.trackGuards) {
      instance.guardWords.push_back(instance.heapBase[h]);
    }
  }
}

void recordGuard(RuntimeInstance& instance, HeapRef ref) {
  instance.heap.words[ref] = GUARD_WORD;
  // The trailing guard and the last reserved word can be the same: 16 bytes with alignment 0
  // reserve 5 words, and both guards fall on start + 4. Comparing with the newest entry keeps such
  // a word from being counted twice.
  if (instance.trackGuards && (instance.guardWords.empty() || instance.guardWords.back() != ref)) {
    instance.guardWords.push_back(ref);
  }
}

void logAndAbort(const RuntimeInstance& instance, HeapRef brokenGuard) {
  LOGE("DSP heap guard word %u overwritten (0x%08x)", brokenGuard, instance.heap.words[brokenGuard]);
  std::abort();
}

// The first character lands in the lowest byte, so "abcd" becomes 0x64636261. The cast to unsigned
// char keeps characters above 127 from sign-extending over the other bytes.
uint32_t packChars(const char* text, size_t from) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) {
    word |= uint32_t(static_cast<unsigned char>(text[from + i])) << (8 * i);
  }
  return word;
}

void fillTargetInformation(RuntimeInstance& instance, const InstanceOptions& options) {
  const uint32_t blockSize = options.blockSize ? options.blockSize : DEFAULT_BLOCK_SIZE;
  const uint32_t packetSize = options.packetSize ? options.packetSize : DEFAULT_PACKET_WORDS;
  const uint32_t inputs = options.inputChannels ? options.inputChannels : DEFAULT_CHANNELS;
  const uint32_t outputs = options.outputChannels ? options.outputChannels : DEFAULT_CHANNELS;
  // Names are cut at eight characters, with no terminator then; shorter ones are padded with
  // zeros.
  char name[8] = {};
  if (options.name) {
    for (size_t i = 0; i < sizeof(name) && options.name[i] != '\0'; ++i) {
      name[i] = options.name[i];
    }
  }
  uint32_t* info = instance.targetInfo;
  info[0] = floatToWord(SYSTEM_SAMPLE_RATE);
  info[1] = floatToWord(options.profilingClock);
  // blockSizeWord reads these 12 bits back, so a block size has to stay below 4096 to survive.
  info[2] = (blockSize & 0xFFFu) | (1u << 12);
  info[3] = (1u << 2) | (1u << 5) | (1u << 6) | ((inputs & 0xFFu) << 8) | ((outputs & 0xFFu) << 16) | (18u << 24);
  info[4] = TARGET_INFO_ID;
  // The packet size is stored less one (the default 4105 as 4104). The pin counts above bit 20 are
  // read back plus one, so zero bits there mean one pin.
  info[5] = (packetSize - 1) & 0x1FFFu;  // one input pin and one output pin
  info[6] = packChars(name, 0);
  info[7] = packChars(name, 4);
  info[8] = floatToWord(options.processorClock);
  info[9] = 0;
  info[10] = LAYOUT_SIGNATURE;
}

}  // namespace

DspProcessState& dspState() { return g_state; }

const HeapBlock& currentHeap() {
  return g_state.currentInstance ? g_state.currentInstance->heap : g_emptyHeap;
}

uint32_t clockTimestamp(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // The sum is built in 64 bits and then cut to 32, so it wraps cleanly: 1 s and 500 ns give
  // 10000005.
  return uint32_t(uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u);
}

uint32_t monotonicTimestamp() { return clockTimestamp(CLOCK_MONOTONIC); }

uint32_t dspTimestamp() { return g_state.clock ? g_state.clock() : monotonicTimestamp(); }

RuntimeInstance* CreateRuntimeInstance(const InstanceOptions& options, Pin* inputPins, Pin* outputPins) {
  auto* instance = new RuntimeInstance;
  instance->classTable = g_state.classTable;
  instance->inputPins = inputPins;
  instance->outputPins = outputPins;
  fillTargetInformation(*instance, options);
  SetupPins(*instance);
  if (options.profiling) {
    instance->flags &= ~(FLAG_MODULE_PROFILING_OFF | FLAG_LAYOUT_PROFILING_OFF);
  } else {
    instance->flags |= FLAG_MODULE_PROFILING_OFF | FLAG_LAYOUT_PROFILING_OFF;
  }
  // The sizes are stored first because zero arguments to SetupHeaps mean "keep what is stored",
  // both here and in the later retry.
  instance->heapSize[1] = options.heap1Words;
  instance->heapSize[2] = options.heap2Words;
  instance->heapSize[3] = options.heap3Words;
  SetupHeaps(*instance, 0, 0, 0);  // retried at the first allocation when it fails
  return instance;
}

void DestroyRuntimeInstance(RuntimeInstance* instance) {
  if (!instance) {
    return;
  }
  // Modules are released while the block that holds them still exists.
  ReleaseModules(*instance);
  freeHeapBlock(*instance);
  // Otherwise currentHeap and AllocateHeapMemory would follow a pointer to a deleted instance.
  if (g_state.currentInstance == instance) {
    g_state.currentInstance = nullptr;
  }
  delete instance;
}

int32_t SetupHeaps(RuntimeInstance& instance, uint32_t heap1Words, uint32_t heap2Words, uint32_t heap3Words) {
  if (heap1Words) instance.heapSize[1] = heap1Words;
  if (heap2Words) instance.heapSize[2] = heap2Words;
  if (heap3Words) instance.heapSize[3] = heap3Words;
  freeHeapBlock(instance);

  // Summed in 64 bits, since three 32-bit sizes could wrap and pass the limit check.
  const uint64_t total = uint64_t(instance.heapSize[1]) + instance.heapSize[2] + instance.heapSize[3];
  if (total == 0 || total > MAX_HEAP_BLOCK_WORDS) {
    return DSP_HEAP_ALLOCATION_FAILED;
  }
  // aligned_alloc wants a multiple of the alignment: 10 words are 40 bytes and round up to 64,
  // while totalWords stays 10.
  const size_t bytes = (size_t(total) * 4 + HEAP_BLOCK_ALIGNMENT - 1) / HEAP_BLOCK_ALIGNMENT * HEAP_BLOCK_ALIGNMENT;
  auto* words = static_cast<uint32_t*>(std::aligned_alloc(HEAP_BLOCK_ALIGNMENT, bytes));
  if (!words) {
    return DSP_HEAP_ALLOCATION_FAILED;
  }
  std::memset(words, 0, bytes);
  instance.heap = HeapBlock{words, uint32_t(total)};
  instance.heapBase[1] = 0;
  instance.heapBase[2] = instance.heapSize[1];
  instance.heapBase[3] = instance.heapSize[1] + instance.heapSize[2];
  placeHeapGuards(instance);
  return DSP_OK;
}

void ClearHeaps(RuntimeInstance& instance) {
  if (!instance.heap.words) {
    return;
  }
  std::memset(instance.heap.words, 0, size_t(instance.heap.totalWords) * 4);
  instance.moduleRecords.clear();
  instance.wireCapacity.clear();
  placeHeapGuards(instance);
}

HeapRef InstanceHeapAlloc(RuntimeInstance& instance, uint64_t bytes, uint32_t alignment, uint32_t preference,
                          int32_t* status) {
  int32_t ignored = 0;
  int32_t& result = status ? *status : ignored;
  result = DSP_OK;
  if (!instance.heap.words && SetupHeaps(instance, 0, 0, 0) != DSP_OK) {
    result = DSP_HEAP_ALLOCATION_FAILED;
    return 0;
  }
  const uint64_t n = (bytes + 3) & ~uint64_t(3);
  const uint64_t a = (uint64_t(alignment) + 3) & ~uint64_t(3);
  // Reserves the data, room to shift it to the alignment, and a guard: 16 bytes aligned to 16 take
  // (16 + 3 + 20) / 4 = 9 words.
  const uint64_t words = (bytes + 3 + (a < 8 ? 4 : a + 4)) / 4;

  uint32_t heapNumber = preference & 3u;
  if (heapNumber == 0) {
    result = DSP_NO_HEAP_NAMED;
    return 0;
  }
  for (;;) {
    const uint32_t size = instance.heapSize[heapNumber];
    const uint32_t used = instance.heapUsed[heapNumber];
    const uint64_t free = size > used ? size - used : 0;
    if (words < free) {  // strict: an exact fit does not fit
      break;
    }
    // The next nibble names the next heap to try: 0x231 goes to heap 1, then 3, then 2, and the
    // zero after them ends the search.
    preference >>= 4;
    heapNumber = preference & 3u;
    if (heapNumber == 0) {
      result = DSP_HEAPS_FULL;
      return 0;
    }
  }

  const HeapRef start = instance.heapBase[heapNumber] + instance.heapUsed[heapNumber];
  std::memset(instance.heap.words + start, 0, size_t(words) * 4);
  instance.heapUsed[heapNumber] += uint32_t(words);

  HeapRef resultRef = start;
  if (a != 0) {
    const auto address = reinterpret_cast<uintptr_t>(instance.heap.words + start);
    // In a fresh heap 1, start is word 1 and its address is 4 past a 16-byte boundary, so the data
    // moves 3 words on to word 4 and word 3 becomes the leading guard.
    const uint64_t misalignment = address % a;
    if (misalignment != 0) {
      resultRef = start + HeapRef((a - misalignment) / 4);
      recordGuard(instance, resultRef - 1);
    }
  }
  // One guard sits right behind the data and one closes the reservation; in the 16-byte example
  // these are words 8 and 9.
  recordGuard(instance, resultRef + HeapRef(n / 4));
  recordGuard(instance, start + HeapRef(words) - 1);
  return resultRef;
}

HeapRef AllocateHeapMemory(uint64_t bytes, uint32_t preference, int32_t* status) {
  if (!g_state.currentInstance) {
    if (status) *status = DSP_NO_INSTANCE;
    return 0;
  }
  return InstanceHeapAlloc(*g_state.currentInstance, bytes, 16, preference, status);
}

void HeapReport(const RuntimeInstance& instance, uint32_t out[6]) {
  static constexpr int ORDER[3] = {1, 3, 2};
  for (int i = 0; i < 3; ++i) {
    const int h = ORDER[i];
    const uint32_t size = instance.heapSize[h];
    const uint32_t used = instance.heapUsed[h];
    out[i] = size > used ? size - used : 0;
    out[3 + i] = size;
  }
}

// Without guard tracking the list is empty and the answer is 0. The default handler aborts, so a
// nonzero count comes back only when an installed handler returns.
uint32_t CheckHeapGuards(const RuntimeInstance& instance) {
  uint32_t broken = 0;
  for (HeapRef ref : instance.guardWords) {
    if (instance.heap.words[ref] != GUARD_WORD) {
      ++broken;
      (g_state.guardFailure ? g_state.guardFailure : logAndAbort)(instance, ref);
    }
  }
  return broken;
}

}  // namespace velmora::dsp
