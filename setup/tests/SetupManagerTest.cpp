// The setup state manager with a recording broker and a real settings directory.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "setup/SetupManager.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

class SetupManagerTest : public ::testing::Test {
 protected:
  void make() { manager = std::make_unique<SetupManager>(broker, settings); }
  // Sends an event that carries nothing but its sender. updateAvailable() is separate because its
  // event takes more fields, none of which the manager reads.
  template <EventId Id>
  void deliver() {
    EventOf<Id> event(ComponentId::OTA);
    manager->onEvent(&event);
  }
  void updateAvailable() {
    events::OtaUpdateAvailable event(ComponentId::OTA, "image", "2.0", false);
    manager->onEvent(&event);
  }
  void setupEvent(const std::string& payload) {
    events::RemoteControlStateUpdate event(ComponentId::REMOTE_CONTROL_MANAGER, "com.velmora.quillwren.setup.event",
                                           payload);
    manager->onEvent(&event);
  }
  std::vector<json> requests() const {
    std::vector<json> sent;
    for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) {
      // Checked here, so a test that reads the requests also checks which procedure they called.
      EXPECT_EQ(call->get<0>(), "com.velmora.quillwren.setup.get_state");
      sent.push_back(json::parse(call->get<1>()));
    }
    return sent;
  }
  // Answers the latest call under its own id, so a request must have been sent: back() on an empty
  // vector is undefined.
  void reply(const CallResult& payload) {
    EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> event(
        ComponentId::REMOTE_CONTROL_MANAGER, payload, broker->all<EventId::REMOTE_CONTROL_CALL>().back()->get<2>(),
        ComponentId::SETUP_MANAGER);
    manager->onEvent(&event);
  }
  std::vector<std::string> published() const {
    std::vector<std::string> states;
    for (const auto* status : broker->all<EventId::SETUP_STATUS>()) states.push_back(status->get<0>());
    return states;
  }

  TempDir dir;
  LogCapture log;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<storage::StorageClient> settings = std::make_shared<storage::StorageClient>(dir.file("s"), false);
  // Declared last and so destroyed first, while the log still exists for requests that fail at
  // that moment.
  std::unique_ptr<SetupManager> manager;
};

TEST_F(SetupManagerTest, FirstStartPublishesTheEmptyStateAndReportsNoUpdateNeeded) {
  make();
  EXPECT_EQ(published(), std::vector<std::string>{""});
  // No update was announced before, so the end of the check alone leads to a request.
  deliver<EventId::OTA_CHECK_DONE>();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0], (json{{"current", ""}, {"ota", "not_needed"}}));
  reply(std::string(R"({"state":"wifi"})"));
  EXPECT_EQ(settings->getString("setup_state"), "wifi");
  EXPECT_EQ(published(), (std::vector<std::string>{"", "wifi"}));
  EXPECT_TRUE(log.contains("Setup next state: wifi"));
}

// Five events give three requests: both OTA_CHECK_DONE are ignored because an update was
// available, the second even after the failure. Ignored events use up no id, so the ids run 1, 2,
// 3.
TEST_F(SetupManagerTest, EachUpdateOutcomeIsReportedAndAnAvailableUpdateSilencesNotNeeded) {
  settings->setString("setup_state", "update", true, std::chrono::system_clock::now());
  make();
  EXPECT_EQ(published(), std::vector<std::string>{"update"});
  updateAvailable();
  deliver<EventId::OTA_CHECK_DONE>();
  deliver<EventId::OTA_INSTALLED>();
  deliver<EventId::OTA_FAILED>();
  deliver<EventId::OTA_CHECK_DONE>();
  std::vector<std::string> outcomes;
  for (const json& request : requests()) {
    // No request is answered in this test, so the stored state stays as it was.
    EXPECT_EQ(request["current"], "update");
    outcomes.push_back(request["ota"]);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"not_started", "complete", "failed"}));
  std::vector<uint32_t> ids;
  for (const auto* call : broker->all<EventId::REMOTE_CONTROL_CALL>()) ids.push_back(call->get<2>());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(SetupManagerTest, UnusablePayloadsChangeNothingSilently) {
  make();
  // The last payload is a valid object with the wrong member: events are read from "event",
  // replies from "state".
  for (const char* payload : {R"({"event":5})", "not json", "[\"x\"]", R"({"state":"x"})"}) setupEvent(payload);
  deliver<EventId::OTA_FAILED>();
  for (const char* payload : {R"({"state":5})", "{", R"({"event":"x"})"}) {
    reply(std::string(payload));
    // Puts a new request out for the next reply to answer; the one sent in the last round takes
    // the bytes after the loop.
    deliver<EventId::OTA_FAILED>();
  }
  reply(std::vector<uint8_t>{1});
  EXPECT_FALSE(settings->getString("setup_state"));
  EXPECT_EQ(published(), std::vector<std::string>{""});
  EXPECT_EQ(log.count("Setup next state"), 0u);
}

TEST_F(SetupManagerTest, FinishedIsFinalButAnOutstandingReplyIsStillAdopted) {
  make();
  deliver<EventId::OTA_INSTALLED>();  // request out
  // Finishes the flow without cancelling the request sent just before, which is still unanswered.
  setupEvent(R"({"event":"finished"})");
  EXPECT_EQ(settings->getString("setup_state"), "finished");
  setupEvent(R"({"event":"wifi"})");
  EXPECT_TRUE(log.contains("Setup flow finished, ignoring event"));
  deliver<EventId::OTA_FAILED>();
  EXPECT_TRUE(log.contains("Setup flow finished"));
  EXPECT_EQ(requests().size(), 1u);
  // Adopted although "finished" is stored, because onSetupStateReply does not look at the stored
  // state as onSetupEvent does.
  reply(std::string(R"({"state":"again"})"));
  EXPECT_EQ(settings->getString("setup_state"), "again");
  EXPECT_EQ(published(), (std::vector<std::string>{"", "finished", "again"}));
}

TEST_F(SetupManagerTest, AFailedRequestIsLoggedAndNotRetried) {
  make();
  deliver<EventId::OTA_FAILED>();
  // The 1 is the id of the new manager's first request, which the error must carry to reach its
  // callback.
  EventOf<EventId::REMOTE_CONTROL_CALL_ERROR> error(ComponentId::REMOTE_CONTROL_MANAGER, "no phone", 1,
                                                    ComponentId::SETUP_MANAGER);
  manager->onEvent(&error);
  EXPECT_TRUE(log.contains("Failed to set setup state: no phone"));
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
