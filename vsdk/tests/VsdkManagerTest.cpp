// The voice component without its thread: construction, the mute rule, the events it handles
// and the voice SDK callbacks, against a recording broker, hand-fired timers, a fake clock and
// settings in a private directory.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "common/testing/FakeOneShotTimers.h"
#include "common/testing/FakeSystemClock.h"
#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "phone-bt/tests/RecordingPitstopLog.h"
#include "storage/StorageClient.h"
#include "vsdk/VsdkIapRequest.h"
#include "vsdk/VsdkManager.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk/tests/VsdkTestTypes.h"

namespace velmora::quillwren {
namespace {

using nlohmann::json;
using testing::FakeOneShotTimers;
using testing::FakeSystemClock;
using testing::LogCapture;
using testing::RecordingBroker;
using testing::RecordingPitstopLog;
using testing::TempDir;

// Runs a VsdkManager directly on the test thread, except in the last test, which starts the voice
// thread too. A test first fills the configuration and stored settings, then constructs the
// manager, because both are handed to the constructor. Input goes in as events through onEvent or
// as direct calls of the voice SDK callbacks. Results are read back from the recording broker, the
// stored settings, the pending timers, the pitstop records and the captured log. Time moves only
// when a test advances the fake clock or fires a timer by hand. GoogleTest builds a new fixture
// for each test, so state is shared only within one test.
class VsdkManagerTest : public ::testing::Test {
 protected:
  // The paths depend on the private directory, so they are filled in here and not in initializers.
  // Nothing creates the capture path; the test that runs the voice thread replaces it with a fifo.
  void SetUp() override {
    vsdk_testing::registerVsdkTestTypes();
    vsdk_testing::writeSpotterModel(dir.file("spot.wwe"));
    config.wakewords[0].file = dir.file("spot.wwe");
    config.afeType = "dummy";
    config.recordDevice = dir.file("no-such-input");
  }

  // The constructor publishes a mute and a wake word status event. The second clear drops them, so
  // lastMute() returns nothing until the manager reacts to something the test sends. Calling
  // make() again in one test reuses the same settings, timers and pitstop log.
  std::shared_ptr<VsdkManager> make() {
    broker->clear();
    // The exit callback only notes the status, so a test can see that the process would have
    // ended. It captures the fixture, so the manager must not outlive it.
    VsdkManager::Seams seams{timers, clock, [this](int status) { exits.push_back(status); }};
    auto manager = std::make_shared<VsdkManager>(broker, config, settings, pitstop, nullptr, seams);
    broker->clear();
    return manager;
  }

  // The event lives on the stack for the length of the call, so a handler that kept the pointer
  // would be left with a dangling one.
  template <EventId Id, typename... Args>
  void deliver(VsdkManager& manager, Args&&... args) {
    EventOf<Id> event(ComponentId::TEST, std::forward<Args>(args)...);
    manager.onEvent(&event);
  }
  // The payload is passed on as raw text, which lets the tests send broken JSON as well as
  // well-formed JSON of the wrong shape.
  void stateUpdate(VsdkManager& manager, const std::string& topic, const std::string& payload) {
    events::RemoteControlStateUpdate event(ComponentId::TEST, topic, payload);
    manager.onEvent(&event);
  }
  // The defaults describe an ordinary Android phone with no relaunch pending, so most callers
  // state only whether the link is up.
  void connection(VsdkManager& manager, bool connected, bool relaunch = false, int platform = PHONE_TYPE_ANDROID) {
    events::RemoteControlConnectionStatus event(ComponentId::TEST, "00:11:22:33:44:55", connected, relaunch, platform);
    manager.onEvent(&event);
  }
  // The value of the last VSDK_ON_MUTE, or nothing.
  std::optional<bool> lastMute() const {
    auto all = broker->all<EventId::VSDK_ON_MUTE>();
    // An empty optional equals neither true nor false, so a comparison with lastMute() also fails
    // when no mute event was published at all.
    if (all.empty()) return std::nullopt;
    return all.back()->get<0>();
  }
  // Pairs of procedure name and argument text, in the order of publishing. Tests compare the
  // argument as literal text, so its key order counts.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto* c : broker->all<EventId::REMOTE_CONTROL_CALL>()) out.emplace_back(c->get<0>(), c->get<1>());
    return out;
  }

