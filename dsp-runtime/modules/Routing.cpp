// Channel routing, wire captures and playbacks, the hold module, host word arrays and constant
// sources. These move words rather than compute on them; complex wires move each channel as
// (real, imaginary) pairs where a class says so. Where a class trusts the layout's shapes
// (splitter outputs, selector inputs) it moves what both wires hold and zero-fills the rest.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace routing_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// Output k: channel k of input 0; outputs beyond its channels are zeroed.
bool split(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const Shape shape = Shape::of(in);
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& out = call.out(k);
    const uint32_t capacity = out.blockSize * out.channels / shape.width;  // points the output holds
    const uint32_t points = k < in.channels ? std::min(shape.points, capacity) : 0;
    CopyChannel(in.data, in.channels, k, out.data, 1, 0, points, shape.width);
    VecFillWord(out.data + points * shape.width, 1, 0, int32_t(out.words() - points * shape.width));
  }
  return true;
}

// Input k's channels follow those of inputs 0 .. k-1 in the output; the rest is zeroed.
bool merge(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  const Shape shape = Shape::of(call.in(0));
  const uint32_t points = std::min(shape.points, out.blockSize / shape.width);
  VecFillWord(out.data, 1, 0, int32_t(out.words()));
  uint32_t next = 0;
  for (uint32_t k = 0; k < call.inputs() && next < out.channels; ++k) {
    const WireBuffer& in = call.in(k);
    const uint32_t inPoints = std::min(points, in.blockSize / shape.width);
    for (uint32_t c = 0; c < in.channels && next < out.channels; ++c, ++next) {
      CopyChannel(in.data, in.channels, c, out.data, out.channels, next, inPoints, shape.width);
    }
  }
  return true;
}

// Table router: private 0 holds one int32 per output channel, input wire index in bits 16-31 and
// channel in bits 0-15; an entry naming no existing channel gives zeros.
int32_t prepareRouter(const ModuleCall& call) {
  if (call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.out(0).channels, ARRAY_PREFERENCE);
}

bool route(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const int32_t* table = call.array<int32_t>(0, out.channels);
  if (!table) return false;
  const Shape shape = Shape::of(out);
  const uint32_t points = shape.points;
  for (uint32_t j = 0; j < out.channels; ++j) {
    const int32_t e = table[j];
    const uint32_t wire = uint32_t(e) >> 16;
    const uint32_t channel = uint32_t(e) & 0xFFFFu;
    if (e < 0 || wire >= call.inputs() || channel >= call.in(wire).channels) {
      ZeroChannel(out.data, out.channels, j, points, shape.width);
      continue;
    }
    const WireBuffer& in = call.in(wire);
    const uint32_t inPoints = std::min(points, in.blockSize / shape.width);
    CopyChannel(in.data, in.channels, channel, out.data, out.channels, j, inPoints, shape.width);
    for (uint32_t part = 0; part < shape.width; ++part) {
      VecFillWord(out.data + (inPoints * out.channels + j) * shape.width + part, int32_t(shape.width * out.channels), 0,
                  int32_t(points - inPoints));
    }
  }
  return true;
}

// Selector: word 0 control mode (nonzero: the last input is a control wire whose first word
// becomes word 1), word 1 the index, clamped to the data inputs.
bool select(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  uint32_t dataInputs = call.inputs();
  if (call.word(0) != 0) {
    if (dataInputs < 2) return false;
    --dataInputs;
    const WireBuffer& control = call.in(dataInputs);
    if (control.words() > 0) call.word(1) = control.data[0];
  }
  if (dataInputs < 1) return false;
  const uint32_t index = uint32_t(std::min<int64_t>(std::max(call.intWord(1), 0), dataInputs - 1));
  const WireBuffer& selected = call.in(index);
  const WireBuffer& out = call.out(0);
  CopyAndZeroFill(selected.data, std::min(selected.words(), call.in(0).words()), out.data, out.words());
  return true;
}

// Sparse fract32 gain matrix: words 0 the largest number of entries M, 1 shift (set), 3 the
// input channel count R; private 0 the R x Cout float matrix (output-major), 1 M coefficients,
// 2 M entries {source, destination, source stride}.
constexpr int32_t ACTIVE_COEFFICIENT = 2147;  // about 1e-6
constexpr uint32_t MASK_MATRIX = 1u << (ModuleInstance::PUBLIC_BASE + 4);

int32_t prepareSparseFract(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const uint32_t total = InputChannelTotal(call);
  if (call.word(3) != total) return DSP_OUT_OF_RANGE;
  const uint64_t entries = call.word(0);
  int32_t status = AllocatePrivateArray(call, 0, uint64_t(total) * call.out(0).channels, ARRAY_PREFERENCE);
  if (status == DSP_OK) status = AllocatePrivateArray(call, 1, entries, ARRAY_PREFERENCE);
  if (status == DSP_OK) status = AllocatePrivateArray(call, 2, entries * CONNECTION_WORDS, ARRAY_PREFERENCE);
  return status;
}

