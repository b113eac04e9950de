// The voice context on real engine sessions: models saved by the engine's writer from the
// test element types, run over audio from memory, with a recording client and request.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "vsdk/VsdkLite.h"
#include "vsdk/tests/VsdkTestTypes.h"

namespace {

using namespace velmora::vsdk;
using velmora::quillwren::testing::TempDir;
using vsdk_testing::Command;
using vsdk_testing::Spot;

struct Client : VsdkLiteCallbacks {
  struct Wakeword {
    std::string phrase;
    VsdkReasonStart kind;
    bool seamless;
    unsigned samples;
    std::vector<unsigned char> wav;
    bool hasWav;
  };
  std::vector<Wakeword> wakewords;
  int wakewordAnswer = 0;
  std::vector<int> commands;
  int commandAnswer = 0;
  std::vector<VsdkSessionInfo> analytics;
  std::vector<std::pair<int, std::string>> logs;
  std::mutex logMutex;
  int microphoneLevels = 0;

  int OnWakeWord(const char* phrase, VsdkReasonStart kind, bool seamless, unsigned samples,
                 std::vector<unsigned char>* wav) override {
    wakewords.push_back({phrase, kind, seamless, samples, wav ? *wav : std::vector<unsigned char>{}, wav != nullptr});
    delete wav;
    return wakewordAnswer;
  }
  int OnLocalCommand(VsdkLocalCommand command) override {
    commands.push_back(command);
    return commandAnswer;
  }
  void OnIntermediateResult(const char*) override {}
  void OnMicrophoneLevel(float) override { ++microphoneLevels; }
  void OnWindDetectorLevel(int, float) override {}
  void OnMicSelection(unsigned) override {}
  void OnAmbientNoiseLevels(float, float) override {}
  void OnThinking() override {}
  void OnIntent(const char*) override {}
  void OnTimeout() override {}
  void OnError(const char*) override {}
  void OnAnalytics(VsdkSessionInfo info) override { analytics.push_back(info); }
  void OnLog(int level, const char* text) override {
    std::lock_guard<std::mutex> lock(logMutex);
    logs.emplace_back(level, text);
  }
  void OnFilename(const char*) override {}
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const auto& [level, line] : logs)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

struct Request : VoiceRequestInterface {
  std::vector<VsdkReasonStart> starts;
  std::vector<int> encodings;
  std::vector<unsigned char> bytes;
  size_t consumeCalls = 0;
  // Ends the session with this reason once this many bytes have arrived (0: never).
  size_t endAfterBytes = 0;
  int endReason = 0;
  std::vector<VsdkReasonEnd> cancels;

  int Start(VsdkReasonStart kind, int encoding, VsdkLiteCallbacks*) override {
    starts.push_back(kind);
    encodings.push_back(encoding);
    return 0;
  }
  int ConsumeAudio(const unsigned char* data, size_t length, VsdkLiteCallbacks*) override {
    ++consumeCalls;
    bytes.insert(bytes.end(), data, data + length);
    return endAfterBytes != 0 && bytes.size() >= endAfterBytes ? endReason : 0;
  }
  int Cancel(VsdkSessionInfo& info, VsdkLiteCallbacks*) override {
    cancels.push_back(info.reasonEnd);
    return 0;
  }
};

// A client and a request of their own for one case of a table.
struct Peers {
  explicit Peers(const VsdkConfig& base) : config(base) {
    config.callbacks = &client;
    config.request = &request;
  }
  Client client;
  Request request;
  VsdkConfig config;
};

// Silence, then a tone burst ("speech") from `speechFrom` on.
std::vector<int16_t> audio(size_t samples, size_t speechFrom = 0) {
  std::vector<int16_t> s(samples, 0);
  for (size_t i = speechFrom; i < samples && speechFrom != 0; ++i)
    s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 16000) + (i % 7));
  for (size_t i = 0; i < samples; ++i) s[i] = static_cast<int16_t>(s[i] + static_cast<int16_t>(i % 13));
  return s;
}

WweSession load(const std::string& path) {
  WweSession s = nullptr;
  EXPECT_EQ(wweNew(&s, WWE_VERSION), WWE_RC_OK);
  EXPECT_EQ(wweLoad(s, wweStreamFromFileName(path.c_str(), "r")), WWE_RC_OK) << wweErrorDetail(s);
  return s;
}

