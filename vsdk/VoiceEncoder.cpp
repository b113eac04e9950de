#include "vsdk/VoiceEncoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <opus.h>

#include "vsdk/VsdkTypes.h"

namespace velmora::vsdk {

namespace {

constexpr char kVendor[] = "libopus unknown";
constexpr char kEncoderComment[] = "ENCODER=Velmora vSDK 1.4.81";
constexpr size_t kOpusHeadBytes = 19;
constexpr size_t kOpusTagsBytes = 8 + 4 + sizeof(kVendor) - 1 + 4 + 4 + sizeof(kEncoderComment) - 1;
static_assert(kOpusTagsBytes == 62);
constexpr int kGranulePerFrame = 960;  // 20 ms in the 48 kHz units of Ogg Opus
constexpr int kFirstAudioPacket = 3;   // 0 and 1 are the headers, 2 is never used
constexpr long kFlushFillBytes = 4096;

void putLe16(unsigned char* p, unsigned v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
}

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}

int result(VsdkReasonEnd reason) { return static_cast<int>(reason); }

}  // namespace

VoiceEncoder::VoiceEncoder() : serials_(std::random_device{}()) { output_.reserve(kOutputBytes); }

VoiceEncoder::~VoiceEncoder() { destroyEncoder(); }

void VoiceEncoder::destroyEncoder() {
  if (oggActive_) {
    ogg_stream_clear(&ogg_);
    oggActive_ = false;
  }
  if (opus_) {
    opus_encoder_destroy(opus_);
    opus_ = nullptr;
  }
}

int VoiceEncoder::begin(int encoding, int bitrate, int flushMs) {
  encoding_ = encoding;
  if (encoding == kEncodingPcm) return 0;

  destroyEncoder();
  headerPages_.clear();
  headerPageEnds_.clear();
  headerPagesTaken_ = 0;
  mode_ = encoding;
  bitrate_ = (bitrate < kMinBitrate || bitrate > kMaxBitrate) ? kDefaultBitrate : bitrate;
  pcm_.clear();
  output_.clear();

  int error = OPUS_OK;
  opus_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (!opus_ || error != OPUS_OK) {
    opus_ = nullptr;
    return 1;
  }
  if (opus_encoder_ctl(opus_, OPUS_SET_BITRATE(bitrate_)) != OPUS_OK) return 2;
  const bool vbr = encoding == kEncodingOggOpusVbr || encoding == kEncodingOpusVbr;
  if (opus_encoder_ctl(opus_, OPUS_SET_VBR(vbr ? 1 : 0)) != OPUS_OK) return 3;
  if (opus_encoder_ctl(opus_, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS)) != OPUS_OK)
    return 4;

  if (oggMode()) {
    ogg_stream_init(&ogg_, static_cast<int>(serials_() & 0x7fffffff));
    oggActive_ = true;
    opus_int32 lookAhead = 0;
    opus_encoder_ctl(opus_, OPUS_GET_LOOKAHEAD(&lookAhead));
    preSkip_ = lookAhead * 3;  // 16 kHz samples -> 48 kHz
    opus_encoder_ctl(opus_, OPUS_RESET_STATE);
    granule_ = 0;
    queueHeaders();
  } else if (bareMode()) {
    opus_encoder_ctl(opus_, OPUS_RESET_STATE);
  }
  framesPerFlush_ = flushMs >= 20 ? static_cast<unsigned>(flushMs / 20) : 1;
  return 0;
}

void VoiceEncoder::queueHeaders() {
  unsigned char head[kOpusHeadBytes] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head[8] = 1;  // version
  head[9] = 1;  // channels
  putLe16(head + 10, static_cast<unsigned>(preSkip_));
  putLe32(head + 12, kSampleRate);
  putLe16(head + 16, 0);  // output gain
  head[18] = 0;           // mapping family

  unsigned char tags[kOpusTagsBytes];
  unsigned char* p = tags;
  std::memcpy(p, "OpusTags", 8);
  p += 8;
  putLe32(p, sizeof(kVendor) - 1);
  p += 4;
  std::memcpy(p, kVendor, sizeof(kVendor) - 1);
  p += sizeof(kVendor) - 1;
  putLe32(p, 1);
  p += 4;
  putLe32(p, sizeof(kEncoderComment) - 1);
  p += 4;
  std::memcpy(p, kEncoderComment, sizeof(kEncoderComment) - 1);

  ogg_packet packet{};
  packet.packet = head;
  packet.bytes = kOpusHeadBytes;
  packet.b_o_s = 1;
  packet.granulepos = 0;
  packet.packetno = 0;
  ogg_stream_packetin(&ogg_, &packet);

  packet.packet = tags;
  packet.bytes = kOpusTagsBytes;
  packet.b_o_s = 0;
  packet.packetno = 1;
  ogg_stream_packetin(&ogg_, &packet);
  packetNumber_ = kFirstAudioPacket;

  // "OpusTags" must finish its page (RFC 7845, section 3): decoders refuse a stream whose
  // audio starts on the tags page. Both header pages are cut now and go out ahead of the first
  // flush's audio pages.
  ogg_page page;
  while (ogg_stream_flush(&ogg_, &page) != 0) {
    headerPages_.insert(headerPages_.end(), page.header, page.header + page.header_len);
    headerPages_.insert(headerPages_.end(), page.body, page.body + page.body_len);
    headerPageEnds_.push_back(headerPages_.size());
  }
}

