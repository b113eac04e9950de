// Block floating point, the fixed-point FFTs, trigonometry, square root and table logarithm.
// The 16- and 32-bit forms share one template; they differ in the sample type, the
// normalisation ranges and the width of the butterfly products.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "wakeword/frontend/wwe_features.h"

namespace {

template <typename T>
struct Form;

template <>
struct Form<int16_t> {
  using Wide = int32_t;  // products of a normalised value and a Q12 twiddle fit in 32 bits
  static constexpr int32_t kEarlyLo = 8192, kEarlyHi = 16384;
  static constexpr int32_t kLateLo = 4096, kLateHi = 8192;
  static int norm(int16_t* v, int n, int32_t lo, int32_t hi, int* e) {
    return blockNormS16(v, n, lo, hi, e, 0);
  }
};

template <>
struct Form<int32_t> {
  using Wide = int64_t;
  static constexpr int32_t kEarlyLo = 131072, kEarlyHi = 262144;
  static constexpr int32_t kLateLo = 65536, kLateHi = 131072;
  static int norm(int32_t* v, int n, int32_t lo, int32_t hi, int* e) {
    return blockNormS32(v, n, lo, hi, e, 0);
  }
};

// Stores a sum in the sample type; the normalisation ranges keep sums inside it except at
// the very edge of a range, where saturation replaces a wrap.
template <typename T, typename W>
inline T narrow(W v) {
  if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

// cos and sin of 2 pi k / N (k < N/2) from the quarter-wave table of N points.
inline void twiddle(const int16_t* t, int quarter, int k, int32_t* c, int32_t* s) {
  if (k <= quarter) {
    *c = t[k];
    *s = t[quarter - k];
  } else {
    *c = -t[2 * quarter - k];
    *s = t[k - quarter];
  }
}

int log2Of(int n) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  return bits;
}

template <typename T>
void complexTransform(const int16_t* t, int points, T* data, int* exponent, bool inverse) {
  using W = typename Form<T>::Wide;
  const int bits = log2Of(points);
  // Bit-reversed order: r counts i with its bits reversed (a carry that runs downwards).
  for (int i = 0, r = 0; i < points; ++i) {
    if (r > i) {
      std::swap(data[2 * i], data[2 * r]);
      std::swap(data[2 * i + 1], data[2 * r + 1]);
    }
    int bit = points >> 1;
    while (bit > 0 && (r & bit) != 0) {
      r ^= bit;
      bit >>= 1;
    }
    r |= bit;
  }
  const int quarter = points / 2;  // the table is of 2 * points samples
  int stage = 0;
  for (int h = 1; h < points; h *= 2, ++stage) {
    if (stage < 2) {
      Form<T>::norm(data, 2 * points, Form<T>::kEarlyLo, Form<T>::kEarlyHi, exponent);
    } else {
      Form<T>::norm(data, 2 * points, Form<T>::kLateLo, Form<T>::kLateHi, exponent);
    }
    const int step = points / h;  // table index of angle pi j / h is j * step
    for (int j = 0; j < h; ++j) {
      int32_t c = 0, s = 0;
      twiddle(t, quarter, j * step, &c, &s);
      if (inverse) s = -s;
      for (int a = j; a < points; a += 2 * h) {
        const int b = a + h;
        const W re = data[2 * b], im = data[2 * b + 1];
        const W tr = (re * c - im * s) >> 12;
        const W ti = (re * s + im * c) >> 12;
        const W ar = data[2 * a], ai = data[2 * a + 1];
        data[2 * a] = narrow<T>(ar + tr);
        data[2 * a + 1] = narrow<T>(ai + ti);
        data[2 * b] = narrow<T>(ar - tr);
        data[2 * b + 1] = narrow<T>(ai - ti);
      }
    }
  }
  if (inverse) *exponent -= bits;
}

// The step between the N/2-point complex spectrum and the real spectrum of N samples.
// `sign` is +1 forward (halving), -1 inverse (halving g and h by -2 and negating s).
template <typename T>
void realSplit(const int16_t* t, int n, T* data, bool inverse) {
  using W = typename Form<T>::Wide;
  const int half = n / 2, quarter = n / 4;
  for (int k = 1; k < quarter; ++k) {
    const int m = half - k;
    const W xk = data[2 * k], yk = data[2 * k + 1], xm = data[2 * m], ym = data[2 * m + 1];
    W c = t[k], s = t[quarter - k];
    const W e = (xk + xm) / 2, f = (yk - ym) / 2;
    W g = (yk + ym) / 2, h = (xm - xk) / 2;
    if (inverse) {
      g = -g;
      h = -h;
      s = -s;
    }
    const W u = ((s * h) >> 12) - ((c * g) >> 12);
    const W v = ((s * g) >> 12) + ((c * h) >> 12);
    data[2 * k] = narrow<T>(e - u);
    data[2 * k + 1] = narrow<T>(f + v);
    data[2 * m] = narrow<T>(e + u);
    data[2 * m + 1] = narrow<T>(v - f);
  }
  const W x0 = data[0], y0 = data[1];
  if (inverse) {
    data[0] = narrow<T>((x0 + y0) / 2);
    data[1] = narrow<T>((x0 - y0) / 2);
  } else {
    data[0] = narrow<T>(x0 + y0);
    data[1] = narrow<T>(x0 - y0);
  }
}

template <typename T>
void realForward(const int16_t* t, int n, T* data, int* exponent) {
  complexTransform(t, n / 2, data, exponent, false);
  Form<T>::norm(data, n, Form<T>::kLateLo, Form<T>::kLateHi, exponent);
  realSplit(t, n, data, false);
}

template <typename T>
void realInverse(const int16_t* t, int n, T* data, int* exponent) {
  // A spectrum beyond the early range could overflow the pair step: bring it down first
  // (values inside the range pass unchanged).
  T peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max<T>(peak, data[i] < 0 ? -(data[i] + 1) : data[i]);
  if (peak >= Form<T>::kEarlyHi) {
    Form<T>::norm(data, n, Form<T>::kEarlyLo, Form<T>::kEarlyHi, exponent);
  }
  realSplit(t, n, data, true);
  complexTransform(t, n / 2, data, exponent, true);
  Form<T>::norm(data, n, Form<T>::kLateLo, Form<T>::kLateHi, exponent);
}

// Shared body of the three block normalisations over a peak type P.
template <typename V, typename P, typename Magnitude, typename Shift>
int normalise(V* values, int count, P lo, P hi, int* exponent, P peak, Magnitude magnitude,
              Shift shift) {
  for (int i = 0; i < count; ++i) peak = std::max(peak, magnitude(values[i]));
  if (peak == 0) return 0;
  int n = 0;
  while (peak > hi) {
    peak /= 2;
    ++n;
  }
  while (peak <= lo) {
    peak *= 2;
    --n;
  }
  if (n > 0) {
    for (int i = 0; i < count; ++i) values[i] = shift(values[i], n);
  } else if (n < 0) {
    for (int i = 0; i < count; ++i) values[i] = shift(values[i], n);
  }
  *exponent += n;
  return n;
}

}  // namespace

