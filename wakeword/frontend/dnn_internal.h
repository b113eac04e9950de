#pragma once
// Internal helpers shared by the net structures, the evaluation and the char nets.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace wwe::dnn {

constexpr uint8_t kBiasBit = 0x80;
constexpr int16_t kLogFloor = -11789;  // round(1024 * ln(1e-5)): "impossible" in Q10
constexpr int32_t kOne = 4096;         // 1.0 in Q12

inline uint32_t biasFlag(uint8_t kind) { return kind >> 7; }
inline uint32_t activation(uint8_t kind) { return kind & 7u; }
inline uint32_t groupSize(uint8_t kind) { return (kind >> 3) & 15u; }
inline uint32_t rows(const uint16_t* sizes, const uint8_t* kinds, uint32_t layer) {
  return sizes[layer] - biasFlag(kinds[layer]);
}

// floor(x + 0.5) saturated to T; NaN gives 0 (stored models may hold anything).
template <typename T>
T roundTo(double x) {
  if (std::isnan(x)) return 0;
  double r = std::floor(x + 0.5);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

template <typename T>
T clampTo(int64_t x, int64_t low, int64_t high) {
  return static_cast<T>(x < low ? low : (x > high ? high : x));
}

// A memAlloc copy of `count` values; NULL for none.
template <typename T>
T* copyArray(const T* source, size_t count) {
  if (count == 0 || source == nullptr) return nullptr;
  auto* copy = static_cast<T*>(memAlloc(count * sizeof(T)));
  std::memcpy(copy, source, count * sizeof(T));
  return copy;
}

// A zero-filled memAlloc array of `count` values (one byte for none, never NULL).
template <typename T>
T* zeroArray(size_t count) {
  auto* block = static_cast<T*>(memAlloc(count * sizeof(T)));
  std::memset(block, 0, count * sizeof(T));
  return block;
}

template <typename T>
T* newStruct() {
  auto* block = static_cast<T*>(memAlloc(sizeof(T)));
  std::memset(block, 0, sizeof(T));
  return block;
}

// Checks a layer table: every layer with a bias flag has a unit for it. Fills the row total
// (scales needed) and the matrix count for rows `stride(i)` units apart in layer i's weights.
template <typename Stride>
bool checkLayers(uint32_t layerCount, const uint16_t* sizes, const uint8_t* kinds,
                 Stride stride, uint64_t* rowTotal, uint64_t* matrix) {
  *rowTotal = 0;
  *matrix = 0;
  if (layerCount == 0) return true;
  if (sizes == nullptr || kinds == nullptr) return false;
  for (uint32_t i = 0; i < layerCount; ++i) {
    if (sizes[i] < biasFlag(kinds[i])) return false;
    if (i == 0) continue;
    uint64_t r = rows(sizes, kinds, i);
    *rowTotal += r;
    *matrix += r * stride(i - 1);
  }
  return true;
}

// The fixed-point tables of the integer passes. E and L have one entry before the first
// (index -1), the continuation of their formulas, for the arguments that reach it.
extern const int16_t kSigmoid[64];
extern const int16_t kLogSigmoid[64];
extern const int16_t* const kExp;  // kExp[-1 .. 63]
extern const int16_t* const kLn;   // kLn[-1 .. 63]
extern const uint16_t kExpQHigh[73];
extern const uint16_t kExpQLow[128];

// The int8 kernels' result: (sum * scale) as a 64-bit product, >> 16, low 32 bits.
inline int32_t scaleSum(int32_t sum, uint32_t scale) {
  return static_cast<int32_t>(static_cast<uint32_t>((int64_t{sum} * scale) >> 16));
}

// The 32-bit wrapping sum of x[k] times the k-th signed nibble of w.
int32_t int4Sum(const int16_t* x, const uint8_t* w, uint32_t n);

// Frees a model of net kind `kind` (DNN_KIND_*) with its form's free call.
void freeModel(int kind, const void* model);

int32_t expFix(int32_t a);
int32_t lnFix(int32_t a);

// The activation of integer kinds 0 and 1 from a Q12 accumulator.
int16_t sigmoidQ12(int32_t acc);
int16_t logSigmoidQ10(int32_t acc);

}  // namespace wwe::dnn
