// The voice thread's run on real engine sessions: models saved from the test element types,
// audio from a file or a FIFO at the record device, and the restart loop of the thread.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk/VsdkRun.h"
#include "vsdk/tests/VsdkTestTypes.h"

namespace {

using namespace velmora::vsdk;
using velmora::quillwren::testing::LogCapture;
using velmora::quillwren::testing::sourceDir;
using velmora::quillwren::testing::TempDir;

struct Client : afe::testing::QuietCallbacks {
  std::atomic<int> wakewords{0};
  int OnWakeWord(const char*, VsdkReasonStart, bool, unsigned, std::vector<unsigned char>* wav) override {
    delete wav;
    ++wakewords;
    return 0;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

void writeSilence(const std::string& path, size_t samples) {
  std::vector<int16_t> s(samples, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

class VsdkRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vsdk_testing::registerVsdkTestTypes();
    vsdk_testing::writeSpotterModel(dir.file("spot.wwe"));
    vsdk_testing::writeCommandModel(dir.file("cmd.wwe"));
    writeSilence(dir.file("input.raw"), 16000 * 3);
    config.wakeword_config.main_wakeword = {dir.file("spot.wwe"), 7};
    config.afe_type = "vod";  // a file at the record device wins over any front end
    config.audio_device = dir.file("input.raw");
    config.callbacks = &client;
  }
  void TearDown() override { vsdk_testing::setSpots({}); }

  TempDir dir;
  Client client;
  VsdkConfig config;
};

TEST_F(VsdkRunTest, AFileAtTheRecordDeviceFeedsTheSessionsUntilItEnds) {
  vsdk_testing::setSpots({{"Hey_Velmora", 16000, 24000}});
  config.wakeword_config.local_commands = {dir.file("cmd.wwe"), 18};
  auto context = createVsdkContext(config);
  EXPECT_EQ(velmora::vsdk::Run(*context), 0);
  EXPECT_EQ(client.count("CreateInputStream: streamFromFileName"), 1u);
  EXPECT_EQ(client.count("master wweSetInt WWE_OPERATING_POINT to 7 = 0"), 1u);
  EXPECT_EQ(client.count("aux 1 wweSetInt WWE_OPERATING_POINT to 7 = 0"), 1u);
  EXPECT_EQ(client.count("auxiliary engine session 1"), 1u);
  EXPECT_EQ(client.count("engine failed"), 0u);
  EXPECT_EQ(client.count("Run [0]"), 1u);
  // Both sessions hear the spot; the one that came first opens the session.
  EXPECT_GE(client.wakewords.load(), 1);
  EXPECT_EQ(context->state(), kVsdkStateIdle);
  EXPECT_FALSE(context->hasMasterSession());
  // Sessions and input are gone: the next run starts clean.
  EXPECT_EQ(velmora::vsdk::Run(*context), 0);
  EXPECT_EQ(client.count("already initialized"), 0u);
}

// The test daemon's spotter: speech after quiet, with no script.
TEST_F(VsdkRunTest, TheOnsetSpotterHearsSpeechAfterQuiet) {
  vsdk_testing::writeSpotterModel(dir.file("onset.wwe"), 256, true, true);
  std::vector<int16_t> samples(16000 * 4, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool speech = (i >= 16000 && i < 24000) || (i >= 26000 && i < 30000) || i >= 48000;
    if (speech) samples[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  }
  std::ofstream(dir.file("speech.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  config.wakeword_config.main_wakeword.wakeword_file_path = dir.file("onset.wwe");
  config.audio_device = dir.file("speech.raw");
  auto context = createVsdkContext(config);
  context->SetMuted(false);
  EXPECT_EQ(velmora::vsdk::Run(*context), 0);
  // Both sessions hear the onsets at 1 s and 3 s (in 256-sample blocks), not the one after a
  // short pause; the first opens the session, the one at 3 s falls in it.
  EXPECT_EQ(client.wakewords.load(), 1);
  EXPECT_EQ(client.count("beg  15872 end  19872"), 2u);
  EXPECT_EQ(client.count("beg  47872 end  51872"), 2u);
  EXPECT_EQ(client.count("OnEngineWakeword Phrase: Hey_Velmora"), 4u);
}

// The daemon's wake-word model hears spoken words in an input whose ASR channel counts its
// samples: the session that the wake word opens streams that count without a gap or a repeat,
// from the pre-roll before the wake word's begin on. The engine gives its position as the samples
// its first element has taken, which lags what the input has read (and the history recorded)
// by up to a block, and an auxiliary session hears a block before the history has it: taken by
// those positions, the stream began a block late (master alone) or skipped a block right after
// the wake word's tail (auxiliary first).
TEST_F(VsdkRunTest, AWakewordSessionStreamsEveryInputSampleOnce) {
  for (const char* tool : {"espeak-ng", "sox"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh test set)";
  }
  const std::string speech = dir.file("speech.wav"), speech16 = dir.file("speech16.wav");
  ASSERT_EQ(std::system(("espeak-ng -v en-us -w " + speech + " 'hey velmora, play some jazz'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + speech + " -r 16000 -c 1 -b 16 " + speech16).c_str()), 0);
  SF_INFO info{};
  SNDFILE* file = sf_open(speech16.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  std::vector<int16_t> words(static_cast<size_t>(info.frames));
  words.resize(static_cast<size_t>(sf_read_short(file, words.data(), info.frames)));
  sf_close(file);

  // Channels 0 and 1, heard by the master and the auxiliary session: a second of quiet, the
  // words, quiet up to the session's deadline. Channel 2: the sample's index, modulo 2^15.
  const size_t frames = 16000 + words.size() + 16000 * 8;
  std::vector<int16_t> interleaved(frames * 3, 0);
  for (size_t i = 0; i < frames; ++i) {
    if (i >= 16000 && i < 16000 + words.size()) interleaved[3 * i] = interleaved[3 * i + 1] = words[i - 16000];
    interleaved[3 * i + 2] = static_cast<int16_t>(i & 0x7fff);
  }
  std::ofstream(dir.file("three.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 2));

  struct Recording : VoiceRequestInterface {
    std::vector<int16_t> samples;
    int Start(VsdkReasonStart, int, VsdkLiteCallbacks*) override { return 0; }
    int ConsumeAudio(const unsigned char* data, size_t length, VsdkLiteCallbacks*) override {
      const size_t at = samples.size();
      samples.resize(at + length / 2);
      std::memcpy(samples.data() + at, data, length / 2 * 2);
      return 0;
    }
    int Cancel(VsdkSessionInfo&, VsdkLiteCallbacks*) override { return 0; }
  };
  for (int engines : {1, 2}) {
    SCOPED_TRACE(engines);
    Client own;
    Recording request;
    VsdkConfig cfg = config;
    cfg.callbacks = &own;
    cfg.request = &request;
    cfg.wakeword_config.main_wakeword = {sourceDir() + "/models/wakeword/hey-velmora.wwe", 5};
    cfg.audio_device = dir.file("three.raw");
    cfg.audio_num_channels = 3;
    cfg.asr_channel_index = 2;
    cfg.num_wakeword_engines = engines;
    auto context = createVsdkContext(cfg);  // raw PCM, the wake word and 8000 samples before it
    EXPECT_EQ(velmora::vsdk::Run(*context), 0);
    ASSERT_EQ(own.wakewords.load(), 1) << "the model did not hear the spoken wake word";
    double now = 0, begin = 0, end = 0;
    {
      std::lock_guard<std::mutex> lock(own.mutex);
      const auto first = std::find_if(own.lines.begin(), own.lines.end(),
                                      [](const std::string& line) { return line.find(" cur ") != std::string::npos; });
      ASSERT_NE(first, own.lines.end());
      ASSERT_EQ(std::sscanf(first->c_str(), "40 OnEngineWakeword cur %lf beg %lf end %lf", &now, &begin, &end), 3);
    }
    ASSERT_GT(begin, 8000);

    // The session runs to its 7 s deadline; it begins 8000 samples before the wake word's begin.
    const auto& s = request.samples;
    ASSERT_GT(s.size(), 16000u * 7);
    EXPECT_EQ(s[0], static_cast<int16_t>(static_cast<size_t>(begin - 8000) & 0x7fff));
    size_t breaks = 0, firstBreak = 0;
    for (size_t i = 1; i < s.size(); ++i) {
      if (static_cast<int16_t>((s[i - 1] + 1) & 0x7fff) != s[i] && breaks++ == 0) firstBreak = i;
    }
    EXPECT_EQ(breaks, 0u) << "first at session sample " << firstBreak << ": " << s[firstBreak - 1] << " then "
                          << s[firstBreak];
  }
}

TEST_F(VsdkRunTest, AMissingModelFailsTheSetUp) {
  config.wakeword_config.main_wakeword.wakeword_file_path = dir.file("missing.wwe");
  auto context = createVsdkContext(config);
  EXPECT_EQ(velmora::vsdk::Run(*context), 1);
  EXPECT_EQ(client.count("Engine #0 failure: "), 1u);
  EXPECT_EQ(client.count("Engine failed - "), 1u);
  EXPECT_EQ(client.count("Run [1]"), 1u);
  EXPECT_EQ(client.count("CreateInputStream"), 0u);
}

// The key of the operating point follows the model generation in the file name. The test model
// has one slot and declares "operating-point" or nothing: a slot key, or a model without the
// key, fails the auxiliary session's setting and so the run.
TEST_F(VsdkRunTest, OperatingPointKeyByModelName) {
  struct Case {
    const char* file;
    const char* label;
    bool declared;
    int result;
  } cases[] = {
      {"ww_en_13.wwe", "WWE_OPERATING_POINT", true, 0},
      {"ww_en.wwe", "WWE_OPERATING_POINT", true, 0},
      {"ww_en_9.wwe", "WWE_OPERATING_POINT", false, 1},
      {"ww_en_14lb_a.wwe", "WWE_SLOT_1 WWE_SLOT_0 WWE_OPERATING_POINT", true, 1},
      {"ww_en_14lb.wwe", "WWE_SLOT_1 WWE_SLOT_0 WWE_OPERATING_POINT", true, 1},
      {"ww_en_14lb", "WWE_SLOT_0 WWE_OPERATING_POINT", true, 1},
      {"ww_en_21x.wwe", "WWE_SLOT_0 WWE_OPERATING_POINT", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Client own;
    VsdkConfig cfg = config;
    cfg.callbacks = &own;
    cfg.wakeword_config.main_wakeword.wakeword_file_path = dir.file(c.file);
    vsdk_testing::writeSpotterModel(dir.file(c.file), 256, c.declared);
    auto context = createVsdkContext(cfg);
    EXPECT_EQ(velmora::vsdk::Run(*context), c.result);
    EXPECT_EQ(own.count(std::string("master wweSetInt ") + c.label + " to 7 = " + (c.result ? "" : "0")), 1u);
    EXPECT_EQ(own.count(std::string("aux 1 wweSetInt ") + c.label + " to 7 = " + (c.result ? "" : "0")), 1u);
    EXPECT_FALSE(context->hasMasterSession());
  }
}

TEST_F(VsdkRunTest, AFailingMultimodelSessionIsRemovedForLaterRuns) {
  config.wakeword_config.multimodel_wakeword = {dir.file("missing.wwe"), 3};
  auto context = createVsdkContext(config);
  EXPECT_EQ(velmora::vsdk::Run(*context), 1);
  EXPECT_EQ(client.count("multimodel engine session 2 failed, removing"), 1u);
  EXPECT_TRUE(context->wakewordConfig().multimodel_wakeword.wakeword_file_path.empty());
  EXPECT_FALSE(context->hasMasterSession());
  EXPECT_EQ(velmora::vsdk::Run(*context), 0);

  // A usable multimodel file takes the last index, after the one auxiliary session.
  Client own;
  config.callbacks = &own;
  config.wakeword_config.multimodel_wakeword = {dir.file("spot.wwe"), 3};
  auto second = createVsdkContext(config);
  EXPECT_EQ(velmora::vsdk::Run(*second), 0);
  EXPECT_EQ(own.count("multimodel engine session 2 "), 1u);
  EXPECT_EQ(own.count("auxiliary engine session 1 "), 1u);
}

TEST_F(VsdkRunTest, AFrontEndThatCannotStartLeavesTheRunWithoutInput) {
  config.afe_model_file_path = dir.file("missing.dlb");
  config.audio_device = "qw_no_such_capture_device";
  auto context = createVsdkContext(config);
  EXPECT_EQ(velmora::vsdk::Run(*context), 0);
  EXPECT_EQ(client.count("CreateInputStream: streamFromALSAWithVOD"), 1u);
  EXPECT_EQ(client.count("Could not create alsa VOD stream"), 1u);
  EXPECT_EQ(client.count("Failed to create input stream"), 1u);
  EXPECT_FALSE(context->hasMasterSession());
}

// The thread runs again after each return; the stop flag and Stop end it after the current run.
TEST_F(VsdkRunTest, TheThreadRestartsEverySecondUntilStopped) {
  LogCapture log;
  config.wakeword_config.main_wakeword.wakeword_file_path = dir.file("missing.wwe");
  auto failing = createVsdkContext(config);
  std::atomic<bool> stop{false};
  std::thread thread([&] { runVsdkThread(*failing, stop); });
  EXPECT_TRUE(log.waitFor("created vsdk thread"));
  ASSERT_TRUE(velmora::quillwren::testing::waitUntil([&] { return client.count("Run [1]") >= 2; },
                                                      std::chrono::seconds(10)));
  stop = true;
  failing->Stop();
  thread.join();
  EXPECT_GE(log.count("vSDK stopped unexpectedly with error 1. Restarting."), 2u);

  // A run on a FIFO that never ends: the stop ends it, the thread logs, pauses and ends.
  Client own;
  config.callbacks = &own;
  config.wakeword_config.main_wakeword.wakeword_file_path = dir.file("spot.wwe");
  config.audio_device = dir.file("mic.fifo");
  ASSERT_EQ(mkfifo(config.audio_device.c_str(), 0600), 0);
  vsdk_testing::SilenceFifoWriter writer(config.audio_device);
  auto context = createVsdkContext(config);
  stop = false;
  std::thread running([&] { runVsdkThread(*context, stop); });
  ASSERT_TRUE(velmora::quillwren::testing::waitUntil([&] { return context->state() == kVsdkStateSleeping; }));
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  context->Stop();
  running.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(own.count("Run ()"), 1u);
  EXPECT_EQ(own.count("Run [0]"), 1u);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, velmora::quillwren::testing::scaled(std::chrono::seconds(5)));
  EXPECT_TRUE(log.contains("VsdkManager vsdk thread stopped result 0"));
}

}  // namespace
