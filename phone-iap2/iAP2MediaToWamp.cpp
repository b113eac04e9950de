/*
 * Gathers the now-playing values of the app the iPhone plays and puts them to three uses: player
 * documents, the question of whether Velmora counts as the active app, and telemetry on other
 * apps. Setters store a value and may trigger more: a title closes the running play time, a bundle
 * opens a play session, and a pause, shuffle or repeat update settles a requested return.
 * buildPlayerState sends the documents, but only while isVelmoraAppActive answers false.
 * updateEndsong supplies both the elapsed position and the play time, so the initial-track check
 * cannot pass before its first call.
 */
#include "phone-iap2/iAP2MediaToWamp.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/IEventBroker.h"
#include "common/Log.h"
#include "common/Md5.h"
#include "common/Uuid.h"
#include "interapp/MediaTelemetry.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {
namespace {

constexpr const char* kDeviceInfoPrefix = "device_info/";
constexpr const char* kOtherMediaTrack = "other_media_track";
constexpr const char* kOtherMediaCount = "other_media_count";
// Largest gap between the position's advance and the clock that still passes as normal playback;
// exactly 2999 ms is accepted.
constexpr int64_t kSeekThresholdMs = 2999;
constexpr int64_t kEndSongMinimumMs = 5000;
constexpr uint32_t kInitialTrackMaxElapsedMs = 30000;

}  // namespace

// The clock is read here, so it must not be null. It is read through m_clock because the parameter
// has been moved from, which works only while m_clock is declared before m_lastPositionTime.
iAP2MediaToWamp::iAP2MediaToWamp(std::shared_ptr<IEventBroker> broker, ComponentId source,
                                 std::shared_ptr<IMediaTelemetry> telemetry,
                                 std::shared_ptr<storage::StorageClient> settings, std::shared_ptr<ISystemClock> clock)
    : m_broker(std::move(broker)),
      m_source(source),
      m_logManager(std::move(telemetry)),
      m_settings(std::move(settings)),
      m_clock(std::move(clock)),
      m_lastPositionTime(m_clock->monotonicNow()) {}

bool iAP2MediaToWamp::isVelmoraBundle(const std::string& bundle) {
  for (const char* velmora : kVelmoraBundles)
    if (bundle == velmora) return true;
  return false;
}

bool iAP2MediaToWamp::isVelmoraAppActive() const {
  // Three cases count as Velmora whatever the bundle says: no bundle known, a requested return,
  // and a start where the other app is paused or its track is recurring. The last ends once a
  // Velmora bundle has been seen or the pause counter reaches 2.
  bool pretend = ((m_paused || m_recurring) && !m_velmoraHasBeenActive && m_pauseCounter <= 1) ||
                 m_appBundle.empty() || m_returnRequested;
  if (!pretend) return isVelmoraBundle(m_appBundle);
  LOGD("Pretending to be Velmora due to paused %d recurring %d velmora has been active %d pause counter %d app "
       "bundle %s override %d",
       m_paused, m_recurring, m_velmoraHasBeenActive, m_pauseCounter, m_appBundle.c_str(), m_returnRequested);
  return true;
}

void iAP2MediaToWamp::publishAppChangeEvent(bool isVelmora) {
  if (m_broker) m_broker->publishEvent(events::RemoteControlAppChange(m_source, m_appBundle, isVelmora));
}

void iAP2MediaToWamp::setPaused(bool paused) {
  // The first call counts even when it repeats the default false. Calls with true, true, false
  // give 1, 1, 2, and at 2 a pause or recurring track no longer makes isVelmoraAppActive pretend.
  if (paused != m_paused || m_pauseCounter == 0) ++m_pauseCounter;
  m_paused = paused;
  if (m_returnRequested) publishAppChange();
}

void iAP2MediaToWamp::publishAppChange() {
  // The event goes out while m_returnRequested may still be set, and then reports Velmora as
  // active. Only after the flag falls can buildPlayerState judge by the bundle and send documents.
  publishAppChangeEvent(isVelmoraAppActive());
  m_returnRequested = false;
  buildPlayerState();
}

