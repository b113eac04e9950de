// The front-end manager: events to page messages, the state cache and its replay, and the
// page's calls and actions. Most tests use a bridge that records what it is given; the last
// ones run the real WebSocket server with a client on a loopback socket.
#include "frontend/FrontEndManager.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "frontend-socket/WebSocketPPBridgeImpl.h"
#include "frontend-socket/testing/WsTestClient.h"
#include "frontend/FrontEndMessages.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

// The component the manager acts as: the source of what it publishes, and the requester that marks
// a call result as its own.
constexpr ComponentId kSelf = ComponentId::FRONTEND_MANAGER;

// Records the texts in the order they are sent. A refusal is reported by the return value, as the
// manager depends on it to decide what stays in the cache.
struct FakeBridge : IJavaScriptBridge {
  bool send(const std::string& text) override {
    // A refused text is not recorded. A text of exactly refuseAbove bytes still passes, and the
    // default limit refuses nothing.
    if (text.size() > refuseAbove) return false;
    sent.push_back(text);
    return true;
  }
  std::vector<std::string> sent;
  size_t refuseAbove = SIZE_MAX;
};

// The fixture hands events straight to onEvent and plays the page through the two stored
// callbacks, so each step is finished when the call returns. What the manager sends lands in the
// bridge, what it publishes lands in the broker.
class FrontEndManagerTest : public ::testing::Test {
 protected:
  FrontEndManagerTest() {
    // The manager builds its bridge through this factory. The tests use bridge, fromPage and
    // opened right after construction, so the factory has to run inside the manager's constructor.
    manager = std::make_unique<FrontEndManager>(broker, "", [this](auto onMessage, auto onOpen) {
      auto fake = std::make_unique<FakeBridge>();
      // The raw pointer is taken before ownership goes to the manager, and is valid only as long
      // as the manager keeps the bridge.
      bridge = fake.get();
      fromPage = std::move(onMessage);
      opened = std::move(onOpen);
      return fake;
    });
  }

  template <typename E>
  void deliver(const E& event) {
    // The event is the caller's, often a temporary, and the pointer is good only for the duration
    // of this call.
    manager->onEvent(&event);
  }
  void stateUpdate(const std::string& topic, const std::string& payload) {
    deliver(events::RemoteControlStateUpdate(ComponentId::REMOTE_CONTROL_MANAGER, topic, payload));
  }
  void connectionStatus(bool connected, bool relaunch) {
    deliver(events::RemoteControlConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, "AA:BB:CC:DD:EE:FF",
                                                  connected, relaunch, PHONE_TYPE_ANDROID));
  }
  void restricted(bool on) { deliver(EventOf<EventId::DEVICE_RESTRICTED_MODE>(ComponentId::OTA, on)); }

  // Lists the types in the order of sending; a message without a type shows up as an empty string
  // instead of throwing.
  std::vector<std::string> sentTypes() const {
    std::vector<std::string> types;
    for (const auto& text : bridge->sent) types.push_back(json::parse(text).value("type", ""));
    return types;
  }
  // Needs at least one recorded message, since back() on an empty vector is undefined.
  json lastSent() const { return json::parse(bridge->sent.back()); }
  // Collects the calls since the start of the test, so indexes and sizes keep growing within one.
  // The pointers refer to the recorded events and not to the returned vector, so a binding to a
  // payload outlives that temporary.
  std::vector<const EventOf<EventId::REMOTE_CONTROL_CALL>*> calls() const {
    return broker->all<EventId::REMOTE_CONTROL_CALL>();
  }

  LogCapture log;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  FakeBridge* bridge = nullptr;
  FrontEndManager::MessageCallback fromPage;
  FrontEndManager::OpenCallback opened;
  // Declared last and so destroyed first, while the broker, the log capture and the callbacks
  // above still exist.
  std::unique_ptr<FrontEndManager> manager;
};

// --- events to messages ---------------------------------------------------------------------

struct TableCase {
  std::shared_ptr<Event> event;
  // JSON text, parsed before it is compared, so the order of keys and the spacing do not matter.
  const char* expected;
  bool cached;
};

// Returns a pointer to the base class so that events of different types fit into one array.
template <typename E, typename... Args>
std::shared_ptr<Event> make(Args&&... args) {
  return std::make_shared<E>(std::forward<Args>(args)...);
}

