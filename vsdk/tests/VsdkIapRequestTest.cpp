// The voice request against a recording broker and a fake clock: the calls sent to the phone,
// the phone's updates turned into callbacks and end reasons, the session's recording file and
// the update queue's hand-over between threads.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Events.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk/VsdkIapRequest.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using velmora::vsdk::VsdkReasonEnd;
using velmora::vsdk::VsdkSessionInfo;
using nlohmann::json;
namespace vsdk = velmora::vsdk;

namespace {

constexpr int64_t kStartMs = 1767323045678;  // 2026-01-02T03:04:05.678Z

// Each override appends one string, the callback's word followed by its payload, so a test can
// compare order and content in a single list. Callbacks without an override here go to the base
// class and leave no trace in that list.
class RecordingCallbacks : public vsdk::afe::testing::QuietCallbacks {
 public:
  void OnIntermediateResult(const char* json) override { calls.push_back(std::string("result ") + json); }
  void OnThinking() override { calls.push_back("thinking"); }
  void OnIntent(const char* json) override { calls.push_back(std::string("intent ") + json); }
  void OnTimeout() override { calls.push_back("timeout"); }
  void OnError(const char* text) override { calls.push_back(std::string("error ") + text); }
  std::vector<std::string> calls;
};

class VsdkIapRequestTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the request already holds the clock when the
  // time is set. That is early enough, because the session id takes its time at Start.
  VsdkIapRequestTest() { clock->setRealtimeMs(kStartMs); }

  // Lists the plain calls in the order they were published. Voice data travels as a different
  // event, REMOTE_CONTROL_CALL_STREAM, and so does not show up here.
  std::vector<std::string> procedures() const {
    std::vector<std::string> names;
    for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) names.push_back(call->get<0>());
    return names;
  }
  // Returns the arguments of the first call with this name, so a test that runs several sessions
  // must clear the broker between them or it reads an old call. A missing call fails the test and
  // gives a null json.
  json argumentsOf(const std::string& procedure) const {
    for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>())
      if (call->get<0>() == procedure) {
        EXPECT_EQ(call->get<2>(), 0u);
        EXPECT_EQ(call->source, ComponentId::VSDK);
        return json::parse(call->get<1>());
      }
    ADD_FAILURE() << "no call " << procedure;
    return {};
  }
  // Moves the clock 2500 ms before the Cancel, so a session in which the test itself advanced
  // nothing lasts 2.5 s. Cancel takes the info by reference and rewrites it; the intent passed in
  // shows whether that field was replaced or kept.
  VsdkSessionInfo end(VsdkReasonEnd reason, std::string intent = {}) {
    VsdkSessionInfo info;
    info.reasonEnd = reason;
    info.intent = std::move(intent);
    clock->advance(std::chrono::milliseconds(2500));
    request.Cancel(info, &callbacks);
    return info;
  }

  // The broker and the clock must stay declared above the request: members are initialized in
  // declaration order, and the request's initializer copies both pointers.
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  TempDir dir;
  VsdkIapRequest request{broker, "", clock};
  RecordingCallbacks callbacks;
};

TEST_F(VsdkIapRequestTest, SessionIdHasTheStartTimeAndTheEncodingsExtensionAndNoColon) {
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 1), "2026-01-02T03_04_05.678Z.ogg");
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 2), "2026-01-02T03_04_05.678Z.ogg");
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 3), "2026-01-02T03_04_05.678Z.opus");
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 4), "2026-01-02T03_04_05.678Z.opus");
  // Encoding 0 and the unknown 42 end in the same extension, so an unexpected encoding still gives
  // a usable name.
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 0), "2026-01-02T03_04_05.678Z.pcm");
  EXPECT_EQ(VsdkIapRequest::makeSessionId(kStartMs, 42), "2026-01-02T03_04_05.678Z.pcm");
}

