// The Android session wrapper against a scripted transport: the player-state alias by app
// version, app changes, media telemetry with a hand-driven clock, and the cover art that
// travels inside the player state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/Timer.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/AndroidWrapperWampSession.h"
#include "common/testing/FakeSystemClock.h"
#include "interapp/testing/RecordingMediaTelemetry.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "interapp/testing/ScriptedTransport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using wamp::AndroidWrapperWampSession;

namespace {

constexpr const char* kGeneric = AndroidWrapperWampSession::kGenericPlayerState;
constexpr const char* kDevice = AndroidWrapperWampSession::kDevicePlayerState;
// Message type codes of the WAMP protocol, the first element of each message array. They are
// compared with what the session sent and put at the front of what the test delivers.
constexpr int kSubscribe = 32, kSubscribed = 33, kEvent = 36, kCall = 48;

// Plays the phone's side of the link. A test calls start, then has a topic confirmed, then sends
// events on it; event needs the subscription id that confirm stored. The session and its transport
// belong to the loop thread, so the helpers enter it through runOnLoop and hand plain copies back
// to the test thread.
class AndroidWrapperTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Destroying the session sends and reports through its transport and delegate, which is
    // loop-thread work. Left to the member destructors, it would run on the test thread.
    runOnLoop([&] { session.reset(); });
  }

  // Connected and welcomed by an app of this version; no default topics unless asked.
  void start(const std::string& appVersion, bool logOtherMedia = true, bool defaultTopics = false) {
    // The connection report and the WELCOME follow construction in one loop task, so no other task
    // sees a half-open session. A second start in the same test replaces the session, and
    // factory->current then means the new transport.
    runOnLoop([&] {
      session = std::make_unique<AndroidWrapperWampSession>(&delegate, "SERIAL", factory, defaultTopics, broker,
                                                            telemetry, logOtherMedia, clock);
      factory->current->delegate().onConnected();
      // A WELCOME (code 2) with session id 77. The wrapper learns the app version from its
      // details, so topic choices that depend on the version can be tested from here on. No
      // CHALLENGE comes first.
      factory->current->deliver({2, 77, {{"app_version", appVersion}, {"date_time", ""}}});
    });
  }

  // The topics of every SUBSCRIBE sent so far, in order.
  std::vector<std::string> subscribedTopics() {
    // SUBSCRIBE is [32, request id, options, topic], hence index 3. The list is in sending order,
    // which lets tests check which topic came first.
    std::vector<std::string> topics;
    runOnLoop([&] {
      for (const json& message : factory->sent)
        if (message[0] == kSubscribe) topics.push_back(message[3]);
    });
    return topics;
  }

  // Confirms the pending SUBSCRIBE of the topic with this subscription id.
  void confirm(const std::string& topic, uint32_t subscriptionId) {
    runOnLoop([&] {
      for (const json& message : factory->sent)
        if (message[0] == kSubscribe && message[3] == topic)
          factory->current->deliver({kSubscribed, message[1], subscriptionId});
    });
    // event finds the id here by topic, and at() throws for a topic that was never confirmed.
    subscriptions[topic] = subscriptionId;
  }

  // The topic must be the one that goes out on the wire. From 8.7.22 on, a subscription to
  // kGeneric is sent as kDevice, so confirm would find no SUBSCRIBE for kGeneric and the session
  // would record nothing.
  void subscribeAndConfirm(const std::string& topic, uint32_t subscriptionId) {
    runOnLoop([&] { session->subscribe(topic); });
    confirm(topic, subscriptionId);
  }

  void event(const std::string& topic, const json& payload) {
    // EVENT is [36, subscription id, publication id, details, arguments, keyword arguments]. The
    // player state travels in the last place, after an empty argument list.
    runOnLoop([&] { factory->current->deliver({kEvent, subscriptions.at(topic), ++publication, json::object(), json::array(), payload}); });
  }

  // A device-specific player state of another app (or the phone app when appId is empty).
  static json playerState(const std::string& appId, const json& track, bool paused = false) {
    // Leaving currently_active_application out, instead of sending an empty id, is what marks the
    // phone app's own playback.
    json state = {{"is_paused", paused}, {"track", track}};
    if (!appId.empty()) state["currently_active_application"] = {{"id", appId}};
    return state;
  }

  std::vector<std::string> appChanges() {
    std::vector<std::string> changes;
    runOnLoop([&] {
      // The broker keeps its messages for the whole test, so the list covers all changes so far,
      // not those since the last call.
      for (const auto* change : broker->all<EventId::REMOTE_CONTROL_APP_CHANGE>()) {
        EXPECT_EQ(change->source, ComponentId::ANDROID_REMOTE_CONTROL_MANAGER);
        changes.push_back(change->appId + (change->isVelmora ? " velmora" : " other"));
      }
    });
    return changes;
  }

  // The payloads the delegate received on a topic.
  std::vector<json> forwarded(const std::string& topic) {
    std::vector<json> payloads;
    // The trailing space keeps a topic that merely begins with this text from matching. What
    // follows it is the payload as JSON text.
    const std::string prefix = "event " + topic + " ";
    for (const auto& record : delegate.records())
      if (record.rfind(prefix, 0) == 0) payloads.push_back(json::parse(record.substr(prefix.size())));
    return payloads;
  }

  // Pending work keeps the loop from idling (an idle loop rests 100 ms before it runs again).
  Timer keepLoopBusy{3600000, [] {}, true};
  LogCapture log;
  // The session gets a bare pointer to this, so it must outlive the session.
  RecordingSessionDelegate delegate;
  std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<RecordingMediaTelemetry> telemetry = std::make_shared<RecordingMediaTelemetry>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  std::unique_ptr<AndroidWrapperWampSession> session;
  std::map<std::string, uint32_t> subscriptions;
  uint32_t publication = 0;
};

