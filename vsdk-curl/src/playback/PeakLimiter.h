#pragma once
// Two-channel look-ahead peak limiter for the test-audio mixer.
//
// Input is delayed by the attack length A, so the gain envelope has reached a coming peak by
// the time that peak leaves the delay line. The first A frames after a reset produce no output.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace velmora::playback {

template <typename Sample>
class VolumeProcessor {
 public:
  virtual ~VolumeProcessor() = default;
  // Interleaved frames: both pointers step two samples per frame. Returns frames written,
  // in place from the start of the buffer.
  virtual uint32_t process(Sample* first, Sample* second, uint32_t frames) = 0;
  virtual uint32_t getLatency() const = 0;
  virtual void reset() = 0;
};

template <unsigned Channels, typename Sample>
class PeakLimiter;

template <typename Sample>
class PeakLimiter<2, Sample> final : public VolumeProcessor<Sample> {
 public:
  // delayLength must be a power of two above the attack length.
  explicit PeakLimiter(uint32_t delayLength = 1024) : delayLength_(delayLength), mask_(delayLength - 1) {}

  void setup(Sample outputGain, Sample threshold, Sample attackMs, Sample releaseMs, float rate) {
    outputGain_ = outputGain;
    threshold_ = threshold / outputGain;
    attack_ = std::min(static_cast<uint32_t>(attackMs * Sample(0.001) * rate), delayLength_ - 1);
    attackCoefficient_ = std::pow(Sample(0.01), Sample(1000) / (attackMs * rate));
    releaseCoefficient_ = std::pow(Sample(0.01), Sample(1000) / (releaseMs * rate));
    if (!delay_) delay_ = std::make_unique<Sample[]>(2 * delayLength_);
    reset();
    enabled_ = true;
  }

  uint32_t process(Sample* first, Sample* second, uint32_t frames) override {
    if (!enabled_) return frames;
    if (std::abs(envelope_ - peak_) < Sample(2e-5)) envelope_ = peak_;
    const uint32_t holdLength = (3 * attack_) / 2;
    Sample* line0 = delay_.get();
    Sample* line1 = delay_.get() + delayLength_;
    uint32_t written = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const Sample x0 = first[2 * i];
      const Sample x1 = second[2 * i];
      line0[position_] = x0;
      line1[position_] = x1;
      const Sample m = std::max(std::abs(x0), std::abs(x1));
      if (peak_ < m) {
        peak_ = m;
        holdCount_ = 0;
      } else if (++holdCount_ >= holdLength) {
        holdCount_ = 0;
        const Sample oldPeak = peak_;
        peak_ = std::max(threshold_, m);
        if (oldPeak > threshold_) {
          for (uint32_t k = 1; k <= attack_; ++k) {
            const uint32_t at = (position_ - k) & mask_;
            peak_ = std::max({peak_, std::abs(line0[at]), std::abs(line1[at])});
          }
        }
      }
      const Sample c = envelope_ < peak_ ? attackCoefficient_ : releaseCoefficient_;
      envelope_ = peak_ + (envelope_ - peak_) * c;
      if (fill_ < attack_) {
        ++fill_;
      } else {
        const uint32_t at = (position_ - attack_) & mask_;
        const Sample gain = (envelope_ == threshold_ ? Sample(1) : threshold_ / envelope_) * outputGain_;
        first[2 * written] = std::clamp(line0[at] * gain, Sample(-1), Sample(1));
        second[2 * written] = std::clamp(line1[at] * gain, Sample(-1), Sample(1));
        ++written;
      }
      position_ = (position_ + 1) & mask_;
    }
    return written;
  }

  uint32_t getLatency() const override { return attack_; }

  void reset() override {
    holdCount_ = 0;
    position_ = 0;
    fill_ = 0;
    peak_ = threshold_;
    envelope_ = threshold_;
    if (delay_) std::fill(delay_.get(), delay_.get() + 2 * delayLength_, Sample(0));
  }

 private:
  uint32_t delayLength_;
  Sample threshold_ = 1;
  Sample peak_ = 1;
  uint32_t holdCount_ = 0;
  uint32_t attack_ = 0;  // samples; also the look-ahead delay
  Sample envelope_ = 1;
  Sample attackCoefficient_ = 0;
  Sample releaseCoefficient_ = 0;
  Sample outputGain_ = 1;
  std::unique_ptr<Sample[]> delay_;  // both channels' lines, the second after the first
  uint32_t position_ = 0;
  uint32_t fill_ = 0;
  uint32_t mask_;
  bool enabled_ = false;
};

}  // namespace velmora::playback