TEST_F(VsdkIapRequestTest, OwnKindOpensStreamsAndCancelsTheSessionOnThePhone) {
  // Set before Start because the start_session call carries the flag as velmora_active.
  request.setVelmoraActive(false);
  ASSERT_EQ(request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks), 0);
  EXPECT_EQ(argumentsOf("com.velmora.quillwren.voice.start_session"),
            json({{"alexa_ama_link_up", false},
                  {"audio_mime_type", "audio/ogg; codecs=opus; rate=16000"},
                  {"session_id", "2026-01-02T03_04_05.678Z.ogg"},
                  {"velmora_active", false}}));

  // The values include both ends of the byte range. They travel as JSON numbers, so 255 must
  // arrive as 255 and not as the -1 a signed char would give.
  const unsigned char bytes[] = {0, 1, 127, 255};
  EXPECT_EQ(request.ConsumeAudio(bytes, sizeof bytes, &callbacks), 0);
  EXPECT_EQ(request.ConsumeAudio(bytes, 0, &callbacks), 0);  // nothing to send
  EXPECT_EQ(request.bytesSent(), sizeof bytes);
  auto streams = broker->all<EventId::REMOTE_CONTROL_CALL_STREAM>();
  // Two ConsumeAudio calls but one stream message: the empty batch returns 0 without publishing
  // anything.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->procedure, "com.velmora.quillwren.voice.data");
  EXPECT_EQ(json::parse(streams[0]->arguments),
            json({{"session_id", "2026-01-02T03_04_05.678Z.ogg"}, {"voice_data", {0, 1, 127, 255}}}));

  VsdkSessionInfo info = end(VsdkReasonEnd::USER_CANCEL);
  EXPECT_EQ(argumentsOf("com.velmora.quillwren.voice.cancel_session"),
            json({{"session_id", "2026-01-02T03_04_05.678Z.ogg"}}));
  EXPECT_EQ(info.reasonEnd, VsdkReasonEnd::USER_CANCEL);
  // The length is in seconds: the 2500 ms that end() adds become 2.5.
  EXPECT_DOUBLE_EQ(info.sessionLength, 2.5);
  EXPECT_EQ(info.errors, "{}");
  EXPECT_TRUE(callbacks.calls.empty());
  EXPECT_FALSE(request.sessionActive());
}

TEST_F(VsdkIapRequestTest, OtherAssistantsSendNothingAndEndAsAnOutsideService) {
  // Only a user's cancel is rewritten for these kinds; the other two reasons must come through
  // Cancel unchanged.
  const struct {
    VsdkReasonEnd given;
    VsdkReasonEnd expected;
  } cases[] = {{VsdkReasonEnd::USER_CANCEL, VsdkReasonEnd::UNKNOWN_EXTERNAL_SERVICE},
               {VsdkReasonEnd::APPLICATION_CANCEL, VsdkReasonEnd::APPLICATION_CANCEL},
               {VsdkReasonEnd::INTENT_FOUND, VsdkReasonEnd::INTENT_FOUND}};
  for (auto kind : {vsdk::SIRI, vsdk::GOOGLE, vsdk::ALEXA, vsdk::PUSH_TO_TALK_SIRI, vsdk::PUSH_TO_TALK_GOOGLE,
                    vsdk::PUSH_TO_TALK_ALEXA})
    for (const auto& c : cases) {
      request.Start(kind, vsdk::kEncodingOggOpusVbr, &callbacks);
      const unsigned char byte = 7;
      request.ConsumeAudio(&byte, 1, &callbacks);
      EXPECT_EQ(end(c.given).reasonEnd, c.expected) << kind;
    }
  // One check for all 18 sessions (6 kinds times 3 reasons). It looks at everything published, so
  // a start, a stream or a cancel from any of them would fail it.
  EXPECT_TRUE(broker->published.empty());
}

