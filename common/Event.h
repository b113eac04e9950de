/*
 * Makes enumerations out of two macro lists, which Event.cpp expands again into name tables, so
 * that value and spelling come from one place. An event is constructed with its source and kind
 * and draws its serial at that moment; GenericEvent also moves its values into a tuple, from which
 * receivers read them by index. The stream operators and the fmt formatters end in the same name
 * lookup. A change to a list has to keep the counts and checks below it in step.
 */
#pragma once
// What travels through the event broker: the Event base, the positional GenericEvent and
// the event and component identifiers with their printable names.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace velmora::quillwren {

// Every event kind of the program; the position in this list is the value, the spelling
// is the printed name (OTA_UPRGADE_IN_PROGRESS is printed with its historical typo).
#define QW_EVENT_IDS(X)                                                                                 \
  X(REMOTE_CONTROL_STATE_UPDATE)                                                                        \
  X(REMOTE_CONTROL_CALL)                                                                                \
  X(REMOTE_CONTROL_CALL_RESULT)                                                                         \
  X(REMOTE_CONTROL_CALL_ERROR)                                                                          \
  X(REMOTE_CONTROL_CALL_STREAM)                                                                         \
  X(REMOTE_CONTROL_CONNECTION_STATUS)                                                                   \
  X(REMOTE_CONTROL_APP_CHANGE)                                                                          \
  X(TRANSPORT_CONNECTION_STATUS)                                                                        \
  X(TRANSPORT_CONNECTION_ERROR)                                                                         \
  X(VSDK_ON_WAKEWORD)                                                                                   \
  X(VSDK_ON_WAKEWORD_FAILED)                                                                            \
  X(VSDK_ON_LOCAL_COMMAND)                                                                              \
  X(VSDK_ON_INTERMEDIATE_RESULT)                                                                        \
  X(VSDK_ON_MICROPHONE_LEVEL)                                                                           \
  X(VSDK_ON_WIND_DETECTOR_LEVEL)                                                                        \
  X(VSDK_ON_THINKING)                                                                                   \
  X(VSDK_ON_INTENT)                                                                                     \
  X(VSDK_ON_TIMEOUT)                                                                                    \
  X(VSDK_ON_ERROR)                                                                                      \
  X(VSDK_ON_ANALYTICS)                                                                                  \
  X(VSDK_ON_MUTE)                                                                                       \
  X(VSDK_NON_INTERAPP_START_VOICE_SESSION)                                                              \
  X(VSDK_NON_INTERAPP_VOICE_DATA)                                                                       \
  X(VSDK_PUSH_TO_TALK)                                                                                  \
  X(VSDK_CANCEL_SESSION)                                                                                \
  X(VSDK_PUBLISH_FAKE_INTERMEDIATE)                                                                     \
  X(VSDK_PUBLISH_FAKE_INTENT)                                                                           \
  X(VSDK_ON_VELMORA_WAKEWORD_STATUS)                                                                    \
  X(FRONTEND_ACTION)                                                                                    \
  X(BT_DEVICE_PIN)                                                                                      \
  X(BT_DEVICE_DISCOVERED_OR_UPDATED)                                                                    \
  X(BT_DEVICE_DISAPPEARED)                                                                              \
  X(BT_DEVICE_INFO)                                                                                     \
  X(BT_SERVICE_INFO)                                                                                    \
  X(BT_ADD_SERVICE_UUID)                                                                                \
  X(BT_SCAN_SERVICE_UUID)                                                                               \
  X(BT_DEVICE_CONNECTED)                                                                                \
  X(BT_DEVICE_DISCONNECTED)                                                                             \
  X(BT_LOCAL_DEVICE_INFO)                                                                               \
  X(BT_CURRENT_DEVICE)                                                                                  \
  X(BT_PAIRING_FINISHED)                                                                                \
  X(BT_DEVICE_LIST)                                                                                     \
  X(BT_INCOMING_CONNECTION)                                                                             \
  X(RECONNECT_LAUNCH_APP)                                                                               \
  X(IAP2_STOP_EA_SESSION)                                                                               \
  X(IAP2_CONNECTION_PROBE)                                                                              \
  X(IAP2_APP_LAUNCH_FAILED)                                                                             \
  X(USER_LOGOUT)                                                                                        \
  X(USER_LOGIN)                                                                                         \
  X(OTA_UPDATE_AVAILABLE)                                                                               \
  X(OTA_CHECK_DONE)                                                                                     \
  X(OTA_PHONE_DOWNLOAD_STATUS)                                                                          \
  X(OTA_TRANSFER_IN_PROGRESS)                                                                           \
  X(OTA_UPRGADE_IN_PROGRESS)                                                                            \
  X(OTA_INSTALLED)                                                                                      \
  X(OTA_FAILED)                                                                                         \
  X(OTA_REBOOT)                                                                                         \
  X(OTA_POWER_OFF)                                                                                      \
  X(SETUP_STATUS)                                                                                       \
  X(PHONE_SIGNAL_STRENGTH)                                                                              \
  X(PHONE_CALL_INFO)                                                                                    \
  X(AMBIENT_LIGHT)                                                                                      \
  X(INIT)                                                                                               \
  X(EXIT)                                                                                               \
  X(SETTINGS_RESPONSE)                                                                                  \
  X(VERSION_STATUS)                                                                                     \
  X(UI_CONNECTED)                                                                                       \
  X(DEVICE_IDLE)                                                                                        \
  X(DEVICE_ACTIVE)                                                                                      \
  X(DEVICE_RESTRICTED_MODE)                                                                             \
  X(DEVICE_GET_BG_ACTIVITY_STATE)                                                                       \
  X(DEVICE_PERMISSIONS)                                                                                 \
  X(DEVICE_DATETIME_UPDATED)                                                                            \
  X(CRASH_NOW)                                                                                          \
  X(RCS_CONFIG_UPDATE)                                                                                  \
  X(RCS_CONFIG_REQUEST)                                                                                 \
  X(ZORT)                                                                                               \
  X(KELPA)                                                                                              \
  X(EXAMPLE_GENERIC_EVENT1)                                                                             \
  X(EXAMPLE_GENERIC_EVENT2)                                                                             \
  X(EXAMPLE_GENERIC_EVENT3)                                                                             \
  X(EXAMPLE_GENERIC_EVENT4)                                                                             \
  X(EXAMPLE_GENERIC_EVENT5)                                                                             \
  X(EXAMPLE_GENERIC_EVENT6)                                                                             \
  X(EXAMPLE_GENERIC_NODATA)                                                                             \
  X(EXAMPLE_CUSTOM_SETTINGS_EVENT)

