/*
 * Sums music, speech and an extra input into one interleaved float block, then equalises and
 * limits it. mix() cuts the request into blocks that fit the shared scratch buffer, and mixBlock()
 * reads each source in turn, so a source must be added to the output before the next one
 * overwrites the scratch. After each block it checks whether ducked music can return to its normal
 * gain. toInt32() is a separate last step for callers that need integers.
 */
#include "PlaybackMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::playback {
namespace {
constexpr float kLimiterGain = 1.0f;
constexpr float kLimiterAttackMs = 5.0f;
constexpr float kLimiterReleaseMs = 100.0f;
constexpr float kLimiterThreshold = 0.89125f;  // about -1 dB full scale
constexpr float kExtraInputMs = 5000.0f;
constexpr float kMusicStartRampMs = 20.0f;
}  // namespace

PlaybackMixer::PlaybackMixer(uint32_t musicChannels, uint32_t speechChannels, const std::vector<EqualiserBand>& bands,
                             float rate)
    : musicChannels_(musicChannels),
      speechChannels_(speechChannels),
      extra_(static_cast<uint32_t>(rate / 1000 * kExtraInputMs)),
      scratch_(std::make_unique<float[]>(musicChannels * FaderStream::kBlockFrames)),
      limiter_(std::make_unique<PeakLimiter<2, float>>(1024)),
      music_(std::make_unique<FaderStream>("music", musicChannels, 1000, rate, 500, 100)),
      tts_(std::make_unique<FaderStream>("tts", speechChannels, 10000, rate, 300, 20)) {
  limiter_->setup(kLimiterGain, kLimiterThreshold, kLimiterAttackMs, kLimiterReleaseMs, rate);
  // Speech leaves idle here and is heard once its pre-buffer has filled; the music only gets its
  // gain and still needs a start() from the caller.
  tts_->start(0);
  music_->setGain(musicGain_, musicGain_, kMusicStartRampMs);

  std::vector<OrfanidisEq::FrequencyBand> frequencies;
  for (const auto& band : bands)
    if (auto usable = OrfanidisEq::bandFromCentreWidth(band.centreHz, band.widthHz)) frequencies.push_back(*usable);
  for (uint32_t ch = 0; ch < musicChannels; ++ch) {
    // Each channel has its own equaliser, because the filters carry state from one sample to the
    // next.
    equalisers_.push_back(std::make_unique<OrfanidisEq::Eq>(frequencies, rate));
    equalisers_.back()->setup(OrfanidisEq::kButterworth);
  }
  equalising_ = !frequencies.empty();
}

// 2500 frames are mixed as 1024, 1024 and 452. Samples beyond the last whole frame are left
// untouched.
void PlaybackMixer::mix(float* out, uint32_t samples) {
  const uint32_t frames = samples / musicChannels_;
  for (uint32_t at = 0; at < frames;) {
    const uint32_t block = std::min(frames - at, FaderStream::kBlockFrames);
    mixBlock(out + at * musicChannels_, block);
    at += block;
  }
}

void PlaybackMixer::mixBlock(float* out, uint32_t frames) {
  const uint32_t samples = frames * musicChannels_;
  float* speech = scratch_.get();
  music_->read(out, samples);
  if (speechChannels_ == musicChannels_) {
    tts_->read(speech, samples);
    for (uint32_t i = 0; i < samples; ++i) out[i] += speech[i];
  } else if (speechChannels_ == 1) {
    // Mono speech has one sample per frame, which is added to every music channel.
    tts_->read(speech, frames);
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t ch = 0; ch < musicChannels_; ++ch) out[f * musicChannels_ + ch] += speech[f];
  }
  const uint32_t extra = extra_.read(speech, samples);
  for (uint32_t i = 0; i < extra; ++i) out[i] += speech[i] * musicGain_;

  if (equalising_) equalise(out, frames);
  if (musicChannels_ == 2) {
    // Until the look-ahead has filled, the limiter gives back fewer frames than it took.
    const uint32_t limited = limiter_->process(out, out + 1, frames);
    // The 5 ms attack is about 240 frames at 48000 Hz, so a first block of 1024 yields about 784
    // and the rest is zeroed.
    std::memset(out + 2 * limited, 0, (frames - limited) * 2 * sizeof(float));
  }
  if (ducked_.load() && tts_->ring().used() == 0) {
    // This block's music has already been read, so the ramp begins with the next one.
    music_->setGain(musicGain_, musicGain_, unduckRampMs_);
    ducked_.store(false);
    if (gainChanged_) gainChanged_(musicGain_, unduckRampMs_);
  }
}

void PlaybackMixer::equalise(float* out, uint32_t frames) {
  // Frame by frame, so that the channels' independent recursions overlap in the pipeline.
  for (uint32_t f = 0; f < frames; ++f, out += musicChannels_)
    for (uint32_t ch = 0; ch < musicChannels_; ++ch) out[ch] = static_cast<float>(equalisers_[ch]->process(out[ch]));
}

void PlaybackMixer::toInt32(const float* in, int32_t* out, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    // Scaled as double because float cannot represent 2147483647. 0.5 gives 1073741824, while 1.0
    // would overflow and is clamped to INT32_MAX.
    const double v = static_cast<double>(in[i]) * 2147483648.0;
    // NaN fails both range checks, and converting it to an integer is undefined, so it is caught
    // first.
    if (std::isnan(v))
      out[i] = 0;
    else if (v >= 2147483647.0)
      out[i] = INT32_MAX;
    else if (v <= -2147483648.0)
      out[i] = INT32_MIN;
    else
      out[i] = static_cast<int32_t>(v);
  }
}

}  // namespace velmora::playback
