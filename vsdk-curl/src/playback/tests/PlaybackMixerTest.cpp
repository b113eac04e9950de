/*
 * Drives a PlaybackMixer from one thread by filling its rings, calling mix and inspecting the
 * block that comes back. Constant input levels make the expected output a plain sum, so a wrong
 * gain or a missing source shows in a single sample. The music has to be brought to full gain
 * first, because its fader gives silence while buffering and a ramp after that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vsdk-curl/src/playback/PlaybackMixer.h"

using velmora::playback::FaderStream;
using velmora::playback::PlaybackMixer;

namespace {
constexpr float kRate = 48000;

// The ring must take everything; a partial write would upset the timing the tests rely on.
void feed(FaderStream::Ring& ring, uint32_t samples, float value) {
  std::vector<float> data(samples, value);
  ASSERT_EQ(ring.write(data.data(), samples), samples);
}

// Brings the music fader to full gain: it needs its 500 ms pre-buffer and a 20 ms fade-in.
void startPlaying(PlaybackMixer& mixer, uint32_t channels, std::vector<float>& block) {
  mixer.music().start(0);
  // 28800 frames are 600 ms, more than the pre-buffer asks for.
  feed(mixer.music().ring(), channels * 28800, 0.25f);
  // The bound of four blocks turns a fader that never starts into a failure instead of an endless
  // loop.
  for (int i = 0; i < 4 && mixer.music().state() != FaderStream::kPlaying; ++i) mixer.mix(block.data(), block.size());
  ASSERT_EQ(mixer.music().state(), FaderStream::kPlaying);
}
}  // namespace

TEST(PlaybackMixer, BuildsItsFadersAndRingsFromTheRate) {
  PlaybackMixer mixer(4, 4, {}, kRate);
  // 5 * 48000 = 240000, and the next power of two is 262144.
  EXPECT_EQ(mixer.extraInput().capacity(), 262144u);  // five seconds, rounded up
  EXPECT_EQ(mixer.music().name(), "music");
  EXPECT_EQ(mixer.tts().name(), "tts");
  EXPECT_EQ(mixer.music().ring().capacity(), 262144u);
  EXPECT_EQ(mixer.tts().ring().capacity(), 2097152u);
  EXPECT_EQ(mixer.music().state(), FaderStream::kIdle);
  EXPECT_EQ(mixer.tts().state(), FaderStream::kBuffering);  // started at construction
  EXPECT_EQ(mixer.limiter().getLatency(), 240u);
  EXPECT_FLOAT_EQ(mixer.duckedMusicGain(), 0.15849f);
}

TEST(PlaybackMixer, AddsSpeechAndTheExtraInputToTheMusic) {
  const struct {
    uint32_t musicChannels, speechChannels;
  } cases[] = {{4, 4}, {4, 1}, {3, 3}};
  // Covers equal channel counts, mono speech spread over four music channels, and an odd count.
  // None has two music channels, so the limiter does not alter the sums.
  for (const auto& c : cases) {
    PlaybackMixer mixer(c.musicChannels, c.speechChannels, {}, kRate);
    std::vector<float> block(c.musicChannels * 2048);
    startPlaying(mixer, c.musicChannels, block);
    // 24000 frames, or 500 ms.
    feed(mixer.tts().ring(), c.speechChannels * 48000 / 2, 0.125f);
    feed(mixer.extraInput(), c.musicChannels * 100, 0.0625f);
    mixer.mix(block.data(), block.size());  // the tts pre-buffer (300 ms) is met here
    // The first block holds the speech fade-in and uses up the 100 extra frames, so the second
    // shows music and speech alone at full gain.
    mixer.mix(block.data(), block.size());
    EXPECT_FLOAT_EQ(block.front(), 0.25f + 0.125f) << c.musicChannels << "/" << c.speechChannels;
    EXPECT_FLOAT_EQ(block.back(), 0.25f + 0.125f);
    feed(mixer.extraInput(), c.musicChannels * 100, 0.0625f);
    mixer.mix(block.data(), block.size());
    EXPECT_FLOAT_EQ(block.front(), 0.25f + 0.125f + 0.0625f);
    EXPECT_FLOAT_EQ(block[c.musicChannels * 100], 0.25f + 0.125f);  // the extra input ran out
  }
}

TEST(PlaybackMixer, LimitsAStereoMixOnlyAndZeroesWhatTheLookAheadHoldsBack) {
  PlaybackMixer stereo(2, 2, {}, kRate);
  stereo.music().start(0);
  feed(stereo.music().ring(), 2 * 48000, 1.0f);
  // The value 5 marks samples that mix leaves unwritten; they would fail the check against 1
  // below.
  std::vector<float> block(2 * 1024, 5.0f);
  stereo.mix(block.data(), 2 * 16);  // buffering: the limiter fills its look-ahead with silence
  stereo.mix(block.data(), 2 * 1024);
  for (float v : block) ASSERT_LE(std::abs(v), 1.0f);
  float loudest = 0;
  // 40 blocks of 1024 frames stay within the 48000 fed, so the music does not run out before the
  // level is measured.
  for (int i = 0; i < 40; ++i) stereo.mix(block.data(), block.size());
  for (float v : block) loudest = std::max(loudest, std::abs(v));
  EXPECT_NEAR(loudest, 0.89125f, 0.005f);

  PlaybackMixer four(4, 4, {}, kRate);
  std::vector<float> loud(4 * 1024);
  startPlaying(four, 4, loud);
  feed(four.extraInput(), 4 * 1024, 1.0f);
  four.mix(loud.data(), loud.size());
  // 0.25 + 1.0, above full scale and left as it is.
  EXPECT_EQ(loud.back(), 1.25f);  // no limiter beyond two channels
}

TEST(PlaybackMixer, UnducksTheMusicOnceTheSpeechHasRunOut) {
  PlaybackMixer mixer(4, 4, {}, kRate);
  std::vector<float> block(4 * 1024);
  startPlaying(mixer, 4, block);
  std::vector<std::pair<float, float>> changes;
  mixer.setGainChangeCallback([&](float gain, float rampMs) { changes.emplace_back(gain, rampMs); });
  // 100 frames are far below the pre-buffer, so the speech waits until drain lets it play out.
  feed(mixer.tts().ring(), 4 * 100, 0.1f);
  mixer.setDucked(true);
  mixer.mix(block.data(), block.size());  // tts still buffering: its ring is not empty
  EXPECT_TRUE(mixer.ducked());
  EXPECT_TRUE(changes.empty());
  mixer.tts().drain();
  for (int i = 0; i < 40 && mixer.ducked(); ++i) mixer.mix(block.data(), block.size());
  EXPECT_FALSE(mixer.ducked());
  // Exactly one report, although mix may have run many times.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::make_pair(1.0f, 500.0f));
}

TEST(PlaybackMixer, ConvertsToInt32SaturatingAtFullScaleAndRoundingTowardZero) {
  // Scaling is by 2^31: 1e-9 becomes 2.147 and is cut to 2, while 1.0 is one step too large and
  // saturates. Not-a-number becomes 0.
  const struct {
    float in;
    int32_t out;
  } cases[] = {{0.0f, 0},           {0.5f, 1073741824}, {-0.5f, -1073741824}, {1.0f, INT32_MAX},
               {-1.0f, INT32_MIN},  {2.0f, INT32_MAX},  {-3.0f, INT32_MIN},   {1e-9f, 2},
               {-1e-9f, -2},        {NAN, 0}};
  for (const auto& c : cases) {
    // A non-zero start value shows whether the output was written at all, even where 0 is
    // expected.
    int32_t out = 12345;
    PlaybackMixer::toInt32(&c.in, &out, 1);
    EXPECT_EQ(out, c.out) << c.in;
  }
}
