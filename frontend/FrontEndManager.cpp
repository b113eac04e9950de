#include "frontend/FrontEndManager.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "frontend-socket/BrowserLauncher.h"
#include "frontend-socket/WebSocketPPBridgeImpl.h"
#include "frontend/FrontEndEvent.h"
#include "frontend/FrontEndMessages.h"

namespace velmora::quillwren {
namespace {

using json = nlohmann::json;

constexpr ComponentId kSelf = ComponentId::FRONTEND_MANAGER;

// The player-state topics, the device-specific one first: a relaunch shows the first cached.
constexpr const char* kPlayerStateTopics[] = {"com.velmora.quillwren.player_state", "com.velmora.player_state"};

// A parser's error quotes the text it read, which may be most of a megabyte.
void logActionError(const char* error) {
  LOGE("FrontEndManager::onFrontendEvent: Error parsing FE action %.200s", error);
}

bool isOwnAnswer(const Event& event) {
  if (const auto* result = eventCast<EventId::REMOTE_CONTROL_CALL_RESULT>(&event)) return result->get<2>() == kSelf;
  if (const auto* error = eventCast<EventId::REMOTE_CONTROL_CALL_ERROR>(&event)) return error->get<2>() == kSelf;
  return true;
}

}  // namespace

FrontEndManager::FrontEndManager(std::shared_ptr<IEventBroker> broker, const std::string& browserCmd)
    : FrontEndManager(std::move(broker), browserCmd, [](MessageCallback onMessage, OpenCallback onOpen) {
        return std::make_unique<WebSocketPPBridgeImpl>(std::move(onMessage), std::move(onOpen));
      }) {}

FrontEndManager::FrontEndManager(std::shared_ptr<IEventBroker> broker, const std::string& browserCmd,
                                 const BridgeFactory& makeBridge)
    : IEventObserver(kSelf), m_broker(std::move(broker)) {
  // The bridge is owned by this manager and calls back only on the loop thread while it lives.
  m_bridge = makeBridge([this](const std::string& text) { onFrontendEvent(text); }, [this] { onUiConnected(); });
  // The browser comes once the server listens: its page connects right away, and a daemon
  // that cannot listen starts no browser.
  launchBrowser(browserCmd);
}

FrontEndManager::~FrontEndManager() = default;

void FrontEndManager::onEvent(const Event* event) {
  try {
    handleEvent(*event);
  } catch (const std::exception& e) {
    LOGE("%s", e.what());
  }
}

void FrontEndManager::handleEvent(const Event& event) {
  switch (event.id) {
    case EventId::USER_LOGOUT:
      LOGD("Clearing FE state update cache");
      m_stateUpdateCache.clear();
      return;
    case EventId::DEVICE_RESTRICTED_MODE:
      m_restrictedMode = eventCast<EventId::DEVICE_RESTRICTED_MODE>(&event)->get<0>();
      return;
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS:
      onConnectionStatus(event);
      break;
    case EventId::TRANSPORT_CONNECTION_STATUS:
      if (!eventCast<EventId::TRANSPORT_CONNECTION_STATUS>(&event)->connected) m_relaunchPending = false;
      break;
    default:
      if (!isOwnAnswer(event)) return;
      break;
  }
  std::optional<UiMessage> message = uiMessageFor(event);
  if (!message) return;
  if (message->cached)
    cacheStateUpdate(message->message);
  else
    send(message->message);
}

void FrontEndManager::onConnectionStatus(const Event& event) {
  const auto& status = *eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(&event);
  m_relaunchPending = status.connected ? false : status.relaunch;
  LOGD("REMOTE_CONTROL_CONNECTION_STATUS status %d relaunch %d", status.connected ? 1 : 0,
       !status.connected && status.relaunch ? 1 : 0);
  if (m_relaunchPending) sendPausedPlayerState();
}

// While the phone app is relaunched, the page shows the last player state as paused. A cached
// state that cannot be marked is logged and skipped; the connection status still follows.
void FrontEndManager::sendPausedPlayerState() {
  for (const char* topic : kPlayerStateTopics) {
    auto cached = m_stateUpdateCache.find(topic);
    if (cached == m_stateUpdateCache.end()) continue;
    json state;
    if (auto error = parseJsonText(cached->second, state)) {
      LOGE("Cached %s does not parse: %s", topic, error->c_str());
      return;
    }
    auto payload = state.is_object() ? state.find("payload") : state.end();
    if (payload == state.end() || !payload->is_object()) {
      LOGE("Cached %s has no payload object, no paused state sent", topic);
      return;
    }
    (*payload)["is_paused"] = 1;
    (*payload)["is_paused_bool"] = true;
    (*payload)["playback_speed"] = 0.0;
    std::string text = toCompactText(state);
    LOGD("sending faked pause state to JS: \"%.200s\"", text.c_str());
    m_bridge->send(text);
    return;
  }
}

void FrontEndManager::cacheStateUpdate(const json& message) {
  if (!message.is_object()) throw std::invalid_argument("a state message must be a JSON object");
  std::string type = message.value("type", std::string());
  std::string text = toCompactText(message);
  if (m_bridge->send(text)) {
    m_stateUpdateCache[type] = std::move(text);
  } else if (m_stateUpdateCache.erase(type) != 0) {
    // A state no page can take is not replayed to later pages, nor the one it replaced.
    LOGW("Cached %s dropped: its newer state was refused", type.c_str());
  }
}

void FrontEndManager::send(const json& message) { m_bridge->send(toCompactText(message)); }

void FrontEndManager::onUiConnected() {
  // Every send goes to every open connection, so the pages open already see the replay too.
  for (const auto& [type, text] : m_stateUpdateCache) {
    try {
      m_bridge->send(text);
    } catch (const std::exception& e) {
      LOGE("Replay of %s failed: %s", type.c_str(), e.what());
    }
  }
  m_broker->publishEvent(EventOf<EventId::UI_CONNECTED>(kSelf));
}

void FrontEndManager::onFrontendEvent(const std::string& text) {
  LOGD("action msg from JSBridge %.200s", text.c_str());
  json value;
  try {
    if (auto error = parseJsonText(text, value)) {
      logActionError(error->c_str());
      return;
    }
    if (value.is_object()) {
      auto msgId = value.find("msgId");
      if (msgId != value.end() && msgId->is_number()) {
        onCall(value);
        return;
      }
    }
  } catch (const std::exception& e) {
    logActionError(e.what());
    return;
  }
  // The components that read actions get it within this publish (on the loop thread the
  // broker delivers at once) and decode this parse rather than parse the text again.
  FrontEndEvent::SharedParse shared(text, value);
  m_broker->publishEvent(EventOf<EventId::FRONTEND_ACTION>(kSelf, text));
}

// Member types are checked as they are read: a wrong type throws and the caller logs it.
void FrontEndManager::onCall(const json& call) {
  if (m_relaunchPending && call.contains("userAction") && call.at("userAction").get<bool>()) {
    LOGD("FE userAction, will relaunch");
    m_broker->publishEvent(EventOf<EventId::RECONNECT_LAUNCH_APP>(kSelf, std::string()));
    return;
  }
  if (m_restrictedMode && !call.at("critical").get<bool>()) {
    LOGD("Discarding Frontend action in Restricted Mode");
    json refusal = json::object();
    refusal["type"] = "call_error";
    refusal["payload"] = kRestrictedModeRefusal;
    refusal["msgId"] = call.at("msgId");
    send(refusal);
    return;
  }
  const std::string& method = call.at("method").get_ref<const std::string&>();
  auto args = call.find("args");
  std::string arguments = args == call.end() ? "null" : toCompactText(*args);
  m_broker->publishEvent(
      EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, method, std::move(arguments), requestIdFromMsgId(call.at("msgId"))));
}

}  // namespace velmora::quillwren
