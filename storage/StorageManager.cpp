/*
 * Turns a settings action from the broker into one operation on the settings store and publishes
 * the outcome as JSON. The event's text is parsed twice, first for category and action and then
 * for its value, and the request is checked before the store is touched. Messages that do not
 * parse or lack a text key or value type get no answer; from there on each request gets one, with
 * "error" added on failure. Writes share one helper that picks the store's setter from the
 * declared type and the JSON type together.
 */
#include "storage/StorageManager.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "frontend/FrontEndEvent.h"
#include "storage/StorageClient.h"
#include "storage/StorageKey.h"

namespace velmora::quillwren::storage {
namespace {

using json = nlohmann::json;

// The number as a 32-bit integer: integers as they are, other numbers truncated toward zero.
// Nothing when the result does not fit (the store keeps int32 values only).
std::optional<int32_t> toInt32(const json& value) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Unsigned comes first because is_number_integer() is also true for unsigned numbers, and
  // reading one above the int64 range as signed would change its value.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int32_t>(number);
  }
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    if (number < kMin || number > kMax) return std::nullopt;
    return static_cast<int32_t>(number);
  }
  double truncated = std::trunc(value.get<double>());
  // The range is tested before the cast, since casting a double outside int32 is undefined; the
  // negated form also refuses NaN. 2147483647.9 truncates to 2147483647 and fits, 2147483648.0
  // does not.
  if (!(truncated >= static_cast<double>(kMin) && truncated <= static_cast<double>(kMax))) return std::nullopt;
  return static_cast<int32_t>(truncated);
}

// A key from the page stays below the settings folder; list keys end in one '/'. The empty
// key is left to the store ("list" of everything, a refused write).
bool isAcceptableRequestKey(const std::string& key) {
  if (key.empty()) return true;
  std::string_view path = key;
  // Only one '/' comes off: "list/" is checked as "list", while "list//" and "/" leave an empty
  // component and are refused.
  if (path.back() == '/') path.remove_suffix(1);
  return isValidKey(path);
}

}  // namespace

StorageManager::StorageManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<StorageClient> settings)
    : IEventObserver(ComponentId::STORAGE), m_broker(std::move(broker)), m_settings(std::move(settings)) {}

void StorageManager::onEvent(const Event* event) {
  const auto* action = eventCast<EventId::FRONTEND_ACTION>(event);
  if (!action) return;
  const std::string& text = action->get<0>();
  FrontEndEvent::ParsedAction parsed = FrontEndEvent::parseEvent(text);
  if (parsed.category != FrontEndEvent::CATEGORY_SETTINGS) return;
  onSettingsRequest(text, parsed.action);
}

bool StorageManager::storeValue(const std::string& key, const std::string& valueType, const json& value) {
  const auto now = std::chrono::system_clock::now();
  // Force is true in each setter call here, so a request replaces the stored value even when its
  // file carries a later time.
  if (valueType == "bool" && value.is_boolean()) return m_settings->setBool(key, value.get<bool>(), true, now);
  if (valueType == "int" && value.is_number()) {
    std::optional<int32_t> number = toInt32(value);
    if (!number) {
      LOGE("Settings value %s for %.200s does not fit 32 bits, not stored", toCompactText(value).c_str(), key.c_str());
      return false;
    }
    return m_settings->setInt(key, *number, true, now);
  }
  // Reached for other types and for a bool or int whose value has another JSON type: text is
  // stored as it is, and anything else, such as an array, is refused.
  if (value.is_string()) return m_settings->setString(key, value.get<std::string>(), true, now);
  return false;
}

void StorageManager::onSettingsRequest(const std::string& text, int32_t action) {
  json request;
  if (auto error = FrontEndEvent::parseEventValue(text, request)) {
    LOGE("Settings request does not parse: %.200s", error->c_str());
    return;
  }
  if (!request.is_object()) return;
  auto keyMember = request.find("key");
  auto typeMember = request.find("value_type");
  if (keyMember == request.end() || !keyMember->is_string() || typeMember == request.end() ||
      !typeMember->is_string())
    return;
  const std::string key = keyMember->get<std::string>();
  const std::string valueType = typeMember->get<std::string>();
  auto value = request.find("value");

  json response = json::object();
  response["key"] = key;
  response["value_type"] = valueType;
  bool failed = false;

  if (!isAcceptableRequestKey(key)) {
    LOGE("Refusing settings request for key '%.200s': outside the settings folder", key.c_str());
    failed = true;
  } else if (action == FrontEndEvent::ACTION_GET) {
    if (valueType == "bool") {
      auto stored = m_settings->getBool(key);
      failed = !stored;
      if (stored) response["value"] = *stored;
    } else if (valueType == "int") {
      auto stored = m_settings->getInt(key);
      failed = !stored;
      if (stored) response["value"] = *stored;
    } else if (valueType == "list") {
      json items = json::object();
      for (const auto& [name, entry] : m_settings->getAll(key, true)) items[name] = entry.value;
      // An empty list is answered with null and is not a failure.
      response["value"] = items.empty() ? json(nullptr) : std::move(items);
    } else {
      auto stored = m_settings->getString(key);
      failed = !stored;
      if (stored) response["value"] = *stored;
    }
  } else if (action == FrontEndEvent::ACTION_PUT || action == FrontEndEvent::ACTION_POST) {
    if (value == request.end()) {
      failed = true;
    } else {
      // A post appends to a list: the item goes under the first free number and the answer
      // tells the page which one.
      const std::string itemKey = action == FrontEndEvent::ACTION_POST ? m_settings->nextListIndex(key) : key;
      // For a post whose key is no list, nextListIndex() gives empty text, which the store
      // refuses, so the post fails.
      failed = !storeValue(itemKey, valueType, *value);
      response["value"] = *value;
      // On failure the answer keeps the requested key, because no item was written under itemKey.
      if (!failed) response["key"] = itemKey;
    }
  } else if (action == FrontEndEvent::ACTION_DELETE) {
    failed = !m_settings->remove(key);
  } else {
    failed = true;
  }
  if (failed) response["error"] = true;
  m_broker->publishEvent(EventOf<EventId::SETTINGS_RESPONSE>(ComponentId::STORAGE, toCompactText(response)));
}

}  // namespace velmora::quillwren::storage