TEST_F(AndroidWrapperTest, TheAppVersionChoosesThePlayerStateTopic) {
  struct Case {
    const char* version;
    const char* subscribed;
  } cases[] = {{"8.7.22", kDevice}, {"8.7.21", kGeneric}, {"9.0.0", kDevice}, {"unknown", kGeneric}};
  for (const Case& c : cases) {
    // A new factory starts with an empty sent list, so topics[0] is the first SUBSCRIBE of this
    // case.
    factory = std::make_shared<ScriptedFactory>();
    start(c.version, true, true);  // the default topics begin with the generic player state
    auto topics = subscribedTopics();
    ASSERT_FALSE(topics.empty()) << c.version;
    EXPECT_EQ(topics[0], c.subscribed) << c.version;
    // The sum of one shows that the device topic replaces the generic one and is not added beside
    // it.
    EXPECT_EQ(std::count(topics.begin(), topics.end(), std::string(kGeneric)) +
                  std::count(topics.begin(), topics.end(), std::string(kDevice)),
              1)
        << c.version;
    // Other topics are not touched.
    EXPECT_EQ(topics[1], "com.velmora.current_context") << c.version;
  }
}

TEST_F(AndroidWrapperTest, ADeviceSpecificSubscriptionConfirmedWithIdZeroAlsoTakesTheGenericTopic) {
  // Each later case differs from the first in one value: another id, the lowest version that still
  // falls back (8.7.12), and the version just below it, where id 0 has no effect.
  struct Case {
    const char* version;
    uint32_t subscriptionId;
    bool genericToo;
  } cases[] = {{"8.7.22", 0, true}, {"8.7.22", 55, false}, {"8.7.12", 0, true}, {"8.7.11", 0, false}};
  for (const Case& c : cases) {
    factory = std::make_shared<ScriptedFactory>();
    start(c.version);
    runOnLoop([&] { session->subscribe(kDevice); });  // below 8.7.22 only asked for directly
    confirm(kDevice, c.subscriptionId);
    auto topics = subscribedTopics();
    // The order matters too: the generic SUBSCRIBE may go out only after the device topic was
    // confirmed.
    const std::vector<std::string> expected =
        c.genericToo ? std::vector<std::string>{kDevice, kGeneric} : std::vector<std::string>{kDevice};
    EXPECT_EQ(topics, expected) << c.version << " id " << c.subscriptionId;
  }
}

