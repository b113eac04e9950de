// Arithmetic over whole wires: adders, subtractors and the divider, multipliers (element-wise,
// mono times multichannel, folded into one channel), mid/side, sums of squares, the largest
// magnitude across channels, the channel extremum with its index, clamps, the scaled level filler
// and the coefficient-vector multiplier. Float, fract32 and int32 variants are one template over
// the sample traits of SampleOps.h; fract32 sums saturate after every addition, so the order in
// which inputs and channels are folded is part of the result.

#include <cmath>

#include "dsp-runtime/kernels/StatisticsKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace arithmetic_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// Frames every input and the output share in a fold into one channel.
uint32_t foldFrames(const ModuleCall& call, uint32_t width) {
  uint32_t frames = call.out(0).words() / width;
  for (uint32_t k = 0; k < call.inputs(); ++k) frames = std::min(frames, HeldFrames(call.in(k)) / width);
  return frames;
}

// Every channel of every input, in order, into the output's first channel through `op` (the
// kernel of the fold: add or multiply). A complex float wire folds its real and imaginary
// streams apart.
template <typename S, typename Op>
void foldChannels(const ModuleCall& call, uint32_t width, Op op) {
  using T = typename S::T;
  const uint32_t frames = foldFrames(call, width);
  T* out = S::of(call.out(0));
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    const WireBuffer& in = call.in(k);
    for (uint32_t c = 0; c < in.channels; ++c) {
      for (uint32_t part = 0; part < width; ++part) {
        op(S::of(in) + width * c + part, int32_t(width * in.channels), out + part, int32_t(width), int32_t(frames));
      }
    }
  }
}

// Input 0 copied, then every further input folded in element-wise.
template <typename S, typename Op>
void foldInputs(const ModuleCall& call, Op op) {
  const uint32_t n = CommonWordsOfPins(call);
  auto* out = S::of(call.out(0));
  VecCopy(call.in(0).data, 1, out, 1, int32_t(n));
  for (uint32_t k = 1; k < call.inputs(); ++k) op(S::of(call.in(k)), 1, out, 1, out, 1, int32_t(n));
  ZeroTail(call.out(0), n);
}

template <typename S>
bool add(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  if (call.intWord(0) == 0) {
    foldInputs<S>(call, S::add);
    return true;
  }
  // Only the float adder honours complex wires in the one-channel fold.
  const uint32_t width = std::is_same_v<S, FloatSamples> && call.in(0).complex ? 2 : 1;
  ZeroWire(call.out(0));
  foldChannels<S>(call, width, [](const auto* src, int32_t ss, auto* dst, int32_t ds, int32_t n) {
    S::add(src, ss, dst, ds, dst, ds, n);
  });
  return true;
}

// Output k = input k op input I-1.
template <typename Op>
bool againstLast(const ModuleCall& call, Op op) {
  if (call.inputs() < 2) return false;
  const WireBuffer& last = call.in(call.inputs() - 1);
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& out = call.out(k);
    if (k + 1 >= call.inputs()) {
      ZeroWire(out);
      continue;
    }
    const uint32_t n = CommonWords({&call.in(k), &last, &out});
    op(call.in(k), last, out, int32_t(n));
    ZeroTail(out, n);
  }
  return true;
}

bool subFloat(const ModuleCall& call) {
  return againstLast(call, [](const WireBuffer& a, const WireBuffer& b, const WireBuffer& o, int32_t n) {
    VecSub(a.floats(), 1, b.floats(), 1, o.floats(), 1, n);
  });
}
bool subFract(const ModuleCall& call) {
  return againstLast(call, [](const WireBuffer& a, const WireBuffer& b, const WireBuffer& o, int32_t n) {
    VecSubFract(a.fracts(), 1, b.fracts(), 1, o.fracts(), 1, n);
  });
}
bool subInt(const ModuleCall& call) {
  return againstLast(call, [](const WireBuffer& a, const WireBuffer& b, const WireBuffer& o, int32_t n) {
    VecSubInt(a.fracts(), b.fracts(), o.fracts(), n);
  });
}
bool divide(const ModuleCall& call) {
  return againstLast(call, [](const WireBuffer& a, const WireBuffer& b, const WireBuffer& o, int32_t n) {
    VecDivide(a.floats(), b.floats(), o.floats(), n);
  });
}

