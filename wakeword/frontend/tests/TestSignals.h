#pragma once
// Test signals of the feature tests.

#include <cmath>
#include <cstdint>
#include <vector>

namespace wwe::features::testing {

// Speech-like audio: a few harmonics of a gliding pitch under a slow envelope, and a little
// noise; `level` is the envelope's peak.
inline std::vector<int16_t> voiced(size_t count, double level = 6000) {
  std::vector<int16_t> x(count);
  uint32_t s = 12345;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 140 + 30 * std::sin(2 * M_PI * 1.3 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    s = s * 1664525u + 1013904223u;
    v = v * (0.2 + 0.8 * std::fabs(std::sin(2 * M_PI * 2.1 * t))) * level + (static_cast<int32_t>(s >> 16) % 200 - 100);
    x[i] = static_cast<int16_t>(std::lround(v));
  }
  return x;
}

}  // namespace wwe::features::testing