  // Must stay ahead of the settings member: members are initialized in the order of declaration,
  // and the settings path is taken from this directory. It is also destroyed after the settings
  // for the same reason.
  TempDir dir;
  QuillwrenConfig config;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::shared_ptr<storage::StorageClient> settings = std::make_shared<storage::StorageClient>(dir.file("settings"), false);
  std::shared_ptr<RecordingPitstopLog> pitstop = std::make_shared<RecordingPitstopLog>();
  std::shared_ptr<FakeOneShotTimers> timers = std::make_shared<FakeOneShotTimers>();
  std::shared_ptr<FakeSystemClock> clock = std::make_shared<FakeSystemClock>();
  // Statuses given to the exit callback. Empty means that no exit was requested.
  std::vector<int> exits;
};

// Constructs the manager by hand because make() would clear the very events that are checked here.
TEST_F(VsdkManagerTest, StartsMutedAndPublishesTheWakewordStatusFromItsConfiguration) {
  LogCapture log;
  // The option is in bits while the SDK configuration wants bytes, so 32 must come out as an
  // audio_sample_size of 4.
  config.recordBits = 32;
  config.recordChannels = 4;
  config.inputChannels = 3;
  config.afeType = "vod";
  config.afeFile = "/plain.dlb";
  config.afeFileVod = "/vod.dlb";
  VsdkManager::Seams seams{timers, clock, {}};
  VsdkManager manager(broker, config, settings, pitstop, nullptr, seams);
  // Comparing the whole list fixes the order, mute before status, and also shows that construction
  // publishes nothing else.
  ASSERT_EQ(broker->ids(), (std::vector<EventId>{EventId::VSDK_ON_MUTE, EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS}));
  EXPECT_TRUE(broker->all<EventId::VSDK_ON_MUTE>()[0]->get<0>());
  EXPECT_TRUE(broker->all<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>()[0]->get<0>());

  const vsdk::VsdkConfig& c = manager.vsdkConfig();
  EXPECT_EQ(c.afe_model_file_path, "/vod.dlb");
  EXPECT_EQ(c.audio_sample_size, 4);
  EXPECT_EQ(c.audio_num_channels, 4);
  EXPECT_EQ(c.audio_num_inputs, 3);
  EXPECT_EQ(c.asr_channel_index, -1);
  EXPECT_EQ(c.num_wakeword_engines, 2);
  EXPECT_EQ(c.wakeword_config.main_wakeword.wakeword_file_path, dir.file("spot.wwe"));
  EXPECT_EQ(c.wakeword_config.main_wakeword.wakeword_operating_point, 4);
  EXPECT_EQ(c.wakeword_config.local_commands.wakeword_operating_point, 18);
  // The SDK configuration holds the plain address of the manager for its callbacks, so the manager
  // has to stay at that address while the configuration is in use.
  EXPECT_EQ(c.callbacks, &manager);
  EXPECT_TRUE(log.contains("AFE model file selected = /vod.dlb"));
  EXPECT_TRUE(log.contains("vSDK Config parameters:"));
  EXPECT_TRUE(log.contains("restored vsdk velmora ww status 1"));
  // The per-kind settings of the own wake words as the options give them.
  const auto hey = manager.context().kindSettings(vsdk::HEY_VELMORA);
  EXPECT_TRUE(hey.wakewordEnabled);
  EXPECT_FALSE(hey.includeWakeword);  // --send-wakeword off
  EXPECT_TRUE(hey.localCommands);
  EXPECT_EQ(hey.encoding, vsdk::kEncodingOggOpusVbr);
  EXPECT_EQ(hey.bitrate, 64000);
  EXPECT_EQ(hey.flushIntervalMs, 100);
}

TEST_F(VsdkManagerTest, AfeModelFileByFrontEndType) {
  // A special model file counts only for its own front end type and only when it is not empty.
  // With type "vod", no vod file and "/b" for bolom, the result is the general "/a" and not "/b";
  // type "dummy" ignores both special files.
  struct Case {
    const char* type;
    const char* vod;
    const char* bolom;
    const char* expected;
  } cases[] = {{"vod", "/v", "/b", "/v"},     {"vod", "", "/b", "/a"},    {"bolom", "/v", "/b", "/b"},
               {"bolom", "/v", "", "/a"},     {"dummy", "/v", "/b", "/a"}};
  for (const Case& c : cases) {
    config.afeType = c.type;
    config.afeFile = "/a";
    config.afeFileVod = c.vod;
    config.afeFileBolom = c.bolom;
    // The manager is a temporary that lives until the comparison is finished, so the reference
    // into its configuration stays valid that long.
    EXPECT_EQ(make()->vsdkConfig().afe_model_file_path, c.expected) << c.type << " " << c.vod << " " << c.bolom;
  }
}

TEST_F(VsdkManagerTest, PlaybackOfTestAudioReplacesTheCaptureOnlyWhenAsked) {
  for (bool playback : {false, true}) {
    config.playbackRawMicAudio = playback;
    auto manager = make();
    // The replacement is looked up by the manager's context, and the flag is read from the
    // configuration passed at construction. Each pass therefore needs a manager of its own.
    EXPECT_EQ(static_cast<bool>(vsdk::afe::fileReadReplacement(&manager->context(), 4)), playback);
  }
}

// A bench plays two files; the phone answers the first one only. Its record goes out when the
// second file starts, the second's 10 s after playback ended; the records are stored, sent at
// once, and the process exits after the grace the phone gets to take them.
TEST_F(VsdkManagerTest, TestPlaybackRecordsEachFileAndExitsAfterTheSession) {
  // The directory where the manager writes one ".result" file per played file, named after it.
  // Both are read back at the end of the test.
  config.recordRequestsDir = dir.path();
  config.exitAfterPlayback = true;
  auto manager = make();
  // A name that is not empty starts a new record. The callbacks that follow, up to the next
  // OnFilename, fill in that record's wake word, transcript and intent.
  manager->OnFilename("cafe.wav+talk.wav");
  manager->OnWakeWord("hey", vsdk::HEY_VELMORA, false, 0, nullptr);
  manager->OnIntermediateResult(R"({"asr":{"isFinal":true,"transcript":"next song"}})");
  manager->OnIntent(R"({"intent":"next"})");
  // Starting the second file closes the first record at once, so one test_result exists before a
  // timer has fired. The "-mirrored" ending becomes the record's mirrored flag.
  manager->OnFilename("cafe.wav+talk.wav-mirrored");
  ASSERT_EQ(pitstop->withEvent("test_result").size(), 1u);
  EXPECT_EQ(pitstop->withEvent("test_result")[0]["transcript"], "next song");
  manager->OnWakeWord("hey", vsdk::HEY_VELMORA, false, 0, nullptr);
  // An empty name means that playback has ended. The last file has no successor to close its
  // record, so a timer of 10000 ms does it and leaves the phone time to answer.
  manager->OnFilename("");
  EXPECT_EQ(timers->pending(), (std::vector<int>{10000}));
  EXPECT_TRUE(exits.empty());
  // This writes the second result and the session record and flushes the log once. Exit is not
  // called yet; it only follows when the grace timer armed here fires.
  ASSERT_TRUE(timers->fire(10000));
  EXPECT_EQ(pitstop->flushes, 1);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(timers->pending(), (std::vector<int>{VsdkManager::kExitGraceMs}));
  ASSERT_TRUE(timers->fire(VsdkManager::kExitGraceMs));
  EXPECT_EQ(exits, std::vector<int>{0});
  // The persisted list runs parallel to the records, so the same index is used for both. Two
  // results and one session record give 3.
  size_t stored = 0;
  for (size_t i = 0; i < pitstop->records.size(); ++i)
    if (pitstop->records[i].value("type", "") == "automated_afe_test") stored += pitstop->persisted[i];
  EXPECT_EQ(stored, 3u) << "both results and the session record survive the exit";
  const auto results = pitstop->withEvent("test_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["mirrored"], true);
  EXPECT_EQ(pitstop->withEvent("test_session").size(), 1u);
  std::ifstream second(dir.file("cafe.wav+talk.wav-mirrored.result"));
  const auto record = nlohmann::json::parse(second);
  // The second file got a wake word but no answer, and its record is still written with the
  // trigger noted.
  EXPECT_EQ(record["ww_triggered"], true);
  EXPECT_EQ(record["afe_type"], "dummy");
  std::ifstream first(dir.file("cafe.wav+talk.wav.result"));
  EXPECT_EQ(nlohmann::json::parse(first)["intent"], "next");
}

// Muted unless the microphone may be used, the link is up, setup finished and the user did not mute.
TEST_F(VsdkManagerTest, MuteTruthTable) {
  // Missing values do not all count alike: without a stored mic_mute the user is taken as not
  // having muted, but without a stored setup state or permission the result is muted. The first
  // row leaves mic_mute out and expects false, while the last leaves the permission out and
  // expects true.
  struct Case {
    bool connected;
    const char* setup;  // null: not stored
    int canUse;         // -1: not stored
    int micMute;        // -1: not stored
    bool muted;
  } cases[] = {
      {true, "finished", 1, -1, false}, {true, "finished", 1, 0, false}, {true, "finished", 1, 1, true},
      {false, "finished", 1, -1, true}, {true, "started", 1, -1, true},  {true, nullptr, 1, -1, true},
      {true, "finished", 0, -1, true},  {true, "finished", -1, -1, true},
  };
  for (const Case& c : cases) {
    // The settings outlive the manager of each pass. Without this, a value marked as not stored
    // would still be there from the row before.
    settings->clear();
    const auto now = std::chrono::system_clock::now();
    if (c.setup) settings->setString("setup_state", c.setup, true, now);
    if (c.canUse >= 0) settings->setBool("can_use_quillwren", c.canUse == 1, true, now);
    if (c.micMute >= 0) settings->setBool("mic_mute", c.micMute == 1, true, now);
    auto manager = make();
    // The connection event makes the manager apply the rule and publish the outcome, since the
    // events of construction have been cleared.
    connection(*manager, c.connected);
    EXPECT_EQ(lastMute(), c.muted) << c.connected << " " << (c.setup ? c.setup : "-") << " " << c.canUse << " " << c.micMute;
  }
}

TEST_F(VsdkManagerTest, ARelaunchPendingDisconnectionRestoresInsteadOfMuting) {
  const auto now = std::chrono::system_clock::now();
  settings->setString("setup_state", "finished", true, now);
  settings->setBool("can_use_quillwren", true, true, now);
  auto manager = make();
  LogCapture log;
  // The link is down, so both kinds of disconnection end in muted. Only the "restored vsdk mute"
  // line tells them apart: it appears for the pending relaunch, and its count stays at 1 after the
  // plain disconnection.
  connection(*manager, false, true);
  EXPECT_TRUE(log.contains("restored vsdk mute 1, interapp:0 user_muted:0 finished_setup:1 can_use_quillwren:1"));
  EXPECT_EQ(lastMute(), true);
  connection(*manager, false, false);
  EXPECT_EQ(log.count("restored vsdk mute"), 1u);
  EXPECT_EQ(lastMute(), true);

  // Setup, permissions and restricted mode go through the same rule.
  connection(*manager, true);
  EXPECT_EQ(lastMute(), false);
  // Restricted mode mutes although the other conditions hold, and leaving it brings back the
  // unmuted state without a new connection.
  deliver<EventId::DEVICE_RESTRICTED_MODE>(*manager, true);
  EXPECT_EQ(lastMute(), true);
  deliver<EventId::DEVICE_RESTRICTED_MODE>(*manager, false);
  EXPECT_EQ(lastMute(), false);
  deliver<EventId::DEVICE_PERMISSIONS>(*manager, false);
  EXPECT_EQ(lastMute(), true);
  deliver<EventId::DEVICE_PERMISSIONS>(*manager, true);
  EXPECT_EQ(lastMute(), false);
  // The events are counted because the last value alone can't show whether a new one was
  // published. "started" adds none and "finished" adds exactly one.
  const size_t before = broker->count(EventId::VSDK_ON_MUTE);
  deliver<EventId::SETUP_STATUS>(*manager, std::string("started"));
  EXPECT_EQ(broker->count(EventId::VSDK_ON_MUTE), before);
  deliver<EventId::SETUP_STATUS>(*manager, std::string("finished"));
  EXPECT_EQ(broker->count(EventId::VSDK_ON_MUTE), before + 1);
}

TEST_F(VsdkManagerTest, MuteIntentPersistsAndOutlivesTheNextConnection) {
  const auto now = std::chrono::system_clock::now();
  settings->setString("setup_state", "finished", true, now);
  settings->setBool("can_use_quillwren", true, true, now);
  auto manager = make();
  connection(*manager, true);
  ASSERT_EQ(lastMute(), false);
  LogCapture log;
  // Three payloads that must not mute: text that is no JSON, a custom member that is no object,
  // and an intent that is no string. None may let an exception out of onEvent.
  stateUpdate(*manager, "com.velmora.quillwren.voice.session_updates", "not json");
  EXPECT_TRUE(log.contains("ERROR parsing json VsdkManager: "));
  stateUpdate(*manager, "com.velmora.quillwren.voice.session_updates", R"({"nlu":{"custom":"MUTE_MIC"}})");
  stateUpdate(*manager, "com.velmora.quillwren.voice.session_updates", R"({"nlu":{"custom":{"intent":5}}})");
  EXPECT_EQ(lastMute(), false);
  EXPECT_EQ(log.count("Dropping late voice response"), 3u) << "no session runs";
  // Here the intent has the right shape. It takes effect although no voice session runs, and it is
  // stored as mic_mute.
  stateUpdate(*manager, "com.velmora.quillwren.voice.session_updates", R"({"nlu":{"custom":{"intent":"MUTE_MIC"}}})");
  EXPECT_EQ(lastMute(), true);
  EXPECT_EQ(settings->getBool("mic_mute"), true);
  // A new connection applies the mute rule again. The stored mic_mute is what keeps the result at
  // muted although the link is up.
  connection(*manager, true);
  EXPECT_EQ(lastMute(), true);
}

TEST_F(VsdkManagerTest, LoginChangesActOnlyWhenTheValueChanges) {
  const auto now = std::chrono::system_clock::now();
  settings->setString("setup_state", "finished", true, now);
  settings->setBool("can_use_quillwren", true, true, now);
  auto manager = make();
  connection(*manager, true);
  const std::string topic = "com.velmora.session_state";
  const size_t start = broker->count(EventId::VSDK_ON_MUTE);
  // False changes nothing at this point, so the manager starts out as not logged in. A string
  // instead of a boolean and truncated JSON are ignored without an event.
  stateUpdate(*manager, topic, R"({"is_logged_in":false})");
  stateUpdate(*manager, topic, R"({"is_logged_in":"yes"})");
  stateUpdate(*manager, topic, "[1,2");
  EXPECT_EQ(broker->count(EventId::VSDK_ON_MUTE), start);
  stateUpdate(*manager, topic, R"({"is_logged_in":true})");
  EXPECT_EQ(lastMute(), false);
  // Repeating the value adds no event, so the count stays at start + 1 after two identical logins.
  stateUpdate(*manager, topic, R"({"is_logged_in":true})");
  EXPECT_EQ(broker->count(EventId::VSDK_ON_MUTE), start + 1);
  // Logging out mutes even though the link, setup and permission are all still in order.
  stateUpdate(*manager, topic, R"({"is_logged_in":false})");
  EXPECT_EQ(lastMute(), true);
}

TEST_F(VsdkManagerTest, TextToSpeechStateIsResetByTimer) {
  auto manager = make();
  const std::string topic = "com.velmora.quillwren.tts.state";
  stateUpdate(*manager, topic, R"({"state":"STARTED"})");
  // A repeated STARTED leaves one timer pending, not two, so a single FINISHED is enough to clear
  // it.
  stateUpdate(*manager, topic, R"({"state":"STARTED"})");
  EXPECT_EQ(timers->pending(), (std::vector<int>{20000}));
  stateUpdate(*manager, topic, R"({"state":"FINISHED"})");
  EXPECT_TRUE(timers->pending().empty());
  // This time no FINISHED follows, and the timer resets the state after 20000 ms. Otherwise a lost
  // message would leave the state at started.
  stateUpdate(*manager, topic, R"({"state":"STARTED"})");
  LogCapture log;
  EXPECT_TRUE(timers->fire(20000));
  EXPECT_TRUE(log.contains("Resetting TTS state by timer"));
  // A state that is no string is ignored and arms no timer.
  stateUpdate(*manager, topic, R"({"state":7})");
  EXPECT_TRUE(timers->pending().empty());
}

TEST_F(VsdkManagerTest, UserInterfaceActions) {
  auto manager = make();
  auto action = [&](const std::string& text) { deliver<EventId::FRONTEND_ACTION>(*manager, text); };
  // With preserve set to false the mute is published but not stored, so mic_mute remains absent.
  // The unmute below has no attributes and is stored, which makes storing the default.
  action(R"({"type":"key","action":"mute_mic","attributes":{"preserve":false}})");
  EXPECT_EQ(lastMute(), true);
  EXPECT_FALSE(settings->getBool("mic_mute").has_value());
  action(R"({"type":"key","action":"unmute_mic"})");
  EXPECT_EQ(lastMute(), false);
  EXPECT_EQ(settings->getBool("mic_mute"), false);
  action(R"({"type":"voice","action":"mute_mic"})");  // the wrong category does nothing
  EXPECT_EQ(lastMute(), false);

  // Push-to-talk while muted still publishes.
  action(R"({"type":"key","action":"mute_mic"})");
  action(R"({"type":"voice","action":"push_to_talk"})");
  // One press comes as a user interface action and two as events carrying a start reason as a
  // number. Each gives one wake word event, in the order sent; a number without a name of its own
  // gets a fallback reason.
  deliver<EventId::VSDK_PUSH_TO_TALK>(*manager, 12);
  deliver<EventId::VSDK_PUSH_TO_TALK>(*manager, static_cast<int>(vsdk::PUSH_TO_TALK_ALEXA));
  auto wakewords = broker->all<EventId::VSDK_ON_WAKEWORD>();
  ASSERT_EQ(wakewords.size(), 3u);
  EXPECT_EQ(wakewords[0]->phrase, "PTT");
  EXPECT_EQ(wakewords[0]->reason, "PUSH_TO_TALK");
  EXPECT_EQ(wakewords[1]->reason, "UNKOWN");
  EXPECT_EQ(wakewords[2]->reason, "PUSH_TO_TALK_ALEXA");

  // The switch has three effects that must agree: the stored setting, the published status and the
  // settings the voice context uses. The off and on checks look at different wake words, as one
  // switch governs both.
  action(R"({"type":"voice","action":"velmora_wakeword_off"})");
  EXPECT_EQ(settings->getBool("wakewords/velmora"), false);
  EXPECT_FALSE(broker->all<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>().back()->get<0>());
  EXPECT_FALSE(manager->context().kindSettings(vsdk::OK_VELMORA).wakewordEnabled);
  action(R"({"type":"voice","action":"velmora_wakeword_on"})");
  EXPECT_TRUE(broker->all<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>().back()->get<0>());
  EXPECT_TRUE(manager->context().kindSettings(vsdk::HEY_VELMORA).wakewordEnabled);
  // An action that can't be parsed must be dropped inside the manager; an escaping exception would
  // fail the test.
  action("{broken");
}

TEST_F(VsdkManagerTest, FakeResponsesForOtherAssistants) {
  auto manager = make();
  std::vector<unsigned char>* none = nullptr;
  // Google only with an Android phone.
  connection(*manager, true, false, PHONE_TYPE_IPHONE);
  // The result 3 marks the refusal because of the phone type. The failure event takes the place of
  // the wake word event, and no fake response is scheduled.
  EXPECT_EQ(manager->OnWakeWord("hey_google", vsdk::GOOGLE, false, 100, none), 3);
  auto failed = broker->all<EventId::VSDK_ON_WAKEWORD_FAILED>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->reason, "GOOGLE");
  EXPECT_EQ(failed[0]->failure, "NOT_ON_ANDROID");
  EXPECT_EQ(broker->count(EventId::VSDK_ON_WAKEWORD), 0u);
  EXPECT_TRUE(timers->pending().empty());

  // The own wake word returns 0 and arms no timer, since fake responses are made only for other
  // assistants.
  EXPECT_EQ(manager->OnWakeWord("Hey_Velmora", vsdk::HEY_VELMORA, true, 100, none), 0);
  EXPECT_TRUE(timers->pending().empty());
  connection(*manager, true, true, PHONE_TYPE_ANDROID);
  EXPECT_EQ(manager->OnWakeWord("hey_google", vsdk::GOOGLE, true, 9000, none), 0);
  EXPECT_EQ(broker->count(EventId::RECONNECT_LAUNCH_APP), 1u);
  auto wakeword = broker->all<EventId::VSDK_ON_WAKEWORD>().back();
  EXPECT_EQ(wakeword->reason, "GOOGLE");
  EXPECT_TRUE(wakeword->seamless);
  EXPECT_EQ(wakeword->wakewordEnd, 9000u);
  // Another assistant sends no transcript or intent to the manager, so these two timers stand in
  // for it. Between them they publish one fake transcript and one fake intent.
  EXPECT_EQ(timers->pending(), (std::vector<int>{100, 1000}));
  ASSERT_TRUE(timers->fire(100));
  ASSERT_TRUE(timers->fire(1000));
  auto intermediate = broker->all<EventId::VSDK_PUBLISH_FAKE_INTERMEDIATE>();
  auto intent = broker->all<EventId::VSDK_PUBLISH_FAKE_INTENT>();
  ASSERT_EQ(intermediate.size(), 1u);
  ASSERT_EQ(intent.size(), 1u);
  EXPECT_EQ(intermediate[0]->source, ComponentId::VSDK_WAKEWORD);
  EXPECT_EQ(intermediate[0]->get<0>(), "Invoking GOOGLE");

  // They come back to the manager and become what the screen shows.
  manager->onEvent(intermediate[0]);
  manager->onEvent(intent[0]);
  EXPECT_EQ(broker->all<EventId::VSDK_ON_INTERMEDIATE_RESULT>().back()->get<0>(),
            R"({"asr":{"isEndOfSpeech":true,"isFinal":true,"transcript":"Invoking GOOGLE"}})");
  EXPECT_EQ(broker->all<EventId::VSDK_ON_INTENT>().back()->get<0>(),
            R"({"nlu":{"custom":{"action":"PLAY_PLAYLIST","connect_action_taken":false,"intent":"PLAY","query":"Invoking GOOGLE"}}})");
}

TEST_F(VsdkManagerTest, LocalCommandsReachThePhone) {
  auto manager = make();
  // With the link down the command is accepted with 0 but nothing is sent, neither the call nor
  // the event.
  EXPECT_EQ(manager->OnLocalCommand(vsdk::LC_NEXT), 0);
  EXPECT_TRUE(broker->published.empty()) << "interapp is down";
  connection(*manager, true);
  // The table of commands is the reporting layer's; here: the call goes out before the event,
  // and remote configuration switches stopping on and off.
  broker->clear();
  EXPECT_EQ(manager->OnLocalCommand(vsdk::LC_PREVIOUS), 0);
  ASSERT_EQ(broker->ids(), (std::vector<EventId>{EventId::REMOTE_CONTROL_CALL, EventId::VSDK_ON_LOCAL_COMMAND}));
  EXPECT_EQ(calls()[0], std::make_pair(std::string("com.velmora.quillwren.skip_prev"),
                                       std::string(R"({"allow_seeking":false})")));
  EXPECT_EQ(broker->all<EventId::VSDK_ON_LOCAL_COMMAND>()[0]->get<0>(), "PREVIOUS");
  // The final false shows that the switch can also be turned off again after it was on. LC_MUTE is
  // governed by the stop switch and reported as "STOP"; while switched off it returns 1 and
  // publishes nothing.
  for (bool enabled : {false, true, false}) {
    deliver<EventId::RCS_CONFIG_UPDATE>(*manager, json{{"local_command_stop_enabled", enabled}});
    broker->clear();
    EXPECT_EQ(manager->OnLocalCommand(vsdk::LC_MUTE), enabled ? 0 : 1);
    EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), enabled ? 1u : 0u);
    if (enabled) EXPECT_EQ(broker->all<EventId::VSDK_ON_LOCAL_COMMAND>()[0]->get<0>(), "STOP");
  }
  broker->clear();
  // A command the manager does not know returns 1, unlike the 0 for a known command while the link
  // is down.
  EXPECT_EQ(manager->OnLocalCommand(static_cast<vsdk::VsdkLocalCommand>(42)), 1);
  EXPECT_TRUE(broker->published.empty());
}