TEST(FrontEndMessages, EveryEventOfTheTableHasItsMessage) {
  using namespace events;
  const auto R = ComponentId::REMOTE_CONTROL_MANAGER;
  const auto V = ComponentId::VSDK;
  const auto B = ComponentId::BT_MANAGEMENT;
  const auto O = ComponentId::OTA;
  const TableCase cases[] = {
      {make<RemoteControlStateUpdate>(R, "com.velmora.volume.volume_state", R"({"level": 4})"),
       R"({"type":"com.velmora.volume.volume_state","payload":{"level":4}})", true},
      {make<EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>>(R, CallResult(std::string(R"({"a":1})")), 7u, kSelf),
       R"({"type":"call_result","msgId":7,"payload":{"a":1}})", false},
      {make<EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>>(R, CallResult(std::vector<uint8_t>{0x89, 'P', 'N', 'G'}),
                                                          4294967295u, kSelf),
       R"({"type":"call_result","msgId":4294967295,"payload":{"image_data":"iVBORw=="}})", false},
      {make<EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>>(R, "wamp.error.no_such_procedure", 3u, kSelf),
       R"({"type":"call_error","msgId":3,"payload":"wamp.error.no_such_procedure"})", false},
      {make<RemoteControlConnectionStatus>(R, "AA:BB", true, false, PHONE_TYPE_IPHONE),
       R"({"type":"remote_control_connection_status","mac":"AA:BB","phone_type":"iOS","payload":true})", true},
      {make<RemoteControlConnectionStatus>(R, "", false, true, PHONE_TYPE_UNKNOWN),
       R"({"type":"remote_control_connection_status","mac":"","phone_type":"unknown","payload":true})", true},
      {make<RemoteControlConnectionStatus>(R, "", false, false, 0),
       R"({"type":"remote_control_connection_status","mac":"","phone_type":"N/A","payload":false})", true},
      {make<RemoteControlAppChange>(R, "com.velmora.music", true),
       R"({"type":"remote_control_app_change","app_id":"com.velmora.music","is_velmora":true})", false},
      {make<TransportConnectionStatus>(R, "AA:BB", false),
       R"({"type":"transport_connection_status","mac":"AA:BB","payload":false})", true},
      {make<VsdkWakewordEvent>(V, "hey velmora", "WAKEWORD", false, 0u),
       R"({"type":"voice_wakeword","reason":"WAKEWORD"})", false},
      {make<VsdkWakewordFailedEvent>(V, "p", "WAKEWORD", "no_phone"),
       R"({"type":"voice_wakeword_failed","reason":"WAKEWORD","failure":"no_phone"})", false},
      {make<EventOf<EventId::VSDK_ON_LOCAL_COMMAND>>(V, "next"), R"({"type":"voice_local_command","command":"next"})",
       false},
      {make<EventOf<EventId::VSDK_ON_INTERMEDIATE_RESULT>>(V, R"({"text":"play"})"),
       R"({"type":"voice_intermediate_result","payload":{"text":"play"}})", false},
      {make<EventOf<EventId::VSDK_ON_MICROPHONE_LEVEL>>(V, 0.25f),
       R"({"type":"voice_microphone_level","level":"0.250000"})", false},
      {make<EventOf<EventId::VSDK_ON_WIND_DETECTOR_LEVEL>>(V, 2, 2.75f), R"({"type":"wind_level","payload":2})",
       true},
      {make<Event>(V, EventId::VSDK_ON_THINKING), R"({"type":"voice_thinking"})", false},
      {make<EventOf<EventId::VSDK_ON_INTENT>>(V, R"([1,2])"), R"({"type":"voice_intent","payload":[1,2]})", false},
      {make<Event>(V, EventId::VSDK_ON_TIMEOUT), R"({"type":"voice_timeout"})", false},
      {make<EventOf<EventId::VSDK_ON_ERROR>>(V, R"({"code":5})"), R"({"type":"voice_error","payload":{"code":5}})",
       false},
      {make<EventOf<EventId::VSDK_ON_ERROR>>(V, "engine gone"), R"({"type":"voice_error","payload":"engine gone"})",
       false},
      {make<EventOf<EventId::VSDK_ON_MUTE>>(V, true), R"({"type":"voice_mute","payload":true})", true},
      {make<EventOf<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>>(V, false),
       R"({"type":"voice_velmora_wakeword_status","payload":false})", true},
      {make<BluetoothPin>(B, "AA:BB", "Pixel", "123456"),
       R"({"type":"bluetooth_pin","address":"AA:BB","name":"Pixel","pin":"123456"})", false},
      {make<EventOf<EventId::BT_DEVICE_INFO>>(B, "AA:BB", "Pixel"),
       R"({"type":"bluetooth_device","mac":"AA:BB","name":"Pixel"})", false},
      {make<EventOf<EventId::BT_DEVICE_CONNECTED>>(B, "AA:BB"),
       R"({"type":"bluetooth_connection_status","address":"AA:BB","connected":true})", true},
      {make<EventOf<EventId::BT_DEVICE_DISCONNECTED>>(B, "AA:CC"),
       R"({"type":"bluetooth_connection_status","address":"AA:CC","connected":false})", true},
      {make<BluetoothLocalDeviceInfo>(B, uint64_t{0x112233}, "00:11:22:33:44:55", "Quillwren"),
       R"({"type":"bluetooth_local_device","mac":"00:11:22:33:44:55","name":"Quillwren"})", true},
      {make<BluetoothCurrentDeviceEvent>(B, "AA:BB", "Pixel"),
       R"({"type":"bluetooth_current_device","address":"AA:BB","name":"Pixel"})", true},
      {make<BluetoothPairingFinished>(B, true), R"({"type":"bluetooth_pairing_finished","success":true})", false},
      {make<EventOf<EventId::BT_DEVICE_LIST>>(B, json::parse(R"([{"mac":"AA:BB"}])")),
       R"({"type":"bluetooth_device_list","payload":[{"mac":"AA:BB"}]})", true},
      {make<EventOf<EventId::IAP2_APP_LAUNCH_FAILED>>(ComponentId::IAP2, "com.velmora.client"),
       R"({"type":"phone_app_launch_failed","phone_type":"iOS","app_bundle_id":"com.velmora.client"})", true},
      {make<OtaUpdateAvailable>(O, "quillwren", "0.49.0", true),
       R"({"type":"ota_update_available","name":"quillwren","version":"0.49.0","critical":true})", true},
      {make<EventOf<EventId::OTA_PHONE_DOWNLOAD_STATUS>>(O, true),
       R"({"type":"ota_phone_download_status","payload":true})", true},
      {make<OtaTransferInProgress>(O, 50u, 4000000000u, 4294967295u),
       R"({"type":"ota_transfer_in_progress","percent":50,"bytes_transferred":4000000000,"bytes_total":4294967295})",
       true},
      {make<EventOf<EventId::OTA_UPRGADE_IN_PROGRESS>>(O, 40u), R"({"type":"ota_upgrade_in_progress"})", true},
      {make<EventOf<EventId::OTA_INSTALLED>>(O), R"({"type":"ota_installed"})", true},
      {make<EventOf<EventId::OTA_FAILED>>(O), R"({"type":"ota_failed"})", true},
      {make<EventOf<EventId::OTA_REBOOT>>(O, 3000), R"({"type":"ota_reboot","delay_ms":3000})", true},
      {make<EventOf<EventId::OTA_POWER_OFF>>(O, -1), R"({"type":"ota_power_off","delay_ms":-1})", true},
      {make<EventOf<EventId::SETUP_STATUS>>(ComponentId::SETUP_MANAGER, "done"),
       R"({"type":"setup_status","payload":"done"})", true},
      {make<EventOf<EventId::PHONE_SIGNAL_STRENGTH>>(R, -3), R"({"type":"signal_strength_update","payload":-3})",
       true},
      {make<PhoneCallInfo>(ComponentId::IAP2, "+49", "Ann", "ringing", "incoming", "c1"),
       R"({"type":"phone_call_info","remote_id":"+49","display_name":"Ann","status":"ringing","call_dir":"incoming","call_id":"c1"})",
       false},
      {make<EventOf<EventId::AMBIENT_LIGHT>>(ComponentId::TEST, 4000000000u),
       R"({"type":"ambient_light_update","payload":4000000000})", true},
      {make<EventOf<EventId::SETTINGS_RESPONSE>>(ComponentId::STORAGE, R"({"key":"a","value":1})"),
       R"({"type":"settings_response","payload":{"key":"a","value":1}})", false},
      {make<VersionStatus>(ComponentId::LOG, "S1", "os", "0.48.2", "touch", "uboot", "RT4", "FCC", "IC", "board", "ds"),
       R"({"type":"version_status","serial":"S1","os_version":"os","app_version":"0.48.2","touch_fw_version":"touch","model_name":"RT4","fcc_id":"FCC","ic_id":"IC"})",
       true},
      {make<EventOf<EventId::DEVICE_PERMISSIONS>>(R, true),
       R"({"type":"device_permissions","can_use_quillwren":true})", true},
      {make<EventOf<EventId::RCS_CONFIG_UPDATE>>(ComponentId::RCS, json::parse(R"({"sunset_kill_switch":false})")),
       R"({"type":"remote_configuration_update","payload":{"sunset_kill_switch":false}})", true},
  };
  // A set, because some ids have several rows: the connection status has three, call results and
  // voice errors two each.
  std::set<EventId> covered;
  for (const TableCase& c : cases) {
    auto message = uiMessageFor(*c.event);
    // ASSERT and not EXPECT, since the next lines dereference the optional.
    ASSERT_TRUE(message) << toString(c.event->id);
    EXPECT_EQ(message->message, json::parse(c.expected)) << toString(c.event->id);
    EXPECT_EQ(message->cached, c.cached) << toString(c.event->id);
    covered.insert(c.event->id);
  }
  // The number of distinct ids with a message. A new case in uiMessageFor needs a row above and a
  // higher number here, otherwise the new message stays untested.
  EXPECT_EQ(covered.size(), 43u);
}

