/*
 * Answers configuration lookups with null where no service exists, and reads single flags so that
 * malformed input gives false.
 */
#include "interapp/RemoteConfig.h"

#include <nlohmann/json.hpp>

#include "common/Log.h"

namespace velmora::quillwren {

NoRemoteConfig::NoRemoteConfig() {
  LOGI("No remote configuration service: every remote configuration flag counts as false");
}

nlohmann::json NoRemoteConfig::getConfig(const std::string& deviceId) {
  LOGD("No remote configuration for \"%s\"", deviceId.c_str());
  return nullptr;
}

bool remoteConfigFlag(const nlohmann::json& config, const char* name) {
  if (!config.is_object()) return false;
  auto member = config.find(name);
  if (member == config.end()) return false;
  // Tested first because get<bool>() throws for any other type; a member holding 1 falls through
  // to the warning.
  if (member->is_boolean()) return member->get<bool>();
  LOGW("Remote configuration flag \"%s\" is not a boolean (%s): counted as false", name, member->type_name());
  return false;
}

}  // namespace velmora::quillwren
