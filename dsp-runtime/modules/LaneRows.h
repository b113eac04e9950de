#pragma once
// Eight bins at a time as whole vector rows: per-bin records of P floats (eight records one
// after another, record j at j x P) turned into P rows of eight lanes (lane j from record j)
// and back, by in-register transposes rather than one scalar move per float. Pure data
// movement: every float arrives unchanged.

#include <cstdint>
#include <cstring>

namespace velmora::dsp::modules {

using Lanes8 = float __attribute__((vector_size(32)));
using Lanes4 = float __attribute__((vector_size(16)));

namespace lane_rows {

inline Lanes8 load8(const float* p) {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// A pair of floats moves as one 64-bit unit, so that two pairs meet in registers rather than
// through a store and a wider load.
using PairUnits = double __attribute__((vector_size(16)));
inline double pairAt(const float* p) {
  double u;
  std::memcpy(&u, p, sizeof u);
  return u;
}
// Two floats of p and two of q.
inline Lanes4 loadPairs(const float* p, const float* q) { return Lanes4(PairUnits{pairAt(p), pairAt(q)}); }
inline Lanes8 join(Lanes4 lo, Lanes4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }
inline Lanes4 low(Lanes8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
inline Lanes4 high(Lanes8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
inline void store4(float* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }
inline void storePairs(float* p, float* q, Lanes4 v) {
  const PairUnits u = PairUnits(v);
  const double first = u[0], second = u[1];
  std::memcpy(p, &first, sizeof first);
  std::memcpy(q, &second, sizeof second);
}
inline Lanes8 unpackLow(Lanes8 a, Lanes8 b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13); }
inline Lanes8 unpackHigh(Lanes8 a, Lanes8 b) { return __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15); }
inline Lanes8 pairsLow(Lanes8 a, Lanes8 b) { return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13); }
inline Lanes8 pairsHigh(Lanes8 a, Lanes8 b) { return __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15); }

// Two 4 x 4 transposes, one per half: four rows (r | r + 4) become four columns of eight lanes,
// and the same network takes the columns back to rows.
inline void transpose4(Lanes8* v) {
  const Lanes8 t0 = unpackLow(v[0], v[1]), t1 = unpackHigh(v[0], v[1]);
  const Lanes8 t2 = unpackLow(v[2], v[3]), t3 = unpackHigh(v[2], v[3]);
  v[0] = pairsLow(t0, t2);
  v[1] = pairsHigh(t0, t2);
  v[2] = pairsLow(t1, t3);
  v[3] = pairsHigh(t1, t3);
}

// An 8 x 8 transpose, its own inverse.
inline void transpose8(Lanes8* v) {
  Lanes8 s[8];
  for (uint32_t q = 0; q < 8; q += 4) {
    const Lanes8 t0 = unpackLow(v[q], v[q + 1]), t1 = unpackHigh(v[q], v[q + 1]);
    const Lanes8 t2 = unpackLow(v[q + 2], v[q + 3]), t3 = unpackHigh(v[q + 2], v[q + 3]);
    s[q] = pairsLow(t0, t2);
    s[q + 1] = pairsHigh(t0, t2);
    s[q + 2] = pairsLow(t1, t3);
    s[q + 3] = pairsHigh(t1, t3);
  }
  for (uint32_t c = 0; c < 4; ++c) {
    v[c] = __builtin_shufflevector(s[c], s[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[c + 4] = __builtin_shufflevector(s[c], s[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

}  // namespace lane_rows

// Columns 0 ... C - 1 of eight records of P floats from `records` into rows[0 ... C - 1].
template <uint32_t P, uint32_t C = P>
[[gnu::always_inline]] inline void RecordsToLanes(const float* records, Lanes8* rows) {
  using namespace lane_rows;
  static_assert(C <= P);
  uint32_t c = 0;
  for (; c + 8 <= C; c += 8) {
    for (uint32_t j = 0; j < 8; ++j) rows[c + j] = load8(records + j * P + c);
    transpose8(rows + c);
  }
  if (c + 4 <= C) {
    for (uint32_t j = 0; j < 4; ++j) rows[c + j] = join(load4(records + j * P + c), load4(records + (j + 4) * P + c));
    transpose4(rows + c);
    c += 4;
  }
  if (c + 2 <= C) {
    Lanes8 y0, y1;
    if constexpr (P == 2) {
      // Pairs one after another (complex points): two whole loads.
      const Lanes8 a = load8(records), b = load8(records + 8);
      y0 = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
      y1 = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    } else {
      y0 = join(loadPairs(records + c, records + P + c), loadPairs(records + 4 * P + c, records + 5 * P + c));
      y1 = join(loadPairs(records + 2 * P + c, records + 3 * P + c), loadPairs(records + 6 * P + c, records + 7 * P + c));
    }
    rows[c] = __builtin_shufflevector(y0, y1, 0, 2, 8, 10, 4, 6, 12, 14);
    rows[c + 1] = __builtin_shufflevector(y0, y1, 1, 3, 9, 11, 5, 7, 13, 15);
    c += 2;
  }
  if (c < C) {
    for (uint32_t j = 0; j < 8; ++j) rows[c][j] = records[j * P + c];
  }
}

// The way back: rows[0 ... P - 1] into all P columns of eight records.
template <uint32_t P>
[[gnu::always_inline]] inline void LanesToRecords(const Lanes8* rows, float* records) {
  using namespace lane_rows;
  uint32_t c = 0;
  for (; c + 8 <= P; c += 8) {
    Lanes8 v[8];
    for (uint32_t j = 0; j < 8; ++j) v[j] = rows[c + j];
    transpose8(v);
    for (uint32_t j = 0; j < 8; ++j) std::memcpy(records + j * P + c, &v[j], sizeof v[j]);
  }
  if (c + 4 <= P) {
    Lanes8 v[4] = {rows[c], rows[c + 1], rows[c + 2], rows[c + 3]};
    transpose4(v);
    for (uint32_t j = 0; j < 4; ++j) {
      store4(records + j * P + c, low(v[j]));
      store4(records + (j + 4) * P + c, high(v[j]));
    }
    c += 4;
  }
  if (c + 2 <= P) {
    const Lanes8 u0 = unpackLow(rows[c], rows[c + 1]), u1 = unpackHigh(rows[c], rows[c + 1]);
    if constexpr (P == 2) {
      const Lanes8 a = __builtin_shufflevector(u0, u1, 0, 1, 2, 3, 8, 9, 10, 11);
      const Lanes8 b = __builtin_shufflevector(u0, u1, 4, 5, 6, 7, 12, 13, 14, 15);
      std::memcpy(records, &a, sizeof a);
      std::memcpy(records + 8, &b, sizeof b);
      return;
    }
    storePairs(records + c, records + P + c, low(u0));
    storePairs(records + 4 * P + c, records + 5 * P + c, high(u0));
    storePairs(records + 2 * P + c, records + 3 * P + c, low(u1));
    storePairs(records + 6 * P + c, records + 7 * P + c, high(u1));
    c += 2;
  }
  if (c < P) {
    for (uint32_t j = 0; j < 8; ++j) records[j * P + c] = rows[c][j];
  }
}

}  // namespace velmora::dsp::modules
