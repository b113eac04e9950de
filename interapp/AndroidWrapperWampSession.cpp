#include "interapp/AndroidWrapperWampSession.h"

#include <optional>
#include <stdexcept>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/Uuid.h"
#include "interapp/ImageCacheManager.h"

namespace velmora::quillwren::wamp {
namespace {

using nlohmann::json;

// The non-null member `name` of an object; nullptr otherwise.
const json* nonNullMember(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto member = value.find(name);
  return member == value.end() || member->is_null() ? nullptr : &*member;
}

// The JSON text form of a binary value ({"bytes": [...], "subtype": ...}) back to bytes.
// Anything but an array of numbers 0..255 is refused like the library's own type errors.
std::vector<uint8_t> bytesOf(const json& array) {
  if (!array.is_array()) throw std::invalid_argument("image \"bytes\" is not an array");
  std::vector<uint8_t> bytes;
  bytes.reserve(array.size());
  for (const json& element : array) {
    if (!element.is_number_unsigned() || element.get<uint64_t>() > 255)
      throw std::invalid_argument("image \"bytes\" holds a value that is not a byte");
    bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
  }
  return bytes;
}

// The "id" of an image call's arguments ("" when there is none or the arguments are no
// object); nothing when the id is not text.
std::optional<std::string> imageIdOf(const std::string& arguments) {
  json value;
  parseJsonText(arguments, value);  // a syntax error leaves a null value
  if (!value.is_object()) return std::string();
  auto member = value.find("id");
  if (member == value.end()) return std::string();
  if (!member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The phone app names a missing picture with an id holding "none": there is nothing to ask.
bool namesNoPicture(const std::string& id) { return id.find("none") != std::string::npos; }

}  // namespace

AndroidWrapperWampSession::AndroidWrapperWampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
                                                     std::shared_ptr<ITransportFactory> transportFactory,
                                                     bool subscribeDefaultTopics, std::shared_ptr<IEventBroker> broker,
                                                     std::shared_ptr<IMediaTelemetry> logManager, bool logOtherMedia,
                                                     std::shared_ptr<ISystemClock> clock)
    : WampSession(delegate, std::move(deviceIdentifier), std::move(transportFactory), subscribeDefaultTopics),
      m_broker(std::move(broker)),
      m_logManager(std::move(logManager)),
      m_logOtherMedia(logOtherMedia),
      m_clock(std::move(clock)),
      m_lastUpdate(m_clock->monotonicNow()) {}

// No telemetry on the way out: the next session starts its own records.
AndroidWrapperWampSession::~AndroidWrapperWampSession() = default;

void AndroidWrapperWampSession::subscribe(const std::string& topic) {
  if (topic == kGenericPlayerState && m_appVersion > kAliasFromVersion) {
    WampSession::subscribe(kDevicePlayerState);
    return;
  }
  WampSession::subscribe(topic);
}

void AndroidWrapperWampSession::subscribeTopics(const std::vector<std::string>& topics) {
  for (const auto& topic : topics) subscribe(topic);
}

void AndroidWrapperWampSession::onSubscribed(const std::string& topic, const WampMessageVariant& reply) {
  const auto* subscribed = messageAs<WampSubscribed>(reply);
  if (topic == kDevicePlayerState && subscribed && subscribed->subscriptionId == 0 &&
      m_appVersion > kGenericFallbackFromVersion) {
    // The phone did not really subscribe the device-specific topic: take the generic one
    // as well (the session's own subscribe, so that it is not substituted again).
    WampSession::subscribe(kGenericPlayerState);
  }
  WampSession::onSubscribed(topic, reply);
}

void AndroidWrapperWampSession::onConnected() {
  const auto now = m_clock->monotonicNow();
  m_timePlayedMs = 0;
  m_lastUpdate = now;
  m_trackAppId.clear();
  m_trackSessionId.clear();
  m_playing = false;
  WampSession::onConnected();
}

bool AndroidWrapperWampSession::sendsCall(const std::string& procedure, const std::string& arguments) const {
  if (!ImageCacheManager::isImageProcedure(procedure)) return true;
  std::optional<std::string> id = imageIdOf(arguments);
  return id && !namesNoPicture(*id);
}

void AndroidWrapperWampSession::call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
                                     ComponentId caller) {
  if (ImageCacheManager::isImageProcedure(procedure)) {
    std::optional<std::string> id = imageIdOf(arguments);
    if (!id) {
      LOGE("AndroidWrapperWampSession: %s with an image id that is not text, dropped", procedure.c_str());
      return;
    }
    if (namesNoPicture(*id)) {
      LOGD("AndroidWrapperWampSession: no picture for %.200s, nothing to ask", id->c_str());
      return;
    }
    if (id->find("fake") != std::string::npos && !m_imageBytes.empty()) {
      // Every made-up id names the latest picture, whatever its number.
      m_delegate->onWampResult(requestId, caller, WampPayload(m_imageBytes));
      return;
    }
  }
  WampSession::call(procedure, arguments, requestId, caller);
}

void AndroidWrapperWampSession::onWampEvent(const std::string& topic, const std::string& payload) {
  if (topic != kDevicePlayerState) {
    WampSession::onWampEvent(topic, payload);
    return;
  }
  json state;
  parseJsonText(payload, state);  // a syntax error leaves a null value: not an object
  std::string forwarded = payload;
  if (const json* application = nonNullMember(state, "currently_active_application")) {
    const json applicationCopy = *application;  // replacePicture changes the state
    if (replacePicture(state)) forwarded = toCompactText(state);
    onApplication(applicationCopy);
  } else {
    assumePhoneApp();
  }
  const auto now = m_clock->monotonicNow();
  addTimePlayed(now);
  // Throws the library's type error when the state is not an object.
  json track = state.value("track", json::object());
  onTrack(track, now);
  m_playing = !state.value("is_paused", true);
  m_currentTrack = std::move(track);
  m_lastUpdate = now;
  WampSession::onWampEvent(topic, forwarded);
}

bool AndroidWrapperWampSession::replacePicture(json& state) {
  const json* track = nonNullMember(state, "track");
  const json* image = track ? nonNullMember(*track, "image_bytes") : nullptr;
  const json* bytesMember = image ? nonNullMember(*image, "bytes") : nullptr;
  if (!bytesMember) return false;
  std::vector<uint8_t> bytes = bytesOf(*bytesMember);
  if (bytes != m_imageBytes) {
    m_imageBytes = std::move(bytes);
    ++m_imageCount;
  }
  // "image_bytes" stays; the user interface asks for the picture by this id.
  state["track"]["image_id"] = kFakeImagePrefix + std::to_string(m_imageCount);
  return true;
}

void AndroidWrapperWampSession::onApplication(const json& application) {
  if (!application.is_object()) return;
  auto id = application.find("id");
  if (id == application.end() || *id == json(m_currentAppId)) return;
  switchApplication(id->get<std::string>(), false);  // an id that is not text throws
}

void AndroidWrapperWampSession::assumePhoneApp() {
  if (m_currentAppId == kPhoneAppId) return;
  switchApplication(kPhoneAppId, true);
}

void AndroidWrapperWampSession::switchApplication(const std::string& appId, bool isPhoneApp) {
  m_broker->publishEvent(events::RemoteControlAppChange(ComponentId::ANDROID_REMOTE_CONTROL_MANAGER, appId, isPhoneApp));
  if (m_logOtherMedia && !m_currentAppId.empty())
    m_logManager->LogActiveMediaServiceEnd(m_currentAppId, m_playSessionId, m_currentAppId == m_firstAppId);
  m_currentAppId = appId;
  if (m_firstAppId.empty()) m_firstAppId = appId;
  m_playSessionId = generateUuid();
  if (m_logOtherMedia && !m_currentAppId.empty())
    m_logManager->LogActiveMediaServiceStart(m_currentAppId, m_playSessionId, m_currentAppId == m_firstAppId);
}

void AndroidWrapperWampSession::addTimePlayed(std::chrono::steady_clock::time_point now) {
  if (!m_playing) return;
  const int64_t added = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastUpdate).count();
  m_timePlayedMs += added;
  LOGV("Updating time played, adding %lld, new playback time is now %lld", static_cast<long long>(added),
       static_cast<long long>(m_timePlayedMs));
}

void AndroidWrapperWampSession::onTrack(const json& track, std::chrono::steady_clock::time_point now) {
  if (track == m_currentTrack) return;
  if (!m_trackSessionId.empty() && m_trackAppId != kPhoneAppId && m_timePlayedMs > kMinLoggedPlayMs &&
      m_logOtherMedia) {
    LOGV("Logging other media endsong for %s, time played: %lld", m_trackAppId.c_str(),
         static_cast<long long>(m_timePlayedMs));
    m_logManager->LogMediaEndSong(m_trackAppId, m_trackSessionId, m_timePlayedMs);
  } else {
    LOGV("Not logging other media for app %s. Playback time: %lld", m_trackAppId.c_str(),
         static_cast<long long>(m_timePlayedMs));
  }
  m_timePlayedMs = 0;
  m_lastUpdate = now;
  m_playing = false;
  m_trackAppId = m_currentAppId;
  m_trackSessionId = m_playSessionId;
}

}  // namespace velmora::quillwren::wamp
