/*
 * Turns a broker event into the JSON object the page receives, plus a flag that tells whether it
 * is a state to keep. uiMessageFor switches on the event id, reads the concrete event through as,
 * starts the object with typed, fills in its fields and wraps it with cached or sent. JSON text
 * carried by an event becomes a nested value, so the page does not have to parse twice. Nothing is
 * remembered between calls; keeping and replaying are left to the caller. Two helpers serve the
 * same protocol: one reduces a page's msgId to a request id, the other names phone types.
 */
#include "frontend/FrontEndMessages.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "common/Base64.h"
#include "common/Events.h"
#include "common/JsonParse.h"
#include "common/Log.h"

namespace velmora::quillwren {
namespace {

using json = nlohmann::json;

// JSON text carried inside an event, parsed with the depth limit of outside input.
json parsed(const std::string& text, EventId id) {
  json value;
  // parseJsonText returns an error text on failure and nothing on success. The event's name goes
  // into the exception because the catcher logs only its text, as in "REMOTE_CONTROL_STATE_UPDATE:
  // payload is not JSON (...)".
  if (auto error = parseJsonText(text, value))
    throw std::runtime_error(fmt::format("{}: payload is not JSON ({})", toString(id), *error));
  return value;
}

// The type does more than label the message: the manager keeps cached messages under it, so two
// cached events with the same type replace each other.
json typed(const std::string& type) {
  json message = json::object();
  message["type"] = type;
  return message;
}

// Both wrappers take the object by value, so callers move into them and a large payload is not
// copied.
UiMessage cached(json message) { return {std::move(message), true}; }
UiMessage sent(json message) { return {std::move(message), false}; }

// The log line written before four Bluetooth messages leave.
UiMessage logged(const char* eventName, UiMessage message) {
  // The precision in the format stops the log line after 200 bytes of JSON, which matters for a
  // long device list. Only the log is cut; the message goes on whole.
  LOGD("sending %s to JS: \"%.200s\"", eventName, toCompactText(message.message).c_str());
  return message;
}

// Id has to be the id the event really carries, because the pointer from eventCast is dereferenced
// at once. In the switch this means that the template argument must match the case label above it.
template <EventId Id>
const EventOf<Id>& as(const Event& event) {
  return *eventCast<Id>(&event);
}

}  // namespace

uint32_t requestIdFromMsgId(const json& msgId) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // those above the int64_t range must be read as uint64_t. The cast keeps the low 32 bits:
  // 4294967301 gives 5.
  if (msgId.is_number_unsigned()) return static_cast<uint32_t>(msgId.get<uint64_t>());
  // Going through uint64_t makes the wrap of a negative number well defined: -1 becomes 2^64 - 1,
  // whose low 32 bits are 4294967295.
  if (msgId.is_number_integer()) return static_cast<uint32_t>(static_cast<uint64_t>(msgId.get<int64_t>()));
  if (!msgId.is_number_float()) throw std::invalid_argument("msgId is not a number");
  const double truncated = std::trunc(msgId.get<double>());
  // Written as a negated comparison so that NaN also ends here, along with zero and negatives:
  // -2.5 truncates to -2 and gives 0.
  if (!(truncated > 0)) return 0;
  // The upper bound must be checked before the cast, since converting a double outside the range
  // of uint32_t is undefined. 1e20 gives 4294967295.
  if (truncated >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(truncated);
}

// The results are string literals, so the caller may keep the pointer and must not free it.
const char* phoneTypeName(int32_t phoneType) {
  switch (phoneType) {
    case 0:
      return "N/A";
    case PHONE_TYPE_ANDROID:
      return "Android";
    case PHONE_TYPE_IPHONE:
      return "iOS";
    default:
      return "unknown";
  }
}

std::optional<UiMessage> uiMessageFor(const Event& event) {
  switch (event.id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto& update = as<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      // The topic itself is the type, so each topic gets a cache slot of its own.
      json message = typed(update.topic);
      message["payload"] = parsed(update.payload, event.id);
      return cached(std::move(message));
    }
    case EventId::REMOTE_CONTROL_CALL_RESULT: {
      // The requester is bound only because a structured binding has to name each element;
      // filtering by it is the manager's task.
      const auto& [result, requestId, requester] = as<EventId::REMOTE_CONTROL_CALL_RESULT>(event).payload;
      json message = typed("call_result");
      message["msgId"] = requestId;
      // The result holds either JSON text or raw bytes. Text is parsed and may throw; bytes cannot
      // stand in JSON, so they travel as base64 under "image_data": 0x89 'P' 'N' 'G' becomes
      // "iVBORw==".
      if (const auto* text = std::get_if<std::string>(&result)) {
        message["payload"] = parsed(*text, event.id);
      } else {
        const auto& bytes = std::get<std::vector<uint8_t>>(result);
        message["payload"] = {{"image_data", base64Encode(bytes.data(), bytes.size())}};
      }
      return sent(std::move(message));
    }
    case EventId::REMOTE_CONTROL_CALL_ERROR: {
      const auto& [error, requestId, requester] = as<EventId::REMOTE_CONTROL_CALL_ERROR>(event).payload;
      json message = typed("call_error");
      // The error is plain text, not JSON, so it stays a string and cannot fail to parse.
      message["payload"] = error;
      message["msgId"] = requestId;
      return sent(std::move(message));
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS: {
      const auto& status = as<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event);
      json message = typed("remote_control_connection_status");
      message["mac"] = status.mac;
      message["phone_type"] = phoneTypeName(status.phoneType);
      // A pending relaunch is reported as true even though the phone is not connected: connected
      // false with relaunch true gives true, and only both false give false.
      message["payload"] = status.connected || status.relaunch;
      return cached(std::move(message));
    }
    case EventId::REMOTE_CONTROL_APP_CHANGE: {
      const auto& change = as<EventId::REMOTE_CONTROL_APP_CHANGE>(event);
      json message = typed("remote_control_app_change");
      message["app_id"] = change.appId;
      message["is_velmora"] = change.isVelmora;
      return sent(std::move(message));
    }
    case EventId::TRANSPORT_CONNECTION_STATUS: {
      const auto& status = as<EventId::TRANSPORT_CONNECTION_STATUS>(event);
      json message = typed("transport_connection_status");
      message["mac"] = status.mac;
      message["payload"] = status.connected;
      return cached(std::move(message));
    }
    case EventId::VSDK_ON_WAKEWORD: {
      json message = typed("voice_wakeword");
      message["reason"] = as<EventId::VSDK_ON_WAKEWORD>(event).reason;
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_WAKEWORD_FAILED: {
      const auto& failed = as<EventId::VSDK_ON_WAKEWORD_FAILED>(event);
      json message = typed("voice_wakeword_failed");
      message["reason"] = failed.reason;
      message["failure"] = failed.failure;
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_LOCAL_COMMAND: {
      json message = typed("voice_local_command");
      message["command"] = as<EventId::VSDK_ON_LOCAL_COMMAND>(event).get<0>();
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_INTERMEDIATE_RESULT: {
      json message = typed("voice_intermediate_result");
      message["payload"] = parsed(as<EventId::VSDK_ON_INTERMEDIATE_RESULT>(event).get<0>(), event.id);
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_MICROPHONE_LEVEL: {
      json message = typed("voice_microphone_level");
      // The level leaves as a string with six decimals, not as a number: 0.25 becomes "0.250000".
      // A page that expects a number has to convert it.
      message["level"] = fmt::format("{:.6f}", static_cast<double>(as<EventId::VSDK_ON_MICROPHONE_LEVEL>(event).get<0>()));
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_WIND_DETECTOR_LEVEL: {
      json message = typed("wind_level");
      // Only the first value of the event is forwarded: one made with 2 and 2.75 gives the payload
      // 2.
      message["payload"] = as<EventId::VSDK_ON_WIND_DETECTOR_LEVEL>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::VSDK_ON_THINKING:
      return sent(typed("voice_thinking"));
    case EventId::VSDK_ON_INTENT: {
      json message = typed("voice_intent");
      message["payload"] = parsed(as<EventId::VSDK_ON_INTENT>(event).get<0>(), event.id);
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_TIMEOUT:
      return sent(typed("voice_timeout"));
    case EventId::VSDK_ON_ERROR: {
      const std::string& text = as<EventId::VSDK_ON_ERROR>(event).get<0>();
      json message = typed("voice_error");
      json payload;
      // Unlike parsed, this accepts text that is not JSON: {"code":5} becomes an object, while
      // "engine gone" is sent as a string. The condition is evaluated before either branch, so
      // payload is already filled when it is moved.
      message["payload"] = parseJsonText(text, payload) ? json(text) : std::move(payload);
      return sent(std::move(message));
    }
    case EventId::VSDK_ON_MUTE: {
      json message = typed("voice_mute");
      message["payload"] = as<EventId::VSDK_ON_MUTE>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS: {
      json message = typed("voice_velmora_wakeword_status");
      message["payload"] = as<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::BT_DEVICE_PIN: {
      const auto& pin = as<EventId::BT_DEVICE_PIN>(event);
      json message = typed("bluetooth_pin");
      message["address"] = pin.address;
      message["name"] = pin.name;
      message["pin"] = pin.pin;
      return logged("BT_DEVICE_PIN", sent(std::move(message)));
    }
    case EventId::BT_DEVICE_INFO: {
      const auto& [mac, name] = as<EventId::BT_DEVICE_INFO>(event).payload;
      json message = typed("bluetooth_device");
      message["mac"] = mac;
      message["name"] = name;
      return sent(std::move(message));
    }
    case EventId::BT_DEVICE_CONNECTED:
    case EventId::BT_DEVICE_DISCONNECTED: {
      // One slot for both: only the latest, for whichever address, is replayed.
      const bool connected = event.id == EventId::BT_DEVICE_CONNECTED;
      json message = typed("bluetooth_connection_status");
      // The conditional evaluates only the branch for the id at hand, so as never casts the event
      // to the type of the other id.
      message["address"] = connected ? as<EventId::BT_DEVICE_CONNECTED>(event).get<0>()
                                     : as<EventId::BT_DEVICE_DISCONNECTED>(event).get<0>();
      message["connected"] = connected;
      return cached(std::move(message));
    }
    case EventId::BT_LOCAL_DEVICE_INFO: {
      const auto& local = as<EventId::BT_LOCAL_DEVICE_INFO>(event);
      json message = typed("bluetooth_local_device");
      message["mac"] = local.mac;
      message["name"] = local.name;
      return logged("BT_LOCAL_DEVICE_INFO", cached(std::move(message)));
    }
    case EventId::BT_CURRENT_DEVICE: {
      const auto& current = as<EventId::BT_CURRENT_DEVICE>(event);
      json message = typed("bluetooth_current_device");
      message["address"] = current.address;
      message["name"] = current.name;
      return cached(std::move(message));
    }
    case EventId::BT_PAIRING_FINISHED: {
      json message = typed("bluetooth_pairing_finished");
      message["success"] = as<EventId::BT_PAIRING_FINISHED>(event).success;
      return logged("BT_PAIRING_FINISHED", sent(std::move(message)));
    }
    case EventId::BT_DEVICE_LIST: {
      json message = typed("bluetooth_device_list");
      // The list is already a JSON value inside the event, so it is copied in without a parse that
      // could throw.
      message["payload"] = as<EventId::BT_DEVICE_LIST>(event).get<0>();
      return logged("BT_DEVICE_LIST", cached(std::move(message)));
    }
    case EventId::IAP2_APP_LAUNCH_FAILED: {
      json message = typed("phone_app_launch_failed");
      // The phone type is fixed here, as iAP2 is spoken by iOS devices only; the event supplies
      // the bundle id.
      message["phone_type"] = "iOS";
      message["app_bundle_id"] = as<EventId::IAP2_APP_LAUNCH_FAILED>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::OTA_UPDATE_AVAILABLE: {
      const auto& update = as<EventId::OTA_UPDATE_AVAILABLE>(event);
      json message = typed("ota_update_available");
      message["name"] = update.name;
      message["version"] = update.version;
      message["critical"] = update.critical;
      return cached(std::move(message));
    }
    case EventId::OTA_PHONE_DOWNLOAD_STATUS: {
      json message = typed("ota_phone_download_status");
      message["payload"] = as<EventId::OTA_PHONE_DOWNLOAD_STATUS>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::OTA_TRANSFER_IN_PROGRESS: {
      const auto& transfer = as<EventId::OTA_TRANSFER_IN_PROGRESS>(event);
      json message = typed("ota_transfer_in_progress");
      message["percent"] = transfer.percent;
      message["bytes_transferred"] = transfer.bytesTransferred;
      message["bytes_total"] = transfer.bytesTotal;
      return cached(std::move(message));
    }
    case EventId::OTA_UPRGADE_IN_PROGRESS:
      // Any value the event carries is dropped: one made with 40 still gives the bare type.
      return cached(typed("ota_upgrade_in_progress"));
    case EventId::OTA_INSTALLED:
      return cached(typed("ota_installed"));
    case EventId::OTA_FAILED:
      return cached(typed("ota_failed"));
    case EventId::OTA_REBOOT: {
      json message = typed("ota_reboot");
      // The delay is passed on unchecked against any range, so a negative one such as -1 reaches
      // the page as it is.
      message["delay_ms"] = as<EventId::OTA_REBOOT>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::OTA_POWER_OFF: {
      json message = typed("ota_power_off");
      message["delay_ms"] = as<EventId::OTA_POWER_OFF>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::SETUP_STATUS: {
      json message = typed("setup_status");
      message["payload"] = as<EventId::SETUP_STATUS>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::PHONE_SIGNAL_STRENGTH: {
      json message = typed("signal_strength_update");
      message["payload"] = as<EventId::PHONE_SIGNAL_STRENGTH>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::PHONE_CALL_INFO: {
      const auto& call = as<EventId::PHONE_CALL_INFO>(event);
      json message = typed("phone_call_info");
      message["remote_id"] = call.remoteId;
      message["display_name"] = call.displayName;
      message["status"] = call.status;
      message["call_dir"] = call.direction;
      message["call_id"] = call.callId;
      return sent(std::move(message));
    }
    case EventId::AMBIENT_LIGHT: {
      json message = typed("ambient_light_update");
      message["payload"] = as<EventId::AMBIENT_LIGHT>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::SETTINGS_RESPONSE: {
      json message = typed("settings_response");
      message["payload"] = parsed(as<EventId::SETTINGS_RESPONSE>(event).get<0>(), event.id);
      return sent(std::move(message));
    }
    case EventId::VERSION_STATUS: {
      // Only part of the event goes to the page; a field added to the event stays unseen there
      // until it is copied here.
      const auto& version = as<EventId::VERSION_STATUS>(event);
      json message = typed("version_status");
      message["serial"] = version.serialNumber;
      message["os_version"] = version.osVersion;
      message["app_version"] = version.appVersion;
      message["touch_fw_version"] = version.touchFirmwareVersion;
      message["model_name"] = version.modelName;
      message["fcc_id"] = version.fccId;
      message["ic_id"] = version.icId;
      return cached(std::move(message));
    }
    case EventId::DEVICE_PERMISSIONS: {
      json message = typed("device_permissions");
      message["can_use_quillwren"] = as<EventId::DEVICE_PERMISSIONS>(event).get<0>();
      return cached(std::move(message));
    }
    case EventId::RCS_CONFIG_UPDATE: {
      json message = typed("remote_configuration_update");
      message["payload"] = as<EventId::RCS_CONFIG_UPDATE>(event).get<0>();
      return cached(std::move(message));
    }
    // An event id added without a case of its own ends here silently, with no log line, and never
    // reaches the page.
    default:
      return std::nullopt;
  }
}

}  // namespace velmora::quillwren
