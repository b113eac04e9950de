// Knuth's lagged-Fibonacci generator ran_array (TAOCP Vol. 2, 3rd edition, section 3.6)
// with the improved seeding of 2002: X[j] = (X[j-100] - X[j-37]) mod 2^30.

#include <cstdint>

#include "wakeword/core/wwe_runtime.h"

namespace {

constexpr int kLong = 100;         // the long lag
constexpr int kShort = 37;         // the short lag
constexpr int32_t kModulus = 1 << 30;
constexpr int kSeedingRounds = 70;
constexpr int kQuality = 1009;     // values generated per refill
constexpr int kHandedOut = 100;    // of which the first ones are handed out

inline int32_t modDiff(int32_t x, int32_t y) { return (x - y) & (kModulus - 1); }

}  // namespace

struct RanState {
  int position;           // values of `output` already handed out, 0..100
  int32_t x[kLong];       // the generator state
  int32_t output[kQuality];
};

namespace {

void ranArray(RanState* r, int32_t* a, int n) {
  int i, j;
  for (j = 0; j < kLong; j++) a[j] = r->x[j];
  for (; j < n; j++) a[j] = modDiff(a[j - kLong], a[j - kShort]);
  for (i = 0; i < kShort; i++, j++) r->x[i] = modDiff(a[j - kLong], a[j - kShort]);
  for (; i < kLong; i++, j++) r->x[i] = modDiff(a[j - kLong], r->x[i - kShort]);
}

void ranStart(RanState* r, int32_t seed) {
  int32_t x[kLong + kLong - 1];
  int32_t ss = (seed + 2) & (kModulus - 2);
  for (int j = 0; j < kLong; j++) {
    x[j] = ss;  // bootstrap the buffer
    ss <<= 1;
    if (ss >= kModulus) ss -= kModulus - 2;  // cyclic shift of 29 bits
  }
  x[1]++;  // make x[1] (and only x[1]) odd
  ss = seed & (kModulus - 1);
  for (int t = kSeedingRounds - 1; t;) {
    for (int j = kLong - 1; j > 0; j--) {  // "square"
      x[j + j] = x[j];
      x[j + j - 1] = 0;
    }
    for (int j = kLong + kLong - 2; j >= kLong; j--) {
      x[j - (kLong - kShort)] = modDiff(x[j - (kLong - kShort)], x[j]);
      x[j - kLong] = modDiff(x[j - kLong], x[j]);
    }
    if (ss & 1) {  // "multiply by z"
      for (int j = kLong; j > 0; j--) x[j] = x[j - 1];
      x[0] = x[kLong];  // shift the buffer cyclically
      x[kShort] = modDiff(x[kShort], x[kLong]);
    }
    if (ss) {
      ss >>= 1;
    } else {
      t--;
    }
  }
  int j = 0;
  for (; j < kShort; j++) r->x[j + kLong - kShort] = x[j];
  for (; j < kLong; j++) r->x[j - kShort] = x[j];
  for (j = 0; j < 10; j++) ranArray(r, x, kLong + kLong - 1);  // warm things up
}

}  // namespace

extern "C" {

RanState* ranNew(uint32_t seed) {
  auto* r = static_cast<RanState*>(memAlloc(sizeof(RanState)));
  ranStart(r, static_cast<int32_t>(seed & (kModulus - 1)));
  r->position = kHandedOut;
  return r;
}

uint32_t ranNext(RanState* r) {
  if (r->position >= kHandedOut) {
    ranArray(r, r->output, kQuality);
    r->position = 0;
  }
  return static_cast<uint32_t>(r->output[r->position++]);
}

void ranFree(RanState* r) { memFree(r); }

}  // extern "C"
