#pragma once
// The messages the user interface receives for broker events: JSON objects with "type" and,
// for most, "payload". State messages are kept ("cached") and replayed to every user
// interface that connects; the others go only to the connections open at that moment.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Event.h"

namespace velmora::quillwren {

struct UiMessage {
  nlohmann::json message;
  bool cached = false;
};

// The message for the event, or nothing when the event has none (USER_LOGOUT,
// DEVICE_RESTRICTED_MODE, UI_CONNECTED and every id outside the table). Call results and
// errors are built whoever asked; FrontEndManager forwards only its own. Throws
// std::exception when a JSON text inside the event does not parse.
std::optional<UiMessage> uiMessageFor(const Event& event);

// The request id of a call from the page: its numeric "msgId" as an unsigned 32-bit number.
// Integers are taken modulo 2^32; other numbers are truncated toward zero and saturated to
// 0 .. 4294967295. Throws when msgId is not a number.
uint32_t requestIdFromMsgId(const nlohmann::json& msgId);

// "N/A", "unknown", "Android" or "iOS" for the phone types 0 to 3; "unknown" for others.
const char* phoneTypeName(int32_t phoneType);

}  // namespace velmora::quillwren