TEST_F(VsdkIapRequestTest, AsrUpdatesReportProgressAndAFinalTranscriptTurnsTheDeadlineIntoFulfillmentTimeout) {
  // Only the JSON boolean true counts as a final transcript. The string "true", false and a
  // missing isFinal all leave the deadline as CLIENT_TIMEOUT.
  const struct {
    const char* asr;
    VsdkReasonEnd expected;
  } cases[] = {
      {R"({"asr":{"text":"pl"}})", VsdkReasonEnd::CLIENT_TIMEOUT},
      {R"({"asr":{"isFinal":"true"}})", VsdkReasonEnd::CLIENT_TIMEOUT},
      {R"({"asr":{"isFinal":false}})", VsdkReasonEnd::CLIENT_TIMEOUT},
      {R"({"asr":{"isFinal":true}})", VsdkReasonEnd::FULFILLMENT_TIMEOUT},
  };
  for (const auto& c : cases) {
    callbacks.calls.clear();
    request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
    clock->advance(std::chrono::milliseconds(300));
    request.queueUpdate(c.asr);
    // A call with no bytes still drains the update queue, which is how these tests deliver an
    // update without sending audio. The 0 means the session goes on.
    EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), 0);
    VsdkSessionInfo info = end(VsdkReasonEnd::CLIENT_TIMEOUT);
    EXPECT_EQ(info.reasonEnd, c.expected) << c.asr;
    EXPECT_THAT(callbacks.calls, ::testing::ElementsAre(std::string("result ") + c.asr, "thinking", "timeout"));
    EXPECT_DOUBLE_EQ(info.firstResponseTime, 0.3);
    // Without a final transcript the final response time stays 0, while the first response time is
    // set by any of these updates.
    EXPECT_DOUBLE_EQ(info.finalResponseTime, c.expected == VsdkReasonEnd::FULFILLMENT_TIMEOUT ? 0.3 : 0.0);
  }
}

TEST_F(VsdkIapRequestTest, AnIntentEndsTheSessionWithoutACancel) {
  request.Start(vsdk::OK_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  const std::string update =
      R"({"utterance_id":"u-1","asr":{"isFinal":true},"nlu":{"custom":{"intent":"X"}}})";  // handled as asr
  request.queueUpdate(update);
  // The update holds both asr and nlu, and asr wins: the call returns 0 and intent X is not taken.
  // Its utterance_id is still remembered and turns up in the info as u-1.
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), 0);
  const std::string intent =
      R"({"nlu":{"custom":{"query":"play jazz","intent":"PLAY","ttsPrompt":"Playing"},)"
      R"("body":[{"target":{"uri":"velmora:jazz"}}]}})";
  request.queueUpdate(intent);
  // The return value is the end reason as an int, which tells the caller to end the session.
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), static_cast<int>(VsdkReasonEnd::INTENT_FOUND));
  // Since an intent arrived, the "kept" passed in here must be overwritten with PLAY.
  VsdkSessionInfo info = end(VsdkReasonEnd::INTENT_FOUND, "kept");
  EXPECT_THAT(procedures(), ::testing::ElementsAre("com.velmora.quillwren.voice.start_session"));
  EXPECT_EQ(callbacks.calls.back(), "intent " + intent);
  EXPECT_EQ(std::count(callbacks.calls.begin(), callbacks.calls.end(), "timeout"), 0);
  EXPECT_EQ(info.utteranceId, "u-1");
  EXPECT_EQ(info.intent, "PLAY");
  EXPECT_EQ(info.utteranceText, "play jazz");
  EXPECT_EQ(info.ttsPrompt, "Playing");
  EXPECT_EQ(info.firstResultUri, "velmora:jazz");
}

TEST_F(VsdkIapRequestTest, NluTimeoutAndErrorsEndTheSessionAndAreKept) {
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  request.queueUpdate(R"({"nlu":{"custom":{"error":"TIMEOUT"}}})");
  // An nlu update with an error is not an intent. The word TIMEOUT selects SPEECH_PROXY_TIMEOUT,
  // and unlike after an intent the phone is sent a cancel.
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), static_cast<int>(VsdkReasonEnd::SPEECH_PROXY_TIMEOUT));
  VsdkSessionInfo info = end(VsdkReasonEnd::SPEECH_PROXY_TIMEOUT, "keep");
  EXPECT_EQ(info.intent, "keep");  // no intent came: the info keeps its own
  EXPECT_EQ(json::parse(info.errors), json({{"nlu_error", "TIMEOUT"}}));
  EXPECT_EQ(callbacks.calls.back(), "timeout");
  EXPECT_EQ(procedures().back(), "com.velmora.quillwren.voice.cancel_session");

  callbacks.calls.clear();
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  request.queueUpdate(R"({"error":{"code":500}})");
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), static_cast<int>(VsdkReasonEnd::BACKEND_ERROR));
  info = end(VsdkReasonEnd::BACKEND_ERROR);
  EXPECT_THAT(callbacks.calls, ::testing::ElementsAre(R"(error {"code":500})"));
  // The same request ran the session before, so this also shows that Start forgets its nlu_error:
  // only the new error is left.
  EXPECT_EQ(json::parse(info.errors), json({{"other_error", {{"code", 500}}}}));
}

