// Sample and block delays and looping sources: one delay for all channels, one per channel, 16-bit
// storage, one delay per output tap of a mono input (32-bit and 16-bit), multi-tap with gains,
// block delays and sources that loop a stored buffer.
//
// The longest delay (or loop length) a module was made for is fixed by its ring: a process uses
// the smaller of the word and what the ring holds, and set refuses a larger word and writes the
// held value back. Delays are clamped into what the ring holds, indices taken modulo the ring.

#include <algorithm>
#include <cstring>

#include "dsp-runtime/kernels/CircularKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace delay_lines_modules {
namespace {


// Index word brought into the ring.
int32_t ringIndex(uint32_t word, int32_t length) { return length > 0 ? int32_t(word % uint32_t(length)) : 0; }

// Writes n words at the ring's index, then reads n words `delay` words behind where the write
// started (so a delay of 0 is the input itself).
void delayWords(void* ring, int32_t length, uint32_t& indexWord, int32_t delay, const void* src, int32_t srcStride,
                void* dst, int32_t dstStride, int32_t n) {
  int32_t index = ringIndex(indexWord, length);
  int32_t read = index - delay % length;
  if (read < 0) read += length;
  CircWrite(ring, length, &index, 1, src, srcStride, n);
  CircRead(ring, length, &read, 1, dst, dstStride, n);
  indexWord = uint32_t(index);
}

// ---- The longest delay a ring holds -------------------------------------------------------------

using HeldFn = int32_t (*)(const ModuleCall& call);

int32_t framesOf(uint64_t words, uint64_t perFrame, int64_t extra) {
  return perFrame == 0 ? -1 : int32_t(std::clamp<int64_t>(int64_t(words / perFrame) - extra, -1, INT32_MAX));
}
const WireBuffer& input(const ModuleCall& call) { return call.in(0); }

// 0x0800 and 0x0D57: (M + B + 2) x C words.
template <uint32_t Ring>
int32_t heldInterleaved(const ModuleCall& call) {
  return framesOf(call.allocated(Ring), input(call).channels, int64_t(input(call).blockSize) + 2);
}
// 0x0CE6: C x (M + 1) 16-bit samples.
int32_t held16(const ModuleCall& call) { return framesOf(2 * call.allocated(0), input(call).channels, 1); }
// The mono lines: M + B + 1 words or 16-bit samples.
template <uint32_t Ring, uint32_t SamplesPerWord>
int32_t heldMono(const ModuleCall& call) {
  return framesOf(SamplesPerWord * call.allocated(Ring), 1, int64_t(input(call).blockSize) + 1);
}
// Block delays: M + 1 slots of C x B words.
int32_t heldBlocks(const ModuleCall& call) { return framesOf(call.allocated(0), input(call).words(), 1); }

template <HeldFn Held, uint32_t Word>
int32_t longestInUse(const ModuleCall& call) {
  return std::clamp(call.intWord(Word), 0, std::max(Held(call), 0));
}

// The longest-delay word beyond the ring is refused and the held value written back.
template <HeldFn Held, uint32_t Word>
int32_t checkLongest(const ModuleCall& call) {
  const int32_t held = std::max(Held(call), 0);
  if (call.intWord(Word) < 0 || call.intWord(Word) > held) {
    call.word(Word) = uint32_t(held);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

template <HeldFn Held, uint32_t Word>
int32_t setLongest(const ModuleCall& call, uint32_t) {
  return checkLongest<Held, Word>(call);
}

bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}


// ---- One delay for all channels (0x0800) -------------------------------------------------------
// Words: 0 M, 1 D, 2 write index, 3 heap preference. Private 0: (M + B + 2) x C words.

constexpr HeldFn HELD_0800 = heldInterleaved<0>;

bool sharedDelay(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const int32_t m = longestInUse<HELD_0800, 0>(call);
  const int32_t c = int32_t(in.channels), length = c * (m + int32_t(in.blockSize) + 1);
  uint32_t* ring = call.array<uint32_t>(0, uint64_t(length));
  if (!ring || length <= 0) return false;
  const int32_t d = std::clamp(call.intWord(1), 0, m + 1);
  delayWords(ring, length, call.word(2), d * c, in.data, 1, call.out(0).data, 1, int32_t(in.words()));
  return true;
}

int32_t setSharedDelay(const ModuleCall& call, uint32_t) {
  int32_t status = checkLongest<HELD_0800, 0>(call);
  const int32_t m = longestInUse<HELD_0800, 0>(call);
  if (call.intWord(1) < 0 || call.intWord(1) > m + 1) {
    call.word(1) = uint32_t(std::clamp(call.intWord(1), 0, m + 1));
    status = DSP_OUT_OF_RANGE;
  }
  return status;
}

int32_t prepareSharedDelay(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const int32_t m = call.intWord(0);
  if (in.channels == 0 || !ValidLongest(m)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, (uint64_t(m) + in.blockSize + 2) * in.channels,
                              PreferenceOf(call, 3, PREFER_HEAP_1_3_2));
}

// ---- One delay per channel (0x0D57) ------------------------------------------------------------
// Words: 0 M, 1 heap preference. Private 0 delays (C), 1 write indices (C), 2 rings.

constexpr HeldFn HELD_0D57 = heldInterleaved<2>;

bool channelDelays(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t c = in.channels;
  const int32_t m = longestInUse<HELD_0D57, 0>(call);
  const int32_t length = m + int32_t(in.blockSize) + 1;
  const int32_t* delays = call.array<int32_t>(0, c);
  uint32_t* indices = call.array<uint32_t>(1, c);
  uint32_t* rings = call.array<uint32_t>(2, uint64_t(length) * c);
  if (!delays || !indices || !rings) return false;
  for (uint32_t k = 0; k < c; ++k) {
    delayWords(rings + uint64_t(k) * length, length, indices[k], std::clamp(delays[k], 0, m), in.data + k,
               int32_t(c), call.out(0).data + k, int32_t(c), int32_t(in.blockSize));
  }
  return true;
}

int32_t prepareChannelDelays(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const int32_t m = call.intWord(0);
  if (in.channels == 0 || !ValidLongest(m)) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArrays(call, 2, in.channels, PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 2, (uint64_t(m) + in.blockSize + 2) * in.channels,
                              PreferenceOf(call, 1, PREFER_HEAP_1_3_2));
}

// ---- 16-bit storage (0x0CE6) -------------------------------------------------------------------
// Words: 0 M, 1 D, 2 write index, 3 heap preference, 4 sample type (non-zero float, 0 fract32).

bool delay16(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const int32_t m = longestInUse<held16, 0>(call);
  const int32_t c = int32_t(in.channels), length = c * (m + 1);
  int16_t* ring = reinterpret_cast<int16_t*>(call.array<uint32_t>(0, (uint64_t(length) + 1) / 2));
  if (!ring || length <= 0) return false;
  int32_t write = ringIndex(call.word(2), length);
  int32_t read = write - std::clamp(call.intWord(1), 0, m) * c;
  if (read < 0) read += length;
  if (call.word(4) != 0) {
    DelayLine16(ring, length, &write, &read, in.floats(), call.out(0).floats(), int32_t(in.words()));
  } else {
    DelayLine16Fract(ring, length, &write, &read, in.fracts(), call.out(0).fracts(), int32_t(in.words()));
  }
  call.word(2) = uint32_t(write);
  return true;
}

int32_t setDelay16(const ModuleCall& call, uint32_t) {
  int32_t status = checkLongest<held16, 0>(call);
  const int32_t m = longestInUse<held16, 0>(call);
  if (call.intWord(1) < 0 || call.intWord(1) > m) {
    call.word(1) = uint32_t(std::clamp(call.intWord(1), 0, m));
    status = DSP_OUT_OF_RANGE;
  }
  return status;
}

int32_t prepareDelay16(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  const int32_t m = call.intWord(0);
  if (call.in(0).channels == 0 || !ValidLongest(m)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, ((uint64_t(m) + 1) * call.in(0).channels + 1) / 2,
                              PreferenceOf(call, 3, PREFER_HEAP_1_3_2));
}

// ---- Mono input, one delay per output tap ----------------------------------------------------
// 0x0CE8 words: 0 M, 1 write index, 2 not read; private 0 delays (N = output channels), 1 ring of
// M + B + 1 words. 0x0CE9 words: 0 N, 1 M, 2 output mode (non-zero one wire, 0 N wires), 3 write
// index, 4 heap preference; private 0 delays (N), 1 ring of M + B + 1 16-bit samples, each the
// upper half of a fract32 sample.

constexpr HeldFn HELD_0CE8 = heldMono<1, 1>;
constexpr HeldFn HELD_0CE9 = heldMono<1, 2>;

// The destinations of tap k: channel k of output 0, or output k.
struct TapOutputs {
  const ModuleCall& call;
  bool oneWire;
  uint32_t count() const { return oneWire ? call.out(0).channels : call.outputs(); }
  uint32_t* at(uint32_t k) const { return oneWire ? call.out(0).data + k : call.out(k).data; }
  int32_t stride(uint32_t k) const { return int32_t(oneWire ? call.out(0).channels : call.out(k).channels); }
};

bool tapDelays(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const TapOutputs outs{call, true};
  const int32_t m = longestInUse<HELD_0CE8, 0>(call), b = int32_t(in.blockSize), length = m + b;
  const int32_t* delays = call.array<int32_t>(0, outs.count());
  uint32_t* ring = call.array<uint32_t>(1, uint64_t(length));
  if (!delays || !ring) return false;
  int32_t write = ringIndex(call.word(1), length);
  const int32_t start = write;
  CircWrite(ring, length, &write, 1, in.data, 1, b);
  for (uint32_t k = 0; k < outs.count(); ++k) {
    int32_t read = start - std::clamp(delays[k], 0, m);
    if (read < 0) read += length;
    CircRead(ring, length, &read, 1, outs.at(k), outs.stride(k), b);
  }
  call.word(1) = uint32_t(write);
  return true;
}

// The taps of 0x0CE9 in use: N as made, and no more than the outputs the mode names.
uint32_t taps16(const ModuleCall& call, const TapOutputs& outs) {
  return uint32_t(std::min<uint64_t>({call.word(0), call.allocated(0), outs.count()}));
}

bool tapDelays16(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const TapOutputs outs{call, call.word(2) != 0};
  const uint32_t n = taps16(call, outs);
  const int32_t m = longestInUse<HELD_0CE9, 1>(call), b = int32_t(in.blockSize), length = m + b;
  const int32_t* delays = call.array<int32_t>(0, n);
  int16_t* ring = reinterpret_cast<int16_t*>(call.array<uint32_t>(1, (uint64_t(length) + 1) / 2));
  if (!delays || !ring) return false;
  int32_t write = ringIndex(call.word(3), length);
  const int32_t start = write;
  for (int32_t t = 0; t < b; ++t) {
    ring[write] = int16_t(in.fracts()[t] >> 16);
    if (++write == length) write = 0;
  }
  for (uint32_t k = 0; k < n; ++k) {
    int32_t read = start - std::clamp(delays[k], 0, m);
    if (read < 0) read += length;
    int32_t* y = reinterpret_cast<int32_t*>(outs.at(k));
    for (int32_t t = 0; t < b; ++t) {
      y[int64_t(t) * outs.stride(k)] = int32_t(uint32_t(int32_t(ring[read])) << 16);
      if (++read == length) read = 0;
    }
  }
  call.word(3) = uint32_t(write);
  return true;
}

// Bypass of both: the input on every tap's output.
template <bool Sixteen>
bool copyToTaps(const ModuleCall& call) {
  const TapOutputs outs{call, !Sixteen || call.word(2) != 0};
  for (uint32_t k = 0; k < outs.count(); ++k) {
    VecCopy(call.in(0).data, 1, outs.at(k), outs.stride(k), int32_t(call.in(0).blockSize));
  }
  return true;
}

// Every output holds a block of the mono input's size.
bool monoTapsFit(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || call.in(0).channels != 1 || call.in(0).complex) return false;
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    if (call.out(k).blockSize != call.in(0).blockSize || call.out(k).channels == 0) return false;
  }
  return true;
}