TEST_F(VsdkManagerTest, OnlyFinalResultsArePublished) {
  auto manager = make();
  // Dropped without an exception: a false flag, a flag given as the string "true", truncated JSON
  // and an asr member that is no object. Only the boolean true lets a result through.
  for (const char* text : {R"({"asr":{"isFinal":false}})", R"({"asr":{"isFinal":"true"}})", "{", R"({"asr":1})"})
    manager->OnIntermediateResult(text);
  EXPECT_EQ(broker->count(EventId::VSDK_ON_INTERMEDIATE_RESULT), 0u);
  manager->OnIntermediateResult(R"({"asr":{"isFinal":true,"transcript":"play"}})");
  EXPECT_EQ(broker->count(EventId::VSDK_ON_INTERMEDIATE_RESULT), 1u);
  manager->OnThinking();
  manager->OnTimeout();
  manager->OnError("backend");
  manager->OnIntent("{}");
  EXPECT_EQ(broker->count(EventId::VSDK_ON_THINKING), 1u);
  EXPECT_EQ(broker->count(EventId::VSDK_ON_TIMEOUT), 1u);
  EXPECT_EQ(broker->all<EventId::VSDK_ON_ERROR>()[0]->get<0>(), "backend");
}

TEST_F(VsdkManagerTest, WindLevelTableFromTheSlots) {
  // A level uses the last slot whose own wind level is not above it. With slots at 0, 2 and 4,
  // level 1 stays on the first slot and level 3 on the second. A single slot at 3 serves levels 0
  // to 3, also those below its own, and without files one entry for level 0 remains.
  struct Case {
    std::array<const char*, 3> files;
    std::array<int, 3> winds;
    int maxLevel;
    std::vector<int> slotOfLevel;  // 0-based slot of each level 0..max
  } cases[] = {
      {{"a", "b", "c"}, {0, 2, 4}, 4, {0, 0, 1, 1, 2}},
      {{"a", "", ""}, {3, 0, 0}, 3, {0, 0, 0, 0}},
      {{"", "", ""}, {0, 2, 4}, 0, {0}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      config.wakewords[i].file = c.files[i];
      config.wakewords[i].windLevel = c.winds[i];
      config.wakewords[i].sensitivity = 10 + i;
      config.wakewords[i].hpfFrequency = 100 * (i + 1);
    }
    auto manager = make();
    const WindLevelTable& table = manager->windLevels();
    EXPECT_EQ(table.maxLevel(), c.maxLevel);
    // There is one entry for each level from 0 to the maximum, so the count is maxLevel plus one.
    // The check must stop the test on failure, as the loop below indexes by level.
    ASSERT_EQ(table.entries().size(), c.slotOfLevel.size());
    for (size_t level = 0; level < c.slotOfLevel.size(); ++level)
      EXPECT_EQ(table.at(static_cast<int>(level)).file, c.files[c.slotOfLevel[level]]) << level;
  }
}

