// The WAMP session against scripted transports: the cases a real phone link cannot show on
// demand (no transport at all, reports from inside the factory, send failures) and the
// version rules of WELCOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/TestSupport.h"
#include "interapp/MessageFraming.h"
#include "interapp/WampSession.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "interapp/testing/ScriptedTransport.h"
#include "phone-tcp/TcpSocketTransportFactory.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

// Shows the version number subclasses read.
class VersionedSession : public wamp::WampSession {
 public:
  using WampSession::WampSession;
  int32_t appVersion() const { return m_appVersion; }
  const std::string& appVersionText() const { return m_appVersionText; }
};

TEST(WampSessionVersion, AppVersionTexts) {
  struct Case {
    const char* text;
    int32_t number;
    bool logged;
  };
  const Case cases[] = {
      {"8.7.21", 8007021, false},
      {"8.7.21.1034", 8007021, false},
      {"8.7", 0, false},
      {"8..7.21", 8007021, false},
      {".8.7.21.", 8007021, false},
      {"unknown", 0, false},
      {"", 0, false},
      {"x.7.21", 0, true},
      {"8.7.x", 0, true},
      {" 8.+7.21-beta", 8007021, false},
      {"-1.2.3", -997997, false},
      {"4294967296.0.0", 0, true},  // beyond 32 bits
      {"3000.0.0", 0, true},        // the number itself would not fit
      {"2147.483.647", 2147483647, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(wamp::WampSession::parseAppVersion(c.text), c.number) << c.text;
    EXPECT_EQ(log.contains(std::string("could not parse version string ") + c.text), c.logged) << c.text;
  }
}

class WampSessionScriptedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runOnLoop([&] { session.reset(); });
  }

  template <typename Session = wamp::WampSession>
  Session& create(std::shared_ptr<ScriptedFactory> scripted, bool subscribeDefaultTopics = false) {
    factory = std::move(scripted);
    runOnLoop([&] {
      session = std::make_unique<Session>(&delegate, "SERIAL", factory, subscribeDefaultTopics, timers);
    });
    return static_cast<Session&>(*session);
  }

  void establish(const std::string& appVersion) {
    runOnLoop([&] {
      factory->current->delegate().onConnected();
      factory->current->deliver({2, 77, {{"app_version", appVersion}, {"date_time", ""}}});
    });
  }

  // The CALLs sent so far (message type 48), in order.
  std::vector<json> sentCalls() const {
    std::vector<json> calls;
    for (const json& message : factory->sent)
      if (message[0] == 48) calls.push_back(message);
    return calls;
  }
  // JSON text of exactly `bytes` bytes (at least 8).
  static std::string argumentsOf(size_t bytes) { return R"({"p":")" + std::string(bytes - 8, 'p') + R"("})"; }

  LogCapture log;
  RecordingSessionDelegate delegate;
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<ScriptedFactory> factory;
  std::unique_ptr<wamp::WampSession> session;
};

TEST_F(WampSessionScriptedTest, WelcomeStoresTheAppVersionAndSubscribesTheTableInOrder) {
  auto& versioned = create<VersionedSession>(std::make_shared<ScriptedFactory>(), true);
  establish("8.7.22.1");
  runOnLoop([&] {
    EXPECT_EQ(versioned.appVersion(), 8007022);
    EXPECT_EQ(versioned.appVersionText(), "8.7.22.1");
    EXPECT_EQ(versioned.sessionId(), 77u);
    ASSERT_EQ(factory->sent.size(), 1u + wamp::WampSession::defaultTopics().size());
    EXPECT_EQ(factory->sent[0][0], 1);  // HELLO
    for (size_t i = 0; i < wamp::WampSession::defaultTopics().size(); ++i) {
      const json& subscribe = factory->sent[i + 1];
      EXPECT_EQ(subscribe[0], 32);
      EXPECT_EQ(subscribe[3], wamp::WampSession::defaultTopics()[i]);
      if (i > 0) {
        EXPECT_GT(subscribe[1].get<uint32_t>(), factory->sent[i][1].get<uint32_t>());
      }
    }
  });
  // A WELCOME without a version, after the session ended: "unknown", 0.
  runOnLoop([&] {
    factory->current->deliver({6, json::object(), "wamp.close.normal"});
    factory->current->deliver({2, 78, json::object()});
  });
  runOnLoop([&] {
    EXPECT_EQ(versioned.appVersionText(), "unknown");
    EXPECT_EQ(versioned.appVersion(), 0);
  });
}

