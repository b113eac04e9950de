/*
 * Moves the device through its setup states by asking the phone and storing what it answers. An
 * update event makes checkSetupState send the stored state with the outcome, and the reply comes
 * back through onEvent and m_requests to onSetupStateReply. The phone can also set a state unasked
 * through a setup event. Both ways end in adoptState, which writes the setting before it
 * publishes, so the stored text is already current when the status goes out. Payloads without a
 * usable text change nothing.
 */
#include "setup/SetupManager.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {
namespace {
using nlohmann::json;

constexpr ComponentId kSelf = ComponentId::SETUP_MANAGER;
constexpr const char* kStateKey = "setup_state";
constexpr const char* kFinished = "finished";
constexpr const char* kStateProcedure = "com.velmora.quillwren.setup.get_state";
constexpr const char* kSetupEventTopic = "com.velmora.quillwren.setup.event";
// Sent as "ota" in the request; an update that is available is reported as "not_started".
constexpr const char* kOutcomeAvailable = "not_started";
constexpr const char* kOutcomeNotNeeded = "not_needed";
constexpr const char* kOutcomeInstalled = "complete";
constexpr const char* kOutcomeFailed = "failed";

// The text member `name` of a JSON object text; nothing for anything else.
std::optional<std::string> textMember(const std::string& text, const char* name) {
  json value;
  // parseJsonText returns an error on failure and nothing on success, so a set value here means
  // that the text was bad.
  if (parseJsonText(text, value) || !value.is_object()) return std::nullopt;
  auto member = value.find(name);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}
}  // namespace

SetupManager::SetupManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::StorageClient> settings)
    : IEventObserver(kSelf), m_broker(std::move(broker)), m_settings(std::move(settings)) {
  // Published but not written back, so a missing setting stays missing.
  publishState(storedState());
}

SetupManager::~SetupManager() = default;

std::string SetupManager::storedState() const { return m_settings->getString(kStateKey).value_or(""); }

void SetupManager::publishState(const std::string& state) {
  m_broker->publishEvent(EventOf<EventId::SETUP_STATUS>(kSelf, state));
}

void SetupManager::adoptState(const std::string& state) {
  LOGI("Setup next state: %s", state.c_str());
  m_settings->setString(kStateKey, state, true, std::chrono::system_clock::now());
  publishState(state);
}

void SetupManager::checkSetupState(const std::string& updateOutcome) {
  const std::string current = storedState();
  if (current == kFinished) {
    LOGI("Setup flow finished");
    return;
  }
  if (++m_requestCounter == 0) ++m_requestCounter;  // 0 means that no answer is awaited
  const uint32_t id = m_requestCounter;
  IRequestCompletion::Request request;
  request.id = id;
  // The text holds the state read above; a state adopted while the request is out does not change
  // it.
  request.request = [this, id, text = toCompactText(json{{"current", current}, {"ota", updateOutcome}})] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kStateProcedure, text, id));
  };
  request.response = [this](const IRequestCompletion::Response& payload) { onSetupStateReply(payload); };
  // Nothing is retried here: the next update event asks again.
  request.error = [](const std::string& text) { LOGE("Failed to set setup state: %s", text.c_str()); };
  m_requests.add(std::move(request));
}

void SetupManager::onSetupStateReply(const CallResult& payload) {
  // Adopted even when the flow finished while the request was out: the phone decides.
  const auto* text = std::get_if<std::string>(&payload);
  if (!text) return;
  if (auto state = textMember(*text, "state")) adoptState(*state);
}

void SetupManager::onSetupEvent(const std::string& payload) {
  // Unlike a reply, an event is refused once the flow is finished, whatever its payload holds.
  if (storedState() == kFinished) {
    LOGI("Setup flow finished, ignoring event");
    return;
  }
  if (auto state = textMember(payload, "event")) adoptState(*state);
}

void SetupManager::onEvent(const Event* event) {
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto& update = *eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      if (update.topic == kSetupEventTopic) onSetupEvent(update.payload);
      break;
    }
    case EventId::OTA_UPDATE_AVAILABLE:
      // Never reset, so for the rest of this object's life OTA_CHECK_DONE reports nothing. A check
      // that finds an update thus gives "not_started" alone, without a "not_needed" after it.
      m_updateAvailable = true;
      checkSetupState(kOutcomeAvailable);
      break;
    case EventId::OTA_CHECK_DONE:
      if (!m_updateAvailable) checkSetupState(kOutcomeNotNeeded);
      break;
    case EventId::OTA_INSTALLED:
      checkSetupState(kOutcomeInstalled);
      break;
    case EventId::OTA_FAILED:
      checkSetupState(kOutcomeFailed);
      break;
    default:
      break;
  }
}

}  // namespace velmora::quillwren
