#pragma once
// Decides whether the device is in use. Signs of use are phone state updates the user sees,
// calls that the user interface or voice control makes to the phone, and connection changes;
// with a phone connected and no use for longer than the threshold (the remote
// configuration's "ota_inactivity_timeout", seconds) the device is idle (DEVICE_IDLE) until
// the next use (DEVICE_ACTIVE). Elapsed time is measured on the monotonic clock: setting
// the wall clock from the phone must never make the device idle. Loop thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/SystemClock.h"

namespace velmora::quillwren {

class BackgroundActivityManager final : public IEventObserver {
 public:
  // Empty members get the real clock and the loop's timers.
  struct Seams {
    std::shared_ptr<ISystemClock> clock;
    std::shared_ptr<IOneShotTimers> timers;
  };
  static constexpr int kCheckPeriodMs = 5000;
  static constexpr int64_t kDefaultThresholdSeconds = 25;

  explicit BackgroundActivityManager(std::shared_ptr<IEventBroker> broker, Seams seams = {});
  ~BackgroundActivityManager() override;

  // Throws std::invalid_argument for an unusable "ota_inactivity_timeout" (the broker logs it).
  void onEvent(const Event* event) override;
  void onActivity();
  void setIdle();
  void checkInactivity();

  bool isActive() const { return m_active; }
  int64_t thresholdSeconds() const { return m_thresholdSeconds; }

 private:
  void readThreshold(const nlohmann::json& config);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<ISystemClock> m_clock;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<IOneShotTimers::Handle> m_checkTimer;
  std::chrono::steady_clock::time_point m_lastActivity;
  int64_t m_thresholdSeconds = kDefaultThresholdSeconds;
  bool m_active = true;
  bool m_phoneConnected = false;
  std::set<uint32_t> m_ignoredRequestIds;
};

}  // namespace velmora::quillwren
