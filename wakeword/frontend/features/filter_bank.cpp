// Triangular filter accumulation and the frame energy, shared by the filter-bank feature object
// and the mel filter object.

#include <cstdio>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"

namespace wwe::features {

// Sums power-spectrum bins under overlapping filters and adds up energies in integer arithmetic,
// keeping each total as a mantissa with a count of halvings. Channel j runs from edges[j] to
// edges[j + 2] with both ends left out, and the weights of all channels lie one after another in a
// single array. The layout check makes sure that edges, bins and weights fit before
// accumulateChannel relies on them. The remaining functions prepare the outputs and arguments of
// the context calls and build the row matrix.
int checkLayout(const FilterLayout& layout, int edgeCount, int weightCount, int bins) {
  if (layout.channels < 1 || edgeCount != layout.channels + 2 || layout.edges == nullptr) return 1;
  if (weightCount < 0 || (weightCount > 0 && layout.weights == nullptr)) return 1;
  int64_t needed = 0;
  for (int j = 0; j < layout.channels; ++j) {
    const int first = layout.edges[j], end = layout.edges[j + 2];
    if (end <= first || end > bins) return 1;
    // Only the bins between the edges need weights: edges 0 and 5 take bins 1 to 4, so 5 - 0 - 1 =
    // 4.
    needed += end - first - 1;
  }
  return needed <= weightCount ? 0 : 1;
}

ChannelSum accumulateRun(const uint32_t* power, int firstBin, const uint16_t* weights, int count) {
  // The sum stays below 2^31 by halving it and counting the halvings in f.
  uint64_t a = 0;
  int f = 0;
  for (int k = 0; k < count; ++k) {
    const uint64_t p = power[firstBin + k];
    const uint64_t w = weights[k];
    uint64_t term = 0;
    if (w == 32768) {
      term = shiftRight(p, f);
    } else {
      // Computes p * w / 2^15 in two halves. For p = 196608 and w = 16384 the high half is 3, and
      // 3 * 16384 * 2 = 98304, half of p.
      term = shiftRight((p >> 16) * w * 2, f) + shiftRight((p & 0xFFFF) * w, f + 15);
    }
    a += term;
    while (a >= (uint64_t{1} << 31)) {
      a >>= 1;
      ++f;
    }
  }
  return {static_cast<uint32_t>(a), f};
}

// Moves the caller's weight pointer past this channel, so channels must be taken in rising order
// from 0.
ChannelSum accumulateChannel(const uint32_t* power, const uint16_t* edges, int j,
                             const uint16_t** weights) {
  const int count = edges[j + 2] > edges[j] ? edges[j + 2] - edges[j] - 1 : 0;
  const ChannelSum sum = accumulateRun(power, edges[j] + 1, *weights, count);
  *weights += count;
  return sum;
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
    // With d at most 31 and a 32-bit term, the sum cannot overflow 64 bits.
    mantissa += uint64_t{a} << d;
  }
  while (mantissa >= (uint64_t{1} << 32)) {
    mantissa >>= 1;
    ++exponent;
  }
}

// Clears the outputs before later checks can fail, so a failed call leaves nulls and zeros;
// logEnergy may be null.
bool clearFeatsOutputs(const char* function, int16_t*** features, int* frameCount, int* dimension,
                       int16_t** logEnergy) {
  if (features == nullptr || frameCount == nullptr || dimension == nullptr) {
    std::printf("passed in invalid NULL pointers to %s\n", function);
    return false;
  }
  *features = nullptr;
  *frameCount = 0;
  *dimension = 0;
  if (logEnergy != nullptr) *logEnergy = nullptr;
  return true;
}

bool startContextFeats(const char* function, const void* ob, const void* config, const void* context,
                       const void* contextDef, const int16_t* samples, int count, int16_t*** features,
                       int* frameCount, int* dimension, int16_t** logEnergy) {
  if (!clearFeatsOutputs(function, features, frameCount, dimension, logEnergy)) return false;
  if (ob == nullptr && config == nullptr) {
    std::printf("Error: both featOb and featObC are NULL\n");
    return false;
  }
  if (context == nullptr && contextDef == nullptr) {
    std::printf("Error: both fcontextOb and fcontextObC are NULL\n");
    return false;
  }
  return count >= 0 && (samples != nullptr || count == 0);
}

// Puts row pointers and values in one block, so freeing the result frees both. The extra byte
// keeps the size above zero for no frames.
int16_t** rowMatrix(const int16_t* values, int frames, int dim) {
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(dim);
  const size_t head = static_cast<size_t>(frames) * sizeof(int16_t*);
  auto* block = static_cast<uint8_t*>(memAlloc(head + count * sizeof(int16_t) + 1));
  auto** rows = reinterpret_cast<int16_t**>(block);
  auto* data = reinterpret_cast<int16_t*>(block + head);
  if (count > 0) std::memcpy(data, values, count * sizeof(int16_t));
  for (int k = 0; k < frames; ++k) rows[k] = data + static_cast<size_t>(k) * static_cast<size_t>(dim);
  return rows;
}

}  // namespace wwe::features