// Some of these still have an effect: logout and restricted mode change the manager's own state,
// but the page is not told through a message of the table.
TEST(FrontEndMessages, EventsOutsideTheTableHaveNoMessage) {
  const std::shared_ptr<Event> events[] = {
      make<EventOf<EventId::USER_LOGOUT>>(ComponentId::REMOTE_CONTROL_MANAGER),
      make<EventOf<EventId::UI_CONNECTED>>(kSelf),
      make<EventOf<EventId::DEVICE_RESTRICTED_MODE>>(ComponentId::OTA, true),
      make<EventOf<EventId::FRONTEND_ACTION>>(kSelf, "{}"),
      make<EventOf<EventId::REMOTE_CONTROL_CALL>>(kSelf, "x", "{}", 1u),
      make<EventOf<EventId::CRASH_NOW>>(ComponentId::TEST),
  };
  for (const auto& event : events) EXPECT_FALSE(uiMessageFor(*event)) << toString(event->id);
}

// The ids are parsed from text because the parser picks the number type, and with it the branch
// under test: 7 is unsigned, -1 signed and 3.9 a float.
TEST(FrontEndMessages, MsgIdBecomesAnUnsigned32BitRequestId) {
  struct Case {
    const char* msgId;
    uint32_t expected;
  };
  const Case cases[] = {
      {"7", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967301", 5},                      // modulo 2^32
      {"-1", 4294967295u},                    // modulo 2^32
      {"18446744073709551615", 4294967295u},  // the largest unsigned 64-bit integer
      {"3.9", 3},                             // truncated toward zero
      {"-2.5", 0},                            // saturated
      {"1e20", 4294967295u},                  // saturated
      {"4294967295.5", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(requestIdFromMsgId(json::parse(c.msgId)), c.expected) << c.msgId;
  // A string of digits is not a number and is not converted.
  EXPECT_THROW(requestIdFromMsgId(json("7")), std::exception);
}

// The exception from uiMessageFor must end inside the manager: it becomes a log line that names
// the event, and neither the page nor the cache sees the broken state.
TEST_F(FrontEndManagerTest, AnEventWhosePayloadIsNotJsonIsDroppedWithALog) {
  stateUpdate("com.velmora.session_state", "{not json");
  EXPECT_TRUE(bridge->sent.empty());
  EXPECT_TRUE(manager->stateUpdateCache().empty());
  EXPECT_TRUE(log.contains("REMOTE_CONTROL_STATE_UPDATE: payload is not JSON"));
}

// Request ids are not unique across components, so the requester decides. The first two answers
// carry id 7 but belong to others and are dropped; the third is the manager's own.
TEST_F(FrontEndManagerTest, OnlyAnswersToOwnCallsReachThePage) {
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                       CallResult(std::string("{}")), 7u, ComponentId::OTA));
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_ERROR>(ComponentId::REMOTE_CONTROL_MANAGER, "e", 7u, ComponentId::LOG));
  EXPECT_TRUE(bridge->sent.empty());
  deliver(EventOf<EventId::REMOTE_CONTROL_CALL_RESULT>(ComponentId::REMOTE_CONTROL_MANAGER,
                                                       CallResult(std::vector<uint8_t>{1, 2, 3}), 9u, kSelf));
  // The bytes 1, 2, 3 are "AQID" in base64.
  EXPECT_EQ(lastSent(), json::parse(R"({"type":"call_result","msgId":9,"payload":{"image_data":"AQID"}})"));
  EXPECT_TRUE(manager->stateUpdateCache().empty()) << "answers are not states";
}

