// The plain dot-product kernels, the momentum update and the kernel selectors. Built with
// -ffp-contract=off: the float loops must round every product and every sum, so that the
// vector twins can be held to them.

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/simd_probe.h"

extern "C" {

int32_t dotS16S8(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale) {
  // The sum wraps in 32 bits on purpose: the vector kernel gives the same wrapped value.
  uint32_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) {
    sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  }
  return wwe::dnn::scaleSum(static_cast<int32_t>(sum), scale);
}

int32_t dotS16S4(const int16_t* x, const uint8_t* w, uint32_t n, uint32_t scale) {
  const int64_t product = int64_t{scale} * wwe::dnn::int4Sum(x, w, n);
  return static_cast<int32_t>((product / 7) >> 9);
}

int32_t dotS16S4Unrolled(const int16_t* x, const uint8_t* w, uint32_t n, uint32_t scale) {
  uint32_t sum = 0;
  uint32_t k = 0;
  auto term = [](int16_t value, int nibble) {
    return static_cast<uint32_t>(int32_t{value} * (nibble >= 8 ? nibble - 16 : nibble));
  };
  for (; k + 16 <= n; k += 16) {
    const uint8_t* b = w + k / 2;
    const int16_t* v = x + k;
    sum += term(v[0], b[0] & 15) + term(v[1], b[0] >> 4) + term(v[2], b[1] & 15) +
           term(v[3], b[1] >> 4) + term(v[4], b[2] & 15) + term(v[5], b[2] >> 4) +
           term(v[6], b[3] & 15) + term(v[7], b[3] >> 4) + term(v[8], b[4] & 15) +
           term(v[9], b[4] >> 4) + term(v[10], b[5] & 15) + term(v[11], b[5] >> 4) +
           term(v[12], b[6] & 15) + term(v[13], b[6] >> 4) + term(v[14], b[7] & 15) +
           term(v[15], b[7] >> 4);
  }
  for (; k + 2 <= n; k += 2) sum += term(x[k], w[k / 2] & 15) + term(x[k + 1], w[k / 2] >> 4);
  if (k < n) sum += term(x[k], w[k / 2] & 15);
  const int64_t product = int64_t{scale} * static_cast<int32_t>(sum);
  return static_cast<int32_t>(product / 3584);
}

float dotF32(const float* x, const float* w, uint32_t n) {
  double sum = 0.0;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<double>(x[k]) * static_cast<double>(w[k]);
  return static_cast<float>(sum);
}

void momentumUpdate(float* weights, uint32_t columns, uint32_t rows, const float* inputs,
                    float rate, float momentum, const float* deltas, float* velocities) {
  for (uint32_t r = 0; r < rows; ++r) {
    float* w = weights + size_t{r} * columns;
    float* v = velocities + size_t{r} * columns;
    for (uint32_t c = 0; c < columns; ++c) {
      v[c] = v[c] * momentum + deltas[r] * rate * inputs[c];
      w[c] += v[c];
    }
  }
}

DotS16S8Fn dotS16S8Select(int accelerate) {
  return accelerate != 0 && haveSIMD() != 0 ? dotS16S8Neon : dotS16S8;
}

DotF32Fn dotF32Select(int accelerate) {
  return accelerate != 0 && haveSIMD() != 0 ? dotF32Neon : dotF32;
}

// The unrolled int4 kernel is plain code: no processor test.
DotS16S4Fn dotS16S4Select(int accelerate) {
  return accelerate != 0 ? dotS16S4Unrolled : dotS16S4;
}

}  // extern "C"

namespace wwe::dnn {

int32_t int4Sum(const int16_t* x, const uint8_t* w, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) {
    int nibble = (w[k / 2] >> (k % 2 == 0 ? 0 : 4)) & 15;
    sum += static_cast<uint32_t>(int32_t{x[k]} * (nibble >= 8 ? nibble - 16 : nibble));
  }
  return static_cast<int32_t>(sum);
}

}  // namespace wwe::dnn
