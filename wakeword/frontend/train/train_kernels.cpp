// Frame transforms of the trainer's spectral masks and its small vector kernels.
//
// The masks move a frame into the cosine domain with an orthonormal DCT-III and back with the
// orthonormal DCT-II, its exact inverse: with no coefficient zeroed a frame comes back as it
// went in.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "wakeword/frontend/train/train_internal.h"
#include "wakeword/frontend/wwe_train.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// n floats of working space, on the stack when they fit.
class Scratch {
 public:
  explicit Scratch(uint32_t n) {
    if (n > sizeof stack_ / sizeof stack_[0]) heap_.resize(n);
  }
  float* data() { return heap_.empty() ? stack_ : heap_.data(); }

 private:
  float stack_[256];
  std::vector<float> heap_;
};

// Runs `transform` from `in` into a scratch copy, so that in and out may be the same array.
template <typename Transform>
void throughScratch(const float* in, float* out, uint32_t n, Transform transform) {
  Scratch space(n);
  float* scratch = space.data();
  transform(in, scratch, n);
  for (uint32_t i = 0; i < n; ++i) out[i] = scratch[i];
}

// cos(base_k (i + 0.5)) for k, i < n, base_k = pi k / n rounded to float: both transforms read
// it (DCT-III by column, DCT-II by row). One table per thread, remade when n changes.
const std::vector<float>& cosines(uint32_t n) {
  thread_local std::vector<float> table;
  thread_local uint32_t size = 0;
  if (size != n) {
    table.resize(size_t{n} * n);
    for (uint32_t k = 0; k < n; ++k) {
      const float base = static_cast<float>(kPi * k / n);
      for (uint32_t i = 0; i < n; ++i)
        table[size_t{k} * n + i] = std::cos(base * (static_cast<float>(i) + 0.5f));
    }
    size = n;
  }
  return table;
}

// y_i = s (x_0 / sqrt2 + sum_{j>=1} x_j cos(pi j (i + 0.5) / N)), s = sqrt(2 / N).
void dct3Into(const float* x, float* y, uint32_t n) {
  const float s = std::sqrt(2.0f / static_cast<float>(n));
  const float half = static_cast<float>(1.0 / std::sqrt(2.0));
  const std::vector<float>& c = cosines(n);
  for (uint32_t i = 0; i < n; ++i) {
    float sum = x[0] * half;
    for (uint32_t j = 1; j < n; ++j) sum += x[j] * c[size_t{j} * n + i];
    y[i] = s * sum;
  }
}

// z_k = s c_k sum_i x_i cos(pi k (i + 0.5) / N), c_0 = 1 / sqrt2, else 1.
void dct2Into(const float* x, float* z, uint32_t n) {
  const float s = std::sqrt(2.0f / static_cast<float>(n));
  const float half = static_cast<float>(1.0 / std::sqrt(2.0));
  const std::vector<float>& c = cosines(n);
  for (uint32_t k = 0; k < n; ++k) {
    float sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += x[i] * c[size_t{k} * n + i];
    z[k] = s * sum * (k == 0 ? half : 1.0f);
  }
}

int16_t toQ12(float v) {
  const float scaled = v * 4096.0f;
  if (!(scaled > -32768.0f)) return scaled != scaled ? 0 : -32768;
  if (scaled >= 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);  // truncation toward zero
}

template <typename Transform>
void q12Transform(const int16_t* in, int16_t* out, uint32_t n, Transform transform) {
  std::vector<float> x(n);
  for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]) / 4096.0f;
  throughScratch(x.data(), x.data(), n, transform);
  for (uint32_t i = 0; i < n; ++i) out[i] = toQ12(x[i]);
}

}  // namespace

namespace wwe::train {

// dct2(dct3(x) with [c, c + w) zeroed) = x - dct2(the band of dct3(x)): the same map in 2wn
// products instead of 2n^2, since the pair is exact inverses.
void removeCosineBand(const float* x, float* out, uint32_t n, uint32_t c, uint32_t w) {
  const float s = std::sqrt(2.0f / static_cast<float>(n));
  const float half = static_cast<float>(1.0 / std::sqrt(2.0));
  const std::vector<float>& table = cosines(n);
  w = std::min(w, n - std::min(c, n));
  Scratch space(w);
  float* band = space.data();
  for (uint32_t b = 0; b < w; ++b) {
    const uint32_t i = c + b;
    float sum = x[0] * half;
    for (uint32_t j = 1; j < n; ++j) sum += x[j] * table[size_t{j} * n + i];
    band[b] = s * sum;
  }
  for (uint32_t k = 0; k < n; ++k) {
    float sum = 0;
    for (uint32_t b = 0; b < w; ++b) sum += band[b] * table[size_t{k} * n + c + b];
    out[k] = x[k] - s * sum * (k == 0 ? half : 1.0f);
  }
}

}  // namespace wwe::train

extern "C" {

void dct3Float(const float* in, float* out, uint32_t n) {
  if (n > 0) throughScratch(in, out, n, dct3Into);
}
void dct2Float(const float* in, float* out, uint32_t n) {
  if (n > 0) throughScratch(in, out, n, dct2Into);
}
void dct3Q12(const int16_t* in, int16_t* out, uint32_t n) {
  if (n > 0) q12Transform(in, out, n, dct3Into);
}
void dct2Q12(const int16_t* in, int16_t* out, uint32_t n) {
  if (n > 0) q12Transform(in, out, n, dct2Into);
}

void smoothVector(float* p, const float* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = 0.10000002f * p[i] + 0.9f * q[i];
}

// The plain kernel is the only one: the compiler vectorises its inner loop, so there is no
// separate vector body to hold to it.
MomentumUpdateFn momentumUpdateSelect(int wantSimd) {
  (void)wantSimd;
  return momentumUpdate;
}

}  // extern "C"