TEST_F(AndroidWrapperTest, APlayerStateWithoutAppIsThePhoneAppOnce) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  event(kDevice, playerState("", {{"name", "a"}}));
  event(kDevice, playerState("", {{"name", "b"}}));
  event(kDevice, "not even an object");  // the phone app is assumed before the type error
  EXPECT_EQ(appChanges(), std::vector<std::string>{"com.velmora.music velmora"});
  // The text payload is the one missing; both real states arrived.
  EXPECT_EQ(forwarded(kDevice).size(), 2u);
}

TEST_F(AndroidWrapperTest, APayloadThatIsNotAnObjectRaisesAfterTheAppChange) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  event(kDevice, json::array({1, 2}));
  // The app change is published before the payload's fields are read, so it is there although the
  // state itself was never forwarded.
  EXPECT_EQ(appChanges(), std::vector<std::string>{"com.velmora.music velmora"});
  EXPECT_TRUE(forwarded(kDevice).empty());
  // This is the JSON library's own wording for value() on an array, so the check depends on that
  // text.
  EXPECT_TRUE(log.contains("cannot use value() with array"));
  // The session goes on.
  event(kDevice, playerState("", json::object()));
  EXPECT_EQ(forwarded(kDevice).size(), 1u);
}

TEST_F(AndroidWrapperTest, AppChangesAndTheirStartAndEndRecords) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  event(kDevice, playerState("com.other.player", {{"name", "a"}}));
  event(kDevice, playerState("com.other.player", {{"name", "b"}}));
  event(kDevice, playerState("com.third.player", {{"name", "c"}}));
  event(kDevice, playerState("", {{"name", "d"}}));
  EXPECT_EQ(appChanges(), (std::vector<std::string>{"com.other.player other", "com.third.player other",
                                                    "com.velmora.music velmora"}));
  // Two for each of the first two apps (start, end) and a start for the phone app, which is still
  // active. The second state of com.other.player adds none: the app is the same and the clock has
  // not moved, so its track change ends no counted song.
  ASSERT_EQ(telemetry->records.size(), 5u);
  // Picks one word of a record: 0 the kind, 1 the app, 2 the play session, 3 the initial flag. The
  // play session id is not known beforehand, so records can't be compared whole.
  auto word = [&](size_t record, size_t index) {
    std::istringstream in(telemetry->records[record]);
    std::string w;
    for (size_t i = 0; i <= index; ++i) in >> w;
    return w;
  };
  EXPECT_EQ(telemetry->records[0].substr(0, 23), "start com.other.player ");
  EXPECT_EQ(word(0, 3), "true");  // the first app of the session
  // The end record repeats the initial flag of its start, so it is still true although another app
  // is taking over.
  EXPECT_EQ(word(1, 0) + " " + word(1, 1) + " " + word(1, 3), "end com.other.player true");
  EXPECT_EQ(word(1, 2), word(0, 2));  // the same play session
  EXPECT_EQ(word(2, 0) + " " + word(2, 1) + " " + word(2, 3), "start com.third.player false");
  EXPECT_NE(word(2, 2), word(0, 2));  // a new play session per app
  EXPECT_EQ(word(3, 0) + " " + word(3, 1), "end com.third.player");
  EXPECT_EQ(word(4, 0) + " " + word(4, 1), "start com.velmora.music");
}

TEST_F(AndroidWrapperTest, WithoutTheFlagNothingIsRecordedButAppsStillChange) {
  start("8.7.22", false);
  subscribeAndConfirm(kDevice, 5);
  event(kDevice, playerState("com.other.player", {{"name", "a"}}));
  // Seven seconds is more than the five an end-of-song record needs, so the flag alone accounts
  // for the empty telemetry when track b begins.
  for (int i = 0; i < 7; ++i) {
    clock->advance(1s);
    event(kDevice, playerState("com.other.player", {{"name", "a"}}));
  }
  event(kDevice, playerState("com.other.player", {{"name", "b"}}));
  EXPECT_EQ(appChanges().size(), 1u);
  EXPECT_TRUE(telemetry->records.empty());
}

