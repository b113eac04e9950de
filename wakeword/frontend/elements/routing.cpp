// Channel routing: a duplicator, a test copier that re-sizes elements, and three switches
// (split by strides, merge, interleave). None looks at the values it moves.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

// Stands for "no limit" in a std::min over group counts, so a port that takes no part does not
// hold the others back.
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// The count is already size_t, so the product is computed at that width and not in int32_t.
size_t bytesOf(size_t count, int32_t size) { return count * static_cast<size_t>(size); }

// Groups that fit `available` elements at `per` elements each (unlimited for 0 per group).
size_t groupsIn(size_t available, int32_t per) {
  return per > 0 ? available / static_cast<size_t>(per) : kUnlimited;
}

// ---------------------------------------------------------------------------------------
// chan-dup

struct ChannelDup {
  static constexpr const char* kTypeName = "chan-dup";
  int32_t elementSize = 0;
  int32_t maxChunk = 0;
  int32_t isObject = 0;
  int32_t isOptional = 0;
  // The size to use everywhere instead of elementSize, which may be 0.
  int32_t size() const {
    // 0 takes the size of an object pointer (4 bytes on the device).
    return elementSize != 0 ? elementSize : static_cast<int32_t>(sizeof(void*));
  }
};

// Each row ties a setting id to the member it fills and the rule its value must pass, so a new
// integer setting needs only a row here and an entry in the registration.
const IntSetting<ChannelDup> kDupSettings[] = {
    {kElementSize, &ChannelDup::elementSize, Rule::kNonNegative},
    {kMaxChunk, &ChannelDup::maxChunk, Rule::kAtLeastOne},
    {kIsObject, &ChannelDup::isObject, Rule::kFlag},
    {kIsOptional, &ChannelDup::isOptional, Rule::kFlag},
};

int dupSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  if (!hasValue(record)) return 0;
  if (int rc = storeIntSetting(e, key, record, privateOf<ChannelDup>(e), kDupSettings); rc != 0) {
    return rc;
  }
  return dfRequireInit(e);
}

// Declares one input and two outputs of equal element size and maximum chunk. element-size has to
// be configured even though 0 is a legal value for it.
int dupInit(DataFlow* e) {
  auto* p = privateOf<ChannelDup>(e);
  if (int rc = requireConfig(e, {"max-chunk", "element-size"}); rc != 0) return rc;
  // An object channel carries pointers, so its element size must be that of a pointer. Where
  // pointers take 8 bytes, element-size 0 or 8 passes and 4 is refused.
  if (p->isObject != 0 && p->size() != static_cast<int32_t>(sizeof(void*))) {
    dfSetDetail(e, "ref-counted channel element size (%i) != sizeof(void *) (%i)", p->size(),
                static_cast<int>(sizeof(void*)));
    return DF_RC_INCONSISTENT;
  }
  const unsigned objects = p->isObject != 0 ? unsigned{DF_PORT_FLAG_OBJECTS} : 0u;
  const size_t m = static_cast<size_t>(p->maxChunk);
  // An optional source gets a minimum of 0, which is how dupPush can be run with no input.
  int rc = declarePort(e, DF_INPUT, "source:0", p->size(), p->isOptional != 0 ? 0 : 1, m,
                       objects | (p->isOptional != 0 ? unsigned{DF_PORT_FLAG_OPTIONAL} : 0u));
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "sink:0", p->size(), 1, m, objects);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "sink:1", p->size(), 1, m, objects);
  return rc;
}

int dupPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<ChannelDup>(e);
  if (in[0].available == 0) {
    std::fprintf(stderr, "Skipping 0 input in chan-dup\n");
    return 0;
  }
  // The smallest of the three counts keeps both sinks in step. With 160 elements waiting and room
  // for 160 and 100, 100 go to each sink and 60 are not reported as consumed.
  size_t n = std::min({in[0].available, out[0].available, out[1].available});
  const size_t bytes = bytesOf(n, p->size());
  // On an object channel these bytes are pointers, so both sinks receive the same objects and not
  // duplicates of them.
  std::memcpy(out[0].data, in[0].data, bytes);
  std::memcpy(out[1].data, in[0].data, bytes);
  in[0].done = n;
  out[0].done = n;
  out[1].done = n;
  return 0;
}

