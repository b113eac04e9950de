// Comparison and logic: relational tests between two wires or against a constant (int32 1 or 0
// per word), bitwise AND / OR / XOR of several wires, AND with a constant mask, range tests with
// a block verdict in public word 2, and the fract32 zero-crossing detector.
//
// Op codes (word 0): 0 equal, 1 not equal, 2 less, 3 less or equal, 4 greater, 5 greater or
// equal. The two-wire classes and the fract32 constant class clear the output first, so another
// code gives zeros; the float and int32 constant classes do not, and another code leaves the
// output as it was.

#include <bit>

#include "dsp-runtime/kernels/CompareKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace comparisons_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

using FloatPair = void (*)(const float*, const float*, int32_t*, int32_t);
using IntPair = void (*)(const int32_t*, const int32_t*, int32_t*, int32_t);
using FloatConst = void (*)(const float*, int32_t*, int32_t, float);
using IntConst = void (*)(const int32_t*, int32_t, int32_t*, int32_t);

constexpr FloatPair FLOAT_PAIR[] = {VecCompareEq, VecCompareNe, VecCompareLt, VecCompareLe, VecCompareGt, VecCompareGe};
constexpr IntPair INT_PAIR[] = {VecCompareEqInt, VecCompareNeInt, VecCompareLtInt,
                                VecCompareLeInt, VecCompareGtInt, VecCompareGeInt};
constexpr FloatConst FLOAT_CONST[] = {VecCompareEqConst, VecCompareNeConst, VecCompareLtConst,
                                      VecCompareLeConst, VecCompareGtConst, VecCompareGeConst};
constexpr IntConst INT_CONST[] = {VecCompareEqConstInt, VecCompareNeConstInt, VecCompareLtConstInt,
                                  VecCompareLeConstInt, VecCompareGtConstInt, VecCompareGeConstInt};

// The kernel of op code `op`, or null for a code outside 0-5.
template <typename Fn, size_t N>
Fn kernelOf(const Fn (&table)[N], int32_t op) {
  return op >= 0 && uint32_t(op) < N ? table[op] : nullptr;
}

template <bool Float>
bool compareWires(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  const uint32_t n = CommonWordsOfPins(call);
  ZeroWire(out);
  if constexpr (Float) {
    if (auto kernel = kernelOf(FLOAT_PAIR, call.intWord(0))) kernel(call.in(0).floats(), call.in(1).floats(), out.fracts(), int32_t(n));
  } else {
    if (auto kernel = kernelOf(INT_PAIR, call.intWord(0))) kernel(call.in(0).fracts(), call.in(1).fracts(), out.fracts(), int32_t(n));
  }
  return true;
}

// PreFill: clear the whole output first (the fract32 class).
template <bool Float, bool PreFill>
bool compareConstant(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  const uint32_t n = CommonWordsOfPins(call);
  if (PreFill) ZeroWire(out);
  if constexpr (Float) {
    if (auto kernel = kernelOf(FLOAT_CONST, call.intWord(0))) kernel(call.in(0).floats(), out.fracts(), int32_t(n), call.floatWord(1));
  } else {
    if (auto kernel = kernelOf(INT_CONST, call.intWord(0))) kernel(call.in(0).fracts(), call.intWord(1), out.fracts(), int32_t(n));
  }
  return true;
}

bool zeroOutput(const ModuleCall& call) {
  if (call.outputs() >= 1) ZeroWire(call.out(0));
  return true;
}

// Every word of output 0 set to the integer 1.
bool ones(const ModuleCall& call) {
  if (call.outputs() >= 1) VecFillWord(call.out(0).data, 1, 1, int32_t(call.out(0).words()));
  return true;
}

using BitKernel = void (*)(const int32_t*, int32_t, const int32_t*, int32_t, int32_t*, int32_t, int32_t);

