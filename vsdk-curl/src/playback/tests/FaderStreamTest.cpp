#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vsdk-curl/src/playback/FaderStream.h"

using velmora::playback::FaderStream;

namespace {
constexpr float kRate = 48000;
constexpr uint32_t kChannels = 4;

FaderStream musicFader() { return FaderStream("music", kChannels, 1000, kRate, 500, 100); }

uint32_t framesOf(float ms) { return static_cast<uint32_t>(kRate / 1000 * ms); }

void feed(FaderStream& fader, float ms, float value = 0.5f) {
  std::vector<float> samples(kChannels * framesOf(ms), value);
  ASSERT_EQ(fader.ring().write(samples.data(), samples.size()), samples.size());
}

// Reads one block of whole frames and returns the gain of each frame (input value 0.5).
std::vector<float> readGains(FaderStream& fader, uint32_t frames, uint32_t* taken = nullptr) {
  std::vector<float> out(kChannels * frames, 9.0f);
  const uint32_t got = fader.read(out.data(), out.size());
  if (taken) *taken = got;
  std::vector<float> gains(frames);
  for (uint32_t f = 0; f < frames; ++f) gains[f] = out[f * kChannels] / 0.5f;
  return gains;
}

// Reads until the fader has played for the given time, returning the frame index at which the
// gain first reached 1.
uint32_t framesToFullGain(FaderStream& fader, uint32_t limitFrames) {
  for (uint32_t at = 0; at < limitFrames; at += 480) {
    const auto gains = readGains(fader, 480);
    for (uint32_t f = 0; f < gains.size(); ++f)
      if (gains[f] >= 1.0f - 1e-6f) return at + f;
  }
  return limitFrames;
}
}  // namespace

TEST(FaderStream, StaysSilentUntilThePreBufferIsHeldThenFadesInOverTheStartFade) {
  auto fader = musicFader();
  fader.setGain(1, 1, 20);
  fader.start(100);
  feed(fader, 400);
  for (int i = 0; i < 3; ++i) {
    uint32_t taken = 0;
    for (float g : readGains(fader, 256, &taken)) ASSERT_EQ(g, 0.0f);
    EXPECT_EQ(taken, kChannels * 256u);  // buffering reports the whole block as filled
    EXPECT_EQ(fader.state(), FaderStream::kBuffering);
  }
  EXPECT_EQ(fader.ring().used(), kChannels * framesOf(400));  // nothing consumed while buffering

  feed(fader, 100);
  readGains(fader, 1);  // sees the pre-buffer
  EXPECT_EQ(fader.state(), FaderStream::kFadingIn);
  const uint32_t rampEnd = framesToFullGain(fader, framesOf(300));
  EXPECT_NEAR(rampEnd, framesOf(100), 1);
  readGains(fader, 1);
  EXPECT_EQ(fader.state(), FaderStream::kPlaying);
}

TEST(FaderStream, AnEmptiedRingGivesAShortReadAndTheNextFadeInTakesTwentyMilliseconds) {
  auto fader = musicFader();
  fader.start(100);
  feed(fader, 500);
  readGains(fader, 1);
  framesToFullGain(fader, framesOf(300));
  std::vector<float> rest(kChannels * framesOf(1000), 7.0f);
  const uint32_t left = fader.ring().used();
  EXPECT_EQ(fader.read(rest.data(), rest.size()), left);
  for (size_t i = left; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0.0f);
  EXPECT_EQ(fader.state(), FaderStream::kBuffering);
  EXPECT_EQ(fader.currentGain(), 0.0f);

  feed(fader, 500);
  readGains(fader, 1);
  ASSERT_EQ(fader.state(), FaderStream::kFadingIn);
  EXPECT_NEAR(framesToFullGain(fader, framesOf(300)), framesOf(20), 1);
}

TEST(FaderStream, RunningLowFadesOutAndBuffersAgain) {
  auto fader = musicFader();
  fader.start(0);
  feed(fader, 500);
  readGains(fader, 1);
  readGains(fader, 1);
  ASSERT_EQ(fader.state(), FaderStream::kPlaying);
  // Leave 50 ms: below the 100 ms low water.
  readGains(fader, framesOf(500) - 2 - framesOf(50));
  EXPECT_EQ(fader.state(), FaderStream::kFadingOutStarved);
  const auto gains = readGains(fader, framesOf(25));
  EXPECT_NEAR(gains[framesOf(10)], 0.5f, 0.01f);  // a 20 ms ramp down from 1
  EXPECT_EQ(gains.back(), 0.0f);
  readGains(fader, 1);
  EXPECT_EQ(fader.state(), FaderStream::kBuffering);
}

TEST(FaderStream, DrainPlaysOutAtOnceAndFlushFadesTheRestIntoTheTail) {
  auto fader = musicFader();
  fader.setGain(1, 1, 0);
  fader.start(0);
  feed(fader, 50);
  fader.drain();
  uint32_t taken = 0;
  const auto drained = readGains(fader, framesOf(60), &taken);
  EXPECT_EQ(taken, kChannels * framesOf(50));
  EXPECT_EQ(drained.front(), 1.0f);
  EXPECT_EQ(fader.state(), FaderStream::kIdle);

  fader.start(0);
  feed(fader, 600);
  readGains(fader, 1);
  readGains(fader, 1);
  ASSERT_EQ(fader.state(), FaderStream::kPlaying);
  fader.flush(10);
  const auto flushed = readGains(fader, framesOf(20));
  EXPECT_EQ(fader.state(), FaderStream::kBuffering);
  EXPECT_EQ(fader.ring().used(), 0u);
  EXPECT_NEAR(flushed[0], 1.0f, 1e-3f);  // the tail starts at the playing gain...
  EXPECT_NEAR(flushed[framesOf(5)], 0.5f, 0.01f);
  EXPECT_EQ(flushed[framesOf(10)], 0.0f);  // ...and is gone after the 10 ms fade
}

TEST(FaderStream, OneProducerAndOneConsumerMoveEverySampleOnce) {
  FaderStream fader("tts", 1, 100, kRate, 0, 0);
  fader.setGain(1, 1, 0);
  fader.start(0);
  constexpr uint32_t kTotal = 200000;
  std::thread producer([&] {
    for (uint32_t next = 1; next <= kTotal;) {
      const float sample = static_cast<float>(next);
      if (fader.ring().write(&sample, 1) == 1)
        ++next;
      else
        std::this_thread::yield();
    }
  });
  uint64_t consumed = 0;
  std::vector<float> block(64);
  while (consumed < kTotal) {
    // Only the consumer moves the state on here, so the state before a read tells whether the
    // read took its samples from the ring.
    const auto before = fader.state();
    const uint32_t got = fader.read(block.data(), block.size());
    if (before != FaderStream::kBuffering && before != FaderStream::kIdle) consumed += got;
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(consumed, kTotal);
  EXPECT_EQ(fader.ring().used(), 0u);
}