TEST_F(WampSessionScriptedTest, AFactoryWithoutTransportIsReportedAndNothingIsSent) {
  create(std::make_shared<ScriptedFactory>(false));
  EXPECT_EQ(delegate.records(),
            (std::vector<std::string>{"transport-error " + std::to_string(ENOTCONN) + " 0", "transport-disconnected"}));
  runOnLoop([&] {
    EXPECT_FALSE(session->hasTransport());
    session->call("com.velmora.x", "{}", 3, ComponentId::OTA);
    session->callStream("com.velmora.y", "{}");
    session->subscribe("com.velmora.status");
    session->unsubscribe(5);
  });
  EXPECT_TRUE(log.contains("has no transport, CALL requestId"));
  runOnLoop([&] { session.reset(); });
  EXPECT_EQ(delegate.count("error 3 OTA WampSession destroyed"), 1u);
}

TEST_F(WampSessionScriptedTest, AConnectionReportedFromInsideTheFactorySendsHelloOnceStored) {
  create(std::make_shared<ScriptedFactory>(true, [](ScriptedTransport& transport) {
    transport.delegate().onConnected();
  }));
  runOnLoop([&] {
    ASSERT_EQ(factory->sent.size(), 1u);
    EXPECT_EQ(factory->sent[0][0], 1);
  });
  EXPECT_EQ(delegate.records(), std::vector<std::string>{"transport-connected"});
}

TEST_F(WampSessionScriptedTest, ADisconnectReportedFromInsideTheFactoryReachesTheDelegateAtOnce) {
  runOnLoop([&] {
    session = std::make_unique<wamp::WampSession>(
        &delegate, "SERIAL", std::make_shared<TcpSocketTransportFactory>("not-an-address", 9095), true);
    // Before the constructor returned.
    EXPECT_EQ(delegate.count("transport-disconnected"), 1u);
  });
  EXPECT_TRUE(log.contains("onWampSessionDisconnected 0"));
  EXPECT_EQ(delegate.count("session-disconnected"), 0u);
}

TEST_F(WampSessionScriptedTest, ACallWhoseBytesCannotBeSentIsForgottenWithoutAnswer) {
  create(std::make_shared<ScriptedFactory>(true, nullptr, [](ScriptedTransport& transport, const json& message,
                                                             uint32_t requestId) {
    if (message[0] == 48) transport.delegate().onSendError(requestId, "Message too large");
  }));
  establish("8.7.21");
  uint32_t wireId = 0;
  runOnLoop([&] {
    session->call("com.velmora.big", "{}", 12, ComponentId::OTA);
    wireId = factory->sent.back()[1];
  });
  EXPECT_TRUE(log.contains("Achtung! Transport send ERROR requestId " + std::to_string(wireId) + " reason Message too large"));
  // The timer of the forgotten request reports at once, not at the end of the session.
  EXPECT_EQ(log.count("Request " + std::to_string(wireId) + " complete"), 1u);
  runOnLoop([&] { factory->current->deliver({50, wireId, json::object(), json::object()}); });
  runOnLoop([&] { session.reset(); });
  EXPECT_EQ(delegate.count("error 12"), 0u);
  EXPECT_EQ(delegate.count("result 12"), 0u);
  EXPECT_EQ(log.count("Request " + std::to_string(wireId) + " complete"), 1u);
}

TEST_F(WampSessionScriptedTest, ArgumentsThatAreNotJsonLeaveTheCallPendingUntilTheSessionEnds) {
  create(std::make_shared<ScriptedFactory>());
  establish("8.7.21");
  size_t sentBefore = 0;
  runOnLoop([&] {
    sentBefore = factory->sent.size();
    EXPECT_ANY_THROW(session->call("com.velmora.x", "{not json", 2, ComponentId::STORAGE));
    EXPECT_ANY_THROW(session->callStream("com.velmora.y", "[1,"));
    EXPECT_EQ(factory->sent.size(), sentBefore);
  });
  runOnLoop([&] { factory->current->deliver({6, json::object(), "wamp.close.normal"}); });
  EXPECT_EQ(delegate.count("error 2 STORAGE WampSession destroyed"), 1u);
}

