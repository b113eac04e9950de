#pragma once
// What every module class of the library shares: the row a class is described by, the one
// constructor all rows go through, and the checked view of a module that its process, bypass and
// set functions work on.
//
// Safety rules, the same for every class:
// - The constructor records host-side (RuntimeInstance::moduleRecords) the module's wires with
//   their shapes and every array it takes from the heaps. A tuning client can rewrite any word of
//   a module, its wire table and its wires, but not these records.
// - A process or bypass call first checks that the module still has the pin counts, wires and
//   wire shapes it was built on; a private array is handed out only while its word still names
//   that module's allocation and the count asked for fits it. When a check fails the call is
//   refused: the outputs (as recorded) are zeroed for that block.
// - Size words a set function depends on are checked against the allocation: a size beyond it
//   is refused with DSP_OUT_OF_RANGE and the largest allowed value is written back, so such a
//   layout fails at load. Every module-level refusal answers DSP_OUT_OF_RANGE.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp::modules {

// Heap preference of module arrays unless a class says otherwise.
inline constexpr uint32_t ARRAY_PREFERENCE = PREFER_HEAP_1_3_2;

// A validated view of one module during one call.
class ModuleCall {
 public:
  // False when the module's record is missing or its pins no longer match it.
  bool open(ModuleInstance& module);

  ModuleInstance& module() const { return *m_module; }
  const ModuleHostRecord& record() const { return *m_record; }
  uint32_t inputs() const { return m_inputs; }
  uint32_t outputs() const { return m_outputs; }
  const WireBuffer& in(uint32_t k) const { return m_wires[k]; }
  const WireBuffer& out(uint32_t k) const { return m_wires[m_inputs + k]; }

  uint32_t& word(uint32_t k) const { return m_module->publicWord(k); }
  int32_t intWord(uint32_t k) const { return int32_t(m_module->publicWord(k)); }
  float floatWord(uint32_t k) const { return m_module->publicFloat(k); }
  void setFloatWord(uint32_t k, float v) const { m_module->setPublicFloat(k, v); }

  // Private array k as count elements, or null (see the rules above).
  template <typename T>
  T* array(uint32_t privateIndex, uint64_t count) const {
    static_assert(sizeof(T) == 4);
    return reinterpret_cast<T*>(arrayWords(privateIndex, count));
  }
  // Words allocated for private array k (0 when it has none).
  uint64_t allocated(uint32_t privateIndex) const;
  // Private word k itself (a pointer member the host writes; never trusted as an address).
  uint32_t& privateWord(uint32_t k) const { return m_module->words()[ModuleInstance::PUBLIC_BASE + m_publicWords + k]; }

 private:
  uint32_t* arrayWords(uint32_t privateIndex, uint64_t count) const;

  ModuleInstance* m_module = nullptr;
  const ModuleHostRecord* m_record = nullptr;
  uint32_t m_publicWords = 0;
  uint32_t m_inputs = 0;
  uint32_t m_outputs = 0;
  std::array<WireBuffer, MAX_MODULE_PINS> m_wires{};
};

// The peer a reader module names, by object id (the id its writer publishes on a wire) or by
// heap reference (a pointer member the layout wrote): opened as a checked call when it is a
// module of the current instance created with one of `classes`, so that its words, wires and
// arrays are seen only through the same checks as its own process function. Both are looked up
// again at every use: ids and pointer members can be rewritten at any time.
bool OpenPeerById(uint32_t id, std::initializer_list<uint32_t> classes, ModuleCall& peer);
bool OpenPeerAt(HeapRef module, std::initializer_list<uint32_t> classes, ModuleCall& peer);

// Zeroes every output wire of the module over the size recorded at creation.
void RefuseBlock(ModuleInstance& module);

// Function kinds of a row. A body answers false to refuse the block.
using BodyFn = bool (*)(const ModuleCall& call);
using SetBodyFn = int32_t (*)(const ModuleCall& call, uint32_t mask);
// Checks the pins and takes the class's arrays at creation; answers a status.
using PrepareFn = int32_t (*)(const ModuleCall& call);

