// Matrix mixers: plain (float input-major, fract32 output-major), zero-skipping, per-sample
// gliding, and over several input wires the sparse mixer, the mixer whose whole matrix glides once
// per block and the sparse mixer with a per-block glide of its connection gains.
//
// I is the input channel count (over all input wires, numbered wire after wire), O that of
// output 0. Every matrix but the input-major float one is output-major: gains[o x I + i].

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace mixers_modules {
namespace {

// Connections of a mixer below this magnitude cost nothing.
constexpr float ACTIVE_GAIN = 1e-6f;

struct Dims {
  uint32_t in = 0;      // I
  uint32_t out = 0;     // O
  uint32_t frames = 0;  // frames every wire holds
  uint64_t cells() const { return uint64_t(in) * out; }
};

Dims dimsOf(const ModuleCall& call) {
  Dims d;
  d.out = call.out(0).channels;
  d.frames = call.out(0).blockSize;
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    d.in += call.in(k).channels;
    d.frames = std::min(d.frames, call.in(k).blockSize);
  }
  return d;
}

// Single input wire: every array is a matrix of I x O cells.
template <uint32_t Arrays, uint32_t Preference = ARRAY_PREFERENCE>
int32_t prepareMatrices(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const uint64_t cells = dimsOf(call).cells();
  for (uint32_t k = 0; k < Arrays; ++k) {
    if (int32_t status = AllocatePrivateArray(call, k, cells, Preference); status != DSP_OK) return status;
  }
  return DSP_OK;
}

// The mixers that zero their output first and accumulate into it cannot work in place.
bool distinctBuffers(const ModuleCall& call) {
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    if (call.in(k).data == call.out(0).data) return false;
  }
  return true;
}

void zeroOutput(const ModuleCall& call) { VecFillWord(call.out(0).data, 1, 0, int32_t(call.out(0).words())); }

bool inputMajorMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const float* gains = call.array<float>(0, d.cells());
  if (!gains || !distinctBuffers(call)) return false;
  MatrixMix(call.in(0).floats(), int32_t(d.in), call.out(0).floats(), int32_t(d.out), gains, int32_t(d.frames));
  return true;
}

// Shift from the row sums of absolute gains, so that the 64-bit sums cannot overflow.
int32_t setRowSumFractMatrix(const ModuleCall& call, uint32_t) {
  const Dims d = dimsOf(call);
  const float* gains = call.array<float>(0, d.cells());
  int32_t* fracts = call.array<int32_t>(1, d.cells());
  if (!gains || !fracts) return DSP_OUT_OF_RANGE;
  int32_t shift = -32;
  for (uint32_t o = 0; o < d.out; ++o) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < d.in; ++i) sum += std::fabs(gains[o * d.in + i]);
    shift = std::max(shift, LargestExponent(&sum, 1));
  }
  ScaleToFract(gains, fracts, d.cells(), shift);
  call.word(0) = uint32_t(shift);
  return DSP_OK;
}

bool rowSumFractMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const int32_t* fracts = call.array<int32_t>(1, d.cells());
  if (!fracts || !distinctBuffers(call)) return false;
  MatrixMixFract(call.in(0).fracts(), int32_t(d.in), call.out(0).fracts(), int32_t(d.out), fracts,
                 ClampWord(call.intWord(0), -64, 64), int32_t(d.frames));
  return true;
}

// Zero-skipping float mixer; a complex input mixes its real and imaginary streams alike.
bool skippingMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const float* gains = call.array<float>(0, d.cells());
  if (!gains || !distinctBuffers(call)) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const Shape shape = Shape::of(in);
  const uint32_t points = std::min(shape.points, out.blockSize / shape.width);
  zeroOutput(call);
  for (uint32_t o = 0; o < d.out; ++o) {
    for (uint32_t i = 0; i < d.in; ++i) {
      const float g = gains[o * d.in + i];
      if (g == 0.0f) continue;
      for (uint32_t part = 0; part < shape.width; ++part) {
        VecMac(in.floats() + shape.width * i + part, int32_t(shape.width * d.in),
               out.floats() + shape.width * o + part, int32_t(shape.width * d.out), g, int32_t(points));
      }
    }
  }
  return true;
}