TEST_F(VsdkManagerTest, WindRecordsAndModelSwitch) {
  const char* files[] = {"slot1.wwe", "slot2.wwe", "slot3.wwe"};
  const int hpf[] = {100, 100, 300};
  // Slot i gets sensitivity 10 + i and wind level 2 * i, so the slots start at levels 0, 2 and 4.
  // The first two share a frequency on purpose: a switch depends on the frequency, not on the file
  // name.
  for (int i = 0; i < 3; ++i) config.wakewords[i] = {files[i], 10 + i, hpf[i], 2 * i};
  auto manager = make();
  LogCapture log;
  auto windRecords = [&] {
    std::vector<int> levels;
    for (const auto& r : pitstop->records)
      if (r.value("type", "") == "wind_noise") levels.push_back(r["wind_level"].get<int>());
    return levels;
  };
  // Before the first report the level is -1, which has no entry (no frequency): the first
  // report loads its level's model; levels 0 and 1 share slot 1.
  for (int level : {0, 1, 0}) manager->OnWindDetectorLevel(level, 0.5f);
  EXPECT_TRUE(windRecords().empty());
  EXPECT_EQ(log.count("Wind level change -1 -> 0, will update HPF: 100 WW: slot1.wwe, 10"), 1u);
  EXPECT_EQ(broker->count(EventId::VSDK_ON_WIND_DETECTOR_LEVEL), 3u);
  // Slot 2 has slot 1's frequency: no switch.
  manager->OnWindDetectorLevel(2, 2.5f);
  EXPECT_EQ(log.count("Wind level change"), 1u);
  EXPECT_EQ(windRecords(), (std::vector<int>{2}));
  // Records are spaced out in time. Level 1 is held back 10 s after the record for level 2, and is
  // written once 10 + 301 = 311 s have passed.
  clock->advance(std::chrono::seconds(10));
  manager->OnWindDetectorLevel(1, 1.0f);
  EXPECT_EQ(windRecords(), (std::vector<int>{2}));
  clock->advance(std::chrono::seconds(301));
  manager->OnWindDetectorLevel(1, 1.0f);
  EXPECT_EQ(windRecords(), (std::vector<int>{2, 1}));
  EXPECT_DOUBLE_EQ(pitstop->records.back()["wind_stat"].get<double>(), 1.0);

  // Level 6 is capped at 4: slot 3's model and frequency, and the engine restarts.
  manager->OnWindDetectorLevel(6, 9.0f);
  EXPECT_TRUE(log.contains("Wind level change 1 -> 6, will update HPF: 300 WW: slot3.wwe, 12"));
  EXPECT_TRUE(log.contains("VsdkManager::Restart: vSDK Stop() is called"));
  EXPECT_EQ(manager->context().wakewordConfig().main_wakeword.wakeword_file_path, "slot3.wwe");
  EXPECT_EQ(manager->context().wakewordConfig().main_wakeword.wakeword_operating_point, 12);
  // The cap applies only to the table lookup; the level is kept as reported. That is why the log
  // says 1 -> 6 although the entry for level 4 is used.
  EXPECT_EQ(manager->currentWindLevel(), 6);
  // Levels 6 and 5 both look up the entry for 4, so the frequency is the same and the engine is
  // not restarted.
  manager->OnWindDetectorLevel(5, 9.0f);  // still capped at 4
  EXPECT_EQ(log.count("Wind level change"), 2u);
  manager->OnWindDetectorLevel(0, 0.0f);
  EXPECT_EQ(log.count("Wind level change"), 3u);
  EXPECT_EQ(manager->context().wakewordConfig().main_wakeword.wakeword_file_path, "slot1.wwe");
}