TEST_F(AndroidWrapperTest, AnEndOfSongRecordNeedsMoreThanFiveSecondsPlayed) {
  struct Case {
    int secondsPlayed;
    bool recorded;
  } cases[] = {{6, true}, {5, false}, {0, false}};
  for (const Case& c : cases) {
    factory = std::make_shared<ScriptedFactory>();
    // The recorder is shared by the cases, unlike the factory, so records of the previous case
    // must go.
    telemetry->records.clear();
    start("8.7.22");
    subscribeAndConfirm(kDevice, 5);
    event(kDevice, playerState("com.other.player", {{"name", "a"}}));
    for (int second = 1; second <= c.secondsPlayed; ++second) {
      clock->advance(1s);
      event(kDevice, playerState("com.other.player", {{"name", "a"}}));
    }
    // A new track name is what ends track a. The clock does not move before it, so the played time
    // stays at secondsPlayed.
    event(kDevice, playerState("com.other.player", {{"name", "b"}}));
    std::vector<std::string> endSongs;
    for (const auto& record : telemetry->records)
      if (record.rfind("endsong", 0) == 0) endSongs.push_back(record);
    if (c.recorded) {
      ASSERT_EQ(endSongs.size(), 1u) << c.secondsPlayed;
      EXPECT_EQ(endSongs[0].substr(0, 25), "endsong com.other.player ");
      // The last word is the played time in milliseconds, 6000 for the 6 s case.
      EXPECT_EQ(endSongs[0].substr(endSongs[0].rfind(' ') + 1), std::to_string(c.secondsPlayed * 1000));
    } else {
      EXPECT_TRUE(endSongs.empty()) << c.secondsPlayed;
    }
  }
}

TEST_F(AndroidWrapperTest, PausedTimeAndThePhoneAppsTracksAreNotCounted) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  // Paused for 10 s: nothing played.
  event(kDevice, playerState("com.other.player", {{"name", "a"}}, true));
  for (int i = 0; i < 10; ++i) {
    clock->advance(1s);
    event(kDevice, playerState("com.other.player", {{"name", "a"}}, true));
  }
  // The clock stands still from here until track c has started, so track b adds no played time of
  // its own.
  event(kDevice, playerState("com.other.player", {{"name", "b"}}));
  // The phone app's own track, played 10 s: not other media.
  event(kDevice, playerState("", {{"name", "c"}}));
  // Ten seconds is well over the limit, so a missing record is due to the app and not to the time.
  clock->advance(10s);
  event(kDevice, playerState("", {{"name", "c"}}));
  event(kDevice, playerState("", {{"name", "d"}}));
  for (const auto& record : telemetry->records) EXPECT_NE(record.rfind("endsong", 0), 0u) << record;
}

TEST_F(AndroidWrapperTest, AReconnectionRestartsTheTrackBookkeeping) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  event(kDevice, playerState("com.other.player", {{"name", "a"}}));
  // Eight seconds would be enough for an end-of-song record of track a if the reconnection did not
  // discard the bookkeeping.
  clock->advance(8s);
  runOnLoop([&] { factory->current->delegate().onConnected(); });  // link rebuilt, HELLO again
  // No disconnect was reported, so the subscription made before still routes this event.
  event(kDevice, playerState("com.other.player", {{"name", "b"}}));
  for (const auto& record : telemetry->records) EXPECT_NE(record.rfind("endsong", 0), 0u) << record;
  EXPECT_EQ(appChanges().size(), 1u);  // the app survives the reconnection
}

TEST_F(AndroidWrapperTest, CoverArtGetsAFakeIdCountedByDistinctPictures) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  auto withPicture = [](std::vector<uint8_t> bytes) {
    return playerState("com.other.player",
                       {{"name", "a"}, {"image_id", "velmora:image:real"}, {"image_bytes", json::binary(bytes)}});
  };
  event(kDevice, withPicture({1, 2, 3}));
  event(kDevice, withPicture({1, 2, 3}));
  event(kDevice, withPicture({1, 2, 4}));
  event(kDevice, playerState("com.other.player", {{"name", "a"}}));  // no picture: untouched
  auto payloads = forwarded(kDevice);
  ASSERT_EQ(payloads.size(), 4u);
  // The number grows with new contents, not with states: the repeated {1, 2, 3} keeps 1 and {1, 2,
  // 4} gets 2. The real id is overwritten.
  EXPECT_EQ(payloads[0]["track"]["image_id"], "velmora:image:fake:1");
  EXPECT_EQ(payloads[1]["track"]["image_id"], "velmora:image:fake:1");
  EXPECT_EQ(payloads[2]["track"]["image_id"], "velmora:image:fake:2");
  EXPECT_FALSE(payloads[3]["track"].contains("image_id"));
  // The bytes stay in the forwarded state, in their text form.
  EXPECT_EQ(payloads[2]["track"]["image_bytes"], (json{{"bytes", {1, 2, 4}}, {"subtype", nullptr}}));
  runOnLoop([&] { EXPECT_EQ(session->imageCount(), 2); });
}

