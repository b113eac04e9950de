// The iPhone session wrapper with the real accessory manager's media state: the player topics
// held back while another app is in front and replayed in topic order, playback calls as HID
// key presses, and fake image calls answered from the artwork.
#include <gtest/gtest.h>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "interapp/testing/RecordingSessionDelegate.h"
#include "interapp/testing/ScriptedTransport.h"
#include "phone-iap2/iAP2Manager.h"
#include "phone-iap2/iAP2WrapperWampSession.h"
#include "storage/Settings.h"

namespace velmora::quillwren {
namespace {

using testing::LogCapture;
using wamp::iAP2WrapperWampSession;

// The wrapper is declared last and so destroyed first, while the delegate it holds by plain
// pointer and the shared manager still exist.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingBroker> broker = std::make_shared<testing::RecordingBroker>();
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  std::shared_ptr<iAP2Manager> manager = std::make_shared<iAP2Manager>(broker, settings, nullptr, nullptr);
  std::shared_ptr<testing::ScriptedFactory> factory = std::make_shared<testing::ScriptedFactory>();
  testing::RecordingSessionDelegate delegate;
  std::unique_ptr<iAP2WrapperWampSession> wrapper =
      std::make_unique<iAP2WrapperWampSession>(&delegate, "SER1", factory, manager, true);

