// The activity detector with hand-fired check timers and a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "background-activity/BackgroundActivityManager.h"
#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Feeds events straight into onEvent instead of through a broker, so exceptions reach the test.
// What the manager publishes lands in the recording broker, where idles() and actives() count it
// over the whole test.
class BackgroundActivityTest : public ::testing::Test {
 protected:
  void connect(bool connected) {
    events::RemoteControlConnectionStatus status(ComponentId::REMOTE_CONTROL_MANAGER, "AA", connected, false, 0);
    manager.onEvent(&status);
  }
  // Moves the monotonic clock and runs the checks that fall due.
  void wait(std::chrono::milliseconds span) {
    // Moves in whole check periods and rounds up: 25 s gives five checks, 7 s would give two. The
    // clock advances before the timer fires, so each check sees the new time.
    for (auto step = 0ms; step < span; step += 5000ms) {
      clock->advance(5000ms);
      timers->fire(BackgroundActivityManager::kCheckPeriodMs);
    }
  }
  void stateUpdate(const char* topic) {
    events::RemoteControlStateUpdate update(ComponentId::REMOTE_CONTROL_MANAGER, topic, "{}");
    manager.onEvent(&update);
  }
  void config(const json& value) {
    EventOf<EventId::RCS_CONFIG_UPDATE> update(ComponentId::RCS, value);
    manager.onEvent(&update);
  }
  size_t idles() const { return broker->count(EventId::DEVICE_IDLE); }
  size_t actives() const { return broker->count(EventId::DEVICE_ACTIVE); }

  LogCapture log;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  // Declared last because members are initialised in order and the manager's constructor already
  // uses the broker, clock and timers.
  BackgroundActivityManager manager{broker, {clock, timers}};
};

TEST_F(BackgroundActivityTest, NeverIdleWithoutAPhone) {
  wait(10min);
  EXPECT_EQ(idles(), 0u);
  EventOf<EventId::DEVICE_GET_BG_ACTIVITY_STATE> ask(ComponentId::OTA_DOWNLOADER);
  manager.onEvent(&ask);
  // This one event is the answer to the request; the device was active from the start, so no
  // change was announced.
  EXPECT_EQ(actives(), 1u);
}

TEST_F(BackgroundActivityTest, IdleOnceAfterTheThresholdAndActiveOnUse) {
  connect(true);
  // The fifth check falls at exactly 25 s, which is not above the threshold; the check at 30 s is
  // the first that is.
  wait(25s);
  EXPECT_EQ(idles(), 0u) << "not above 25 s yet";
  wait(5s);
  EXPECT_EQ(idles(), 1u);
  // Twelve more checks find the device already idle and stay silent.
  wait(1min);
  EXPECT_EQ(idles(), 1u);
  EXPECT_EQ(log.count("BackgroundActivityManager: Device IDLE"), 1u);

  stateUpdate("com.velmora.not_activity");
  EXPECT_EQ(actives(), 0u);
  stateUpdate("com.velmora.play_queue");
  EXPECT_EQ(actives(), 1u);
  EXPECT_TRUE(log.contains("BackgroundActivityManager: Device ACTIVE"));

  // A disconnect is use and keeps the device active.
  connect(false);
  // With the phone gone, the checks no longer lead to idle, however long the silence lasts.
  wait(10min);
  EXPECT_EQ(idles(), 1u);
}

TEST_F(BackgroundActivityTest, SettingTheWallClockYearsForwardNeverMakesTheDeviceIdle) {
  connect(true);
  // The LL suffix makes the product 64-bit; about 347 billion milliseconds would overflow a 32-bit
  // int.
  clock->setRealtimeMs(clock->realtimeMs() + 11LL * 365 * 86400000);
  // Fired directly, since wait() would also advance the monotonic clock.
  timers->fire(BackgroundActivityManager::kCheckPeriodMs);
  EXPECT_EQ(idles(), 0u);
}

