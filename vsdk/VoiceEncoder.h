#pragma once
// Encoder of a voice session's 16 kHz mono speech into the bytes sent to the phone: raw 16-bit
// PCM, Opus packets in an Ogg stream (VBR or CBR) or bare Opus packets (VBR or CBR).
//
// The Ogg stream: "OpusHead" alone on page 0, "OpusTags" alone on page 1 (RFC 7845 wants the
// tags to finish their page), both sent with the first flush; audio pages cut by libogg's fill
// flush every `frames per flush` packets, no end-of-stream page and no flush at the session's
// end.
// Used on one thread (the voice thread); not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <ogg/ogg.h>

#include "vsdk/LockFreeCircularAudioBuffer.h"

struct OpusEncoder;

namespace velmora::vsdk {

class VoiceEncoder {
 public:
  // Receives each batch of encoded bytes; 0 goes on, anything else (a VsdkReasonEnd value)
  // ends the feed with that result.
  using Sink = std::function<int(const unsigned char* bytes, size_t length)>;

  static constexpr int kSampleRate = 16000;
  static constexpr int kFrameSamples = 320;  // 20 ms
  static constexpr size_t kOutputBytes = 4096;
  static constexpr uint32_t kPcmRingSamples = 80000;
  static constexpr int kDefaultBitrate = 16000;
  static constexpr int kMinBitrate = 6000;
  static constexpr int kMaxBitrate = 320000;

  VoiceEncoder();
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;

  // Prepares a session: encoding 0 only selects raw PCM; any other encoding resets the encoder.
  // Returns 0, or the failing step: 1 encoder creation, 2 bitrate, 3 VBR, 4 frame duration.
  int begin(int encoding, int bitrate, int flushMs);

  // Encodes samples[skip..n) (all n for raw PCM) and hands the bytes to the sink. Returns the
  // sink's first non-zero result, AUDIO_BUFFER_OVERFLOW when the PCM ring cannot take the
  // samples, INTERNAL_ERROR when libopus fails, else 0.
  int feed(const int16_t* samples, size_t n, size_t skip, const Sink& sink);

  int encoding() const { return encoding_; }
  int encoderMode() const { return mode_; }
  int bitrate() const { return bitrate_; }
  unsigned framesPerFlush() const { return framesPerFlush_; }
  uint32_t pendingSamples() const { return pcm_.used(); }
  int preSkip() const { return preSkip_; }

 private:
  bool oggMode() const { return mode_ == kEncodingOggMode1 || mode_ == kEncodingOggMode2; }
  bool bareMode() const { return mode_ == kEncodingBareMode3 || mode_ == kEncodingBareMode4; }
  void destroyEncoder();
  void queueHeaders();
  int flushPages(const Sink& sink);
  int appendPage(const unsigned char* header, size_t headerLength, const unsigned char* body, size_t bodyLength,
                 const Sink& sink);
  int deliverOutput(const Sink& sink);

  static constexpr int kEncodingOggMode1 = 1, kEncodingOggMode2 = 2;
  static constexpr int kEncodingBareMode3 = 3, kEncodingBareMode4 = 4;

  int encoding_ = 1;  // of the running session
  int mode_ = 1;      // the encoding the encoder was last reset for
  int bitrate_ = kDefaultBitrate;
  OpusEncoder* opus_ = nullptr;
  bool oggActive_ = false;
  ogg_stream_state ogg_{};
  int preSkip_ = 0;
  int packetNumber_ = 0;
  int64_t granule_ = 0;
  unsigned framesPerFlush_ = 1;
  std::mt19937 serials_;  // the encoder's own generator: the process-wide one stays untouched
  LockFreeCircularAudioBuffer<int16_t> pcm_{kPcmRingSamples};
  int16_t frame_[kFrameSamples] = {};
  unsigned char packet_[kOutputBytes] = {};
  // Whole pages not yet delivered: up to kOutputBytes, or one page larger than that alone.
  std::vector<unsigned char> output_;
  // The two header pages, cut at reset; the end of each; how many the first flush has taken.
  std::vector<unsigned char> headerPages_;
  std::vector<size_t> headerPageEnds_;
  size_t headerPagesTaken_ = 0;
};

}  // namespace velmora::vsdk