  iAP2MediaToWamp& media() { return manager->media(); }
  void otherAppPlays(bool paused) {
    media().setAppBundle("com.other.player");
    // Setting the opposite first means that the wanted state is always reached by a change,
    // whatever the media state started with.
    media().setPaused(!paused);
    media().setPaused(paused);
  }
};

TEST(iAP2WrapperWampSession, PlayerTopicsWaitWhileAnotherAppPlaysAndComeBackInTopicOrder) {
  Fixture f;
  f.otherAppPlays(false);
  ASSERT_FALSE(f.media().isVelmoraAppActive());
  // The repeat event comes before the player state on purpose: the replay below must not follow
  // the order of arrival.
  f.wrapper->onWampEvent("com.velmora.repeat", "R1");
  f.wrapper->onWampEvent("com.velmora.player_state", "P1");
  f.wrapper->onWampEvent("com.velmora.status", "S1");
  f.wrapper->onWampEvent("com.velmora.player_state", "P2");
  // The status is not a player topic and passes at once; the three player events have left no
  // record.
  EXPECT_EQ(f.delegate.records(), std::vector<std::string>{"event com.velmora.status S1"});

  f.media().setAppBundle("com.velmora.client");
  f.wrapper->onWampEvent("com.velmora.shuffle", "X1");  // forwarded and kept
  f.wrapper->publishCachedSubscriptions();
  // The change of app replays nothing by itself, since X1 is recorded before P2. The replay then
  // gives the latest value of each topic, so P1 is gone, and X1 appears a second time because
  // forwarding did not remove it from the cache.
  EXPECT_EQ(f.delegate.records(),
            (std::vector<std::string>{"event com.velmora.status S1", "event com.velmora.shuffle X1",
                                      "event com.velmora.player_state P2", "event com.velmora.repeat R1",
                                      "event com.velmora.shuffle X1"}));
  f.wrapper->clearCachedSubscriptions();
  f.wrapper->publishCachedSubscriptions();
  // Still the five records from before: a cleared cache has nothing to replay.
  EXPECT_EQ(f.delegate.records().size(), 5u);
}

TEST(iAP2WrapperWampSession, PlaybackCallsBecomeKeyPressesWithoutAnAnswer) {
  struct Case {
    const char* procedure;
    bool paused;
    std::vector<std::string> reports;
    bool pausedAfter;
  };
  // Pause and resume share the report 0x1, which toggles playback. A pause while paused must
  // therefore send nothing, or it would start the music. Where a key is sent, 0x0 follows to
  // release it.
  const std::vector<Case> cases = {
      {iAP2WrapperWampSession::kPause, true, {}, true},
      {iAP2WrapperWampSession::kResume, true, {"0x1", "0x0"}, false},
      {iAP2WrapperWampSession::kPause, false, {"0x1", "0x0"}, true},
      {iAP2WrapperWampSession::kResume, false, {}, false},
      {iAP2WrapperWampSession::kSkipNext, false, {"0x2", "0x0"}, false},
      {iAP2WrapperWampSession::kSkipPrev, false, {"0x4", "0x0"}, false},
      {iAP2WrapperWampSession::kSetShuffle, false, {"0x8", "0x0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.procedure) + (c.paused ? " paused" : " playing"));
    Fixture f;
    f.otherAppPlays(c.paused);
    // Capturing starts after the setup, so the reports collected below come from the call alone.
    LogCapture log;
    f.wrapper->call(c.procedure, "{}", 5, ComponentId::FRONTEND_MANAGER);
    std::vector<std::string> reports;
    for (const std::string& line : log.lines()) {
      auto at = line.find("Sending AccessoryHIDReport ");
      // 27 is the length of the searched text with its closing space, so just the hex value is
      // kept.
      if (at != std::string::npos) reports.push_back(line.substr(at + 27));
    }
    EXPECT_EQ(reports, c.reports);
    // Nothing in this test plays the phone's part, so the new paused state has to come from the
    // call itself.
    EXPECT_EQ(f.media().paused(), c.pausedAfter);
    EXPECT_EQ(f.manager->hidReportState(), 0);
    // A playback call leaves no result with the delegate and sends nothing over the session's own
    // transport.
    EXPECT_TRUE(f.delegate.records().empty());
    EXPECT_TRUE(f.factory->sent.empty());
  }
}

TEST(iAP2WrapperWampSession, FakeImageCallsAreAnsweredFromTheArtwork) {
  Fixture f;
  f.otherAppPlays(false);
  f.wrapper->call(iAP2WrapperWampSession::kGetImage, R"({"id":"velmora:image:fake:0"})", 7,
                  ComponentId::FRONTEND_MANAGER);
  EXPECT_TRUE(f.delegate.records().empty());
  // There is no artwork yet, so the request is parked instead of being answered with an error or
  // an empty image.
  EXPECT_EQ(f.media().pendingImageRequests(), 1u);
  f.media().setImage({0xFF, 0xD8, 0xFF});  // also rebuilds the documents with the new image id
  // New artwork also brings document events to the delegate, so only the result records are
  // counted.
  auto results = [&] {
    std::vector<std::string> found;
    for (const std::string& record : f.delegate.records())
      if (record.rfind("result ", 0) == 0) found.push_back(record);
    return found;
  };
  ASSERT_EQ(results().size(), 1u);
  // The answer carries 7, the request id given when the call was parked, so the caller can match
  // it.
  EXPECT_EQ(results()[0].rfind("result 7 ", 0), 0u);
  EXPECT_NE(results()[0].find("bytes:ffd8ff"), std::string::npos);

  // With the phone app in front a fake id is still answered here, at once.
  f.media().setAppBundle("com.velmora.client");
  f.wrapper->call(iAP2WrapperWampSession::kGetThumbnailImage, R"({"id":"velmora:image:fake:1"})", 8,
                  ComponentId::FRONTEND_MANAGER);
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[1].rfind("result 8 ", 0), 0u);

  // Arguments it cannot read are dropped with a line, never thrown.
  for (const char* arguments : {"{", R"({"id":5})", "[1]"}) {
    LogCapture log;
    // The three texts are broken JSON, an id that is not a string, and an array instead of an
    // object. For each, sendsCall says that the session will not send the call either.
    EXPECT_FALSE(f.wrapper->sendsCall(iAP2WrapperWampSession::kGetImage, arguments));
    f.wrapper->call(iAP2WrapperWampSession::kGetImage, arguments, 9, ComponentId::FRONTEND_MANAGER);
    EXPECT_TRUE(log.contains("with unusable arguments")) << arguments;
  }
  // Request 9 got no result in any of the three rounds; the count is still that of requests 7 and
  // 8.
  EXPECT_EQ(results().size(), 2u);
}

TEST(iAP2WrapperWampSession, OtherAppsMediaReachesTheOwnerAsThePhoneAppsDocuments) {
  Fixture f;
  f.otherAppPlays(false);
  f.media().setTitle("Song");
  f.media().buildPlayerState();
  auto records = f.delegate.records();
  // One build gives one event per document, in this order. The player state goes out under
  // com.velmora.quillwren, the other two directly under com.velmora.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].rfind("event com.velmora.quillwren.player_state {", 0), 0u);
  EXPECT_EQ(records[1].rfind("event com.velmora.play_queue {", 0), 0u);
  EXPECT_EQ(records[2].rfind("event com.velmora.current_context {", 0), 0u);
  // Gone with the wrapper.
  f.wrapper.reset();
  f.media().buildPlayerState();
  EXPECT_EQ(f.delegate.records().size(), 3u);
}

}  // namespace
}  // namespace velmora::quillwren