// --- cache and replay -----------------------------------------------------------------------

TEST_F(FrontEndManagerTest, ANewPageGetsTheLatestOfEachStateInByteOrderThenUiConnectedIsPublished) {
  stateUpdate("com.velmora.quillwren.player_state", R"({"is_paused":false,"n":1})");
  deliver(EventOf<EventId::AMBIENT_LIGHT>(ComponentId::TEST, 12u));
  // The capital Z is there to test the order: in bytes 'Z' (0x5A) sorts before 'q' (0x71), while
  // an order that ignores case would put it last.
  stateUpdate("com.velmora.Zeta", "{}");
  // Replaces the state with "n" equal to 1 in the same slot, so the replay holds this topic once.
  stateUpdate("com.velmora.quillwren.player_state", R"({"is_paused":false,"n":2})");
  deliver(events::RemoteControlAppChange(ComponentId::REMOTE_CONTROL_MANAGER, "x", false));  // not a state
  // Drops what was sent live, so that everything recorded from here on comes from the replay.
  bridge->sent.clear();

  opened();
  EXPECT_EQ(sentTypes(), (std::vector<std::string>{"ambient_light_update", "com.velmora.Zeta",
                                                   "com.velmora.quillwren.player_state"}));
  EXPECT_EQ(json::parse(bridge->sent[2])["payload"]["n"], 2);
  // The whole list is compared: delivering states publishes nothing, and opening a page publishes
  // this one event.
  EXPECT_EQ(broker->ids(), std::vector<EventId>{EventId::UI_CONNECTED});
  EXPECT_EQ(broker->published[0]->source, kSelf);
}