TEST_F(WampSessionScriptedTest, ServiceLossEndsTheSessionSocketReportsPassThrough) {
  create(std::make_shared<ScriptedFactory>());
  establish("8.7.21");
  runOnLoop([&] {
    session->call("com.velmora.x", "{}", 1, ComponentId::LOG);
    auto& transport = factory->current->delegate();
    transport.onSocketErrorOccured(std::make_error_code(std::errc::connection_reset), ITransportDelegate::kKeepSession);
    transport.onServiceDisconnected();
    transport.onSocketDisconnected();
    EXPECT_EQ(session->sessionId(), 0u);
  });
  EXPECT_EQ(delegate.records(),
            (std::vector<std::string>{"transport-connected", "established ",
                                      "transport-error " + std::to_string(ECONNRESET) + " 3", "session-disconnected",
                                      "error 1 LOG WampSession destroyed", "transport-disconnected"}));
  // A new connection says HELLO again.
  runOnLoop([&] { factory->current->delegate().onConnected(); });
  runOnLoop([&] { EXPECT_EQ(factory->sent.back()[0], 1); });
}

TEST_F(WampSessionScriptedTest, CallsMadeWhileNoConnectionWasUpAreFailedWhenTheNextComes) {
  create(std::make_shared<ScriptedFactory>());
  runOnLoop([&] { session->call("com.velmora.early", "{}", 1, ComponentId::LOG); });
  establish("8.7.21");
  EXPECT_EQ(delegate.count("error 1 LOG WampSession destroyed"), 1u);
  // The link goes and comes back: a call made in between fails once the link is back; a
  // call made on the new link waits for its reply.
  runOnLoop([&] {
    factory->current->delegate().onServiceDisconnected();
    factory->current->delegate().onSocketDisconnected();
    session->call("com.velmora.between", "{}", 2, ComponentId::LOG);
  });
  EXPECT_EQ(delegate.count("error 2"), 0u);
  establish("8.7.21");
  runOnLoop([&] { session->call("com.velmora.after", "{}", 3, ComponentId::LOG); });
  EXPECT_EQ(delegate.count("error 2 LOG WampSession destroyed"), 1u);
  EXPECT_EQ(delegate.count("error 3"), 0u);
}

TEST_F(WampSessionScriptedTest, ARepeatedWelcomeOrSubscribeAsksNothingAgain) {
  create(std::make_shared<ScriptedFactory>(), true);
  establish("8.7.21");
  const size_t topics = wamp::WampSession::defaultTopics().size();
  auto subscribes = [&] {
    return std::count_if(factory->sent.begin(), factory->sent.end(), [](const json& m) { return m[0] == 32; });
  };
  runOnLoop([&] {
    // The phone answers none of the SUBSCRIBEs but keeps saying WELCOME.
    for (int i = 0; i < 50; ++i) factory->current->deliver({2, 77, {{"app_version", "8.7.21"}}});
    session->subscribeTopics(wamp::WampSession::defaultTopics());
    EXPECT_EQ(subscribes(), static_cast<long>(topics));
    EXPECT_EQ(session->sessionId(), 77u);
  });
  EXPECT_EQ(delegate.count("established"), 1u);
  EXPECT_EQ(log.count("WELCOME while session 77 is established, ignored"), 50u);
  EXPECT_EQ(log.count("Subscription to com.velmora.status pending, not asked again"), 1u);

  // Answered (confirmed or refused), a topic may be asked for again; a confirmed one is not
  // asked while it is held.
  runOnLoop([&] {
    const json first = factory->sent[1];
    const json second = factory->sent[2];
    factory->current->deliver({33, first[1], 5001});
    factory->current->deliver({8, 32, second[1], json::object(), "wamp.error.not_authorized"});
    session->subscribe(first[3]);
    session->subscribe(second[3]);
    EXPECT_EQ(subscribes(), static_cast<long>(topics) + 1);
    EXPECT_EQ(factory->sent.back()[3], second[3]);
  });
  // A new session after the old one ended subscribes everything again.
  runOnLoop([&] {
    factory->current->deliver({6, json::object(), "wamp.close.normal"});
    factory->current->deliver({2, 79, {{"app_version", "8.7.21"}}});
    EXPECT_EQ(subscribes(), static_cast<long>(2 * topics) + 1);
  });
}