TEST_F(VsdkManagerTest, AnalyticsRecordAndWakewordUpload) {
  auto manager = make();
  events::VersionStatus version(ComponentId::TEST, "SER123", "os-2.1", "app-9", "", "", "", "", "", "", "");
  manager->onEvent(&version);
  deliver<EventId::PHONE_SIGNAL_STRENGTH>(*manager, 3);
  manager->OnAmbientNoiseLevels(40.5f, 50.25f);
  connection(*manager, true);
  // The whole value is the record's timestamp, and its last three digits return as the
  // milliseconds "_123Z" in the upload's file name. The time in that name uses hyphens instead of
  // colons.
  clock->setRealtimeMs(1'700'000'000'123);

  // The audio is kept until OnAnalytics, because the upload's file name needs the utterance id
  // that only arrives there. The bytes travel as a JSON array of numbers, here 1, 2 and 255.
  manager->OnWakeWord("Hey_Velmora", vsdk::HEY_VELMORA, false, 100, new std::vector<unsigned char>{1, 2, 255});
  vsdk::VsdkSessionInfo info;
  info.reasonStart = vsdk::HEY_VELMORA;
  info.reasonEnd = vsdk::VsdkReasonEnd::INTENT_FOUND;
  info.utteranceId = "u-1";
  info.intent = "PLAY";
  info.errors = "{}";
  info.sessionLength = 2.5;
  manager->OnAnalytics(info);
  ASSERT_EQ(pitstop->records.size(), 1u);
  const json& record = pitstop->records[0];
  // A field added to or removed from the voice record has to be matched here.
  EXPECT_EQ(record.size(), 20u);
  EXPECT_EQ(record["type"], "voice_request");
  EXPECT_EQ(record["timestamp"], 1'700'000'000'123);
  EXPECT_EQ(record["reason_start"], "HEY_VELMORA");
  EXPECT_EQ(record["reason_end"], "INTENT_FOUND");
  EXPECT_EQ(record["utterance_id"], "u-1");
  EXPECT_EQ(record["os_version"], "os-2.1");
  // No wind report has arrived in this test, so the record carries the starting level of -1.
  EXPECT_EQ(record["wind_level"], -1);
  // 50.25 is exact in binary, so the float survives the widening to double and can be compared for
  // equality.
  EXPECT_EQ(record["ambient_noise_C"], 50.25);
  EXPECT_EQ(record["phone_signal_strength"], 3);
  EXPECT_EQ(record["afe_type"], "dummy");
  auto upload = calls();
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].first, "com.velmora.quillwren.wakeword.upload");
  EXPECT_EQ(upload[0].second,
            R"({"afe_type":"dummy","filename":"2023-11-14T22-13-20_123Z_u-1.wav","serial":"SER123","version_os":"os-2.1","wakeword":[1,2,255]})");

  // The audio went with that upload; an other assistant's session gets a generated id and
  // errors that are not JSON send no record, but nothing else is lost.
  broker->clear();
  info.reasonStart = vsdk::SIRI;
  info.utteranceId.clear();
  info.errors = "{not json";
  LogCapture log;
  manager->OnAnalytics(info);
  EXPECT_TRUE(log.contains("OnAnalytics: utterance_id empty for non-Velmora session, generated "));
  EXPECT_TRUE(log.contains("VsdkManager::OnAnalytics Exception "));
  // The pitstop log was not cleared, so a count of 1 still means the first session's record alone.
  EXPECT_EQ(pitstop->records.size(), 1u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(VsdkManagerTest, RemoteConfigurationAndLogLines) {
  auto manager = make();
  deliver<EventId::RCS_CONFIG_UPDATE>(*manager, json{{"upload_wakeword", true}});
  EXPECT_TRUE(manager->context().kindSettings(vsdk::HEY_VELMORA).provideWakeword);
  // A value of the wrong type leaves the setting as it was: provideWakeword stays true from the
  // message before. The array below is no object at all and must be ignored without an exception.
  deliver<EventId::RCS_CONFIG_UPDATE>(*manager, json{{"upload_wakeword", "yes"}, {"local_command_stop_enabled", false}});
  EXPECT_TRUE(manager->context().kindSettings(vsdk::HEY_VELMORA).provideWakeword);
  deliver<EventId::RCS_CONFIG_UPDATE>(*manager, json::array());

  LogCapture log;
  // SDK text must be logged as data and never as a format string, so the percent signs have to
  // come out unchanged.
  manager->OnLog(10, "a %s %n text");
  manager->OnLog(40, "debug line");
  // Levels 10 and 40 reach the log and 50 does not, so the limit lies above 40.
  manager->OnLog(50, "dropped line");
  // The selection is a bit mask: 5 is binary 101, so bits 0 and 2 give mics 1 and 3. The
  // unselected mic 2 leaves the double space in the line.
  manager->OnMicSelection(5);
  EXPECT_TRUE(log.contains("a %s %n text"));
  EXPECT_TRUE(log.contains("debug line"));
  EXPECT_FALSE(log.contains("dropped line"));
  EXPECT_TRUE(log.contains("VsdkManager::OnMicSelection using mics 1  3 "));
}

// The voice thread running while the loop's events arrive: a wake word opens a session that
// streams to the phone, the phone's intent ends it, and the teardown stops and joins the thread.
TEST_F(VsdkManagerTest, EventsFromTheLoopWhileTheVoiceThreadRuns) {
  const auto now = std::chrono::system_clock::now();
  settings->setString("setup_state", "finished", true, now);
  settings->setBool("can_use_quillwren", true, true, now);
  config.recordDevice = dir.file("mic.fifo");
  // The fifo has to exist before the writer opens it and before the voice thread starts to capture
  // from it.
  ASSERT_EQ(mkfifo(config.recordDevice.c_str(), 0600), 0);
  vsdk_testing::SilenceFifoWriter writer(config.recordDevice);
  // The fifo delivers only silence, so the wake word comes from this script. It is shared state
  // outside the fixture and is cleared again at the end.
  vsdk_testing::setSpots({{"Hey_Velmora", 16000, 24000}});
  // The voice thread publishes while the test thread waits and reads, which calls for the broker
  // with a lock.
  auto locked = std::make_shared<testing::LockedRecordingBroker>();
  LogCapture log;
  {
    // The inner scope destroys the manager before the results are checked. Its teardown joins the
    // voice thread, so the pitstop records can then be read without a lock.
    VsdkManager::Seams seams{timers, clock, {}};
    auto manager = std::make_shared<VsdkManager>(locked, config, settings, pitstop, nullptr, seams);
    manager->Start();
    // Until the link is reported up the manager stays muted; this event completes the conditions
    // set in the stored settings.
    connection(*manager, true);
    // Three stream calls show that the session is open and audio is flowing, so the events below
    // really arrive in the middle of it.
    ASSERT_TRUE(locked->waitForCount(EventId::REMOTE_CONTROL_CALL_STREAM, 3));
    // Loop-side events during the session.
    deliver<EventId::PHONE_SIGNAL_STRENGTH>(*manager, 4);
    deliver<EventId::FRONTEND_ACTION>(*manager, std::string(R"({"type":"voice","action":"velmora_wakeword_on"})"));
    stateUpdate(*manager, "com.velmora.quillwren.voice.session_updates",
                R"({"nlu":{"custom":{"intent":"PLAY","utterance_id":"u-9"}}})");
    // The intent is handled across threads, so the test waits up to 10 s for the analytics line.
    // Leaving the scope earlier could stop the session before its intent has ended it.
    ASSERT_TRUE(testing::waitUntil([&] { return log.contains("VsdkManager::OnAnalytics"); }, std::chrono::seconds(10)));
  }
  vsdk_testing::setSpots({});
  EXPECT_TRUE(log.contains("VsdkManager::stop is complete"));
  ASSERT_EQ(locked->count(EventId::VSDK_ON_WAKEWORD), 1u);
  EXPECT_EQ(locked->all<EventId::VSDK_ON_WAKEWORD>()[0]->reason, "HEY_VELMORA");
  std::vector<std::string> procedures;
  for (auto* c : locked->all<EventId::REMOTE_CONTROL_CALL>()) procedures.push_back(c->get<0>());
  EXPECT_EQ(std::count(procedures.begin(), procedures.end(), "com.velmora.quillwren.voice.start_session"), 1);
  // The session ended with the phone's intent and was complete before the teardown, so no cancel
  // may be sent.
  EXPECT_EQ(std::count(procedures.begin(), procedures.end(), "com.velmora.quillwren.voice.cancel_session"), 0);
  ASSERT_EQ(pitstop->records.size(), 1u);
  EXPECT_EQ(pitstop->records[0]["reason_end"], "INTENT_FOUND");
  // The value 4 arrived while the session was running, which shows that loop events reach the
  // record the session writes at its end.
  EXPECT_EQ(pitstop->records[0]["phone_signal_strength"], 4);
}

}  // namespace
}  // namespace velmora::quillwren
