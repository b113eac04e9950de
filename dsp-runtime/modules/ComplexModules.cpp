// Classes on spectra and complex wires: angle, magnitudes, polar and rectangular forms, splitting,
// products of wires, modulation, smoothed magnitude, phase unwrapping, partitioned convolution in
// the frequency domain; and in the time domain convolution and correlation over a range, the
// fract32 windowed fold of a filter-bank analysis and a normalised correlation measure.
//
// Point counts are what every wire involved holds (a complex wire carries words / 2 points), so a
// layout whose shapes disagree gets the common part, never a read or write past a wire.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp-runtime/kernels/CircularKernels.h"
#include "dsp-runtime/kernels/ComplexKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace complex_modules {
namespace {

// Counts points by the wire's own flag: 64 words are 32 points on a complex wire and 64 on a real
// one. Words cover every channel, so a multichannel wire counts the points of all its channels
// together.
uint32_t pointsOf(const WireBuffer& wire) { return wire.complex ? wire.words() / 2 : wire.words(); }
// Halves the words whatever the flag says, so callers use it where the wire is treated as
// interleaved real and imaginary words.
uint32_t complexPoints(const WireBuffer& wire) { return wire.words() / 2; }

// The pin counts are tested before in(0) is touched. The per-point functions below use in(0) and
// out(0) without counting pins, so they depend on this having passed.
int32_t prepareComplexIn(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 && call.in(0).complex ? DSP_OK : DSP_OUT_OF_RANGE;
}
int32_t prepareOneToOne(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// ---- Thin per-point classes --------------------------------------------------------------------

template <void (*Kernel)(const float*, int32_t, float*, int32_t, int32_t)>
bool pointwise(const ModuleCall& call) {
  // The input is walked two words at a time and the output one. A complex input of 64 words with
  // an output of 40 gives 32 results, and the 8 words left over go to ZeroTail.
  const uint32_t n = std::min(complexPoints(call.in(0)), call.out(0).words());
  Kernel(call.in(0).floats(), 2, call.out(0).floats(), 1, int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

bool angle(const ModuleCall& call) {
  const uint32_t n = std::min(complexPoints(call.in(0)), call.out(0).words());
  // The imaginary parts, one word in, are the first argument of the arctangent and the real parts
  // the second; swapping them would mirror the angle.
  VecAtan2(call.in(0).floats() + 1, 2, call.in(0).floats(), 2, call.out(0).floats(), 1, int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

bool fractMagnitude(const ModuleCall& call) {
  const uint32_t n = std::min(complexPoints(call.in(0)), call.out(0).words());
  VecCplxAbsFract(call.in(0).fracts(), 2, call.out(0).fracts(), 1, int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

// The bypass of the magnitudes: the real parts.
bool realParts(const ModuleCall& call) {
  const uint32_t n = std::min(complexPoints(call.in(0)), call.out(0).words());
  // Words are copied without interpreting them, which lets the float and fract32 magnitude classes
  // share this bypass.
  VecCopy(call.in(0).data, 2, call.out(0).data, 1, int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

// 0x0CD7: out 0 angle (fast form), out 1 magnitude, scratch 0 of 2n words.
bool rectangularToPolar(const ModuleCall& call) {
  if (call.outputs() < 2 || ScratchCount(call) < 1) return false;
  // The scratch wire takes part in the minimum because the angle kernel needs two scratch words
  // per point; a short scratch shortens both outputs alike.
  const uint32_t n = std::min({complexPoints(call.in(0)), call.out(0).words(), call.out(1).words(),
                               ScratchWire(call, 0).words() / 2});
  const float* z = call.in(0).floats();
  VecCplxAngle(z + 1, 2, z, 2, call.out(0).floats(), ScratchWire(call, 0).floats(), int32_t(n));
  VecCplxAbs(z, 2, call.out(1).floats(), 1, int32_t(n));
  ZeroTail(call.out(0), n);
  ZeroTail(call.out(1), n);
  return true;
}

// 0x0D17: in 0 angle, in 1 magnitude, out complex.
bool polarToRectangular(const ModuleCall& call) {
  if (call.inputs() < 2) return false;
  // The inputs carry one value per word but the output two words per point, so only the output is
  // counted in complex points.
  const uint32_t n = std::min({call.in(0).words(), call.in(1).words(), complexPoints(call.out(0))});
  VecPolarToCplx(call.in(1).floats(), 1, call.in(0).floats(), 1, call.out(0).floats(), int32_t(n));
  // The tail position is in words, hence twice the point count; widening before the doubling keeps
  // it from wrapping.
  ZeroTail(call.out(0), 2 * uint64_t(n));
  return true;
}

// 0x0CD8, 0x0CD9: out 0 real parts, out 1 imaginary parts.
bool split(const ModuleCall& call) {
  if (call.outputs() < 2) return false;
  const uint32_t n = std::min({complexPoints(call.in(0)), call.out(0).words(), call.out(1).words()});
  VecCopy(call.in(0).data, 2, call.out(0).data, 1, int32_t(n));
  VecCopy(call.in(0).data + 1, 2, call.out(1).data, 1, int32_t(n));
  ZeroTail(call.out(0), n);
  ZeroTail(call.out(1), n);
  return true;
}

// ---- Products of wires (0x0CD6): word 0 mode (0 element-wise, other all into one mono output) --

// out (d points) *= input k, complex or real.
void multiplyInto(const WireBuffer& in, uint32_t channel, int32_t stride, float* out, int32_t d) {
  // The stride is given in points, so a complex input doubles both offset and step. Channel 1 of 3
  // starts at word 2 and steps by 6 when complex, and starts at word 1 and steps by 3 when real.
  // The product is formed in place: out is both a factor and the result.
  if (in.complex) {
    VecCplxMul(in.floats() + 2 * channel, 2 * stride, out, 2, out, 2, d);
  } else {
    VecCplxMulReal(in.floats() + channel, stride, out, 2, out, 2, d);
  }
}

// With word 0 set, every channel of every input is multiplied into a running product. With word 0
// clear, the first two inputs are multiplied directly into the output and the others are then
// folded in one by one.
bool product(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  float* y = out.floats();
  const uint32_t m = call.inputs();
  if (call.word(0) != 0) {
    const uint32_t k = complexPoints(out);
    // The running product starts at 1 + 0i. An input shorter than the output leaves the points
    // past its end unchanged, so it acts there as a factor of one.
    for (uint32_t t = 0; t < k; ++t) y[2 * t] = 1.0f, y[2 * t + 1] = 0.0f;
    for (uint32_t p = 0; p < m; ++p) {
      const WireBuffer& in = call.in(p);
      const uint32_t points = in.complex ? in.blockSize / 2 : in.blockSize;
      for (uint32_t ch = 0; ch < in.channels; ++ch) {
        multiplyInto(in, ch, int32_t(in.channels), y, int32_t(std::min(k, points)));
      }
    }
    return true;
  }
  // Element-wise: every input must hold the output's points.
  const uint32_t d = complexPoints(out);
  // The first two inputs are combined without a starting value, so one input alone is refused
  // here, although prepareProduct accepts it for the other mode.
  if (m < 2) return false;
  for (uint32_t p = 0; p < m; ++p) {
    // This runs over all inputs before the first write, so a refusal leaves the output as it was
    // and the kernels below can use d for every input.
    if (pointsOf(call.in(p)) < d) return false;
  }
  const WireBuffer& a = call.in(0);
  const WireBuffer& b = call.in(1);
  if (a.complex && b.complex) {
    VecCplxMul(a.floats(), 2, b.floats(), 2, y, 2, int32_t(d));
  } else if (b.complex) {
    // The real factor has to be the first argument of this kernel. The product does not depend on
    // order, so the branch for a complex first input simply swaps the two wires.
    VecCplxMulReal(a.floats(), 1, b.floats(), 2, y, 2, int32_t(d));
  } else if (a.complex) {
    VecCplxMulReal(b.floats(), 1, a.floats(), 2, y, 2, int32_t(d));
  } else {
    // Two real inputs give a real product in the even words. The odd words must be zeroed as well,
    // because multiplyInto reads the output as complex when a third input follows.
    VecMul(a.floats(), 1, b.floats(), 1, y, 2, int32_t(d));
    VecFill(y + 1, 2, int32_t(d), 0.0f);
  }
  // Channel 0 with stride 1 treats each wire as one run of points across all its channels,
  // matching how pointsOf counted them.
  for (uint32_t p = 2; p < m; ++p) multiplyInto(call.in(p), 0, 1, y, int32_t(d));
  ZeroTail(out, 2 * uint64_t(d));
  return true;
}

bool productBypass(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  // Cleared first because a real input fills only the even words below, and the imaginary parts
  // must then read as zero.
  ZeroWire(out);
  const uint32_t k = complexPoints(out);
  if (call.word(0) != 0) {
    const uint32_t points = std::min(k, in.complex ? in.blockSize / 2 : in.blockSize);
    // Only channel 0 of input 0 is passed on in this mode. The step is one frame in words, for
    // example 4 for two complex channels.
    const int32_t stride = int32_t(in.channels) * (in.complex ? 2 : 1);
    VecCopy(in.data, stride, out.data, 2, int32_t(points));
    if (in.complex) VecCopy(in.data + 1, stride, out.data + 1, 2, int32_t(points));
  } else if (in.complex) {
    VecCopy(in.data, 1, out.data, 1, int32_t(std::min(in.words(), out.words())));
  } else {
    VecCopy(in.data, 1, out.data, 2, int32_t(std::min(in.words(), k)));
  }
  return true;
}

// A single input is enough here, since the mode in word 0 is tested on each call and not at this
// point.
int32_t prepareProduct(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() == 1 && call.out(0).complex ? DSP_OK : DSP_OUT_OF_RANGE;
}

// ---- Modulation (0x0CD5): word 0 f (cycles per block); private 0 the table of B_out words ---------

uint32_t modulationPoints(const ModuleCall& call) {
  // Counts one channel only, which is the whole wire because prepareModulation insists on a mono
  // input.
  return call.in(0).complex ? call.in(0).blockSize / 2 : call.in(0).blockSize;
}

// Multiplies each point by the cosine and sine pair that setModulation stored for it. A real input
// needs just two real products per point: cosine into the even words, sine into the odd ones.
bool modulate(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t l = modulationPoints(call);
  const float* table = call.array<float>(0, 2 * uint64_t(l));
  if (!table) return false;
  float* y = call.out(0).floats();
  if (in.complex) {
    VecCplxMulDense(in.floats(), table, y, int32_t(l));
  } else {
    VecMul(in.floats(), 1, table, 2, y, 2, int32_t(l));
    VecMul(in.floats(), 1, table + 1, 2, y + 1, 2, int32_t(l));
  }
  ZeroTail(call.out(0), 2 * uint64_t(l));
  return true;
}

// Rebuilds the whole table from word 0. With f = 1 and 4 points the step is a quarter turn, giving
// angles of 0, 90, 180 and 270 degrees. The angle starts from 0 again in every block, so the phase
// runs on smoothly from block to block when f is a whole number.
int32_t setModulation(const ModuleCall& call, uint32_t) {
  const uint32_t l = modulationPoints(call);
  float* table = call.array<float>(0, 2 * uint64_t(l));
  if (!table) return DSP_OUT_OF_RANGE;
  const float step = call.floatWord(0) * 6.2831855f / float(l);
  for (uint32_t i = 0; i < l; ++i) {
    const float theta = step * float(i);
    table[2 * i] = std::cos(theta);
    table[2 * i + 1] = std::sin(theta);
  }
  return DSP_OK;
}

int32_t prepareModulation(const ModuleCall& call) {
  if (prepareOneToOne(call) != DSP_OK || call.in(0).channels != 1 || !call.out(0).complex) return DSP_OUT_OF_RANGE;
  // modulate writes two words per input point. This test also makes the table, sized by the
  // output, large enough for the count that modulate and setModulation request.
  if (call.out(0).words() < 2 * modulationPoints(call)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.out(0).words(), PREFER_HEAP_1_3_2);
}

// ---- Smoothed magnitude (0x0D2E): words 0 time constant (ms), 1 -a, 2 1 - a; private 0 power ----

bool smoothedMagnitude(const ModuleCall& call) {
  // Smooths the power of each point from block to block and outputs its square root. The state
  // keeps the power, not the magnitude, so the root is never fed back.
  const WireBuffer& in = call.in(0);
  const uint32_t n = std::min(pointsOf(in), call.out(0).words());
  float* state = call.array<float>(0, n);
  if (!state) return false;
  const float minusA = call.floatWord(1), oneMinusA = call.floatWord(2);
  const float* x = in.floats();
  for (uint32_t j = 0; j < n; ++j) {
    const float q = in.complex ? std::fma(x[2 * j], x[2 * j], x[2 * j + 1] * x[2 * j + 1]) : x[j] * x[j];
    // Word 1 holds -a, so the subtraction adds a times the old state. With a = 0.9, a state of 4
    // and a new power of 9, s is 0.9 + 3.6 = 4.5 and the output about 2.12.
    const float s = std::fma(q, oneMinusA, -(minusA * state[j]));
    call.out(0).floats()[j] = std::sqrt(s);
    state[j] = s;
  }
  ZeroTail(call.out(0), n);
  return true;
}

// Gives the magnitude without smoothing and does not touch the state, so smoothing later resumes
// from the power held before the bypass.
bool magnitudeBypass(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  if (in.complex) return pointwise<VecCplxAbs>(call);
  const uint32_t n = std::min(in.words(), call.out(0).words());
  VecAbs(in.floats(), 1, call.out(0).floats(), 1, int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

constexpr uint32_t WORD_0_BIT = 1u << 8;

int32_t setSmoothing(const ModuleCall& call, uint32_t mask) {
  // The coefficients are derived again only when the mask reports a change of word 0; otherwise
  // words 1 and 2 keep what they hold.
  if (!(mask & WORD_0_BIT)) return DSP_OK;
  const float tau = call.floatWord(0);
  // A zero time constant would divide by zero below. Coefficients 0 and 1 make each new power
  // replace the old state, which means no smoothing.
  if (tau == 0.0f) {
    call.setFloatWord(1, 0.0f);
    call.setFloatWord(2, 1.0f);
    return DSP_OK;
  }
  // The constant is 2 pi times 1000, for a time in milliseconds. A time of 100 at a rate of 48000
  // gives an exponent of about -0.00131, so a is about 0.99869 and word 2 about 0.00131.
  const float a = std::exp(-6283.185f / tau / call.in(0).wire->sampleRate);
  call.setFloatWord(1, -a);
  call.setFloatWord(2, 1.0f - a);
  return DSP_OK;
}

int32_t prepareSmoothing(const ModuleCall& call) {
  if (prepareOneToOne(call) != DSP_OK) return DSP_OUT_OF_RANGE;
  // One state word per input point; smoothedMagnitude takes the minimum with the output and so
  // never asks for more.
  return AllocatePrivateArray(call, 0, pointsOf(call.in(0)), PREFER_HEAP_1_3_2);
}

// ---- Phase unwrapping (0x0D45) -----------------------------------------------------------------

bool unwrap(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  // The input's channel count serves as the stride of both wires, so the counts must match. The
  // output block may be longer, but only the input's frames are written. No state is kept, so each
  // block is unwrapped on its own.
  if (out.channels != in.channels || out.blockSize < in.blockSize) return false;
  for (uint32_t c = 0; c < in.channels; ++c) {
    VecUnwrapPhase(in.floats() + c, int32_t(in.channels), out.floats() + c, int32_t(in.channels),
                   int32_t(in.blockSize));
  }
  return true;
}

// ---- Partitioned convolution (0x0D2A) ------------------------------------------------------------
// Words: 0 partitions P, 1 history index. Private 0 the history, 1 the coefficients: P x B_in
// words each, the real parts of P x K points then their imaginary parts (K = B_in / 2).

bool partitionedConvolution(const ModuleCall& call) {
  // Stores the new spectrum in the history, multiplies the partitions with the coefficients into
  // y, then steps the index back by one partition. The index runs downwards, so newer blocks lie
  // at lower positions until it wraps.
  const WireBuffer& in = call.in(0);
  const uint32_t k = in.blockSize / 2;
  // Taken from the allocation and not from word 0, so a changed word cannot move the split between
  // real and imaginary halves. The maximum guards the division against an empty block.
  const uint32_t partitions = uint32_t(call.allocated(0) / std::max(in.blockSize, 1u));
  const uint32_t d = partitions * k;
  float* history = call.array<float>(0, 2 * uint64_t(d));
  const float* coefficients = call.array<float>(1, 2 * uint64_t(d));
  // Must come before the index is reduced, since d is zero when either k or partitions is.
  if (!history || !coefficients || k == 0 || partitions == 0) return false;
  // The index is host-writable: a whole partition inside the history.
  const uint32_t l = call.word(1) % d / k * k;
  float* y = call.out(0).floats();
  for (uint32_t j = 0; j < k; ++j) {
    history[l + j] = in.floats()[2 * j];
    history[d + l + j] = in.floats()[2 * j + 1];
  }
  // The result arrives split, with k real parts followed by k imaginary parts in y, and still has
  // to be interleaved.
  CplxMulSplitCircular(history, history + d, coefficients, coefficients + d, y, y + k, int32_t(d),
                       int32_t(partitions), int32_t(l), int32_t(k));
  // The partition before l, wrapping from 0 to the last, holds the oldest block. The product has
  // already used it and the next call overwrites it, so it can serve as temporary space.
  // Interleaving directly in y would overwrite real parts not yet read.
  const uint32_t o = l >= k ? l - k : l + d - k;
  std::memcpy(history + o, y, 4 * uint64_t(k));
  std::memcpy(history + d + o, y + k, 4 * uint64_t(k));
  for (uint32_t j = 0; j < k; ++j) {
    y[2 * j] = history[o + j];
    y[2 * j + 1] = history[d + o + j];
  }
  // Stored last, so the next block replaces the temporary copy before the history is multiplied
  // again.
  call.word(1) = o;
  return true;
}

int32_t preparePartitioned(const ModuleCall& call) {
  const int32_t p = call.intWord(0);
  const WireBuffer& in = call.in(0);
  if (prepareOneToOne(call) != DSP_OK || !in.complex || in.channels != 1 || in.blockSize < 2) return DSP_OUT_OF_RANGE;
  // The output must hold a full input block, because y receives k real and k imaginary parts
  // before they are interleaved.
  if (call.out(0).words() < in.blockSize || p < 1 || p > (1 << 16)) return DSP_OUT_OF_RANGE;
  // Computed in 64 bits: 65536 partitions of 65536 words would already wrap a 32-bit product to
  // zero.
  const uint64_t words = uint64_t(p) * in.blockSize;
  if (int32_t status = AllocatePrivateArray(call, 0, words, 0x213); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 1, words, PREFER_HEAP_1_3_2);
}

// The partition count is fixed by the allocation. If 4 were allocated and the host writes 6, word
// 0 goes back to 4 and the change is reported as out of range.
int32_t setPartitions(const ModuleCall& call, uint32_t) {
  const uint32_t held = uint32_t(call.allocated(0) / std::max(call.in(0).blockSize, 1u));
  if (call.word(0) != held) {
    call.word(0) = held;
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

// ---- Convolution and correlation over a range (0x0CDB, 0x0CDC): words 1 start, 2 count ----------

using RangeKernel = void (*)(const float*, int32_t, int32_t, const float*, int32_t, int32_t, float*, int32_t,
                             int32_t, int32_t);

// Convolution and correlation share this body and differ only in the kernel, which is run once per
// channel on interleaved samples.
template <RangeKernel Kernel>
bool rangeOf(const ModuleCall& call) {
  if (call.inputs() < 2) return false;
  const WireBuffer& a = call.in(0);
  const WireBuffer& b = call.in(1);
  const WireBuffer& out = call.out(0);
  // One stride and one length describe both inputs, so differing shapes are refused here and not
  // cut to a common part.
  if (b.channels != a.channels || b.blockSize != a.blockSize || out.channels != a.channels) return false;
  // The count stays inside the output block; the start far from overflowing with it.
  const int32_t count = std::clamp(call.intWord(2), 0, int32_t(out.blockSize));
  const int32_t start = std::clamp(call.intWord(1), -(1 << 30), 1 << 30);
  const int32_t c = int32_t(a.channels), n = int32_t(a.blockSize);
  for (int32_t ch = 0; ch < c; ++ch) {
    Kernel(a.floats() + ch, c, n, b.floats() + ch, c, n, out.floats() + ch, c, count, start);
  }
  return true;
}

// ---- Windowed fold, fract32 (0x0D4A) -----------------------------------------------------------
// Words: 0 history length L (frames), 1 write index, 2 folds K, 3 coefficient exponent (derived).
// Private 0 coefficients (L floats), 1 the same in fract32 (derived), 2 the ring (L x C words).

bool windowedFold(const ModuleCall& call) {
  // Writes the new block into the ring, then forms each output frame j as the sum over k of
  // coefficient j + k x B_out times the ring frame at that same distance from the oldest. With L =
  // 8, B_out = 2 and 4 folds, frame 0 sums positions 0, 2, 4 and 6, and frame 1 sums 1, 3, 5 and
  // 7.
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t l = uint32_t(call.allocated(0)), c = in.channels, bout = out.blockSize;
  const int64_t ringLength = int64_t(l) * c;
  const int32_t* w = call.array<int32_t>(1, l);
  int32_t* ring = call.array<int32_t>(2, uint64_t(ringLength));
  if (!w || !ring || ringLength == 0 || out.channels != c) return false;
  // Word 1 is reduced before use so that any stored value gives a position inside the ring.
  int32_t index = int32_t(call.word(1) % uint32_t(ringLength));
  CircWrite(ring, int32_t(ringLength), &index, 1, in.data, 1, int32_t(in.words()));
  call.word(1) = uint32_t(index);
  // Folds are held to what the coefficients hold: j + k x B_out < L.
  const int64_t folds = bout ? std::clamp<int64_t>(call.intWord(2), 0, l / bout) : 0;
  // Keeps the shift below the width of the 64-bit sum.
  const int32_t shift = std::clamp(call.intWord(3), -63, 63);
  // The distance of B_out frames in words, reduced once so that adding it to a position and taking
  // the remainder stays correct for any block size.
  const int64_t hop = int64_t(c) * bout % ringLength;
  for (uint32_t i = 0; i < c; ++i) {
    // After the write the index stands at the oldest word, the next to be replaced; adding i
    // selects the channel.
    int64_t start = (index + int64_t(i)) % ringLength;
    for (uint32_t j = 0; j < bout; ++j) {
      int64_t acc = 0;
      for (int64_t k = 0, p = start; k < folds; ++k, p = (p + hop) % ringLength) {
        // The products are summed in 64 bits and saturated once at the end, so partial sums beyond
        // the fract32 range can still cancel.
        acc += Q31Mul(w[j + k * bout], ring[p]);
      }
      out.fracts()[uint64_t(j) * c + i] = SaturateFract32(ShiftClamped64(acc, shift));
      start = (start + c) % ringLength;
    }
  }
  return true;
}

int32_t setFoldCoefficients(const ModuleCall& call, uint32_t) {
  const uint32_t l = uint32_t(call.allocated(0));
  const float* coefficients = call.array<float>(0, l);
  int32_t* fract = call.array<int32_t>(1, l);
  if (!coefficients || !fract) return DSP_OUT_OF_RANGE;
  int32_t status = DSP_OK;
  // A changed length is put back to the allocated one, but the derivation below still runs, so the
  // fract32 copy and exponent match the float coefficients even when an error is returned.
  if (call.word(0) != l) {
    call.word(0) = l;
    status = DSP_OUT_OF_RANGE;
  }
  // All coefficients share one exponent, which must be known before scaling. windowedFold applies
  // it to the finished sum through word 3.
  const int32_t e = LargestExponent(coefficients, l);
  call.word(3) = uint32_t(e);
  ScaleToFract(coefficients, fract, l, e);
  return status;
}

int32_t prepareFold(const ModuleCall& call) {
  const int32_t l = call.intWord(0);
  if (prepareOneToOne(call) != DSP_OK || call.in(0).channels == 0 || call.out(0).channels != call.in(0).channels ||
      l < 1 || l > (1 << 20)) {
    return DSP_OUT_OF_RANGE;
  }
  // The two coefficient arrays have one word per frame; the ring also needs one per channel, with
  // its size computed in 64 bits.
  if (int32_t status = AllocatePrivateArrays(call, 2, uint32_t(l), PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 2, uint64_t(l) * call.in(0).channels, PREFER_HEAP_3_2);
}

// ---- Normalised correlation measure (0x0CDD): word 0 mode --------------------------------------

int32_t Q31Square(int32_t x) { return Q31Mul(x, x); }

// Divides the sum of products by a measure of both levels: the product of the absolute sums in
// mode 1, the root of the product of the energies in mode 2. Another mode writes 0.
bool correlationMeasure(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1 || call.out(0).words() < 1) return false;
  const uint32_t n = std::min(call.in(0).words(), call.in(1).words());
  const int32_t* x = call.in(0).fracts();
  const int32_t* y = call.in(1).fracts();
  const uint32_t mode = call.word(0);
  if (mode != 1 && mode != 2) {
    call.out(0).data[0] = 0;
    return true;
  }
  int64_t sxy = 0, sx = 0, sy = 0;
  for (uint32_t k = 0; k < n; ++k) {
    sxy += Q31Mul(x[k], y[k]);
    if (mode == 1) {
      // Widened first, because the absolute value of the most negative int32 does not fit in an
      // int32.
      sx += std::abs(int64_t(x[k]));
      sy += std::abs(int64_t(y[k]));
    } else {
      sx += Q31Square(x[k]);
      sy += Q31Square(y[k]);
    }
  }
  // The factor is 2 to the power -31. Two raw fract32 sums multiplied carry that scale twice and
  // sxy only once. Four samples of 0.5 on both wires give 0.25 in mode 1 and 1 in mode 2, where
  // the root already leaves a single scale.
  const float r = mode == 1 ? float(sxy) / (float(sx) * float(sy) * 4.656613e-10f)
                            : float(sxy) / std::sqrt(float(sy) * float(sx));
  // The default covers r of 1 or more, and also a silent or empty input: 0 / 0 is not a number, so
  // both comparisons fail. The cast below is reached only for values that fit an int32.
  int32_t word = FRACT32_MAX;
  if (r < -1.0f) {
    word = FRACT32_MIN;
  } else if (r < 1.0f) {
    word = int32_t(r * 2147483648.0f);
  }
  call.out(0).data[0] = uint32_t(word);
  return true;
}

// Checks pin counts only; shapes are compared or reduced on each call by the functions that use
// it.
int32_t prepareTwoIn(const ModuleCall& call) {
  return call.inputs() >= 2 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

int32_t prepareRectangularToPolar(const ModuleCall& call) {
  return prepareComplexIn(call) == DSP_OK && call.outputs() >= 2 && ScratchCount(call) >= 1 ? DSP_OK
                                                                                           : DSP_OUT_OF_RANGE;
}

int32_t prepareSplit(const ModuleCall& call) {
  return prepareComplexIn(call) == DSP_OK && call.outputs() >= 2 ? DSP_OK : DSP_OUT_OF_RANGE;
}

// After the class id come the number of module words and of private arrays, as in 4 and 3 for the
// windowed fold, then the process, bypass, set and prepare functions. Where process and bypass are
// the same function, bypassing does not change the output.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0CD0, 0, 0, Guarded<angle>, Guarded<angle>, nullptr, prepareComplexIn},
    {0xBEEF0CD3, 0, 0, Guarded<pointwise<VecCplxAbs>>, Guarded<realParts>, nullptr, prepareComplexIn},
    {0xBEEF0CD2, 0, 0, Guarded<fractMagnitude>, Guarded<realParts>, nullptr, prepareComplexIn},
    {0xBEEF0CD4, 0, 0, Guarded<pointwise<VecCplxAbsSquared>>, Guarded<realParts>, nullptr, prepareComplexIn},
    {0xBEEF0CD7, 0, 0, Guarded<rectangularToPolar>, Guarded<rectangularToPolar>, nullptr, prepareRectangularToPolar},
    {0xBEEF0D17, 0, 0, Guarded<polarToRectangular>, Guarded<polarToRectangular>, nullptr, prepareTwoIn},
    {0xBEEF0CD8, 0, 0, Guarded<split>, Guarded<split>, nullptr, prepareSplit},
    {0xBEEF0CD9, 0, 0, Guarded<split>, Guarded<split>, nullptr, prepareSplit},
    {0xBEEF0CD6, 1, 0, Guarded<product>, Guarded<productBypass>, nullptr, prepareProduct},
    {0xBEEF0CD5, 1, 1, Guarded<modulate>, Guarded<modulate>, GuardedSet<setModulation>, prepareModulation, 0x3},
    {0xBEEF0D2E, 3, 1, Guarded<smoothedMagnitude>, Guarded<magnitudeBypass>, GuardedSet<setSmoothing>,
     prepareSmoothing, 0xF},
    {0xBEEF0D45, 0, 0, Guarded<unwrap>, GUARDED_GENERIC_BYPASS, nullptr, prepareOneToOne},
    {0xBEEF0D2A, 2, 2, Guarded<partitionedConvolution>, GUARDED_GENERIC_BYPASS, GuardedSet<setPartitions>,
     preparePartitioned, 0xC},
    {0xBEEF0CDB, 3, 0, Guarded<rangeOf<VecConvolveRange>>, GUARDED_GENERIC_BYPASS, nullptr, prepareTwoIn},
    {0xBEEF0CDC, 3, 0, Guarded<rangeOf<VecCorrelateRange>>, GUARDED_GENERIC_BYPASS, nullptr, prepareTwoIn},
    {0xBEEF0D4A, 4, 3, Guarded<windowedFold>, GUARDED_GENERIC_BYPASS, GuardedSet<setFoldCoefficients>, prepareFold,
     0x10},
    {0xBEEF0CDD, 1, 0, Guarded<correlationMeasure>, GUARDED_GENERIC_BYPASS, nullptr, prepareTwoIn},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace complex_modules

// The records are constants with static storage, so the returned span stays valid for the life of
// the program.
std::span<const ClassRecord> ComplexClasses() { return complex_modules::RECORDS; }

}  // namespace velmora::dsp::modules
