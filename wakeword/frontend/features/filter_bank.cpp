// Triangular filter accumulation and the frame energy, shared by the filter-bank feature object
// and the mel filter object.

#include "wakeword/frontend/features/feature_internal.h"

namespace wwe::features {

int checkLayout(const FilterLayout& layout, int edgeCount, int weightCount, int bins) {
  if (layout.channels < 1 || edgeCount != layout.channels + 2 || layout.edges == nullptr) return 1;
  if (weightCount < 0 || (weightCount > 0 && layout.weights == nullptr)) return 1;
  int64_t needed = 0;
  for (int j = 0; j < layout.channels; ++j) {
    const int first = layout.edges[j], end = layout.edges[j + 2];
    if (end <= first || end > bins) return 1;
    needed += end - first - 1;
  }
  return needed <= weightCount ? 0 : 1;
}

ChannelSum accumulateChannel(const uint32_t* power, const uint16_t* edges, int j,
                             const uint16_t** weights) {
  // The sum stays below 2^31 by halving it and counting the halvings in f.
  uint64_t a = 0;
  int f = 0;
  const uint16_t* w = *weights;
  for (int bin = edges[j] + 1; bin < edges[j + 2]; ++bin, ++w) {
    const uint64_t p = power[bin];
    uint64_t term = 0;
    if (*w == 32768) {
      term = shiftRight(p, f);
    } else {
      term = shiftRight((p >> 16) * *w * 2, f) + shiftRight((p & 0xFFFF) * *w, f + 15);
    }
    a += term;
    while (a >= (uint64_t{1} << 31)) {
      a >>= 1;
      ++f;
    }
  }
  *weights = w;
  return {static_cast<uint32_t>(a), f};
}

void EnergySum::add(uint32_t a, int shift) {
  if (a == 0) return;
  if (shift >= 0) {
    mantissa += shiftRight(a, shift);
  } else {
    // floor((m + a 2^d) / 2) = floor(m / 2) + a 2^(d - 1): halving the mantissa first is exact
    // while the term alone is at least 2^32, which the loop below would halve anyway.
    int d = -shift;
    while (d > 31) {
      mantissa >>= 1;
      ++exponent;
      --d;
    }
    mantissa += uint64_t{a} << d;
  }
  while (mantissa >= (uint64_t{1} << 32)) {
    mantissa >>= 1;
    ++exponent;
  }
}

}  // namespace wwe::features
