/*
 * Checks the event layer from its id tables up to publishing. The tables come first: how ids
 * print, and which payload type each one maps to at compile time. Then come event objects, with
 * their serials, member order and the checked cast back from a base pointer. Last, events go
 * through a recording broker, whose stored pointers are cast back to show what a receiver would
 * get. Serials come from one counter shared by the process, so tests compare them with each other
 * or with the first one, and expect no fixed values later on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/IEventBroker.h"
#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
namespace qwt = velmora::quillwren::testing;
using qwt::RecordingBroker;

namespace {

// Built during static initialisation of this test binary, before any other event.
const uint64_t g_firstSerialOfTheProcess = Event(ComponentId::TEST, EventId::INIT).serial;

// Goes through the type's own operator<<, so the tests cover streaming apart from toString and
// fmt.
template <typename T>
std::string streamed(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// The values probe both ends of the table: 85 is the last named id, 86 the first past it, and
// 0xFFFFFFFF the largest a uint32_t holds. A table lookup without a range check would read out of
// bounds on the last two.
TEST(EventId, PrintsItsNameAndUnknownOutsideTheTable) {
  struct Case {
    uint32_t value;
    const char* name;
  } cases[] = {{0, "REMOTE_CONTROL_STATE_UPDATE"},
               {1, "REMOTE_CONTROL_CALL"},
               {23, "VSDK_PUSH_TO_TALK"},
               {53, "OTA_UPRGADE_IN_PROGRESS"},
               {73, "CRASH_NOW"},
               {76, "ZORT"},
               {85, "EXAMPLE_CUSTOM_SETTINGS_EVENT"},
               {86, "UNKNOWN"},
               {0xFFFFFFFF, "UNKNOWN"}};
  for (const auto& c : cases) {
    auto id = static_cast<EventId>(c.value);
    EXPECT_EQ(toString(id), c.name) << c.value;
    // nameOf gives a C string, so the text has to be compared; EXPECT_EQ on two char pointers
    // would compare addresses.
    EXPECT_STREQ(nameOf(id), c.name) << c.value;
    EXPECT_EQ(streamed(id), c.name) << c.value;
    EXPECT_EQ(fmt::format("{}", id), c.name) << c.value;
  }
}

// MAX_COMPONENTS, at 24, has a printed name like the components before it, so the first UNKNOWN is
// 25 and not 24.
TEST(ComponentId, PrintsItsNameAndUnknownOutsideTheTable) {
  struct Case {
    uint32_t value;
    const char* name;
  } cases[] = {{0, "FRONTEND_MANAGER"}, {3, "VSDK"},          {11, "ANDROID_REMOTE_CONTROL_MANAGER"},
               {18, "RCS"},             {23, "TEST"},         {24, "MAX_COMPONENTS"},
               {25, "UNKNOWN"},         {1000, "UNKNOWN"}};
  for (const auto& c : cases) {
    auto id = static_cast<ComponentId>(c.value);
    EXPECT_EQ(toString(id), c.name) << c.value;
    EXPECT_EQ(streamed(id), c.name) << c.value;
    EXPECT_EQ(fmt::format("{}", id), c.name) << c.value;
  }
  // The broker's timing text.
  EXPECT_EQ(fmt::format("{}::{}", ComponentId::OTA, EventId::OTA_FAILED), "OTA::OTA_FAILED");
  // Each half falls back by itself: 40 is past the component table and 99 past the event table.
  EXPECT_EQ(fmt::format("{}::{}", static_cast<ComponentId>(40), static_cast<EventId>(99)), "UNKNOWN::UNKNOWN");
}

// The set drops duplicates, so its size equals kEventIdCount only if no two ids share a name. One
// id without a name would still count as distinct, hence the separate search for UNKNOWN. The set
// holds views, so toString must give text that outlives the call.
TEST(EventId, NamesAreDistinct) {
  std::set<std::string_view> names;
  for (uint32_t i = 0; i < kEventIdCount; ++i) names.insert(toString(static_cast<EventId>(i)));
  EXPECT_EQ(names.size(), kEventIdCount);
  EXPECT_EQ(names.count("UNKNOWN"), 0u);
}

TEST(Event, FirstSerialIsZeroAndConcurrentSerialsAreUnique) {
  EXPECT_EQ(g_firstSerialOfTheProcess, 0u);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed as long as the outer one does not grow.
  std::vector<std::vector<uint64_t>> serials(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        serials[t].push_back(EventOf<EventId::USER_LOGIN>(ComponentId::TEST).serial);
    });
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& perThread : serials) {
    // Within one thread serials must not go backwards. Equal neighbours would pass here, but the
    // set size below catches them.
    EXPECT_TRUE(std::is_sorted(perThread.begin(), perThread.end()));
    all.insert(perThread.begin(), perThread.end());
  }
  // 8 threads with 2000 events each must leave 16000 different serials; a counter that was not
  // atomic could hand out one twice and make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_GT(*all.begin(), g_firstSerialOfTheProcess);
}

TEST(Event, PayloadTypesFollowTheTable) {
  // These fail the build, not the run. They cover each shape a table entry can take: a
  // GenericEvent with or without payload members, a struct of its own, the plain Event, and void
  // for an id that has no event type.
  static_assert(std::is_same_v<EventOf<EventId::REMOTE_CONTROL_CALL>,
                               GenericEvent<EventId::REMOTE_CONTROL_CALL, std::string, std::string, uint32_t>>);
  static_assert(std::is_same_v<EventOf<EventId::VSDK_PUSH_TO_TALK>, GenericEvent<EventId::VSDK_PUSH_TO_TALK, int>>);
  static_assert(std::is_same_v<EventOf<EventId::VSDK_CANCEL_SESSION>, GenericEvent<EventId::VSDK_CANCEL_SESSION>>);
  static_assert(std::is_same_v<EventOf<EventId::RCS_CONFIG_REQUEST>, GenericEvent<EventId::RCS_CONFIG_REQUEST>>);
  static_assert(std::is_same_v<EventOf<EventId::VSDK_ON_WAKEWORD>, events::VsdkWakewordEvent>);
  static_assert(std::is_same_v<EventOf<EventId::VSDK_ON_THINKING>, Event>);
  static_assert(std::is_void_v<EventOf<EventId::VSDK_ON_ANALYTICS>>);

  // Ids that nothing is published with: the rest of the table has exactly one type each.
  std::vector<std::string_view> withoutPayload;
  std::vector<std::string_view> bare;
  // EventOf needs its id as a template argument, so a runtime loop cannot ask for it. The index
  // sequence makes every id below kEventIdCount a constant, and the fold runs one conditional per
  // id. Both branches must be of type void, which is why the empty one is void().
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::is_void_v<EventOf<static_cast<EventId>(I)>> ? withoutPayload.push_back(toString(static_cast<EventId>(I)))
                                                       : void()),
     ...);
  }(std::make_index_sequence<kEventIdCount>{});
  // isBareEventId takes an ordinary value, so a plain loop will do. It collects names in id order,
  // and the expected list below must be in that order too.
  for (uint32_t i = 0; i < kEventIdCount; ++i)
    if (isBareEventId(static_cast<EventId>(i))) bare.push_back(toString(static_cast<EventId>(i)));
  EXPECT_EQ(withoutPayload.size(), 16u) << "the Bluetooth service-UUID events carry their UUIDs";
  EXPECT_EQ(bare, (std::vector<std::string_view>{"VSDK_ON_THINKING", "VSDK_ON_TIMEOUT"}));
}

TEST(Event, PayloadMembersKeepTheirConstructionOrder) {
  events::VsdkWakewordEvent wake(ComponentId::VSDK, "hey velmora", "HEY_VELMORA", true, 12800);
  EXPECT_EQ(wake.id, EventId::VSDK_ON_WAKEWORD);
  EXPECT_EQ(wake.source, ComponentId::VSDK);
  EXPECT_EQ(wake.phrase, "hey velmora");
  EXPECT_EQ(wake.reason, "HEY_VELMORA");
  EXPECT_TRUE(wake.seamless);
  EXPECT_EQ(wake.wakewordEnd, 12800u);

  // All ten arguments after the source are strings, so two swapped ones would still compile.
  // Checking the first, sixth, eighth and last shows a shift anywhere between them.
  events::VersionStatus version(ComponentId::LOG, "S1", "os", "0.48.2", "touch", "uboot", "RT4M2215", "2QZ7K",
                                "31875", "board", "display");
  EXPECT_EQ(version.serialNumber, "S1");
  EXPECT_EQ(version.modelName, "RT4M2215");
  EXPECT_EQ(version.icId, "31875");
  EXPECT_EQ(version.displayStack, "display");

  events::RemoteControlConnectionStatus status(ComponentId::REMOTE_CONTROL_MANAGER, "AA:BB:CC:DD:EE:FF", true,
                                               false, PHONE_TYPE_ANDROID);
  EXPECT_EQ(status.mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(status.phoneType, 2);

  events::TransportConnectionError error(ComponentId::BT_PAIRING, std::error_code(111, std::system_category()),
                                         PHONE_TYPE_UNKNOWN);
  EXPECT_EQ(error.error.value(), 111);
  // Error categories are told apart by address, and the number 111 means something only together
  // with its category, so both must survive in the event.
  EXPECT_EQ(&error.error.category(), &std::system_category());

  EventOf<EventId::REMOTE_CONTROL_CALL_RESULT> result(ComponentId::REMOTE_CONTROL_MANAGER,
                                                      std::vector<uint8_t>{1, 2, 3}, 7u, ComponentId::OTA);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(result.get<0>()).size(), 3u);
  EXPECT_EQ(result.get<1>(), 7u);
  EXPECT_EQ(result.get<2>(), ComponentId::OTA);

  EventOf<EventId::RCS_CONFIG_UPDATE> config(ComponentId::RCS, nlohmann::json{{"sunset_kill_switch", true}});
  EXPECT_TRUE(config.get<0>().at("sunset_kill_switch").get<bool>());
}

// The cast goes by the event's id: the matching id gives the typed pointer, while another id or a
// null event gives null. Receivers can therefore test the result instead of checking the id first.
TEST(Event, CastOnlyToThePayloadTypeOfItsId) {
  EventOf<EventId::SETUP_STATUS> setup(ComponentId::SETUP_MANAGER, "finished");
  const Event* event = &setup;
  ASSERT_NE(eventCast<EventId::SETUP_STATUS>(event), nullptr);
  EXPECT_EQ(eventCast<EventId::SETUP_STATUS>(event)->get<0>(), "finished");
  EXPECT_EQ(eventCast<EventId::FRONTEND_ACTION>(event), nullptr);
  EXPECT_EQ(eventCast<EventId::SETUP_STATUS>(nullptr), nullptr);
}

TEST(IEventBroker, PublishEventMovesTheEventAndKeepsItsSerial) {
  RecordingBroker broker;
  EventOf<EventId::FRONTEND_ACTION> action(ComponentId::FRONTEND_MANAGER, std::string(1000, 'x'));
  // Read before the move, so the later comparison does not depend on a moved-from object.
  uint64_t serial = action.serial;
  broker.publishEvent(std::move(action));
  // Passed as an lvalue, so the original stays usable and its serial can be compared below. A copy
  // that drew a new serial would break that match.
  events::OtaTransferInProgress progress(ComponentId::OTA, 50, 100, 200);
  broker.publishEvent(progress);  // a copy
  // A bare Event is accepted here because the table gives this id the plain Event as its type; the
  // next test shows the opposite case.
  broker.publishEvent(Event(ComponentId::VSDK, EventId::VSDK_ON_THINKING));

  ASSERT_EQ(broker.published.size(), 3u);
  auto* published = eventCast<EventId::FRONTEND_ACTION>(broker.published[0].get());
  // Stops the test here, since the following lines dereference the pointer.
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->serial, serial);
  EXPECT_EQ(published->get<0>().size(), 1000u);
  EXPECT_EQ(broker.published[1]->serial, progress.serial);
  EXPECT_EQ(eventCast<EventId::OTA_TRANSFER_IN_PROGRESS>(broker.published[1].get())->bytesTotal, 200u);
  EXPECT_EQ(broker.published[2]->id, EventId::VSDK_ON_THINKING);
}

TEST(IEventBroker, BareEventWithAPayloadIdIsRefused) {
  // Set up before the publish, so that the refusal's log line falls within the capture.
  qwt::LogCapture capture;
  RecordingBroker broker;
  // Its receivers would cast it to the SETUP_STATUS payload.
  broker.publishEvent(Event(ComponentId::SETUP_MANAGER, EventId::SETUP_STATUS));
  EXPECT_TRUE(broker.published.empty());
  EXPECT_TRUE(capture.contains("Not publishing a bare Event as SETUP_STATUS"));
}
