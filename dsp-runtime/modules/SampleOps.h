#pragma once
// What the arithmetic, decision and statistics families share: the sample-type traits their
// float / fract32 / int32 triplets are written over, and the size rules for wires that a
// layout may give shapes that disagree.
//
// Element-wise classes work on the words every wire involved holds (the smallest count); an
// output word beyond that is zeroed, so a disagreeing layout gets silence there, never a read
// past a wire.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

// The smallest word count of the given wires.
inline uint32_t CommonWords(std::initializer_list<const WireBuffer*> wires) {
  uint32_t n = UINT32_MAX;
  for (const WireBuffer* w : wires) n = std::min(n, w->words());
  return n == UINT32_MAX ? 0 : n;
}

// The smallest word count over every input and output of the module.
inline uint32_t CommonWordsOfPins(const ModuleCall& call) {
  uint32_t n = UINT32_MAX;
  for (uint32_t k = 0; k < call.inputs(); ++k) n = std::min(n, call.in(k).words());
  for (uint32_t k = 0; k < call.outputs(); ++k) n = std::min(n, call.out(k).words());
  return n == UINT32_MAX ? 0 : n;
}

// Zeroes the words of out from `from` on.
inline void ZeroTail(const WireBuffer& out, uint64_t from) {
  if (from < out.words()) VecFillWord(out.data + from, 1, 0, int32_t(out.words() - from));
}

inline void ZeroWire(const WireBuffer& out) { ZeroTail(out, 0); }

// Control words travel in a wire's first word. A wire can hold no words at all (a shape of no
// channels), so these read 0 from it and write nothing to it.
inline uint32_t FirstWord(const WireBuffer& wire) { return wire.words() ? wire.data[0] : 0; }
inline void SetFirstWord(const WireBuffer& wire, uint32_t value) {
  if (wire.words()) wire.data[0] = value;
}
// Frames of a wire that its samples really hold (none without channels).
inline uint32_t HeldFrames(const WireBuffer& wire) { return wire.channels ? wire.blockSize : 0; }

// Scratch wire k of the module (after its outputs).
inline const WireBuffer& ScratchWire(const ModuleCall& call, uint32_t k) { return call.out(call.outputs() + k); }
inline uint32_t ScratchCount(const ModuleCall& call) { return packedScratch(call.record().packedPins); }

// Sample types. Each names its word view and the kernels of one type, so that one template
// body serves the triplet.
struct FloatSamples {
  using T = float;
  static constexpr T ONE = 1.0f;
  static T* of(const WireBuffer& w) { return w.floats(); }
  static T word(const ModuleCall& call, uint32_t k) { return call.floatWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, T v) { call.setFloatWord(k, v); }
  static constexpr auto add = VecAdd;
  static constexpr auto mul = VecMul;
  static T abs(T x) { return std::fabs(x); }
  static void absolute(const T* src, int32_t ss, T* dst, int32_t ds, int32_t n) { VecAbs(src, ss, dst, ds, n); }
};

struct FractSamples {
  using T = int32_t;
  static constexpr T ONE = FRACT32_MAX;
  static T* of(const WireBuffer& w) { return w.fracts(); }
  static T word(const ModuleCall& call, uint32_t k) { return call.intWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, T v) { call.word(k) = uint32_t(v); }
  static constexpr auto add = VecAddFract;
  static constexpr auto mul = VecMulFract;
  // The saturating magnitude: 0x80000000 counts as 0x7FFFFFFF.
  static T abs(T x) { return x == FRACT32_MIN ? FRACT32_MAX : x < 0 ? -x : x; }
  static void absolute(const T* src, int32_t ss, T* dst, int32_t ds, int32_t n) { VecAbsFract(src, ss, dst, ds, n); }
};

struct IntSamples : FractSamples {
  static constexpr auto add = VecAddInt;
};

// Per frame, the largest (or smallest) value or magnitude across the channels of an interleaved
// block into y, and the channel that holds it into index (when given): a channel replaces the
// current one only when strictly beyond it, so ties keep the lower channel.
template <typename S>
void ExtremumAcrossChannels(const typename S::T* x, uint32_t channels, typename S::T* y, int32_t* index,
                            uint32_t frames, bool magnitude, bool larger) {
  for (uint32_t t = 0; t < frames; ++t) {
    const typename S::T* frame = x + uint64_t(t) * channels;
    typename S::T best = magnitude ? S::abs(frame[0]) : frame[0];
    int32_t winner = 0;
    for (uint32_t c = 1; c < channels; ++c) {
      const typename S::T v = magnitude ? S::abs(frame[c]) : frame[c];
      if (larger ? v > best : v < best) {
        best = v;
        winner = int32_t(c);
      }
    }
    y[t] = best;
    if (index) index[t] = winner;
  }
}

// The reducers across channels: output 0 one value per frame, output 1 (when present) the int32
// channel index per frame, cleared first. Answers the index wire (or null) and the frames that
// input 0 and the outputs all hold.
inline int32_t* ClearedIndexOutput(const ModuleCall& call, uint32_t& frames) {
  frames = std::min(HeldFrames(call.in(0)), call.out(0).words());
  if (call.outputs() < 2) return nullptr;
  ZeroWire(call.out(1));
  frames = std::min(frames, call.out(1).words());
  return call.out(1).fracts();
}

// Private arrays 0 .. count-1 of `words` words each.
inline int32_t AllocatePrivateArrays(const ModuleCall& call, uint32_t count, uint64_t words, uint32_t preference) {
  for (uint32_t k = 0; k < count; ++k) {
    if (int32_t status = AllocatePrivateArray(call, k, words, preference); status != DSP_OK) return status;
  }
  return DSP_OK;
}

// The heap preference a word names; 0 means the class default.
inline uint32_t PreferenceOf(const ModuleCall& call, uint32_t word, uint32_t fallback) {
  return call.word(word) != 0 ? call.word(word) : fallback;
}

// A longest delay (or ring length) a layout gives must be a count, and its ring of a reasonable size.
inline bool ValidLongest(int32_t m) { return m >= 0 && m <= (1 << 24); }

// Private array 0: one zeroed word per channel of input 0 (states carried between blocks).
inline int32_t PrepareChannelStates(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).channels, PREFER_HEAP_1_3_2);
}

// Input 1 to output 0 unchanged (the bypass of classes whose signal is their second input).
inline bool CopyInput1Body(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return false;
  CopyAndZeroFill(call.in(1).data, call.in(1).words(), call.out(0).data, call.out(0).words());
  return true;
}

}  // namespace velmora::dsp::modules