struct SparseFract {
  const float* matrix = nullptr;
  int32_t* coefficients = nullptr;
  HeapRef* entries = nullptr;
  uint32_t count = 0;
};

bool sparseFractArrays(const ModuleCall& call, SparseFract& s) {
  const uint64_t cells = uint64_t(InputChannelTotal(call)) * call.out(0).channels;
  s.count = uint32_t(std::min<uint64_t>(call.word(0), call.allocated(1)));
  s.matrix = call.array<float>(0, cells);
  s.coefficients = call.array<int32_t>(1, s.count);
  s.entries = call.array<HeapRef>(2, uint64_t(s.count) * CONNECTION_WORDS);
  return s.matrix && s.coefficients && s.entries;
}

int32_t setSparseFract(const ModuleCall& call, uint32_t mask) {
  int32_t status = DSP_OK;
  const uint32_t total = InputChannelTotal(call);
  if (call.word(3) != total) {
    call.word(3) = total;
    status = DSP_OUT_OF_RANGE;
  }
  if (call.word(0) > call.allocated(1)) {
    call.word(0) = uint32_t(call.allocated(1));
    status = DSP_OUT_OF_RANGE;
  }
  SparseFract s;
  if (!sparseFractArrays(call, s)) return DSP_OUT_OF_RANGE;
  if (!(mask & MASK_MATRIX)) return status;
  const WireBuffer& out = call.out(0);
  const uint64_t cells = uint64_t(total) * out.channels;
  // The shift comes from the largest magnitude: a largest signed value would let a bigger
  // negative gain saturate.
  float largest = 0.0f;
  for (uint64_t k = 0; k < cells; ++k) largest = std::max(largest, std::fabs(s.matrix[k]));
  const int32_t shift = LargestExponent(&largest, 1);
  const float scale = std::pow(2.0f, float(-shift));
  uint32_t used = 0;
  for (uint32_t j = 0; j < out.channels; ++j) {
    uint32_t k = 0;
    for (uint32_t w = 0; w < call.inputs(); ++w) {
      const WireBuffer& in = call.in(w);
      for (uint32_t c = 0; c < in.channels; ++c, ++k) {
        const float g = s.matrix[uint64_t(j) * total + k];
        if (g == 0.0f || used >= s.count) continue;
        WriteConnection(s.entries + uint64_t(used) * CONNECTION_WORDS, in, c, out, j);
        s.coefficients[used++] = FloatToFract32(g * scale);
      }
    }
  }
  std::fill(s.coefficients + used, s.coefficients + s.count, 0);
  call.word(1) = uint32_t(shift);
  return status;
}

bool sparseFractMix(const ModuleCall& call) {
  SparseFract s;
  if (!sparseFractArrays(call, s)) return false;
  const WireBuffer& out = call.out(0);
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    if (call.in(k).data == out.data) return false;
  }
  const uint32_t frames = std::min(call.in(0).blockSize, out.blockSize);
  const int16_t shift = ShiftWord(call.word(1));
  VecFillWord(out.data, 1, 0, int32_t(out.words()));
  for (uint32_t j = 0; j < s.count; ++j) {
    const int32_t coefficient = s.coefficients[j];
    if (coefficient > -ACTIVE_COEFFICIENT && coefficient < ACTIVE_COEFFICIENT) continue;
    const HeapRef* entry = s.entries + uint64_t(j) * CONNECTION_WORDS;
    uint32_t* dst = ConnectionChannel(out, entry[1]);
    if (!dst) continue;
    for (uint32_t w = 0; w < call.inputs(); ++w) {
      const WireBuffer& in = call.in(w);
      const uint32_t* src = in.channels == entry[2] ? ConnectionChannel(in, entry[0]) : nullptr;
      if (!src || in.blockSize < frames) continue;
      VecMacFract(reinterpret_cast<const int32_t*>(src), int32_t(in.channels),
                  reinterpret_cast<int32_t*>(dst), int32_t(out.channels), coefficient, shift,
                  int32_t(frames));
      break;
    }
  }
  return true;
}

bool copy(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  CopyAndZeroFill(call.in(0).data, call.in(0).words(), call.out(0).data, call.out(0).words());
  return true;
}

// Captures and playbacks: a channel-major buffer (channel c at words c x N) of the wire's block.
enum class Buffer { REAL, COMPLEX_SIZED, PAIRS };