int32_t prepareTapDelays(const ModuleCall& call) {
  const int32_t m = call.intWord(0);
  if (!monoTapsFit(call) || !ValidLongest(m)) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, call.out(0).channels, PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 1, uint64_t(m) + call.in(0).blockSize + 1, PREFER_HEAP_3_2);
}

int32_t prepareTapDelays16(const ModuleCall& call) {
  const int32_t n = call.intWord(0), m = call.intWord(1);
  if (!monoTapsFit(call) || !ValidLongest(m) || n < 0) return DSP_OUT_OF_RANGE;
  const TapOutputs outs{call, call.word(2) != 0};
  if (uint32_t(n) > outs.count()) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, uint32_t(n), PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 1, (uint64_t(m) + call.in(0).blockSize + 2) / 2,
                              PreferenceOf(call, 4, PREFER_HEAP_1_3_2));
}

// ---- Multi-tap delay with gains (0x0CFD) ---------------------------------------------------------
// Words: 0 taps N, 1 M, 2 heap preference, 3 write index. Private 0 delays (N), 1 gains (N
// floats), 2 ring of M + B + 1 words. Scratch 0 takes each tap's block.

constexpr HeldFn HELD_0CFD = heldMono<2, 1>;

bool gainTaps(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t n = uint32_t(std::min<uint64_t>(call.word(0), call.allocated(0)));
  const int32_t m = longestInUse<HELD_0CFD, 1>(call), b = int32_t(in.blockSize), length = m + b;
  const int32_t* delays = call.array<int32_t>(0, n);
  const float* gains = call.array<float>(1, n);
  float* ring = call.array<float>(2, uint64_t(length));
  if (!delays || !gains || !ring) return false;
  float* scratch = ScratchWire(call, 0).floats();
  int32_t write = ringIndex(call.word(3), length);
  const int32_t start = write;
  CircWrite(ring, length, &write, 1, in.data, 1, b);
  for (uint32_t k = 0; k < n; ++k) {
    int32_t read = start - std::clamp(delays[k], 0, m);
    if (read < 0) read += length;
    CircRead(ring, length, &read, 1, scratch, 1, b);
    if (k == 0) {
      VecScale(scratch, 1, call.out(0).floats(), 1, gains[k], b);
    } else {
      VecMac(scratch, 1, call.out(0).floats(), 1, gains[k], b);
    }
  }
  call.word(3) = uint32_t(write);
  return true;
}

