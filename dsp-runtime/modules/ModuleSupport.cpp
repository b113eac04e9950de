/*
 * Builds modules from their class rows and gives per-block code a checked view of them.
 * ConstructModule runs the generic constructor, stores a host-side record of pins and wire shapes,
 * opens a ModuleCall on it, then runs the row's preparation and creates inner modules. Later calls
 * go through ModuleCall::open, which compares the module's heap words with that record; when it or
 * the body fails, RefuseBlock zeroes outputs from the record alone. Everything works on the
 * current instance, so one must be set before modules are made or opened. The rest is shared
 * sample moves, connection lists and scaling helpers.
 */
#include "dsp-runtime/modules/ModuleSupport.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp::modules {

namespace module_support_modules {
namespace {

RuntimeInstance* current() { return dspState().currentInstance; }

// Records are keyed by the module's heap reference, so the address is first turned back into one.
// Null means the module has no record, and callers must then refuse it.
const ModuleHostRecord* recordOf(const RuntimeInstance& instance, const ModuleInstance& module) {
  const HeapRef ref = instance.heap.refOf(&module);
  auto found = instance.moduleRecords.find(ref);
  return found == instance.moduleRecords.end() ? nullptr : &found->second;
}

// The module's class record: the public word count comes from it, never from the heap.
const ClassRecord* classOf(const RuntimeInstance& instance, const ModuleInstance& module) {
  return ModuleClassRecord(instance, module);
}

// Selects the low 24 bits of the packed pin word; open() leaves the top 8 out of its comparison.
constexpr uint32_t PIN_COUNT_BITS = 0xFFFFFFu;

// Creates a compound's inner modules in order; the first failure answers its status.
int32_t buildInners(RuntimeInstance& instance, const ModuleCall& call, std::span<const InnerModule> inners) {
  const HeapRef compound = instance.heap.refOf(&call.module());
  // Dereferenced without a check because ConstructModule gets here only after open() succeeded,
  // and that already required a class record.
  const ClassRecord& compoundClass = *classOf(instance, call.module());
  const uint32_t privateBase = ModuleInstance::PUBLIC_BASE + compoundClass.publicWords();
  // Rows that do not fit the compound's own words or wires fail rather than reach past them.
  for (uint32_t k = 0; k < inners.size(); ++k) {
    const InnerModule& row = inners[k];
    // A negative privateWord means the row's position: row 2 is then named by private word 2.
    const uint32_t privateWord = row.privateWord < 0 ? k : uint32_t(row.privateWord);
    // The pin list must match the packed count exactly, because creation reads that many entries
    // from the fixed-size pins array below.
    if (row.pins.size() != packedPinCount(row.packedPins) || row.pins.size() > MAX_MODULE_PINS ||
        privateWord >= compoundClass.privateWords()) {
      return DSP_OUT_OF_RANGE;
    }
    std::array<HeapRef, MAX_MODULE_PINS> pins{};
    for (uint32_t p = 0; p < row.pins.size(); ++p) {
      if (row.pins[p] >= call.record().wires.size()) return DSP_OUT_OF_RANGE;
      pins[p] = call.record().wires[row.pins[p]].wire;
    }
    // The row's words are constant and shared by every instance of the class, so the feeds patch a
    // copy.
    std::vector<uint32_t> words(row.words.begin(), row.words.end());
    for (const InnerFeed& feed : row.feeds) {
      if (feed.innerWord >= words.size() || feed.compoundWord >= compoundClass.publicWords()) return DSP_OUT_OF_RANGE;
      const uint32_t value = call.word(feed.compoundWord);
      // derive takes precedence over transform; with neither, the compound's word is passed on
      // unchanged.
      words[feed.innerWord] = feed.derive ? feed.derive(call, value) : feed.transform ? feed.transform(value) : value;
    }
    int32_t status = DSP_OK;
    const HeapRef inner = CreateModuleInstance(instance, row.classId, &status, row.packedPins, pins.data(),
                                               uint32_t(words.size()), words.data());
    if (status != DSP_OK) return status;
    // A zero reference counts as a failure even when the status says OK, so no compound is left
    // naming a missing inner.
    if (inner == 0) return DSP_OUT_OF_RANGE;
    instance.moduleRecords[compound].inners.push_back(inner);
    call.module().words()[privateBase + privateWord] = inner;
  }
  return DSP_OK;
}

}  // namespace
}  // namespace module_support_modules