// Element-wise product of every input, or (oneChannel) of every channel of every input from a
// start of one (0x7FFFFFFF in fract32, just under one).
template <typename S>
bool multiplyAll(const ModuleCall& call, bool oneChannel) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  if (!oneChannel) {
    foldInputs<S>(call, S::mul);
    return true;
  }
  const uint32_t frames = foldFrames(call, 1);
  ZeroWire(call.out(0));
  VecFillWord(call.out(0).data, 1, std::bit_cast<uint32_t>(S::ONE), int32_t(frames));
  foldChannels<S>(call, 1, [](const auto* src, int32_t ss, auto* dst, int32_t ds, int32_t n) {
    S::mul(src, ss, dst, ds, dst, ds, n);
  });
  return true;
}

template <typename S>
bool multiply(const ModuleCall& call) {
  return multiplyAll<S>(call, call.intWord(0) != 0);
}

// Mono input 0 times every channel of input 1; the output has input 1's shape.
template <typename S>
bool monoTimesChannels(const ModuleCall& call, int16_t shift) {
  if (call.inputs() < 2 || call.outputs() < 1) return false;
  const WireBuffer& mono = call.in(0);
  const WireBuffer& multi = call.in(1);
  const WireBuffer& out = call.out(0);
  const uint32_t channels = std::min(multi.channels, out.channels);
  const uint32_t frames = std::min({mono.words(), multi.blockSize, out.blockSize});
  ZeroWire(out);
  for (uint32_t c = 0; c < channels; ++c) {
    if constexpr (std::is_same_v<S, FloatSamples>) {
      VecMul(mono.floats(), 1, multi.floats() + c, int32_t(multi.channels), out.floats() + c, int32_t(out.channels),
             int32_t(frames));
    } else {
      VecMulShiftFract(mono.fracts(), 1, multi.fracts() + c, int32_t(multi.channels), out.fracts() + c,
                       int32_t(out.channels), shift, int32_t(frames));
    }
  }
  return true;
}

bool monoFloat(const ModuleCall& call) { return monoTimesChannels<FloatSamples>(call, 0); }
// The post-shift is a 16-bit count.
bool monoFract(const ModuleCall& call) { return monoTimesChannels<FractSamples>(call, int16_t(call.word(0))); }

// Word 0 mono times multichannel; else word 1 = 1 folds into one channel; else element-wise.
template <typename S>
bool twoModeMultiply(const ModuleCall& call) {
  if (call.intWord(0) != 0) {
    return monoTimesChannels<S>(call, std::is_same_v<S, FloatSamples> ? 0 : int16_t(call.word(2)));
  }
  return multiplyAll<S>(call, call.intWord(1) == 1);
}

template <typename T, void (*Kernel)(const T*, const T*, T*, T*, int32_t)>
bool midSide(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 2) return false;
  const uint32_t n = CommonWordsOfPins(call);
  auto view = [](const WireBuffer& w) { return reinterpret_cast<T*>(w.data); };
  Kernel(view(call.in(0)), view(call.in(1)), view(call.out(0)), view(call.out(1)), int32_t(n));
  ZeroTail(call.out(0), n);
  ZeroTail(call.out(1), n);
  return true;
}

template <typename S>
void squareAccumulate(const typename S::T* src, int32_t ss, typename S::T* dst, int32_t ds, int32_t n) {
  if constexpr (std::is_same_v<S, FloatSamples>) {
    VecSquareAccumulate(src, ss, dst, ds, n);
  } else {
    VecSquareAccumulateFract(src, ss, dst, ds, n);
  }
}

template <typename S>
bool sumOfSquares(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  ZeroWire(call.out(0));
  if (call.intWord(0) == 1) {
    foldChannels<S>(call, 1, squareAccumulate<S>);
    return true;
  }
  const uint32_t n = CommonWordsOfPins(call);
  for (uint32_t k = 0; k < call.inputs(); ++k) squareAccumulate<S>(S::of(call.in(k)), 1, S::of(call.out(0)), 1, int32_t(n));
  return true;
}

