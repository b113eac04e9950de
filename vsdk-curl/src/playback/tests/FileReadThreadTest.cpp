/*
 * Runs do_file_read against WAV files that sox generates in a temporary directory, with the test
 * itself reading the provider's input ring. PlaybackRun ties together the callbacks, context and
 * provider of one run; the tests then judge the frames taken from the ring, the file names
 * reported and the exact log lines. One test plays everything to its end, the other stops a run
 * midway and tries a directory without noise.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk-curl/src/playback/FileReadThread.h"

using namespace velmora::vsdk;
using namespace velmora::vsdk::afe;
using velmora::playback::do_file_read;
using velmora::quillwren::testing::TempDir;

namespace {
constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 4;
// Wider than the 4 channels of the files, so samples 4 to 9 of each ring frame are padding and
// must be zero.
constexpr unsigned kVodFrameSamples = 10;

// Names arrive on the player's thread and are stored under the inherited mutex; the tests read
// them only once that thread has been joined or when no thread was started.
class NamedCallbacks : public afe::testing::QuietCallbacks {
 public:
  void OnFilename(const char* name) override {
    std::lock_guard<std::mutex> lock(mutex);
    names.emplace_back(name);
  }
  std::vector<std::string> names;
};

// Only the input ring matters here: the test itself is its consumer.
class RingOnlyProvider : public ALSAProviderData {
 public:
  explicit RingOnlyProvider(VsdkLite* context) : ALSAProviderData(context, 65536, CaptureProfile{}, 4096) {}
  // Leaves the audio alone, so the frames counted by the test are the ones the player wrote.
  void processBlock(const int32_t*) override {}
};

// A fatal assertion in a helper leaves only that helper, so after a failing command the test is
// marked failed but carries on.
void sox(const std::string& args) { ASSERT_EQ(std::system(("sox " + args).c_str()), 0) << args; }

// A test directory: 3 s of pink noise, a short 4-channel speech stand-in and a stereo file.
void makeTestDirectory(const TempDir& dir) {
  ASSERT_EQ(mkdir(dir.file("noise").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("speech").c_str(), 0700), 0);
  sox("-n -r 48000 -c 4 -b 32 -e signed-integer " + dir.file("noise/cafe.wav") + " synth 3 pinknoise");
  sox("-n -r 48000 -c 4 -b 32 -e signed-integer " + dir.file("speech/talk.wav") + " synth 0.5 sine 440 vol 0.5");
  sox("-n -r 48000 -c 2 -b 32 -e signed-integer " + dir.file("speech/stereo.wav") + " synth 0.5 sine 440");
}

// Members are destroyed in reverse order: the provider goes before the context it was built on,
// and the context before the config and callbacks it was given.
struct PlaybackRun {
  NamedCallbacks callbacks;
  VsdkConfig config;
  std::unique_ptr<VsdkLite> context;
  std::unique_ptr<RingOnlyProvider> provider;

  PlaybackRun(const TempDir& dir, const std::string& options) {
    setenv(kNoRealtimeVariable, "1", 1);
    config.callbacks = &callbacks;
    config.record_request_dir = dir.path();
    config.playback_raw_mic_audio = true;
    config.playback_raw_mic_audio_options = options;
    context = std::make_unique<VsdkLite>(config);
    provider = std::make_unique<RingOnlyProvider>(context.get());
    provider->running = true;
  }
  // Lines are stored with their log level in front, so this matches a whole line at level 30. The
  // lock is needed because the player may be logging at the same moment.
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(callbacks.mutex);
    return std::find(callbacks.lines.begin(), callbacks.lines.end(), "30 " + line) != callbacks.lines.end();
  }
};
}  // namespace

TEST(FileRead, PlaysEachSpeechItemOverTheNoiseAfterThePreRollAndWidensFramesToTheRing) {
  TempDir dir;
  makeTestDirectory(dir);
  PlaybackRun run(dir, "add_mirrored_speech");
  // Without the network status set, the noise would go on for ever and this test would not end.
  run.context->SetNetworkStatus(1);
  std::atomic<bool> finished{false};
  std::thread player([&] {
    do_file_read(run.provider.get(), kRate, kChannels, kVodFrameSamples);
    finished = true;
  });
  std::vector<int32_t> frame(kVodFrameSamples);
  uint64_t frames = 0, nonzeroPadding = 0, loudFrames = 0;
  // The player can finish with frames still in the ring, so both conditions are needed. Finished
  // is tested first: once it is true nothing more is written, and an empty ring is then final.
  while (!finished || run.provider->inputRing->used() > 0) {
    if (run.provider->inputRing->read(frame.data(), kVodFrameSamples) < kVodFrameSamples) {
      // The player notifies after each block it writes, a few times a second rather than the
      // thousand polls of a millisecond sleep; the timeout covers its end, which it does not signal.
      std::unique_lock<std::mutex> lock(run.provider->inputMutex);
      run.provider->inputCondition.wait_for(lock, std::chrono::milliseconds(5), [&] {
        return finished || run.provider->inputRing->used() >= kVodFrameSamples;
      });
      continue;
    }
    ++frames;
    for (unsigned i = kChannels; i < kVodFrameSamples; ++i) nonzeroPadding += frame[i] != 0;
    loudFrames += std::abs(frame[0]) > (1 << 30);
  }
  // Joining comes before the checks, which read the names without the lock.
  player.join();
  EXPECT_EQ(nonzeroPadding, 0u);
  EXPECT_GT(loudFrames, 0u);  // pink noise at +1 dB reaches well past half scale
  // Two items, each at least 15 s of noise before its speech.
  EXPECT_GE(frames, 2u * (15 * kRate + kRate / 2));
  // The closing empty name is the end report. The stereo file has no entry, as it is skipped
  // before being announced.
  EXPECT_EQ(run.callbacks.names, (std::vector<std::string>{"cafe.wav+talk.wav", "cafe.wav+talk.wav-mirrored", ""}));
  EXPECT_TRUE(run.logged("do_file_read: options add_mirrored_speech"));
  EXPECT_TRUE(run.logged("do_file_read: 1 files in " + dir.path() + "/noise"));
  // The directory holds two files; mirroring counts each twice, the skipped stereo file included.
  EXPECT_TRUE(run.logged("do_file_read: 4 files in " + dir.path() + "/speech"));
  EXPECT_TRUE(run.logged("read_speech_file: " + dir.path() + "/speech/talk.wav 4 ch 24000 frames, mirrored: yes"));
  EXPECT_TRUE(run.logged("do_file_read: speech " + dir.path() + "/speech/stereo.wav has 2 channels, not 4, skipped"));
  EXPECT_TRUE(run.logged("do_file_read: done"));
}

TEST(FileRead, EndsPromptlyWhenRunningIsClearedAndWithoutNoiseAtOnce) {
  TempDir dir;
  makeTestDirectory(dir);
  {
    PlaybackRun run(dir, "");  // no network: the noise would play for ever
    std::thread player([&] { do_file_read(run.provider.get(), kRate, kChannels, kChannels); });
    while (!run.logged("do_file_read: starting to play noise")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nobody reads the ring: the thread ends up waiting for room.
    std::this_thread::sleep_for(velmora::quillwren::testing::scaled(std::chrono::milliseconds(300)));
    // Must come before the join: the player is blocked on a full ring that nobody empties, and has
    // to be woken to leave.
    run.provider->stopThreads();
    player.join();
    EXPECT_EQ(run.callbacks.names, std::vector<std::string>{"cafe.wav+talk.wav"});  // no end report
    EXPECT_FALSE(run.logged("do_file_read: done"));
  }
  TempDir empty;
  PlaybackRun run(empty, "");
  // Called on the test's own thread, since it must return without anyone reading the ring. The
  // directory has no noise folder at all, which counts as 0 files.
  do_file_read(run.provider.get(), kRate, kChannels, kChannels);
  EXPECT_TRUE(run.callbacks.names.empty());
  EXPECT_TRUE(run.logged("do_file_read: 0 files in " + empty.path() + "/noise"));
  EXPECT_FALSE(run.logged("do_file_read: done"));
}
