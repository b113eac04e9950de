// The comparison, statistics, sorting and dynamics kernels behind C linkage, for the
// numpy/scipy reference test (ctypes).
#include "dsp-runtime/kernels/CompareKernels.h"
#include "dsp-runtime/kernels/DynamicsKernels.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"

using namespace velmora::dsp;

// C linkage keeps the symbol names unmangled, so ctypes can look them up as written here. Default
// visibility keeps them exported even if the library is built with hidden symbols.
#define QW_EXPORT extern "C" __attribute__((visibility("default")))

using F = float;
using I = int32_t;

// One use makes four exports: two vectors or a vector and a constant, each for float and for
// int32. COMPARE(Lt) yields qwk_VecCompareLt, LtConst, LtInt and LtConstInt. The constant comes
// last in the float form but second in the integer form, so the two need different ctypes argument
// lists.
#define COMPARE(Name)                                                                                 \
  QW_EXPORT void qwk_VecCompare##Name(const F* a, const F* b, I* d, I n) { VecCompare##Name(a, b, d, n); } \
  QW_EXPORT void qwk_VecCompare##Name##Const(const F* s, I* d, I n, F c) { VecCompare##Name##Const(s, d, n, c); } \
  QW_EXPORT void qwk_VecCompare##Name##Int(const I* a, const I* b, I* d, I n) { VecCompare##Name##Int(a, b, d, n); } \
  QW_EXPORT void qwk_VecCompare##Name##ConstInt(const I* s, I c, I* d, I n) { VecCompare##Name##ConstInt(s, c, d, n); }
COMPARE(Eq)
COMPARE(Ne)
COMPARE(Lt)
COMPARE(Le)
COMPARE(Gt)
COMPARE(Ge)

QW_EXPORT void qwk_VecInRange(const F* s, I* flags, I mode, I* result, F lo, F hi, I n) {
  VecInRange(s, flags, mode, result, lo, hi, n);
}
// The bounds come before mode and result here, while the float form takes them after. Both orders
// follow the kernels.
QW_EXPORT void qwk_VecInRangeInt(const I* s, I* flags, I lo, I hi, I mode, I* result, I n) {
  VecInRangeInt(s, flags, lo, hi, mode, result, n);
}
// Each operand and the destination has its own stride. The whole kernel name is pasted in, so it
// must include the Int suffix.
#define BITWISE(name) \
  QW_EXPORT void qwk_##name(const I* a, I as, const I* b, I bs, I* d, I ds, I n) { name(a, as, b, bs, d, ds, n); }
BITWISE(VecAndInt)
BITWISE(VecOrInt)
BITWISE(VecXorInt)
QW_EXPORT void qwk_VecAndConstInt(const I* s, I* d, I mask, I n) { VecAndConstInt(s, d, mask, n); }
// The state word is read and written back, so a caller that keeps it can detect a crossing between
// two blocks.
QW_EXPORT void qwk_VecZeroCrossFract(const I* s, I ss, I* d, I ds, I direction, I* state, I n) {
  VecZeroCrossFract(s, ss, d, ds, direction, state, n);
}

// The I(...) cast fixes the return type of the fixed-point exports at 32 bits, whatever integer
// type the kernel returns.
#define STATISTIC(name)                                                                            \
  QW_EXPORT F qwk_##name(const F* s, I n) { return name(s, n); }                                  \
  QW_EXPORT I qwk_##name##Fract(const I* s, I n) { return I(name##Fract(s, n)); }                  \
  QW_EXPORT F qwk_##name##Strided(const F* s, I stride, I n) { return name##Strided(s, stride, n); }
STATISTIC(VecSum)
STATISTIC(VecMean)
STATISTIC(VecMeanSquare)
STATISTIC(VecRms)
STATISTIC(VecVariance)
STATISTIC(VecStdDev)
QW_EXPORT F qwk_VecEnergy(const F* s, I n) { return VecEnergy(s, n); }
QW_EXPORT int64_t qwk_VecEnergyFract(const I* s, I n) { return VecEnergyFract(s, n); }
QW_EXPORT F qwk_VecEnergyStrided(const F* s, I stride, I n) { return VecEnergyStrided(s, stride, n); }