// Fills the view only as far as the checks pass: the members are set after the last one, so a view
// whose open() answered false must not be used.
bool ModuleCall::open(ModuleInstance& module) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  if (!instance) return false;
  const ModuleHostRecord* record = recordOf(*instance, module);
  const ClassRecord* classRecord = classOf(*instance, module);
  if (!record || !classRecord) return false;
  // The pin counts share member 6 with the state bits, which change; the counts must not.
  if ((module.pinsAndState & PIN_COUNT_BITS) != (record->packedPins & PIN_COUNT_BITS)) return false;
  const uint32_t pinCount = packedPinCount(record->packedPins);
  // This bound must come before the loop, since m_wires has room for MAX_MODULE_PINS entries only.
  if (pinCount > MAX_MODULE_PINS || record->wires.size() != pinCount) return false;
  const HeapRef* table = heapArray<HeapRef>(instance->heap, module.wires, pinCount);
  if (!table) return false;
  for (uint32_t slot = 0; slot < pinCount; ++slot) {
    const ModuleWireShape& shape = record->wires[slot];
    WireBuffer& wire = m_wires[slot];
    // The slot must still name the wire given at creation; a table entry re-pointed to another
    // wire fails even if that wire has the same shape.
    if (table[slot] != shape.wire || !ModuleWire(module, slot, wire)) return false;
    // Arrays and loops were sized from the shape at creation, so a wire that has since changed
    // channels, block size or complexness refuses the call.
    if (wire.channels != shape.channels || wire.blockSize != shape.blockSize || wire.complex != shape.complex) {
      return false;
    }
  }
  m_module = &module;
  m_record = record;
  m_publicWords = classRecord->publicWords();
  m_inputs = packedInputs(record->packedPins);
  m_outputs = packedOutputs(record->packedPins);
  return true;
}

// Answers the recorded size without looking at the private word, so a nonzero result does not mean
// that array() will hand the memory out.
uint64_t ModuleCall::allocated(uint32_t privateIndex) const {
  const uint32_t member = ModuleInstance::PUBLIC_BASE + m_publicWords + privateIndex;
  for (const ModuleArray& array : m_record->arrays) {
    if (array.member == member) return array.words;
  }
  return 0;
}

uint32_t* ModuleCall::arrayWords(uint32_t privateIndex, uint64_t count) const {
  const uint32_t member = ModuleInstance::PUBLIC_BASE + m_publicWords + privateIndex;
  for (const ModuleArray& array : m_record->arrays) {
    if (array.member != member) continue;
    // The word may have been re-pointed by a value write: it must still name this allocation.
    if (m_module->words()[member] != array.array || count > array.words) return nullptr;
    // Resolves the whole recorded allocation, not just the count asked for.
    return heapArray<uint32_t>(currentHeap(), array.array, array.words);
  }
  return nullptr;
}

bool OpenPeerAt(HeapRef ref, std::initializer_list<uint32_t> classes, ModuleCall& peer) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  // Only a module the runtime recorded at its creation: any other reference is no module.
  if (!instance || ref == 0 || !instance->moduleRecords.contains(ref)) return false;
  ModuleInstance* module = ResolveModule(*instance, ref);
  const ClassRecord* classRecord = module ? classOf(*instance, *module) : nullptr;
  // A peer of a class not listed is refused, because the caller reads its words by the layout of
  // the classes it named.
  if (!classRecord || std::find(classes.begin(), classes.end(), classRecord->classId) == classes.end()) return false;
  return peer.open(*module);
}

// Turns the id into a reference and leaves the record, class and wire checks to OpenPeerAt. Id 0
// names no peer.
bool OpenPeerById(uint32_t id, std::initializer_list<uint32_t> classes, ModuleCall& peer) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  ObjectRef object;
  if (!instance || id == 0 || FindObjectById(*instance, id, object) != DSP_OK) return false;
  return OpenPeerAt(object.object, classes, peer);
}

// Works from the record instead of a ModuleCall, because it also runs when open() has failed and
// the module's own pin word and wire table cannot be relied on.
void RefuseBlock(ModuleInstance& module) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  if (!instance) return;
  const ModuleHostRecord* record = recordOf(*instance, module);
  if (!record) return;
  const uint32_t inputs = packedInputs(record->packedPins);
  const uint32_t outputs = packedOutputs(record->packedPins);
  for (uint32_t o = 0; o < outputs && inputs + o < record->wires.size(); ++o) {
    // Output slots follow the inputs: with 2 inputs, output 0 is slot 2.
    const ModuleWireShape& shape = record->wires[inputs + o];
    HeapPtr<WireObject> wire(instance->heap, shape.wire);
    if (!wire) continue;
    // Widened before multiplying so that the product of two 32-bit sizes cannot wrap.
    const uint64_t words = uint64_t(shape.channels) * shape.blockSize;
    if (uint32_t* data = heapArray<uint32_t>(instance->heap, wire->buffer, words)) {
      VecFillWord(data, 1, 0, int32_t(words));
    }
  }
}