TEST_F(FrontEndManagerTest, AStateTheBridgeRefusesIsNotReplayedNorIsTheOneItReplaced) {
  // Room for the two short states, while the third, with 2000 letters of art, is refused.
  bridge->refuseAbove = 1000;
  stateUpdate("com.velmora.quillwren.player_state", R"({"n":1})");
  stateUpdate("com.velmora.quillwren.signal_strength", R"({"level":3})");
  stateUpdate("com.velmora.quillwren.player_state", R"({"n":2,"art":")" + std::string(2000, 'a') + R"("})");
  bridge->sent.clear();
  opened();
  // The older player state with "n" equal to 1 is gone as well. Replaying it would show a new page
  // a state already known to be outdated, so the slot is emptied.
  EXPECT_EQ(sentTypes(), std::vector<std::string>{"com.velmora.quillwren.signal_strength"});
  EXPECT_TRUE(log.contains("Cached com.velmora.quillwren.player_state dropped: its newer state was refused"));
}

// States of the user who logged out must not appear on a page that connects afterwards.
TEST_F(FrontEndManagerTest, LogoutEmptiesTheCache) {
  stateUpdate("com.velmora.session_state", R"({"is_logged_in":true})");
  deliver(EventOf<EventId::USER_LOGOUT>(ComponentId::REMOTE_CONTROL_MANAGER));
  EXPECT_TRUE(log.contains("Clearing FE state update cache"));
  bridge->sent.clear();
  opened();
  EXPECT_TRUE(bridge->sent.empty());
  // The event is published even when there is nothing to replay, so components that wait for a
  // page still hear of it.
  EXPECT_EQ(broker->count(EventId::UI_CONNECTED), 1u);
}

TEST_F(FrontEndManagerTest, BothBluetoothConnectionEventsShareOneSlot) {
  deliver(EventOf<EventId::BT_DEVICE_CONNECTED>(ComponentId::BT_MANAGEMENT, "AA"));
  deliver(EventOf<EventId::BT_DEVICE_DISCONNECTED>(ComponentId::BT_MANAGEMENT, "BB"));
  // The slot is named after the message type and not after the event id or the address, so the
  // disconnect of "BB" replaces the connect of "AA".
  ASSERT_EQ(manager->stateUpdateCache().size(), 1u);
  EXPECT_EQ(json::parse(manager->stateUpdateCache().at("bluetooth_connection_status")),
            json::parse(R"({"type":"bluetooth_connection_status","address":"BB","connected":false})"));
}

