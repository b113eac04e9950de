/*
 * Decodes one received MessagePack body into a typed record, and names type codes for logs. decode
 * parses the body, reads the type code from element 0 and hands the array to the decoder for that
 * type, which picks its fields by position. Shared helpers convert numbers, maps and missing
 * elements, and a failed conversion leaves as an exception that drops the half-filled record. The
 * array is passed as mutable because reading a missing element adds it and because a binary result
 * is moved out of it.
 */
#include "interapp/WampMessage.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"

namespace velmora::quillwren::wamp {
namespace {

using json = nlohmann::json;

// The message id counter. Only the loop thread makes records; the atomic costs nothing
// and keeps ids unique should another thread ever build one.
std::atomic<uint32_t> g_nextMessageId{0};

// Also the last index of the name table. Naming a higher code without raising this stops the
// build, since the table is computed at compile time.
constexpr int32_t kHighestTypeCode = 50;

constexpr std::array<const char*, kHighestTypeCode + 1> makeNameTable() {
  std::array<const char*, kHighestTypeCode + 1> names{};
  // Filled first so that the gaps between codes, such as 7 or 9 to 31, give a printable name and
  // not a null pointer.
  for (auto& name : names) name = "UNKNOWN";
  names[HELLO] = "HELLO";
  names[WELCOME] = "WELCOME";
  names[ABORT] = "ABORT";
  names[CHALLENGE] = "CHALLENGE";
  names[AUTHENTICATE] = "AUTHENTICATE";
  names[GOODBYE] = "GOODBYE";
  names[ERROR] = "ERROR";
  names[SUBSCRIBE] = "SUBSCRIBE";
  names[SUBSCRIBED] = "SUBSCRIBED";
  names[UNSUBSCRIBE] = "UNSUBSCRIBE";
  names[UNSUBSCRIBED] = "UNSUBSCRIBED";
  names[EVENT] = "EVENT";
  names[CALL] = "CALL";
  names[CANCEL] = "CANCEL";
  names[RESULT] = "RESULT";
  return names;
}
constexpr auto kNames = makeNameTable();

// Integer fields accept any MessagePack number; a floating-point value is truncated toward
// zero. Out-of-range and NaN values saturate instead of taking the undefined route of a
// plain cast. Anything else fails with the JSON library's type error.
int64_t readInteger(const json& value, uint64_t& asUnsigned) {
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isnan(number)) number = 0;
    number = std::trunc(number);
    // 2^63 is exact as a double while the largest int64_t is not, hence the strict comparison
    // against this bound.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (number >= -kTwoTo63 && number < kTwoTo63) {
      // The step through int64_t matters for negatives, as converting a negative double straight
      // to unsigned is undefined: -1.9 is truncated to -1 and stored as all ones, which the return
      // below turns back into -1.
      asUnsigned = static_cast<uint64_t>(static_cast<int64_t>(number));
    } else if (number >= kTwoTo63 && number < 2 * kTwoTo63) {
      asUnsigned = static_cast<uint64_t>(number);
    } else {
      // Too large gives all ones, which reads as -1 when signed; too small gives the bit pattern
      // of the lowest int64_t, whose low 32 bits are zero.
      asUnsigned = number > 0 ? std::numeric_limits<uint64_t>::max() : uint64_t{1} << 63;
    }
  } else {
    // A negative integer wraps here, and the signed cast in the return restores it.
    asUnsigned = value.get<uint64_t>();
  }
  return static_cast<int64_t>(asUnsigned);
}

// Ids on the wire are kept as their low 32 bits.
uint32_t readUnsigned32(const json& value) {
  uint64_t asUnsigned = 0;
  readInteger(value, asUnsigned);
  // For example, 4294967297 (2^32 + 1) is kept as 1.
  return static_cast<uint32_t>(asUnsigned);
}

int32_t readSigned32(const json& value) {
  uint64_t asUnsigned = 0;
  return static_cast<int32_t>(readInteger(value, asUnsigned));
}

// Throws unless the value is an object whose values are all strings, so a single number among the
// details rejects the whole message.
StringMap readMap(const json& value) { return value.get<StringMap>(); }

// Reading past the end of the array yields null (the array grows), so a missing element
// fails the conversion that reads it; a value that is not an array fails here.
json& element(json& message, size_t index) { return message[index]; }

WampMessageVariant decodeWelcome(json& message) {
  auto record = std::make_unique<WampWelcome>();
  record->sessionId = readUnsigned32(element(message, 1));
  const json& details = element(message, 2);
  // An absent key takes the default, but a present one that is not a string throws, as do details
  // that are not an object.
  record->appVersion = details.value("app_version", std::string("unknown"));
  record->dateTime = details.value("date_time", std::string());
  return record;
}

