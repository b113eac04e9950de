/*
 * Reads a sound file into interleaved 32-bit samples through libsndfile, and makes a noise
 * recording loopable by blending its tail over its head. read_noise_file builds on readTestAudio
 * and edits the returned samples in place. A file that cannot be opened comes back with zero
 * channels, one too large to hold with its channels set but no frames.
 */
#include "TestAudioFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace velmora::playback {
namespace {
constexpr int kInfo = 30;
constexpr float kCrossfadeMs = 500;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Single precision throughout: a recording prepared here is compared sample for sample with
// models of it. Separate statements keep the compiler from fusing the multiply-adds.
int32_t crossfadeSample(int32_t tail, int32_t head, float a, float b) {
  const float fromTail = static_cast<float>(tail) * a;
  const float fromHead = static_cast<float>(head) * b;
  const float mixed = fromTail + fromHead;
  // 2^31 itself does not fit an int32_t while -2^31 does, hence >= here and < below; casting a
  // float out of range is undefined.
  if (mixed >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (mixed < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(mixed);
}
}  // namespace

TestAudio readTestAudio(vsdk::VsdkLiteCallbacks* callbacks, const std::string& path) {
  TestAudio audio;
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.channels <= 0 || info.frames < 0) return audio;
  audio.channels = static_cast<uint32_t>(info.channels);
  audio.headerFrames = static_cast<uint64_t>(info.frames);
  const uint64_t frames = std::min<uint64_t>(audio.headerFrames, std::numeric_limits<uint32_t>::max());
  try {
    // Dividing avoids a wrapped product, which would size the buffer too small for the read.
    if (frames > std::numeric_limits<size_t>::max() / audio.channels) throw std::length_error("frames");
    audio.samples.resize(frames * audio.channels);
  } catch (const std::exception&) {
    const std::string text = "read_test_audio: cannot hold the samples of " + path + ", skipped";
    if (callbacks) callbacks->OnLog(kInfo, text.c_str());
    audio.samples.clear();
    return audio;
  }
  const sf_count_t got = sf_readf_int(file.get(), audio.samples.data(), static_cast<sf_count_t>(frames));
  audio.frames = static_cast<uint32_t>(std::max<sf_count_t>(got, 0));
  // The file may hold fewer frames than its header claims, so the buffer shrinks to what was read.
  audio.samples.resize(static_cast<size_t>(audio.frames) * audio.channels);
  return audio;
}

TestAudio read_noise_file(vsdk::VsdkLiteCallbacks* callbacks, unsigned rate, const std::string& path) {
  TestAudio clip = readTestAudio(callbacks, path);
  if (clip.channels == 0) return clip;
  const uint32_t read = clip.frames;
  // At 48000 Hz this is 24000 frames, but a 30000-frame file gets 15000. Halving keeps the tail
  // clear of the head being overwritten.
  const uint32_t crossfade = std::min(static_cast<uint32_t>(static_cast<float>(rate) / 1000 * kCrossfadeMs), read / 2);
  const uint32_t effective = read - crossfade;
  if (crossfade > 0) {
    const uint32_t c = clip.channels;
    int32_t* s = clip.samples.data();
    float a = 1.0f, b = 0.0f;
    const float d = 1.0f / static_cast<float>(crossfade);
    for (uint32_t i = 0; i < crossfade; ++i) {
      // Frame 0 becomes frame `effective`, the natural successor of the last played frame, so
      // wrapping round continues the recording.
      for (uint32_t ch = 0; ch < c; ++ch) s[i * c + ch] = crossfadeSample(s[(effective + i) * c + ch], s[i * c + ch], a, b);
      a -= d;
      b += d;
    }
  }
  // The tail stays in samples; players must count by frames.
  clip.frames = effective;
  char text[512];
  std::snprintf(text, sizeof text, "read_noise_file: %s %d ch %llu frames, %d frames xfaded, %u effective frames",
                path.c_str(), static_cast<int>(clip.channels), static_cast<unsigned long long>(clip.headerFrames),
                static_cast<int>(crossfade), effective);
  if (callbacks) callbacks->OnLog(kInfo, text);
  return clip;
}

}  // namespace velmora::playback