TEST_F(VsdkIapRequestTest, MalformedAndHostileUpdatesAreLoggedAndIgnored) {
  LogCapture log;
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  // Brackets that are opened 100000 deep and never closed must end as an ordinary parse error,
  // however deep the nesting.
  std::string deep(100000, '[');
  for (const std::string& bad : {std::string("{"), std::string("not json"), deep, std::string("[1,2]"),
                                 std::string(R"({"nlu":{"custom":[1],"body":[{"target":"x"}]}})"),
                                 std::string(R"({"nlu":{"body":{}}})"), std::string(R"({"other":1})")})
    request.queueUpdate(bad);
  // The two nlu updates count as intents (with nothing taken); the rest are dropped.
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), static_cast<int>(VsdkReasonEnd::INTENT_FOUND));
  // The three are "{", "not json" and the deep brackets. The array [1,2] and the object with only
  // "other" parse well and are dropped without this message.
  EXPECT_EQ(log.count("ERROR parsing json VsdkIapRequest"), 3u);
  EXPECT_TRUE(log.contains("No utterance available for endVoice"));
  EXPECT_TRUE(log.contains("No intent available for endVoice"));
  EXPECT_TRUE(log.contains("No ttsPrompt available for endVoice"));
  // No Cancel has been made in this test, so the endVoice messages come from handling the updates
  // inside ConsumeAudio.
  EXPECT_EQ(log.count("No uri available for endVoice"), 1u);
}

TEST_F(VsdkIapRequestTest, IntentsAreCarriedOutWhileAnotherAppPlays) {
  // A null uri leaves the body out of the update, and a null procedure means no call may be sent.
  // PLAY depends on the uri: without one it resumes, with one nothing is sent.
  const struct {
    const char* intent;
    const char* uri;
    const char* procedure;
  } cases[] = {
      {"STOP", nullptr, "com.velmora.quillwren.pause"},
      {"RESUME", nullptr, "com.velmora.quillwren.resume"},
      {"PLAY", nullptr, "com.velmora.quillwren.resume"},
      {"PLAY", "velmora:x", nullptr},
      {"NEXT", nullptr, "com.velmora.quillwren.skip_next"},
      {"PREVIOUS", nullptr, "com.velmora.quillwren.skip_prev"},
      {"WEATHER", nullptr, nullptr},
  };
  request.setVelmoraActive(false);
  for (const auto& c : cases) {
    request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
    // Drops the start_session call, so that procedures() lists only what the intent caused.
    broker->clear();
    json update = {{"nlu", {{"custom", {{"intent", c.intent}}}}}};
    // json::array is spelled out because nlohmann's initializer lists turn a list of string-keyed
    // pairs into an object, and the body must be an array.
    if (c.uri) update["nlu"]["body"] = json::array({{{"target", {{"uri", c.uri}}}}});
    request.queueUpdate(update.dump());
    request.ConsumeAudio(nullptr, 0, &callbacks);
    if (c.procedure) {
      EXPECT_THAT(procedures(), ::testing::ElementsAre(c.procedure)) << c.intent;
      EXPECT_EQ(argumentsOf(c.procedure), json::object());
    } else {
      EXPECT_TRUE(procedures().empty()) << c.intent;
    }
    end(VsdkReasonEnd::INTENT_FOUND);
  }
  // While this system's app plays, the phone acts on the intent itself.
  request.setVelmoraActive(true);
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  broker->clear();
  request.queueUpdate(R"({"nlu":{"custom":{"intent":"STOP"}}})");
  request.ConsumeAudio(nullptr, 0, &callbacks);
  EXPECT_TRUE(procedures().empty());
}

