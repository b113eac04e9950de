#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vsdk/VoiceEncoder.h"
#include "vsdk/VsdkTypes.h"

using velmora::vsdk::VoiceEncoder;
using velmora::vsdk::VsdkReasonEnd;

namespace {

// Collects every delivery as the voice request would see it.
struct Deliveries {
  std::vector<std::vector<unsigned char>> chunks;
  int answer = 0;
  VoiceEncoder::Sink sink() {
    return [this](const unsigned char* bytes, size_t length) {
      chunks.emplace_back(bytes, bytes + length);
      return answer;
    };
  }
};

std::vector<int16_t> tone(size_t n, double amplitude = 12000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  return s;
}

// Noise keeps Opus at its bitrate, so pages grow as large as the bitrate allows.
std::vector<int16_t> noise(size_t n) {
  std::vector<int16_t> s(n);
  uint32_t x = 12345;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768);
  }
  return s;
}

}  // namespace

TEST(VoiceEncoder, BitrateOutsideTheRangeBecomesTheDefaultAndFlushIntervalGivesFrames) {
  const struct {
    int bitrate, used;
  } bitrates[] = {{5999, 16000}, {6000, 6000}, {320000, 320000}, {320001, 16000}, {-1, 16000}};
  for (const auto& c : bitrates) {
    VoiceEncoder encoder;
    ASSERT_EQ(encoder.begin(1, c.bitrate, 100), 0);
    EXPECT_EQ(encoder.bitrate(), c.used) << c.bitrate;
  }
  const struct {
    int flushMs;
    unsigned frames;
  } flushes[] = {{0, 1}, {19, 1}, {20, 1}, {100, 5}, {110, 5}, {-40, 1}};
  for (const auto& c : flushes) {
    VoiceEncoder encoder;
    ASSERT_EQ(encoder.begin(1, 64000, c.flushMs), 0);
    EXPECT_EQ(encoder.framesPerFlush(), c.frames) << c.flushMs;
  }
}

TEST(VoiceEncoder, FirstFeedOf640SamplesGivesTheHeadPageThenTagsWithTwoPackets) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(1, 64000, 100), 0);
  EXPECT_EQ(encoder.preSkip(), 312);
  Deliveries out;
  const auto samples = tone(640);
  ASSERT_EQ(encoder.feed(samples.data(), samples.size(), 0, out.sink()), 0);
  ASSERT_EQ(out.chunks.size(), 1u);
  const auto& bytes = out.chunks[0];
  ASSERT_GT(bytes.size(), 47u + 27u);
  // Page 0: 27-byte header, one lacing value, the 19-byte "OpusHead" alone, beginning of stream.
  EXPECT_EQ(std::memcmp(bytes.data(), "OggS", 4), 0);
  EXPECT_EQ(bytes[5], 0x02);
  EXPECT_EQ(bytes[26], 1);
  EXPECT_EQ(bytes[27], 19);
  const unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01,
                                  0x80, 0x3e, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 28, head, 19), 0);
  // Page 1: "OpusTags" (62 bytes) and the two audio packets, granule 1920, page sequence 1.
  const unsigned char* page1 = bytes.data() + 47;
  EXPECT_EQ(std::memcmp(page1, "OggS", 4), 0);
  int64_t granule = 0;
  for (int i = 7; i >= 0; --i) granule = granule << 8 | page1[6 + i];
  EXPECT_EQ(granule, 1920);
  EXPECT_EQ(page1[26], 3);  // three packets, each under 255 bytes
  EXPECT_EQ(page1[27], 62);
  const unsigned char* body = page1 + 27 + page1[26];
  const std::string tags(reinterpret_cast<const char*>(body), 62);
  EXPECT_EQ(tags.substr(0, 8), "OpusTags");
  EXPECT_NE(tags.find("libopus unknown"), std::string::npos);
  EXPECT_EQ(tags.substr(35), "ENCODER=Velmora vSDK 1.4.81");
  EXPECT_EQ(bytes.size(), 47u + 27u + 3u + 62u + page1[28] + page1[29]);
}

