#pragma once
// What the phone link reads of the remote configuration: per-phone flags that the phone
// app's backend sets. The remote-configuration manager supplies it; until that exists the
// daemon runs with NoRemoteConfig, which holds no configuration.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren {

class IRemoteConfig {
 public:
  virtual ~IRemoteConfig() = default;
  // The configuration stored for that phone (a Bluetooth address; empty: none), else the
  // current global one; a null value when there is none. Loop thread.
  virtual nlohmann::json getConfig(const std::string& deviceId) = 0;
};

class NoRemoteConfig final : public IRemoteConfig {
 public:
  NoRemoteConfig();
  // Always null.
  nlohmann::json getConfig(const std::string& deviceId) override;
};

// The boolean member `name` of a configuration value: false when the value is not an
// object or has no such member, and false with a warning when the member is not a
// boolean (a malformed flag must never stop the caller).
bool remoteConfigFlag(const nlohmann::json& config, const char* name);

}  // namespace velmora::quillwren
