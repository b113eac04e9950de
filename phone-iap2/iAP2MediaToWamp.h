#pragma once
// What another app plays on the iPhone, seen through the iAP2 now-playing updates, turned
// into the phone app's own player documents; and whether the phone app counts as the app in
// front. Also the other-app telemetry (active media service, time played) and the detection
// of a track that starts by itself at every connection ("recurring" initial media).
// Event-loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Event.h"
#include "common/SystemClock.h"

namespace velmora::quillwren {

class IEventBroker;
class IMediaTelemetry;
namespace storage {
class StorageClient;
}

class iAP2MediaToWamp {
 public:
  using EventCallback = std::function<void(const std::string& topic, const std::string& payload)>;
  using ResultCallback = std::function<void(const CallResult& result, uint32_t requestId, ComponentId caller)>;

  static constexpr const char* kPlayerStateTopic = "com.velmora.quillwren.player_state";
  static constexpr const char* kPlayQueueTopic = "com.velmora.play_queue";
  static constexpr const char* kCurrentContextTopic = "com.velmora.current_context";
  static constexpr int kRecurringCount = 3;
  // The phone app's two bundle ids (the store build and the internal one).
  static constexpr const char* kVelmoraBundles[2] = {"com.velmora.client", "com.velmora.client.internal"};

  iAP2MediaToWamp(std::shared_ptr<IEventBroker> broker, ComponentId source, std::shared_ptr<IMediaTelemetry> telemetry,
                  std::shared_ptr<storage::StorageClient> settings, std::shared_ptr<ISystemClock> clock);

  static bool isVelmoraBundle(const std::string& bundle);
  bool isVelmoraAppActive() const;

  void setPaused(bool paused);
  void publishAppChange();
  void setAppBundle(const std::string& bundle);
  void updateEndsong(uint32_t positionMs);
  void updateInitialMediaTrack();
  void buildPlayerState();
  void setImage(std::vector<uint8_t> bytes);
  void clear();

  // The now-playing attributes, one call each; the handler calls buildPlayerState once after
  // an update that held a counted attribute.
  void setPersistentId(uint64_t id) { m_persistentId = id; }
  void setTitle(const std::string& title);
  void setDurationMs(uint32_t durationMs) { m_durationMs = durationMs; }
  void setAlbumTitle(const std::string& album);
  void setArtist(const std::string& artist);
  void setShuffleMode(uint8_t mode);
  void setRepeatMode(int32_t mode);
  void setAppName(const std::string& name) { m_appName = name; }

  // A fake-image call of the phone app's wrapper, answered with the next artwork.
  void addImageRequest(uint32_t requestId, ComponentId caller) { m_pendingImageRequests[requestId] = caller; }
  void setEventCallback(EventCallback callback) { m_eventCallback = std::move(callback); }
  void setResultCallback(ResultCallback callback) { m_resultCallback = std::move(callback); }
  void setPhoneMac(const std::string& mac) { m_phoneMac = mac; }
  void setReturnRequested(bool requested) { m_returnRequested = requested; }

  // The three documents as compact JSON text (player state, play queue, context).
  struct Documents {
    std::string playerState;
    std::string playQueue;
    std::string context;
  };
  Documents documents() const;

  const std::string& appBundle() const { return m_appBundle; }
  const std::string& playSessionId() const { return m_playSessionId; }
  const std::vector<uint8_t>& artwork() const { return m_artwork; }
  int64_t timePlayedMs() const { return m_timePlayedMs; }
  bool recurring() const { return m_recurring; }
  bool paused() const { return m_paused; }
  uint32_t pauseCounter() const { return m_pauseCounter; }
  size_t pendingImageRequests() const { return m_pendingImageRequests.size(); }

 private:
  void endOfSong();
  void publishAppChangeEvent(bool isVelmora);

  std::shared_ptr<IEventBroker> m_broker;
  ComponentId m_source;
  std::shared_ptr<IMediaTelemetry> m_logManager;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<ISystemClock> m_clock;
  EventCallback m_eventCallback;
  ResultCallback m_resultCallback;
  std::string m_appName;
  std::string m_appBundle;
  std::string m_initialAppBundle;
  std::string m_title;
  uint64_t m_persistentId = 0;
  bool m_paused = false;
  uint32_t m_pauseCounter = 0;
  int32_t m_repeatMode = 0;
  uint8_t m_shuffleMode = 0;
  uint32_t m_elapsedMs = 0;
  bool m_elapsedValid = false;
  std::string m_albumTitle;
  std::string m_artist;
  uint32_t m_durationMs = 0;
  std::map<uint32_t, ComponentId> m_pendingImageRequests;
  std::vector<uint8_t> m_artwork;
  int32_t m_imageCount = 0;
  std::string m_phoneMac;
  bool m_velmoraHasBeenActive = false;
  bool m_returnRequested = false;
  bool m_initialTrackRecorded = false;
  bool m_recurring = false;
  std::string m_playSessionId;
  int64_t m_timePlayedMs = 0;
  int64_t m_lastPositionMs = 0;
  std::chrono::steady_clock::time_point m_lastPositionTime;  // monotonic: the wall clock may be set
  std::string m_endsongApp;
  std::string m_endsongSessionId;
};

}  // namespace velmora::quillwren
