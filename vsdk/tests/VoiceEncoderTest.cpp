#include <gtest/gtest.h>

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "vsdk/VoiceEncoder.h"
#include "vsdk/VsdkTypes.h"

using velmora::vsdk::VoiceEncoder;
using velmora::vsdk::VsdkReasonEnd;

namespace {

// Collects every delivery as the voice request would see it: it takes the bytes, then answers
// (`answer`, or `refusal` for delivery number `refuseAt` alone).
struct Deliveries {
  std::vector<std::vector<unsigned char>> chunks;
  int answer = 0;
  size_t refuseAt = SIZE_MAX;
  int refusal = 0;
  VoiceEncoder::Sink sink() {
    return [this](const unsigned char* bytes, size_t length) {
      chunks.emplace_back(bytes, bytes + length);
      return chunks.size() - 1 == refuseAt ? refusal : answer;
    };
  }
  std::vector<unsigned char> joined() const {
    std::vector<unsigned char> stream;
    for (const auto& chunk : chunks) stream.insert(stream.end(), chunk.begin(), chunk.end());
    return stream;
  }
};

struct OggPage {
  unsigned flags = 0;
  int64_t granule = 0;
  uint32_t sequence = 0;
  std::vector<unsigned char> lacing;
  const unsigned char* body = nullptr;
  size_t size = 0;  // header and body
};

// The pages of an Ogg byte stream; the test fails on bytes that do not split into whole pages.
std::vector<OggPage> oggPages(const std::vector<unsigned char>& bytes) {
  std::vector<OggPage> pages;
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char* p = bytes.data() + at;
    if (bytes.size() - at < 27 || std::memcmp(p, "OggS", 4) != 0 || bytes.size() - at < 27u + p[26]) {
      ADD_FAILURE() << "no whole page header at " << at;
      break;
    }
    OggPage page;
    page.flags = p[5];
    for (int i = 7; i >= 0; --i) page.granule = page.granule << 8 | p[6 + i];
    for (int i = 3; i >= 0; --i) page.sequence = page.sequence << 8 | p[18 + i];
    page.lacing.assign(p + 27, p + 27 + p[26]);
    size_t body = 0;
    for (unsigned char l : page.lacing) body += l;
    page.body = p + 27 + p[26];
    page.size = 27 + page.lacing.size() + body;
    if (page.size > bytes.size() - at) {
      ADD_FAILURE() << "page at " << at << " runs past the end";
      break;
    }
    pages.push_back(page);
    at += page.size;
  }
  return pages;
}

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

