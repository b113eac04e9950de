#pragma once
// A buffered test-audio stream with a gain ramp and a small state machine: it waits for a
// pre-buffer before fading in, fades out when it runs low and fades back in once refilled.
// One producer writes into ring(); one consumer calls read(). The control calls (start,
// setGain, drain, flush) may come from either side.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vsdk/LockFreeCircularAudioBuffer.h"

namespace velmora::playback {

class FaderStream {
 public:
  using Ring = vsdk::LockFreeCircularAudioBuffer<float>;
  enum State : int32_t {
    kIdle,
    kBuffering,
    kFadingIn,
    kPlaying,
    kFadingOut,
    kFadingOutStarved,  // ran low: fades out, then buffers again
    kDraining,
  };
  static constexpr int kStateCount = kDraining + 1;
  static constexpr uint32_t kBlockFrames = 1024;

  FaderStream(std::string name, uint32_t channels, float bufferMs, float rate, float preBufferMs,
              float lowWaterMs);

  // Always fills count samples; returns how many of them came from the main ring.
  uint32_t read(float* out, uint32_t count);
  void start(float fadeMs);
  void setGain(float target, float nominal, float rampMs);
  void drain();
  // Moves up to fadeMs of buffered audio, faded out, into the tail and empties the stream.
  void flush(float fadeMs) { flushFadeMs_.store(fadeMs); }

  Ring& ring() { return main_; }
  State state() const { return static_cast<State>(state_.load()); }
  uint32_t calls(State s) const { return calls_[s].load(); }
  float currentGain() const { return currentGain_; }  // consumer side
  const std::string& name() const { return name_; }

 private:
  uint32_t gainedRead(float* out, uint32_t count);
  // A gained read during a ramp: an underrun goes back to buffering, a finished ramp to afterRamp.
  uint32_t rampedRead(float* out, uint32_t count, State afterRamp);
  void takeGainCommand();
  void moveToTail(float fadeMs);
  void silenceAt(State next);  // gain to 0 at once
  float heldMs() const;
  uint32_t samplesFor(float ms) const { return static_cast<uint32_t>(rate_ / 1000 * ms); }

  std::atomic<int32_t> state_{kIdle};
  std::atomic<float> startFadeMs_{-1};
  std::atomic<float> flushFadeMs_{-1};
  Ring main_;
  Ring tail_;  // faded-out audio still to be heard
  std::atomic<float> targetGain_{0};
  std::atomic<uint32_t> rampLength_{0};
  uint32_t rampRemaining_ = 0;
  float rampStep_ = 0;
  float lastTarget_ = 0;
  float currentGain_ = 0;
  std::unique_ptr<float[]> frameGains_;
  std::unique_ptr<float[]> scratch_;
  float rate_;
  uint32_t channels_;
  float preBufferMs_;
  float lowWaterMs_;
  std::atomic<float> nominalGain_{1};
  std::string name_;
  std::array<std::atomic<uint32_t>, kStateCount> calls_{};
};

}  // namespace velmora::playback