template <Buffer Kind, uint32_t Preference, bool Playback>
int32_t prepareBuffer(const ModuleCall& call) {
  if (Playback ? call.outputs() < 1 : call.inputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& wire = Playback ? call.out(0) : call.in(0);
  const uint64_t words = uint64_t(wire.words()) * (Kind == Buffer::COMPLEX_SIZED && wire.complex ? 2 : 1);
  int32_t status = AllocatePrivateArray(call, 0, words, Preference);
  // The complex-aware captures carry a second, 8-byte array that nothing reads.
  if (status == DSP_OK && Kind == Buffer::PAIRS && !Playback) status = AllocatePrivateArray(call, 1, 2, Preference);
  return status;
}

// Channel c of the wire <-> buffer words c x N: pairs when the class moves pairs on a complex
// wire, else every word as real.
template <Buffer Kind>
Shape transferShape(const WireBuffer& wire) {
  return Kind == Buffer::PAIRS ? Shape::of(wire) : Shape{1, wire.blockSize};
}

template <Buffer Kind>
bool capture(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  uint32_t* buffer = call.array<uint32_t>(0, in.words());
  if (!buffer) return false;
  const Shape shape = transferShape<Kind>(in);
  for (uint32_t c = 0; c < in.channels; ++c) {
    CopyChannel(in.data, in.channels, c, buffer + uint64_t(c) * in.blockSize, 1, 0, shape.points, shape.width);
  }
  return true;
}

template <Buffer Kind>
bool playback(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const uint32_t* buffer = call.array<uint32_t>(0, out.words());
  if (!buffer) return false;
  const Shape shape = transferShape<Kind>(out);
  for (uint32_t c = 0; c < out.channels; ++c) {
    CopyChannel(buffer + uint64_t(c) * out.blockSize, 1, 0, out.data, out.channels, c, shape.points, shape.width);
  }
  return true;
}

// Hold: words 0 hold time (ms), 1 blocks left, 2 hold length in blocks (set), 3 force; private 0
// the held block (N words, one channel). A change passes at once, then changes are ignored for
// word 2 blocks.
int32_t prepareHold(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).blockSize, ARRAY_PREFERENCE);
}

int32_t setHold(const ModuleCall& call, uint32_t) {
  // ceil(ms x 0.001 / (N / fs)) - 1, computed as ms x fs / (1000 N) so that whole numbers stay
  // whole.
  const WireBuffer& in = call.in(0);
  const double rate = in.wire->sampleRate;
  const double blocks = rate > 0.0 && in.blockSize > 0
                            ? std::ceil(double(call.floatWord(0)) * rate / (1000.0 * in.blockSize)) - 1.0
                            : 0.0;
  call.word(2) = uint32_t(blocks >= 1.0 ? int32_t(std::min(blocks, double(INT32_MAX))) : 0);
  return DSP_OK;
}

bool hold(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t n = std::min({in.blockSize, in.words(), out.words()});
  uint32_t* held = call.array<uint32_t>(0, n);
  if (!held) return false;
  if (call.word(3) != 0) {
    VecCopy(in.data, 1, held, 1, int32_t(n));
    call.word(1) = call.word(2);
    call.word(3) = 0;
  }
  if (call.intWord(1) > 0) {
    call.word(1) = call.word(1) - 1;
  } else if (!std::equal(in.data, in.data + n, held)) {
    VecCopy(in.data, 1, held, 1, int32_t(n));
    call.word(1) = call.word(2);
  }
  VecCopy(held, 1, out.data, 1, int32_t(n));
  return true;
}

// Two arrays of word 0 words for the host; word 0 may not grow beyond them.
int32_t prepareHostArrays(const ModuleCall& call) {
  int32_t status = AllocatePrivateArray(call, 0, call.word(0), ARRAY_PREFERENCE);
  if (status == DSP_OK) status = AllocatePrivateArray(call, 1, call.word(0), ARRAY_PREFERENCE);
  return status;
}

int32_t setHostArrays(const ModuleCall& call, uint32_t) {
  if (call.word(0) <= call.allocated(0)) return DSP_OK;
  call.word(0) = uint32_t(call.allocated(0));
  return DSP_OUT_OF_RANGE;
}