template <typename Record>
WampMessageVariant decodeDetailsAndReason(json& message) {
  auto record = std::make_unique<Record>();
  record->details = readMap(element(message, 1));
  record->reason = element(message, 2).get<std::string>();
  return record;
}

WampMessageVariant decodeChallenge(json& message) {
  auto record = std::make_unique<WampChallenge>();
  record->authMethod = element(message, 1).get<std::string>();
  // A missing "challenge" key is inserted as null by the subscript, and the conversion to a string
  // then throws.
  record->challenge = element(message, 2)["challenge"].get<std::string>();
  return record;
}

WampMessageVariant decodeError(json& message) {
  auto record = std::make_unique<WampError>();
  record->requestType = readSigned32(element(message, 1));
  record->requestId = readUnsigned32(element(message, 2));
  // This reference must be finished with before element 4 is fetched: fetching a missing element
  // grows the array, which can move its elements and leave earlier references dangling.
  const json& details = element(message, 3);
  // Details may be an object or a plain string; the string "denied" is stored as {"details":
  // "denied"}. Anything else, a missing element included, throws.
  if (details.is_object())
    record->details = readMap(details);
  else
    record->details = {{"details", details.get<std::string>()}};
  const json& error = element(message, 4);
  // The error itself is read leniently: a missing element arrives as null and becomes "unknown".
  if (error.is_string())
    record->error = error.get<std::string>();
  else if (error.is_object())
    record->error = toCompactText(error);
  else
    record->error = "unknown";
  return record;
}

WampMessageVariant decodeSubscribed(json& message) {
  auto record = std::make_unique<WampSubscribed>();
  record->requestId = readUnsigned32(element(message, 1));
  record->subscriptionId = readUnsigned32(element(message, 2));
  return record;
}

WampMessageVariant decodeUnsubscribed(json& message) {
  auto record = std::make_unique<WampUnsubscribed>();
  record->requestId = readUnsigned32(element(message, 1));
  return record;
}

WampMessageVariant decodeEvent(json& message) {
  auto record = std::make_unique<WampEvent>();
  record->subscriptionId = readUnsigned32(element(message, 1));
  record->publicationId = readUnsigned32(element(message, 2));
  record->details = readMap(element(message, 3));
  // Elements 1 to 4 are required, and args must be a list of strings; a missing payload is passed
  // to toCompactText as null.
  record->args = element(message, 4).get<std::vector<std::string>>();
  record->payload = toCompactText(element(message, 5));
  return record;
}

WampMessageVariant decodeResult(json& message) {
  auto record = std::make_unique<WampResult>();
  record->requestId = readUnsigned32(element(message, 1));
  record->details = readMap(element(message, 2));
  json& payload = element(message, 3);
  // The type of the payload picks the variant's alternative. Binary data is moved, not copied,
  // which is fine because the parsed message is dropped once decode returns.
  if (payload.is_binary())
    record->payload = std::move(static_cast<std::vector<uint8_t>&>(payload.get_binary()));
  else
    record->payload = toCompactText(payload);
  return record;
}

}  // namespace

const char* messageName(int32_t type) {
  // The range is checked before the cast, so a negative code never turns into a huge index.
  return type >= 1 && type <= kHighestTypeCode ? kNames[static_cast<size_t>(type)] : "UNKNOWN";
}

// Relaxed order is enough because only distinct values matter and no other data is published
// through the counter. The first record gets 0, and the counter wraps to 0 after 4294967295.
WampMessage::WampMessage(int32_t messageType)
    : requestId(g_nextMessageId.fetch_add(1, std::memory_order_relaxed)), type(messageType) {}

WampMessageVariant WampMessage::decode(const std::vector<uint8_t>& body) {
  json message;
  if (auto error = parseMsgpack(body, message)) throw std::runtime_error(*error);
  // The code goes through the same number conversion as other fields, so a floating-point 2.0 also
  // selects WELCOME.
  switch (readSigned32(element(message, 0))) {
    case WELCOME:
      return decodeWelcome(message);
    case ABORT:
      return decodeDetailsAndReason<WampAbort>(message);
    case GOODBYE:
      return decodeDetailsAndReason<WampGoodbye>(message);
    case CHALLENGE:
      return decodeChallenge(message);
    case ERROR:
      return decodeError(message);
    case SUBSCRIBED:
      return decodeSubscribed(message);
    case UNSUBSCRIBED:
      return decodeUnsubscribed(message);
    case EVENT:
      return decodeEvent(message);
    case RESULT:
      return decodeResult(message);
    default:
      return std::make_unique<WampMessage>(readSigned32(element(message, 0)));
  }
}

}  // namespace velmora::quillwren::wamp