// Word 0: 0 AND, 1 OR, anything else XOR; word 1 oneChannel.
bool bitwise(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const int32_t op = call.intWord(0);
  const BitKernel kernel = op == 0 ? VecAndInt : op == 1 ? VecOrInt : VecXorInt;
  const WireBuffer& out = call.out(0);
  if (call.intWord(1) == 0) {
    const uint32_t n = CommonWordsOfPins(call);
    VecCopy(call.in(0).data, 1, out.data, 1, int32_t(n));
    for (uint32_t k = 1; k < call.inputs(); ++k) kernel(call.in(k).fracts(), 1, out.fracts(), 1, out.fracts(), 1, int32_t(n));
    ZeroTail(out, n);
    return true;
  }
  uint32_t frames = out.words();
  for (uint32_t k = 0; k < call.inputs(); ++k) frames = std::min(frames, HeldFrames(call.in(k)));
  ZeroWire(out);
  const WireBuffer& first = call.in(0);
  VecCopy(first.data, int32_t(first.channels), out.data, 1, int32_t(frames));
  for (uint32_t k = 0; k < call.inputs(); ++k) {
    const WireBuffer& in = call.in(k);
    for (uint32_t c = k == 0 ? 1 : 0; c < in.channels; ++c) {
      kernel(in.fracts() + c, int32_t(in.channels), out.fracts(), 1, out.fracts(), 1, int32_t(frames));
    }
  }
  return true;
}

bool andMask(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const uint32_t n = CommonWordsOfPins(call);
  VecAndConstInt(call.in(0).fracts(), call.out(0).fracts(), call.intWord(0), int32_t(n));
  ZeroTail(call.out(0), n);
  return true;
}

// Range test: words 0 and 1 the inclusive bounds, 2 the verdict, 3 the output mode (1: the
// verdict into output word 0, 2: a flag per sample; anything else, or no output wire: only the
// verdict word). A module built with another mode is kept: the host may change it later.
template <bool Float>
bool rangeTest(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const bool hasOutput = call.outputs() >= 1;
  const int32_t asked = call.intWord(3);
  const int32_t mode = hasOutput && (asked == 1 || asked == 2) ? asked : 0;
  int32_t* flags = hasOutput ? call.out(0).fracts() : nullptr;
  uint32_t n = in.words();
  if (mode == 2) n = std::min(n, call.out(0).words());
  if (mode == 1 && call.out(0).words() == 0) return true;
  int32_t result = 1;
  if constexpr (Float) {
    VecInRange(in.floats(), flags, mode, &result, call.floatWord(0), call.floatWord(1), int32_t(n));
  } else {
    VecInRangeInt(in.fracts(), flags, call.intWord(0), call.intWord(1), mode, &result, int32_t(n));
  }
  call.word(2) = uint32_t(result);
  if (mode == 2) ZeroTail(call.out(0), n);
  return true;
}

// Exactly one output wire: all ones; otherwise nothing.
bool rangeBypass(const ModuleCall& call) { return call.outputs() == 1 ? ones(call) : true; }

// Zero-crossing detector: private 0 one sign word per channel of input 0.
bool zeroCrossFract(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  int32_t* states = call.array<int32_t>(0, in.channels);
  if (!states) return false;
  const uint32_t channels = std::min(in.channels, out.channels);
  const uint32_t frames = std::min(in.blockSize, out.blockSize);
  ZeroWire(out);
  for (uint32_t c = 0; c < channels; ++c) {
    VecZeroCrossFract(in.fracts() + c, int32_t(in.channels), out.fracts() + c, int32_t(out.channels), call.intWord(0),
                      &states[c], int32_t(frames));
  }
  return true;
}

constexpr ModuleProcessFn ZERO = Guarded<zeroOutput>;

constexpr ModuleClass ROWS[] = {
    {0xBEEF0826, 1, 0, Guarded<compareWires<true>>, ZERO},
    {0xBEEF0895, 1, 0, Guarded<compareWires<false>>, ZERO},
    {0xBEEF0896, 1, 0, Guarded<compareWires<false>>, ZERO},
    {0xBEEF0827, 2, 0, Guarded<compareConstant<true, false>>, ZERO, nullptr, nullptr, 0x2},
    {0xBEEF0894, 2, 0, Guarded<compareConstant<false, true>>, ZERO},
    {0xBEEF0897, 2, 0, Guarded<compareConstant<false, false>>, ZERO},
    {0xBEEF0825, 2, 0, Guarded<bitwise>, Guarded<ones>},
    {0xBEEF0893, 1, 0, Guarded<andMask>, BYPASS},
    {0xBEEF0829, 4, 0, Guarded<rangeTest<true>>, Guarded<rangeBypass>, nullptr, nullptr, 0x3},
    {0xBEEF08D8, 4, 0, Guarded<rangeTest<false>>, Guarded<rangeBypass>},
    {0xBEEF08D9, 1, 1, Guarded<zeroCrossFract>, ZERO, nullptr, PrepareChannelStates},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace comparisons_modules

std::span<const ClassRecord> ComparisonClasses() { return comparisons_modules::RECORDS; }

}  // namespace velmora::dsp::modules