int32_t prepareGainTaps(const ModuleCall& call) {
  const int32_t n = call.intWord(0), m = call.intWord(1);
  if (call.inputs() < 1 || call.outputs() < 1 || ScratchCount(call) < 1) return DSP_OUT_OF_RANGE;
  const uint32_t b = call.in(0).blockSize;
  if (call.in(0).channels != 1 || call.out(0).words() != b || ScratchWire(call, 0).words() < b || n < 0 ||
      !ValidLongest(m)) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArrays(call, 2, uint32_t(n), PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 2, uint64_t(m) + b + 1, PreferenceOf(call, 2, PREFER_HEAP_1_3_2));
}

// ---- Block delays (0x0CC6, 0x0D65) ---------------------------------------------------------------
// Words: 0 M (blocks), 1 D (blocks), 2 slot, [3 heap preference]. Private 0: M + 1 slots.

bool blockDelay(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const int32_t m = longestInUse<heldBlocks, 0>(call);
  const uint32_t slotWords = in.words();
  uint32_t* slots = call.array<uint32_t>(0, uint64_t(m + 1) * slotWords);
  if (!slots) return false;
  // A delay beyond the ring is written back as the longest (as the layout tools expect).
  if (call.intWord(1) > m) call.word(1) = uint32_t(m);
  if (call.intWord(1) < 0) call.word(1) = 0;
  const int32_t s = ringIndex(call.word(2), m + 1);
  int32_t from = s - call.intWord(1);
  if (from < 0) from += m + 1;
  std::memcpy(slots + uint64_t(s) * slotWords, in.data, 4 * uint64_t(slotWords));
  std::memcpy(call.out(0).data, slots + uint64_t(from) * slotWords, 4 * uint64_t(slotWords));
  call.word(2) = s == m ? 0 : uint32_t(s + 1);
  return true;
}