// ---------------------------------------------------------------------------------------
// chancopy-test

struct ChannelCopy {
  // Element sizes are in bytes and the chunk limits in elements, kept separately for input and
  // output.
  static constexpr const char* kTypeName = "chancopy-test";
  int32_t inElement = 0, inMin = 0, inMax = 0;
  int32_t outElement = 0, outMin = 0, outMax = 0;
};

int copySetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ChannelCopy>(e);
  if (!hasValue(record)) return 0;
  int32_t* slot = nullptr;
  Rule rule = Rule::kNonNegative;
  // A double holds both kinds of input exactly: the int settings, and the max chunks that arrive
  // as doubles. Validation sees the value before truncation, and the cap of 1000000000 below keeps
  // the cast within int32_t.
  double value = record->value.i;
  switch (settingId(record)) {
    case kInElement: slot = &p->inElement; rule = Rule::kPositive; break;
    case kOutElement: slot = &p->outElement; rule = Rule::kPositive; break;
    case kInMinChunk: slot = &p->inMin; break;
    case kOutMinChunk: slot = &p->outMin; break;
    case kInMaxChunk: slot = &p->inMax; value = record->value.d; break;
    case kOutMaxChunk: slot = &p->outMax; value = record->value.d; break;
    default: return DF_RC_SETTING_NOT_FOUND;
  }
  if (int rc = validate(e, rule, key, value); rc != 0) return rc;
  // The max chunks come as doubles and are kept truncated.
  *slot = value > 1e9 ? 1000000000 : static_cast<int32_t>(value);
  return dfRequireInit(e);
}

int copyInit(DataFlow* e) {
  auto* p = privateOf<ChannelCopy>(e);
  if (int rc = requireConfig(e, {"in-element", "out-element"}); rc != 0) return rc;
  int rc = declarePort(e, DF_INPUT, "chan:0", p->inElement, static_cast<size_t>(p->inMin),
                       static_cast<size_t>(p->inMax));
  if (rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, "chan:1", p->outElement, static_cast<size_t>(p->outMin),
                     static_cast<size_t>(p->outMax));
}

// Moves elements one for one and changes only their size. Shrinking keeps the first bytes of each
// element, so 4 to 2 drops the last two; growing repeats the element, so 2 to 6 writes it three
// times. Equal sizes take the growing path with a single copy.
int copyPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<ChannelCopy>(e);
  const size_t inSize = static_cast<size_t>(p->inElement);
  const size_t outSize = static_cast<size_t>(p->outElement);
  const bool shrinking = outSize < inSize;
  // The sizes are compared here and not in copyInit, so a mismatched pair such as 4 and 6
  // initializes and then fails on its first push. Both sizes are positive by their rule, so
  // neither remainder divides by zero.
  if (shrinking ? inSize % outSize != 0 : outSize % inSize != 0) {
    dfSetDetail(e, "%s must be an integer multiple of %s.", shrinking ? "in-element" : "out-element",
                shrinking ? "out-element" : "in-element");
    return DF_RC_PUSH_FAILED;
  }
  const size_t n = std::min(in[0].available, out[0].available);
  const auto* source = static_cast<const uint8_t*>(in[0].data);
  auto* target = static_cast<uint8_t*>(out[0].data);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* from = source + k * inSize;
    uint8_t* to = target + k * outSize;
    if (shrinking) {
      std::memcpy(to, from, outSize);
    } else {
      for (size_t r = 0; r < outSize; r += inSize) std::memcpy(to + r, from, inSize);
    }
  }
  in[0].done = n;
  out[0].done = n;
  return 0;
}

// ---------------------------------------------------------------------------------------
// switch-dmx: each group of g input elements splits into s0 elements of out:0 and s1 of out:1.

constexpr uint32_t kDmxAll = 31;  // the five sizes and strides hold values

// Strides count elements per group, and group is the number of input elements that supply them.
// group is derived in dmxDeclare and is not a setting.
struct Demux {
  static constexpr const char* kTypeName = "switch-dmx";
  int32_t sizeIn = 0, sizeOut0 = 0, sizeOut1 = 0;
  int32_t stride0 = 0, stride1 = 0;
  int32_t maxChunk = 1;
  int32_t group = 0;
  uint32_t set = 0;  // bit k: entry k of kDemuxSettings holds a value
};