template <BodyFn Body>
void Guarded(ModuleInstance& module) {
  ModuleCall call;
  if (!call.open(module) || !Body(call)) RefuseBlock(module);
}

// Set and get functions alike (both take a mask and answer a status).
template <SetBodyFn Body>
int32_t GuardedSet(ModuleInstance& module, uint32_t mask) {
  ModuleCall call;
  if (!call.open(module)) return DSP_OUT_OF_RANGE;
  return Body(call, mask);
}

// The runtime's generic state functions behind the pin check.
bool GenericBypassBody(const ModuleCall& call);
bool ChannelMapBypassBody(const ModuleCall& call);
inline bool NothingBody(const ModuleCall&) { return true; }
inline constexpr ModuleProcessFn GUARDED_GENERIC_BYPASS = Guarded<GenericBypassBody>;
inline constexpr ModuleProcessFn GUARDED_CHANNEL_MAP_BYPASS = Guarded<ChannelMapBypassBody>;
// Classes whose process and bypass do nothing at all (outputs keep what they hold).
inline void DoNothing(ModuleInstance&) {}

// Takes private array k of the module being prepared (words zeroed) and records it.
int32_t AllocatePrivateArray(const ModuleCall& call, uint32_t privateIndex, uint64_t words, uint32_t preference);

// Compound classes. A row that lists inner modules builds them after its own preparation, each
// with CreateModuleInstance on slots of the compound's wire table, from the row's words with
// some taken from the compound's initial public words; inner k is named by the compound's
// private word k and kept host-side in its record. When one fails, the compound fails with its
// status, and the runtime unlinks the compound with every inner made so far.
struct InnerFeed {
  uint32_t innerWord;
  uint32_t compoundWord;
  uint32_t (*transform)(uint32_t) = nullptr;  // null: the word as it stands
  // Instead of transform, a value that also depends on the compound's wires (its sample rate).
  uint32_t (*derive)(const ModuleCall& compound, uint32_t word) = nullptr;
};
struct InnerModule {
  uint32_t classId;
  uint32_t packedPins;
  std::span<const uint32_t> pins;   // slots of the compound's wire table
  std::span<const uint32_t> words;  // the inner's initial public words
  std::span<const InnerFeed> feeds = {};
  // The compound's private word that names this inner; by default its place in the list.
  int32_t privateWord = -1;
};

// One row per class: what the class record holds, plus its preparation.
struct ModuleClass {
  uint32_t classId;
  uint16_t publicWords;
  uint16_t privateWords;
  ModuleProcessFn process;
  ModuleProcessFn bypass;
  ModuleSetFn set = nullptr;
  PrepareFn prepare = nullptr;
  uint32_t floatMaskLow = 0;
  ModuleGetFn get = nullptr;
  std::span<const InnerModule> inners = {};
};

// Inner module k of a compound, or null when the compound has none such.
ModuleInstance* InnerModuleOf(const ModuleCall& call, uint32_t k);
// Opens inner k for its set-side words and arrays; false when it cannot be opened.
bool OpenInnerModule(const ModuleCall& call, uint32_t k, ModuleCall& inner);
// The process of a compound: every inner module's function in force, in creation order.
bool RunInnerModulesBody(const ModuleCall& call);

// The generic constructor, then the record, then the row's preparation.
HeapRef ConstructModule(const ModuleClass& row, int32_t* status, uint32_t packedPins, const HeapRef* pins,
                        uint32_t wordCount, const uint32_t* initialWords);

template <const ModuleClass* Rows, size_t I>
HeapRef ConstructRow(int32_t* status, uint32_t packedPins, const HeapRef* pins, uint32_t wordCount,
                     const uint32_t* initialWords) {
  return ConstructModule(Rows[I], status, packedPins, pins, wordCount, initialWords);
}

