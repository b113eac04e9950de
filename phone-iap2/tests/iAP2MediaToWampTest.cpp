// The other-app now-playing state: the three documents against Python's json, the rule that
// lets the phone app count as the app in front, the time played, the recurring track.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/FileUtils.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/MediaTelemetry.h"
#include "phone-iap2/iAP2MediaToWamp.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Completes the "device_info/" key under which the tests read the stored record, so make() has to
// hand over this same value.
constexpr const char* kMac = "AA:BB:CC:DD:EE:01";
constexpr const char* kOtherApp = "com.example.music";

// Flattens the three kinds of call into one list of strings, so a test can check their order with
// a single comparison. The unnamed second argument is not recorded.
struct RecordingTelemetry : IMediaTelemetry {
  std::vector<std::string> records;
  void LogActiveMediaServiceStart(const std::string& appId, const std::string&, bool initial) override {
    records.push_back("start " + appId + (initial ? " initial" : ""));
  }
  void LogActiveMediaServiceEnd(const std::string& appId, const std::string&, bool initial) override {
    records.push_back("end " + appId + (initial ? " initial" : ""));
  }
  void LogMediaEndSong(const std::string& appId, const std::string&, int64_t timePlayedMs) override {
    records.push_back("endsong " + appId + " " + std::to_string(timePlayedMs));
  }
};

// gtest builds a new fixture for each test, so storage, telemetry and clock start fresh. Objects
// made within one test share them, which lets a second make() stand for a restart. The directory
// is declared before the storage client because the client's initializer uses its path.
struct MediaFixture : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageClient> settings = std::make_shared<storage::StorageClient>(dir.path(), false);
  std::shared_ptr<testing::RecordingBroker> broker = std::make_shared<testing::RecordingBroker>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<testing::FakeSystemClock> clock = std::make_shared<testing::FakeSystemClock>();
  // Topic and payload in the order of the callbacks, collected from every object the test makes.
  std::vector<std::pair<std::string, std::string>> delivered;

  std::unique_ptr<iAP2MediaToWamp> make() {
    auto media = std::make_unique<iAP2MediaToWamp>(broker, ComponentId::IAP2, telemetry, settings, clock);
    media->setPhoneMac(kMac);
    // The callback captures the fixture, so the returned object must not outlive it; the tests
    // keep it in a local variable.
    media->setEventCallback([this](const std::string& topic, const std::string& payload) {
      delivered.emplace_back(topic, payload);
    });
    return media;
  }

  // A track of another app, playing, as a now-playing update brings it.
  void playOtherTrack(iAP2MediaToWamp& media, uint32_t elapsedMs = 0) {
    // The position is set before the metadata, so the track's elapsed time is already known when
    // the title arrives last. The quotes in the artist and the accented letter in the album
    // exercise JSON escaping.
    media.setAppName("Example Music");
    media.setAppBundle(kOtherApp);
    media.setPaused(false);
    media.updateEndsong(elapsedMs);
    media.setArtist("Artist \"One\"");
    media.setAlbumTitle("Album é");
    media.setTitle("Title");
  }

  // Returns what the script prints. The caller compares against text without a final newline,
  // although Python's print writes one, so the command helper has to drop it.
  std::string python(const std::string& script) {
    dir.write("check.py", script);
    return runCommand("/usr/bin/python3 " + dir.file("check.py"), true);
  }
};