// Every component identity; MAX_COMPONENTS is the count, not a component.
#define QW_COMPONENT_IDS(X)                                                                             \
  X(FRONTEND_MANAGER)                                                                                   \
  X(REMOTE_CONTROL_MANAGER)                                                                             \
  X(FAKE_PLAYER)                                                                                        \
  X(VSDK)                                                                                               \
  X(VSDK_WAKEWORD)                                                                                      \
  X(BT_MANAGEMENT)                                                                                      \
  X(BT_PAIRING)                                                                                         \
  X(BT_SCANNING)                                                                                        \
  X(STORAGE)                                                                                            \
  X(LOG)                                                                                                \
  X(IAP2)                                                                                               \
  X(ANDROID_REMOTE_CONTROL_MANAGER)                                                                     \
  X(OTA)                                                                                                \
  X(OTA_DOWNLOADER)                                                                                     \
  X(BACKGROUND_ACTIVITY_MANAGER)                                                                        \
  X(CACHE_MANAGER)                                                                                      \
  X(CRASH_MANAGER)                                                                                      \
  X(SETUP_MANAGER)                                                                                      \
  X(RCS)                                                                                                \
  X(OTHER_MEDIA)                                                                                        \
  X(MOCK_A)                                                                                             \
  X(MOCK_B)                                                                                             \
  X(MOCK_C)                                                                                             \
  X(TEST)                                                                                               \
  X(MAX_COMPONENTS)

// C++ allows the comma this leaves after the last enumerator, so the lists need no special last
// entry.
#define QW_ENUMERATOR(name) name,
// Values count from 0 in list order: REMOTE_CONTROL_CALL is 1 and EXAMPLE_CUSTOM_SETTINGS_EVENT
// 85. Inserting, removing or moving an entry renumbers those behind it, which matters wherever the
// number is kept or sent instead of the name.
enum class EventId : uint32_t { QW_EVENT_IDS(QW_ENUMERATOR) };
// TEST is 23, which makes the closing MAX_COMPONENTS 24, the number of real components; it has to
// stay last to keep that meaning. As both enumerations are scoped, swapping the source and the id
// of an event does not compile.
enum class ComponentId : uint32_t { QW_COMPONENT_IDS(QW_ENUMERATOR) };
#undef QW_ENUMERATOR

// Length of the event name table, raised by hand with a new entry. If it is too small, the table
// has more initialisers than room and does not compile; if it were too large, the tail would hold
// null pointers that nameOf returns as names.
inline constexpr size_t kEventIdCount = 86;
// Includes the end marker, which has a name in the table too: 24 components and MAX_COMPONENTS
// make 25. A loop over the real components therefore stops before MAX_COMPONENTS, not at this
// count.
inline constexpr size_t kComponentIdCount = 25;
// Ties the count to the last event: 85 + 1 = 86. An entry inserted earlier fails the check until
// the count is raised; an entry appended at the end has to replace the enumerator named here,
// since the check looks at that one alone.
static_assert(static_cast<size_t>(EventId::EXAMPLE_CUSTOM_SETTINGS_EVENT) + 1 == kEventIdCount);
// 24 + 1 = 25. A component added before MAX_COMPONENTS moves the left side by itself, so just the
// count needs raising.
static_assert(static_cast<size_t>(ComponentId::MAX_COMPONENTS) + 1 == kComponentIdCount);

