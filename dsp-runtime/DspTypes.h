#pragma once
// Shared types of the DSP runtime: result codes, class ids, the word layouts of runtime
// objects, class records and pins.
//
// Objects live in the runtime's heap block as arrays of little-endian 32-bit words. A word
// that refers to other heap memory holds a 32-bit heap reference: the word offset from the
// start of the heap block, 0 meaning none. Member indices are part of the tuning interface
// (value addresses name members by index), so the structs below mirror the word layout one
// member per word and are checked by static_asserts.

#include <bit>
#include <cstdint>

namespace velmora::dsp {

using HeapRef = uint32_t;  // word offset into the heap block; 0 = none

// Result codes of every runtime operation; 0 is success.
enum DspStatus : int32_t {
  DSP_OK = 0,
  DSP_NO_HEAP_NAMED = -1,        // preference word names no heap
  DSP_HEAPS_FULL = -2,
  DSP_WRONG_WORD_COUNT = -4,     // wrong number of initial words / packet too short
  DSP_CLASS_INDEX_RANGE = -5,
  DSP_NO_SUCH_CLASS = -6,
  DSP_ALREADY_PLACED = -7,
  DSP_NOT_A_WIRE = -9,
  DSP_NOT_A_MODULE = -15,
  DSP_OUT_OF_RANGE = -17,
  DSP_NO_SUCH_OBJECT = -18,      // also: end of the object list
  DSP_NO_SUCH_PIN = -19,         // also: not a runtime object
  DSP_INPUT_PIN_BOUND = -21,
  DSP_SAMPLE_SIZE_MISMATCH = -22,
  DSP_NO_PIN = -25,
  DSP_NO_LAYOUT = -26,
  DSP_UNKNOWN_OPCODE = -39,
  DSP_FILE_NOT_FOUND = -43,
  DSP_END_OF_STREAM = -55,
  DSP_NOT_SUPPORTED = -59,
  DSP_HEAP_ALLOCATION_FAILED = -66,
  DSP_BAD_ARGUMENT = -67,
  DSP_ID_TAKEN = -68,
  DSP_NOT_A_NAMED_ID = -69,
  DSP_PACKET_TOO_LONG = -75,
  DSP_BAD_CHECKSUM = -76,
  DSP_OBJECT_NOT_FOUND = -79,    // lookups of the layout, state and renaming operations
  DSP_PIN_INDEX_RANGE = -80,
  DSP_TOO_MANY_BINDINGS = -88,
  DSP_WIRE_ALREADY_BOUND = -89,
  DSP_IO_ADDRESS_NOT_SET = -90,
  DSP_NO_INSTANCE = -91,
  DSP_INSTANCE_EXISTS = -92,
  DSP_NOT_STARTED = -93,
  DSP_LIST_INCONSISTENT = -94,
  DSP_BAD_ENCRYPTED_HEADER = -95,
};

// Class ids and the ranges that classify objects.
inline constexpr uint32_t CLASS_INPUT_PIN = 0xBEEF0001u;
inline constexpr uint32_t CLASS_OUTPUT_PIN = 0xBEEF0002u;
inline constexpr uint32_t CLASS_LAYOUT = 0xBEEF0004u;
inline constexpr uint32_t CLASS_WIRE = 0xBEEF0080u;
inline constexpr uint32_t CLASS_FIRST_MODULE = 0xBEEF0800u;

constexpr bool isRuntimeClass(uint32_t id) { return id >= 0xBEEF0000u && id <= 0xBEEFFFFFu; }
constexpr bool isWireClass(uint32_t id) { return id >= 0xBEEF0080u && id <= 0xBEEF07FFu; }
constexpr bool isModuleClass(uint32_t id) { return id >= 0xBEEF0800u && id <= 0xBEEFFFFFu; }

inline constexpr uint32_t GUARD_WORD = 0xDEADBEEFu;

// The largest object id: a value address holds the id in its upper 20 bits.
inline constexpr uint32_t MAX_OBJECT_ID = 0xFFFFFu;

// Masks passed to set and get functions.
inline constexpr uint32_t MASK_ALL = 0xFFFFFFFFu;      // creation and deferred set
inline constexpr uint32_t MASK_API = 0x7FFFFFFFu;      // value operations of the API object
inline constexpr uint32_t MASK_RELEASE = 0u;           // reset: give up outside resources

inline float wordToFloat(uint32_t w) { return std::bit_cast<float>(w); }
inline uint32_t floatToWord(float f) { return std::bit_cast<uint32_t>(f); }

// Members 0-2 of every runtime object.
struct ObjectHeader {
  HeapRef next;         // next object of the object list, in creation order
  uint32_t classRecord; // class handle (see ClassHandle)
  uint32_t id;
};
static_assert(sizeof(ObjectHeader) == 12);

struct ModuleInstance;

// Function types of a class record. Constructors answer the new module's heap reference.
using ModuleConstructorFn = HeapRef (*)(int32_t* status, uint32_t packedPins, const HeapRef* pins,
                                        uint32_t wordCount, const uint32_t* initialWords);
using ModuleProcessFn = void (*)(ModuleInstance& module);
using ModuleSetFn = int32_t (*)(ModuleInstance& module, uint32_t mask);
using ModuleGetFn = int32_t (*)(ModuleInstance& module, uint32_t mask);
using ModuleSetStateFn = void (*)(ModuleInstance& module, int32_t state);

// Constant description of one class.
struct ClassRecord {
  ModuleConstructorFn constructor;  // null: the generic module constructor
  uint32_t classId;
  ModuleProcessFn process;
  ModuleProcessFn bypass;
  ModuleSetFn set;
  ModuleGetFn get;
  ModuleSetStateFn setState;
  uint32_t wordCounts;              // low 16 bits: public words P; high 16 bits: private words Q
  uint32_t floatMaskLow;            // not read by the runtime
  uint32_t floatMaskHigh;
  // Modules a compound's constructor creates besides its own, each with the next object id; a
  // layout writer needs it to know the ids of the objects that follow.
  uint32_t innerModules = 0;

