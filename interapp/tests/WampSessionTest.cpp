// The WAMP session against scripted transports: the cases a real phone link cannot show on
// demand (no transport at all, reports from inside the factory, send failures) and the
// version rules of WELCOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/testing/TestSupport.h"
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
    runOnLoop([&] { session = std::make_unique<Session>(&delegate, "SERIAL", factory, subscribeDefaultTopics); });
    return static_cast<Session&>(*session);
  }

  void establish(const std::string& appVersion) {
    runOnLoop([&] {
      factory->current->delegate().onConnected();
      factory->current->deliver({2, 77, {{"app_version", appVersion}, {"date_time", ""}}});
    });
  }

  LogCapture log;
  RecordingSessionDelegate delegate;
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

}  // namespace
