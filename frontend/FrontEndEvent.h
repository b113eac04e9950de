#pragma once
// Decoding of a user-interface action: {"type": <category>, "action": <action>,
// "attributes": {...}}. Components that act on FRONTEND_ACTION decode its text with these
// functions; the codes are fixed and 0 means "no valid action".
//
// Every such component decodes every action, so the front end shares its own parse of the
// action while the broker delivers it (SharedParse): the functions decode the shared value
// rather than parse a text equal to it again. A page's message of a megabyte then costs one
// parse and a comparison per component, not a parse per component.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren::FrontEndEvent {

enum Category : int32_t {
  CATEGORY_INVALID = 0,
  CATEGORY_VOICE = 1,
  CATEGORY_KEY = 2,
  CATEGORY_BLUETOOTH = 3,
  CATEGORY_ACTION = 4,
  CATEGORY_LOG = 5,
  CATEGORY_SETTINGS = 6,
  CATEGORY_DEVICE = 7,
};

enum Action : int32_t {
  ACTION_INVALID = 0,
  ACTION_SCAN = 1,
  ACTION_PAIR = 2,
  ACTION_FORGET = 3,
  ACTION_LIST = 4,
  ACTION_SELECT = 5,
  ACTION_DISCOVERABLE = 6,
  ACTION_MUTE_MIC = 7,
  ACTION_UNMUTE_MIC = 8,
  ACTION_VELMORA_WAKEWORD_ON = 9,
  ACTION_VELMORA_WAKEWORD_OFF = 10,
  ACTION_ALEXA_WAKEWORD_ON = 11,
  ACTION_ALEXA_WAKEWORD_OFF = 12,
  ACTION_CANCEL = 13,
  ACTION_PUSH_TO_TALK = 14,
  ACTION_ALEXA_PUSH_TO_TALK = 15,
  ACTION_PITSTOP_LOG = 16,
  ACTION_VERSION_REQUEST = 17,
  ACTION_GET = 18,
  ACTION_PUT = 19,
  ACTION_POST = 20,
  ACTION_DELETE = 21,
  ACTION_REBOOT = 22,
  ACTION_FACTORY_RESET = 23,
  ACTION_RCS_REQUEST = 24,
  ACTION_RETURN_TO_VELMORA = 25,
  ACTION_POWER_OFF = 26,
  ACTION_PHONE_CALL_ANSWER = 27,
  ACTION_PHONE_CALL_END = 28,
};

// The action code, then the category code. Any action may come with any category; the
// meaning of a pair is the consumer's.
struct ParsedAction {
  int32_t action = ACTION_INVALID;
  int32_t category = CATEGORY_INVALID;
  bool operator==(const ParsedAction&) const = default;
};

// {0, 0}, with "FrontEndEvent::parseEvent ERROR <reason>" logged, for text that is not a
// JSON object, a "type" or "action" that is not text, or a name not in its table (a
// missing member counts as the empty name). Never throws.
ParsedAction parseEvent(std::string_view json);

// A copy of the "attributes" object; an empty object when there is none or it is not an
// object, and (with "FrontEndEvent::parseEventAttributes ERROR <reason>" logged) when the
// text is not JSON. Never throws.
nlohmann::json parseEventAttributes(std::string_view json);

// The whole action: a copy of the shared value, else the text parsed with the limits of outside
// input. Returns the parser's error text, or nothing; on an error out is null. Never throws.
std::optional<std::string> parseEventValue(std::string_view json, nlohmann::json& out);

// For its lifetime, the decoding functions above called on this thread with a text equal to
// `text` decode `value` (its parse) instead. Both must outlive the scope; scopes nest.
class SharedParse {
 public:
  SharedParse(std::string_view text, const nlohmann::json& value);
  ~SharedParse();
  SharedParse(const SharedParse&) = delete;
  SharedParse& operator=(const SharedParse&) = delete;

  // The value shared for a text equal to text on this thread, or nullptr.
  static const nlohmann::json* find(std::string_view text);

 private:
  std::string_view m_text;
  const nlohmann::json& m_value;
  const SharedParse* m_outer;
};

}  // namespace velmora::quillwren::FrontEndEvent