TEST_F(VsdkIapRequestTest, ALocalCommandNamesItselfInTheCancelOnlyWhenStopIsEnabled) {
  for (bool enabled : {false, true}) {
    request.setLocalCommandStopEnabled(enabled);
    request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
    // Needed on the second pass: argumentsOf returns the first match, which would otherwise be the
    // cancel of the pass with stop disabled.
    broker->clear();
    end(VsdkReasonEnd::LOCAL_COMMAND, "STOP");
    // The id is read after the session has ended, so it must outlive the Cancel.
    json expected = {{"session_id", request.sessionId()}};
    if (enabled) {
      expected["reason"] = "LOCAL_COMMAND";
      expected["intent"] = "STOP";
    }
    EXPECT_EQ(argumentsOf("com.velmora.quillwren.voice.cancel_session"), expected);
  }
}

TEST_F(VsdkIapRequestTest, LateAndStaleUpdatesNeverAnswerTheNextSession) {
  LogCapture log;
  request.queueUpdate(R"({"nlu":{"custom":{"intent":"LATE"}}})");  // no session yet
  EXPECT_TRUE(log.contains("Dropping late voice response"));
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  // The engine is stopped under this session: no Cancel follows, the phone still answers.
  request.queueUpdate(R"({"nlu":{"custom":{"intent":"OLD"}}})");
  clock->advance(std::chrono::milliseconds(5));
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  // A 0 here, not INTENT_FOUND, shows that the second Start threw away the update still queued
  // from the first session.
  EXPECT_EQ(request.ConsumeAudio(nullptr, 0, &callbacks), 0);
  EXPECT_TRUE(callbacks.calls.empty());
}

TEST_F(VsdkIapRequestTest, TheRecordingHoldsTheSessionsStreamPrivately) {
  VsdkIapRequest recording(broker, dir.path(), clock);
  // The id is worked out ahead for a session one second later, so the link can be in place first.
  // Its target does not exist, and a write through the link would create it.
  const std::string otherId = VsdkIapRequest::makeSessionId(kStartMs + 1000, vsdk::kEncodingOggOpusVbr);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(otherId).c_str()), 0);

  recording.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  std::string sent;
  // Batches of 100, 101 and 102 bytes, each with its own offset in the pattern, make a lost,
  // repeated or swapped batch show up in the comparison.
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<unsigned char> bytes(100 + batch);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + batch);
    recording.ConsumeAudio(bytes.data(), bytes.size(), &callbacks);
    sent.append(bytes.begin(), bytes.end());
  }
  // The session is still open when the file is read, so each batch must have reached the file by
  // the time ConsumeAudio returned.
  std::ifstream in(dir.file(recording.sessionId()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sent);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(recording.sessionId()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the next session's name is not followed.
  clock->setRealtimeMs(kStartMs + 1000);
  LogCapture log;
  recording.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  const unsigned char byte = 1;
  recording.ConsumeAudio(&byte, 1, &callbacks);
  EXPECT_TRUE(log.contains("Cannot open voice recording"));
  EXPECT_NE(::access(dir.file("target").c_str(), F_OK), 0);
}

// Updates queued from the event loop while the voice thread streams and drains them.
TEST(VsdkIapRequestThreads, UpdatesQueuedDuringStreamingAreEachHandledOnce) {
  LogCapture log;
  auto broker = std::make_shared<LockedRecordingBroker>();
  VsdkIapRequest request(broker, "");
  RecordingCallbacks callbacks;
  // Must come before the thread starts: updates queued with no session are dropped, and the count
  // at the end would fall short.
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  constexpr int kUpdates = 500;
  std::thread loop([&] {
    for (int i = 0; i < kUpdates; ++i) request.queueUpdate(R"({"asr":{"isFinal":false}})");
  });
  const unsigned char bytes[8] = {};
  // The callbacks append to a plain vector without a lock, so they must run on this thread, from
  // ConsumeAudio or Cancel, and not from queueUpdate.
  for (int i = 0; i < 200; ++i) request.ConsumeAudio(bytes, sizeof bytes, &callbacks);
  loop.join();
  VsdkSessionInfo info;
  info.reasonEnd = VsdkReasonEnd::USER_CANCEL;
  // After the join this is the only call left that can drain the queue, so Cancel must handle
  // whatever the 200 rounds left behind for the count to reach 500.
  request.Cancel(info, &callbacks);
  EXPECT_EQ(std::count(callbacks.calls.begin(), callbacks.calls.end(), "thinking"), kUpdates);
}

}  // namespace
