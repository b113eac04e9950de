#pragma once
// The JSON array form of every message the daemon sends, and its MessagePack bytes.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "interapp/WampMessage.h"

namespace velmora::quillwren::wamp {

nlohmann::json toJson(const WampHello& message);
nlohmann::json toJson(const WampAuthenticate& message);
nlohmann::json toJson(const WampGoodbye& message);
nlohmann::json toJson(const WampSubscribe& message);
nlohmann::json toJson(const WampUnsubscribe& message);
// argsKw is parsed here (strictly, with the outside-input limits) and embedded as the
// structure it holds; a text that does not parse throws and nothing is produced.
nlohmann::json toJson(const WampCall& message);

// MessagePack bytes of the value. Besides the JSON library's own rules, every array of 16
// or more unsigned integers below 256, at any depth, is written as binary (bin 8/16/32):
// that is how byte data given as JSON text (voice audio, for example) reaches the phone.
std::vector<uint8_t> toMsgpack(const nlohmann::json& value);

}  // namespace velmora::quillwren::wamp