TEST_F(AndroidWrapperTest, ImageBytesThatAreNotBytesDropTheState) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  // One value above a byte (256), one of the wrong type, one that is no array and one below zero.
  // They come in the text form of binary data, an object with bytes and subtype.
  for (const json& bytes : {json::array({1, 256}), json::array({"a"}), json("text"), json::array({-1})}) {
    event(kDevice, playerState("com.other.player", {{"image_bytes", {{"bytes", bytes}, {"subtype", nullptr}}}}));
  }
  EXPECT_TRUE(forwarded(kDevice).empty());
  // Four bad states, one log line for each, whichever of the two messages applies.
  EXPECT_EQ(log.count("is not a byte") + log.count("is not an array"), 4u);
}

TEST_F(AndroidWrapperTest, ImageCallsForFakeAndNoneIds) {
  start("8.7.22");
  subscribeAndConfirm(kDevice, 5);
  auto callsSent = [&] {
    size_t n = 0;
    runOnLoop([&] {
      // Counts get_image alone; the thumbnail call is judged by its result instead.
      for (const json& message : factory->sent) n += message[0] == kCall && message[3] == "com.velmora.get_image";
    });
    return n;
  };
  // Before any picture a fake id goes to the phone.
  runOnLoop([&] { session->call("com.velmora.get_image", R"({"id":"velmora:image:fake:7"})", 1, ComponentId::FRONTEND_MANAGER); });
  EXPECT_EQ(callsSent(), 1u);
  event(kDevice, playerState("com.other.player", {{"image_bytes", json::binary({9, 8})}}));
  runOnLoop([&] {
    // The picture held is number 1, yet id 7 is answered with it: once there is a picture, the
    // number in a fake id need not match.
    session->call("com.velmora.get_image", R"({"id":"velmora:image:fake:7"})", 2, ComponentId::FRONTEND_MANAGER);
    session->call("com.velmora.get_thumbnail_image", R"({"id":"velmora:image:fake:1"})", 3, ComponentId::OTA);
    session->call("com.velmora.get_image", R"({"id":"velmora:image:none"})", 4, ComponentId::FRONTEND_MANAGER);
    session->call("com.velmora.get_image", R"({"id":7})", 5, ComponentId::FRONTEND_MANAGER);
    session->call("com.velmora.get_image", R"({"id":"velmora:image:abc"})", 6, ComponentId::FRONTEND_MANAGER);
  });
  // The bytes 9 and 8 as the delegate writes them in hex. The checks follow at once, so the
  // answers must be given within call itself, with no message to the phone.
  EXPECT_EQ(delegate.count("result 2 FRONTEND_MANAGER bytes:0908"), 1u);
  EXPECT_EQ(delegate.count("result 3 OTA bytes:0908"), 1u);
  // count matches by prefix, so this rules out a result of any content for request 4.
  EXPECT_EQ(delegate.count("result 4"), 0u);
  EXPECT_EQ(delegate.count("result 5"), 0u);
  EXPECT_EQ(callsSent(), 2u);  // only the first and the real picture
  EXPECT_TRUE(log.contains("with an image id that is not text"));
}

TEST_F(AndroidWrapperTest, GenericPlayerStatesPassUntouched) {
  start("8.7.21");
  subscribeAndConfirm(kGeneric, 6);
  json state = playerState("com.other.player", {{"image_bytes", json::binary({1})}});
  event(kGeneric, state);
  // On the device topic this payload would be dropped with a type error. Here it is forwarded,
  // which shows that the wrapper does not look into generic states.
  event(kGeneric, "not an object");
  auto payloads = forwarded(kGeneric);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_FALSE(payloads[0]["track"].contains("image_id"));
  EXPECT_TRUE(appChanges().empty());
  EXPECT_TRUE(telemetry->records.empty());
}

}  // namespace
