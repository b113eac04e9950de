/*
 * Holds the current configuration in m_config and fetches fresh copies from the phone through the
 * event broker. Session states, the front end, other components and the refresh timer all lead to
 * requestConfigUpdate, which numbers a call and hands it to m_requests. The answer returns through
 * onEvent and m_requests to onConfigReceived, where a usable reply replaces m_config, is stored
 * and then published, while an unusable one changes nothing. Serial number, versions and phone
 * address come in events of their own, so a request or stored copy uses the values known at that
 * moment.
 */
#include "rcs/RemoteConfigManager.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "frontend/FrontEndEvent.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {
namespace {
using nlohmann::json;

constexpr ComponentId kSelf = ComponentId::RCS;
constexpr const char* kConfigKey = "rcs";
constexpr const char* kDeviceConfigPrefix = "rcs_devices/";
constexpr const char* kConfigProcedure = "com.velmora.quillwren.remote_configuration";
constexpr const char* kSessionStateTopic = "com.velmora.session_state";
constexpr const char* kNoConnection = "none";

std::chrono::system_clock::time_point wallClockPoint(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}
}  // namespace

json RemoteConfigManager::defaultConfig() {
  return json{{"developer_menu_enabled", false},
              {"local_command_stop_enabled", false},
              {"ota_inactivity_timeout", 25},
              {"upload_wakeword", false}};
}

RemoteConfigManager::RemoteConfigManager(std::shared_ptr<IEventBroker> broker,
                                         std::shared_ptr<storage::StorageClient> settings, Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_settings(std::move(settings)),
      m_clock(seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()) {
  std::optional<std::string> stored = m_settings->getString(kConfigKey);
  std::optional<std::string> error;
  if (stored) {
    LOGI("Config loaded %.200s", stored->c_str());
    error = parseJsonText(*stored, m_config);
  } else {
    error = "no stored configuration";
  }
  if (error) {
    LOGW("Failed to parse stored RCS config %s", error->c_str());
    // Overwrites m_config whole, so nothing depends on what a failed parse left there. The
    // defaults go to memory and to the broker, not to the settings.
    m_config = defaultConfig();
  }
  publishConfig();
}

RemoteConfigManager::~RemoteConfigManager() = default;

void RemoteConfigManager::publishConfig() {
  m_broker->publishEvent(EventOf<EventId::RCS_CONFIG_UPDATE>(kSelf, m_config));
}

void RemoteConfigManager::requestConfigUpdate(bool force) {
  const int64_t nowNs = m_clock->realtimeMs() * 1000000;
  // Strictly less than: exactly 3600000 ms after the last request the difference is 3600000000000
  // ns and the refresh goes out, which lets a timer of the same length pass. m_lastRequestNs
  // starts at 0, so with a clock at 1700000000000 ms the first unforced request passes too.
  if (!force && nowNs - m_lastRequestNs < kDebounceNs) {
    if (m_debounced.add())
      LOGI("Debouncing RCS config refresh, %llu so far", static_cast<unsigned long long>(m_debounced.count()));
    return;
  }
  // Taken when the request is sent, not when it is answered, so a failed request also holds off
  // unforced ones for an hour.
  m_lastRequestNs = nowNs;
  // Armed past the debounce check: a request that is sent schedules the next refresh, a debounced
  // one schedules none.
  m_refreshTimer = m_timers->start(kRefreshPeriodMs, [this] { requestConfigUpdate(false); });

  if (++m_requestCounter == 0) ++m_requestCounter;  // 0 means that no answer is awaited
  const uint32_t id = m_requestCounter;
  const json arguments{
      {"client_info", {{"serial", m_serialNumber}, {"version_software", m_appVersion}, {"version_os", m_osVersion}}}};
  IRequestCompletion::Request request;
  request.id = id;
  // The text is built here and kept by value, so a later VERSION_STATUS does not alter this
  // request.
  request.request = [this, id, text = toCompactText(arguments)] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kConfigProcedure, text, id));
  };
  request.response = [this](const IRequestCompletion::Response& payload) { onConfigReceived(payload); };
  request.error = [this](const std::string& text) {
    if (m_failedRequests.add())
      LOGW("Failed to obtain RCS config: %.200s, %llu so far", text.c_str(),
           static_cast<unsigned long long>(m_failedRequests.count()));
  };
  m_requests.add(std::move(request));
}