// Compares whole strings rather than parsed values, so key order, spacing, escapes and number
// format all count.
TEST_F(MediaFixture, DocumentsEqualPythonsSortedCompactJson) {
  auto media = make();
  playOtherTrack(*media, 1234);
  media->setDurationMs(200000);
  media->setShuffleMode(1);
  media->setRepeatMode(2);
  media->setImage({1, 2, 3});
  // playOtherTrack left the track playing. Pausing it gives is_paused 1, is_paused_bool true and a
  // speed of 0.0, while the position stays at 1234.
  media->setPaused(true);
  iAP2MediaToWamp::Documents ours = media->documents();

  std::string expected = python(R"(import json
def dump(o): print(json.dumps(o, sort_keys=True, separators=(',', ':'), ensure_ascii=False))
track = {"album": {"name": "Album é", "type": "album", "uri": "velmora:album:fake"},
         "artist": {"name": 'Artist "One"', "type": "artist", "uri": "velmora:artist:fake"},
         "duration_ms": 200000, "image_id": "velmora:image:fake:1", "is_episode": False,
         "is_podcast": False, "name": "Title", "saved": False, "uri": "velmora:track:fake"}
dump({"context_title": "Title", "context_uri": "velmora:context:fake",
      "currently_active_application": {"id": "com.example.music", "name": "Example Music"},
      "is_paused": 1, "is_paused_bool": True, "playback_options": {"repeat": 2, "shuffle": True},
      "playback_position": 1234,
      "playback_restrictions": {k: True for k in ["can_repeat_context", "can_repeat_track", "can_seek",
                                                  "can_skip_next", "can_skip_prev", "can_toggle_shuffle"]},
      "playback_speed": 0.0, "playing_remotely": False, "remote_device_id": "", "track": track,
      "type": "track", "episodeSaved": False})
dump({"current": {"artist_name": 'Artist "One"', "image_uri": "velmora:image:fake:1", "name": "Title",
                  "provider": "context", "uid": "fake", "uri": "velmora:track:fake"},
      "next": [], "previous": []})
dump({"can_repeat_context": True, "can_repeat_track": True, "can_shuffle": True,
      "id": "velmora:playlist:fake", "repeat_context": False, "repeat_track": False, "shuffle": False,
      "title": "Title", "type": "playlist", "uri": "velmora:playlist:fake"})
)");
  EXPECT_EQ(ours.playerState + "\n" + ours.playQueue + "\n" + ours.context, expected);

  media->setPaused(false);
  auto playing = nlohmann::json::parse(media->documents().playerState);
  // Compared as text because the JSON library treats 1 and 1.0 as equal numbers, which would hide
  // a speed written as an integer.
  EXPECT_EQ(playing["playback_speed"].dump(), "1.0");
  EXPECT_EQ(playing["is_paused"], 0);
  EXPECT_EQ(playing["is_paused_bool"], false);
}

TEST_F(MediaFixture, ContextTitleFallsBackToTheAppName) {
  auto media = make();
  media->setAppName("Radio");
  media->setAppBundle(kOtherApp);
  EXPECT_EQ(nlohmann::json::parse(media->documents().context)["title"], "Radio");
}