bool GenericBypassBody(const ModuleCall& call) {
  GenericBypass(call.module());
  return true;
}

bool ChannelMapBypassBody(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  ChannelMapBypass(call.module());
  return true;
}

int32_t AllocatePrivateArray(const ModuleCall& call, uint32_t privateIndex, uint64_t words, uint32_t preference) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  int32_t status = DSP_OK;
  // No heap holds 2^32 words; larger counts (products of host words) would wrap the byte count.
  if (words > UINT32_MAX) return DSP_OUT_OF_RANGE;
  // At least one word, so that an empty array still has an allocation of its own.
  const HeapRef array = AllocateHeapMemory(std::max<uint64_t>(words, 1) * 4, preference, &status);
  if (!array) return status;
  const ClassRecord* classRecord = classOf(*instance, call.module());
  const uint32_t at = ModuleInstance::PUBLIC_BASE + classRecord->publicWords() + privateIndex;
  call.module().words()[at] = array;
  auto& record = instance->moduleRecords[instance->heap.refOf(&call.module())];
  // The open view points at this same record, so call.array() finds the new array at once and a
  // prepare function can fill it straight away. The requested count is stored, so an empty array
  // reports 0 words although one was allocated.
  record.arrays.push_back(ModuleArray{at, array, words});
  return DSP_OK;
}

HeapRef ConstructModule(const ModuleClass& row, int32_t* status, uint32_t packedPins, const HeapRef* pins,
                        uint32_t wordCount, const uint32_t* initialWords) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  const ClassRecord* classRecord = instance ? FindClass(*instance, row.classId) : nullptr;
  if (!classRecord) {
    *status = DSP_NO_SUCH_CLASS;
    return 0;
  }
  const HeapRef ref = GenericModuleConstructor(*classRecord, status, packedPins, pins, wordCount, initialWords);
  if (!ref) return 0;
  ModuleHostRecord record;
  // The assignment below replaces the whole entry, so the class handle already stored there has to
  // be carried over.
  record.classHandle = instance->moduleRecords[ref].classHandle;
  record.packedPins = packedPins;
  for (uint32_t slot = 0; slot < packedPinCount(packedPins); ++slot) {
    HeapPtr<WireObject> wire(instance->heap, pins[slot]);
    record.wires.push_back(ModuleWireShape{pins[slot], wire->channels(), wire->blockSize(), wire->isComplex()});
  }
  // Must be stored before open(), which looks the record up and keeps a pointer to it.
  instance->moduleRecords[ref] = std::move(record);
  // A wire whose shape no longer fits its samples cannot carry a module.
  ModuleCall call;
  ModuleInstance* module = ResolveModule(*instance, ref);
  *status = module && call.open(*module) ? (row.prepare ? row.prepare(call) : DSP_OK) : DSP_OUT_OF_RANGE;
  // Inners are built only after preparation succeeded, so their feeds see the compound's words as
  // prepare left them.
  if (*status == DSP_OK) *status = buildInners(*instance, call, row.inners);
  if (*status != DSP_OK) {
    // Without its record the reference no longer counts as a module: OpenPeerAt refuses it.
    instance->moduleRecords.erase(ref);
    return 0;
  }
  return ref;
}

// k is the creation order, not the private word number. The reference comes from the record, so
// rewriting the compound's private word does not change which inner is found.
ModuleInstance* InnerModuleOf(const ModuleCall& call, uint32_t k) {
  using namespace module_support_modules;
  RuntimeInstance* instance = current();
  const std::vector<HeapRef>& inners = call.record().inners;
  return instance && k < inners.size() ? ResolveModule(*instance, inners[k]) : nullptr;
}

bool OpenInnerModule(const ModuleCall& call, uint32_t k, ModuleCall& inner) {
  ModuleInstance* module = InnerModuleOf(call, k);
  return module && inner.open(*module);
}

bool RunInnerModulesBody(const ModuleCall& call) {
  using namespace module_support_modules;
  const RuntimeInstance& instance = *current();
  for (uint32_t k = 0; k < call.record().inners.size(); ++k) {
    // An inner that no longer resolves is skipped and the others still run; the block is not
    // refused.
    if (ModuleInstance* inner = InnerModuleOf(call, k)) RunModuleProcess(instance, *inner);
  }
  return true;
}

void CopyChannel(const uint32_t* src, uint32_t sChannels, uint32_t sc, uint32_t* dst, uint32_t dChannels, uint32_t dc,
                 uint32_t points, uint32_t width) {
  if (width == 2) {
    // Complex points move as pairs.
    VecCopy2Ch(src + 2 * sc, int32_t(2 * sChannels), dst + 2 * dc, int32_t(2 * dChannels), int32_t(points));
    return;
  }
  for (uint32_t part = 0; part < width; ++part) {
    VecCopy(src + width * sc + part, int32_t(width * sChannels), dst + width * dc + part, int32_t(width * dChannels),
            int32_t(points));
  }
}