TEST_F(BackgroundActivityTest, InstrumentationCallsAndOtherComponentsAreNotUse) {
  connect(true);
  // Starts from idle, because use shows up as DEVICE_ACTIVE only when the device was not active
  // before.
  wait(30s);
  ASSERT_EQ(idles(), 1u);
  // Request 7 is stored as ignored here, and its first result below removes it again.
  EventOf<EventId::REMOTE_CONTROL_CALL> instrumentation(ComponentId::FRONTEND_MANAGER,
                                                         "com.velmora.quillwren.instrumentation.log", "{}", 7);
  manager.onEvent(&instrumentation);
  EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER,
                                                      CallResult(std::string("{}")), 7, ComponentId::FRONTEND_MANAGER);
  manager.onEvent(&result);
  // Neither this call nor its error counts, because the requester is not one of the user-facing
  // components. Its id is not stored either.
  EventOf<EventId::REMOTE_CONTROL_CALL> otherComponent(ComponentId::LOG, "com.velmora.play", "{}", 8);
  manager.onEvent(&otherComponent);
  EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> otherError(ComponentId::REMOTE_CONTROL_MANAGER, "x", 8,
                                                         ComponentId::LOG);
  manager.onEvent(&otherError);
  EXPECT_EQ(actives(), 0u);
  EXPECT_TRUE(log.contains("BackgroundActivityManager Ignoring requestId 7"));

  manager.onEvent(&result);  // a second answer for the same id is use
  EXPECT_EQ(actives(), 1u);
  EventOf<EventId::REMOTE_CONTROL_CALL> voice(ComponentId::VSDK, "com.velmora.voice", "{}", 9);
  // Puts the device back to idle by hand, so that the voice call can show a second DEVICE_ACTIVE.
  manager.setIdle();
  manager.onEvent(&voice);
  EXPECT_EQ(actives(), 2u);
}

TEST_F(BackgroundActivityTest, RestrictedModeForcesIdleOnlyWhenActive) {
  EventOf<EventId::DEVICE_RESTRICTED_MODE> restricted(ComponentId::OTA, true);
  manager.onEvent(&restricted);
  // The repeat publishes nothing, as the device is idle by then. No phone is connected in this
  // test, so restricted mode does not depend on one.
  manager.onEvent(&restricted);
  EventOf<EventId::DEVICE_RESTRICTED_MODE> lifted(ComponentId::OTA, false);
  manager.onEvent(&lifted);
  EXPECT_EQ(idles(), 1u);
  EXPECT_FALSE(manager.isActive());
}

TEST_F(BackgroundActivityTest, TheThresholdFollowsTheRemoteConfiguration) {
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4. The rows that throw expect 25, the
  // value set before each case.
  struct Case {
    json config;
    int64_t expected;  // after the update, starting from 25
    bool throws;
  } cases[] = {
      {json{{"ota_inactivity_timeout", 60.9}}, 60, false},
      {json{{"ota_inactivity_timeout", -3.7}}, -3, false},
      {json{{"ota_inactivity_timeout", 7}}, 7, false},
      {json{{"ota_inactivity_timeout", "60"}}, 25, true},
      {json{{"ota_inactivity_timeout", 1e300}}, 25, true},
      {json{{"other", 1}}, 25, false},
      {json::array({1}), 25, true},
  };
  for (const auto& c : cases) {
    // Resets the threshold, so that no row depends on the one before it.
    config(json{{"ota_inactivity_timeout", 25}});
    if (c.throws)
      EXPECT_THROW(config(c.config), std::invalid_argument) << c.config.dump();
    else
      config(c.config);
    EXPECT_EQ(manager.thresholdSeconds(), c.expected) << c.config.dump();
  }
  config(json{{"ota_inactivity_timeout", 1}});
  config(json::object());
  EXPECT_EQ(manager.thresholdSeconds(), 1) << "a missing key keeps the previous threshold";
  connect(true);
  // A single check at 5 s is enough, being above the new threshold of 1 s; the default of 25 would
  // still hold the device active.
  wait(5s);
  EXPECT_EQ(idles(), 1u);
}

}  // namespace
