// The multi-channel splitter over memory sources, and a provider whose device cannot be opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"

namespace velmora::vsdk::afe {
namespace {

using testing::QuietCallbacks;


// Interleaved frames whose sample is 100 * channel + frame (mod 100).
std::vector<int16_t> frames(int channels, int count) {
  std::vector<int16_t> out(static_cast<size_t>(channels) * count);
  for (int f = 0; f < count; ++f)
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(1000 * c + f % 1000);
  return out;
}

struct Splitter {
  Splitter(std::vector<int16_t>& source, int channels, int sessionCount, int asr, uint32_t ringSamples = 4096)
      : ring(ringSamples) {
    // The length is in bytes, two for each 16-bit sample.
    ByteStream* memory = wweStreamFromMemory(source.data(), source.size() * 2, 0);
    stream = static_cast<ByteStream*>(wweRetain(streamFromMultiChannel(memory, sessions, channels, sessionCount, asr, &ring)));
    EXPECT_EQ(wweStreamOpen(stream), 0);
  }
  // Runs before the members are destroyed, so the ring whose address the stream was given still
  // exists while the stream is closed and released. The release pairs with the retain in the
  // constructor.
  ~Splitter() {
    wweStreamClose(stream);
    wweRelease(stream);
  }
  std::vector<int16_t> read(size_t samples) {
    std::vector<int16_t> out(samples);
    // Shrinks the result to the count returned, so a short or failed read shows up as a smaller
    // vector in the comparisons.
    out.resize(wweStreamRead(stream, out.data(), 2, samples));
    return out;
  }
  std::vector<int16_t> drainRing() {
    std::vector<int16_t> out(ring.used());
    ring.read(out.data(), static_cast<uint32_t>(out.size()));
    return out;
  }
  WweSession sessions[3] = {nullptr, nullptr, nullptr};
  LockFreeCircularAudioBuffer<int16_t> ring;
  ByteStream* stream = nullptr;
};

// The reference for the splitter: sample c of each of the first count frames. With 3 channels and
// c = 2 it takes indexes 2, 5, 8 and so on. The caller must keep count within the frames present,
// as nothing is checked here.
std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, int channels, int c, size_t count) {
  std::vector<int16_t> out;
  for (size_t f = 0; f < count; ++f) out.push_back(interleaved[f * channels + c]);
  return out;
}

TEST(MultiChannelStream, SplitsMasterAndAsrChannels) {
  auto source = frames(3, 2048);
  Splitter s(source, 3, 2, 2);
  EXPECT_EQ(s.read(160), channel(source, 3, 0, 160));
  // Counts what the reader received, 160 samples of 2 bytes, and not the 960 bytes those
  // three-channel frames occupy in the source.
  EXPECT_EQ(wweStreamGetMeta(s.stream, WWE_STREAM_BYTES_READ), 320u);
  EXPECT_EQ(s.drainRing(), channel(source, 3, 2, 160));
}

TEST(MultiChannelStream, ChannelsOutsideTheFrameReadChannelZero) {
  // One channel with two sessions and ASR channel -1: the only channel everywhere, never the
  // next frame.
  auto source = frames(1, 1024);
  Splitter s(source, 1, 2, -1);
  EXPECT_EQ(s.read(1024), channel(source, 1, 0, 1024));
  EXPECT_EQ(s.drainRing(), channel(source, 1, 0, 1024));
}

TEST(MultiChannelStream, LargeReadsAreServedInParts) {
  auto source = frames(2, 3000);
  // The ring is larger than the 3000 samples sent to it, so nothing is dropped and both outputs
  // can be compared from the first frame to the last.
  Splitter s(source, 2, 1, 1, 8192);
  EXPECT_EQ(s.read(3000), channel(source, 2, 0, 3000));
  EXPECT_EQ(s.drainRing(), channel(source, 2, 1, 3000));
}

TEST(MultiChannelStream, FullRingKeepsTheLatestAudio) {
  auto source = frames(1, 1200);
  Splitter s(source, 1, 1, 0, 1024);
  s.read(600);
  s.read(600);  // 424 free: the 600 oldest go
  const auto all = channel(source, 1, 0, 1200);
  // The second read lacks room for 176 samples (600 - 424), yet the whole first read is expected
  // to go: the ring ends with exactly the last 600 samples, not a full 1024.
  EXPECT_EQ(s.drainRing(), std::vector<int16_t>(all.begin() + 600, all.end()));
}

TEST(MultiChannelStream, EndMidBlockEndsTheStream) {
  auto source = frames(2, 100);
  Splitter s(source, 2, 1, 0);
  // Only 100 of the 150 frames asked for exist. The partial block is not delivered: the read
  // returns nothing, and the stream's return code becomes 1.
  EXPECT_TRUE(s.read(150).empty());
  EXPECT_EQ(wweStreamRC(s.stream), 1);
}

TEST(ProviderFrontEnd, UnopenableDeviceFailsTheStreamOpen) {
  setenv(kNoRealtimeVariable, "1", 1);
  QuietCallbacks callbacks;
  VsdkConfig config;
  config.callbacks = &callbacks;
  config.audio_device = "no_such_capture_device";
  config.audio_num_inputs = 7;  // clamped with a warning
  VsdkLite context(config);
  ASSERT_TRUE(setupDummyAfe(&context));
  afe::BasicProviderData* first = context.provider();
  ByteStream* stream = static_cast<ByteStream*>(wweRetain(streamFromProvider(&context)));
  EXPECT_EQ(wweStreamOpen(stream), 4);
  EXPECT_STREQ(wweStreamErrorDetail(stream), "Could not open ALSA device for capture.");
  wweRelease(stream);
  // A second provider replaces the first.
  ASSERT_TRUE(setupDummyAfe(&context));
  EXPECT_NE(context.provider(), first);
  // Must come before the loop below, which walks callbacks.lines without taking a lock.
  context.setProvider(nullptr);  // its threads log no more
  bool openLogged = false, clampLogged = false;
  for (const auto& line : callbacks.lines) {
    // rfind with position 0 matches only at the start of the line. The compared text stops at the
    // minus sign, which leaves the error number open.
    openLogged |= line.rfind("10 open(&h, vsdk->config_.audio_device.c_str(), SND_PCM_STREAM_CAPTURE, 0) failed: -", 0) == 0;
    clampLogged |= line == "20 Dummy AFE: audio_num_inputs 7 outside 1..4, using 4";
  }
  EXPECT_TRUE(openLogged);
  EXPECT_TRUE(clampLogged);
}

// Input overflows: the dummy logs each one, the library front end one report a second with the
// number of overflows since the previous report.
TEST(ProviderFrontEnd, OverflowReports) {
  setenv(kNoRealtimeVariable, "1", 1);
  struct Case {
    bool (*setup)(VsdkLite*);
    std::string model;
    size_t expectedLines;
    const char* line;
  } cases[] = {
      {setupDummyAfe, "", 5, "10 Samples input ringbuffer OVERFLOW"},
      {setupBolomAfe, std::string(QW_BOLOM_STANDIN_DIR) + "/libbolom-26.6.3.so", 1,
       "10 Samples input ringbuffer OVERFLOW 1 times"},
  };
  for (const Case& c : cases) {
    QuietCallbacks callbacks;
    VsdkConfig config;
    config.callbacks = &callbacks;
    config.audio_device = "no_such_capture_device";
    config.afe_model_file_path = c.model;
    VsdkLite context(config);
    ASSERT_TRUE(c.setup(&context)) << c.model;
    auto* provider = dynamic_cast<ALSAProviderData*>(context.provider());
    // A single write larger than the whole ring overflows however much has been read out in
    // between, so each of the five writes below counts as one overflow.
    const std::vector<int32_t> tooMuch(provider->inputRing->capacity() + 4, 1);
    // The dummy logs all five. The library front end reports the first at once, hence "1 times";
    // the other four fall within the same second and add no line, provided the loop finishes in
    // that time.
    for (int i = 0; i < 5; ++i) provider->writeInput(tooMuch.data(), static_cast<uint32_t>(tooMuch.size()));
    context.setProvider(nullptr);
    size_t overflowLines = 0;
    for (const auto& line : callbacks.lines) {
      // Other log lines are passed over; those about overflows must match in full, so a different
      // count in the text fails too.
      if (line.find("OVERFLOW") == std::string::npos) continue;
      ++overflowLines;
      EXPECT_EQ(line, c.line);
    }
    EXPECT_EQ(overflowLines, c.expectedLines) << c.model;
  }
}

}  // namespace
}  // namespace velmora::vsdk::afe