// The extremum is the return value and its position goes through the index pointer.
QW_EXPORT F qwk_VecMaxIndex(const F* s, I n, I* index) { return VecMaxIndex(s, n, index); }
QW_EXPORT F qwk_VecMinIndex(const F* s, I n, I* index) { return VecMinIndex(s, n, index); }
QW_EXPORT I qwk_VecMaxIndexFract(const I* s, I n, I* index) { return VecMaxIndexFract(s, n, index); }
QW_EXPORT I qwk_VecMinIndexFract(const I* s, I n, I* index) { return VecMinIndexFract(s, n, index); }
QW_EXPORT F qwk_VecMaxIndexStrided(const F* s, I stride, I n, I* index) { return VecMaxIndexStrided(s, stride, n, index); }
QW_EXPORT F qwk_VecMinIndexStrided(const F* s, I stride, I n, I* index) { return VecMinIndexStrided(s, stride, n, index); }
// The magnitude kernels take a stride without having Strided in their name, so n is the fourth
// thing to pass only after s and stride are set.
QW_EXPORT F qwk_VecMaxAbsIndex(const F* s, I stride, I n, I* index) { return VecMaxAbsIndex(s, stride, n, index); }
QW_EXPORT I qwk_VecMaxAbsIndexFract(const I* s, I stride, I n, I* index) { return VecMaxAbsIndexFract(s, stride, n, index); }
QW_EXPORT F qwk_VecMaxAbs(const F* s, I stride, I n, I* index) { return VecMaxAbs(s, stride, n, index); }

#define BLOCK_STATISTIC(Name)                                                                                \
  QW_EXPORT void qwk_VecBlock##Name(const F* s, F* d, I total, I blocks) { VecBlock##Name(s, d, total, blocks); } \
  QW_EXPORT void qwk_VecBlock##Name##Fract(const I* s, I* d, I total, I blocks) {                           \
    VecBlock##Name##Fract(s, d, total, blocks);                                                              \
  }
// The list macro comes from the included headers and applies BLOCK_STATISTIC to its names, so a
// statistic added there gains both exports without an edit here.
QW_BLOCK_STATISTICS(BLOCK_STATISTIC)

QW_EXPORT void qwk_VecSquareAccumulate(const F* s, I ss, F* d, I ds, I n) { VecSquareAccumulate(s, ss, d, ds, n); }
QW_EXPORT void qwk_VecSquareAccumulateFract(const I* s, I ss, I* d, I ds, I n) {
  VecSquareAccumulateFract(s, ss, d, ds, n);
}
// The return value is the stack depth the sort used, not a status.
QW_EXPORT I qwk_SortFloats(F* v, I n) { return SortFloats(v, n); }
// Samples are moved as raw 32-bit words, so the untyped pointers accept float and fixed-point
// blocks alike.
QW_EXPORT void qwk_VecSampleHold(const void* s, I ss, void* d, I ds, const I* ctrl, I cs, uint32_t* held, I n) {
  VecSampleHold(s, ss, d, ds, ctrl, cs, held, n);
}

// The level is updated in place, but the gain goes in by value and comes back as the return value.
// A caller working block by block has to pass that result into the next call.
QW_EXPORT F qwk_AgcComputeGain(const F* s, F* g, I n, F* level, F la, F lr, F ga, F gr, F gain, F reference, F slope,
                               F offset) {
  return AgcComputeGain(s, g, n, level, la, lr, ga, gr, gain, reference, slope, offset);
}
// Unlike the float form this returns nothing: the running gain lives in state and the held gain is
// a plain input.
QW_EXPORT void qwk_AgcComputeGainFract(I* g, I instant, I smooth, I gate, I reference, I slope, I maxBoost, I maxCut,
                                       I held, I fall, I rise, I* state, I coeff, I n) {
  AgcComputeGainFract(g, instant, smooth, gate, reference, slope, maxBoost, maxCut, held, fall, rise, state, coeff, n);
}
// The knee's inverse is passed ready-made, so it must agree with knee; for a hard knee the gtest
// passes 0 for both.
QW_EXPORT F qwk_DynamicsGainCore(const F* s, F* d, I n, F* env, F attack, F release, F threshold, F knee, F slope,
                                 F inverseKnee, F offset) {
  return DynamicsGainCore(s, d, n, env, attack, release, threshold, knee, slope, inverseKnee, offset);
}
QW_EXPORT void qwk_EnvelopeAttackReleaseFract(const I* s, I* d, I* env, I attack, I release, I threshold, I slope,
                                              I offset, I knee, I inverseKneeScaled, I n) {
  EnvelopeAttackReleaseFract(s, d, env, attack, release, threshold, slope, offset, knee, inverseKneeScaled, n);
}
// request, stage and env all carry over between calls, and the kernel may clear the request once
// it has acted on it.
QW_EXPORT void qwk_GainEnvelopeStages(const F* s, I ss, F* d, I ds, F attack, F decay, F sustain, F release, F peak,
                                      I* request, I* stage, F* env, I n) {
  GainEnvelopeStages(s, ss, d, ds, attack, decay, sustain, release, peak, request, stage, env, n);
}
QW_EXPORT void qwk_EnvelopeFollower(const F* s, I ss, F* d, I ds, F attack, F release, F* state, I n) {
  EnvelopeFollower(s, ss, d, ds, attack, release, state, n);
}
QW_EXPORT void qwk_EnvelopeFollowerFract(const I* s, I ss, I* d, I ds, I attack, I release, I* state, I n) {
  EnvelopeFollowerFract(s, ss, d, ds, attack, release, state, n);
}
