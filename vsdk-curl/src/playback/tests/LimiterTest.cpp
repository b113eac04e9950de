/*
 * Runs whole buffers in place through a two-channel PeakLimiter and judges the number of frames it
 * writes and the peaks that remain. The channels are passed as two pointers one sample apart into
 * an interleaved buffer. Only the returned number of frames is valid output, because the
 * look-ahead keeps the rest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vsdk-curl/src/playback/PeakLimiter.h"

using velmora::playback::PeakLimiter;

namespace {
constexpr float kRate = 48000;

// 0.89125 is about -1 dB, and 5 ms at 48 kHz gives the 240 frames of latency.
PeakLimiter<2, float> mixerLimiter() {
  PeakLimiter<2, float> limiter(1024);
  limiter.setup(1.0f, 0.89125f, 5.0f, 100.0f, kRate);
  return limiter;
}

std::vector<float> stereoSine(float amplitude, float hz, uint32_t frames) {
  std::vector<float> out(2 * frames);
  for (uint32_t i = 0; i < frames; ++i)
    out[2 * i] = out[2 * i + 1] = amplitude * std::sin(2 * std::numbers::pi_v<float> * hz * i / kRate);
  return out;
}
}  // namespace

TEST(Limiter, LooksAheadByFiveMillisecondsAndHoldsBackTheFirstFrames) {
  auto limiter = mixerLimiter();
  EXPECT_EQ(limiter.getLatency(), 240u);
  std::vector<float> block(2 * 200, 0.1f);
  EXPECT_EQ(limiter.process(block.data(), block.data() + 1, 200), 0u);
  // 400 frames in, 240 held back, 160 out.
  EXPECT_EQ(limiter.process(block.data(), block.data() + 1, 200), 160u);
  limiter.reset();
  EXPECT_EQ(limiter.process(block.data(), block.data() + 1, 200), 0u);
}

TEST(Limiter, PassesQuietAudioUnchangedButDelayed) {
  auto limiter = mixerLimiter();
  const auto in = stereoSine(0.5f, 440, 4800);
  auto buffer = in;
  const uint32_t written = limiter.process(buffer.data(), buffer.data() + 1, 4800);
  ASSERT_EQ(written, 4800u - 240u);
  // Output starts with input frame 0, so the delay shows in the count, not as an offset.
  for (uint32_t i = 0; i < 2 * written; ++i) ASSERT_FLOAT_EQ(buffer[i], in[i]) << i;
}

TEST(Limiter, HoldsAFullScaleSineJustBelowFullScale) {
  auto limiter = mixerLimiter();
  auto buffer = stereoSine(1.0f, 1000, 48000);
  const uint32_t written = limiter.process(buffer.data(), buffer.data() + 1, 48000);
  float loudest = 0, settled = 0;
  for (uint32_t i = 0; i < 2 * written; ++i) {
    loudest = std::max(loudest, std::abs(buffer[i]));
    // Judged after half a second, when the gain has settled.
    if (i >= 2 * 24000) settled = std::max(settled, std::abs(buffer[i]));
  }
  EXPECT_LE(loudest, 1.0f);
  EXPECT_NEAR(settled, 0.89f, 0.01f);
}

TEST(Limiter, ComesBackUpAfterALoudBurst) {
  auto limiter = mixerLimiter();
  auto loud = stereoSine(1.0f, 1000, 9600);
  limiter.process(loud.data(), loud.data() + 1, 9600);
  auto quiet = stereoSine(0.5f, 1000, 48000);
  const uint32_t written = limiter.process(quiet.data(), quiet.data() + 1, 48000);
  float late = 0;
  // Looks at the last 4800 frames, a tenth of a second.
  for (uint32_t i = 2 * (written - 4800); i < 2 * written; ++i) late = std::max(late, std::abs(quiet[i]));
  EXPECT_NEAR(late, 0.5f, 0.005f);  // 100 ms release: long recovered after a second
}