// Shift from the largest cell, so each product is shifted and saturated before it is added.
int32_t setCellFractMatrix(const ModuleCall& call, uint32_t) {
  const Dims d = dimsOf(call);
  const float* gains = call.array<float>(0, d.cells());
  int32_t* fracts = call.array<int32_t>(1, d.cells());
  if (!gains || !fracts) return DSP_OUT_OF_RANGE;
  const int32_t shift = LargestExponent(gains, d.cells());
  ScaleToFract(gains, fracts, d.cells(), shift);
  call.word(0) = uint32_t(shift);
  return DSP_OK;
}

bool skippingFractMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const int32_t* fracts = call.array<int32_t>(1, d.cells());
  if (!fracts || !distinctBuffers(call)) return false;
  const int16_t shift = ShiftWord(call.word(0));
  zeroOutput(call);
  for (uint32_t o = 0; o < d.out; ++o) {
    for (uint32_t i = 0; i < d.in; ++i) {
      const int32_t g = fracts[o * d.in + i];
      if (g == 0) continue;
      VecMacFract(call.in(0).fracts() + i, int32_t(d.in), call.out(0).fracts() + o, int32_t(d.out), g, shift,
                  int32_t(d.frames));
    }
  }
  return true;
}

constexpr uint32_t MASK_WORD_0 = 1u << ModuleInstance::PUBLIC_BASE;  // the glide time

float inputRate(const ModuleCall& call) { return call.in(0).wire->sampleRate; }

// Words 0 time, 1 coefficient per sample.
int32_t setSampleGlide(const ModuleCall& call, uint32_t mask) {
  if (mask & MASK_WORD_0) call.setFloatWord(1, TimeConstantToCoeff(1, call.floatWord(0), inputRate(call)));
  return DSP_OK;
}

bool glidingMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const float* targets = call.array<float>(0, d.cells());
  float* current = call.array<float>(1, d.cells());
  if (!targets || !current || !distinctBuffers(call)) return false;
  const float coeff = call.floatWord(1);
  zeroOutput(call);
  for (uint32_t o = 0; o < d.out; ++o) {
    for (uint32_t i = 0; i < d.in; ++i) {
      const uint64_t cell = uint64_t(o) * d.in + i;
      if (targets[cell] == 0.0f && current[cell] == 0.0f) continue;
      VecMacSmooth(call.in(0).floats() + i, int32_t(d.in), call.out(0).floats() + o, int32_t(d.out), targets[cell],
                   coeff, &current[cell], int32_t(d.frames));
    }
  }
  return true;
}

// Words 0 time, 1 coefficient (fract32), 2 shift (from the layout); private 0 float gains, 1
// fract32 targets, 2 fract32 current gains.
int32_t setSampleGlideFract(const ModuleCall& call, uint32_t mask) {
  if (mask & MASK_WORD_0) {
    call.word(1) = uint32_t(FloatToFract32(TimeConstantToCoeff(1, call.floatWord(0), inputRate(call))));
  }
  const Dims d = dimsOf(call);
  const float* gains = call.array<float>(0, d.cells());
  int32_t* targets = call.array<int32_t>(1, d.cells());
  if (!gains || !targets) return DSP_OUT_OF_RANGE;
  ScaleToFract(gains, targets, d.cells(), ClampWord(call.intWord(2), -64, 64));
  return DSP_OK;
}

bool glidingFractMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const int32_t* targets = call.array<int32_t>(1, d.cells());
  int32_t* current = call.array<int32_t>(2, d.cells());
  if (!targets || !current || !distinctBuffers(call)) return false;
  const int16_t shift = ShiftWord(call.word(2));
  // The kernel takes a coefficient in [0, 1]; the word is the host's to write.
  const int32_t coeff = std::max(call.intWord(1), 0);
  zeroOutput(call);
  for (uint32_t o = 0; o < d.out; ++o) {
    for (uint32_t i = 0; i < d.in; ++i) {
      const uint64_t cell = uint64_t(o) * d.in + i;
      if (targets[cell] == 0 && current[cell] == 0) continue;
      VecMacSmoothFract(call.in(0).fracts() + i, int32_t(d.in), call.out(0).fracts() + o, int32_t(d.out),
                        &current[cell], targets[cell], shift, coeff, int32_t(d.frames));
    }
  }
  return true;
}

// ---- Mixers over several input wires -------------------------------------------------------