// With another app in front, the phone app still counts as active if the only status so far is a
// pause and the phone app has not been seen. {true} leaves the counter at 1 and passes; {false,
// true} also ends paused, but with the counter at 2, and fails.
TEST_F(MediaFixture, PretendsOnlyWhileTheOtherAppLooksIdle) {
  struct Case {
    const char* name;
    std::vector<bool> pauses;  // the playback statuses received, in order
    bool velmoraSeen;
    bool expectActive;
    bool expectPretending;
  };
  const Case cases[] = {
      {"playing, counter 2", {true, false}, false, false, false},
      {"first status paused, counter 1", {true}, false, true, true},
      {"paused after velmora was seen", {true}, true, false, false},
      {"paused, counter 2", {false, true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture, so deliveries from the previous case would spoil the count
    // below.
    delivered.clear();
    auto media = make();
    // Puts the phone app in front once before the other app takes over, which is enough to rule
    // out pretending.
    if (c.velmoraSeen) media->setAppBundle(iAP2MediaToWamp::kVelmoraBundles[0]);
    media->setAppBundle(kOtherApp);
    for (bool paused : c.pauses) media->setPaused(paused);
    LogCapture log;
    EXPECT_EQ(media->isVelmoraAppActive(), c.expectActive);
    EXPECT_EQ(log.contains("Pretending to be Velmora"), c.expectPretending);
    media->buildPlayerState();
    // Nothing is delivered while the phone app counts as active. Otherwise exactly three documents
    // arrive, which also shows that the setters above delivered none.
    EXPECT_EQ(delivered.size(), c.expectActive ? 0u : 3u);
    if (!delivered.empty()) {
      EXPECT_EQ(delivered[0].first, "com.velmora.quillwren.player_state");
      EXPECT_EQ(delivered[1].first, "com.velmora.play_queue");
      EXPECT_EQ(delivered[2].first, "com.velmora.current_context");
    }
  }
  auto media = make();
  EXPECT_TRUE(media->isVelmoraAppActive());  // no bundle yet
  media->setAppBundle(kOtherApp);
  media->setPaused(false);
  media->setPaused(true);
  // Paused with the counter at 2 would be inactive, as in the last case of the table; the return
  // request overrides that.
  media->setReturnRequested(true);
  EXPECT_TRUE(media->isVelmoraAppActive());
}

TEST_F(MediaFixture, AppChangesPublishAndLogTheActiveService) {
  auto media = make();
  media->setAppBundle(kOtherApp);
  std::string firstSession = media->playSessionId();
  media->setAppBundle(kOtherApp);  // the same app: the same play session, no record
  EXPECT_EQ(media->playSessionId(), firstSession);
  media->setAppBundle("com.velmora.client");
  auto changes = broker->all<EventId::REMOTE_CONTROL_APP_CHANGE>();
  // Three calls but two events: repeating the same bundle publishes nothing.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]->appId, kOtherApp);
  EXPECT_EQ(changes[1]->appId, "com.velmora.client");
  EXPECT_TRUE(changes[1]->isVelmora);
  EXPECT_EQ(changes[1]->source, ComponentId::IAP2);
  // The end record repeats the initial flag of the start it closes, and the next start no longer
  // carries it.
  EXPECT_EQ(telemetry->records,
            (std::vector<std::string>{"start com.example.music initial", "end com.example.music initial",
                                      "start com.velmora.client"}));
  // From now on a paused other app is what it is.
  media->setAppBundle(kOtherApp);
  // This is the object's first playback status, so the counter alone would still allow pretending;
  // having seen the phone app is what prevents it.
  media->setPaused(true);
  EXPECT_FALSE(media->isVelmoraAppActive());
}

// A step is counted when the position moves as far as the clock does. A step that doesn't match
// adds nothing but still becomes the new base: after the jump to 40000, four seconds up to 44000
// add 4000 to the earlier 2000.
TEST_F(MediaFixture, TimePlayedCountsOnlyWhatMatchesTheClock) {
  auto media = make();
  media->setAppBundle(kOtherApp);
  media->setPaused(false);
  media->updateEndsong(10000);  // from 0 at once: a forward scrub
  EXPECT_EQ(media->timePlayedMs(), 0);
  clock->advance(2s);
  media->updateEndsong(12000);
  EXPECT_EQ(media->timePlayedMs(), 2000);
  clock->advance(1s);
  media->updateEndsong(40000);
  EXPECT_EQ(media->timePlayedMs(), 2000);
  clock->advance(4s);
  media->updateEndsong(44000);
  EXPECT_EQ(media->timePlayedMs(), 6000);
  media->updateEndsong(1000);  // backwards
  EXPECT_EQ(media->timePlayedMs(), 6000);

  // A new title closes the running total: it is logged as the end of the song and then starts
  // again from 0.
  media->setTitle("Next");
  EXPECT_EQ(telemetry->records.back(), "endsong com.example.music 6000");
  EXPECT_EQ(media->timePlayedMs(), 0);
}

// The phone app plays 6000 ms, an amount that is logged for another app in the test above, and the
// other app then plays only 3000 ms. Neither may leave a record.
TEST_F(MediaFixture, NoEndSongForThePhoneAppOrShortPlays) {
  auto media = make();
  media->setAppBundle("com.velmora.client");
  media->updateEndsong(0);
  clock->advance(3s);
  media->updateEndsong(3000);
  clock->advance(3s);
  media->updateEndsong(6000);
  media->setTitle("x");
  media->setAppBundle(kOtherApp);
  // Brings the position back from 6000, so that the following 3000 is a forward step matching the
  // three seconds.
  media->updateEndsong(0);
  clock->advance(3s);
  media->updateEndsong(3000);
  media->setTitle("y");
  // rfind with position 0 is a prefix test, so the "end " records of the app changes do not match.
  for (const std::string& record : telemetry->records) EXPECT_EQ(record.rfind("endsong", 0), std::string::npos);
}

TEST_F(MediaFixture, ThreeRunsWithTheSameTrackMakeItRecurring) {
  // The seeded fields must survive, which shows that the counter is merged into the record instead
  // of replacing it.
  settings->setString(std::string("device_info/") + kMac, R"({"name":"iPhone","velmorier":true})", true,
                      std::chrono::system_clock::now());
  for (int run = 1; run <= 3; ++run) {
    // Each object is destroyed at the end of its pass, so the count can only carry over through
    // the settings: 1, 2, then 3, where the track becomes recurring.
    auto media = make();  // a daemon run
    playOtherTrack(*media);
    EXPECT_EQ(media->recurring(), run == 3) << run;
  }
  auto record = settings->getJson(std::string("device_info/") + kMac);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["other_media_count"], 3);
  EXPECT_EQ((*record)["name"], "iPhone");
  EXPECT_EQ((*record)["velmorier"], true);
  // The stored track is the MD5 of bundle, title, artist and album joined without separators.
  // printf '%s' adds no newline, which would change the hash.
  std::string md5sum = runCommand("printf '%s' 'com.example.musicTitleArtist \"One\"Album é' | md5sum | cut -d' ' -f1", true);
  EXPECT_EQ((*record)["other_media_track"], md5sum);
}

TEST_F(MediaFixture, CountThatIsNoNumberStartsTheTrackAgain) {
  auto first = make();
  playOtherTrack(*first);
  auto record = *settings->getJson(std::string("device_info/") + kMac);
  // Only the count is spoiled and the track hash stays, so a usable count would have gone from 1
  // to 2.
  record["other_media_count"] = "x";
  settings->setString(std::string("device_info/") + kMac, record.dump(), true, std::chrono::system_clock::now());
  auto second = make();
  playOtherTrack(*second);
  EXPECT_FALSE(second->recurring());
  EXPECT_EQ((*settings->getJson(std::string("device_info/") + kMac))["other_media_count"], 1);

  // Valid JSON but not an object, so there are no fields to keep, and the record is built anew
  // with a count of 1.
  settings->setString(std::string("device_info/") + kMac, "[1,2]", true, std::chrono::system_clock::now());
  auto third = make();
  playOtherTrack(*third);
  EXPECT_EQ((*settings->getJson(std::string("device_info/") + kMac))["other_media_count"], 1);
}

TEST_F(MediaFixture, TrackStartedLateIsNotRecorded) {
  auto media = make();
  playOtherTrack(*media, 30001);
  // No record is created at all, not even one with a count of 0.
  EXPECT_FALSE(settings->getString(std::string("device_info/") + kMac).has_value());
}

TEST_F(MediaFixture, ArtworkAnswersPendingImageRequestsInIdOrder) {
  auto media = make();
  std::vector<std::pair<uint32_t, ComponentId>> answered;
  // Request 9 must not turn up in the answers later, and the image that drops it still uses up
  // image number 1.
  media->addImageRequest(9, ComponentId::FRONTEND_MANAGER);
  media->setImage({7});  // no result callback yet: the request is dropped
  EXPECT_EQ(media->pendingImageRequests(), 0u);
  media->setResultCallback([&](const CallResult& result, uint32_t id, ComponentId caller) {
    EXPECT_EQ(std::get<std::vector<uint8_t>>(result), (std::vector<uint8_t>{4, 5}));
    answered.emplace_back(id, caller);
  });
  // Added in the order 12, 3 but answered as 3, 12, so the id decides and not the time of arrival.
  media->addImageRequest(12, ComponentId::FRONTEND_MANAGER);
  media->addImageRequest(3, ComponentId::REMOTE_CONTROL_MANAGER);
  playOtherTrack(*media);
  media->setImage({4, 5});
  EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, ComponentId>>{{3, ComponentId::REMOTE_CONTROL_MANAGER},
                                                                      {12, ComponentId::FRONTEND_MANAGER}}));
  auto state = nlohmann::json::parse(media->documents().playerState);
  EXPECT_EQ(state["track"]["image_id"], "velmora:image:fake:2");
  ASSERT_FALSE(delivered.empty());
  // Documents are delivered in threes with the player state first, so the third from the end
  // belongs to the latest batch, the one that has to carry the new image.
  EXPECT_NE(delivered[delivered.size() - 3].second.find("velmora:image:fake:2"), std::string::npos);
}

TEST_F(MediaFixture, ClearKeepsThePerProcessState) {
  auto media = make();
  playOtherTrack(*media);
  media->setImage({1});
  media->clear();
  EXPECT_TRUE(media->appBundle().empty());
  EXPECT_TRUE(media->artwork().empty());
  EXPECT_EQ(media->pauseCounter(), 0u);
  auto state = nlohmann::json::parse(media->documents().playerState);
  // The artwork bytes are gone, but the image number outlives clear() and still shows in the
  // document.
  EXPECT_EQ(state["track"]["image_id"], "velmora:image:fake:1");
  EXPECT_EQ(state["track"]["name"], "");
}

TEST_F(MediaFixture, InvalidUtf8FromThePhoneIsReplaced) {
  auto media = make();
  media->setAppBundle(kOtherApp);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and the JSON library's default dump throws
  // on them, so they have to be replaced before or while the text is written.
  media->setTitle(std::string("bad \xff\xfe title"));
  EXPECT_NO_THROW(media->documents());
  EXPECT_TRUE(nlohmann::json::accept(media->documents().playerState));
}

}  // namespace
}  // namespace velmora::quillwren
