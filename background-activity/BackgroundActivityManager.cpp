/*
 * Turns broker events into an in-use or idle state and publishes the changes. onEvent sorts out
 * which events count as use and passes those to onActivity, which stamps m_lastActivity and wakes
 * an idle device. A periodic timer runs checkInactivity, which compares that stamp with the
 * threshold and calls setIdle. m_active ties the paths together: it keeps a state from being
 * announced again while nothing has changed. A state request is the exception and is answered each
 * time.
 */
#include "background-activity/BackgroundActivityManager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "common/ProcessTables.h"

namespace velmora::quillwren {
namespace {
constexpr ComponentId kSelf = ComponentId::BACKGROUND_ACTIVITY_MANAGER;
constexpr const char* kThresholdKey = "ota_inactivity_timeout";

template <typename Table, typename Value>
bool contains(const Table& table, const Value& value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}
bool isUserComponent(ComponentId id) { return contains(tables::kActivityPublishers, id); }
bool isInstrumentation(std::string_view procedure) { return contains(tables::kNonActivityProcedures, procedure); }
}  // namespace

BackgroundActivityManager::BackgroundActivityManager(std::shared_ptr<IEventBroker> broker, Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_clock(seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()) {
  m_checkTimer = m_timers->startPeriodic(kCheckPeriodMs, [this] { checkInactivity(); });
  // Start-up counts as use; otherwise the first check would measure from the clock's epoch.
  m_lastActivity = m_clock->monotonicNow();
}

BackgroundActivityManager::~BackgroundActivityManager() = default;

void BackgroundActivityManager::onActivity() {
  // Stamped before the early return, so continued use keeps pushing the idle moment back while the
  // device is already active.
  m_lastActivity = m_clock->monotonicNow();
  if (m_active) return;
  m_active = true;
  LOGI("BackgroundActivityManager: Device ACTIVE");
  m_broker->publishEvent(EventOf<EventId::DEVICE_ACTIVE>(kSelf));
}

// Publishes on every call without looking at m_active, so the callers in this class test it first.
void BackgroundActivityManager::setIdle() {
  m_active = false;
  LOGI("BackgroundActivityManager: Device IDLE");
  m_broker->publishEvent(EventOf<EventId::DEVICE_IDLE>(kSelf));
}

void BackgroundActivityManager::checkInactivity() {
  const int64_t elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock->monotonicNow() - m_lastActivity).count();
  // A threshold too large for nanoseconds is never reached (rather than overflowing).
  constexpr int64_t kNsPerSecond = 1000000000;
  // The size test comes first and short-circuits the product, which fits up to about 9.2 billion
  // seconds. The comparison is strict: with a threshold of 25, exactly 25 s is not idle yet, and
  // with checks every 5 s the device goes idle at 30 s.
  const bool inactive = m_thresholdSeconds <= INT64_MAX / kNsPerSecond && elapsedNs > m_thresholdSeconds * kNsPerSecond;
  if (inactive && m_phoneConnected && m_active) setIdle();
}

// Each throw happens before an assignment, so a refused value leaves the previous threshold in
// force, as a missing key does.
void BackgroundActivityManager::readThreshold(const nlohmann::json& config) {
  if (!config.is_object()) throw std::invalid_argument("remote configuration is not an object");
  auto value = config.find(kThresholdKey);
  if (value == config.end()) return;
  // Has to come before the integer test, which is true for unsigned values as well. Values above
  // INT64_MAX are clamped to it, and checkInactivity then never reaches them.
  if (value->is_number_unsigned()) {
    m_thresholdSeconds = static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), INT64_MAX));
  } else if (value->is_number_integer()) {
    m_thresholdSeconds = value->get<int64_t>();
  } else if (value->is_number_float()) {
    // Truncated toward zero; kept within what a duration in seconds can hold.
    const double seconds = std::trunc(value->get<double>());
    // Converting NaN, infinity or a double outside the integer's range is undefined, so those are
    // refused before the cast. 60.9 passes and gives 60.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
      throw std::invalid_argument("\"ota_inactivity_timeout\" out of range");
    m_thresholdSeconds = static_cast<int64_t>(seconds);
  } else {
    throw std::invalid_argument("\"ota_inactivity_timeout\" is not a number");
  }
}

void BackgroundActivityManager::onEvent(const Event* event) {
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE:
      if (contains(tables::kActivityTopics, eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event)->topic))
        onActivity();
      break;
    case EventId::REMOTE_CONTROL_CALL: {
      if (!isUserComponent(event->source)) break;
      const auto& call = *eventCast<EventId::REMOTE_CONTROL_CALL>(event);
      if (isInstrumentation(call.get<0>()))
        m_ignoredRequestIds.insert(call.get<2>());
      else
        onActivity();
      break;
    }
    case EventId::REMOTE_CONTROL_CALL_RESULT:
    case EventId::REMOTE_CONTROL_CALL_ERROR: {
      // Both event kinds share this branch; the cast that does not match gives null, so exactly
      // one pointer is set.
      const auto* result = eventCast<EventId::REMOTE_CONTROL_CALL_RESULT>(event);
      const auto* error = eventCast<EventId::REMOTE_CONTROL_CALL_ERROR>(event);
      const ComponentId requester = result ? result->get<2>() : error->get<2>();
      const uint32_t id = result ? result->get<1>() : error->get<1>();
      // Judged by who made the call, not by the event's source, which is whoever delivers the
      // answer.
      if (!isUserComponent(requester)) break;
      // Erasing forgets the id, so only the first answer is ignored; another one with the same id
      // counts as use.
      if (m_ignoredRequestIds.erase(id))
        LOGV("BackgroundActivityManager Ignoring requestId %d", static_cast<int>(id));
      else
        onActivity();
      break;
    }
    case EventId::REMOTE_CONTROL_CALL_STREAM:
      if (isUserComponent(event->source) &&
          !isInstrumentation(eventCast<EventId::REMOTE_CONTROL_CALL_STREAM>(event)->procedure))
        onActivity();
      break;
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      // Runs for connects and disconnects alike, so a new connection starts with a full threshold
      // before the device can go idle.
      onActivity();
      m_phoneConnected = eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event)->connected;
      break;
    case EventId::DEVICE_RESTRICTED_MODE:
      // Goes idle at once, without a phone or an elapsed threshold. Lifting the restriction does
      // not make the device active again; that takes the next use.
      if (eventCast<EventId::DEVICE_RESTRICTED_MODE>(event)->get<0>() && m_active) setIdle();
      break;
    // Repeats the current state without touching m_lastActivity, so asking does not keep the
    // device awake.
    case EventId::DEVICE_GET_BG_ACTIVITY_STATE:
      if (m_active)
        m_broker->publishEvent(EventOf<EventId::DEVICE_ACTIVE>(kSelf));
      else
        m_broker->publishEvent(EventOf<EventId::DEVICE_IDLE>(kSelf));
      break;
    case EventId::RCS_CONFIG_UPDATE:
      readThreshold(eventCast<EventId::RCS_CONFIG_UPDATE>(event)->get<0>());
      break;
    default:
      break;
  }
}

}  // namespace velmora::quillwren