// --- messages from the page -------------------------------------------------------------------

TEST_F(FrontEndManagerTest, ANumericMsgIdIsACallAndAnythingElseAnAction) {
  fromPage(R"({"msgId":7,"method":"com.velmora.echo","args":{"a":1}})");
  ASSERT_EQ(calls().size(), 1u);
  const auto& [procedure, arguments, requestId] = calls()[0]->payload;
  EXPECT_EQ(procedure, "com.velmora.echo");
  // The arguments travel on as JSON text, not as a parsed value.
  EXPECT_EQ(arguments, R"({"a":1})");
  EXPECT_EQ(requestId, 7u);
  EXPECT_EQ(calls()[0]->source, kSelf);

  fromPage(R"({"msgId":8,"method":"com.velmora.pause"})");
  // A call without "args" is valid and passes the text "null".
  EXPECT_EQ(std::get<1>(calls()[1]->payload), "null");

  // A msgId in quotes does not make a call, even beside a method. Values that are not objects are
  // actions too; the manager leaves judging them to the components that read the event.
  const char* actions[] = {R"({"msgId":"7","method":"com.velmora.echo","args":{"a":1}})",
                           R"({"type":"settings","action":"get","key":"a","value_type":"int"})", "[1,2]",
                           R"("text")", "null"};
  for (const char* action : actions) fromPage(action);
  auto published = broker->all<EventId::FRONTEND_ACTION>();
  ASSERT_EQ(published.size(), std::size(actions));
  // The text is published exactly as the page sent it, without being parsed and written out again.
  for (size_t i = 0; i < published.size(); ++i) EXPECT_EQ(published[i]->get<0>(), actions[i]);
  EXPECT_EQ(calls().size(), 2u);
  // The number without quotes shows that this line was written for the first message, so calls are
  // logged here as well as actions.
  EXPECT_TRUE(log.contains("action msg from JSBridge {\"msgId\":7,"));
}

TEST_F(FrontEndManagerTest, BadMessagesFromThePageAreLoggedAndDropped) {
  // 200 nested arrays are well-formed JSON but deeper than outside text may be, so this case tests
  // the depth limit and not the syntax. The string must stay alive and unchanged while the array
  // below points into it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const char* messages[] = {"{\"msgId\":", R"({"msgId":1,"method":5})", R"({"msgId":1})", deep.c_str(),
                            "{\"a\":1} trailing"};
  for (const char* text : messages) fromPage(text);
  EXPECT_TRUE(broker->published.empty());
  EXPECT_EQ(log.count("FrontEndManager::onFrontendEvent: Error parsing FE action "), std::size(messages));
  // Not even the messages with a readable msgId get an answer; the page learns nothing of the
  // failure.
  EXPECT_TRUE(bridge->sent.empty());
}

