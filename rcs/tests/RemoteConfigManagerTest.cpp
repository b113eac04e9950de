// The remote configuration manager with a recording broker, hand-fired timers, a fake
// wall clock and a real settings directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "rcs/RemoteConfigManager.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

constexpr const char* kMac = "AA:BB:CC:DD:EE:FF";

class RemoteConfigManagerTest : public ::testing::Test {
 protected:
  // The first unforced request is compared with a last request time of 0, so the clock must stand
  // at least an hour above it: here 1700000000000 ms against 3600000 ms.
  void SetUp() override { clock->setRealtimeMs(1700000000000); }

  // A second call builds the new manager before the old one is destroyed. Broker, settings, clock,
  // timers and log carry over, so what earlier managers left in them is still there.
  void make() {
    manager = std::make_unique<RemoteConfigManager>(broker, settings, RemoteConfigManager::Seams{clock, timers});
  }
  void sessionState(const std::string& payload) {
    manager->onEvent(
        std::make_unique<events::RemoteControlStateUpdate>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                           "com.velmora.session_state", payload)
            .get());
  }
  void loggedIn(bool in, const char* type = "tcp") {
    sessionState(json{{"connection_type", type}, {"is_logged_in", in}}.dump());
  }
  void connection(bool connected, const std::string& mac = kMac) {
    events::RemoteControlConnectionStatus status(ComponentId::REMOTE_CONTROL_MANAGER, mac, connected, false, 0);
    manager->onEvent(&status);
  }
  std::vector<const EventOf<EventId::REMOTE_CONTROL_CALL>*> calls() const {
    return broker->all<EventId::REMOTE_CONTROL_CALL>();
  }
  // Answers the latest call, with its id and RCS as the addressee, so that completeCallEvent can
  // match it to the pending request. Earlier calls stay unanswered. A failed ASSERT leaves just
  // this helper, not the test that called it.
  void answer(const CallResult& result) {
    ASSERT_FALSE(calls().empty());
    EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> event(ComponentId::REMOTE_CONTROL_MANAGER, result,
                                                       calls().back()->get<2>(), ComponentId::RCS);
    manager->onEvent(&event);
  }
  void forceRequest() {
    EventOf<EventId::RCS_CONFIG_REQUEST> request(ComponentId::OTA);
    manager->onEvent(&request);
  }
  // Needs at least one published configuration, because back() on an empty vector is undefined;
  // make() provides it, since the constructor publishes.
  json lastPublished() const { return broker->all<EventId::RCS_CONFIG_UPDATE>().back()->get<0>(); }
  void advanceMinutes(int minutes) { clock->advance(std::chrono::minutes(minutes)); }

  TempDir dir;
  LogCapture log;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<storage::StorageClient> settings = std::make_shared<storage::StorageClient>(dir.file("s"), false);
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  // Declared last and so destroyed first: requests still pending fail at that moment and may write
  // to the log, which must still exist.
  std::unique_ptr<RemoteConfigManager> manager;
};

// A missing setting takes the same path as a bad one, so it logs the parse warning although
// nothing was parsed. No session state has come in, hence neither a call nor a timer.
TEST_F(RemoteConfigManagerTest, FirstStartPublishesTheDefaultsWithoutStoringThem) {
  make();
  EXPECT_TRUE(log.contains("Failed to parse stored RCS config"));
  EXPECT_EQ(lastPublished(), RemoteConfigManager::defaultConfig());
  EXPECT_EQ(lastPublished()["ota_inactivity_timeout"], 25);
  EXPECT_FALSE(settings->getString("rcs"));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(timers->pending().empty());
}

TEST_F(RemoteConfigManagerTest, AnyStoredJsonIsLoadedAndBadTextFallsBackToTheDefaults) {
  struct Case {
    const char* stored;
    json expected;
  } cases[] = {
      {R"({"upload_wakeword":true})", json{{"upload_wakeword", true}}},
      {"[1,2]", json::array({1, 2})},
      {"7", json(7)},
      {"{not json", RemoteConfigManager::defaultConfig()},
  };
  for (const auto& c : cases) {
    broker->clear();
    settings->setString("rcs", c.stored, true, std::chrono::system_clock::now());
    make();
    EXPECT_EQ(lastPublished(), c.expected) << c.stored;
    EXPECT_EQ(manager->getConfig(""), c.expected) << c.stored;
  }
}