// 0x0D65 takes its heap from word 3; 0x0CC6 has heaps 1, 3, 2.
template <bool HeapWord>
int32_t prepareBlockDelay(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  const int32_t m = call.intWord(0);
  if (!ValidLongest(m) || call.in(0).words() == 0) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, (uint64_t(m) + 1) * call.in(0).words(),
                              HeapWord ? PreferenceOf(call, 3, PREFER_HEAP_1_3_2) : PREFER_HEAP_1_3_2);
}

// ---- Looping sources (0x08A7, 0x0877) ------------------------------------------------------------
// Words: 0 length L (frames), 1, 2 not read, 3 read index. Private 0: C rings of L frames (one
// spare word for 0x0877).

template <uint32_t Spare>
int32_t heldLoop(const ModuleCall& call) {
  const uint64_t words = call.allocated(0);
  return framesOf(words > Spare ? words - Spare : 0, call.out(0).channels, 0);
}

template <uint32_t Spare>
bool loopSource(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const int32_t l = longestInUse<heldLoop<Spare>, 0>(call);
  const uint32_t* rings = call.array<uint32_t>(0, uint64_t(l) * out.channels);
  if (!rings) return false;
  if (l == 0) {
    ZeroWire(out);
    return true;
  }
  const int32_t start = ringIndex(call.word(3), l);
  for (uint32_t c = 0; c < out.channels; ++c) {
    int32_t index = start;
    CircRead(rings + uint64_t(c) * l, l, &index, 1, out.data + c, int32_t(out.channels), int32_t(out.blockSize));
  }
  call.word(3) = uint32_t((uint64_t(start) + out.blockSize) % uint32_t(l));
  return true;
}

