// The WAMP session over real loopback TCP against the test phone (tests/peer/wamp_phone.py),
// which parses what the session sends with autobahn's classes and checks the wampcra
// signature with autobahn's compute_wcs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/FileUtils.h"
#include "common/RequestCompletion.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/TestSupport.h"
#include "interapp/WampAuthKey.h"
#include "interapp/WampSession.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "phone-tcp/TcpSocketTransportFactory.h"
#include "tests/peer/PythonPeer.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The test key: bytes 0x00 .. 0x1f.
std::string testKey() {
  std::string key(wamp::kWampKeySize, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  return key;
}

// "<verb> <id> ..." -> id
uint32_t idOf(const std::optional<std::string>& line) {
  if (!line) return 0;
  size_t start = line->find(' ') + 1;
  return static_cast<uint32_t>(std::stoul(line->substr(start, line->find(' ', start) - start)));
}

// Index of the first log line at or after `from` that contains text; lines.size() if none.
size_t lineIndex(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

class WampSessionPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("wamp.key", testKey());
    ::chmod(dir.file("wamp.key").c_str(), 0600);
    wamp::setWampKeyFile(dir.file("wamp.key"));
  }

  void TearDown() override {
    destroySession();
    phone.reset();
    wamp::setWampKeyFile(wamp::kDefaultWampKeyFile);
  }

  void startPhone(const std::string& keyFile = "") {
    phone = std::make_unique<PythonPeer>("wamp_phone.py",
                                         std::vector<std::string>{"--key-file", keyFile.empty() ? dir.file("wamp.key") : keyFile});
    port = phone->listeningPort();
  }

  void createSession(bool subscribeDefaultTopics = true) {
    runOnLoop([&] {
      session = std::make_unique<wamp::WampSession>(
          &delegate, "SERIAL-1", std::make_shared<TcpSocketTransportFactory>("127.0.0.1", port), subscribeDefaultTopics,
          timers);
    });
  }

  // Phone up, session established; with the default topics, all 13 confirmed.
  void establish(bool subscribeDefaultTopics = true) {
    startPhone();
    createSession(subscribeDefaultTopics);
    ASSERT_TRUE(delegate.waitFor("established"));
    if (subscribeDefaultTopics) {
      for (size_t i = 0; i < wamp::WampSession::defaultTopics().size(); ++i) ASSERT_TRUE(phone->waitForLine("subscribe "));
      ASSERT_TRUE(log.waitFor("onSubscribed(com.velmora.quillwren.tts.state)"));
    }
  }

  void destroySession() {
    runOnLoop([&] { session.reset(); });
  }

  // Makes a call on the loop and returns its wire id as the phone saw it.
  uint32_t call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                ComponentId caller = ComponentId::FRONTEND_MANAGER) {
    runOnLoop([&] { session->call(procedure, arguments, requestId, caller); });
    return idOf(phone->waitForLine("call "));
  }

  // Also hands every result and error to the table of the caller (every caller shares it
  // here; the ids are distinct).
  struct CallerDelegate : RecordingSessionDelegate {
    void onWampResult(uint32_t requestId, ComponentId caller, const wamp::WampPayload& payload) override {
      RecordingSessionDelegate::onWampResult(requestId, caller, payload);
      callerTable.response(requestId, payload);
    }
    void onWampError(uint32_t requestId, ComponentId caller, const std::string& error) override {
      RecordingSessionDelegate::onWampError(requestId, caller, error);
      callerTable.error(requestId, error);
    }
    RequestCompletion callerTable;
  };

  LogCapture log;
  TempDir dir;
  CallerDelegate delegate;
  std::unique_ptr<PythonPeer> phone;
  int port = 0;
  // The call time-outs, fired by hand on the loop.
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::unique_ptr<wamp::WampSession> session;
};