// The group size for `total` bytes split into elements of `size`, or the rc with its text.
int evenGroup(DataFlow* e, int64_t total, int32_t size, const char* const names[6],
              const int32_t sizeValue, int32_t* group) {
  // names[0] is the element size being divided by; names[1] to names[4] are the two size and
  // stride pairs, so callers must keep that order. The test for size comes first because the
  // remainder would otherwise divide by zero.
  if (size <= 0 || total % size != 0) {
    dfSetDetail(e, "%s (%i) does not evenly divide into %s * %s + %s * %s.", names[0], sizeValue,
                names[1], names[2], names[3], names[4]);
    return DF_RC_OUT_OF_RANGE;
  }
  // A total of 0 passes the remainder test above, so it is caught here; a group of 0 elements
  // would never move anything.
  if (total / size == 0 || total / size > std::numeric_limits<int32_t>::max()) {
    dfSetDetail(e, "%s and %s are both 0: nothing would move.", names[2], names[4]);
    return DF_RC_INCONSISTENT;
  }
  *group = static_cast<int32_t>(total / size);
  return 0;
}

int dmxDeclare(DataFlow* e, Demux* p) {
  static const char* const kNames[6] = {"element-size-in:0", "element-size-out:0", "stride-out:0",
                                        "element-size-out:1", "stride-out:1", nullptr};
  // Settings arrive one at a time, so nothing is declared until all five values are known. dmxInit
  // calls this again for the first full declaration at the latest.
  if (p->set != kDmxAll) return 0;
  // Bytes per group, widened to 64 bits before multiplying; two products of int32_t values still
  // fit in the sum. With sizes 4 and 2 out and strides 3 and 2 the total is 16, which for an input
  // size of 4 gives a group of 4.
  int64_t total = int64_t{p->sizeOut0} * p->stride0 + int64_t{p->sizeOut1} * p->stride1;
  int32_t group = 0;
  if (int rc = evenGroup(e, total, p->sizeIn, kNames, p->sizeIn, &group); rc != 0) return rc;
  const size_t m = static_cast<size_t>(p->maxChunk);
  const size_t g = static_cast<size_t>(group), s0 = static_cast<size_t>(p->stride0),
               s1 = static_cast<size_t>(p->stride1);
  // max-chunk counts groups here, not elements. For a group of 4 with strides 3 and 2, a max-chunk
  // of 10 allows 40 elements in, 30 on out:0 and 20 on out:1. Minimum chunks are one whole group,
  // so a group is not split.
  int rc = declarePort(e, DF_INPUT, "in:0", p->sizeIn, g, g * m);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "out:0", p->sizeOut0, s0, s0 * m);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "out:1", p->sizeOut1, s1, s1 * m);
  // Stored only after all three ports were accepted, because dmxPush computes its counts from it.
  if (rc == 0) p->group = group;
  return rc;
}

// The first five entries are the sizes and strides init requires (bit k of `set`).
const IntSetting<Demux> kDemuxSettings[] = {
    {kElementSizeIn0, &Demux::sizeIn, Rule::kPositive},
    {kElementSizeOut0, &Demux::sizeOut0, Rule::kPositive},
    {kElementSizeOut1, &Demux::sizeOut1, Rule::kPositive},
    {kStrideOut0, &Demux::stride0, Rule::kNonNegative},
    {kStrideOut1, &Demux::stride1, Rule::kNonNegative},
    {kMaxChunk, &Demux::maxChunk, Rule::kAtLeastOne},
};

int dmxSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<Demux>(e);
  if (!hasValue(record)) return 0;
  // A copy of the whole struct, so a refused value takes its bit in set back with it.
  Demux before = *p;
  size_t index = 0;
  // index receives the row of kDemuxSettings that matched. The bit numbers in set and the tests
  // against 5 and 3 below depend on the order of that table.
  if (int rc = storeIntSetting(e, key, record, p, kDemuxSettings, &index); rc != 0) return rc;
  // Once all five values are set, every single change must leave a valid combination. To move the
  // stream from out:0 to out:1, set stride-out:1 first and clear stride-out:0 afterwards; the
  // other order passes through both strides being 0 and is refused.
  if (index < 5) p->set |= 1u << index;
  // The ports follow at once: a running segmenter re-routes from the next push.
  if (int rc = dmxDeclare(e, p); rc != 0) {
    *p = before;
    return rc;
  }
  // New element sizes need the channels sized again; strides only change the chunks.
  return index < 3 ? dfRequireInit(e) : 0;
}

int dmxInit(DataFlow* e) {
  auto* p = privateOf<Demux>(e);
  if (int rc = requireConfig(e, {"element-size-in:0", "element-size-out:0", "element-size-out:1",
                                 "stride-out:0", "stride-out:1"});
      rc != 0) {
    return rc;
  }
  if (int rc = dmxDeclare(e, p); rc != 0) return rc;
  // in:1 is declared with chunks of 0, and dmxPush does not read it.
  return declarePort(e, DF_INPUT, "in:1", 1, 0, 0);
}

int dmxPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Demux>(e);
  const size_t g = static_cast<size_t>(p->group);
  // Only whole groups move. With a group of 4, strides 3 and 2, 18 elements waiting and room for
  // 12 and 7, the limits are 4, 4 and 3 groups, so 12 elements are consumed and 9 and 6 produced.
  // A stride of 0 sets no limit, but the input always does because group is positive.
  const size_t groups = std::min({groupsIn(in[0].available, p->group),
                                  groupsIn(out[0].available, p->stride0),
                                  groupsIn(out[1].available, p->stride1)});
  const size_t first = bytesOf(static_cast<size_t>(p->stride0), p->sizeOut0);
  const size_t second = bytesOf(static_cast<size_t>(p->stride1), p->sizeOut1);
  const auto* source = static_cast<const uint8_t*>(in[0].data);
  // With the other output switched off and equal element sizes the groups lie back to back in both
  // buffers, so one copy replaces the loop.
  if (p->stride1 == 0 && p->sizeOut0 == p->sizeIn) {
    std::memcpy(out[0].data, source, groups * first);
  } else if (p->stride0 == 0 && p->sizeOut1 == p->sizeIn) {
    std::memcpy(out[1].data, source, groups * second);
  } else {
    for (size_t k = 0; k < groups; ++k) {
      // first + second equals the bytes of one input group, as dmxDeclare ensured, so each step
      // lands on the start of the next group.
      const uint8_t* from = source + k * (first + second);
      if (first != 0) std::memcpy(static_cast<uint8_t*>(out[0].data) + k * first, from, first);
      if (second != 0) {
        std::memcpy(static_cast<uint8_t*>(out[1].data) + k * second, from + first, second);
      }
    }
  }
  in[0].done = groups * g;
  out[0].done = groups * static_cast<size_t>(p->stride0);
  out[1].done = groups * static_cast<size_t>(p->stride1);
  return 0;
}

// ---------------------------------------------------------------------------------------
// switch-merge: both inputs into one output, the order alternating with the output position.

struct Merge {
  static constexpr const char* kTypeName = "switch-merge";
  int32_t elementSize = 0;
  int32_t maxChunk = 1;
  // Tells an element-size of 0, which is legal and means 4 bytes, from one that was never set.
  bool sized = false;
  double written = 0;  // elements produced since the last reset
  int32_t size() const { return elementSize != 0 ? elementSize : 4; }
};

// Does nothing until element-size is known, so max-chunk may be set first. Both inputs are
// optional with a minimum of 0, which lets a push run when only one of them has data.
int mergeDeclare(DataFlow* e, Merge* p) {
  if (!p->sized) return 0;
  const size_t m = static_cast<size_t>(p->maxChunk);
  int rc = declarePort(e, DF_INPUT, "in:0", p->size(), 0, m, DF_PORT_FLAG_OPTIONAL);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "in:1", p->size(), 0, m, DF_PORT_FLAG_OPTIONAL);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "out:0", p->size(), 1, m);
  return rc;
}

int mergeSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<Merge>(e);
  if (!hasValue(record)) return 0;
  const int32_t v = record->value.i;
  switch (settingId(record)) {
    case kElementSize:
      if (int rc = validate(e, Rule::kNonNegative, key, v); rc != 0) return rc;
      p->elementSize = v;
      p->sized = true;
      if (int rc = mergeDeclare(e, p); rc != 0) return rc;
      return dfRequireInit(e);  // the channels carry elements of the new size
    case kMaxChunk:
      if (int rc = validate(e, Rule::kAtLeastOne, key, v); rc != 0) return rc;
      p->maxChunk = v;
      break;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
  // A new max-chunk takes effect through the declaration alone; unlike element-size it does not
  // ask for another init.
  return mergeDeclare(e, p);
}

int mergeInit(DataFlow* e) {
  auto* p = privateOf<Merge>(e);
  if (int rc = requireConfig(e, {"element-size"}); rc != 0) return rc;
  if (int rc = mergeDeclare(e, p); rc != 0) return rc;
  // out:1 is declared with chunks of 0, and mergePush does not write to it.
  return declarePort(e, DF_OUTPUT, "out:1", 1, 0, 0);
}

// Takes all it can from one input, then fills the remaining room from the other. With written at
// 0, two elements on in:1, three on in:0 and room for four, the output is both from in:1, then two
// from in:0; one stays unconsumed.
int mergePush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Merge>(e);
  // The order depends on the parity of the total produced so far: in:1 leads when it is even, in:0
  // when it is odd. An even number of elements per push therefore keeps the same input in front.
  const bool odd = static_cast<uint64_t>(p->written) % 2 == 1;
  DataFlowPort* order[2] = {odd ? &in[0] : &in[1], odd ? &in[1] : &in[0]};
  size_t produced = 0;
  for (DataFlowPort* source : order) {
    size_t n = std::min(source->available, out[0].available - produced);
    if (n == 0) continue;
    std::memcpy(static_cast<uint8_t*>(out[0].data) + bytesOf(produced, p->size()), source->data,
                bytesOf(n, p->size()));
    source->done = n;
    produced += n;
  }
  out[0].done = produced;
  p->written += static_cast<double>(produced);
  return 0;
}

// Clearing written makes in:1 lead again after a reset.
int mergeState(DataFlow* e, int state) {
  if (isReset(state)) privateOf<Merge>(e)->written = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------
// switch-mux: one output group is s0 elements of in:0 followed by s1 elements of in:1.

struct Mux {
  // Unlike switch-dmx there is no max-chunk and no stored group: each push builds exactly one
  // output group.
  static constexpr const char* kTypeName = "switch-mux";
  int32_t sizeIn0 = 0, sizeIn1 = 0, sizeOut = 0;
  int32_t stride0 = 0, stride1 = 0;
};

const IntSetting<Mux> kMuxSettings[] = {
    {kElementSizeIn0, &Mux::sizeIn0, Rule::kPositive},
    {kElementSizeIn1, &Mux::sizeIn1, Rule::kPositive},
    {kElementSizeOut0, &Mux::sizeOut, Rule::kPositive},
    {kStrideIn0, &Mux::stride0, Rule::kNonNegative},
    {kStrideIn1, &Mux::stride1, Rule::kNonNegative},
};

// Only stores the value and asks for a new init; the combination of sizes and strides is checked
// in muxInit.
int muxSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  if (!hasValue(record)) return 0;
  if (int rc = storeIntSetting(e, key, record, privateOf<Mux>(e), kMuxSettings); rc != 0) return rc;
  return dfRequireInit(e);
}

