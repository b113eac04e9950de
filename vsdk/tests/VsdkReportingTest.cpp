// The voice callbacks' own decisions: printed names, upload names, the wind record's rate
// limit, the voice SDK's log lines and final recognition results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/TestSupport.h"
#include "vsdk/VsdkReporting.h"
#include "vsdk/VsdkInterfaces.h"
#include "vsdk/VsdkTypes.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
namespace vsdk = velmora::vsdk;

// Checks the functions that turn a voice event into a name, a log line, a JSON document or a
// yes-or-no decision. The tests pass literal input and compare what comes back, without an engine
// session or an audio device. Order matters in two places: the wind gate remembers its last
// record, so each call depends on those before it, and the log test finds its captured lines by
// position. The start reasons fall back to the spelling UNKOWN, the end reasons to UNKNOWN, and
// both are compared exactly.
TEST(VsdkReporting, NamesOfKindsAndEndReasonsKeepThePhonesSpellingOutsideTheTable) {
  EXPECT_STREQ(reasonStartName(vsdk::HEY_VELMORA), "HEY_VELMORA");
  EXPECT_STREQ(reasonStartName(vsdk::PUSH_TO_TALK_ALEXA), "PUSH_TO_TALK_ALEXA");
  EXPECT_STREQ(reasonStartName(vsdk::ENROLLED), "ENROLLED");
  EXPECT_STREQ(reasonStartName(12), "UNKOWN");
  EXPECT_STREQ(reasonStartName(-1), "UNKOWN");
  EXPECT_STREQ(reasonEndName(static_cast<int>(vsdk::VsdkReasonEnd::FULFILLMENT_TIMEOUT)), "FULFILLMENT_TIMEOUT");
  EXPECT_STREQ(reasonEndName(15), "APPLICATION_CANCEL");
  EXPECT_STREQ(reasonEndName(16), "UNKNOWN");
}

// Colons become hyphens and dots become underscores in the time and in the id, so "u.1" turns into
// "u_1" and the only dot left is the extension's. HEY_VELMORA adds no suffix, while GOOGLE puts
// its name before ".wav".
TEST(VsdkReporting, UploadNameHasNoColonOrDotBeforeTheExtension) {
  EXPECT_EQ(wakewordUploadName("2026-01-02T03:04:05.678Z", "u.1", vsdk::HEY_VELMORA),
            "2026-01-02T03-04-05_678Z_u_1.wav");
  EXPECT_EQ(wakewordUploadName("2026-01-02T03:04:05.678Z", "abc", vsdk::GOOGLE),
            "2026-01-02T03-04-05_678Z_abc_GOOGLE.wav");
}

TEST(VsdkReporting, WindRecordsNeedARealChangeAndFiveMinutes) {
  // The gate takes nanoseconds, so its five minutes are 300 * kSecond.
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t start = 1'700'000'000 * kSecond;
  WindRecordGate gate;
  // Levels 0, 1, 0 from the start: the first record needs a level above 1.
  EXPECT_FALSE(gate.take(0, start));
  EXPECT_FALSE(gate.take(1, start + kSecond));
  EXPECT_FALSE(gate.take(0, start + 2 * kSecond));
  // This record, level 2 at 3 s, is what the next calls are measured against.
  EXPECT_TRUE(gate.take(2, start + 3 * kSecond));
  EXPECT_FALSE(gate.take(1, start + 4 * kSecond));     // within five minutes
  // 397 s have passed since the record, so only the unchanged level refuses this call.
  EXPECT_FALSE(gate.take(2, start + 400 * kSecond));   // the level of the last record
  // Same time as the refused call above: a refusal must not restart the wait.
  EXPECT_TRUE(gate.take(1, start + 400 * kSecond));    // falling, five minutes later
  EXPECT_FALSE(gate.take(4, start + 500 * kSecond));
  // 301 s after the record at 400 s. The refusal at 500 s must have stored neither its time nor
  // its level 4, or this call would fail.
  EXPECT_TRUE(gate.take(4, start + 701 * kSecond));
}

