#include "frontend/FrontEndEvent.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"

namespace velmora::quillwren::FrontEndEvent {
namespace {

using NameTable = std::pair<std::string_view, int32_t>;

constexpr std::array<NameTable, 7> kCategories = {{
    {"voice", CATEGORY_VOICE},
    {"key", CATEGORY_KEY},
    {"bluetooth", CATEGORY_BLUETOOTH},
    {"action", CATEGORY_ACTION},
    {"log", CATEGORY_LOG},
    {"settings", CATEGORY_SETTINGS},
    {"device", CATEGORY_DEVICE},
}};

constexpr std::array<NameTable, 28> kActions = {{
    {"scan", ACTION_SCAN},
    {"pair", ACTION_PAIR},
    {"forget", ACTION_FORGET},
    {"list", ACTION_LIST},
    {"select", ACTION_SELECT},
    {"discoverable", ACTION_DISCOVERABLE},
    {"mute_mic", ACTION_MUTE_MIC},
    {"unmute_mic", ACTION_UNMUTE_MIC},
    {"velmora_wakeword_on", ACTION_VELMORA_WAKEWORD_ON},
    {"velmora_wakeword_off", ACTION_VELMORA_WAKEWORD_OFF},
    {"alexa_wakeword_on", ACTION_ALEXA_WAKEWORD_ON},
    {"alexa_wakeword_off", ACTION_ALEXA_WAKEWORD_OFF},
    {"cancel", ACTION_CANCEL},
    {"push_to_talk", ACTION_PUSH_TO_TALK},
    {"alexa_push_to_talk", ACTION_ALEXA_PUSH_TO_TALK},
    {"pitstop_log", ACTION_PITSTOP_LOG},
    {"version_request", ACTION_VERSION_REQUEST},
    {"get", ACTION_GET},
    {"put", ACTION_PUT},
    {"post", ACTION_POST},
    {"delete", ACTION_DELETE},
    {"reboot", ACTION_REBOOT},
    {"factory_reset", ACTION_FACTORY_RESET},
    {"rcs_request", ACTION_RCS_REQUEST},
    {"return_to_velmora", ACTION_RETURN_TO_VELMORA},
    {"power_off", ACTION_POWER_OFF},
    {"phone_call_answer", ACTION_PHONE_CALL_ANSWER},
    {"phone_call_end", ACTION_PHONE_CALL_END},
}};

template <size_t N>
std::optional<int32_t> lookUp(const std::array<NameTable, N>& table, std::string_view name) {
  for (const auto& [entry, code] : table)
    if (entry == name) return code;
  return std::nullopt;
}

// The member as text; the empty text when it is absent. Throws the JSON library's type
// error for a value that is not an object or a member that is not text.
std::string nameMember(const nlohmann::json& value, const char* member) {
  return value.value(member, std::string());
}

}  // namespace

ParsedAction parseEvent(std::string_view json) {
  std::string error;
  try {
    nlohmann::json value;
    if (auto parseError = parseJsonText(json, value)) {
      error = *parseError;
    } else {
      const std::string type = nameMember(value, "type");
      const std::string action = nameMember(value, "action");
      std::optional<int32_t> category = lookUp(kCategories, type);
      std::optional<int32_t> actionCode = lookUp(kActions, action);
      if (!category)
        error = "unknown type \"" + type + "\"";
      else if (!actionCode)
        error = "unknown action \"" + action + "\"";
      else
        return {*actionCode, *category};
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  LOGE("FrontEndEvent::parseEvent ERROR %.200s", error.c_str());
  return {};
}

nlohmann::json parseEventAttributes(std::string_view json) {
  nlohmann::json value;
  if (auto error = parseJsonText(json, value)) {
    LOGE("FrontEndEvent::parseEventAttributes ERROR %.200s", error->c_str());
    return nlohmann::json::object();
  }
  if (value.is_object()) {
    auto attributes = value.find("attributes");
    if (attributes != value.end() && attributes->is_object()) return *attributes;
  }
  return nlohmann::json::object();
}

}  // namespace velmora::quillwren::FrontEndEvent
