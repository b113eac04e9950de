#pragma once
// The level tracker's record and its entry points (the module class uses the float one; the
// 16-bit and fract32 ones scale their samples by 2^-15 and 2^-31 first).
//
// The record is 21 words: thresholds T1 and T2 (dB), the 500 Hz corner, the power pole (-c and
// 1 - c), the smoothed power, the slow and fast tracker coefficients and levels, the pre-filter
// {b0, b1, b2, a1, a2} and its two states, a spare word and the int32 samples per block.

#include <cstdint>

namespace velmora::dsp::modules {

inline constexpr uint32_t LEVEL_TRACKER_WORDS = 21;

// Sets the record up for blocks of n samples (n > 0) at fs; levels and states start at 0.
void InitLevelTracker(float* record, int32_t n, float fs);
// Advances by one block of samples[k x stride]; answers the decision, 0 or 1.
int32_t UpdateLevelTracker(float* record, const float* samples, int32_t stride);
int32_t UpdateLevelTracker16(float* record, const int16_t* samples, int32_t stride);
int32_t UpdateLevelTrackerFract(float* record, const int32_t* samples, int32_t stride);

}  // namespace velmora::dsp::modules
