#pragma once
// The named payload events and the table that ties every EventId to its one payload type.
//
// A receiver switches on Event::id and casts to the payload type of that id; eventCast does
// that cast only when the id matches. IEventBroker::publishEvent refuses at compile time an
// event type that is not the payload type of its id, so a receiver's cast cannot be wrong.

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Event.h"

namespace velmora::quillwren {
namespace events {

struct RemoteControlStateUpdate : Event {
  static constexpr EventId kId = EventId::REMOTE_CONTROL_STATE_UPDATE;
  RemoteControlStateUpdate(ComponentId source, std::string topic, std::string payload)
      : Event(source, kId), topic(std::move(topic)), payload(std::move(payload)) {}
  std::string topic;    // the WAMP topic URI
  std::string payload;  // the event's arguments as JSON text
};

struct RemoteControlCallStream : Event {
  static constexpr EventId kId = EventId::REMOTE_CONTROL_CALL_STREAM;
  RemoteControlCallStream(ComponentId source, std::string procedure, std::string arguments)
      : Event(source, kId), procedure(std::move(procedure)), arguments(std::move(arguments)) {}
  std::string procedure;
  std::string arguments;  // JSON text
};

struct RemoteControlConnectionStatus : Event {
  static constexpr EventId kId = EventId::REMOTE_CONTROL_CONNECTION_STATUS;
  RemoteControlConnectionStatus(ComponentId source, std::string mac, bool connected, bool relaunch,
                                int32_t phoneType)
      : Event(source, kId), mac(std::move(mac)), connected(connected), relaunch(relaunch), phoneType(phoneType) {}
  std::string mac;  // the phone's MAC text
  bool connected;
  bool relaunch;
  int32_t phoneType;  // PhoneType
};

struct RemoteControlAppChange : Event {
  static constexpr EventId kId = EventId::REMOTE_CONTROL_APP_CHANGE;
  RemoteControlAppChange(ComponentId source, std::string appId, bool isVelmora)
      : Event(source, kId), appId(std::move(appId)), isVelmora(isVelmora) {}
  std::string appId;  // the app now in front on the phone
  bool isVelmora;     // that app is our phone app
};

struct TransportConnectionStatus : Event {
  static constexpr EventId kId = EventId::TRANSPORT_CONNECTION_STATUS;
  TransportConnectionStatus(ComponentId source, std::string mac, bool connected)
      : Event(source, kId), mac(std::move(mac)), connected(connected) {}
  std::string mac;
  bool connected;
};

struct TransportConnectionError : Event {
  static constexpr EventId kId = EventId::TRANSPORT_CONNECTION_ERROR;
  TransportConnectionError(ComponentId source, std::error_code error, int32_t phoneType)
      : Event(source, kId), error(error), phoneType(phoneType) {}
  std::error_code error;
  int32_t phoneType;  // PhoneType
};

struct VsdkWakewordEvent : Event {
  static constexpr EventId kId = EventId::VSDK_ON_WAKEWORD;
  VsdkWakewordEvent(ComponentId source, std::string phrase, std::string reason, bool seamless,
                    uint32_t wakewordEnd)
      : Event(source, kId),
        phrase(std::move(phrase)),
        reason(std::move(reason)),
        seamless(seamless),
        wakewordEnd(wakewordEnd) {}
  std::string phrase;
  std::string reason;    // the name of what started the session
  bool seamless;         // the request follows the wake word without a pause
  uint32_t wakewordEnd;  // end of the wake word in the captured audio, in samples
};

struct VsdkWakewordFailedEvent : Event {
  static constexpr EventId kId = EventId::VSDK_ON_WAKEWORD_FAILED;
  VsdkWakewordFailedEvent(ComponentId source, std::string phrase, std::string reason, std::string failure)
      : Event(source, kId), phrase(std::move(phrase)), reason(std::move(reason)), failure(std::move(failure)) {}
  std::string phrase;
  std::string reason;
  std::string failure;
};

struct BluetoothPin : Event {
  static constexpr EventId kId = EventId::BT_DEVICE_PIN;
  BluetoothPin(ComponentId source, std::string address, std::string name, std::string pin)
      : Event(source, kId), address(std::move(address)), name(std::move(name)), pin(std::move(pin)) {}
  std::string address;  // MAC text
  std::string name;     // the phone's name
  std::string pin;      // the passkey as six digits
};

struct BluetoothServiceInfo : Event {
  static constexpr EventId kId = EventId::BT_SERVICE_INFO;
  // Modes: the SDP scanner found the service, or a connectivity probe of an iPhone.
  static constexpr int32_t kModeFound = 0;
  static constexpr int32_t kModeIphoneProbe = 2;
  BluetoothServiceInfo(ComponentId source, std::string mac, std::string uuid, int32_t channel, int32_t rssi,
                       int32_t mode)
      : Event(source, kId), mac(std::move(mac)), uuid(std::move(uuid)), channel(channel), rssi(rssi), mode(mode) {}
  std::string mac;
  std::string uuid;  // service UUID text
  int32_t channel;   // RFCOMM channel
  int32_t rssi;
  int32_t mode;
};

struct BluetoothLocalDeviceInfo : Event {
  static constexpr EventId kId = EventId::BT_LOCAL_DEVICE_INFO;
  BluetoothLocalDeviceInfo(ComponentId source, uint64_t address, std::string mac, std::string name)
      : Event(source, kId), address(address), mac(std::move(mac)), name(std::move(name)) {}
  uint64_t address;  // the adapter's raw Bluetooth address
  std::string mac;
  std::string name;
};

struct BluetoothCurrentDeviceEvent : Event {
  static constexpr EventId kId = EventId::BT_CURRENT_DEVICE;
  BluetoothCurrentDeviceEvent(ComponentId source, std::string address, std::string name)
      : Event(source, kId), address(std::move(address)), name(std::move(name)) {}
  std::string address;  // MAC text
  std::string name;
};

struct BluetoothPairingFinished : Event {
  static constexpr EventId kId = EventId::BT_PAIRING_FINISHED;
  BluetoothPairingFinished(ComponentId source, bool success) : Event(source, kId), success(success) {}
  bool success;
};

struct BluetoothIncomingConnection : Event {
  static constexpr EventId kId = EventId::BT_INCOMING_CONNECTION;
  BluetoothIncomingConnection(ComponentId source, std::string mac, int32_t phoneType, int32_t fd, bool pairing)
      : Event(source, kId), mac(std::move(mac)), phoneType(phoneType), fd(fd), pairing(pairing) {}
  std::string mac;
  int32_t phoneType;  // PhoneType
  int32_t fd;         // the connected socket
  bool pairing;
};

struct OtaUpdateAvailable : Event {
  static constexpr EventId kId = EventId::OTA_UPDATE_AVAILABLE;
  OtaUpdateAvailable(ComponentId source, std::string name, std::string version, bool critical)
      : Event(source, kId), name(std::move(name)), version(std::move(version)), critical(critical) {}
  std::string name;  // package name
  std::string version;
  bool critical;
};

struct OtaTransferInProgress : Event {
  static constexpr EventId kId = EventId::OTA_TRANSFER_IN_PROGRESS;
  OtaTransferInProgress(ComponentId source, uint32_t percent, uint32_t bytesTransferred, uint32_t bytesTotal)
      : Event(source, kId), percent(percent), bytesTransferred(bytesTransferred), bytesTotal(bytesTotal) {}
  uint32_t percent;
  uint32_t bytesTransferred;
  uint32_t bytesTotal;
};

struct PhoneCallInfo : Event {
  static constexpr EventId kId = EventId::PHONE_CALL_INFO;
  PhoneCallInfo(ComponentId source, std::string remoteId, std::string displayName, std::string status,
                std::string direction, std::string callId)
      : Event(source, kId),
        remoteId(std::move(remoteId)),
        displayName(std::move(displayName)),
        status(std::move(status)),
        direction(std::move(direction)),
        callId(std::move(callId)) {}
  std::string remoteId;
  std::string displayName;
  std::string status;
  std::string direction;
  std::string callId;
};

struct VersionStatus : Event {
  static constexpr EventId kId = EventId::VERSION_STATUS;
  VersionStatus(ComponentId source, std::string serialNumber, std::string osVersion, std::string appVersion,
                std::string touchFirmwareVersion, std::string ubootVersion, std::string modelName,
                std::string fccId, std::string icId, std::string boardRevision, std::string displayStack)
      : Event(source, kId),
        serialNumber(std::move(serialNumber)),
        osVersion(std::move(osVersion)),
        appVersion(std::move(appVersion)),
        touchFirmwareVersion(std::move(touchFirmwareVersion)),
        ubootVersion(std::move(ubootVersion)),
        modelName(std::move(modelName)),
        fccId(std::move(fccId)),
        icId(std::move(icId)),
        boardRevision(std::move(boardRevision)),
        displayStack(std::move(displayStack)) {}
  std::string serialNumber;
  std::string osVersion;
  std::string appVersion;
  std::string touchFirmwareVersion;
  std::string ubootVersion;
  std::string modelName;  // also read as the model number
  std::string fccId;
  std::string icId;
  std::string boardRevision;
  std::string displayStack;
};

struct DeviceDateTimeUpdated : Event {
  static constexpr EventId kId = EventId::DEVICE_DATETIME_UPDATED;
  DeviceDateTimeUpdated(ComponentId source, int64_t previousTimeMs, int64_t currentTimeMs)
      : Event(source, kId), previousTimeMs(previousTimeMs), currentTimeMs(currentTimeMs) {}
  int64_t previousTimeMs;  // wall clock before it was set, ms since the epoch
  int64_t currentTimeMs;   // after
};

}  // namespace events

// EventPayload<Id>::type is the one type published with Id: an events:: class, a
// GenericEvent, the bare Event, or void when nothing is published with that id.
template <EventId Id>
struct EventPayload {
  using type = void;
};
template <EventId Id>
using EventOf = typename EventPayload<Id>::type;

#define QW_PAYLOAD(ID, ...)               \
  template <>                             \
  struct EventPayload<EventId::ID> {      \
    using type = __VA_ARGS__;             \
  };
#define QW_GENERIC_PAYLOAD(ID, ...)                                        \
  template <>                                                              \
  struct EventPayload<EventId::ID> {                                       \
    using type = GenericEvent<EventId::ID __VA_OPT__(, ) __VA_ARGS__>;     \
  };

QW_PAYLOAD(REMOTE_CONTROL_STATE_UPDATE, events::RemoteControlStateUpdate)
// procedure URI, arguments as JSON text, request id (0: no answer awaited)
QW_GENERIC_PAYLOAD(REMOTE_CONTROL_CALL, std::string, std::string, uint32_t)
// result, request id, requester
QW_GENERIC_PAYLOAD(REMOTE_CONTROL_CALL_RESULT, CallResult, uint32_t, ComponentId)
// error text, request id, requester
QW_GENERIC_PAYLOAD(REMOTE_CONTROL_CALL_ERROR, std::string, uint32_t, ComponentId)
QW_PAYLOAD(REMOTE_CONTROL_CALL_STREAM, events::RemoteControlCallStream)
QW_PAYLOAD(REMOTE_CONTROL_CONNECTION_STATUS, events::RemoteControlConnectionStatus)
QW_PAYLOAD(REMOTE_CONTROL_APP_CHANGE, events::RemoteControlAppChange)
QW_PAYLOAD(TRANSPORT_CONNECTION_STATUS, events::TransportConnectionStatus)
QW_PAYLOAD(TRANSPORT_CONNECTION_ERROR, events::TransportConnectionError)
QW_PAYLOAD(VSDK_ON_WAKEWORD, events::VsdkWakewordEvent)
QW_PAYLOAD(VSDK_ON_WAKEWORD_FAILED, events::VsdkWakewordFailedEvent)
QW_GENERIC_PAYLOAD(VSDK_ON_LOCAL_COMMAND, std::string)
QW_GENERIC_PAYLOAD(VSDK_ON_INTERMEDIATE_RESULT, std::string)
QW_GENERIC_PAYLOAD(VSDK_ON_MICROPHONE_LEVEL, float)
QW_GENERIC_PAYLOAD(VSDK_ON_WIND_DETECTOR_LEVEL, int32_t, float)
QW_PAYLOAD(VSDK_ON_THINKING, Event)
QW_GENERIC_PAYLOAD(VSDK_ON_INTENT, std::string)
QW_PAYLOAD(VSDK_ON_TIMEOUT, Event)
QW_GENERIC_PAYLOAD(VSDK_ON_ERROR, std::string)
QW_GENERIC_PAYLOAD(VSDK_ON_MUTE, bool)
QW_GENERIC_PAYLOAD(VSDK_NON_INTERAPP_START_VOICE_SESSION)
QW_GENERIC_PAYLOAD(VSDK_NON_INTERAPP_VOICE_DATA, std::vector<uint8_t>)
QW_GENERIC_PAYLOAD(VSDK_PUSH_TO_TALK, int)  // what started the session (VsdkReasonStart)
QW_GENERIC_PAYLOAD(VSDK_CANCEL_SESSION)
QW_GENERIC_PAYLOAD(VSDK_PUBLISH_FAKE_INTERMEDIATE, std::string)
QW_GENERIC_PAYLOAD(VSDK_PUBLISH_FAKE_INTENT, std::string)
QW_GENERIC_PAYLOAD(VSDK_ON_VELMORA_WAKEWORD_STATUS, bool)
QW_GENERIC_PAYLOAD(FRONTEND_ACTION, std::string)
QW_PAYLOAD(BT_DEVICE_PIN, events::BluetoothPin)
QW_PAYLOAD(BT_SERVICE_INFO, events::BluetoothServiceInfo)
QW_GENERIC_PAYLOAD(BT_ADD_SERVICE_UUID, std::string, int32_t)  // service UUID, PhoneType
QW_GENERIC_PAYLOAD(BT_SCAN_SERVICE_UUID, std::string)          // service UUID
QW_GENERIC_PAYLOAD(BT_DEVICE_INFO, std::string, std::string)  // MAC text, name
QW_GENERIC_PAYLOAD(BT_DEVICE_CONNECTED, std::string)          // MAC text
QW_GENERIC_PAYLOAD(BT_DEVICE_DISCONNECTED, std::string)       // MAC text
QW_PAYLOAD(BT_LOCAL_DEVICE_INFO, events::BluetoothLocalDeviceInfo)
QW_PAYLOAD(BT_CURRENT_DEVICE, events::BluetoothCurrentDeviceEvent)
QW_PAYLOAD(BT_PAIRING_FINISHED, events::BluetoothPairingFinished)
QW_GENERIC_PAYLOAD(BT_DEVICE_LIST, nlohmann::json)
QW_PAYLOAD(BT_INCOMING_CONNECTION, events::BluetoothIncomingConnection)
QW_GENERIC_PAYLOAD(RECONNECT_LAUNCH_APP, std::string)
QW_GENERIC_PAYLOAD(IAP2_CONNECTION_PROBE, bool)
QW_GENERIC_PAYLOAD(IAP2_APP_LAUNCH_FAILED, std::string)
QW_GENERIC_PAYLOAD(USER_LOGOUT)
QW_GENERIC_PAYLOAD(USER_LOGIN)
QW_PAYLOAD(OTA_UPDATE_AVAILABLE, events::OtaUpdateAvailable)
QW_GENERIC_PAYLOAD(OTA_CHECK_DONE)
QW_GENERIC_PAYLOAD(OTA_PHONE_DOWNLOAD_STATUS, bool)
QW_PAYLOAD(OTA_TRANSFER_IN_PROGRESS, events::OtaTransferInProgress)
QW_GENERIC_PAYLOAD(OTA_UPRGADE_IN_PROGRESS, uint32_t)
QW_GENERIC_PAYLOAD(OTA_INSTALLED)
QW_GENERIC_PAYLOAD(OTA_FAILED)
QW_GENERIC_PAYLOAD(OTA_REBOOT, int32_t)     // delay in ms
QW_GENERIC_PAYLOAD(OTA_POWER_OFF, int32_t)  // delay in ms
QW_GENERIC_PAYLOAD(SETUP_STATUS, std::string)
QW_GENERIC_PAYLOAD(PHONE_SIGNAL_STRENGTH, int32_t)
QW_PAYLOAD(PHONE_CALL_INFO, events::PhoneCallInfo)
QW_GENERIC_PAYLOAD(AMBIENT_LIGHT, uint32_t)
QW_GENERIC_PAYLOAD(SETTINGS_RESPONSE, std::string)
QW_PAYLOAD(VERSION_STATUS, events::VersionStatus)
QW_GENERIC_PAYLOAD(UI_CONNECTED)
QW_GENERIC_PAYLOAD(DEVICE_IDLE)
QW_GENERIC_PAYLOAD(DEVICE_ACTIVE)
QW_GENERIC_PAYLOAD(DEVICE_RESTRICTED_MODE, bool)
QW_GENERIC_PAYLOAD(DEVICE_GET_BG_ACTIVITY_STATE)
QW_GENERIC_PAYLOAD(DEVICE_PERMISSIONS, bool)
QW_PAYLOAD(DEVICE_DATETIME_UPDATED, events::DeviceDateTimeUpdated)
QW_GENERIC_PAYLOAD(CRASH_NOW)
QW_GENERIC_PAYLOAD(RCS_CONFIG_UPDATE, nlohmann::json)
QW_GENERIC_PAYLOAD(RCS_CONFIG_REQUEST)

#undef QW_PAYLOAD
#undef QW_GENERIC_PAYLOAD

namespace detail {
template <size_t... I>
constexpr bool isBareEventId(EventId id, std::index_sequence<I...>) {
  return ((static_cast<EventId>(I) == id && std::is_same_v<EventOf<static_cast<EventId>(I)>, Event>) || ...);
}
}  // namespace detail

// True for the ids that are published as a bare Event (no payload class at all).
constexpr bool isBareEventId(EventId id) {
  return detail::isBareEventId(id, std::make_index_sequence<kEventIdCount>{});
}

// The event as the payload type of Id, or nullptr when it carries another id.
template <EventId Id>
const EventOf<Id>* eventCast(const Event* event) {
  static_assert(!std::is_void_v<EventOf<Id>>, "nothing is published with this EventId");
  return event && event->id == Id ? static_cast<const EventOf<Id>*>(event) : nullptr;
}

}  // namespace velmora::quillwren
