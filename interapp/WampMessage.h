#pragma once
// WAMP version 2 message records exchanged with the phone app, and the decoder of one
// received frame body. The outgoing JSON and MessagePack forms are in WampEncoding.h.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora::quillwren::wamp {

// Type codes of WAMP version 2 that the daemon sends, receives or names.
enum MessageType : int32_t {
  HELLO = 1,
  WELCOME = 2,
  ABORT = 3,
  CHALLENGE = 4,
  AUTHENTICATE = 5,
  GOODBYE = 6,
  ERROR = 8,
  SUBSCRIBE = 32,
  SUBSCRIBED = 33,
  UNSUBSCRIBE = 34,
  UNSUBSCRIBED = 35,
  EVENT = 36,
  CALL = 48,
  CANCEL = 49,
  RESULT = 50,
};

// The name of a type code for logs; "UNKNOWN" for codes the daemon does not know.
const char* messageName(int32_t type);

using StringMap = std::map<std::string, std::string>;

// Base of every record. Each constructed record, sent or received, takes the next value
// of one process-wide counter as its requestId, so ids on the wire never repeat; records
// that carry an id on the wire overwrite it with that id.
struct WampMessage;
using WampMessageVariant = std::unique_ptr<WampMessage>;

struct WampMessage {
  explicit WampMessage(int32_t messageType);
  virtual ~WampMessage() = default;
  WampMessage(const WampMessage&) = delete;
  WampMessage& operator=(const WampMessage&) = delete;

  // Decodes one frame body (exactly one MessagePack value). Throws a std::exception whose
  // text says what is wrong (malformed or too deeply nested MessagePack, bytes after the
  // value, an element of the wrong type); no record is made then.
  static WampMessageVariant decode(const std::vector<uint8_t>& body);

  uint32_t requestId;
  int32_t type;
};

// The record as the class its type code names, or nullptr when the type differs.
template <typename Record>
const Record* messageAs(const WampMessageVariant& message) {
  return message && message->type == Record::kType ? static_cast<const Record*>(message.get()) : nullptr;
}

struct WampHello : WampMessage {
  static constexpr int32_t kType = HELLO;
  WampHello() : WampMessage(kType) {}
  StringMap subscriberFeatures;
  StringMap callerFeatures;
  int32_t protocolVersion = 1;
  std::vector<std::string> requiredFeatures;
  std::string id;
  std::string name;
  std::string model;
  std::string category;
  std::string version;
  std::string deviceIdentifier;
  int32_t defaultImageHeight = 0;
  int32_t defaultImageWidth = 0;
  int32_t defaultThumbnailImageHeight = 0;
  int32_t defaultThumbnailImageWidth = 0;
  std::vector<std::string> authMethods;
  std::string authId;
};

struct WampWelcome : WampMessage {
  static constexpr int32_t kType = WELCOME;
  WampWelcome() : WampMessage(kType) {}
  uint32_t sessionId = 0;
  std::string appVersion;
  std::string dateTime;
};

struct WampAbort : WampMessage {
  static constexpr int32_t kType = ABORT;
  WampAbort() : WampMessage(kType) {}
  StringMap details;
  std::string reason;
};

struct WampChallenge : WampMessage {
  static constexpr int32_t kType = CHALLENGE;
  WampChallenge() : WampMessage(kType) {}
  std::string authMethod;
  std::string challenge;
};

struct WampAuthenticate : WampMessage {
  static constexpr int32_t kType = AUTHENTICATE;
  WampAuthenticate() : WampMessage(kType) {}
  std::string signature;
  StringMap extra;
};

struct WampGoodbye : WampMessage {
  static constexpr int32_t kType = GOODBYE;
  WampGoodbye() : WampMessage(kType) {}
  StringMap details;
  std::string reason;
};

struct WampError : WampMessage {
  static constexpr int32_t kType = ERROR;
  WampError() : WampMessage(kType) {}
  int32_t requestType = 0;
  StringMap details;
  std::string error;
};

struct WampSubscribe : WampMessage {
  static constexpr int32_t kType = SUBSCRIBE;
  WampSubscribe() : WampMessage(kType) {}
  std::string topic;
  StringMap options;
};

struct WampSubscribed : WampMessage {
  static constexpr int32_t kType = SUBSCRIBED;
  WampSubscribed() : WampMessage(kType) {}
  uint32_t subscriptionId = 0;
};

struct WampUnsubscribe : WampMessage {
  static constexpr int32_t kType = UNSUBSCRIBE;
  WampUnsubscribe() : WampMessage(kType) {}
  uint32_t subscriptionId = 0;
};

struct WampUnsubscribed : WampMessage {
  static constexpr int32_t kType = UNSUBSCRIBED;
  WampUnsubscribed() : WampMessage(kType) {}
};

struct WampEvent : WampMessage {
  static constexpr int32_t kType = EVENT;
  WampEvent() : WampMessage(kType) {}
  uint32_t subscriptionId = 0;
  uint32_t publicationId = 0;
  StringMap details;
  std::vector<std::string> args;
  std::string payload;  // compact JSON text
};

struct WampCall : WampMessage {
  static constexpr int32_t kType = CALL;
  WampCall() : WampMessage(kType) {}
  StringMap options;
  std::string procedure;
  std::vector<std::string> args;
  std::string argsKw;  // JSON text, sent as the structure it holds
};

// A RESULT's payload: JSON text, or the bytes of a binary value.
using WampPayload = std::variant<std::string, std::vector<uint8_t>>;

struct WampResult : WampMessage {
  static constexpr int32_t kType = RESULT;
  WampResult() : WampMessage(kType) {}
  StringMap details;
  WampPayload payload;
};

}  // namespace velmora::quillwren::wamp