// A phone that stops answering: the session holds a bounded number of CALLs and bytes of
// their arguments, whoever keeps calling. Past the count the oldest CALL fails (it left
// already); a CALL that would take the bytes past their bound fails itself and is not sent,
// so that a large CALL never costs the small ones waiting their place, nor they it.
TEST_F(WampSessionScriptedTest, PendingCallsAreBoundedInCountAndBytesAndEachFailureIsCounted) {
  constexpr const char* kProcedure = "com.velmora.x";
  const size_t bound = wamp::WampSession::kMaxPendingCallBytes;
  struct Case {
    const char* name;
    std::vector<size_t> callBytes;  // procedure and arguments of each CALL, in order
    std::vector<size_t> failed;     // the CALLs (numbered from 1) that fail, in that order
    bool failedWereSent;
  };
  const Case cases[] = {
      {"by count, the oldest first", std::vector<size_t>(wamp::WampSession::kMaxPendingCalls + 3, 64), {1, 2, 3}, true},
      {"by bytes, the CALLs that do not fit", std::vector<size_t>(6, bound / 4), {5, 6}, false},
      {"a large CALL behind small ones", {64, 64, bound - 100, 64}, {3}, false},
      {"small CALLs behind a large one", {bound - 1000, 64, 64, 64, bound / 2}, {5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t recordsBefore = delegate.records().size();
    create(std::make_shared<ScriptedFactory>());
    establish("8.7.21");
    const size_t dropLinesBefore = log.count(" so far");
    const size_t calls = c.callBytes.size();
    size_t keptBytes = 0;
    runOnLoop([&] {
      for (size_t i = 1; i <= calls; ++i) {
        const size_t bytes = c.callBytes[i - 1];
        session->call(kProcedure, argumentsOf(bytes - std::string(kProcedure).size()), static_cast<uint32_t>(i),
                      ComponentId::LOG);
        if (std::find(c.failed.begin(), c.failed.end(), i) == c.failed.end()) keptBytes += bytes;
      }
      EXPECT_EQ(session->pendingCalls(), calls - c.failed.size());
      EXPECT_EQ(session->pendingCallBytes(), keptBytes);
      EXPECT_EQ(session->droppedCalls(), c.failed.size());
    });
    const std::vector<json> sent = sentCalls();
    EXPECT_EQ(sent.size(), c.failedWereSent ? calls : calls - c.failed.size());
    // The records of this case that start with prefix.
    const auto reports = [&](const std::string& prefix) {
      std::vector<std::string> found;
      const auto records = delegate.records();
      for (size_t i = recordsBefore; i < records.size(); ++i)
        if (records[i].rfind(prefix, 0) == 0) found.push_back(records[i]);
      return found;
    };
    std::vector<std::string> expected;
    for (size_t i : c.failed)
      expected.push_back(fmt::format("error {} LOG {}", i, wamp::WampSession::kCallDroppedError));
    EXPECT_EQ(reports("error "), expected);
    // The first failure is logged, later ones as their count doubles.
    EXPECT_EQ(log.count(" so far") - dropLinesBefore, static_cast<size_t>(std::bit_width(c.failed.size())));
    // Every CALL still waiting is answered as usual; a late answer to a failed one is not.
    runOnLoop([&] {
      for (const json& call : sent) factory->current->deliver({50, call[1], json::object(), json::object()});
      EXPECT_EQ(session->pendingCalls(), 0u);
    });
    expected.clear();
    for (size_t i = 1; i <= calls; ++i)
      if (std::find(c.failed.begin(), c.failed.end(), i) == c.failed.end())
        expected.push_back(fmt::format("result {} LOG {{}}", i));
    EXPECT_EQ(reports("result "), expected);
    runOnLoop([&] { session.reset(); });
  }
}

// A CALL that can never be sent fails at once: its procedure and arguments are more bytes
// than may wait, or its message is larger than the largest a transport queues for a peer.
TEST_F(WampSessionScriptedTest, ACallTooLargeToSendFailsAtOnceAndTheOthersWait) {
  // 0.1 is three bytes of text and nine of MessagePack (a double).
  std::string tenths = R"({"t":[0.1)";
  while (tenths.size() < kMaxSentPayloadSize / 2) tenths += ",0.1";
  tenths += "]}";
  struct Case {
    const char* name;
    std::string arguments;
    std::string logged;
  };
  const std::string huge = argumentsOf(wamp::WampSession::kMaxPendingCallBytes);
  const Case cases[] = {
      {"more bytes than may wait", huge,
       "CALL com.velmora.huge of " + std::to_string(huge.size() + 16) + " bytes refused"},
      {"a message larger than a frame", tenths, "CALL com.velmora.huge refused, its message of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create(std::make_shared<ScriptedFactory>());
    establish("8.7.21");
    const size_t recordsBefore = delegate.records().size();
    runOnLoop([&] {
      session->call("com.velmora.small", "{}", 1, ComponentId::OTA);
      session->call("com.velmora.huge", c.arguments, 2, ComponentId::CRASH_MANAGER);
      EXPECT_EQ(session->pendingCalls(), 1u);
      EXPECT_EQ(session->droppedCalls(), 0u);
    });
    EXPECT_EQ(sentCalls().size(), 1u) << "the large one is not sent";
    const auto records = delegate.records();
    EXPECT_EQ(std::vector<std::string>(records.begin() + static_cast<std::ptrdiff_t>(recordsBefore), records.end()),
              std::vector<std::string>{std::string("error 2 CRASH_MANAGER ") + wamp::WampSession::kCallTooLargeError});
    EXPECT_TRUE(log.contains(c.logged));
    runOnLoop([&] { session.reset(); });
  }
}

// One timer for all the CALLs of a session, armed only while some wait: a CALL fails at the
// eleventh sweep after it was made, the first after more than the time-out (for the CALLs
// that armed the timer 330 s after), and each sweep logs one line.
TEST_F(WampSessionScriptedTest, OneTimerSweepsThePendingCallsAndFailsThoseUnansweredForTheTimeOut) {
  create(std::make_shared<ScriptedFactory>());
  establish("8.7.21");
  const int sweepMs = wamp::WampSession::kCallSweepMs;
  const int sweepsPerTimeOut = wamp::WampSession::kCallTimeoutMs / sweepMs;
  const auto armed = [&] {
    size_t n = 0;
    runOnLoop([&] { n = timers->pending().size(); });
    return n;
  };
  const auto sweep = [&](int times) {
    runOnLoop([&] {
      for (int i = 0; i < times; ++i) ASSERT_TRUE(timers->fire(sweepMs));
    });
  };
  const auto wireId = [&](size_t call) { return sentCalls().at(call)[1].get<uint32_t>(); };
  EXPECT_EQ(armed(), 0u);
  runOnLoop([&] {
    for (uint32_t id : {1u, 2u, 3u}) session->call("com.velmora.early", "{}", id, ComponentId::LOG);
  });
  EXPECT_EQ(armed(), 1u);
  sweep(1);
  runOnLoop([&] { session->call("com.velmora.later", "{}", 4, ComponentId::OTA); });
  runOnLoop([&] { factory->current->deliver({50, wireId(1), json::object(), json::object()}); });
  sweep(sweepsPerTimeOut - 1);
  EXPECT_EQ(delegate.count("error"), 0u) << "none has waited more than the time-out";
  sweep(1);
  const std::string timedOut = wamp::WampSession::kCallTimeoutError;
  EXPECT_EQ(delegate.count("error 1 LOG " + timedOut), 1u);
  EXPECT_EQ(delegate.count("error 3 LOG " + timedOut), 1u);
  EXPECT_EQ(delegate.count("error 4"), 0u);
  EXPECT_EQ(log.count("unanswered after"), 1u);
  EXPECT_TRUE(log.contains("CALL requestId " + std::to_string(wireId(0)) + " unanswered after 300000 ms, 2 such calls failed"));
  EXPECT_EQ(armed(), 1u);
  sweep(1);
  EXPECT_EQ(delegate.count("error 4 OTA " + timedOut), 1u);
  EXPECT_EQ(armed(), 0u) << "no timer while nothing waits";
  runOnLoop([&] {
    EXPECT_EQ(session->pendingCalls(), 0u);
    factory->current->deliver({50, wireId(0), json::object(), json::object()});
  });
  EXPECT_EQ(delegate.count("result 1"), 0u);
  runOnLoop([&] { EXPECT_EQ(session->droppedCalls(), 0u) << "time-outs are no drops"; });
}

}  // namespace