extern "C" {

int blockNormS16(int16_t* v, int count, int32_t lo, int32_t hi, int* exponent, int32_t seed) {
  return normalise<int16_t, int32_t>(
      v, count, lo, hi, exponent, std::abs(seed), [](int16_t x) { return std::abs(int32_t{x}); },
      [](int16_t x, int n) {
        return n > 0 ? static_cast<int16_t>(x >> n)
                     : static_cast<int16_t>(static_cast<int32_t>(x) * (int32_t{1} << -n));
      });
}

int blockNormS32(int32_t* v, int count, int32_t lo, int32_t hi, int* exponent, int32_t seed) {
  return normalise<int32_t, int64_t>(
      v, count, lo, hi, exponent, seed < 0 ? -int64_t{seed} : int64_t{seed},
      [](int32_t x) { return x < 0 ? -int64_t{x} : int64_t{x}; },
      [](int32_t x, int n) {
        return n > 0 ? static_cast<int32_t>(x >> n)
                     : static_cast<int32_t>(static_cast<uint32_t>(x) << -n);
      });
}

int blockNormU32(uint32_t* v, int count, uint32_t lo, uint32_t hi, int* exponent,
                 uint32_t seed) {
  return normalise<uint32_t, uint64_t>(
      v, count, lo, hi, exponent, seed, [](uint32_t x) { return uint64_t{x}; },
      [](uint32_t x, int n) { return n > 0 ? x >> n : x << -n; });
}

void fftS16(const int16_t* t, int points, int16_t* data, int* exponent) {
  complexTransform(t, points, data, exponent, false);
}
void ifftS16(const int16_t* t, int points, int16_t* data, int* exponent) {
  complexTransform(t, points, data, exponent, true);
}
void fftS32(const int16_t* t, int points, int32_t* data, int* exponent) {
  complexTransform(t, points, data, exponent, false);
}
void ifftS32(const int16_t* t, int points, int32_t* data, int* exponent) {
  complexTransform(t, points, data, exponent, true);
}
void rfftS16(const int16_t* t, int n, int16_t* data, int* exponent) { realForward(t, n, data, exponent); }
void irfftS16(const int16_t* t, int n, int16_t* data, int* exponent) { realInverse(t, n, data, exponent); }
void rfftS32(const int16_t* t, int n, int32_t* data, int* exponent) { realForward(t, n, data, exponent); }
void irfftS32(const int16_t* t, int n, int32_t* data, int* exponent) { realInverse(t, n, data, exponent); }

namespace {
// 4096 cos of a 14-bit angle a in [-8192, 8191] (a quarter turn either side of 0).
int32_t cosineArc(int32_t phase) {
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(phase) << 18) >> 18;
  const int32_t y = (a * a) >> 12;
  const int32_t p = ((20076 - ((3692 * y) >> 14)) * y) >> 16;
  return 4096 - p;
}
}  // namespace

