/*
 * Plays a main ring of samples through a per-frame gain ramp, driven by a state machine that
 * mostly advances inside read(). The control calls leave their commands in atomics; read() first
 * takes a pending flush, then a new gain target, and then acts on the state. The ramp's working
 * values are plain fields, so they may be changed only by code reached from read(). A second ring,
 * the tail, holds audio already faded by a flush and is added to the output whatever the state.
 */
#include "FaderStream.h"

#include <algorithm>
#include <cstring>

namespace velmora::playback {
namespace {
constexpr float kDefaultFadeMs = 20;
constexpr float kTailMs = 1000;
}  // namespace

// Ring sizes are in samples: at 48000 Hz, two channels and 1000 ms, main_ gets 2 * 48000 = 96000.
// scratch_ holds one block of kBlockFrames frames, so its users must work in chunks no larger than
// that.
FaderStream::FaderStream(std::string name, uint32_t channels, float bufferMs, float rate, float preBufferMs,
                         float lowWaterMs)
    : main_(channels * static_cast<uint32_t>(rate / 1000 * bufferMs)),
      tail_(channels * static_cast<uint32_t>(rate / 1000 * kTailMs)),
      frameGains_(std::make_unique<float[]>(kBlockFrames)),
      scratch_(std::make_unique<float[]>(channels * kBlockFrames)),
      rate_(rate),
      channels_(channels),
      preBufferMs_(preBufferMs),
      lowWaterMs_(lowWaterMs),
      name_(std::move(name)) {}

// Acts from two states only. An idle stream starts buffering and keeps fadeMs for the later
// fade-in, while one that is fading out turns round to its nominal gain. In other states the
// exchanges fail and the call changes nothing, so it can be repeated.
void FaderStream::start(float fadeMs) {
  int32_t idle = kIdle;
  if (state_.compare_exchange_strong(idle, kBuffering)) {
    startFadeMs_.store(fadeMs);
    return;
  }
  int32_t fadingOut = kFadingOut;
  if (state_.compare_exchange_strong(fadingOut, kFadingIn)) setGain(nominalGain_.load(), nominalGain_.load(), fadeMs);
}

// The nominal gain is kept apart from the target so that a fade to 0 does not lose the level to
// return to.
void FaderStream::setGain(float target, float nominal, float rampMs) {
  nominalGain_.store(nominal);
  targetGain_.store(target);
  rampLength_.store(samplesFor(rampMs));
}

void FaderStream::drain() {
  setGain(nominalGain_.load(), nominalGain_.load(), 0);
  startFadeMs_.store(-1);
  state_.store(kDraining);
}

float FaderStream::heldMs() const {
  return static_cast<float>(main_.used() / channels_) * 1000 / rate_;
}

// Only a changed target counts as a command; sending the same target again neither restarts nor
// shortens a running ramp. Going from 0 to 1 in 20 ms at 48000 Hz is 960 frames of 1/960 each.
void FaderStream::takeGainCommand() {
  const float target = targetGain_.load();
  const uint32_t ramp = rampLength_.load();
  if (target == lastTarget_) return;
  lastTarget_ = target;
  rampRemaining_ = ramp;
  if (ramp == 0)
    currentGain_ = target;
  else
    rampStep_ = (target - currentGain_) / static_cast<float>(ramp);
}

// Clearing lastTarget_ along with the target makes the next non-zero setGain() look new to
// takeGainCommand().
void FaderStream::silenceAt(State next) {
  state_.store(next);
  targetGain_.store(0);
  rampLength_.store(0);
  lastTarget_ = 0;
  currentGain_ = 0;
  rampRemaining_ = 0;
}

void FaderStream::moveToTail(float fadeMs) {
  uint32_t frames = std::min(samplesFor(fadeMs), main_.used() / channels_);
  // The gain falls linearly and carries over from block to block: from gain 1 over four frames it
  // is 1, 0.75, 0.5, 0.25.
  const float step = frames ? currentGain_ / static_cast<float>(frames) : 0;
  float gain = currentGain_;
  while (frames > 0) {
    const uint32_t block = std::min(frames, kBlockFrames);
    const uint32_t got = main_.read(scratch_.get(), block * channels_) / channels_;
    for (uint32_t f = 0; f < got; ++f, gain -= step)
      for (uint32_t ch = 0; ch < channels_; ++ch) scratch_[f * channels_ + ch] *= gain;
    tail_.write(scratch_.get(), got * channels_);
    if (got < block) break;
    frames -= block;
  }
}

uint32_t FaderStream::gainedRead(float* out, uint32_t count) {
  uint32_t taken = 0;
  bool ranShort = false;
  for (uint32_t at = 0; at < count;) {
    const uint32_t frames = std::min((count - at) / channels_, kBlockFrames);
    // With two channels and count 5, two whole frames are followed by a chunk of one sample, which
    // takes the current gain without advancing the ramp.
    const uint32_t chunk = frames ? frames * channels_ : count - at;  // a partial frame at the end
    for (uint32_t f = 0; f < frames; ++f) {
      if (rampRemaining_ > 0) {
        // The last step lands on the target itself, so rounding errors from the additions do not
        // remain.
        currentGain_ = --rampRemaining_ == 0 ? lastTarget_ : currentGain_ + rampStep_;
      }
      frameGains_[f] = currentGain_;
    }
    // After one short read the ring is not tried again in this call; samples arriving late would
    // otherwise sound after a gap of silence.
    const uint32_t got = ranShort ? 0 : main_.read(out + at, chunk);
    for (uint32_t i = 0; i < got; ++i) out[at + i] *= frames ? frameGains_[i / channels_] : currentGain_;
    std::memset(out + at + got, 0, (chunk - got) * sizeof(float));
    ranShort = ranShort || got < chunk;
    taken += got;
    at += chunk;
  }
  for (uint32_t at = 0; at < count;) {
    const uint32_t got = tail_.read(scratch_.get(), std::min(count - at, channels_ * kBlockFrames));
    if (got == 0) break;
    for (uint32_t i = 0; i < got; ++i) out[at + i] += scratch_[i];
    at += got;
  }
  return taken;
}

uint32_t FaderStream::rampedRead(float* out, uint32_t count, State afterRamp) {
  const uint32_t taken = gainedRead(out, count);
  if (taken < count)
    silenceAt(kBuffering);  // underrun
  else if (rampRemaining_ == 0)
    state_.store(afterRamp);
  return taken;
}

uint32_t FaderStream::read(float* out, uint32_t count) {
  // The exchange takes each request once. A fade of 0 is still a request: it empties the ring
  // without moving anything to the tail.
  const float flushMs = flushFadeMs_.exchange(-1);
  if (flushMs >= 0) {
    // A tail still being heard is not appended to; the main ring is then just cleared.
    if (tail_.used() == 0) moveToTail(flushMs);
    targetGain_.store(0);
    rampLength_.store(0);
    int32_t s = state_.load();
    if (s != kIdle) state_.store(kBuffering);
    main_.clear();
    startFadeMs_.store(-1);
  }
  takeGainCommand();

  const State s = state();
  calls_[s].fetch_add(1);
  switch (s) {
    case kIdle:
    case kBuffering: {
      std::memset(out, 0, count * sizeof(float));
      const float nominal = nominalGain_.load();
      for (uint32_t at = 0; at < count;) {  // only the tail is heard
        const uint32_t got = tail_.read(out + at, count - at);
        if (got == 0) break;
        at += got;
      }
      if (s == kBuffering && heldMs() >= preBufferMs_) {
        // A ramp commanded while buffering was never heard; the fade-in starts afresh from the
        // current gain, so the start fade holds even when the target has not changed.
        lastTarget_ = currentGain_;
        rampRemaining_ = 0;
        state_.store(kFadingIn);
        const float fade = startFadeMs_.exchange(-1);
        // takeGainCommand() has already run in this call, so the next read() picks up this ramp,
        // before kFadingIn checks whether it has finished.
        setGain(nominal, nominal, fade < 0 ? kDefaultFadeMs : fade);
      }
      return count;
    }
    case kFadingIn:
      return rampedRead(out, count, kPlaying);
    case kPlaying: {
      const uint32_t taken = gainedRead(out, count);
      const uint32_t left = main_.used();
      if (taken < count || left == 0) {
        silenceAt(kBuffering);
        startFadeMs_.store(kDefaultFadeMs);
      } else if (heldMs() <= lowWaterMs_) {
        state_.store(kFadingOutStarved);
        // The fade is cut to what is left, so it can finish before the ring is empty: 12 ms held
        // gives a 12 ms ramp, 90 ms held gives 20 ms.
        setGain(0, nominalGain_.load(), std::min(kDefaultFadeMs, heldMs()));
        startFadeMs_.store(kDefaultFadeMs);
      }
      return taken;
    }
    case kFadingOut: {
      const uint32_t taken = gainedRead(out, count);
      if (rampRemaining_ == 0) state_.store(kIdle);
      return taken;
    }
    case kFadingOutStarved:
      return rampedRead(out, count, kBuffering);
    case kDraining: {
      const uint32_t taken = gainedRead(out, count);
      // Draining ignores the low-water mark and plays to the last sample; after that only a new
      // start() leaves kIdle.
      if (main_.used() == 0) state_.store(kIdle);
      return taken;
    }
  }
  return 0;
}

}  // namespace velmora::playback