// Where a multi-input class keeps its channel count and capacity words, and which private
// arrays hold the matrix, the connection gains, targets and list.
struct MultiLayout {
  uint32_t channelWord;       // must equal the wires' total input channels
  int32_t capacityWord = -1;  // sparse classes: the largest number of connections
  uint32_t matrix = 0;        // private array of the I x O matrix
  int32_t gains = -1;         // connection gains (current gains for the gliding one)
  int32_t targets = -1;
  int32_t list = -1;          // capacity entries of CONNECTION_WORDS
};

// Checks the size words against what the module was built with; a size beyond it is refused
// and the allowed value written back.
int32_t checkSizeWords(const ModuleCall& call, const MultiLayout& layout) {
  int32_t status = DSP_OK;
  const uint32_t total = InputChannelTotal(call);
  if (call.word(layout.channelWord) != total) {
    call.word(layout.channelWord) = total;
    status = DSP_OUT_OF_RANGE;
  }
  if (layout.capacityWord >= 0) {
    const uint64_t capacity = call.allocated(uint32_t(layout.gains));
    if (call.word(uint32_t(layout.capacityWord)) > capacity) {
      call.word(uint32_t(layout.capacityWord)) = uint32_t(capacity);
      status = DSP_OUT_OF_RANGE;
    }
  }
  return status;
}

template <const MultiLayout& L>
int32_t prepareMulti(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const Dims d = dimsOf(call);
  // The layout gives the total input channel count; the arrays are sized from it, so it must
  // be the wires' own.
  if (call.word(L.channelWord) != d.in) return DSP_OUT_OF_RANGE;
  const uint64_t capacity = L.capacityWord >= 0 ? call.word(uint32_t(L.capacityWord)) : 0;
  int32_t status = AllocatePrivateArray(call, L.matrix, d.cells(), ARRAY_PREFERENCE);
  if (L.capacityWord < 0) {
    // The per-block gliding mixer: target and current matrices.
    if (status == DSP_OK) status = AllocatePrivateArray(call, uint32_t(L.gains), d.cells(), ARRAY_PREFERENCE);
    return status;
  }
  if (status == DSP_OK) status = AllocatePrivateArray(call, uint32_t(L.gains), capacity, ARRAY_PREFERENCE);
  if (status == DSP_OK && L.targets >= 0) {
    status = AllocatePrivateArray(call, uint32_t(L.targets), capacity, ARRAY_PREFERENCE);
  }
  if (status == DSP_OK) {
    status = AllocatePrivateArray(call, uint32_t(L.list), capacity * CONNECTION_WORDS, ARRAY_PREFERENCE);
  }
  return status;
}

struct SparseArrays {
  const float* matrix = nullptr;
  float* gains = nullptr;
  float* targets = nullptr;
  HeapRef* list = nullptr;
  uint32_t capacity = 0;
};

bool sparseArrays(const ModuleCall& call, const MultiLayout& layout, SparseArrays& out) {
  const Dims d = dimsOf(call);
  out.capacity = uint32_t(std::min<uint64_t>(call.word(uint32_t(layout.capacityWord)), call.allocated(uint32_t(layout.gains))));
  out.matrix = call.array<float>(layout.matrix, d.cells());
  out.gains = call.array<float>(uint32_t(layout.gains), out.capacity);
  out.targets = layout.targets >= 0 ? call.array<float>(uint32_t(layout.targets), out.capacity) : nullptr;
  out.list = call.array<HeapRef>(uint32_t(layout.list), uint64_t(out.capacity) * CONNECTION_WORDS);
  return out.matrix && out.gains && out.list && (layout.targets < 0 || out.targets);
}

// Rebuilds the connection list from the matrix: for each output channel, each input channel in
// order, a nonzero cell becomes the next entry while there is room; its gain goes to `gains`.
// Returns the number of entries.
uint32_t rebuildConnections(const ModuleCall& call, const SparseArrays& arrays, float* gains) {
  const Dims d = dimsOf(call);
  const WireBuffer& out = call.out(0);
  uint32_t j = 0;
  for (uint32_t o = 0; o < d.out; ++o) {
    uint32_t base = 0;
    for (uint32_t k = 0; k < call.inputs(); ++k) {
      const WireBuffer& in = call.in(k);
      for (uint32_t c = 0; c < in.channels; ++c) {
        const float x = arrays.matrix[uint64_t(o) * d.in + base + c];
        if (x == 0.0f || j >= arrays.capacity) continue;
        WriteConnection(arrays.list + uint64_t(j) * CONNECTION_WORDS, in, c, out, o);
        gains[j++] = x;
      }
      base += in.channels;
    }
  }
  return j;
}

