// Conversions shared by the adaptation layer's audio routines.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace wwe_adapt_audio {

// Every 16-bit result saturates instead of wrapping.
inline int16_t saturate(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }
inline int16_t saturate(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

inline int64_t roundHalfAway(double v) {
  return static_cast<int64_t>(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
}

}  // namespace wwe_adapt_audio