// Constants. Without an input every word of output 0 is the value; with one, output channel i
// is input word i times the value (a control wire's first frame).
template <typename Fill, typename Scale>
bool constantSource(const ModuleCall& call, Fill&& fill, Scale&& scale) {
  if (call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  if (call.inputs() == 0) {
    fill(out.data, int32_t(out.words()));
    return true;
  }
  const WireBuffer& in = call.in(0);
  for (uint32_t c = 0; c < out.channels; ++c) {
    const uint32_t value = c < in.words() ? scale(in.data[c]) : 0;
    VecFillWord(out.data + c, int32_t(out.channels), value, int32_t(out.blockSize));
  }
  return true;
}

bool floatConstant(const ModuleCall& call) {
  const float value = call.floatWord(0);
  return constantSource(
      call, [&](uint32_t* dst, int32_t n) { VecFill(reinterpret_cast<float*>(dst), 1, n, value); },
      [&](uint32_t word) { return floatToWord(wordToFloat(word) * value); });
}

int32_t setFractConstant(const ModuleCall& call, uint32_t) {
  call.word(1) = uint32_t(FloatToFract32(call.floatWord(0)));
  return DSP_OK;
}

bool fractConstant(const ModuleCall& call) {
  const int32_t value = call.intWord(1);
  return constantSource(
      call, [&](uint32_t* dst, int32_t n) { VecFillWord(dst, 1, uint32_t(value), n); },
      [&](uint32_t word) { return uint32_t(Q31Mul(int32_t(word), value)); });
}

bool wordConstant(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  VecFillWord(call.out(0).data, 1, call.word(0), int32_t(call.out(0).words()));
  return true;
}

bool zeroWords(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  VecFillWord(call.out(0).data, 1, 0, int32_t(call.out(0).words()));
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0861, 0, 0, Guarded<split>, Guarded<split>},
    {0xBEEF0862, 0, 0, Guarded<merge>, Guarded<merge>},
    {0xBEEF0864, 0, 1, Guarded<route>, BYPASS, nullptr, prepareRouter},
    {0xBEEF0867, 2, 0, Guarded<select>, BYPASS},
    {0xBEEF08A6, 4, 3, Guarded<sparseFractMix>, Guarded<ChannelOrderBypassBody>, GuardedSet<setSparseFract>,
     prepareSparseFract, 0x10},
    {0xBEEF0860, 0, 0, Guarded<copy>, BYPASS},
    {0xBEEF0869, 0, 1, Guarded<capture<Buffer::REAL>>, BYPASS, nullptr,
     prepareBuffer<Buffer::REAL, ARRAY_PREFERENCE, false>},
    {0xBEEF086E, 0, 1, Guarded<capture<Buffer::COMPLEX_SIZED>>, BYPASS, nullptr,
     prepareBuffer<Buffer::COMPLEX_SIZED, PREFER_HEAP_2, false>},
    {0xBEEF086D, 1, 2, Guarded<capture<Buffer::PAIRS>>, BYPASS, nullptr,
     prepareBuffer<Buffer::PAIRS, PREFER_HEAP_2, false>},
    {0xBEEF08C5, 1, 2, Guarded<capture<Buffer::PAIRS>>, BYPASS, nullptr,
     prepareBuffer<Buffer::PAIRS, PREFER_HEAP_2, false>},
    {0xBEEF0871, 0, 1, Guarded<playback<Buffer::REAL>>, BYPASS, nullptr,
     prepareBuffer<Buffer::REAL, PREFER_HEAP_2, true>},
    {0xBEEF0870, 0, 1, Guarded<playback<Buffer::REAL>>, BYPASS, nullptr,
     prepareBuffer<Buffer::REAL, PREFER_HEAP_2, true>},
    {0xBEEF086F, 0, 1, Guarded<playback<Buffer::PAIRS>>, BYPASS, nullptr,
     prepareBuffer<Buffer::PAIRS, PREFER_HEAP_2, true>},
    {0xBEEF08C7, 0, 1, Guarded<playback<Buffer::PAIRS>>, BYPASS, nullptr,
     prepareBuffer<Buffer::PAIRS, PREFER_HEAP_2, true>},
    {0xBEEF0821, 4, 1, Guarded<hold>, BYPASS, GuardedSet<setHold>, prepareHold, 0x1},
    {0xBEEF085D, 3, 2, DoNothing, BYPASS, GuardedSet<setHostArrays>, prepareHostArrays},
    {0xBEEF0872, 1, 0, Guarded<floatConstant>, BYPASS, nullptr, nullptr, 0x1},
    {0xBEEF088C, 2, 0, Guarded<fractConstant>, BYPASS, GuardedSet<setFractConstant>, nullptr, 0x1},
    {0xBEEF0873, 1, 0, Guarded<wordConstant>, BYPASS},
    {0xBEEF0874, 0, 0, Guarded<zeroWords>, Guarded<zeroWords>},
    {0xBEEF086C, 0, 0, DoNothing, DoNothing},
    {0xBEEF08DC, 0, 0, DoNothing, DoNothing},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace routing_modules

std::span<const ClassRecord> RoutingClasses() { return routing_modules::RECORDS; }

}  // namespace velmora::dsp::modules
