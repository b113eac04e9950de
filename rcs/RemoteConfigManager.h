#pragma once
// The device's remote configuration: one JSON value (normally an object of flags and
// numbers) that the phone app supplies on request. The last copy is kept in the settings
// ("rcs", and per phone "rcs_devices/<MAC>"); every new copy is published as
// RCS_CONFIG_UPDATE. Loop thread only, except construction (start-up thread, before
// delivery starts).

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/DropCounter.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/RequestCompletion.h"
#include "common/SystemClock.h"
#include "interapp/RemoteConfig.h"

namespace velmora::quillwren {
namespace storage {
class StorageClient;
}

class RemoteConfigManager final : public IEventObserver, public IRemoteConfig {
 public:
  // Empty members get the real wall clock and the loop's timers.
  struct Seams {
    std::shared_ptr<ISystemClock> clock;
    std::shared_ptr<IOneShotTimers> timers;
  };

  static constexpr int kRefreshPeriodMs = 3600000;
  static constexpr int64_t kDebounceNs = 3600000000000;

  // Loads the stored configuration (or the defaults) and publishes it.
  RemoteConfigManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::StorageClient> settings,
                      Seams seams = {});
  ~RemoteConfigManager() override;

  void onEvent(const Event* event) override;
  // Asks the phone for the configuration, unless one was asked for less than an hour ago
  // (wall clock; a clock set back counts as recent) and force is false.
  void requestConfigUpdate(bool force);
  // The configuration stored for that phone, else the current one.
  nlohmann::json getConfig(const std::string& deviceId) override;
  void publishConfig();
  void onConfigReceived(const CallResult& payload);

  const nlohmann::json& currentConfig() const { return m_config; }
  static nlohmann::json defaultConfig();

 private:
  void onSessionState(const std::string& payload);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<ISystemClock> m_clock;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<IOneShotTimers::Handle> m_refreshTimer;
  nlohmann::json m_config;
  uint32_t m_requestCounter = 0;
  // A phone that toggles its session sends a state per toggle, and each new login forces a
  // request: these lines are logged at doublings. (Before m_requests, whose destruction fails
  // the requests still pending.)
  DropCounter m_debounced;
  DropCounter m_received;
  DropCounter m_failedRequests;
  RequestCompletion m_requests;
  int64_t m_lastRequestNs = 0;
  std::string m_serialNumber;
  std::string m_appVersion;
  std::string m_osVersion;
  std::string m_phoneId;
  bool m_loggedIn = false;
};

}  // namespace velmora::quillwren