int VoiceEncoder::feed(const int16_t* samples, size_t n, size_t skip, const Sink& sink) {
  if (encoding_ == kEncodingPcm) {
    if (n == 0) return 0;
    static_assert(std::endian::native == std::endian::little, "raw PCM goes out little-endian");
    return sink(reinterpret_cast<const unsigned char*>(samples), n * sizeof(int16_t));
  }
  if (!opus_) return 0;
  if (skip < n) {
    const size_t count = n - skip;
    // Whole or nothing: a partly taken feed would splice the speech.
    if (count > pcm_.available()) return result(VsdkReasonEnd::AUDIO_BUFFER_OVERFLOW);
    pcm_.write(samples + skip, static_cast<uint32_t>(count));
  }

  while (pcm_.used() >= kFrameSamples) {
    pcm_.read(frame_, kFrameSamples);
    if (bareMode()) {
      const opus_int32 bytes = opus_encode(opus_, frame_, kFrameSamples, packet_, kOutputBytes);
      if (bytes < 0) return result(VsdkReasonEnd::INTERNAL_ERROR);
      // One packet per delivery; the rest of the ring waits for the next feed.
      return sink(packet_, static_cast<size_t>(bytes));
    }
    if (!oggMode()) continue;  // unknown encodings take the frames and send nothing

    const opus_int32 bytes = opus_encode(opus_, frame_, kFrameSamples, packet_, kOutputBytes);
    if (bytes < 0) return result(VsdkReasonEnd::INTERNAL_ERROR);
    granule_ += kGranulePerFrame;
    ogg_packet packet{};
    packet.packet = packet_;
    packet.bytes = bytes;
    packet.granulepos = granule_;
    packet.packetno = packetNumber_++;
    ogg_stream_packetin(&ogg_, &packet);
    if (static_cast<unsigned>(packetNumber_) % framesPerFlush_ != 0) continue;
    if (const int r = flushPages(sink); r != 0) return r;
  }
  return deliverOutput(sink);
}

int VoiceEncoder::flushPages(const Sink& sink) {
  // The header pages travel with the first flush, as the whole stream did before they were cut
  // apart; each is taken once, whatever becomes of the delivery it goes out with.
  while (headerPagesTaken_ < headerPageEnds_.size()) {
    const size_t start = headerPagesTaken_ == 0 ? 0 : headerPageEnds_[headerPagesTaken_ - 1];
    const size_t end = headerPageEnds_[headerPagesTaken_++];
    if (const int r = appendPage(headerPages_.data() + start, end - start, nullptr, 0, sink); r != 0) return r;
  }
  ogg_page page;
  while (ogg_stream_flush_fill(&ogg_, &page, kFlushFillBytes) != 0) {
    const int r = appendPage(page.header, static_cast<size_t>(page.header_len), page.body,
                             static_cast<size_t>(page.body_len), sink);
    if (r != 0) return r;
  }
  return 0;
}

// Pages stay whole and in order: a page that does not fit behind what the output holds goes
// out with the next delivery, and one that exceeds even an empty output goes alone. The page
// is taken even when a delivery is refused (it waits for the next one), so that a caller that
// feeds on after a refusal still has every page once.
int VoiceEncoder::appendPage(const unsigned char* header, size_t headerLength, const unsigned char* body,
                             size_t bodyLength, const Sink& sink) {
  int r = 0;
  if (!output_.empty() && output_.size() + headerLength + bodyLength > kOutputBytes) r = deliverOutput(sink);
  output_.insert(output_.end(), header, header + headerLength);
  if (bodyLength != 0) output_.insert(output_.end(), body, body + bodyLength);
  if (r == 0 && output_.size() > kOutputBytes) r = deliverOutput(sink);
  return r;
}

int VoiceEncoder::deliverOutput(const Sink& sink) {
  if (output_.empty()) return 0;
  // The sink takes the bytes whatever it answers.
  const int r = sink(output_.data(), output_.size());
  output_.clear();
  return r;
}

}  // namespace velmora::vsdk