// What libopusfile, the reference reader of Ogg Opus, makes of `stream`: it opens it, reads
// the headers the encoder wrote and decodes every sample the last page's granule position
// announces, and the audio is there, not silence. The pages run in sequence from 0, and only
// the first two hold headers: "OpusHead" alone on page 0, "OpusTags" alone on page 1.
void expectValidOggOpus(const std::vector<unsigned char>& stream, velmora::quillwren::testing::TempDir& dir) {
  const auto pages = oggPages(stream);
  ASSERT_GE(pages.size(), 3u);
  for (size_t k = 0; k < pages.size(); ++k) {
    EXPECT_EQ(pages[k].sequence, k) << "page " << k;
    const bool head = pages[k].size >= 35 && std::memcmp(pages[k].body, "OpusHead", 8) == 0;
    const bool tags = pages[k].size >= 35 && std::memcmp(pages[k].body, "OpusTags", 8) == 0;
    EXPECT_EQ(head, k == 0) << "page " << k;
    EXPECT_EQ(tags, k == 1) << "page " << k;
    if (k < 2) EXPECT_EQ(pages[k].lacing.size(), 1u) << "page " << k << " holds its header alone";
  }
  const int64_t lastGranule = pages.back().granule;

  EXPECT_EQ(op_test(nullptr, stream.data(), stream.size()), 0);
  const std::string path = dir.file("voice.opus");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  int error = -1;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  ASSERT_NE(file, nullptr) << "op_open_file: " << error;
  EXPECT_EQ(error, 0);
  const OpusHead* head = op_head(file, -1);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->channel_count, 1);
  EXPECT_EQ(head->pre_skip, 312u);
  EXPECT_EQ(head->input_sample_rate, 16000u);
  const OpusTags* tags = op_tags(file, -1);
  ASSERT_NE(tags, nullptr);
  EXPECT_STREQ(tags->vendor, "libopus unknown");
  ASSERT_EQ(tags->comments, 1);
  EXPECT_STREQ(tags->user_comments[0], "ENCODER=Velmora vSDK 1.4.81");
  EXPECT_EQ(op_pcm_total(file, -1), lastGranule - 312);

  std::vector<opus_int16> pcm(5760);
  int64_t decoded = 0;
  double energy = 0;
  for (;;) {
    const int n = op_read(file, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    ASSERT_GE(n, 0) << "op_read at sample " << decoded;
    if (n == 0) break;
    decoded += n;
    for (int i = 0; i < n; ++i) energy += double(pcm[i]) * pcm[i];
  }
  op_free(file);
  EXPECT_EQ(decoded, lastGranule - 312);
  // The tone's RMS is about 8500, the noise's far more.
  EXPECT_GT(std::sqrt(energy / double(std::max<int64_t>(decoded, 1))), 2000.0);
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

TEST(VoiceEncoder, FirstFeedOf640SamplesGivesTheHeadPageTheTagsPageThenTwoPackets) {
  VoiceEncoder encoder;
  ASSERT_EQ(encoder.begin(1, 64000, 100), 0);
  EXPECT_EQ(encoder.preSkip(), 312);
  Deliveries out;
  const auto samples = tone(640);
  ASSERT_EQ(encoder.feed(samples.data(), samples.size(), 0, out.sink()), 0);
  ASSERT_EQ(out.chunks.size(), 1u);
  const auto& bytes = out.chunks[0];
  const auto pages = oggPages(bytes);
  ASSERT_EQ(pages.size(), 3u);
  // Page 0: one lacing value, the 19-byte "OpusHead" alone, beginning of stream.
  EXPECT_EQ(pages[0].size, 47u);
  EXPECT_EQ(pages[0].flags, 0x02);
  EXPECT_EQ(pages[0].lacing, std::vector<unsigned char>{19});
  const unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01,
                                  0x80, 0x3e, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(pages[0].body, head, 19), 0);
  // Page 1: "OpusTags" (62 bytes) alone, granule 0: the tags finish their page.
  EXPECT_EQ(pages[1].flags, 0);
  EXPECT_EQ(pages[1].sequence, 1u);
  EXPECT_EQ(pages[1].granule, 0);
  EXPECT_EQ(pages[1].lacing, std::vector<unsigned char>{62});
  const std::string tags(reinterpret_cast<const char*>(pages[1].body), 62);
  EXPECT_EQ(tags.substr(0, 8), "OpusTags");
  EXPECT_NE(tags.find("libopus unknown"), std::string::npos);
  EXPECT_EQ(tags.substr(35), "ENCODER=Velmora vSDK 1.4.81");
  // Page 2: the two audio packets, granule 1920.
  EXPECT_EQ(pages[2].flags, 0);
  EXPECT_EQ(pages[2].sequence, 2u);
  EXPECT_EQ(pages[2].granule, 1920);
  EXPECT_EQ(pages[2].lacing.size(), 2u);  // each under 255 bytes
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

TEST(VoiceEncoder, LibopusfileOpensAndDecodesEveryOggStream) {
  struct Case {
    int encoding, bitrate, flushMs;
    size_t feed;
    bool noisy;
  };
  const Case cases[] = {
      {1, 64000, 100, 1024, false},  // the daemon's settings
      {2, 32000, 100, 320, false},  {1, 16000, 20, 160, false},
      {1, 6000, 60, 4000, true},    {2, 320000, 1000, 1024, true},  // pages above the output buffer
  };
  velmora::quillwren::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << ", " << c.bitrate << " bit/s, flush "
                                      << c.flushMs << " ms, feeds of " << c.feed);
    VoiceEncoder encoder;
    ASSERT_EQ(encoder.begin(c.encoding, c.bitrate, c.flushMs), 0);
    Deliveries out;
    const auto audio = c.noisy ? noise(16000 * 3) : tone(16000 * 3);
    for (size_t at = 0; at < audio.size(); at += c.feed)
      ASSERT_EQ(encoder.feed(audio.data() + at, std::min(c.feed, audio.size() - at), 0, out.sink()), 0);
    expectValidOggOpus(out.joined(), dir);
  }
}

// A delivery the sink refuses (having taken its bytes, as the voice request does when it answers
// with a session end) ends that feed; a caller that feeds on still gets one valid stream: no
// page lost or sent twice, the headers once. Refusals fall on the delivery that carries the
// headers, on deliveries made inside a flush (pages of a long flush overflowing the output
// buffer), on the one of an oversized page and on later ones.
TEST(VoiceEncoder, AStreamFedOnAfterARefusedDeliveryStaysValid) {
  struct Case {
    int encoding, bitrate, flushMs;
    size_t feed;
    bool noisy;
    size_t refuseAt;
  };
  const Case cases[] = {
      {1, 64000, 100, 1024, false, 0}, {1, 64000, 100, 1024, false, 3},   // the daemon's settings
      {1, 64000, 1000, 1024, true, 0}, {1, 64000, 1000, 1024, true, 1},   // deliveries inside a flush
      {1, 64000, 1000, 1024, true, 4}, {2, 320000, 1000, 1024, true, 0},  // oversized pages
      {2, 320000, 1000, 1024, true, 1}, {2, 320000, 1000, 1024, true, 2},
  };
  velmora::quillwren::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << ", " << c.bitrate << " bit/s, flush "
                                      << c.flushMs << " ms, delivery " << c.refuseAt << " refused");
    VoiceEncoder encoder;
    ASSERT_EQ(encoder.begin(c.encoding, c.bitrate, c.flushMs), 0);
    Deliveries out;
    out.refuseAt = c.refuseAt;
    out.refusal = static_cast<int>(VsdkReasonEnd::INTENT_FOUND);
    const auto audio = c.noisy ? noise(16000 * 3) : tone(16000 * 3);
    int refusals = 0;
    for (size_t at = 0; at < audio.size(); at += c.feed) {
      const int r = encoder.feed(audio.data() + at, std::min(c.feed, audio.size() - at), 0, out.sink());
      if (r != 0) {
        ++refusals;
        EXPECT_EQ(r, out.refusal);
        EXPECT_EQ(out.chunks.size() - 1, c.refuseAt) << "the refused delivery is the feed's last";
      }
    }
    EXPECT_EQ(refusals, 1);
    expectValidOggOpus(out.joined(), dir);
  }
}