TEST(VoiceEncoder, BareOpusDeliversOnePacketPerFeedAndKeepsTheRest) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(3, 32000, 0), 0);
  Deliveries out;
  const auto samples = tone(480);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(encoder.feed(samples.data(), samples.size(), 0, out.sink()), 0);
    EXPECT_EQ(out.chunks.size(), static_cast<size_t>(i));
    EXPECT_EQ(encoder.pendingSamples(), 160u * i);
  }
}

TEST(VoiceEncoder, PcmDeliversEveryFedSampleAndSkipAppliesOnlyToEncodedAudio) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(0, 64000, 100), 0);
  Deliveries out;
  const int16_t samples[3] = {1, -2, 0x1234};
  ASSERT_EQ(encoder.feed(samples, 3, 2, out.sink()), 0);
  ASSERT_EQ(out.chunks.size(), 1u);
  EXPECT_EQ(out.chunks[0], (std::vector<unsigned char>{1, 0, 0xfe, 0xff, 0x34, 0x12}));
  EXPECT_EQ(encoder.feed(samples, 0, 0, out.sink()), 0);
  EXPECT_EQ(out.chunks.size(), 1u);

  // Encoded: a feed wholly skipped only drains what the ring already holds.
  ASSERT_EQ(encoder.begin(3, 32000, 0), 0);
  const auto audio = tone(600);
  ASSERT_EQ(encoder.feed(audio.data(), 600, 600, out.sink()), 0);
  EXPECT_EQ(encoder.pendingSamples(), 0u);
  EXPECT_EQ(out.chunks.size(), 1u);
  ASSERT_EQ(encoder.feed(audio.data(), 600, 100, out.sink()), 0);  // 500 in: one packet
  EXPECT_EQ(encoder.pendingSamples(), 180u);
  ASSERT_EQ(encoder.feed(audio.data(), 600, 1000, out.sink()), 0);
  EXPECT_EQ(encoder.pendingSamples(), 180u);
}

TEST(VoiceEncoder, FeedTheRingCannotTakeEndsWithOverflowAndTheSinkResultIsPassedOn) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(4, 32000, 0), 0);
  Deliveries out;
  const auto big = tone(20000);
  int r = 0;
  for (int i = 0; i < 10 && r == 0; ++i) r = encoder.feed(big.data(), big.size(), 0, out.sink());
  EXPECT_EQ(r, static_cast<int>(VsdkReasonEnd::AUDIO_BUFFER_OVERFLOW));

  ASSERT_EQ(encoder.begin(1, 64000, 20), 0);
  out.chunks.clear();
  out.answer = static_cast<int>(VsdkReasonEnd::INTENT_FOUND);
  EXPECT_EQ(encoder.feed(big.data(), 3200, 0, out.sink()), 1);
  EXPECT_EQ(out.chunks.size(), 1u);  // stops at the first refused delivery
}

// At the top bitrate with long flushes a page outgrows the output buffer: it arrives alone and
// whole, and the stream goes on.
TEST(VoiceEncoder, OversizedPagesArriveAloneAndTheStreamGoesOn) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(2, 320000, 1000), 0);
  Deliveries out;
  const auto audio = noise(16000 * 4);
  for (size_t at = 0; at < audio.size(); at += 1024)
    ASSERT_EQ(encoder.feed(audio.data() + at, std::min<size_t>(1024, audio.size() - at), 0, out.sink()), 0);
  size_t oversized = 0, total = 0;
  for (const auto& c : out.chunks) {
    total += c.size();
    if (c.size() > VoiceEncoder::kOutputBytes) {
      ++oversized;
      EXPECT_EQ(std::memcmp(c.data(), "OggS", 4), 0);
      const size_t segments = c[26];
      size_t body = 0;
      for (size_t i = 0; i < segments; ++i) body += c[27 + i];
      EXPECT_EQ(c.size(), 27 + segments + body) << "one whole page";
    }
  }
  EXPECT_GE(oversized, 3u);
  EXPECT_GT(total, 3u * 320000 / 8);
}

TEST(VoiceEncoder, LeavesTheProcessRandomGeneratorAlone) {
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(1, 64000, 100), 0);
  EXPECT_EQ(std::rand(), first);
}