void iAP2MediaToWamp::setTitle(const std::string& title) {
  m_title = title;
  updateInitialMediaTrack();
  endOfSong();
}

void iAP2MediaToWamp::setAlbumTitle(const std::string& album) {
  m_albumTitle = album;
  updateInitialMediaTrack();
}

void iAP2MediaToWamp::setArtist(const std::string& artist) {
  m_artist = artist;
  updateInitialMediaTrack();
}

void iAP2MediaToWamp::setShuffleMode(uint8_t mode) {
  m_shuffleMode = mode;
  if (m_returnRequested) publishAppChange();
}

void iAP2MediaToWamp::setRepeatMode(int32_t mode) {
  m_repeatMode = mode;
  if (m_returnRequested) publishAppChange();
}

void iAP2MediaToWamp::setAppBundle(const std::string& bundle) {
  LOGD("setAppBundle: %s", bundle.c_str());
  bool changed = false;
  if (!m_appBundle.empty()) {
    if (m_appBundle != bundle) {
      // Must run before m_appBundle and m_playSessionId are overwritten, since the end record
      // belongs to the old app and its session.
      m_logManager->LogActiveMediaServiceEnd(m_appBundle, m_playSessionId, m_appBundle == m_initialAppBundle);
      changed = true;
    }
  } else if (!bundle.empty()) {
    // Set whenever the bundle goes from empty to known, so after clear() the next app becomes the
    // initial one.
    m_initialAppBundle = bundle;
    changed = true;
  }
  const bool same = bundle == m_appBundle;
  m_appBundle = bundle;
  if (isVelmoraBundle(m_appBundle)) m_velmoraHasBeenActive = true;
  // A bundle report cancels a pending return, even when it repeats the current bundle.
  m_returnRequested = false;
  updateInitialMediaTrack();
  // The phone repeats the bundle in many updates: only a new one starts a play session (and
  // its telemetry record).
  if (same) return;
  // An emptied bundle also gets a new id but no start record; its change event reports Velmora as
  // active, because an empty bundle counts so.
  m_playSessionId = generateUuid();
  if (!m_appBundle.empty())
    m_logManager->LogActiveMediaServiceStart(m_appBundle, m_playSessionId, m_appBundle == m_initialAppBundle);
  if (changed) {
    LOGD("App bundle changed to \"%s\"", bundle.c_str());
    publishAppChangeEvent(isVelmoraAppActive());
  }
}

void iAP2MediaToWamp::updateEndsong(uint32_t positionMs) {
  m_elapsedMs = positionMs;
  m_elapsedValid = true;
  LOGV("updateEndsong playback_pos %lu last_pos %lld time_played %lld", static_cast<unsigned long>(positionMs),
       static_cast<long long>(m_lastPositionMs), static_cast<long long>(m_timePlayedMs));
  auto now = m_clock->monotonicNow();
  int64_t position = positionMs;
  if (position > m_lastPositionMs) {
    int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastPositionTime).count();
    int64_t advance = position - m_lastPositionMs;
    // In normal playback position and clock advance together. From 10000 to 12000 in 2100 ms the
    // gap is 100, so 2000 is added; from 10000 to 40000 in 1000 ms it is 29000, so nothing is. The
    // absolute value also rejects a small advance after a long silence.
    if (std::llabs(advance - wallMs) > kSeekThresholdMs) {
      LOGV("updateEndsong forwards scrub, pos reset");
    } else {
      LOGV("diff_diff reasonable, increasing time_played");
      m_timePlayedMs += advance;
      // The first counted stretch fixes the app and session that get the credit, so a bundle
      // change before the next title does not move the song to the new app.
      if (m_endsongApp.empty()) {
        m_endsongApp = m_appBundle;
        m_endsongSessionId = m_playSessionId;
      }
    }
  } else if (position < m_lastPositionMs) {
    LOGV("updateEndsong backwards scrub, pos reset");
  }
  // The base moves in every case, also after a jump or an unchanged position, so the next call
  // measures from this report.
  m_lastPositionMs = position;
  m_lastPositionTime = now;
  LOGV("updateEndsong time_played now %lld", static_cast<long long>(m_timePlayedMs));
}