int muxInit(DataFlow* e) {
  // The order matches what evenGroup expects: the output size that must divide the total, then the
  // two size and stride pairs.
  static const char* const kNames[6] = {"element-size-out:0", "element-size-in:0", "stride-in:0",
                                        "element-size-in:1", "stride-in:1", nullptr};
  auto* p = privateOf<Mux>(e);
  if (int rc = requireConfig(e, {"element-size-in:0", "element-size-in:1", "element-size-out:0",
                                 "stride-in:0", "stride-in:1"});
      rc != 0) {
    return rc;
  }
  // Bytes in one output group. With in:0 at 4 elements of 2 bytes, in:1 at 2 of 4 bytes and an
  // output size of 8, the total is 16 and the group 2 elements.
  int64_t total = int64_t{p->sizeIn0} * p->stride0 + int64_t{p->sizeIn1} * p->stride1;
  int32_t group = 0;
  if (int rc = evenGroup(e, total, p->sizeOut, kNames, p->sizeOut, &group); rc != 0) return rc;
  const size_t s0 = static_cast<size_t>(p->stride0), s1 = static_cast<size_t>(p->stride1);
  // Minimum and maximum are equal on all three data ports. muxPush relies on this: it copies a
  // full group without looking at the available counts.
  int rc = declarePort(e, DF_INPUT, "in:0", p->sizeIn0, s0, s0);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "in:1", p->sizeIn1, s1, s1);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "out:0", p->sizeOut, group, group);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "out:1", 1, 0, 0);
  return rc;
}

int muxPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Mux>(e);
  const size_t first = bytesOf(static_cast<size_t>(p->stride0), p->sizeIn0);
  const size_t second = bytesOf(static_cast<size_t>(p->stride1), p->sizeIn1);
  auto* target = static_cast<uint8_t*>(out[0].data);
  // An input with stride 0 adds nothing to the group, and its data pointer is not touched.
  if (first != 0) std::memcpy(target, in[0].data, first);
  if (second != 0) std::memcpy(target + first, in[1].data, second);
  in[0].done = static_cast<size_t>(p->stride0);
  in[1].done = static_cast<size_t>(p->stride1);
  // Gives the group size from muxInit again; the division is exact because evenGroup refused any
  // other combination.
  out[0].done = (first + second) / static_cast<size_t>(p->sizeOut);
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// ignoreStates fits here because dupPush keeps nothing between calls.
extern "C" WweRC g521x(void) {
  return registerType({kChannelOperations, "chan-dup", "channel duplicator", "g521x",
                       createZeroed<ChannelDup>, ignoreStates, dupInit, dupPush, dupSetting},
                      {{kElementSize, nullptr}, {kMaxChunk, nullptr}, {kIsObject, nullptr},
                       {kIsOptional, nullptr}});
}

// The six ids listed are the ones copySetting handles, so a new setting has to be added in both
// places.
extern "C" WweRC v520w(void) {
  return registerType({kChannelCopyTest, "chancopy-test", "channel unit test, copies input to output",
                       "v520w", createZeroed<ChannelCopy>, ignoreStates, copyInit, copyPush,
                       copySetting},
                      {{kInElement, nullptr}, {kInMinChunk, nullptr}, {kInMaxChunk, nullptr},
                       {kOutElement, nullptr}, {kOutMinChunk, nullptr}, {kOutMaxChunk, nullptr}});
}

extern "C" WweRC k54an(void) {
  return registerType({kChannelSwitching, "switch-dmx", "channel demultiplexer", "k54an",
                       createZeroed<Demux>, ignoreStates, dmxInit, dmxPush, dmxSetting},
                      {{kElementSizeIn0, nullptr}, {kElementSizeOut0, nullptr},
                       {kElementSizeOut1, nullptr}, {kStrideOut0, nullptr}, {kStrideOut1, nullptr},
                       {kMaxChunk, nullptr}});
}

// The one element here with a state handler of its own, since written carries over from push to
// push. It shares the kChannelSwitching id with switch-dmx and switch-mux and differs from them by
// name.
extern "C" WweRC x54by(void) {
  return registerType({kChannelSwitching, "switch-merge", "channel merge", "x54by",
                       createZeroed<Merge>, mergeState, mergeInit, mergePush, mergeSetting},
                      {{kElementSize, nullptr}, {kMaxChunk, nullptr}});
}

extern "C" WweRC g54ca(void) {
  return registerType({kChannelSwitching, "switch-mux", "channel multiplexer", "g54ca",
                       createZeroed<Mux>, ignoreStates, muxInit, muxPush, muxSetting},
                      {{kElementSizeIn0, nullptr}, {kElementSizeIn1, nullptr},
                       {kElementSizeOut0, nullptr}, {kStrideIn0, nullptr}, {kStrideIn1, nullptr}});
}
