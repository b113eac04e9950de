#pragma once
// Float FFT plans for the float spectral module classes: complex forward and backward (scaled by
// 1/N), real-to-complex and complex-to-real (scaled by 1/N, so that the pair is an identity), for
// power-of-two sizes 4 ... 16384. Backed by KissFFT; a plan allocates only when it is made.
//
// Complex data are interleaved (re, im); a real spectrum is the n/2 + 1 points 0 ... n/2. Input
// and output may be the same buffer. One plan serves one thread at a time.

#include <cstdint>
#include <memory>

namespace velmora::dsp {

enum class FloatFftKind : uint8_t { Complex, Real };

class FloatFftPlan {
 public:
  static constexpr int32_t MIN_SIZE = 4;
  static constexpr int32_t MAX_SIZE = 16384;

  // nullptr for sizes that are not a power of two within MIN_SIZE ... MAX_SIZE.
  static std::unique_ptr<FloatFftPlan> create(FloatFftKind kind, int32_t size);
  ~FloatFftPlan();
  FloatFftPlan(const FloatFftPlan&) = delete;
  FloatFftPlan& operator=(const FloatFftPlan&) = delete;

  FloatFftKind kind() const { return kind_; }
  int32_t size() const { return size_; }

  // Complex plans: size points in, size points out; the backward form includes 1/size.
  void forward(const float* in, float* out);
  void backward(const float* in, float* out);
  // Real plans: size samples to size/2 + 1 points, and back (with 1/size).
  void realForward(const float* in, float* out);
  void realBackward(const float* in, float* out);

 private:
  struct Impl;
  FloatFftPlan(FloatFftKind kind, int32_t size, std::unique_ptr<Impl> impl);

  FloatFftKind kind_;
  int32_t size_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::dsp
