#pragma once
// Settings requests from the user interface: a FRONTEND_ACTION of type "settings" reads or
// writes the settings store and is answered with SETTINGS_RESPONSE (compact JSON with keys in
// alphabetical order: "error", "key", "value", "value_type").
//
//   {"type": "settings", "action": "get"|"put"|"post"|"delete", "key": "...",
//    "value_type": "bool"|"int"|"list"|"string", "value": ...}
//
// Keys must stay inside the settings folder; any other key is answered with "error": true and
// touches nothing. Loop thread only (broker delivery).

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "common/IEventBroker.h"

namespace velmora::quillwren::storage {

class StorageClient;

class StorageManager final : public IEventObserver {
 public:
  StorageManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<StorageClient> settings);

  void onEvent(const Event* event) override;

 private:
  void onSettingsRequest(const std::string& text, int32_t action);
  // Stores the request's "value" under key as "put" does; false when nothing was stored.
  bool storeValue(const std::string& key, const std::string& valueType, const nlohmann::json& value);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<StorageClient> m_settings;
};

}  // namespace velmora::quillwren::storage