struct Connection {
  const float* src = nullptr;
  int32_t stride = 0;
  float* dst = nullptr;
};

bool resolveConnection(const ModuleCall& call, const HeapRef* entry, Connection& out) {
  const WireBuffer& output = call.out(0);
  uint32_t* dst = ConnectionChannel(output, entry[1]);
  if (!dst) return false;
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    const WireBuffer& in = call.in(k);
    if (entry[2] != in.channels) continue;
    if (const uint32_t* src = ConnectionChannel(in, entry[0])) {
      out = {reinterpret_cast<const float*>(src), int32_t(in.channels), reinterpret_cast<float*>(dst)};
      return true;
    }
  }
  return false;
}

void macConnections(const ModuleCall& call, const SparseArrays& arrays, const float* gains) {
  const Dims d = dimsOf(call);
  for (uint32_t j = 0; j < arrays.capacity; ++j) {
    if (!(std::fabs(gains[j]) >= ACTIVE_GAIN)) continue;
    Connection connection;
    if (!resolveConnection(call, arrays.list + uint64_t(j) * CONNECTION_WORDS, connection)) continue;
    VecMac(connection.src, connection.stride, connection.dst, int32_t(d.out), gains[j], int32_t(d.frames));
  }
}

// Sparse mixer: words 0 capacity, 1 I; private 0 matrix, 1 connection gains, 2 list.
constexpr MultiLayout SPARSE{1, 0, 0, 1, -1, 2};
constexpr uint32_t MASK_SPARSE_MATRIX = 1u << (ModuleInstance::PUBLIC_BASE + 2);

int32_t setSparse(const ModuleCall& call, uint32_t mask) {
  const int32_t status = checkSizeWords(call, SPARSE);
  SparseArrays arrays;
  if (!sparseArrays(call, SPARSE, arrays)) return DSP_OUT_OF_RANGE;
  if (mask & MASK_SPARSE_MATRIX) {
    const uint32_t used = rebuildConnections(call, arrays, arrays.gains);
    std::fill(arrays.gains + used, arrays.gains + arrays.capacity, 0.0f);
  }
  return status;
}

bool sparseMix(const ModuleCall& call) {
  SparseArrays arrays;
  if (!sparseArrays(call, SPARSE, arrays) || !distinctBuffers(call)) return false;
  zeroOutput(call);
  macConnections(call, arrays, arrays.gains);
  return true;
}

// Per-block gliding mixer: words 0 time, 1 coefficient, 2 I; private 0 targets, 1 current.
constexpr MultiLayout BLOCK_GLIDE{2, -1, 0, 1, -1, -1};

float blockCoefficient(const ModuleCall& call) {
  return TimeConstantToCoeff(int32_t(call.in(0).blockSize), call.floatWord(0), inputRate(call));
}

int32_t setBlockGlide(const ModuleCall& call, uint32_t mask) {
  if (mask & MASK_WORD_0) call.setFloatWord(1, blockCoefficient(call));
  return checkSizeWords(call, BLOCK_GLIDE);
}

bool blockGlideMix(const ModuleCall& call) {
  const Dims d = dimsOf(call);
  const float* targets = call.array<float>(0, d.cells());
  float* current = call.array<float>(1, d.cells());
  if (!targets || !current || !distinctBuffers(call)) return false;
  const float c = call.floatWord(1);
  zeroOutput(call);
  VecWeightedSum(current, targets, current, int32_t(d.cells()), 1.0f - c, c);
  float* out = call.out(0).floats();
  const int32_t outStride = int32_t(d.out);
  for (uint32_t o = 0; o < d.out; o += 2) {
    const bool pair = o + 1 < d.out;
    uint32_t i = 0;
    for (uint32_t k = 0; k < call.inputs(); ++k) {
      const WireBuffer& in = call.in(k);
      for (uint32_t ch = 0; ch < in.channels; ++ch, ++i) {
        const float g0 = current[uint64_t(o) * d.in + i];
        const float g1 = pair ? current[uint64_t(o + 1) * d.in + i] : 0.0f;
        if (g0 == 0.0f && g1 == 0.0f) continue;
        if (pair) {
          VecMacStereoGains(in.floats() + ch, int32_t(in.channels), out + o, outStride, g0, g1, int32_t(d.frames));
        } else {
          VecMac(in.floats() + ch, int32_t(in.channels), out + o, outStride, g0, int32_t(d.frames));
        }
      }
    }
  }
  return true;
}