// In restricted mode "critical" has to be a boolean: false is refused with an answer, true goes
// through, and a missing or different value is dropped as a bad message.
TEST_F(FrontEndManagerTest, RestrictedModeRefusesCallsThatAreNotCritical) {
  restricted(true);
  fromPage(R"({"msgId":3,"method":"com.velmora.next","critical":false})");
  EXPECT_EQ(lastSent(),
            json::parse(R"({"type":"call_error","payload":"discarded_in_restricted_mode","msgId":3})"));
  EXPECT_TRUE(log.contains("Discarding Frontend action in Restricted Mode"));
  fromPage(R"({"msgId":3.5,"method":"com.velmora.next","critical":false})");
  // The refusal returns the page's own value, not the request id of 3 it would be converted to, so
  // that the page can match the answer to its call.
  EXPECT_EQ(lastSent()["msgId"], 3.5) << "the msgId as received";
  EXPECT_TRUE(calls().empty());

  fromPage(R"({"msgId":4,"method":"com.velmora.ota.confirm","critical":true})");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(std::get<2>(calls()[0]->payload), 4u);

  // Remembered because the refusals above are still in the list; the check below is that the count
  // does not grow.
  size_t sent = bridge->sent.size();
  fromPage(R"({"msgId":5,"method":"com.velmora.next"})");
  fromPage(R"({"msgId":6,"method":"com.velmora.next","critical":"no"})");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(bridge->sent.size(), sent) << "dropped without an answer";
  EXPECT_EQ(log.count("Error parsing FE action"), 2u);

  restricted(false);
  // The same message that was dropped above now passes: outside restricted mode a missing
  // "critical" does no harm.
  fromPage(R"({"msgId":5,"method":"com.velmora.next"})");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FrontEndManagerTest, AUserActionWhileARelaunchIsPendingRelaunchesInsteadOfCalling) {
  // Not connected, but a relaunch is wanted: this combination is what makes a relaunch pending.
  connectionStatus(false, true);
  ASSERT_TRUE(manager->relaunchPending());
  fromPage(R"({"msgId":1,"method":"com.velmora.play","userAction":true})");
  auto relaunches = broker->all<EventId::RECONNECT_LAUNCH_APP>();
  ASSERT_EQ(relaunches.size(), 1u);
  EXPECT_EQ(relaunches[0]->get<0>(), "");
  // The call is not kept for later: the relaunch takes its place, and the page gets no request
  // under this msgId.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log.contains("FE userAction, will relaunch"));

  // Without "userAction", or with it set to false, a call goes out as usual although the relaunch
  // is still pending. Only something the user did may start the phone app.
  fromPage(R"({"msgId":2,"method":"com.velmora.play"})");
  fromPage(R"({"msgId":3,"method":"com.velmora.play","userAction":false})");
  EXPECT_EQ(calls().size(), 2u);
  fromPage(R"({"msgId":4,"method":"com.velmora.play","userAction":1})");
  // The count stays at 2 because 1 is not taken as true: the message is dropped instead of being
  // treated as either kind.
  EXPECT_EQ(calls().size(), 2u) << "userAction must be a boolean";

  // A connected phone, or a transport that went down, ends the pending relaunch.
  connectionStatus(true, false);
  EXPECT_FALSE(manager->relaunchPending());
  connectionStatus(false, true);
  deliver(events::TransportConnectionStatus(ComponentId::REMOTE_CONTROL_MANAGER, "", false));
  EXPECT_FALSE(manager->relaunchPending());
  fromPage(R"({"msgId":5,"method":"com.velmora.play","userAction":true})");
  // The same kind of user action that caused a relaunch at the start is now an ordinary call.
  EXPECT_EQ(calls().size(), 3u);
}