  constexpr uint32_t publicWords() const { return wordCounts & 0xFFFFu; }
  constexpr uint32_t privateWords() const { return wordCounts >> 16; }
};

// The module classes known to an instance, searched linearly by class id.
struct ClassTable {
  const ClassRecord* const* records = nullptr;
  uint32_t count = 0;
};

// Class handles stored in member 1 of objects (the objects never hold host pointers).
enum ClassHandle : uint32_t {
  CLASS_HANDLE_NONE = 0,
  CLASS_HANDLE_WIRE = 1,
  CLASS_HANDLE_LAYOUT = 2,
  CLASS_HANDLE_INPUT_PIN = 3,
  CLASS_HANDLE_OUTPUT_PIN = 4,
  CLASS_HANDLE_FIRST_MODULE = 16,   // module class k of the instance's table is 16 + k
};

// Member 5 of a module: which function the pump calls. The member holds one of these codes,
// never an address, so a value written by a tuning client cannot redirect execution.
enum ProcessSelector : uint32_t {
  RUN_NOTHING = 0,
  RUN_PROCESS = 1,
  RUN_BYPASS = 2,
  RUN_MUTE = 3,
  RUN_NO_PROCESS = 4,
};

// Module states in bits 24-25 of member 6.
enum ModuleState : int32_t {
  MODULE_ACTIVE = 0,
  MODULE_BYPASS = 1,
  MODULE_MUTE = 2,
  MODULE_INACTIVE = 3,
};

inline constexpr uint32_t PINS_STATE_SHIFT = 24;
inline constexpr uint32_t PINS_STATE_MASK = 3u << PINS_STATE_SHIFT;
inline constexpr uint32_t PINS_SET_PENDING = 1u << 27;

constexpr uint32_t packedInputs(uint32_t packed) { return packed & 0xFFu; }
constexpr uint32_t packedOutputs(uint32_t packed) { return (packed >> 8) & 0xFFu; }
constexpr uint32_t packedScratch(uint32_t packed) { return (packed >> 16) & 0xFFu; }
constexpr uint32_t packedPinCount(uint32_t packed) {
  return packedInputs(packed) + packedOutputs(packed) + packedScratch(packed);
}

// Module instance: header, members 3-7, then public words (8 + k), private words and the
// wire table. The words past member 7 are reached through words().
struct ModuleInstance {
  ObjectHeader header;
  uint32_t layoutMark;     // nonzero: cannot be added to a layout
  HeapRef wires;           // the wire table inside this module
  uint32_t processInForce; // ProcessSelector
  uint32_t pinsAndState;   // inputs, outputs, scratch counts; state; set pending
  uint32_t averageTime;    // 256 x running mean of the process time, 100 ns units

  static constexpr uint32_t PUBLIC_BASE = 8;