int16_t sinQ12(int16_t phase) {
  const int32_t v = cosineArc(int32_t{phase} - 8192);
  return static_cast<int16_t>((phase & 0x4000) != 0 ? -v : v);
}

int16_t cosQ12(int16_t phase) {
  const int32_t v = cosineArc(phase);
  return static_cast<int16_t>(((int32_t{phase} + 8192) & 0x4000) != 0 ? -v : v);
}

int16_t phaseQ14(int16_t im, int16_t re) {
  const int64_t a = im, b = re;
  if (b == 0) return static_cast<int16_t>(a > 0 ? 8191 : a < 0 ? -8192 : 0);
  const int64_t r = (a * 8192) / b;
  const int64_t ar = r < 0 ? -r : r;
  if (ar < 8192) {
    const int64_t l = (r * 5215) / (((r * ((r * 2294) >> 13)) >> 13) + 8192);
    if (b > 0) return static_cast<int16_t>(l);
    return static_cast<int16_t>(a >= 0 ? l + 16383 : l - 16384);
  }
  int64_t g = 0;
  if (ar <= 46340) {
    g = 8192 - (r * 5215) / (((r * r) >> 13) + 2294);
  } else if (ar <= 2965759) {
    g = 8192 - (r * 162) / ((((r >> 7) * (r >> 6)) + 2294) >> 5);
  } else {
    g = 8192 - 42721280 / r;
  }
  return static_cast<int16_t>(a >= 0 ? g : g - 16384);
}

uint16_t isqrtU32(uint32_t v) {
  uint32_t root = 0, bit = uint32_t{1} << 30;
  while (bit > v) bit >>= 2;
  while (bit != 0) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<uint16_t>(root);
}

int16_t tableLog(const WweLogTable* log, uint32_t value, int e) {
  const uint64_t h = static_cast<uint64_t>(log->size);
  uint64_t v = value;
  while (v > 0xFFFFF) {
    v >>= 1;
    ++e;
  }
  v *= h;
  while (v >= 2 * h) {
    v >>= 1;
    ++e;
  }
  if (log->clamp != 0 && e < 0) return log->table[0];
  const int64_t entry = v < h ? log->table[0] : log->table[v - h];
  const int64_t result = entry + (int64_t{e} * 181704) / 256;
  return static_cast<int16_t>(std::clamp<int64_t>(result, -32768, 32767));
}

}  // extern "C"