template <const ModuleClass* Rows, size_t... I>
constexpr std::array<ClassRecord, sizeof...(I)> RecordsOfRows(std::index_sequence<I...>) {
  return {ClassRecord{&ConstructRow<Rows, I>, Rows[I].classId, Rows[I].process, Rows[I].bypass, Rows[I].set,
                      Rows[I].get, nullptr, uint32_t(Rows[I].publicWords) | (uint32_t(Rows[I].privateWords) << 16),
                      Rows[I].floatMaskLow, 0, uint32_t(Rows[I].inners.size())}...};
}

// The class records of a row table: `static constexpr auto R = RecordsOf<ROWS, N>();`.
template <const ModuleClass* Rows, size_t N>
constexpr std::array<ClassRecord, N> RecordsOf() {
  return RecordsOfRows<Rows>(std::make_index_sequence<N>{});
}

// Shared word moves. A frame is `width` words (channels, twice that on a complex wire); a point
// of a channel is one word, or a (real, imaginary) pair on a complex wire.
struct Shape {
  uint32_t width = 1;   // words per point: 1, or 2 on a complex wire
  uint32_t points = 0;  // points per channel in the block

  static Shape of(const WireBuffer& wire) {
    return wire.complex ? Shape{2, wire.blockSize / 2} : Shape{1, wire.blockSize};
  }
};

// Copies points of channel sc (of a wire with sChannels) into channel dc (of dChannels), each
// point `width` words.
void CopyChannel(const uint32_t* src, uint32_t sChannels, uint32_t sc, uint32_t* dst, uint32_t dChannels, uint32_t dc,
                 uint32_t points, uint32_t width);
void ZeroChannel(uint32_t* dst, uint32_t dChannels, uint32_t dc, uint32_t points, uint32_t width);
// Copies what both hold: min(n, capacity) words, then zeroes the rest of the capacity.
void CopyAndZeroFill(const uint32_t* src, uint64_t n, uint32_t* dst, uint64_t capacity);
// Every output channel k < min(total input channels, output channels) from the k-th input
// channel counted wire after wire; the rest of output 0 zeroed.
bool ChannelOrderBypassBody(const ModuleCall& call);
// Total channels of all inputs.
uint32_t InputChannelTotal(const ModuleCall& call);

// Connection lists of the sparse mixers: entries of {reference of an input channel's first
// sample, reference of an output channel's first sample, the input wire's channel count}.
inline constexpr uint32_t CONNECTION_WORDS = 3;
void WriteConnection(HeapRef* entry, const WireBuffer& in, uint32_t channel, const WireBuffer& out, uint32_t outChannel);
// The channel start a reference names inside the wire's buffer in use, or inside its own buffer
// (which the pins swap at start) mapped onto the buffer in use; null for anything else, so that
// a list entry only ever reaches the module's own wires.
uint32_t* ConnectionChannel(const WireBuffer& wire, HeapRef ref);

// The largest frexpf exponent of n values, starting from -32 (so -32 for none; a zero counts
// as exponent 0).
int32_t LargestExponent(const float* values, uint64_t n);
// dst[k] = FloatToFract32(src[k] x 2^-shift), the power from powf.
void ScaleToFract(const float* src, int32_t* dst, uint64_t n, int32_t shift);

// Writes `value` into public word k when it holds another (a size the memory was made for, a
// bound); answers DSP_OUT_OF_RANGE then, DSP_OK when the word already held it.
inline int32_t HoldWord(const ModuleCall& call, uint32_t k, uint32_t value) {
  if (call.word(k) == value) return DSP_OK;
  call.word(k) = value;
  return DSP_OUT_OF_RANGE;
}

// One block period of the current instance in clock units (100 ns): the base period every layout
// runs at (a layout with a divider runs less often, so it is the tightest bound); 0 without a
// usable rate. Load generators hold the pump at most this long.
uint32_t BlockPeriodTicks();

// A private word's value as an int32, clamped to [lo, hi].
int32_t ClampWord(int32_t v, int32_t lo, int32_t hi);
// Post-shift words as the fract32 kernels take them.
int16_t ShiftWord(uint32_t word);

}  // namespace velmora::dsp::modules