// The printable name; "UNKNOWN" for a value outside the table.
std::string_view toString(EventId id);
// The view refers to a string literal and stays valid while the program runs. MAX_COMPONENTS
// prints its own spelling; UNKNOWN begins at 25.
std::string_view toString(ComponentId id);
// The same as a C string, for printf-style log lines.
const char* nameOf(EventId id);
const char* nameOf(ComponentId id);

// A scoped enumeration does not convert to a number, so streams need these overloads. They share a
// namespace with the enumerations and are thus found by argument-dependent lookup from elsewhere.
std::ostream& operator<<(std::ostream& out, EventId id);
std::ostream& operator<<(std::ostream& out, ComponentId id);

// The phone kinds carried as int32 in events and settings.
enum PhoneType : int32_t { PHONE_TYPE_UNKNOWN = 1, PHONE_TYPE_ANDROID = 2, PHONE_TYPE_IPHONE = 3 };

// The answer of a phone call: JSON text, or bytes for binary results.
using CallResult = std::variant<std::string, std::vector<uint8_t>>;

// Base of every event. Immutable once built; the serial comes from one process-wide
// counter (the first event of the process is 0) and survives copies and moves.
class Event {
 public:
  // Serials follow the order of construction, not of publishing: an event built early and
  // published late carries the lower number, and one that is never published leaves a gap.
  Event(ComponentId source, EventId id);
  // Copying through an Event reference takes the three fields below and leaves a derived payload
  // behind; copying the concrete type keeps both.
  Event(const Event&) = default;
  // Has to be declared, as the user-declared copy constructor and destructor would suppress it.
  // The const fields are copied even by a move; the gain is in a derived payload, whose strings
  // and vectors change hands.
  Event(Event&&) = default;
  // The const fields rule out assignment anyway, and the implicit assignment of derived events is
  // deleted with it. Operations that assign elements, such as erasing from a vector, therefore
  // cannot work on events held by value.
  Event& operator=(const Event&) = delete;
  // Virtual, so that deleting through an Event pointer also destroys the derived payload. It makes
  // the class polymorphic too, which dynamic_cast to a concrete event requires.
  virtual ~Event() = default;

  // Copies share the serial, so it matches a copy with its original but does not identify one
  // object in memory.
  const uint64_t serial;
  const ComponentId source;  // the broker never hands an event back to its publisher
  // Names the kind, not the C++ type: GenericEvent classes with the same Id but different value
  // types are unrelated, so a downcast has to match the payload types as well.
  const EventId id;
};

// An event with a positional payload: element i of `payload` is constructor value i.
template <EventId Id, typename... Ts>
class GenericEvent : public Event {
 public:
  // Gives the kind from the type alone, without an object. The constructor passes the same Id to
  // the base, so id equals kId in each instance.
  static constexpr EventId kId = Id;
  using Payload = std::tuple<Ts...>;

  // Values arrive by value and are moved into the tuple, so an argument the caller moves in is not
  // deep-copied. With the types int32_t and std::string, the arguments 2 and "abc" are read back
  // as get<0>() and get<1>(). An event without values has a one-argument constructor, where
  // explicit keeps a bare ComponentId from converting to an event. A pointer or view type stores
  // no data of its own: what it refers to has to outlive the event and its copies.
  explicit GenericEvent(ComponentId source, Ts... values) : Event(source, Id), payload(std::move(values)...) {}

  // Picks by position, so a payload may hold the same type twice; an index past the last value
  // does not compile.
  template <size_t I>
  const auto& get() const {
    // The reference points into this event and must not be used after the event is gone.
    return std::get<I>(payload);
  }

  Payload payload;
};

}  // namespace velmora::quillwren

// Stands in the global namespace because a specialisation has to be declared in a namespace that
// encloses fmt, and it must be visible before the first formatting of an EventId. Parsing is
// inherited from the string_view formatter, so width and alignment work: "{:>6}" prints INIT with
// two blanks in front.
template <>
struct fmt::formatter<velmora::quillwren::EventId> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velmora::quillwren::EventId id, Context& context) const {
    // The base is named explicitly because this format hides the inherited one, which applies the
    // parsed width and alignment.
    return fmt::formatter<std::string_view>::format(velmora::quillwren::toString(id), context);
  }
};

// Works like the EventId formatter, with the component names; a value of 25 or more is formatted
// as UNKNOWN.
template <>
struct fmt::formatter<velmora::quillwren::ComponentId> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velmora::quillwren::ComponentId id, Context& context) const {
    return fmt::formatter<std::string_view>::format(velmora::quillwren::toString(id), context);
  }
};