TEST_F(RemoteConfigManagerTest, ARequestCarriesTheClientInfoAndItsReplyIsStoredAndPublished) {
  make();
  // "os-7" becomes osVersion and "0.48.2" appVersion, as the expected client_info below shows. The
  // event has to precede the login, because a request takes the versions known when it is made.
  events::VersionStatus version(ComponentId::LOG, "SN1", "os-7", "0.48.2", "", "", "", "", "", "", "");
  manager->onEvent(&version);
  connection(true);
  loggedIn(true);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0]->get<0>(), "com.velmora.quillwren.remote_configuration");
  EXPECT_EQ(json::parse(calls()[0]->get<1>()),
            (json{{"client_info", {{"serial", "SN1"}, {"version_software", "0.48.2"}, {"version_os", "os-7"}}}}));
  EXPECT_EQ(calls()[0]->get<2>(), 1u);
  EXPECT_EQ(timers->pending(), std::vector<int>{RemoteConfigManager::kRefreshPeriodMs});

  // Carries both members to show that "result" is taken over "data", and has spaces that the
  // stored text must not keep.
  answer(std::string(R"({"data":{"a":1},"result":{"upload_wakeword":true, "n": 2}})"));
  const json expected{{"upload_wakeword", true}, {"n", 2}};
  EXPECT_EQ(lastPublished(), expected);
  EXPECT_EQ(json::parse(*settings->getString("rcs")), expected);
  EXPECT_EQ(settings->getString("rcs").value().find(' '), std::string::npos) << "stored compact";
  EXPECT_EQ(settings->getString(std::string("rcs_devices/") + kMac), settings->getString("rcs"));
  EXPECT_EQ(manager->getConfig(kMac), expected);
}

