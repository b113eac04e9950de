// Modules that share or reshape a buffer: circular-buffer writers (32-bit and 16-bit) with their
// fractional and multi-tap readers, the FIFO pair, overlap-add on a ring, the sliding window,
// and stimulus playback with averaged capture.
//
// A reader finds its writer again at every process (OpenPeerById / OpenPeerAt): a module of this
// instance, of the writer class it pairs with, whose ring is seen through the writer's own
// checked view of its allocation. Anything else and the reader outputs zeros.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp-runtime/kernels/CircularKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace buffer_pairs_modules {
namespace {

constexpr uint32_t WRITER_32 = 0xBEEF0CE4, WRITER_16 = 0xBEEF0CE5, FIFO_WRITER = 0xBEEF0D52;

int32_t ringIndex(uint32_t word, int32_t length) { return length > 0 ? int32_t(word % uint32_t(length)) : 0; }
// `at` moved back by `back` words inside a ring of `length`.
int32_t behind(int64_t at, int64_t back, int32_t length) {
  const int64_t r = (at - back) % length;
  return int32_t(r < 0 ? r + length : r);
}

// ---- Circular-buffer writers ------------------------------------------------------------------
// Words: 0 not read, 1 ring length L, 2 write index, 3 heap preference. Private 0: the ring, L + 1
// words (doubled for a complex input) or L 16-bit samples. Output 0: the writer's own id.

// The ring as the writer uses it: its length in elements (words, or 16-bit samples) and where it
// lies. L follows the word, within what was allocated.
struct Ring {
  uint32_t* words = nullptr;
  int32_t length = 0;
  int32_t index = 0;
  int16_t* samples() const { return reinterpret_cast<int16_t*>(words); }
};

template <bool Sixteen>
Ring writerRing(const ModuleCall& writer) {
  const uint64_t allocated = writer.allocated(0);
  const uint32_t factor = !Sixteen && writer.in(0).complex ? 2 : 1;
  const uint64_t held = Sixteen ? 2 * allocated : allocated / factor - (allocated / factor > 0 ? 1 : 0);
  const uint64_t l = std::min<uint64_t>(writer.word(1), held) * factor;
  Ring ring;
  ring.length = int32_t(l);
  ring.words = l ? writer.array<uint32_t>(0, Sixteen ? (l + 1) / 2 : l) : nullptr;
  ring.index = ringIndex(writer.word(2), ring.length);
  return ring;
}

template <bool Sixteen>
bool writeRing(const ModuleCall& call) {
  Ring ring = writerRing<Sixteen>(call);
  if (!ring.words) return false;
  const WireBuffer& in = call.in(0);
  if (Sixteen) {
    CircWriteFract16(ring.samples(), ring.length, &ring.index, 1, in.fracts(), 1, int32_t(in.words()));
  } else {
    CircWrite(ring.words, ring.length, &ring.index, 1, in.data, 1, int32_t(in.words()));
  }
  call.word(2) = uint32_t(ring.index);
  SetFirstWord(call.out(0), call.module().header.id);
  return true;
}

// The bypass still publishes the id, so that readers keep their writer.
bool publishId(const ModuleCall& call) {
  SetFirstWord(call.out(0), call.module().header.id);
  return true;
}

template <bool Sixteen>
int32_t setWriterLength(const ModuleCall& call, uint32_t) {
  const uint64_t allocated = call.allocated(0);
  const uint32_t factor = !Sixteen && call.in(0).complex ? 2 : 1;
  const uint64_t held = Sixteen ? 2 * allocated : allocated / factor - 1;
  if (call.word(1) > held) {
    call.word(1) = uint32_t(held);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

template <bool Sixteen>
int32_t prepareWriter(const ModuleCall& call) {
  const int32_t l = call.intWord(1);
  if (call.inputs() < 1 || call.outputs() < 1 || l <= 0 || l > (1 << 24) || call.out(0).words() < 1) {
    return DSP_OUT_OF_RANGE;
  }
  const uint64_t words = Sixteen ? (uint64_t(l) + 1) / 2 : (uint64_t(l) + 1) * (call.in(0).complex ? 2 : 1);
  return AllocatePrivateArray(call, 0, words, PreferenceOf(call, 3, PREFER_HEAP_1_3_2));
}

// ---- Readers of a circular-buffer writer -------------------------------------------------------

// The writer named on input 0, and its ring; false (nothing found) for anything else.
template <bool Sixteen>
bool findWriter(const ModuleCall& call, uint32_t cachedIdWord, ModuleCall& writer, Ring& ring) {
  const uint32_t id = FirstWord(call.in(0));
  call.word(cachedIdWord) = id;
  if (!OpenPeerById(id, {Sixteen ? WRITER_16 : WRITER_32}, writer)) return false;
  ring = writerRing<Sixteen>(writer);
  // The reader's block must fit the writer's ring.
  return ring.words && call.out(0).words() <= uint32_t(ring.length);
}

// Stores where the reader found its writer (for the host to see; never read back).
void noteWriter(const ModuleCall& call, uint32_t privateIndex, const ModuleCall* writer) {
  call.privateWord(privateIndex) = writer ? currentHeap().refOf(&writer->module()) : 0;
}

// The writer's newest block on the output, or zeros without a writer.
bool newestBlock(const ModuleCall& call, uint32_t cachedIdWord, uint32_t writerWord) {
  ModuleCall writer;
  Ring ring;
  const WireBuffer& out = call.out(0);
  if (!findWriter<false>(call, cachedIdWord, writer, ring)) {
    noteWriter(call, writerWord, nullptr);
    ZeroWire(out);
    return true;
  }
  noteWriter(call, writerWord, &writer);
  int32_t from = behind(ring.index, out.words(), ring.length);
  CircRead(ring.words, ring.length, &from, 1, out.data, 1, int32_t(out.words()));
  return true;
}

// 0x0CE3 words: 0 not read, 1 delay (float, frames), 2 interpolation (0 linear, 1 cubic), 3 cached
// id. Private 0: the writer found.
bool fractionalReader(const ModuleCall& call) {
  ModuleCall writer;
  Ring ring;
  const WireBuffer& out = call.out(0);
  if (!findWriter<false>(call, 3, writer, ring)) {
    noteWriter(call, 0, nullptr);
    ZeroWire(out);
    return true;
  }
  noteWriter(call, 0, &writer);
  const uint32_t interpolation = call.word(2);
  if (interpolation > 1) return true;
  const int64_t n = out.words(), frame = int64_t(out.channels) * (out.complex ? 2 : 1);
  // A delay beyond the ring wraps onto newer samples: held to the ring (NaN gives 0).
  const float wanted = call.floatWord(1);
  const float delay = wanted > 0.0f ? std::min(wanted, float(ring.length)) : 0.0f;
  const int64_t whole = int64_t(delay);
  const float a = delay - std::floor(delay);
  int32_t e = behind(ring.index, n + frame * whole, ring.length);
  int32_t g = behind(e, frame, ring.length);
  const float* buf = reinterpret_cast<const float*>(ring.words);
  float* y = out.floats();
  const auto next = [&](int32_t& p) {
    if (++p == ring.length) p = 0;
  };
  if (interpolation == 0) {
    for (int64_t k = 0; k < n; ++k, next(e), next(g)) y[k] = std::fma(buf[e], 1.0f - a, a * buf[g]);
    return true;
  }
  int32_t i2 = behind(g, frame, ring.length), i3 = behind(i2, frame, ring.length);
  const float a2 = a * a, a3 = a2 * a;
  const float t0 = -0.16667f * a3 + 0.5f * a2 - 0.3333f * a;
  const float t1 = 0.5f * a3 + (1.0f - (0.5f * a + a2));
  const float t2 = -0.5f * a3 + 0.5f * a2 + a;
  const float t3 = (a3 - a) * 0.16667f;
  for (int64_t k = 0; k < n; ++k, next(e), next(g), next(i2), next(i3)) {
    y[k] = std::fma(buf[i3], t3, std::fma(buf[i2], t2, std::fma(buf[e], t0, t1 * buf[g])));
  }
  return true;
}

int32_t prepareReader(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 && call.in(0).words() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// Multi-tap readers. 0x0D00 words: 0 taps N, 1 cached id; private 0 delays as set (N), 1 delays in
// use (N + 1), 2 gains (N floats), 3 the writer. 0x0CFE / 0x0CFF words: 0 N, 1 gain exponent, 2
// cached id; private 0 delays as set, 1 delays in use, 2 gains (N floats), 3 gains as Q15 (N
// 16-bit) or fract32 (N words), 4 the writer.

enum class TapKind : uint8_t { Float, Q15, Fract };

template <TapKind K>
constexpr uint32_t CACHED_ID_WORD = K == TapKind::Float ? 1 : 2;
template <TapKind K>
constexpr uint32_t WRITER_PRIVATE = K == TapKind::Float ? 3 : 4;

template <TapKind K>
uint32_t tapsInUse(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  return n <= 0 ? 0 : uint32_t(std::min<uint64_t>(uint64_t(n), call.allocated(0)));
}

template <TapKind K>
bool multiTapReader(const ModuleCall& call) {
  constexpr bool SIXTEEN = K == TapKind::Q15;
  ModuleCall writer;
  Ring ring;
  const WireBuffer& out = call.out(0);
  if (!findWriter<SIXTEEN>(call, CACHED_ID_WORD<K>, writer, ring)) {
    noteWriter(call, WRITER_PRIVATE<K>, nullptr);
    ZeroWire(out);
    return true;
  }
  noteWriter(call, WRITER_PRIVATE<K>, &writer);
  const uint32_t n = tapsInUse<K>(call);
  const int32_t* delays = call.array<int32_t>(1, n + 1);
  if (!delays) return false;
  const int32_t b = int32_t(out.words()), start = behind(ring.index, b, ring.length);
  if (K == TapKind::Float) {
    const float* gains = call.array<float>(2, n);
    if (!gains) return false;
    // The spare word after the ring repeats its first word.
    if (writer.allocated(0) > uint64_t(ring.length)) ring.words[ring.length] = ring.words[0];
    MultiTapDelay(delays, out.floats(), gains, int32_t(n), b, start, ring.length,
                  reinterpret_cast<const float*>(ring.words));
    return true;
  }
  const int32_t shift = ShiftWord(call.word(1));
  if (K == TapKind::Q15) {
    const int16_t* gains = reinterpret_cast<const int16_t*>(call.array<uint32_t>(3, (n + 1) / 2));
    if (!gains) return false;
    MultiTapDelay16Fract(delays, out.fracts(), gains, int32_t(n), b, start, ring.length, ring.samples(), shift);
  } else {
    const int32_t* gains = call.array<int32_t>(3, n);
    if (!gains) return false;
    MultiTapDelayFract(delays, out.fracts(), gains, int32_t(n), b, start, ring.length,
                       reinterpret_cast<const int32_t*>(ring.words), shift);
  }
  return true;
}

template <TapKind K>
int32_t setMultiTap(const ModuleCall& call, uint32_t) {
  const uint32_t n = tapsInUse<K>(call);
  int32_t status = DSP_OK;
  if (uint64_t(call.intWord(0)) > call.allocated(0)) {
    call.word(0) = uint32_t(call.allocated(0));
    status = DSP_OUT_OF_RANGE;
  }
  const int32_t* asSet = call.array<int32_t>(0, n);
  int32_t* inUse = call.array<int32_t>(1, n + 1);
  const float* gains = call.array<float>(2, n);
  if (!asSet || !inUse || !gains) return DSP_OUT_OF_RANGE;
  if (K != TapKind::Float) {
    if (n == 0) {
      call.word(1) = uint32_t(-31);
      return status;
    }
    const int32_t e = std::max(-31, LargestExponent(gains, n));
    call.word(1) = uint32_t(e);
    if (K == TapKind::Q15) {
      int16_t* q15 = reinterpret_cast<int16_t*>(call.array<uint32_t>(3, (n + 1) / 2));
      if (!q15) return DSP_OUT_OF_RANGE;
      for (uint32_t k = 0; k < n; ++k) {
        int32_t fract = 0;
        ScaleToFract(gains + k, &fract, 1, e);
        q15[k] = int16_t(fract >> 16);
      }
    } else {
      int32_t* fract = call.array<int32_t>(3, n);
      if (!fract) return DSP_OUT_OF_RANGE;
      ScaleToFract(gains, fract, n, e);
    }
  }
  std::memcpy(inUse, asSet, 4 * uint64_t(n));
  return status;
}

template <TapKind K>
int32_t prepareMultiTap(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (prepareReader(call) != DSP_OK || n < 0 || n > (1 << 16)) return DSP_OUT_OF_RANGE;
  const uint32_t gainWords = K == TapKind::Q15 ? (uint32_t(n) + 1) / 2 : uint32_t(n);
  for (auto [index, words, preference] : {std::tuple{0u, uint32_t(n), PREFER_HEAP_3_2},
                                          {1u, uint32_t(n) + 1, PREFER_HEAP_3_2}, {2u, uint32_t(n), PREFER_HEAP_3}}) {
    if (int32_t status = AllocatePrivateArray(call, index, words, preference); status != DSP_OK) return status;
  }
  return K == TapKind::Float ? DSP_OK : AllocatePrivateArray(call, 3, gainWords, PREFER_HEAP_3);
}

// ---- FIFO pair --------------------------------------------------------------------------------
// Writer 0x0D52 words: 0 length F (frames), 1 write counter, 2 read counter, 3 write index, 4 read
// index; private 0 the ring, F x C + 1 words. Reader 0x0D53: private 0 its writer (a pointer the
// layout stores), which must have the reader's channels and block size.

int32_t fifoLength(const ModuleCall& writer) {
  const uint32_t c = writer.in(0).channels;
  const uint64_t held = c ? (writer.allocated(0) - std::min<uint64_t>(writer.allocated(0), 1)) / c : 0;
  return int32_t(std::min<uint64_t>(writer.word(0), held) * c);
}

bool fifoWrite(const ModuleCall& call) {
  const int32_t length = fifoLength(call);
  uint32_t* ring = call.array<uint32_t>(0, uint64_t(length));
  if (!ring) return false;
  ++call.word(1);
  if (length == 0) return true;
  int32_t index = ringIndex(call.word(3), length);
  CircWrite(ring, length, &index, 1, call.in(0).data, 1, int32_t(call.in(0).words()));
  call.word(3) = uint32_t(index);
  return true;
}

bool fifoRead(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  ModuleCall writer;
  const bool found = OpenPeerAt(call.privateWord(0), {FIFO_WRITER}, writer);
  if (!found || writer.in(0).channels != out.channels || writer.in(0).blockSize != out.blockSize) {
    ZeroWire(out);
    return true;
  }
  const int32_t length = fifoLength(writer);
  const uint32_t* ring = writer.array<uint32_t>(0, uint64_t(length));
  ++writer.word(2);
  if (!ring || length == 0) {
    ZeroWire(out);
    return true;
  }
  int32_t index = ringIndex(writer.word(4), length);
  CircRead(ring, length, &index, 1, out.data, 1, int32_t(out.words()));
  writer.word(4) = uint32_t(index);
  return true;
}

int32_t setFifoLength(const ModuleCall& call, uint32_t) {
  const uint32_t c = call.in(0).channels;
  const uint64_t held = (call.allocated(0) - std::min<uint64_t>(call.allocated(0), 1)) / c;
  if (call.word(0) > held) {
    call.word(0) = uint32_t(held);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

int32_t prepareFifoWriter(const ModuleCall& call) {
  const int32_t f = call.intWord(0);
  if (call.inputs() < 1 || call.in(0).channels == 0 || f < 0 || f > (1 << 24)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint64_t(f) * call.in(0).channels + 1, PREFER_HEAP_1_3_2);
}

int32_t prepareFifoReader(const ModuleCall& call) { return call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

// ---- Overlap-add on a ring (0x0D16 float, 0x0D15 fract32) -----------------------------------------
// Words: 0 index, 1 capacity Lf (frames), 2 not read. Private 0: Lf x C (+ 1 for float) words.
// The ring in use is one input block, C x B_in words.

template <bool Fract>
bool ringOverlapAdd(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t length = int32_t(in.words());
  if (length == 0) return true;
  uint32_t* ring = call.array<uint32_t>(0, uint64_t(length));
  if (!ring) return false;
  int32_t index = ringIndex(call.word(0), length);
  int32_t accumulate = index, read = index;
  if (Fract) {
    CircAccumulateFract(reinterpret_cast<int32_t*>(ring), length, &accumulate, 1, in.fracts(), 1, length);
  } else {
    CircAccumulate(reinterpret_cast<float*>(ring), length, &accumulate, 1, in.floats(), 1, length);
  }
  const int32_t n = int32_t(out.words());
  CircRead(ring, length, &read, 1, out.data, 1, n);
  CircFillInt(reinterpret_cast<int32_t*>(ring), length, &index, 1, 0, n);
  call.word(0) = uint32_t(index);
  return true;
}

template <bool Fract>
int32_t setRingCapacity(const ModuleCall& call, uint32_t) {
  const uint64_t held = (call.allocated(0) - (Fract ? 0 : 1)) / call.in(0).channels;
  if (call.word(1) > held || call.word(1) < call.in(0).blockSize) {
    call.word(1) = uint32_t(held);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

template <bool Fract>
int32_t prepareRingOverlapAdd(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t capacity = call.intWord(1);
  // The input block fits the capacity, and each output is cut from one input block.
  if (in.channels == 0 || out.channels != in.channels || out.complex != in.complex || capacity < 0 ||
      capacity > (1 << 24) || uint32_t(capacity) < in.blockSize || out.blockSize > in.blockSize) {
    return DSP_OUT_OF_RANGE;
  }
  return AllocatePrivateArray(call, 0, uint64_t(capacity) * in.channels + (Fract ? 0 : 1), PREFER_HEAP_3_2);
}

// ---- Sliding window (0x0D1D) --------------------------------------------------------------------
// Words: 0 not read, 1 history frames G, 2 index. Private 0: the history, the last G frames (G x C
// words, twice that on a complex wire), and a spare word. Output: those frames, then the input.

uint32_t historyWords(const ModuleCall& call) {
  const uint64_t allocated = call.allocated(0);
  return uint32_t(allocated ? allocated - 1 : 0);
}

bool slidingWindow(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t v = int32_t(historyWords(call));
  uint32_t* history = call.array<uint32_t>(0, uint64_t(v));
  if (!history) return false;
  std::memcpy(out.data + v, in.data, 4 * uint64_t(in.words()));
  if (v >= 1) {
    int32_t index = ringIndex(call.word(2), v), read = index;
    CircRead(history, v, &read, 1, out.data, 1, v);
    CircWrite(history, v, &index, 1, in.data, 1, int32_t(in.words()));
    call.word(2) = uint32_t(index);
  }
  return true;
}

int32_t setHistoryFrames(const ModuleCall& call, uint32_t) {
  const uint32_t frameWords = call.in(0).channels * (call.in(0).complex ? 2 : 1);
  const uint32_t g = historyWords(call) / frameWords;
  if (call.word(1) != g) {
    call.word(1) = g;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

int32_t prepareSlidingWindow(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t g = call.intWord(1);
  const uint64_t frameWords = uint64_t(in.channels) * (in.complex ? 2 : 1);
  if (in.channels == 0 || g < 0 || uint64_t(g) * frameWords + in.words() != out.words()) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint64_t(g) * frameWords + 1, PREFER_HEAP_1_3_2);
}

// ---- Stimulus playback and averaged capture (0x0D10) --------------------------------------------
// Words: 0 stimulus length L, 1 passes P, 2 run state (1 running), 3 stimulus index, 4 capture
// position, 5 pass counter. Private 0: the stimulus (L + 1 words), 1: the capture (L x C words).

enum : uint32_t { STIM_LENGTH, STIM_PASSES, STIM_RUN, STIM_INDEX, STIM_CAPTURE, STIM_PASS };

int32_t stimulusLength(const ModuleCall& call) {
  const uint64_t c = call.in(0).channels;
  const uint64_t held = std::min<uint64_t>(call.allocated(0) ? call.allocated(0) - 1 : 0, call.allocated(1) / c);
  return int32_t(std::min<uint64_t>(call.word(STIM_LENGTH), held));
}

bool stimulus(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t l = stimulusLength(call);
  const uint64_t captureWords = uint64_t(l) * in.channels;
  const float* stimulusSamples = call.array<float>(0, uint64_t(l));
  float* capture = call.array<float>(1, captureWords);
  if (!stimulusSamples || !capture) return false;
  ZeroWire(out);
  if (call.word(STIM_RUN) != 1 || l == 0) return true;
  const int32_t passes = std::max(call.intWord(STIM_PASSES), 1);
  const float weight = 0.5f / float(passes);
  const uint32_t pass = call.word(STIM_PASS);
  if (pass < uint32_t(passes)) {
    int32_t index = ringIndex(call.word(STIM_INDEX), l);
    CircRead(stimulusSamples, l, &index, 1, out.data, 1, int32_t(out.words()));
    call.word(STIM_INDEX) = uint32_t(index);
  }
  // The capture position is host-writable: a block is taken only where it fits.
  uint64_t q = call.word(STIM_CAPTURE);
  if (q >= captureWords) q = 0;
  const int32_t n = int32_t(std::min<uint64_t>(in.words(), captureWords - q));
  if (pass == 0) {
    VecScale(in.floats(), 1, capture + q, 1, weight, n);
  } else {
    VecMac(in.floats(), 1, capture + q, 1, weight, n);
  }
  q += in.words();
  uint32_t nextPass = pass;
  if (q >= captureWords) {
    ++nextPass;
    q = 0;
  }
  if (nextPass > uint32_t(passes)) {
    nextPass = 0;
    q = 0;
    call.word(STIM_RUN) = 0;
  }
  call.word(STIM_PASS) = nextPass;
  call.word(STIM_CAPTURE) = uint32_t(q);
  return true;
}

int32_t setStimulus(const ModuleCall& call, uint32_t) {
  int32_t status = DSP_OK;
  const int32_t held = int32_t(std::min<uint64_t>(call.allocated(0) - 1, call.allocated(1) / call.in(0).channels));
  if (call.intWord(STIM_LENGTH) != held) {
    call.word(STIM_LENGTH) = uint32_t(held);
    status = DSP_OUT_OF_RANGE;
  }
  if (call.intWord(STIM_PASSES) < 1) {
    call.word(STIM_PASSES) = 1;
    status = DSP_OUT_OF_RANGE;
  }
  return status;
}

int32_t prepareStimulus(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || call.in(0).channels == 0) return DSP_OUT_OF_RANGE;
  const int32_t l = call.intWord(STIM_LENGTH);
  if (l < 0 || l > (1 << 24)) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, uint64_t(l) + 1, PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 1, uint64_t(l) * call.in(0).channels, PREFER_HEAP_3_2);
}

template <uint32_t CachedIdWord, uint32_t WriterPrivate>
bool newestBlockBody(const ModuleCall& call) {
  return newestBlock(call, CachedIdWord, WriterPrivate);
}

constexpr ModuleClass ROWS[] = {
    {WRITER_32, 4, 1, Guarded<writeRing<false>>, Guarded<publishId>, GuardedSet<setWriterLength<false>>,
     prepareWriter<false>},
    {WRITER_16, 4, 1, Guarded<writeRing<true>>, Guarded<publishId>, GuardedSet<setWriterLength<true>>,
     prepareWriter<true>},
    {0xBEEF0CE3, 4, 1, Guarded<fractionalReader>, Guarded<newestBlockBody<3, 0>>, nullptr, prepareReader, 0x2},
    {0xBEEF0D00, 2, 4, Guarded<multiTapReader<TapKind::Float>>, Guarded<newestBlockBody<1, 3>>,
     GuardedSet<setMultiTap<TapKind::Float>>, prepareMultiTap<TapKind::Float>, 0x10},
    {0xBEEF0CFE, 3, 5, Guarded<multiTapReader<TapKind::Q15>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setMultiTap<TapKind::Q15>>, prepareMultiTap<TapKind::Q15>, 0x20},
    {0xBEEF0CFF, 3, 5, Guarded<multiTapReader<TapKind::Fract>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setMultiTap<TapKind::Fract>>, prepareMultiTap<TapKind::Fract>, 0x20},
    {FIFO_WRITER, 5, 1, Guarded<fifoWrite>, GUARDED_GENERIC_BYPASS, GuardedSet<setFifoLength>, prepareFifoWriter},
    {0xBEEF0D53, 0, 1, Guarded<fifoRead>, GUARDED_GENERIC_BYPASS, nullptr, prepareFifoReader},
    {0xBEEF0D16, 3, 1, Guarded<ringOverlapAdd<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setRingCapacity<false>>,
     prepareRingOverlapAdd<false>, 0x8},
    {0xBEEF0D15, 3, 1, Guarded<ringOverlapAdd<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setRingCapacity<true>>,
     prepareRingOverlapAdd<true>},
    {0xBEEF0D1D, 3, 1, Guarded<slidingWindow>, GUARDED_GENERIC_BYPASS, GuardedSet<setHistoryFrames>,
     prepareSlidingWindow},
    {0xBEEF0D10, 6, 2, Guarded<stimulus>, GUARDED_GENERIC_BYPASS, GuardedSet<setStimulus>, prepareStimulus, 0xC0},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace buffer_pairs_modules

std::span<const ClassRecord> BufferPairClasses() { return buffer_pairs_modules::RECORDS; }

}  // namespace velmora::dsp::modules
