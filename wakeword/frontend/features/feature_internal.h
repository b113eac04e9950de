#pragma once
// What the filter-bank feature object and the mel filter object share: the triangular filter
// accumulation, the log-energy accumulation and the checks of a filter layout.

#include <cstdint>

#include "wakeword/frontend/wwe_features.h"

namespace wwe::features {

// x >> n, and 0 for shifts past the width.
inline uint64_t shiftRight(uint64_t x, int n) { return n >= 64 ? 0 : x >> n; }

// A triangular filter bank: channel j covers bins e[j] + 1 .. e[j + 2] - 1 and takes the next
// e[j + 2] - e[j] - 1 weights (Q15, 32768 = 1.0).
struct FilterLayout {
  const uint16_t* edges;
  const uint16_t* weights;
  int channels;
};

// 0 when the layout's counts and edges fit a spectrum of `bins` power values.
int checkLayout(const FilterLayout& layout, int edgeCount, int weightCount, int bins);

// One channel's 31-bit accumulator `a` with its shift `f` (the sum is a x 2^f).
struct ChannelSum {
  uint32_t a;
  int f;
};
// Accumulates `count` bins from `firstBin` with the next `count` weights.
ChannelSum accumulateRun(const uint32_t* power, int firstBin, const uint16_t* weights, int count);
// Accumulates channel j; advances *weights past its entries.
ChannelSum accumulateChannel(const uint32_t* power, const uint16_t* edges, int j,
                             const uint16_t** weights);

// The frame energy as mantissa x 2^exponent, summed channel by channel.
struct EnergySum {
  uint64_t mantissa = 0;
  int exponent = 0;
  // Adds a channel sum whose scale differs from the mantissa's by `shift` (right when positive).
  void add(uint32_t a, int shift);
};

// The table logarithm over an unsigned 16-bit table of a stored configuration.
inline WweLogTable logTableOf(const uint16_t* table, int16_t size, int16_t clamp) {
  return WweLogTable{const_cast<int16_t*>(reinterpret_cast<const int16_t*>(table)), size, clamp};
}

inline bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// 16 bits, saturated.
inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// (scale x (log - offset)) / 4096 with offset and scale unsigned.
inline int16_t scaleFeature(int16_t log, uint16_t offset, uint16_t scale) {
  return saturate16((int64_t{scale} * (int64_t{log} - int64_t{offset})) / 4096);
}

// The start of every get-feats call: false, after printing "passed in invalid NULL pointers to
// <function>", when an output pointer is missing; else the outputs are cleared.
bool clearFeatsOutputs(const char* function, int16_t*** features, int* frameCount, int* dimension,
                       int16_t** logEnergy);

// A new matrix of `frames` rows of `dim` values copied from `values`: one memAlloc block, the
// row pointers first (memFree frees all of it).
int16_t** rowMatrix(const int16_t* values, int frames, int dim);

// 16 bits, saturated to +-32767 (the cepstral kinds keep -32768 out of their outputs).
inline int16_t clamp32767(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32767 ? -32767 : v);
}

}  // namespace wwe::features
