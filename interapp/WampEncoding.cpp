/*
 * Turns outgoing records into positional JSON arrays headed by their type code, and any JSON value
 * into MessagePack. Each toJson overload fixes the element order of its message, and toMsgpack
 * then serialises the result. Before that it looks for lists that are really byte data and, if
 * there are some, rewrites them as binary in a copy, leaving the caller's value as it was.
 */
#include "interapp/WampEncoding.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"

namespace velmora::quillwren::wamp {
namespace {

using json = nlohmann::json;

constexpr const char* kRealm = "velmora";
// A list of 15 small numbers stays a list, while one of 16 becomes binary even if its numbers were
// not meant as bytes.
constexpr size_t kMinByteArrayLength = 16;

// One negative, fractional or larger element, such as 256, keeps the whole list as it is. The
// library keeps signed and unsigned integers apart, so a positive number stored from a signed type
// does not count either.
bool isByteArray(const json& value) {
  if (!value.is_array() || value.size() < kMinByteArrayLength) return false;
  for (const json& element : value)
    if (!element.is_number_unsigned() || element.get<json::number_unsigned_t>() > 0xff) return false;
  return true;
}

// A read-only search that stops at the first hit, so that toMsgpack copies the tree only when
// something has to change.
bool holdsByteArray(const json& value) {
  if (isByteArray(value)) return true;
  if (value.is_structured())
    for (const json& element : value)
      if (holdsByteArray(element)) return true;
  return false;
}

void convertByteArrays(json& value) {
  if (isByteArray(value)) {
    // The bytes are collected apart because assigning to value destroys the elements being read.
    json::binary_t bytes;
    bytes.reserve(value.size());
    for (const json& element : value) bytes.push_back(static_cast<uint8_t>(element.get<json::number_unsigned_t>()));
    value = json::binary(std::move(bytes));
    return;
  }
  if (value.is_structured())
    for (json& element : value) convertByteArrays(element);
}

json typeCode(int32_t type) { return json(static_cast<json::number_integer_t>(type)); }

}  // namespace

json toJson(const WampHello& message) {
  json info = {
      {"protocol_version", message.protocolVersion},
      {"required_features", message.requiredFeatures},
      {"id", message.id},
      {"name", message.name},
      {"model", message.model},
      {"category", message.category},
      {"version", message.version},
      {"device_identifier", message.deviceIdentifier},
      {"default_image_height", message.defaultImageHeight},
      {"default_image_width", message.defaultImageWidth},
      {"default_thumbnail_image_height", message.defaultThumbnailImageHeight},
      {"default_thumbnail_image_width", message.defaultThumbnailImageWidth},
  };
  json details = {
      {"roles", {{"subscriber", json(message.subscriberFeatures)}, {"caller", json(message.callerFeatures)}}},
      {"info", std::move(info)},
      {"authmethods", message.authMethods},
      {"authid", message.authId},
  };
  // json::array keeps this a list; a bare braced list becomes an object when each of its elements
  // is a pair starting with a string, which is how info and details above are built.
  return json::array({typeCode(message.type), kRealm, std::move(details)});
}

json toJson(const WampAuthenticate& message) {
  return json::array({typeCode(message.type), message.signature, json(message.extra)});
}

json toJson(const WampGoodbye& message) {
  return json::array({typeCode(message.type), json(message.details), message.reason});
}

json toJson(const WampSubscribe& message) {
  return json::array({typeCode(message.type), message.requestId, json(message.options), message.topic});
}

json toJson(const WampUnsubscribe& message) {
  return json::array({typeCode(message.type), message.requestId, message.subscriptionId});
}

json toJson(const WampCall& message) {
  json arguments;
  // Parsing comes first, so bad text throws before any part of the message is built.
  if (auto error = parseJsonText(message.argsKw, arguments)) throw std::runtime_error(*error);
  return json::array({typeCode(message.type), message.requestId, json(message.options), message.procedure,
                      json(message.args), std::move(arguments)});
}

std::vector<uint8_t> toMsgpack(const json& value) {
  if (!holdsByteArray(value)) return json::to_msgpack(value);
  json converted = value;
  convertByteArrays(converted);
  return json::to_msgpack(converted);
}

}  // namespace velmora::quillwren::wamp
