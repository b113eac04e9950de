#pragma once
// What the generator and source families share: counts from float words and the impulse train.

#include <cstdint>

namespace velmora::dsp::modules {

// The integer part of a count word computed in float: 0 for NaN and anything not above 0,
// INT32_MAX beyond the int32 range.
int32_t CountOf(float value);

// n samples at stride cleared to `zero`, then `value` every `period` samples from the position
// in nextWord (from 0 when it lies beyond one period or is negative); nextWord becomes the first
// position past the block minus n. A period below 1 gives no impulses and keeps nextWord.
void ImpulseTrain(uint32_t* dst, uint32_t stride, uint32_t n, int32_t period, uint32_t& nextWord, uint32_t value,
                  uint32_t zero);

}  // namespace velmora::dsp::modules