TEST(VsdkReporting, VsdkLogTextIsNeverAFormat) {
  LogCapture log;
  // Passed on as a format, this text would make %s read and %n write through arguments that do not
  // exist.
  writeVsdkLog(10, "bad %s %n thing");
  writeVsdkLog(20, "warned");
  writeVsdkLog(30, "told");
  writeVsdkLog(40, "detail");
  writeVsdkLog(50, "dropped");
  writeVsdkLog(10, nullptr);
  const auto lines = log.lines();
  // Six calls give five lines: level 50 is dropped, and the null text still logs a line. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 5u) << log.text();
  EXPECT_NE(lines[0].find("[E] vSDK:0 bad %s %n thing"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[W] vSDK:0 warned"), std::string::npos);
  EXPECT_NE(lines[2].find("[I] vSDK:0 told"), std::string::npos);
  EXPECT_NE(lines[3].find("[D] vSDK:0 detail"), std::string::npos);
  EXPECT_FALSE(log.contains("dropped"));
}

TEST(VsdkReporting, OnlyATrueIsFinalInAnAsrObjectIsFinal) {
  EXPECT_TRUE(isFinalResult(R"({"asr":{"isFinal":true}})"));
  // Wrong types, missing members, a non-object root, cut-off JSON and empty text must all give
  // false rather than throw.
  for (const char* text : {R"({"asr":{"isFinal":false}})", R"({"asr":{"isFinal":"true"}})", R"({"asr":{}})",
                           R"({"asr":[true]})", R"({"nlu":{}})", "[1]", "{", ""})
    EXPECT_FALSE(isFinalResult(text)) << text;
}

TEST(VsdkReporting, MicSelectionLeavesUnusedMicrophonesEmpty) {
  // Bit 0 stands for microphone 1, so 5 (binary 0101) selects 1 and 3. An unused microphone loses
  // its digit but keeps its separator, hence the double space, the trailing one and three spaces
  // for 0.
  EXPECT_EQ(micSelectionText(5), "1  3 ");
  EXPECT_EQ(micSelectionText(15), "1 2 3 4");
  EXPECT_EQ(micSelectionText(0), "   ");
}

TEST(VsdkReporting, LocalCommandsReachThePhoneAndStopOnlyWhenEnabled) {
  // A null procedure means that there is nothing to call, and it comes with a null event and
  // result 1. Mute shares the outcome of stop, even its event text, and both depend on
  // stopEnabled; the other commands here do not.
  const struct {
    int command;
    bool stopEnabled;
    const char* procedure;
    const char* arguments;
    const char* event;
    int result;
  } cases[] = {
      {vsdk::LC_PLAY, false, "com.velmora.quillwren.resume", "{}", "PLAY", 0},
      {vsdk::LC_RESUME, false, "com.velmora.quillwren.resume", "{}", "RESUME", 0},
      {vsdk::LC_STOP, true, "com.velmora.quillwren.pause", "{}", "STOP", 0},
      {vsdk::LC_MUTE, true, "com.velmora.quillwren.pause", "{}", "STOP", 0},
      {vsdk::LC_STOP, false, nullptr, "{}", nullptr, 1},
      {vsdk::LC_MUTE, false, nullptr, "{}", nullptr, 1},
      {vsdk::LC_NEXT, false, "com.velmora.quillwren.skip_next", "{}", "NEXT", 0},
      {vsdk::LC_PREVIOUS, false, "com.velmora.quillwren.skip_prev", R"({"allow_seeking":false})", "PREVIOUS", 0},
      {vsdk::LC_NONE, true, nullptr, "{}", nullptr, 1},
      {vsdk::LC_ERROR, true, nullptr, "{}", nullptr, 1},
      {99, true, nullptr, "{}", nullptr, 1},
  };
  for (const auto& c : cases) {
    const LocalCommandAction action = localCommandAction(c.command, c.stopEnabled);
    EXPECT_EQ(action.procedure == nullptr, c.procedure == nullptr) << c.command;
    if (c.procedure) EXPECT_STREQ(action.procedure, c.procedure) << c.command;
    // Compared without a null check because the arguments are "{}" even when there is no
    // procedure.
    EXPECT_STREQ(action.arguments, c.arguments) << c.command;
    EXPECT_EQ(action.eventText == nullptr, c.event == nullptr) << c.command;
    if (c.event) EXPECT_STREQ(action.eventText, c.event) << c.command;
    EXPECT_EQ(action.result, c.result) << c.command;
  }
}

TEST(VsdkReporting, TheMicrophoneListensOnlyWhenEverythingAllowsIt) {
  // Walks all 16 combinations. Only 7 (1 + 2 + 4) listens: the first three conditions hold and the
  // user has not muted. 15 adds the user's mute and is muted again.
  for (int bits = 0; bits < 16; ++bits) {
    const bool canUse = bits & 1, interappUp = bits & 2, setupFinished = bits & 4, userMuted = bits & 8;
    EXPECT_EQ(microphoneMuted(canUse, interappUp, setupFinished, userMuted), bits != 7) << bits;
  }
}

TEST(VsdkReporting, VoiceRequestRecordHasItsTwentyMembers) {
  vsdk::VsdkSessionInfo info;
  info.reasonStart = vsdk::SIRI;
  info.reasonEnd = vsdk::VsdkReasonEnd::UNKNOWN_EXTERNAL_SERVICE;
  info.intent = "PLAY";
  info.ttsPrompt = "ok";
  info.firstResultUri = "velmora:x";
  info.utteranceText = "play";
  info.sessionLength = 2.5;
  info.firstResponseTime = 0.25;
  info.finalResponseTime = 1.5;
  info.errors = R"({"nlu_error":"TIMEOUT"})";
  // Filled by position, so the order must follow the struct's members. 40.5 and 55.25 are exact in
  // binary, so the floats equal the parsed doubles below; a value like 40.1f would not.
  VoiceRecordState state{"u-1", 1234, "v3.1", 2, 40.5f, 55.25f, 3, "vod"};
  const nlohmann::json record = voiceRequestRecord(info, state, 1700000000123);
  EXPECT_EQ(record.size(), 20u);
  EXPECT_EQ(record, nlohmann::json::parse(R"({"type":"voice_request","timestamp":1700000000123,"intent":"PLAY",
    "response":"ok","uri":"velmora:x","reason_start":"SIRI","reason_end":"UNKNOWN_EXTERNAL_SERVICE",
    "utterance_id":"u-1","length":2.5,"firstresponse":0.25,"finalresponse":1.5,"bytesent":1234,"utterance":"play",
    "verbose_error":{"nlu_error":"TIMEOUT"},"os_version":"v3.1","wind_level":2,"ambient_noise_A":40.5,
    "ambient_noise_C":55.25,"phone_signal_strength":3,"afe_type":"vod"})"));
  // The errors text is parsed into the nested verbose_error object, so incomplete JSON reaches the
  // caller as an exception.
  info.errors = "{";
  EXPECT_THROW(voiceRequestRecord(info, state, 0), std::exception);
}

TEST(VsdkReporting, WakewordUploadCarriesTheAudioAsNumbers) {
  // The quote in the serial must be escaped for the text to parse, and 255 shows that bytes are
  // written unsigned, not as -1.
  const std::string text = wakewordUploadArguments("v3.1", "SN\"1", "a_b.wav", "dummy", {0, 82, 255});
  EXPECT_EQ(nlohmann::json::parse(text),
            nlohmann::json({{"version_os", "v3.1"}, {"serial", "SN\"1"}, {"filename", "a_b.wav"}, {"afe_type", "dummy"},
                            {"wakeword", {0, 82, 255}}}));
  // No audio must still give an empty array, not null or a missing member.
  EXPECT_EQ(nlohmann::json::parse(wakewordUploadArguments("", "", "", "", {}))["wakeword"], nlohmann::json::array());
}
