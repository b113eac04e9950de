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

// The errors quote at most this much of a name: the log line is cut shorter still.
constexpr size_t kQuotedNameLength = 200;

// The member as text (a view into value); the empty text when it is absent. Throws the JSON
// library's type error for a value that is not an object or a member that is not text.
std::string_view nameMember(const nlohmann::json& value, const char* member) {
  if (value.is_object()) {
    auto found = value.find(member);
    if (found == value.end()) return {};
    if (found->is_string()) return found->get_ref<const std::string&>();
  }
  // What is left, read as before, throws the library's own error.
  (void)value.value(member, std::string());
  return {};
}

// Loop thread: the front end's scope while the broker delivers its action.
thread_local const SharedParse* t_innermostShared = nullptr;

// The shared parse of text, else text parsed into storage; nullptr (and the parser's error in
// error) when it does not parse.
const nlohmann::json* decode(std::string_view text, nlohmann::json& storage, std::string& error) {
  if (const nlohmann::json* shared = SharedParse::find(text)) return shared;
  if (auto parseError = parseJsonText(text, storage)) {
    error = std::move(*parseError);
    return nullptr;
  }
  return &storage;
}

}  // namespace

SharedParse::SharedParse(std::string_view text, const nlohmann::json& value)
    : m_text(text), m_value(value), m_outer(t_innermostShared) {
  t_innermostShared = this;
}

SharedParse::~SharedParse() { t_innermostShared = m_outer; }

const nlohmann::json* SharedParse::find(std::string_view text) {
  for (const SharedParse* shared = t_innermostShared; shared; shared = shared->m_outer)
    if (shared->m_text == text) return &shared->m_value;
  return nullptr;
}

ParsedAction parseEvent(std::string_view json) {
  std::string error;
  try {
    nlohmann::json storage;
    if (const nlohmann::json* decoded = decode(json, storage, error)) {
      const nlohmann::json& value = *decoded;
      const std::string_view type = nameMember(value, "type");
      const std::string_view action = nameMember(value, "action");
      std::optional<int32_t> category = lookUp(kCategories, type);
      std::optional<int32_t> actionCode = lookUp(kActions, action);
      if (!category)
        error = "unknown type \"" + std::string(type.substr(0, kQuotedNameLength)) + "\"";
      else if (!actionCode)
        error = "unknown action \"" + std::string(action.substr(0, kQuotedNameLength)) + "\"";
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
  nlohmann::json storage;
  std::string error;
  const nlohmann::json* value = decode(json, storage, error);
  if (!value) {
    LOGE("FrontEndEvent::parseEventAttributes ERROR %.200s", error.c_str());
    return nlohmann::json::object();
  }
  if (value->is_object()) {
    auto attributes = value->find("attributes");
    if (attributes != value->end() && attributes->is_object()) return *attributes;
  }
  return nlohmann::json::object();
}

std::optional<std::string> parseEventValue(std::string_view json, nlohmann::json& out) {
  if (const nlohmann::json* shared = SharedParse::find(json)) {
    out = *shared;
    return std::nullopt;
  }
  return parseJsonText(json, out);
}

}  // namespace velmora::quillwren::FrontEndEvent
