#pragma once
// What the per-bin Kalman filter classes share: the transition factor from the drift time
// constant, the residual-gain curve (straight segments in dB between the layout's breakpoints)
// and the size rules of their tap and curve words.

#include <cstdint>

#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

// The largest transition factor (the float just below 1): the weights always forget a little.
inline constexpr uint32_t KALMAN_MAX_TRANSITION_BITS = 0x3F7FFFF9;

// min(exp(-1 / (fs x tau)), the largest factor); a NaN takes the largest factor too.
float KalmanTransition(float sampleRate, float tau);

// Words of the residual-gain curve: the point count P and the two arrays that P sized at
// creation (breakpoints 2P floats, coefficients 4(P - 1) floats).
struct GainCurve {
  uint32_t countWord;
  uint32_t pointsArray;
  uint32_t coeffsArray;
};

// Private arrays for the curve of pointCount points (the count word as created).
int32_t AllocateGainCurve(const ModuleCall& call, const GainCurve& curve, uint32_t preference);
// The curve's point count as the arrays allow it: a larger word is refused and written back.
int32_t CheckCurvePoints(const ModuleCall& call, const GainCurve& curve);
// Derives the coefficients of every segment (equal x values pulled apart first); answers the
// point count in use (0 when the arrays are not the module's).
uint32_t DeriveGainCurve(const ModuleCall& call, const GainCurve& curve);
// G in place: to dB, through the curve, back to linear; then E (B complex bins) scaled by G.
void ApplyGainCurve(const ModuleCall& call, const GainCurve& curve, float* gains, float* spectrum, uint32_t bins);

// A tap count word against the taps allocated: negative or beyond them is refused and the
// nearest allowed count written back.
int32_t CheckTapWord(const ModuleCall& call, uint32_t word, uint32_t allocatedTaps);
// The tap count to run with, whatever the word holds.
inline uint32_t TapsInUse(const ModuleCall& call, uint32_t word, uint32_t allocatedTaps) {
  const int32_t n = call.intWord(word);
  return n <= 0 ? 0 : uint32_t(n) < allocatedTaps ? uint32_t(n) : allocatedTaps;
}

}  // namespace velmora::dsp::modules