void ZeroChannel(uint32_t* dst, uint32_t dChannels, uint32_t dc, uint32_t points, uint32_t width) {
  for (uint32_t part = 0; part < width; ++part) {
    VecFillWord(dst + width * dc + part, int32_t(width * dChannels), 0, int32_t(points));
  }
}

void CopyAndZeroFill(const uint32_t* src, uint64_t n, uint32_t* dst, uint64_t capacity) {
  const uint64_t copied = std::min(n, capacity);
  // With n = 3 and capacity = 8, 3 words are copied and 5 zeroed; with n = 10, 8 are copied and
  // none zeroed. A buffer copied onto itself needs only the fill.
  if (src != dst) VecCopy(src, 1, dst, 1, int32_t(copied));
  VecFillWord(dst + copied, 1, 0, int32_t(capacity - copied));
}

uint32_t InputChannelTotal(const ModuleCall& call) {
  uint32_t total = 0;
  for (uint32_t k = 0; k < call.inputs(); ++k) total += call.in(k).channels;
  return total;
}

bool ChannelOrderBypassBody(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  // Cleared first, so channels without an input and frames beyond a shorter input block stay
  // silent. Inputs of 2 and 1 channels into a 4-channel output fill channels 0 to 2 and leave 3 at
  // zero.
  VecFillWord(out.data, 1, 0, int32_t(out.words()));
  uint32_t next = 0;
  for (uint32_t k = 0; k < call.inputs() && next < out.channels; ++k) {
    const WireBuffer& in = call.in(k);
    const uint32_t frames = std::min(in.blockSize, out.blockSize);
    for (uint32_t c = 0; c < in.channels && next < out.channels; ++c, ++next) {
      CopyChannel(in.data, in.channels, c, out.data, out.channels, next, frames, 1);
    }
  }
  return true;
}

void WriteConnection(HeapRef* entry, const WireBuffer& in, uint32_t channel, const WireBuffer& out, uint32_t outChannel) {
  const HeapBlock& heap = currentHeap();
  entry[0] = heap.refOf(in.data + channel);
  entry[1] = heap.refOf(out.data + outChannel);
  // Samples are interleaved, so the input's channel count is the step from one sample of the
  // channel to the next.
  entry[2] = in.channels;
}

uint32_t* ConnectionChannel(const WireBuffer& wire, HeapRef ref) {
  const HeapBlock& heap = currentHeap();
  for (HeapRef base : {heap.refOf(wire.data), HeapRef(heap.refOf(wire.wire) + WireObject::HEADER_WORDS)}) {
    // Testing ref >= base first keeps the unsigned difference from wrapping. For base 1000 and 4
    // channels, 1000 to 1003 are accepted and 1004 is not.
    if (ref >= base && ref - base < wire.channels) return wire.data + (ref - base);
  }
  return nullptr;
}

// Used as the shift of ScaleToFract, the result brings finite values below 1 in magnitude: 3.0 is
// 0.75 x 2^2, so the exponent is 2 and 3.0 scales to 0.75.
int32_t LargestExponent(const float* values, uint64_t n) {
  int32_t largest = -32;
  for (uint64_t k = 0; k < n; ++k) {
    int exponent = 0;
    std::frexp(values[k], &exponent);
    largest = std::max(largest, int32_t(exponent));
  }
  return largest;
}

void ScaleToFract(const float* src, int32_t* dst, uint64_t n, int32_t shift) {
  const float scale = std::pow(2.0f, float(-shift));
  for (uint64_t k = 0; k < n; ++k) dst[k] = FloatToFract32(src[k] * scale);
}

int32_t ClampWord(int32_t v, int32_t lo, int32_t hi) { return std::clamp(v, lo, hi); }

// The word is read as signed, so 0xFFFFFFFF gives -1; the clamp also keeps the value within int16
// before narrowing.
int16_t ShiftWord(uint32_t word) { return int16_t(std::clamp(int32_t(word), -64, 64)); }

uint32_t BlockPeriodTicks() {
  using namespace module_support_modules;
  const RuntimeInstance* instance = current();
  if (!instance) return 0;
  const float rate = wordToFloat(instance->targetInfo[0]);
  if (!std::isfinite(rate) || !(rate > 0.0f)) return 0;
  // 480 frames at 48000 Hz give 100000 ticks, which is 10 ms. The 4.0e9 cap stays below 2^32, so a
  // tiny rate cannot overflow the conversion.
  return uint32_t(std::fmin(float(instance->blockSizeWord()) * 1e7f / rate, 4.0e9f));
}

}  // namespace velmora::dsp::modules