TEST_F(RemoteConfigManagerTest, RepliesThatSelectNothingChangeNothing) {
  make();
  loggedIn(true);
  const json before = manager->currentConfig();
  const size_t published = broker->count(EventId::RCS_CONFIG_UPDATE);
  // The first and last are valid JSON but not objects, the second lacks both members, the third is
  // not JSON. All four log the same opening words, which the count of 4 below relies on.
  for (const char* reply : {"[1]", R"({"other":1})", "nope", "\"text\""}) {
    forceRequest();
    answer(std::string(reply));
    EXPECT_EQ(manager->currentConfig(), before) << reply;
  }
  forceRequest();
  // Bytes are another alternative of the result variant, so get_if finds no string and the reply
  // is dropped before parsing, with a log line of its own.
  answer(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(log.count("Failed to parse received RCS config"), 4u);
  EXPECT_TRUE(log.contains("Unexpected payload type, was expecting string"));
  EXPECT_EQ(broker->count(EventId::RCS_CONFIG_UPDATE), published);
  EXPECT_FALSE(settings->getString("rcs"));
}

TEST_F(RemoteConfigManagerTest, TheConfigurationIsCutInLogLines) {
  // 1 << 20 is 1048576 characters. The manager logs at most 200 bytes of the text, so the limit of
  // 400 leaves room for the words around it.
  const json large{{"note", std::string(1 << 20, 'x')}};
  settings->setString("rcs", large.dump(), true, std::chrono::system_clock::now());
  make();
  loggedIn(true);
  answer(json{{"result", large}}.dump());
  ASSERT_EQ(manager->currentConfig(), large);
  for (const char* text : {"Config loaded ", "RCS config received "}) {
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(text) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << text;
    EXPECT_LT(line->size(), 400u) << text;
  }
}

TEST_F(RemoteConfigManagerTest, OnlyDataIsUsedWhenThereIsNoResultAndWithoutAPhoneOnlyRcsIsStored) {
  make();
  loggedIn(true);
  // No connection status was delivered, so m_phoneId is empty even though the session is logged in
  // over tcp.
  answer(std::string(R"({"data":{"x":false}})"));
  EXPECT_EQ(manager->currentConfig(), (json{{"x", false}}));
  EXPECT_TRUE(settings->getAll("rcs_devices").empty());
}

TEST_F(RemoteConfigManagerTest, TheHourlyDebounceAndWhatForcesARequest) {
  make();
  loggedIn(true);
  advanceMinutes(10);
  loggedIn(true);  // same login: debounced
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(log.contains("Debouncing RCS config refresh"));

  loggedIn(false);  // logged out, still connected: an unforced request, debounced
  loggedIn(true);   // a new login forces one
  EXPECT_EQ(calls().size(), 2u);

  sessionState(R"({"connection_type":"none","is_logged_in":false})");
  loggedIn(true, "none");  // records the login, sends nothing
  EXPECT_EQ(calls().size(), 2u);
  loggedIn(true);  // same login over a connection: unforced, debounced
  EXPECT_EQ(calls().size(), 2u);

  // The front end's action and the request event both force, so calls 3 and 4 go out within the
  // hour.
  manager->onEvent(std::make_unique<EventOf<EventId::FRONTEND_ACTION>>(
                       ComponentId::FRONTEND_MANAGER, R"({"type":"action","action":"rcs_request"})")
                       .get());
  EventOf<EventId::RCS_CONFIG_REQUEST> request(ComponentId::OTA);
  manager->onEvent(&request);
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(calls().back()->get<2>(), 4u);

  // A disconnect forgets the login: the next logged-in session forces a request.
  connection(false, "");
  loggedIn(true);
  EXPECT_EQ(calls().size(), 5u);
}

// A phone that toggles its session sends a session state per toggle: a debounce, or with a new
// login a forced request and its outcome. Each line of one cause is counted and logged at the
// first and each time the count doubles.
TEST_F(RemoteConfigManagerTest, ATogglingPhoneGetsItsLinesAtDoublings) {
  struct Case {
    const char* line;
    std::vector<std::pair<const char*, bool>> toggle;  // connection type and login of each state
    std::function<void()> reply;                       // the phone's reply to a request
  };
  // In the first case toggle 1 sends the one unforced request and toggles 2 to 100 are debounced,
  // 99 times; the other cases get 100 answers or 100 errors. Either way the counts that log are 1,
  // 2, 4, 8, 16, 32 and 64, so 7 lines.
  const Case cases[] = {
      {"Debouncing RCS config refresh,", {{"none", false}, {"bluetooth", false}}, [] {}},
      {"RCS config received", {{"tcp", false}, {"tcp", true}}, [&] { answer(std::string(R"({"result":{"x":1}})")); }},
      {"Failed to obtain RCS config:",
       {{"tcp", false}, {"tcp", true}},
       [&] {
         EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> error(ComponentId::REMOTE_CONTROL_MANAGER,
                                                           "wamp.error.runtime_error", calls().back()->get<2>(),
                                                           ComponentId::RCS);
         manager->onEvent(&error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    make();
    // Taken after make(), because replacing the previous manager fails the request it still had
    // pending, and that can write a "Failed to obtain" line which the last case must not count.
    const size_t before = log.count(c.line);
    for (int toggle = 0; toggle < 100; ++toggle) {
      for (const auto& [type, in] : c.toggle) loggedIn(in, type);
      c.reply();
    }
    EXPECT_EQ(log.count(c.line) - before, 7u) << "1, 2, 4 ... 64";
  }
}

TEST_F(RemoteConfigManagerTest, TheTimerRefreshesHourlyAndAClockSetBackCountsAsRecent) {
  make();
  loggedIn(true);
  // Exactly one hour: the difference equals kDebounceNs and is not below it, so the unforced
  // refresh is sent and arms the timer again.
  advanceMinutes(60);
  ASSERT_TRUE(timers->fire(RemoteConfigManager::kRefreshPeriodMs));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(timers->pending().size(), 1u);

  // Ten years back make the difference negative, hence below the debounce limit. The LL is needed:
  // the product, 315360000000 ms, does not fit in 32 bits.
  clock->setRealtimeMs(clock->realtimeMs() - 10LL * 365 * 86400000);
  ASSERT_TRUE(timers->fire(RemoteConfigManager::kRefreshPeriodMs));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(timers->pending().empty()) << "a debounced refresh ends the chain";
}

TEST_F(RemoteConfigManagerTest, BadSessionStatesAreLoggedAndChangeNothing) {
  make();
  // One payload for each way to fail: not JSON, not an object, a login that is not a boolean. The
  // last names a tcp connection and still sends nothing, as it is rejected before the request.
  for (const char* payload : {"{", "[]", R"({"connection_type":"tcp","is_logged_in":"yes"})"})
    sessionState(payload);
  EXPECT_EQ(log.count("Failed to parse session state update:"), 3u);
  EXPECT_TRUE(calls().empty());
  // An unknown connection type that is not text counts as none.
  sessionState(R"({"connection_type":5,"is_logged_in":true})");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RemoteConfigManagerTest, ACallErrorIsLoggedAndKeepsTheTimer) {
  make();
  loggedIn(true);
  EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> error(ComponentId::REMOTE_CONTROL_MANAGER, "wamp.error.no_such",
                                                    calls().back()->get<2>(), ComponentId::RCS);
  manager->onEvent(&error);
  EXPECT_TRUE(log.contains("Failed to obtain RCS config: wamp.error.no_such"));
  // The timer was armed when the request was sent. The error neither stops it nor retries, so the
  // next unforced try comes with the timer.
  EXPECT_EQ(timers->pending().size(), 1u);
}

TEST_F(RemoteConfigManagerTest, GetConfigFallsBackToTheCurrentConfiguration) {
  make();
  settings->setString("rcs_devices/11:22", "{broken", true, std::chrono::system_clock::now());
  EXPECT_EQ(manager->getConfig("11:22"), RemoteConfigManager::defaultConfig());
  EXPECT_EQ(manager->getConfig("33:44"), RemoteConfigManager::defaultConfig());
  // A value under the bare prefix must not be found by an empty id, which goes straight to the
  // current configuration.
  settings->setString("rcs_devices/", "{\"x\":1}", true, std::chrono::system_clock::now());
  EXPECT_EQ(manager->getConfig(""), RemoteConfigManager::defaultConfig());
}

}  // namespace