  uint32_t* words() { return reinterpret_cast<uint32_t*>(this); }
  const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(this); }
  uint32_t& publicWord(uint32_t k) { return words()[PUBLIC_BASE + k]; }
  uint32_t publicWord(uint32_t k) const { return words()[PUBLIC_BASE + k]; }
  float publicFloat(uint32_t k) const { return wordToFloat(publicWord(k)); }
  void setPublicFloat(uint32_t k, float v) { publicWord(k) = floatToWord(v); }

  uint32_t inputCount() const { return packedInputs(pinsAndState); }
  uint32_t outputCount() const { return packedOutputs(pinsAndState); }
  uint32_t scratchCount() const { return packedScratch(pinsAndState); }
  uint32_t state() const { return (pinsAndState & PINS_STATE_MASK) >> PINS_STATE_SHIFT; }
};
static_assert(sizeof(ModuleInstance) == 8 * 4);

// Wire format word (member 5) and block word (member 6).
constexpr uint32_t formatChannels(uint32_t format) { return format & 0x3FFu; }
constexpr uint32_t formatBlockSize(uint32_t format) { return (format >> 10) & 0x1FFFFu; }
constexpr bool formatComplex(uint32_t format) { return (format >> 27) & 1u; }
constexpr uint32_t formatBytesPerSample(uint32_t format) { return format >> 28; }
constexpr uint32_t blockInfoSize(uint32_t blockInfo) { return blockInfo & 0x1FFFFu; }

// Words of a wire's own sample area. Every sample path works in 32-bit words, so a sample
// declared narrower than a word still takes a whole word.
constexpr uint64_t wireSampleWords(uint32_t format, uint32_t blockInfo) {
  const uint32_t bytes = formatBytesPerSample(format) < 4 ? 4 : formatBytesPerSample(format);
  return (uint64_t(formatChannels(format)) * blockInfoSize(blockInfo) * bytes + 3) / 4;
}

struct WireObject {
  ObjectHeader header;
  HeapRef buffer;        // samples; the wire's own at creation (member 12)
  float sampleRate;
  uint32_t format;
  uint32_t blockInfo;
  uint32_t extra;
  HeapRef nextBound;     // next wire bound to a pin
  uint32_t boundPin;     // pin code of the pin this wire is bound to, 0 when none
  uint32_t reserved;
  uint32_t guard;

  static constexpr uint32_t HEADER_WORDS = 12;

  uint32_t channels() const { return formatChannels(format); }
  uint32_t blockSize() const { return blockInfoSize(blockInfo); }
  bool isComplex() const { return formatComplex(format); }
  // Words the runtime copies for this wire: channels x block size, interleaved by channel.
  uint64_t bufferWords() const { return uint64_t(channels()) * blockSize(); }
};
static_assert(sizeof(WireObject) == WireObject::HEADER_WORDS * 4);

struct LayoutObject {
  ObjectHeader header;
  HeapRef nextLayout;
  uint32_t divider;
  uint32_t countdown;
  uint32_t averageTime;   // 256 x running mean run time, 100 ns units
  uint32_t peakTime;
  uint32_t runCount;
  uint32_t lastTime;
  uint32_t averagePeriod;
  float load;             // percent
  uint32_t capacity;
  uint32_t lastStart;
  uint32_t reserved[2];

  static constexpr uint32_t HEADER_WORDS = 16;

  HeapRef* slots() { return reinterpret_cast<HeapRef*>(this) + HEADER_WORDS; }
};
static_assert(sizeof(LayoutObject) == LayoutObject::HEADER_WORDS * 4);

// An audio port of the API object. Pins are host structs, never heap words.
inline constexpr uint32_t PIN_MAX_BINDINGS = 16;

struct PinBinding {
  uint32_t ownerTag;
  HeapRef wire;
};

struct Pin {
  Pin* next = nullptr;
  const ClassRecord* classRecord = nullptr;
  uint32_t pinCode = 0;     // 2i + 1 for input pin i, 2j + 2 for output pin j
  HeapRef bufferA = 0;      // the first bound wire's own buffer
  HeapRef bufferB = 0;      // the second buffer reserved at the first binding
  float sampleRate = 0.0f;
  uint32_t format = 0;
  uint32_t blockSize = 0;
  uint32_t flags = 0;
  uint32_t position = 0;
  uint32_t bindingCount = 0;
  PinBinding bindings[PIN_MAX_BINDINGS] = {};
  void* bridge = nullptr;   // rate bridge slot; pins do no rate conversion, so it stays null
  char name[8] = {};
};

}  // namespace velmora::dsp