template <typename S>
bool largestMagnitude(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const uint32_t frames = foldFrames(call, 1);
  auto* out = S::of(call.out(0));
  ZeroWire(call.out(0));
  const WireBuffer& first = call.in(0);
  S::absolute(S::of(first), int32_t(first.channels), out, 1, int32_t(frames));
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    const WireBuffer& in = call.in(k);
    for (uint32_t c = k == 0 ? 1 : 0; c < in.channels; ++c) {
      const auto* x = S::of(in) + c;
      for (uint32_t t = 0; t < frames; ++t) out[t] = std::max(out[t], S::abs(x[uint64_t(t) * in.channels]));
    }
  }
  return true;
}

// Channel extremum (fract32): word 0 picks 0 max, 1 min, 2 max magnitude, 3 min magnitude;
// output 1 (when present) gets the winning channel, ties keeping the lower one.
bool channelExtremum(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  uint32_t frames = 0;
  int32_t* index = ClearedIndexOutput(call, frames);
  const int32_t op = call.intWord(0);
  if (op < 0 || op > 3) return true;
  ExtremumAcrossChannels<FractSamples>(in.fracts(), in.channels, out.fracts(), index, frames, op >= 2,
                                       op == 0 || op == 2);
  return true;
}

bool clampFloat(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const uint32_t n = CommonWordsOfPins(call);
  VecClamp(call.in(0).floats(), call.out(0).floats(), int32_t(n), call.floatWord(0), call.floatWord(1));
  ZeroTail(call.out(0), n);
  return true;
}

// Words 1 and 3 follow the float bounds in words 0 and 2.
int32_t setClampFract(const ModuleCall& call, uint32_t) {
  call.word(1) = uint32_t(FloatToFract32(call.floatWord(0)));
  call.word(3) = uint32_t(FloatToFract32(call.floatWord(2)));
  return DSP_OK;
}