class VsdkLiteRun : public ::testing::Test {
 protected:
  void SetUp() override {
    vsdk_testing::registerVsdkTestTypes();
    vsdk_testing::writeSpotterModel(dir.file("spot.wwe"), 256);
    vsdk_testing::writeCommandModel(dir.file("cmd.wwe"), 256);
    config.callbacks = &client;
    config.request = &request;
  }
  void TearDown() override {
    vsdk_testing::setInputTap(nullptr);
    vsdk_testing::setSpots({});
    vsdk_testing::setCommands({});
  }

  // The master session over the samples, attached to the context.
  void attachMaster(VsdkLite& context, std::vector<int16_t>& samples) {
    WweSession master = load(dir.file("spot.wwe"));
    EXPECT_EQ(wweSetStream(master, "->audio-pcm",
                           wweStreamFromMemory(samples.data(), samples.size() * sizeof(int16_t), 0)),
              WWE_RC_OK)
        << wweErrorDetail(master);
    context.attachWakewordSession(0, master);
    wweRelease(master);
  }

  // Runs the context over the samples with the master session (and a detector when asked).
  int run(VsdkLite& context, std::vector<int16_t>& samples, bool withDetector = false) {
    vsdk_testing::setInputTap([&](const int16_t* s, size_t n) { context.recordInput(s, n); });
    attachMaster(context, samples);
    if (withDetector) {
      WweSession detector = load(dir.file("cmd.wwe"));
      context.attachLocalCommandDetector(detector);
      wweRelease(detector);
    }
    return context.runEngine();
  }

  TempDir dir;
  Client client;
  Request request;
  VsdkConfig config;
};