void RemoteConfigManager::onConfigReceived(const CallResult& payload) {
  const auto* text = std::get_if<std::string>(&payload);
  if (!text) {
    LOGE("Unexpected payload type, was expecting string");
    return;
  }
  if (m_received.add())
    LOGI("RCS config received %.200s, %llu so far", text->c_str(), static_cast<unsigned long long>(m_received.count()));
  json reply;
  if (auto error = parseJsonText(*text, reply)) {
    LOGE("Failed to parse received RCS config %s", error->c_str());
    return;
  }
  if (!reply.is_object()) {
    LOGE("Failed to parse received RCS config %s", "reply is not an object");
    return;
  }
  // "result" wins when both members are present. The value chosen may be of any JSON type, as no
  // check follows.
  auto selected = reply.find("result");
  if (selected == reply.end()) selected = reply.find("data");
  if (selected == reply.end()) {
    LOGE("Failed to parse received RCS config %s", "reply has neither \"result\" nor \"data\"");
    return;
  }
  m_config = *selected;
  const std::string compact = toCompactText(m_config);
  const auto now = wallClockPoint(m_clock->realtimeMs());
  m_settings->setString(kConfigKey, compact, true, now);
  // Filed under the phone connected when the reply arrives; after a disconnect m_phoneId is empty
  // and just the shared copy is written.
  if (!m_phoneId.empty()) m_settings->setString(kDeviceConfigPrefix + m_phoneId, compact, true, now);
  publishConfig();
}

json RemoteConfigManager::getConfig(const std::string& deviceId) {
  // An empty id would otherwise look up the bare prefix "rcs_devices/" as a key.
  if (!deviceId.empty()) {
    if (std::optional<json> stored = m_settings->getJson(kDeviceConfigPrefix + deviceId)) return *stored;
  }
  return m_config;
}

void RemoteConfigManager::onSessionState(const std::string& payload) {
  json state;
  if (auto error = parseJsonText(payload, state)) {
    LOGE("Failed to parse session state update: %s", error->c_str());
    return;
  }
  if (!state.is_object()) {
    LOGE("Failed to parse session state update: %s", "not an object");
    return;
  }
  std::string connectionType = kNoConnection;
  if (auto type = state.find("connection_type"); type != state.end() && type->is_string())
    connectionType = type->get<std::string>();
  bool loggedIn = false;
  // A wrong type returns before m_loggedIn is touched; a missing member counts as logged out.
  if (auto member = state.find("is_logged_in"); member != state.end()) {
    if (!member->is_boolean()) {
      LOGE("Failed to parse session state update: %s", "\"is_logged_in\" is not a boolean");
      return;
    }
    loggedIn = member->get<bool>();
  }
  const bool previous = m_loggedIn;
  m_loggedIn = loggedIn;
  // Only the change from logged out to logged in forces the request. Without a connection the
  // login is still recorded, so none/true followed by tcp/true is no new login and may be
  // debounced.
  if (connectionType != kNoConnection) requestConfigUpdate(loggedIn && !previous);
}

void RemoteConfigManager::onEvent(const Event* event) {
  // Comes first because results and errors of this component's own calls belong to m_requests, not
  // to the switch.
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto& update = *eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      if (update.topic == kSessionStateTopic) onSessionState(update.payload);
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS: {
      const auto& status = *eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event);
      if (status.connected) {
        m_phoneId = status.mac;
      } else {
        m_phoneId.clear();
        // Makes the next logged-in session state count as a new login, which gets past the
        // debounce.
        m_loggedIn = false;
      }
      break;
    }
    case EventId::FRONTEND_ACTION: {
      using namespace FrontEndEvent;
      const ParsedAction parsed = parseEvent(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      if (parsed == ParsedAction{ACTION_RCS_REQUEST, CATEGORY_ACTION}) requestConfigUpdate(true);
      break;
    }
    case EventId::VERSION_STATUS: {
      const auto& version = *eventCast<EventId::VERSION_STATUS>(event);
      m_serialNumber = version.serialNumber;
      m_appVersion = version.appVersion;
      m_osVersion = version.osVersion;
      break;
    }
    case EventId::RCS_CONFIG_REQUEST:
      requestConfigUpdate(true);
      break;
    default:
      break;
  }
}

}  // namespace velmora::quillwren