bool clampFract(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const uint32_t n = CommonWordsOfPins(call);
  VecClampInt(call.in(0).fracts(), call.out(0).fracts(), call.intWord(1), call.intWord(3), int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

// Word 1 the mantissa (truncated toward zero, single precision), word 2 the exponent of the
// float gain in word 0; a gain that is not finite gives 0 and 0.
int32_t setLevelFiller(const ModuleCall& call, uint32_t) {
  int exponent = 0;
  const float mantissa = std::frexp(call.floatWord(0), &exponent);
  const bool finite = std::isfinite(mantissa);
  call.word(1) = uint32_t(finite ? int32_t(mantissa * 2147483648.0f) : 0);
  call.word(2) = uint32_t(finite ? int32_t(exponent) : 0);
  return DSP_OK;
}

// Output channel c is filled with input word c times the gain.
bool levelFiller(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t mantissa = call.intWord(1);
  const int32_t shift = int16_t(call.word(2));
  for (uint32_t c = 0; c < out.channels; ++c) {
    const int32_t v = c < in.words() ? PostShift(Q31Mul(in.fracts()[c], mantissa), shift) : 0;
    VecFillWord(out.data + c, int32_t(out.channels), uint32_t(v), int32_t(out.blockSize));
  }
  return true;
}

// Coefficient-vector multiplier: word 0 N (fixed at creation), word 1 shift; private 0 N float
// coefficients, 1 their fract32 forms. A block longer than N is refused at creation.
int32_t prepareCoefficients(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const uint32_t n = call.word(0);
  if (call.in(0).blockSize > n) return DSP_OUT_OF_RANGE;
  int32_t status = AllocatePrivateArray(call, 0, n, ARRAY_PREFERENCE);
  if (status == DSP_OK) status = AllocatePrivateArray(call, 1, n, ARRAY_PREFERENCE);
  return status;
}

int32_t setCoefficients(const ModuleCall& call, uint32_t) {
  const uint64_t n = call.allocated(0);
  int32_t status = DSP_OK;
  if (call.word(0) != n) {  // N is the size of the arrays; it cannot change
    call.word(0) = uint32_t(n);
    status = DSP_OUT_OF_RANGE;
  }
  const float* coeffs = call.array<float>(0, n);
  int32_t* fracts = call.array<int32_t>(1, n);
  if (!coeffs || !fracts) return DSP_OUT_OF_RANGE;
  const int32_t shift = LargestExponent(coeffs, n);
  ScaleToFract(coeffs, fracts, n, shift);
  call.word(1) = uint32_t(shift);
  return status;
}

bool coefficientMultiply(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint64_t n = call.allocated(1);
  const int32_t* fracts = call.array<int32_t>(1, n);
  if (!fracts) return false;
  const uint32_t channels = std::min(in.channels, out.channels);
  const uint32_t frames = uint32_t(std::min<uint64_t>({in.blockSize, out.blockSize, n}));
  const int16_t shift = ShiftWord(call.word(1));
  ZeroWire(out);
  for (uint32_t c = 0; c < channels; ++c) {
    VecMulShiftFract(in.fracts() + c, int32_t(in.channels), fracts, 1, out.fracts() + c, int32_t(out.channels), shift,
                     int32_t(frames));
  }
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF082C, 1, 0, Guarded<add<FloatSamples>>, BYPASS},
    {0xBEEF0881, 1, 0, Guarded<add<FractSamples>>, BYPASS},
    {0xBEEF082D, 1, 0, Guarded<add<IntSamples>>, BYPASS},
    {0xBEEF0842, 0, 0, Guarded<subFloat>, BYPASS},
    {0xBEEF08CA, 0, 0, Guarded<subFract>, BYPASS},
    {0xBEEF0843, 0, 0, Guarded<subInt>, BYPASS},
    {0xBEEF082F, 0, 0, Guarded<divide>, BYPASS},
    {0xBEEF0FF0, 1, 0, Guarded<multiply<FloatSamples>>, BYPASS},
    {0xBEEF08A0, 1, 0, Guarded<multiply<FractSamples>>, BYPASS},
    {0xBEEF0839, 2, 0, Guarded<twoModeMultiply<FloatSamples>>, BYPASS},
    {0xBEEF08A5, 3, 0, Guarded<twoModeMultiply<FractSamples>>, BYPASS},
    {0xBEEF0FD0, 0, 0, Guarded<monoFloat>, Guarded<CopyInput1Body>},
    {0xBEEF0883, 1, 0, Guarded<monoFract>, Guarded<CopyInput1Body>},
    {0xBEEF0844, 0, 0, Guarded<midSide<float, VecMidSide>>, BYPASS},
    {0xBEEF08CB, 0, 0, Guarded<midSide<int32_t, VecMidSideFract>>, BYPASS},
    {0xBEEF0845, 0, 0, Guarded<midSide<int32_t, VecMidSideInt>>, BYPASS},
    {0xBEEF0841, 1, 0, Guarded<sumOfSquares<FloatSamples>>, BYPASS},
    {0xBEEF08C8, 1, 0, Guarded<sumOfSquares<FractSamples>>, BYPASS},
    {0xBEEF087E, 0, 0, Guarded<largestMagnitude<FloatSamples>>, BYPASS},
    {0xBEEF089C, 0, 0, Guarded<largestMagnitude<FractSamples>>, BYPASS},
    {0xBEEF0D27, 2, 0, Guarded<channelExtremum>, BYPASS},
    {0xBEEF084E, 2, 0, Guarded<clampFloat>, BYPASS, nullptr, nullptr, 0x3},
    {0xBEEF088B, 4, 0, Guarded<clampFract>, BYPASS, GuardedSet<setClampFract>, nullptr, 0x5},
    {0xBEEF0FD2, 3, 0, Guarded<levelFiller>, BYPASS, GuardedSet<setLevelFiller>, nullptr, 0x1},
    {0xBEEF0D4C, 2, 2, Guarded<coefficientMultiply>, BYPASS, GuardedSet<setCoefficients>, prepareCoefficients, 0x4},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace arithmetic_modules

std::span<const ClassRecord> ArithmeticClasses() { return arithmetic_modules::RECORDS; }

}  // namespace velmora::dsp::modules