// Speech after silence, raw PCM: the stream begins with the whole pre-roll (the 125 ms skip
// applies to encoded audio only) and carries every later sample; the deadline ends the session.
TEST_F(VsdkLiteRun, WakewordStartsASessionThatStreamsFromBeforeTheWakewordUntilTheDeadline) {
  auto samples = audio(16000 * 10, 16000 * 2);
  const double begin = 16000 * 2, end = begin + 9000;
  vsdk_testing::setSpots({{"Hey_Velmora", begin, end}});
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.SendWakeword(HEY_VELMORA, true);
  context.ProvideWakeword(true);
  context.SetVoiceEncoding(0, 0, 100);
  EXPECT_EQ(run(context, samples), WWE_RC_END_OF_INPUT);
  EXPECT_EQ(context.state(), kVsdkStateIdle);

  ASSERT_EQ(client.wakewords.size(), 1u);
  const auto& ww = client.wakewords[0];
  EXPECT_EQ(ww.kind, HEY_VELMORA);
  EXPECT_EQ(ww.samples, 9000u + 8000u);
  ASSERT_TRUE(ww.hasWav);
  ASSERT_EQ(request.starts.size(), 1u);
  ASSERT_EQ(request.cancels.size(), 1u);
  EXPECT_EQ(request.cancels[0], VsdkReasonEnd::CLIENT_TIMEOUT);
  ASSERT_EQ(client.analytics.size(), 1u);
  EXPECT_EQ(client.analytics[0].reasonStart, HEY_VELMORA);

  // The spot is seen at the end of the block that reaches its end position.
  const size_t first = static_cast<size_t>(begin) - 8000;
  ASSERT_EQ(request.bytes.size() % 2, 0u);
  const size_t got = request.bytes.size() / 2;
  ASSERT_GT(got, 16000u * 7);
  EXPECT_EQ(std::memcmp(request.bytes.data(), samples.data() + first, got * 2), 0) << "audio in order from begin - 8000";

  // The WAV holds the tail from the adjusted begin.
  std::ofstream(dir.file("ww.wav"), std::ios::binary).write(reinterpret_cast<const char*>(ww.wav.data()), ww.wav.size());
  const std::string check = "import wave,sys\nw=wave.open(sys.argv[1])\n"
                            "assert (w.getnchannels(),w.getsampwidth(),w.getframerate())==(1,2,16000)\n"
                            "print(w.getnframes())\n";
  std::ofstream(dir.file("check.py")) << check;
  FILE* p = popen(("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("ww.wav")).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  const size_t frames = std::stoul(line);
  EXPECT_GE(frames, 9000u + 8000u);
  EXPECT_LT(frames, 9000u + 8000u + 256u);
}

// Edge cases of the wake-word path, one run each.
TEST_F(VsdkLiteRun, WakewordCases) {
  struct Case {
    const char* name;
    const char* phrase;
    bool enable, muted, tts;
    int answer;
    size_t starts;
    const char* log;
  } cases[] = {
      {"muted", "Hey_Velmora", true, true, false, 0, 0, "muted:1"},
      {"unknown phrase", "Hey_Other", true, false, false, 0, 0, "OnWakeword Wakeword not enabled"},
      {"not enabled", "Hey_Velmora", false, false, false, 0, 0, "OnWakeword Wakeword not enabled"},
      {"tts", "Hey_Velmora", true, false, true, 0, 0, "Wakeword ignored as TTS is speaking"},
      {"refused", "Hey_Velmora", true, false, false, 1, 0, "Voice session aborted by wakeword"},
      {"accepted", "Hey_Velmora", true, false, false, 0, 1, "changed state kVsdkStateSleeping -> kVsdkStateListening"},
  };
  for (const Case& c : cases) {
    Peers peers(config);
    Client& cl = peers.client;
    Request& rq = peers.request;
    VsdkConfig& cfg = peers.config;
    cl.wakewordAnswer = c.answer;
    auto samples = audio(16000 * 2, 8000);
    vsdk_testing::setSpots({{c.phrase, 8000, 12000}});
    VsdkLite context(cfg);
    context.EnableWakeword(HEY_VELMORA, c.enable);
    context.SetMuted(c.muted);
    context.NotifyTTSActive(c.tts);
    run(context, samples);
    EXPECT_EQ(rq.starts.size(), c.starts) << c.name;
    EXPECT_TRUE(cl.logged(c.log)) << c.name;
  }
}

// A second wake word during a session is logged, and the pre-roll larger than the begin
// position moves the begin to 0.
TEST_F(VsdkLiteRun, WakewordDuringASessionAndPreRollBeyondTheStart) {
  auto samples = audio(16000 * 3, 4000);
  vsdk_testing::setSpots({{"Hey_Velmora", 4000, 8000}, {"Ok_Velmora", 16000, 20000}});
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.EnableWakeword(OK_VELMORA, true);
  context.SendWakeword(HEY_VELMORA, true);
  run(context, samples);
  EXPECT_TRUE(client.logged("OnWakeword State is not sleeping but kVsdkStateListening"));
  EXPECT_TRUE(client.logged("begin pos adjusted back by 8000 to      0"));
  ASSERT_EQ(client.wakewords.size(), 1u);
  EXPECT_EQ(request.starts.size(), 1u);
}

// Ogg/Opus through the request: a session's bytes start with the head page.
TEST_F(VsdkLiteRun, OggSessionBeginsWithTheHeadPageAndEndsOnTheRequestsAnswer) {
  auto samples = audio(16000 * 4, 8000);
  vsdk_testing::setSpots({{"Hey_Velmora", 8000, 12000}});
  request.endAfterBytes = 2000;
  request.endReason = static_cast<int>(VsdkReasonEnd::INTENT_FOUND);
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.SetVoiceEncoding(1, 64000, 100);
  run(context, samples);
  ASSERT_GT(request.bytes.size(), 47u);
  EXPECT_EQ(std::memcmp(request.bytes.data() + 28, "OpusHead", 8), 0);
  ASSERT_EQ(request.cancels.size(), 1u);
  EXPECT_EQ(request.cancels[0], VsdkReasonEnd::INTENT_FOUND);
  EXPECT_EQ(request.encodings[0], 1);
}

// Deadline rule: first deadline min(28000, 7000); an extension moves it to elapsed + 7000 only
// while that stays within 28000.
TEST_F(VsdkLiteRun, ExtensionsMoveTheDeadlineWithinTheTimeout) {
  const struct {
    int extendAtMs;  // ms of session audio when ExtendTimeout is called (-1: never)
    int extensions;
    unsigned timeoutMs;
    int endsNearMs;  // session length at the timeout
  } cases[] = {{-1, 0, 28000, 7000}, {5000, 1, 28000, 12000}, {5000, 1, 10000, 7000}, {2500, 1, 10000, 9520},
               {-1, 0, 4000, 4000}};
  for (const auto& c : cases) {
    Peers peers(config);
    Request& rq = peers.request;
    VsdkConfig& cfg = peers.config;
    cfg.timeout_milliseconds = c.timeoutMs;
    auto samples = audio(16000 * 20, 4000);
    vsdk_testing::setSpots({{"Hey_Velmora", 4000, 6000}});
    VsdkLite context(cfg);
    context.EnableWakeword(HEY_VELMORA, true);
    context.SetVoiceEncoding(0, 0, 0);
    bool extended = false;
    vsdk_testing::setInputTap([&](const int16_t* s, size_t n) {
      context.recordInput(s, n);
      if (c.extensions > 0 && !extended && rq.bytes.size() / 2 >= static_cast<size_t>(c.extendAtMs) * 16) {
        extended = true;
        EXPECT_EQ(context.ExtendTimeout(), 0);
      }
    });
    attachMaster(context, samples);
    context.runEngine();
    ASSERT_EQ(rq.cancels.size(), 1u) << c.extendAtMs;
    EXPECT_EQ(rq.cancels[0], VsdkReasonEnd::CLIENT_TIMEOUT);
    // Less the tail: the spot is seen at the end of the block holding its end (6144 - 6000).
    const int sessionMs = static_cast<int>((rq.bytes.size() / 2 - 144) / 16);
    EXPECT_NEAR(sessionMs, c.endsNearMs, 40) << c.extendAtMs;
  }
}

// Local commands: threshold inclusive, "Play" stops the detector, case-blind words, a refused
// command is forgotten.
TEST_F(VsdkLiteRun, LocalCommandCases) {
  const struct {
    const char* phrase;
    int beginMs;
    int answer;
    int reason;  // 0: the session goes on to its deadline
    const char* intent;
  } cases[] = {
      {"pAuSe", 1700, 0, static_cast<int>(VsdkReasonEnd::LOCAL_COMMAND), "STOP"},
      {"Next_song", 100, 0, static_cast<int>(VsdkReasonEnd::LOCAL_COMMAND), "NEXT"},
      {"Stop", 1701, 0, 0, ""},
      {"Play", 100, 0, 0, ""},
      {"Mute", 100, 1, 0, ""},
  };
  for (const auto& c : cases) {
    Peers peers(config);
    Client& cl = peers.client;
    Request& rq = peers.request;
    VsdkConfig& cfg = peers.config;
    cl.commandAnswer = c.answer;
    auto samples = audio(16000 * 9, 4000);
    vsdk_testing::setSpots({{"Hey_Velmora", 4000, 6000}});
    vsdk_testing::setCommands({{c.phrase, c.beginMs, 6000, 9000}});
    VsdkLite context(cfg);
    context.EnableWakeword(HEY_VELMORA, true);
    context.EnableLocalCommandDetection(HEY_VELMORA);
    context.SetVoiceEncoding(0, 0, 0);
    run(context, samples, true);
    ASSERT_EQ(rq.cancels.size(), 1u) << c.phrase;
    EXPECT_EQ(static_cast<int>(rq.cancels[0]),
              c.reason != 0 ? c.reason : static_cast<int>(VsdkReasonEnd::CLIENT_TIMEOUT))
        << c.phrase;
    ASSERT_EQ(cl.analytics.size(), 1u);
    EXPECT_EQ(cl.analytics[0].intent, c.intent) << c.phrase;
  }
}

// API in the wrong state returns 3; Stop during a session gives no Cancel and no analytics.
TEST_F(VsdkLiteRun, ApiStateChecksAndStopDuringASession) {
  VsdkLite context(config);
  EXPECT_EQ(context.PushToCancel(), 3);
  EXPECT_EQ(context.ExtendTimeout(), 3);
  EXPECT_EQ(context.PushToTalk(PUSH_TO_TALK), 3);  // Idle
  EXPECT_EQ(context.SetHPFFrequency(120), 1);
  EXPECT_TRUE(client.logged("PushToCancel ()"));
  EXPECT_TRUE(client.logged("PushToCancel [3]"));

  auto samples = audio(16000 * 4, 4000);
  bool stopped = false;
  context.EnableWakeword(HEY_VELMORA, true);
  vsdk_testing::setSpots({{"Hey_Velmora", 4000, 6000}});
  vsdk_testing::setInputTap([&](const int16_t* s, size_t n) {
    context.recordInput(s, n);
    if (context.state() == kVsdkStateListening && !stopped) {
      EXPECT_EQ(context.PushToTalk(PUSH_TO_TALK), 3);  // a session runs
      context.Stop();
      stopped = true;
    }
  });
  attachMaster(context, samples);
  EXPECT_EQ(context.runEngine(), 1);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(context.state(), kVsdkStateIdle);
  EXPECT_EQ(request.starts.size(), 1u);
  EXPECT_TRUE(request.cancels.empty());
  EXPECT_TRUE(client.analytics.empty());
}

// Push-to-talk while muted is refused; while sleeping it starts a session that a cancel ends.
TEST_F(VsdkLiteRun, PushToTalkAndCancelFromAnotherThread) {
  VsdkLite context(config);
  auto samples = audio(16000 * 6, 0);
  std::atomic<int> step{0};
  vsdk_testing::setInputTap([&](const int16_t* s, size_t n) {
    context.recordInput(s, n);
    if (step == 0 && context.state() == kVsdkStateSleeping) {
      step = 1;
      std::thread([&] {
        context.SetMuted(true);
        EXPECT_EQ(context.PushToTalk(PUSH_TO_TALK), 3);
        context.SetMuted(false);
        EXPECT_EQ(context.PushToTalk(PUSH_TO_TALK), 0);
      }).join();
    } else if (step == 1 && context.state() == kVsdkStateListening) {
      step = 2;
      std::thread([&] { EXPECT_EQ(context.PushToCancel(), 0); }).join();
    }
  });
  attachMaster(context, samples);
  context.runEngine();
  ASSERT_EQ(request.starts.size(), 1u);
  EXPECT_EQ(request.starts[0], PUSH_TO_TALK);
  ASSERT_EQ(request.cancels.size(), 1u);
  EXPECT_EQ(request.cancels[0], VsdkReasonEnd::USER_CANCEL);
}

TEST(VsdkModelName, NumberAndLbChooseTheOperatingPointKey) {
  const struct {
    const char* path;
    long number;
    bool followsLb;
    const char* key;
  } cases[] = {
      {"/models/hey_velmora.bin", -1, false, "operating-point"},
      {"/models/ww13lbx.bin", 13, true, "operating-point"},
      {"/models/ww14lb.bin", 14, true, "1.0.operating-point"},
      {"/models/ww14lb", 14, false, "0.operating-point"},
      {"/models/v2/ww_20.bin", 20, false, "0.operating-point"},
      {"/m9/plain", -1, false, "operating-point"},
      {"w99999999999999999999lbq", 1000000000, true, "1.0.operating-point"},
  };
  for (const auto& c : cases) {
    const ModelName m = checkModelName(c.path);
    EXPECT_EQ(m.number, c.number) << c.path;
    EXPECT_EQ(m.followsLb, c.followsLb) << c.path;
    EXPECT_STREQ(operatingPointKey(c.path), c.key) << c.path;
  }
}

TEST(VsdkSeamless, EstimateFollowsRisingSpeechAfterTheWakeword) {
  std::vector<int16_t> silence(240 * 32, 0);
  EXPECT_FALSE(estimateSeamless(silence.data(), silence.size()));
  EXPECT_FALSE(estimateSeamless(silence.data(), 0));
  std::vector<int16_t> rising(240 * 32);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<int16_t>((i / 240) * 500 * ((i % 2) ? 1 : -1));
  EXPECT_TRUE(estimateSeamless(rising.data(), rising.size()));
  std::vector<int16_t> falling(240 * 32);
  for (size_t i = 0; i < falling.size(); ++i)
    falling[i] = static_cast<int16_t>(i < 240 ? 10000 * ((i % 2) ? 1 : -1) : 0);
  EXPECT_FALSE(estimateSeamless(falling.data(), falling.size()));
}

}  // namespace

namespace {

bool haveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<int16_t> readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> s(static_cast<size_t>(info.frames));
  s.resize(static_cast<size_t>(sf_read_short(f, s.data(), info.frames)));
  sf_close(f);
  return s;
}

// Spoken words after a second of silence, Ogg/Opus: the request's bytes decode to the input from
// 6000 samples before the wake word's begin (pre-roll 8000 less the 125 ms skip).
TEST_F(VsdkLiteRun, SpokenSessionDecodesToTheSpeechFromBeforeTheWakeword) {
  for (const char* tool : {"espeak-ng", "sox", "ffmpeg"}) {
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh test set)";
  }
  const std::string speech = dir.file("speech.wav"), speech16 = dir.file("speech16.wav");
  ASSERT_EQ(std::system(("espeak-ng -w " + speech + " 'hey velmora, play the next song please'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + speech + " -r 16000 -c 1 -b 16 " + speech16).c_str()), 0);
  const std::vector<int16_t> words = readWav(speech16);
  ASSERT_GT(words.size(), 16000u);

  std::vector<int16_t> samples(16000, 0);  // a second of silence
  samples.insert(samples.end(), words.begin(), words.end());
  samples.resize(samples.size() + 16000 * 8, 0);  // long enough for the deadline
  const double begin = 16000, end = 16000 + 8000;
  vsdk_testing::setSpots({{"Hey_Velmora", begin, end}});
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.SendWakeword(HEY_VELMORA, true);
  context.ProvideWakeword(true);
  context.SetVoiceEncoding(1, 64000, 100);
  run(context, samples);
  ASSERT_EQ(request.starts.size(), 1u);
  ASSERT_EQ(request.cancels.size(), 1u);
  EXPECT_EQ(request.cancels[0], VsdkReasonEnd::CLIENT_TIMEOUT);

  std::ofstream(dir.file("s.ogg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(request.bytes.data()), static_cast<std::streamsize>(request.bytes.size()));
  const size_t first = static_cast<size_t>(begin) - 6000;
  std::ofstream(dir.file("expected.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data() + first),
             static_cast<std::streamsize>((words.size() + 6000) * sizeof(int16_t)));
  const std::string check = std::string("/usr/bin/python3 ") + QW_VSDK_TEST_DIR + "/session_audio_check.py " +
                            dir.file("s.ogg") + " " + dir.file("expected.raw");
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace

namespace {

// A tail longer than the history ring is clipped to the newest 32768 samples, and the wake-word
// part at its head shrinks by what was lost.
TEST_F(VsdkLiteRun, TailLongerThanTheHistoryIsClipped) {
  auto samples = audio(16000 * 4, 2000);
  vsdk_testing::setSpots({{"Hey_Velmora", 2000, 40000}});
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.SendWakeword(HEY_VELMORA, true);  // pre-roll 8000: begin moves to 0
  context.SetVoiceEncoding(0, 0, 0);
  run(context, samples);
  ASSERT_EQ(client.wakewords.size(), 1u);
  // Seen at 40192 (the block holding 40000): tail 40192, 7424 samples lost from the head.
  EXPECT_EQ(client.wakewords[0].samples, 40000u - (40192u - 32768u));
  EXPECT_TRUE(client.logged("tail of 40192 samples clipped to the 32768 the history holds"));
  ASSERT_GE(request.bytes.size(), 32768u * 2);
  EXPECT_EQ(std::memcmp(request.bytes.data(), samples.data() + (40192 - 32768), 32768 * 2), 0);
}

}  // namespace

namespace {

// The API from another thread while sessions run (a ThreadSanitizer check as well): settings,
// flags and extensions change under the run without harm, and a detector whose creation failed
// is reported at each reset.
TEST_F(VsdkLiteRun, ApiCallsFromAnotherThreadDuringSessions) {
  auto samples = audio(16000 * 12, 4000);
  vsdk_testing::setSpots({{"Hey_Velmora", 4000, 6000}, {"Hey_Velmora", 150000, 152000}});
  VsdkLite context(config);
  context.EnableWakeword(HEY_VELMORA, true);
  context.SetVoiceEncoding(1, 32000, 100);
  context.attachLocalCommandDetector(nullptr, 33, "model missing");
  std::atomic<bool> done{false};
  std::thread api([&] {
    while (!done) {
      context.ExtendTimeout();
      context.SendWakeword(HEY_VELMORA, false);
      context.SetVoiceEncoding(1, 48000, 100);
      context.NotifyTTSActive(false);
      context.SetNetworkStatus(1);
      context.SetHPFFrequency(100);
      context.PushToTalk(PUSH_TO_TALK);
      std::this_thread::yield();
    }
  });
  run(context, samples);
  done = true;
  api.join();
  EXPECT_GE(request.starts.size(), 1u);
  // Every session but one still running when the input ended got its Cancel.
  EXPECT_LE(request.starts.size() - request.cancels.size(), 1u);
  EXPECT_EQ(client.analytics.size(), request.cancels.size());
  EXPECT_TRUE(client.logged("Local detector was not created correctly - model missing (33)"));
}

}  // namespace
