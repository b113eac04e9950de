#pragma once
// The WAMP session for Android phones and TCP phones: the standard client plus
//  - the player-state topic alias: app versions above 8.7.21 publish the device-specific
//    "com.velmora.quillwren.player_state" in place of the generic "com.velmora.player_state";
//  - from every device-specific player state, which app plays on the phone
//    (REMOTE_CONTROL_APP_CHANGE) and telemetry about playback by other apps;
//  - cover art sent inside the player state as bytes: kept here, named by a made-up image
//    id in the forwarded state, and answered from here when that id is asked for.
// Loop thread only, like the session it extends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/IEventBroker.h"
#include "interapp/MediaTelemetry.h"
#include "common/SystemClock.h"
#include "interapp/WampSession.h"

namespace velmora::quillwren::wamp {

class AndroidWrapperWampSession final : public WampSession {
 public:
  static constexpr const char* kGenericPlayerState = "com.velmora.player_state";
  static constexpr const char* kDevicePlayerState = "com.velmora.quillwren.player_state";
  static constexpr const char* kFakeImagePrefix = "velmora:image:fake:";
  static constexpr const char* kPhoneAppId = "com.velmora.music";
  // Above this app version the device-specific topic replaces the generic one.
  static constexpr int32_t kAliasFromVersion = 8007021;
  // Above this one a device-specific subscription confirmed with id 0 also needs the
  // generic topic.
  static constexpr int32_t kGenericFallbackFromVersion = 8007011;
  // A track of another app counts as played (end-of-song record) beyond this.
  static constexpr int64_t kMinLoggedPlayMs = 5000;

  // logOtherMedia: the remote-configuration flag "non_velmora_playback_android".
  AndroidWrapperWampSession(IWampSessionDelegate* delegate, std::string deviceIdentifier,
                            std::shared_ptr<ITransportFactory> transportFactory, bool subscribeDefaultTopics,
                            std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> logManager,
                            bool logOtherMedia, std::shared_ptr<ISystemClock> clock);
  ~AndroidWrapperWampSession() override;

  void subscribe(const std::string& topic) override;
  void subscribeTopics(const std::vector<std::string>& topics) override;
  // Image calls: an id containing "none" is neither sent nor answered; a "fake" id is
  // answered at once with the last picture, when there is one.
  void call(const std::string& procedure, const std::string& arguments, uint32_t requestId,
            ComponentId caller) override;
  // False for the image calls that call() drops.
  bool sendsCall(const std::string& procedure, const std::string& arguments) const override;
  void onConnected() override;
  void onSubscribed(const std::string& topic, const WampMessageVariant& reply) override;
  // A device-specific player state that is not a JSON object ends, after the app change,
  // in the JSON library's type error; the session logs it and drops the frame.
  void onWampEvent(const std::string& topic, const std::string& payload) override;

  int32_t imageCount() const { return m_imageCount; }
  const std::string& currentAppId() const { return m_currentAppId; }

 private:
  // Steps of a device-specific player state, in order.
  bool replacePicture(nlohmann::json& state);
  void onApplication(const nlohmann::json& application);
  void assumePhoneApp();
  void switchApplication(const std::string& appId, bool isPhoneApp);
  void addTimePlayed(std::chrono::steady_clock::time_point now);
  void onTrack(const nlohmann::json& track, std::chrono::steady_clock::time_point now);

  std::vector<uint8_t> m_imageBytes;
  int32_t m_imageCount = 0;
  std::string m_currentAppId;
  std::string m_firstAppId;
  std::string m_playSessionId;
  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IMediaTelemetry> m_logManager;
  const bool m_logOtherMedia;
  std::shared_ptr<ISystemClock> m_clock;
  int64_t m_timePlayedMs = 0;
  // Monotonic: the wall clock is set from the phone while tracks play.
  std::chrono::steady_clock::time_point m_lastUpdate;
  std::string m_trackAppId;
  std::string m_trackSessionId;
  bool m_playing = false;
  nlohmann::json m_currentTrack;
};

}  // namespace velmora::quillwren::wamp
