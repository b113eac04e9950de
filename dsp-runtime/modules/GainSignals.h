#pragma once
// What the level-driven families share (dynamics, meters, smoothed gains, mutes and fades):
// glide coefficients from a time word and a wire's sample rate, and gain outputs filled with a
// constant word.
//
// A wire without a usable sample rate (0, negative, NaN) leaves every coefficient word as it
// was, so that a layout mistake never turns a coefficient into infinity or NaN.

#include <cmath>
#include <cstdint>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

inline float WireRate(const WireBuffer& wire) { return wire.wire ? wire.wire->sampleRate : 0.0f; }
inline bool UsableRate(float rate) { return std::isfinite(rate) && rate > 0.0f; }

// Word `coefficientWord` = TimeConstantToCoeff(samplesPerUpdate, time, rate of `wire`), as a
// float word or (fract) its FloatToFract32 form; unchanged without a usable rate.
inline void WriteTimeCoefficient(const ModuleCall& call, uint32_t coefficientWord, int32_t samplesPerUpdate,
                                 float timeMs, const WireBuffer& wire, bool fract = false) {
  const float rate = WireRate(wire);
  if (!UsableRate(rate)) return;
  const float c = TimeConstantToCoeff(samplesPerUpdate, timeMs, rate);
  if (fract) {
    call.word(coefficientWord) = uint32_t(FloatToFract32(c));
  } else {
    call.setFloatWord(coefficientWord, c);
  }
}

// 1 - 1 / ratio; a ratio of 0 counts as 1 (no compression) instead of giving infinity.
inline float SlopeOfRatio(float ratio) { return ratio == 0.0f ? 0.0f : 1.0f - 1.0f / ratio; }

// Every word of the wire set to `word` (1.0f as bits for a float unity gain).
inline void FillWireWord(const WireBuffer& wire, uint32_t word) { VecFillWord(wire.data, 1, word, int32_t(wire.words())); }

inline constexpr uint32_t FLOAT_ONE_WORD = 0x3F800000u;
inline constexpr uint32_t Q28_ONE = 0x10000000u;
inline constexpr uint32_t Q824_ONE_WORD = 0x01000000u;

// Fills every output wire with `Word` (the neutral gain of the class's output format).
template <uint32_t Word>
bool FillOutputsBody(const ModuleCall& call) {
  for (uint32_t k = 0; k < call.outputs(); ++k) FillWireWord(call.out(k), Word);
  return true;
}
template <uint32_t Word>
inline constexpr ModuleProcessFn FILL_BYPASS = Guarded<FillOutputsBody<Word>>;

// Mask bit of public word k.
constexpr uint32_t WordBit(uint32_t k) { return 1u << (ModuleInstance::PUBLIC_BASE + k); }

}  // namespace velmora::dsp::modules