void iAP2MediaToWamp::endOfSong() {
  // Exactly 5000 ms is not enough. The test uses the app saved by updateEndsong, as the current
  // bundle may have changed since.
  if (m_timePlayedMs > kEndSongMinimumMs && !isVelmoraBundle(m_endsongApp))
    m_logManager->LogMediaEndSong(m_endsongApp, m_endsongSessionId, m_timePlayedMs);
  m_timePlayedMs = 0;
  // The next song is measured from position 0 at this moment: a report of 1000 ms one second later
  // counts in full.
  m_lastPositionMs = 0;
  m_lastPositionTime = m_clock->monotonicNow();
  m_endsongApp.clear();
  m_endsongSessionId.clear();
}

void iAP2MediaToWamp::updateInitialMediaTrack() {
  // Several setters call this because the attributes arrive one by one. It passes when the last
  // missing one is in and the position is at most 30000 ms, and then not again for this object.
  if (m_initialTrackRecorded || m_appBundle.empty() || isVelmoraBundle(m_appBundle) || m_title.empty() ||
      m_artist.empty() || m_albumTitle.empty() || !m_elapsedValid || m_elapsedMs > kInitialTrackMaxElapsedMs)
    return;
  Md5 md5;
  std::string joined = m_appBundle + m_title + m_artist + m_albumTitle;
  md5.update(reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
  std::string key = md5.hexDigest();

  std::string settingsKey = kDeviceInfoPrefix + m_phoneMac;
  nlohmann::json record = m_settings->getJson(settingsKey).value_or(nlohmann::json());
  // A missing or non-object record starts as an empty object; otherwise its other members are kept
  // and written back with the change.
  if (!record.is_object()) record = nlohmann::json::object();
  auto track = record.find(kOtherMediaTrack);
  auto count = record.find(kOtherMediaCount);
  if (track != record.end() && track->is_string() && track->get<std::string>() == key && count != record.end() &&
      count->is_number_integer()) {
    LOGD("Bumping count for other media track %s", key.c_str());
    int64_t bumped = count->get<int64_t>() + 1;
    *count = bumped;
    // A stored count of 2 becomes 3 and marks the track as recurring; 1 becomes 2 and does not.
    m_recurring = bumped >= kRecurringCount;
  } else {
    // A count that is not a whole number is a record we cannot trust: start the track again.
    if (track != record.end() && track->is_string() && track->get<std::string>() == key)
      LOGW("\"%s\" of %s is not a number, counting the track anew", kOtherMediaCount, settingsKey.c_str());
    LOGD("Other media track now %s", key.c_str());
    // Only the latest track is remembered, so a different one starts again at 1 and m_recurring
    // stays false.
    record[kOtherMediaTrack] = key;
    record[kOtherMediaCount] = 1;
  }
  LOGD("updateInitialMediaTrack mac %s initial media recurring %d", m_phoneMac.c_str(), m_recurring);
  m_settings->setString(settingsKey, record.dump(), true, std::chrono::system_clock::now());
  m_initialTrackRecorded = true;
}

iAP2MediaToWamp::Documents iAP2MediaToWamp::documents() const {
  using nlohmann::json;
  std::string contextTitle = m_title.empty() ? m_appName : m_title;
  // The number grows with each artwork, so a new picture gets a new id.
  // iAP2WrapperWampSession::call recognises the ":fake:" part and answers from the stored artwork.
  std::string imageId = "velmora:image:fake:" + std::to_string(m_imageCount);
  json track = {
      {"album", {{"name", m_albumTitle}, {"type", "album"}, {"uri", "velmora:album:fake"}}},
      {"artist", {{"name", m_artist}, {"type", "artist"}, {"uri", "velmora:artist:fake"}}},
      {"duration_ms", m_durationMs},
      {"image_id", imageId},
      {"is_episode", false},
      {"is_podcast", false},
      {"name", m_title},
      {"saved", false},
      {"uri", "velmora:track:fake"},
  };
  json playerState = {
      {"context_title", contextTitle},
      {"context_uri", "velmora:context:fake"},
      {"currently_active_application", {{"id", m_appBundle}, {"name", m_appName}}},
      {"is_paused", m_paused ? 1 : 0},
      {"is_paused_bool", m_paused},
      {"playback_options", {{"repeat", m_repeatMode}, {"shuffle", m_shuffleMode != 0}}},
      {"playback_position", m_elapsedMs},
      {"playback_restrictions",
       {{"can_repeat_context", true},
        {"can_repeat_track", true},
        {"can_seek", true},
        {"can_skip_next", true},
        {"can_skip_prev", true},
        {"can_toggle_shuffle", true}}},
      {"playback_speed", m_paused ? 0.0 : 1.0},
      {"playing_remotely", false},
      {"remote_device_id", ""},
      {"track", track},
      {"type", "track"},
      {"episodeSaved", false},
  };
  json playQueue = {
      {"current",
       {{"artist_name", m_artist},
        {"image_uri", imageId},
        {"name", contextTitle},
        {"provider", "context"},
        {"uid", "fake"},
        {"uri", "velmora:track:fake"}}},
      {"next", json::array()},
      {"previous", json::array()},
  };
  json context = {
      {"can_repeat_context", true}, {"can_repeat_track", true}, {"can_shuffle", true},
      {"id", "velmora:playlist:fake"}, {"repeat_context", false}, {"repeat_track", false},
      {"shuffle", false},           {"title", contextTitle},    {"type", "playlist"},
      {"uri", "velmora:playlist:fake"},
  };
  // Texts from the phone may hold invalid UTF-8; replace rather than throw.
  auto dump = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  return {dump(playerState), dump(playQueue), dump(context)};
}

void iAP2MediaToWamp::buildPlayerState() {
  if (isVelmoraAppActive()) return;
  Documents built = documents();
  if (!m_eventCallback) return;
  m_eventCallback(kPlayerStateTopic, built.playerState);
  m_eventCallback(kPlayQueueTopic, built.playQueue);
  m_eventCallback(kCurrentContextTopic, built.context);
}

void iAP2MediaToWamp::setImage(std::vector<uint8_t> bytes) {
  m_artwork = std::move(bytes);
  if (m_resultCallback) {
    // The new artwork is already stored, so each waiting caller receives it. The list is emptied
    // afterwards even when no callback is set.
    for (const auto& [requestId, caller] : m_pendingImageRequests) {
      LOGD("Received image data, calling result %u", requestId);
      m_resultCallback(CallResult(m_artwork), requestId, caller);
    }
  }
  m_pendingImageRequests.clear();
  // Raised before the documents are built, so that they carry the new image id.
  ++m_imageCount;
  LOGD("setImage size %zu, count now %d", m_artwork.size(), m_imageCount);
  buildPlayerState();
}

// Resets what the phone reported, after which isVelmoraAppActive answers true for the empty
// bundle. Waiting image requests, the image count, the running play time and the initial-track
// result are kept.
void iAP2MediaToWamp::clear() {
  LOGD("iAP2MediaToWamp::clear()");
  m_appBundle.clear();
  m_appName.clear();
  m_title.clear();
  m_paused = false;
  m_pauseCounter = 0;
  m_repeatMode = 0;
  m_shuffleMode = 0;
  m_elapsedMs = 0;
  m_elapsedValid = false;
  m_albumTitle.clear();
  m_artist.clear();
  m_durationMs = 0;
  m_artwork.clear();
}

}  // namespace velmora::quillwren
