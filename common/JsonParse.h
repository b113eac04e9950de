#pragma once
// The one parser for JSON text and MessagePack that arrives from outside the process
// (phone frames, user-interface messages, stored settings), and the writer of JSON text
// that goes out to the user interface.
//
// Both forms are parsed strictly (one value, nothing after it, no comments) and refuse
// values nested deeper than kMaxJsonDepth: the JSON library parses and writes nested
// values recursively, so a small hostile message could otherwise exhaust the stack when
// it is parsed (MessagePack), printed or destroyed (text). MessagePack is also held to a
// memory budget (msgpackBudget): one byte of it can make a value that costs the tree some
// eighty, so a frame within the transport's byte limit could otherwise take gigabytes.
// Errors are returned as text, never thrown.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren {

// Arrays and objects may nest this deep; the value at the top is depth 1.
inline constexpr int kMaxJsonDepth = 128;

// Parses UTF-8 JSON text into out. Returns the error text, or nothing on success; on an
// error out is left null.
std::optional<std::string> parseJsonText(std::string_view text, nlohmann::json& out);

// Estimated bytes of tree that a MessagePack value of frameBytes bytes may build: 16 MiB
// plus twice its size.
size_t msgpackBudget(size_t frameBytes);

// Parses exactly one MessagePack value into out; bin and ext values become binary
// values. Returns the error text, or nothing on success; on an error out is left null.
std::optional<std::string> parseMsgpack(std::span<const uint8_t> bytes, nlohmann::json& out);

// Compact JSON text (no white space between tokens) for messages that leave the process.
// Text that is not valid UTF-8 (a device name, a stored file) is written with U+FFFD in
// place of the bad bytes instead of failing the whole message.
std::string toCompactText(const nlohmann::json& value);

}  // namespace velmora::quillwren