// While the app is being relaunched nothing plays, so the page is shown a paused copy of the last
// player state first. The first case shows the preference: with both topics cached, only the
// quillwren one is sent as paused.
TEST_F(FrontEndManagerTest, ARelaunchShowsTheCachedPlayerStatePausedThenTheConnectionStatus) {
  struct Case {
    std::vector<std::string> cachedTopics;
    const char* pausedTopic;  // nullptr: no paused copy
  };
  const Case cases[] = {
      {{"com.velmora.player_state", "com.velmora.quillwren.player_state"}, "com.velmora.quillwren.player_state"},
      {{"com.velmora.player_state"}, "com.velmora.player_state"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    // Empties the cache, so that topics of the previous case cannot supply a player state to this
    // one.
    deliver(EventOf<EventId::USER_LOGOUT>(ComponentId::REMOTE_CONTROL_MANAGER));
    for (const auto& topic : c.cachedTopics) stateUpdate(topic, R"({"is_paused":0,"playback_speed":1.0,"t":"x"})");
    // A copy, not a reference, as it is compared with the cache after the event has been handled.
    const auto before = manager->stateUpdateCache();
    bridge->sent.clear();
    connectionStatus(false, true);
    std::vector<std::string> expected;
    if (c.pausedTopic) expected.push_back(c.pausedTopic);
    expected.push_back("remote_control_connection_status");
    ASSERT_EQ(sentTypes(), expected);
    if (c.pausedTopic) {
      json paused = json::parse(bridge->sent[0]);
      // "is_paused" goes from 0 to 1, "playback_speed" from 1.0 to 0.0 and "is_paused_bool" is
      // added, while fields such as "t" are kept as they were.
      EXPECT_EQ(paused["payload"], json::parse(R"({"is_paused":1,"is_paused_bool":true,"playback_speed":0.0,"t":"x"})"));
      EXPECT_TRUE(log.contains("sending faked pause state to JS: \""));
    }
    // The paused copy must not enter the cache: it goes out once, and the slot keeps the state the
    // phone really sent.
    for (const auto& topic : c.cachedTopics) EXPECT_EQ(manager->stateUpdateCache().at(topic), before.at(topic));
  }
  // Connected: no paused copy.
  stateUpdate("com.velmora.player_state", "{}");
  bridge->sent.clear();
  // The relaunch flag is set here too, but a connected phone outweighs it.
  connectionStatus(true, true);
  EXPECT_EQ(sentTypes(), std::vector<std::string>{"remote_control_connection_status"});
}

TEST_F(FrontEndManagerTest, APlayerStateThatCannotBePausedStillLetsTheStatusThrough) {
  // An array is valid JSON and is cached like any state, but it has no fields to set, so no paused
  // copy can be made from it.
  stateUpdate("com.velmora.quillwren.player_state", "[1]");
  bridge->sent.clear();
  connectionStatus(false, true);
  // The paused copy is an extra. A failure to build it must not hold back the connection status,
  // which the page needs more.
  EXPECT_EQ(sentTypes(), std::vector<std::string>{"remote_control_connection_status"});
  EXPECT_TRUE(log.contains("has no payload object"));
}

// --- with the real server ---------------------------------------------------------------------

TEST(FrontEndManagerOverWebSocket, APageGetsTheReplayAndRestrictedModeAnswers) {
  LogCapture log;
  auto broker = std::make_shared<RecordingBroker>();
  std::unique_ptr<FrontEndManager> manager;
  WebSocketPPBridgeImpl* bridge = nullptr;
  uint16_t port = 0;
  runOnLoop([&] {
    manager = std::make_unique<FrontEndManager>(broker, "", [&](auto onMessage, auto onOpen) {
      // The server is asked for port 0, which lets the system choose a free one, so parallel test
      // runs do not collide. The number actually bound is read back for the client.
      auto server = std::make_unique<WebSocketPPBridgeImpl>(std::move(onMessage), std::move(onOpen), 0);
      bridge = server.get();
      port = server->port();
      return server;
    });
    events::RemoteControlStateUpdate state(ComponentId::REMOTE_CONTROL_MANAGER, "com.velmora.quillwren.player_state",
                                           R"({"track":{"name":"Test Track"}})");
    // Delivered before a page is connected, so the page can receive this state only through the
    // replay.
    manager->onEvent(&state);
    EventOf<EventId::DEVICE_RESTRICTED_MODE> restricted(ComponentId::OTA, true);
    manager->onEvent(&restricted);
  });

  WsTestClient page;
  // 101 is the HTTP status for switching protocols, which means the WebSocket handshake succeeded.
  ASSERT_EQ(page.connect("127.0.0.1", port, {"file://", 0}), 101);
  auto replay = page.receiveText();
  ASSERT_TRUE(replay);
  EXPECT_EQ(json::parse(*replay)["payload"]["track"]["name"], "Test Track");
  // The replay reaching the client does not show that the event has been published yet, so the
  // test polls. The count is read on the loop, as the broker is used there and has to be left
  // alone by this thread.
  EXPECT_TRUE(waitUntil([&] {
    size_t n = 0;
    runOnLoop([&] { n = broker->count(EventId::UI_CONNECTED); });
    return n == 1;
  }));

  page.sendText(R"({"msgId":3,"method":"com.velmora.next","critical":false})");
  // The client receives messages in order, so the replay had to be read before this answer.
  auto refusal = page.receiveText();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(json::parse(*refusal),
            json::parse(R"({"type":"call_error","payload":"discarded_in_restricted_mode","msgId":3})"));
  // By the time the refusal has arrived the message has been handled, so a count of zero is final
  // and needs no waiting.
  runOnLoop([&] { EXPECT_EQ(broker->count(EventId::REMOTE_CONTROL_CALL), 0u); });

  // The page leaves first, so that no connection outlives the test on the loop.
  page.sendClose();
  EXPECT_TRUE(page.waitForServerClose());
  EXPECT_TRUE(waitUntil([&] {
    // Starts at 1 so that the wait can end only on a count really read from the bridge.
    size_t open = 1;
    runOnLoop([&] { open = bridge->connectionCount(); });
    return open == 0;
  }));
  // Destroyed on the loop, like it was created, because the server's connections and callbacks
  // belong to that thread. The raw bridge pointer must not be used after this.
  runOnLoop([&] { manager.reset(); });
  // Empty turns give handlers that the shutdown left queued a chance to run while the broker and
  // the log capture still exist.
  for (int turn = 0; turn < 3; ++turn) runOnLoop([] {});
}

}  // namespace