// Sparse mixer with per-block glide: words 0 time, 1 coefficient, 2 capacity, 3 I; private 0
// matrix, 1 current gains, 2 targets, 3 list. Gains belong to list positions: a removed
// connection keeps its entry and fades out.
constexpr MultiLayout SPARSE_GLIDE{3, 2, 0, 1, 2, 3};
constexpr uint32_t MASK_SPARSE_GLIDE_MATRIX = 1u << (ModuleInstance::PUBLIC_BASE + 4);

int32_t setSparseGlide(const ModuleCall& call, uint32_t mask) {
  if (mask & MASK_WORD_0) call.setFloatWord(1, blockCoefficient(call));
  const int32_t status = checkSizeWords(call, SPARSE_GLIDE);
  SparseArrays arrays;
  if (!sparseArrays(call, SPARSE_GLIDE, arrays)) return DSP_OUT_OF_RANGE;
  if (mask & MASK_SPARSE_GLIDE_MATRIX) {
    const uint32_t used = rebuildConnections(call, arrays, arrays.targets);
    std::fill(arrays.targets + used, arrays.targets + arrays.capacity, 0.0f);
  }
  return status;
}

bool sparseGlideMix(const ModuleCall& call) {
  SparseArrays arrays;
  if (!sparseArrays(call, SPARSE_GLIDE, arrays) || !distinctBuffers(call)) return false;
  const float c = call.floatWord(1);
  zeroOutput(call);
  VecWeightedSum(arrays.gains, arrays.targets, arrays.gains, int32_t(arrays.capacity), 1.0f - c, c);
  macConnections(call, arrays, arrays.gains);
  return true;
}

constexpr ModuleProcessFn MAP_BYPASS = GUARDED_CHANNEL_MAP_BYPASS;
constexpr ModuleProcessFn ORDER_BYPASS = Guarded<ChannelOrderBypassBody>;

constexpr ModuleClass ROWS[] = {
    {0xBEEF0FE5, 0, 1, Guarded<inputMajorMix>, MAP_BYPASS, nullptr, prepareMatrices<1, PREFER_HEAP_3_2>, 0x1},
    {0xBEEF08A2, 1, 2, Guarded<rowSumFractMix>, MAP_BYPASS, GuardedSet<setRowSumFractMatrix>, prepareMatrices<2>,
     0x2},
    {0xBEEF0FE6, 0, 1, Guarded<skippingMix>, MAP_BYPASS, nullptr, prepareMatrices<1>, 0x1},
    {0xBEEF089E, 1, 2, Guarded<skippingFractMix>, MAP_BYPASS, GuardedSet<setCellFractMatrix>, prepareMatrices<2>,
     0x2},
    {0xBEEF0FE7, 2, 2, Guarded<glidingMix>, MAP_BYPASS, GuardedSet<setSampleGlide>, prepareMatrices<2>, 0xF},
    {0xBEEF089F, 3, 3, Guarded<glidingFractMix>, MAP_BYPASS, GuardedSet<setSampleGlideFract>, prepareMatrices<3>,
     0x9},
    {0xBEEF0816, 2, 3, Guarded<sparseMix>, ORDER_BYPASS, GuardedSet<setSparse>, prepareMulti<SPARSE>, 0xC},
    {0xBEEF0FE8, 3, 2, Guarded<blockGlideMix>, ORDER_BYPASS, GuardedSet<setBlockGlide>, prepareMulti<BLOCK_GLIDE>,
     0x1B},
    {0xBEEF0FE9, 4, 4, Guarded<sparseGlideMix>, ORDER_BYPASS, GuardedSet<setSparseGlide>,
     prepareMulti<SPARSE_GLIDE>, 0x73},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace mixers_modules

std::span<const ClassRecord> MixerClasses() { return mixers_modules::RECORDS; }

}  // namespace velmora::dsp::modules
