#pragma once
// Mixes the test audio played into the voice front end: a "music" stream (background noise)
// and a "tts" stream (speech), each behind a fader, plus an extra input ring; a two-channel mix
// also runs through a look-ahead limiter. Owned and run by one thread; only the faders' and the
// extra ring's producers may live on another. Each music channel may also run through a band
// equaliser, given as (centre, width) pairs in whole Hz.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BandEqualiser.h"
#include "FaderStream.h"
#include "PeakLimiter.h"

namespace velmora::playback {

class PlaybackMixer {
 public:
  using GainChanged = std::function<void(float gain, float rampMs)>;
  struct EqualiserBand {
    unsigned centreHz, widthHz;
  };

  // A band whose lower edge would fall below 0 Hz is dropped.
  PlaybackMixer(uint32_t musicChannels, uint32_t speechChannels, const std::vector<EqualiserBand>& bands,
                float rate);

  FaderStream& music() { return *music_; }
  FaderStream& tts() { return *tts_; }
  FaderStream::Ring& extraInput() { return extra_; }
  PeakLimiter<2, float>& limiter() { return *limiter_; }
  OrfanidisEq::Eq& equaliser(uint32_t channel) { return *equalisers_.at(channel); }

  // Fills samples (whole music frames) of mixed float audio.
  void mix(float* out, uint32_t samples);
  // Full scale is 2^31; values beyond it saturate, the rest round toward zero.
  static void toInt32(const float* in, int32_t* out, uint32_t samples);

  // Hooks kept for callers that duck the music under speech: once the speech has run out, the
  // music ramps back up and the callback hears of it.
  void setGainChangeCallback(GainChanged callback) { gainChanged_ = std::move(callback); }
  void setDucked(bool ducked) { ducked_.store(ducked); }
  bool ducked() const { return ducked_.load(); }
  float duckedMusicGain() const { return duckedMusicGain_; }

 private:
  void mixBlock(float* out, uint32_t frames);
  void equalise(float* out, uint32_t frames);

  float duckedMusicGain_ = 0.15849f;  // about -16 dB
  float musicGain_ = 1.0f;
  float unduckRampMs_ = 500.0f;
  uint32_t musicChannels_;
  uint32_t speechChannels_;
  FaderStream::Ring extra_;
  std::unique_ptr<float[]> scratch_;
  GainChanged gainChanged_;
  std::atomic<bool> ducked_{false};
  std::unique_ptr<PeakLimiter<2, float>> limiter_;
  std::unique_ptr<FaderStream> music_;
  std::unique_ptr<FaderStream> tts_;
  std::vector<std::unique_ptr<OrfanidisEq::Eq>> equalisers_;
  bool equalising_ = false;
};

}  // namespace velmora::playback