TEST_F(WampSessionPeerTest, HandshakeHelloAuthenticateWelcomeAndDefaultSubscriptionsInOrder) {
  startPhone();
  createSession();

  // HELLO passed autobahn's parser (the phone prints it only then) and carries exactly
  // the expected details and information keys.
  auto helloLine = phone->waitForLine("hello ");
  ASSERT_TRUE(helloLine);
  json hello = json::parse(helloLine->substr(6));
  EXPECT_EQ(hello[0], 1);
  EXPECT_EQ(hello[1], "velmora");
  const json& details = hello[2];
  EXPECT_EQ(details.size(), 4u) << details;
  EXPECT_EQ(details["roles"], json::parse(R"({"subscriber": {}, "caller": {}})"));
  EXPECT_EQ(details["authmethods"], json::parse(R"(["wampcra"])"));
  const json& info = details["info"];
  EXPECT_EQ(info.size(), 12u) << info;
  EXPECT_EQ(info["protocol_version"], 1);
  EXPECT_EQ(info["required_features"],
            json::parse(R"(["com.velmora.features.load_multiple_images", "com.velmora.features.voice"])"));
  EXPECT_EQ(info["name"], "quillwren-qt");
  EXPECT_EQ(info["category"], "drivemote");
  EXPECT_EQ(info["device_identifier"], "SERIAL-1");
  EXPECT_EQ(info["version"], osShortVersion());
  EXPECT_TRUE(info["model"].is_string());
  EXPECT_EQ(info["default_image_height"], 248);
  EXPECT_EQ(info["default_image_width"], 248);
  EXPECT_EQ(info["default_thumbnail_image_height"], 96);
  EXPECT_EQ(info["default_thumbnail_image_width"], 96);
  const std::string identity = info["id"];
  EXPECT_EQ(details["authid"], identity);
  EXPECT_EQ(identity.size(), 32u);
  EXPECT_TRUE(std::all_of(identity.begin(), identity.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

  // The signature verifies with autobahn's compute_wcs and the phone's copy of the key.
  auto authenticate = phone->waitForLine("authenticate ");
  ASSERT_TRUE(authenticate);
  EXPECT_EQ(authenticate->rfind("authenticate ok ", 0), 0u) << *authenticate;
  EXPECT_EQ(authenticate->size(), std::string("authenticate ok ").size() + 44);

  ASSERT_TRUE(delegate.waitFor("established"));
  std::vector<uint32_t> ids;
  for (const std::string& topic : wamp::WampSession::defaultTopics()) {
    auto line = phone->waitForLine("subscribe ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(line->rfind(' ') + 1), topic);
    ids.push_back(idOf(line));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  auto records = delegate.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "transport-connected");
  EXPECT_EQ(records[1], "established ");  // the phone sends an empty date_time
  runOnLoop([&] { EXPECT_NE(session->sessionId(), 0u); });

  // The key never reaches the log, in any spelling.
  std::string key = testKey();
  EXPECT_FALSE(log.contains(base64Encode(key.data(), key.size())));
  EXPECT_FALSE(log.contains("000102030405060708090a0b0c0d0e0f"));
}

TEST_F(WampSessionPeerTest, ChallengeOfAnotherMethodGetsTheWampcraSignature) {
  startPhone();
  ASSERT_TRUE(phone->command("set auto_challenge false"));
  ASSERT_TRUE(phone->command("set date_time \"2021-06-01 12:00:00\""));
  createSession(false);
  ASSERT_TRUE(phone->waitForLine("hello "));
  ASSERT_TRUE(phone->command("challenge ticket {\"nonce\": \"x y\"}"));
  auto authenticate = phone->waitForLine("authenticate ");
  ASSERT_TRUE(authenticate);
  EXPECT_EQ(authenticate->rfind("authenticate ok ", 0), 0u) << *authenticate;
  ASSERT_TRUE(delegate.waitFor("established 2021-06-01 12:00:00"));
  EXPECT_FALSE(phone->waitForLine("subscribe ", 200ms)) << "no default topics were asked for";
}

TEST_F(WampSessionPeerTest, WithoutAUsableKeyNoChallengeIsAnswered) {
  struct Case {
    const char* name;
    std::string content;  // nothing written for an empty name
    const char* logged;
  };
  const Case cases[] = {
      {"missing.key", "", "cannot be opened"},
      {"short.key", std::string(31, 'k'), "does not hold exactly 32 bytes"},
      {"long.key", testKey() + "\n", "does not hold exactly 32 bytes"},
  };
  startPhone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) dir.write(c.name, c.content);
    wamp::setWampKeyFile(dir.file(c.name));
    createSession();
    ASSERT_TRUE(log.waitFor(c.logged));
    ASSERT_TRUE(log.waitFor("cannot answer the wampcra challenge without the WAMP key"));
    EXPECT_FALSE(phone->waitForLine("authenticate ", 300ms));
    EXPECT_EQ(delegate.count("established"), 0u);
    destroySession();
    EXPECT_FALSE(log.contains("kkkkkkkk"));
  }
}

TEST_F(WampSessionPeerTest, WrongKeyIsRefusedByThePhoneAndAbortBeforeWelcomeOnlyLogs) {
  TempDir other;
  other.write("phone.key", std::string(32, 'Z'));
  startPhone(other.file("phone.key"));
  createSession();
  auto authenticate = phone->waitForLine("authenticate ");
  ASSERT_TRUE(authenticate);
  EXPECT_EQ(authenticate->rfind("authenticate bad ", 0), 0u);
  ASSERT_TRUE(log.waitFor("Kaput! wamp.error.not_authorized wampcra signature mismatch"));
  ASSERT_TRUE(log.waitFor("onWampSessionDisconnected 0"));
  EXPECT_EQ(delegate.count("session-disconnected"), 0u);
  EXPECT_EQ(delegate.count("established"), 0u);
}

TEST_F(WampSessionPeerTest, ResultsAndErrorsReachTheCallersRequestCompletion) {
  establish(false);
  // The caller's own table of pending calls, fed from the delegate's reports as the remote
  // control manager's result and error events will feed it.
  struct Outcome {
    std::string kind;
    std::string value;
  };
  // Shared: the table outlives this function when a check fails early.
  auto outcomes = std::make_shared<std::map<uint32_t, Outcome>>();
  runOnLoop([&] {
    for (uint32_t id : {0u, 7u, 8u, 9u}) {
      delegate.callerTable.add(
          {id, [] {},
           [outcomes, id](const IRequestCompletion::Response& response) {
             const auto* text = std::get_if<std::string>(&response);
             (*outcomes)[id] = {"result", text ? *text : "bytes:" + std::to_string(std::get<1>(response).size())};
           },
           [outcomes, id](const std::string& error) { (*outcomes)[id] = {"error", error}; }});
    }
  });

  uint32_t wire0 = call("com.velmora.test.zero", "{}", 0);
  uint32_t wire7 = call("com.velmora.test.echo", R"({"a": [1, 2], "b": "x"})", 7);
  uint32_t wire8 = call("com.velmora.test.fail", "{}", 8);
  uint32_t wire9 = call("com.velmora.get_image", R"({"id": "abc"})", 9);
  EXPECT_NE(wire7, 7u);  // the wire id is the session's own
  ASSERT_TRUE(phone->command("result " + std::to_string(wire7) + " {\"x\": [1, {\"y\": null}]}"));
  ASSERT_TRUE(phone->command("error " + std::to_string(wire8) + " x.y {\"a\": 1, \"b\": 2}"));
  ASSERT_TRUE(phone->command("result-bytes " + std::to_string(wire9) + " 00ff7f"));
  ASSERT_TRUE(phone->command("result " + std::to_string(wire0) + " true"));

  EXPECT_TRUE(delegate.waitFor("result 7 FRONTEND_MANAGER {\"x\":[1,{\"y\":null}]}"));
  EXPECT_TRUE(delegate.waitFor("error 8 FRONTEND_MANAGER x.y [a:1] [b:2]"));
  EXPECT_TRUE(delegate.waitFor("result 9 FRONTEND_MANAGER bytes:00ff7f"));
  EXPECT_TRUE(delegate.waitFor("result 0 FRONTEND_MANAGER true"));  // id 0 is routed like any other
  EXPECT_TRUE(log.contains("Achtung! ERROR requestId " + std::to_string(wire8) + " reason \"x.y\" [a:1] [b:2] "));
  runOnLoop([&] {
    EXPECT_EQ((*outcomes)[7].kind, "result");
    EXPECT_EQ((*outcomes)[7].value, R"({"x":[1,{"y":null}]})");
    EXPECT_EQ((*outcomes)[8].kind, "error");
    EXPECT_EQ((*outcomes)[8].value, "x.y [a:1] [b:2]");
    EXPECT_EQ((*outcomes)[9].value, "bytes:3");
    EXPECT_EQ((*outcomes)[0].value, "true");
    EXPECT_EQ(delegate.callerTable.pendingCount(), 0u);
  });
}

TEST_F(WampSessionPeerTest, GoodbyeWithRequestsPendingEndsTheSessionThenFailsEachOnce) {
  startPhone();
  ASSERT_TRUE(phone->command("set auto_subscribe false"));
  createSession(false);
  ASSERT_TRUE(delegate.waitFor("established"));
  runOnLoop([&] {
    session->subscribe("com.velmora.a");
    session->subscribe("com.velmora.b");
  });
  uint32_t subscribeA = idOf(phone->waitForLine("subscribe "));
  uint32_t subscribeB = idOf(phone->waitForLine("subscribe "));
  uint32_t callId = call("com.velmora.slow", "{}", 31, ComponentId::OTA);
  ASSERT_LT(subscribeA, subscribeB);
  ASSERT_LT(subscribeB, callId);

  ASSERT_TRUE(phone->command("goodbye wamp.close.system_shutdown see you"));
  ASSERT_TRUE(delegate.waitFor("error 31 OTA WampSession destroyed"));

  auto lines = log.lines();
  size_t goodbye = lineIndex(lines, "Auf wiedersehen! wamp.close.system_shutdown see you");
  size_t ended = lineIndex(lines, "delegate: session-disconnected", goodbye);
  ASSERT_LT(goodbye, lines.size());
  ASSERT_LT(ended, lines.size());
  // Three timer reports, then the three failures in ascending id.
  size_t afterTimers = ended;
  for (uint32_t id : {subscribeA, subscribeB, callId}) {
    size_t timer = lineIndex(lines, "Request " + std::to_string(id) + " complete ", ended);
    ASSERT_LT(timer, lines.size()) << id;
    afterTimers = std::max(afterTimers, timer);
  }
  size_t failA = lineIndex(lines, "ERROR subscribing to com.velmora.a", afterTimers);
  size_t failB = lineIndex(lines, "ERROR subscribing to com.velmora.b", failA);
  size_t failCall = lineIndex(lines, "delegate: error 31 OTA WampSession destroyed", failB);
  EXPECT_LT(failCall, lines.size());

  // A late answer changes nothing, and destroying the ended session sends no GOODBYE.
  ASSERT_TRUE(phone->command("result " + std::to_string(callId) + " {}"));
  ASSERT_TRUE(log.waitFor("RESULT on " + std::to_string(callId) + " : {}"));
  destroySession();
  EXPECT_EQ(delegate.count("error 31"), 1u);
  EXPECT_EQ(delegate.count("result"), 0u);
  EXPECT_EQ(delegate.count("session-disconnected"), 1u);
  EXPECT_FALSE(phone->waitForLine("goodbye ", 300ms));
}

TEST_F(WampSessionPeerTest, ACallThePhoneNeverAnswersFailsAfterItsTimeOutAndIsForgotten) {
  establish(false);
  const auto armed = [&] {
    size_t n = 0;
    runOnLoop([&] { n = timers->pending().size(); });
    return n;
  };
  const int sweepMs = wamp::WampSession::kCallSweepMs;
  const int sweepsPerTimeOut = wamp::WampSession::kCallTimeoutMs / sweepMs;
  // Answered, failed by an ERROR, or never answered: only the last one times out.
  const uint32_t answered = call("com.velmora.x", "{}", 1);
  const uint32_t refused = call("com.velmora.y", "{}", 2);
  const std::string report = R"({"minidump":")" + std::string(100000, '7') + R"("})";
  const uint32_t silent = call("com.velmora.quillwren.crashes.report", report, 3, ComponentId::CRASH_MANAGER);
  EXPECT_EQ(armed(), 1u) << "one timer sweeps them all";
  ASSERT_TRUE(phone->command("result " + std::to_string(answered) + " {}"));
  ASSERT_TRUE(phone->command("error " + std::to_string(refused) + " x.busy"));
  ASSERT_TRUE(delegate.waitFor("result 1 FRONTEND_MANAGER {}"));
  ASSERT_TRUE(delegate.waitFor("error 2 FRONTEND_MANAGER x.busy"));
  runOnLoop([&] {
    EXPECT_EQ(timers->pending(), (std::vector<int>{sweepMs}));
    for (int sweep = 0; sweep <= sweepsPerTimeOut; ++sweep) ASSERT_TRUE(timers->fire(sweepMs));
  });
  EXPECT_EQ(delegate.count("error 3 CRASH_MANAGER WampSession call timed out"), 1u);
  EXPECT_TRUE(log.contains("CALL requestId " + std::to_string(silent) + " unanswered after 300000 ms"));
  EXPECT_TRUE(log.contains("Request " + std::to_string(silent) + " complete "));
  EXPECT_EQ(armed(), 0u);
  // A late answer finds nothing; the end of the session fails the other call still
  // pending, and its time-out with it.
  ASSERT_TRUE(phone->command("result " + std::to_string(silent) + " {}"));
  ASSERT_TRUE(log.waitFor("RESULT on " + std::to_string(silent) + " : {}"));
  call("com.velmora.slow", "{}", 4);
  EXPECT_EQ(armed(), 1u);
  destroySession();
  EXPECT_EQ(delegate.count("error 4 FRONTEND_MANAGER WampSession destroyed"), 1u);
  EXPECT_EQ(armed(), 0u);
  EXPECT_EQ(delegate.count("error 3"), 1u);
  EXPECT_EQ(delegate.count("result 3"), 0u);
}

// A CALL as large as the session lets wait (a crash report) with small CALLs right behind it,
// while the phone pauses reading: its message is more than the socket buffers hold, so the
// small ones queue behind it, and the link keeps them all until the phone reads again.
TEST_F(WampSessionPeerTest, ALargeCallFollowedBySmallCallsKeepsTheLinkOfAPhoneThatPausesReading) {
  establish(false);
  ASSERT_TRUE(
      phone->command(R"(set answers {"com.velmora.large": {"result": 1}, "com.velmora.small": {"result": 2}})"));
  ASSERT_TRUE(phone->command("stall"));
  const std::string large =
      R"({"minidump":")" + std::string(wamp::WampSession::kMaxPendingCallBytes - 1024, 'm') + R"("})";
  runOnLoop([&] {
    session->call("com.velmora.large", large, 1, ComponentId::CRASH_MANAGER);
    for (uint32_t id = 2; id <= 4; ++id) session->call("com.velmora.small", R"({"n":1})", id, ComponentId::OTA);
  });
  EXPECT_FALSE(log.contains("does not read"));
  ASSERT_TRUE(phone->command("resume"));
  EXPECT_TRUE(delegate.waitFor("result 1 CRASH_MANAGER 1", 1, 30s));
  for (uint32_t id = 2; id <= 4; ++id) EXPECT_TRUE(delegate.waitFor(fmt::format("result {} OTA 2", id))) << id;
  EXPECT_EQ(delegate.count("error"), 0u);
  EXPECT_EQ(delegate.count("transport-disconnected"), 0u);
}

TEST_F(WampSessionPeerTest, DestroyingAnEstablishedSessionSaysGoodbyeThenFailsPendingCalls) {
  establish(false);
  call("com.velmora.slow", "{}", 4, ComponentId::VSDK);
  destroySession();
  auto goodbye = phone->waitForLine("goodbye ");
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(*goodbye, "goodbye system_shutdown");
  EXPECT_EQ(delegate.count("error 4 VSDK WampSession destroyed"), 1u);
  auto lines = log.lines();
  EXPECT_LT(lineIndex(lines, "sendMessage(GOODBYE)"), lineIndex(lines, "delegate: error 4"));
}

TEST_F(WampSessionPeerTest, RepliesThatDoNotFitOrDoNotDecodeAreNeverCastToTheWrongRecord) {
  establish(false);
  // An UNSUBSCRIBED carrying a CALL's id fails that call.
  uint32_t callId = call("com.velmora.x", "{}", 5);
  ASSERT_TRUE(phone->command("send [35, " + std::to_string(callId) + "]"));
  ASSERT_TRUE(delegate.waitFor("error 5 FRONTEND_MANAGER Unexpected UNSUBSCRIBED reply"));

  // A RESULT carrying a SUBSCRIBE's id is an error for that subscription, nothing recorded.
  ASSERT_TRUE(phone->command("set auto_subscribe false"));
  runOnLoop([&] { session->subscribe("com.velmora.status"); });
  uint32_t subscribeId = idOf(phone->waitForLine("subscribe "));
  ASSERT_TRUE(phone->command("result " + std::to_string(subscribeId) + " {}"));
  ASSERT_TRUE(log.waitFor("ERROR subscribing to com.velmora.status"));

  // A RESULT whose details do not decode is dropped; its call stays pending until the end.
  uint32_t pendingId = call("com.velmora.y", "{}", 6);
  ASSERT_TRUE(phone->command("send [50, " + std::to_string(pendingId) + ", {\"n\": 1}, {}]"));
  ASSERT_TRUE(phone->command("send [36, 999, 1, {}, [], {\"a\": 1}]"));
  ASSERT_TRUE(log.waitFor("EVENT on unknown subscriptionId 999, ignoring"));
  EXPECT_EQ(delegate.count("error 6"), 0u);
  EXPECT_EQ(delegate.count("event"), 0u);
  ASSERT_TRUE(phone->command("goodbye"));
  EXPECT_TRUE(delegate.waitFor("error 6 FRONTEND_MANAGER WampSession destroyed"));
}

TEST_F(WampSessionPeerTest, EventsGoToTheDelegateByTopicAndStreamedResultsAreIgnored) {
  establish();
  ASSERT_TRUE(phone->command("event com.velmora.status {\"volume\": 3}"));
  EXPECT_TRUE(delegate.waitFor("event com.velmora.status {\"volume\":3}"));

  runOnLoop([&] { session->callStream("com.velmora.quillwren.voice.stream", R"({"n": 1})"); });
  uint32_t streamId = idOf(phone->waitForLine("call "));
  ASSERT_TRUE(phone->command("result " + std::to_string(streamId) + " {}"));
  ASSERT_TRUE(log.waitFor("RESULT on " + std::to_string(streamId) + " : {}"));
  EXPECT_EQ(delegate.count("result"), 0u);
  EXPECT_FALSE(log.contains("Request " + std::to_string(streamId) + " complete"));
}

TEST_F(WampSessionPeerTest, SubscriptionBookkeeping) {
  establish();
  // Confirmed already: only a warning, nothing sent.
  runOnLoop([&] { session->subscribe("com.velmora.status"); });
  EXPECT_TRUE(log.waitFor("Already subscribed to com.velmora.status("));
  // Keeping every topic sends nothing.
  runOnLoop([&] { session->unsubscribeAllExcept(wamp::WampSession::defaultTopics()); });
  // Dropping one topic, then subscribing it again, goes to the phone.
  runOnLoop([&] { session->unsubscribeTopic("com.velmora.alert"); });
  auto unsubscribe = phone->waitForLine("unsubscribe ");
  ASSERT_TRUE(unsubscribe);
  ASSERT_TRUE(log.waitFor("WampSession::onUnsubscribed(com.velmora.alert)"));
  EXPECT_FALSE(phone->waitForLine("unsubscribe ", 200ms)) << "only the one topic";
  runOnLoop([&] { session->subscribe("com.velmora.alert"); });
  auto again = phone->waitForLine("subscribe ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->substr(again->rfind(' ') + 1), "com.velmora.alert");

  // Everything but the setup topic goes (once the new subscription is confirmed).
  ASSERT_TRUE(waitUntil([&] { return log.count("WampSession::onSubscribed(com.velmora.alert)") == 2; }));
  runOnLoop([&] { session->unsubscribeAllExcept({"com.velmora.quillwren.setup.event"}); });
  for (size_t i = 0; i < wamp::WampSession::defaultTopics().size() - 1; ++i)
    ASSERT_TRUE(phone->waitForLine("unsubscribe ")) << i;
  EXPECT_FALSE(phone->waitForLine("unsubscribe ", 200ms));
}

}  // namespace