template <uint32_t Spare>
int32_t prepareLoop(const ModuleCall& call) {
  const int32_t l = call.intWord(0);
  if (call.outputs() < 1 || call.out(0).channels == 0 || !ValidLongest(l)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint64_t(l) * call.out(0).channels + Spare, PREFER_HEAP_2);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0800, 4, 1, Guarded<sharedDelay>, GUARDED_GENERIC_BYPASS, GuardedSet<setSharedDelay>, prepareSharedDelay},
    {0xBEEF0D57, 2, 3, Guarded<channelDelays>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<HELD_0D57, 0>>,
     prepareChannelDelays},
    {0xBEEF0CE6, 5, 1, Guarded<delay16>, GUARDED_GENERIC_BYPASS, GuardedSet<setDelay16>, prepareDelay16},
    {0xBEEF0CE8, 3, 2, Guarded<tapDelays>, Guarded<copyToTaps<false>>, GuardedSet<setLongest<HELD_0CE8, 0>>,
     prepareTapDelays},
    {0xBEEF0CE9, 5, 2, Guarded<tapDelays16>, Guarded<copyToTaps<true>>, GuardedSet<setLongest<HELD_0CE9, 1>>,
     prepareTapDelays16},
    {0xBEEF0CFD, 4, 3, Guarded<gainTaps>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<HELD_0CFD, 1>>,
     prepareGainTaps, 0x20},
    {0xBEEF0CC6, 3, 1, Guarded<blockDelay>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<heldBlocks, 0>>,
     prepareBlockDelay<false>},
    {0xBEEF0D65, 4, 1, Guarded<blockDelay>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<heldBlocks, 0>>,
     prepareBlockDelay<true>},
    {0xBEEF08A7, 4, 1, Guarded<loopSource<0>>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<heldLoop<0>, 0>>,
     prepareLoop<0>},
    {0xBEEF0877, 4, 1, Guarded<loopSource<1>>, GUARDED_GENERIC_BYPASS, GuardedSet<setLongest<heldLoop<1>, 0>>,
     prepareLoop<1>},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace delay_lines_modules

std::span<const ClassRecord> DelayLineClasses() { return delay_lines_modules::RECORDS; }

}  // namespace velmora::dsp::modules
