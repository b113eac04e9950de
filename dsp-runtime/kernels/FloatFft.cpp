/*
 * Runs power-of-two float FFTs on KissFFT configurations that are built once and reused by each
 * transform. The factory checks the size, allocates the forward and backward configurations for
 * the requested kind and hands them to the plan, which owns them until it is destroyed. A
 * transform returns without writing when the plan is of the other kind; otherwise it moves an
 * in-place input to the shared scratch buffer and calls KissFFT. The two backward directions then
 * scale their output.
 */
#include "dsp-runtime/kernels/FloatFft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstring>
#include <vector>

#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "interleaved complex floats");

struct FloatFftPlan::Impl {
  kiss_fft_cfg forward = nullptr;
  kiss_fft_cfg backward = nullptr;
  kiss_fftr_cfg realForward = nullptr;
  kiss_fftr_cfg realBackward = nullptr;
  // KissFFT's complex transform allocates per call when run in place: copies go through here.
  std::vector<float> scratch;

  ~Impl() {
    kiss_fft_free(forward);
    kiss_fft_free(backward);
    kiss_fft_free(realForward);
    kiss_fft_free(realBackward);
  }
};

std::unique_ptr<FloatFftPlan> FloatFftPlan::create(FloatFftKind kind, int32_t size) {
  // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 12 & 11 is 8 and
  // fails.
  if (size < MIN_SIZE || size > MAX_SIZE || (size & (size - 1)) != 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (kind == FloatFftKind::Complex) {
    impl->forward = kiss_fft_alloc(size, 0, nullptr, nullptr);
    impl->backward = kiss_fft_alloc(size, 1, nullptr, nullptr);
    impl->scratch.resize(size_t(2 * size));
    // If only one allocation succeeded, destroying impl on this return frees it.
    if (impl->forward == nullptr || impl->backward == nullptr) return nullptr;
  } else {
    impl->realForward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    impl->realBackward = kiss_fftr_alloc(size, 1, nullptr, nullptr);
    // Sized for the larger of the two real-plan inputs, the spectrum: size 8 has 8 / 2 + 1 = 5
    // points, which take 10 floats.
    impl->scratch.resize(size_t(size + 2));
    if (impl->realForward == nullptr || impl->realBackward == nullptr) return nullptr;
  }
  return std::unique_ptr<FloatFftPlan>(new FloatFftPlan(kind, size, std::move(impl)));
}

FloatFftPlan::FloatFftPlan(FloatFftKind kind, int32_t size, std::unique_ptr<Impl> impl)
    : kind_(kind), size_(size), impl_(std::move(impl)) {}

FloatFftPlan::~FloatFftPlan() = default;

void FloatFftPlan::forward(const float* in, float* out) {
  if (kind_ != FloatFftKind::Complex) return;
  if (in == out) in = static_cast<const float*>(std::memcpy(impl_->scratch.data(), in, sizeof(float) * 2 * size_));
  kiss_fft(impl_->forward, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

void FloatFftPlan::backward(const float* in, float* out) {
  if (kind_ != FloatFftKind::Complex) return;
  if (in == out) in = static_cast<const float*>(std::memcpy(impl_->scratch.data(), in, sizeof(float) * 2 * size_));
  kiss_fft(impl_->backward, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
  // KissFFT leaves the inverse unscaled, so forward then backward at size 8 would return 8 times
  // the input. The count is 2 * size_ because real and imaginary parts are both scaled.
  VecScale(out, 1, out, 1, 1.0f / float(size_), 2 * size_);
}

void FloatFftPlan::realForward(const float* in, float* out) {
  if (kind_ != FloatFftKind::Real) return;
  if (in == out) in = static_cast<const float*>(std::memcpy(impl_->scratch.data(), in, sizeof(float) * size_));
  kiss_fftr(impl_->realForward, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void FloatFftPlan::realBackward(const float* in, float* out) {
  if (kind_ != FloatFftKind::Real) return;
  if (in == out) in = static_cast<const float*>(std::memcpy(impl_->scratch.data(), in, sizeof(float) * (size_ + 2)));
  kiss_fftri(impl_->realBackward, reinterpret_cast<const kiss_fft_cpx*>(in), out);
  VecScale(out, 1, out, 1, 1.0f / float(size_), size_);
}

}  // namespace velmora::dsp
