#include "common/JsonParse.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace velmora::quillwren {
namespace {

using json = nlohmann::json;

// Estimated bytes of the tree the library builds: a value's slot (with the slack of a growing
// array), the allocation behind a container, a string or a binary value, and the node and
// key of an object member. Rough on purpose; it only has to keep a frame's tree within a
// small multiple of the frame's own size.
constexpr size_t kValueCost = 32;
constexpr size_t kArrayCost = 40;
constexpr size_t kObjectCost = 64;
constexpr size_t kMemberCost = 64;
constexpr size_t kStringCost = 48;
constexpr size_t kBinaryCost = 56;

// MessagePack spends as little as one byte on a value that costs the tree some eighty (an
// empty map), so a frame of a few megabytes could otherwise grow into gigabytes.
constexpr size_t kMsgpackBudgetPerByte = 2;
constexpr size_t kMsgpackBudgetFloor = 16u * 1024 * 1024;

constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// The library's DOM builder behind a depth gate and a memory budget. Returning false from a
// SAX callback stops the reader before it descends or grows any further, so neither the
// reader's recursion (MessagePack) nor the resulting value can go beyond the limits.
class LimitedBuilder {
 public:
  LimitedBuilder(json& out, size_t budget) : m_builder(out, false), m_budget(budget) {}

  bool null() { return charge(kValueCost) && m_builder.null(); }
  bool boolean(bool value) { return charge(kValueCost) && m_builder.boolean(value); }
  bool number_integer(json::number_integer_t value) { return charge(kValueCost) && m_builder.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) {
    return charge(kValueCost) && m_builder.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return charge(kValueCost) && m_builder.number_float(value, text);
  }
  bool string(json::string_t& value) {
    return charge(kValueCost + kStringCost + value.size()) && m_builder.string(value);
  }
  bool binary(json::binary_t& value) {
    return charge(kValueCost + kBinaryCost + value.size()) && m_builder.binary(value);
  }
  bool key(json::string_t& value) { return charge(kMemberCost + value.size()) && m_builder.key(value); }

  bool start_object(std::size_t elements) {
    return enter() && charge(kValueCost + kObjectCost) && m_builder.start_object(elements);
  }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t elements) {
    return enter() && charge(kValueCost + kArrayCost) && m_builder.start_array(elements);
  }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    m_error = error.what();
    return false;
  }

  std::optional<std::string> takeError() {
    if (m_error.empty()) return std::nullopt;
    return std::move(m_error);
  }

 private:
  bool enter() {
    if (++m_depth <= kMaxJsonDepth) return true;
    m_error = "nesting depth exceeds " + std::to_string(kMaxJsonDepth);
    return false;
  }

  bool charge(size_t cost) {
    if (cost <= m_budget - m_spent) {
      m_spent += cost;
      return true;
    }
    m_error = "value exceeds its memory budget of " + std::to_string(m_budget) + " bytes";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> m_builder;
  int m_depth = 0;
  const size_t m_budget;
  size_t m_spent = 0;
  std::string m_error;
};

template <typename Parse>
std::optional<std::string> parseWith(json& out, size_t budget, Parse&& parse) {
  out = nullptr;
  std::optional<std::string> error;
  {
    LimitedBuilder builder(out, budget);
    try {
      bool complete = parse(builder);
      error = builder.takeError();
      if (!complete && !error) error = "parse aborted";
    } catch (const std::exception& e) {
      // The builder itself throws only for impossible sizes (an announced container larger
      // than the address space); report it like any other malformed input.
      error = e.what();
    }
  }
  if (error) out = nullptr;
  return error;
}

}  // namespace

size_t msgpackBudget(size_t frameBytes) {
  const size_t most = (kUnlimited - kMsgpackBudgetFloor) / kMsgpackBudgetPerByte;
  return frameBytes > most ? kUnlimited : kMsgpackBudgetFloor + kMsgpackBudgetPerByte * frameBytes;
}

std::optional<std::string> parseJsonText(std::string_view text, json& out) {
  return parseWith(out, kUnlimited, [&](LimitedBuilder& builder) {
    return json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  });
}

std::optional<std::string> parseMsgpack(std::span<const uint8_t> bytes, json& out) {
  return parseWith(out, msgpackBudget(bytes.size()), [&](LimitedBuilder& builder) {
    return json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder, json::input_format_t::msgpack, true, false);
  });
}

std::string toCompactText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora::quillwren
