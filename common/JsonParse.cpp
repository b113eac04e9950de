#include "common/JsonParse.h"

#include <nlohmann/json.hpp>

namespace velmora::quillwren {
namespace {

using json = nlohmann::json;

// The library's DOM builder behind a depth gate. Returning false from a SAX callback
// stops the reader before it descends any further, so neither the reader's recursion
// (MessagePack) nor the resulting value can grow beyond the limit.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(json& out) : m_builder(out, false) {}

  bool null() { return m_builder.null(); }
  bool boolean(bool value) { return m_builder.boolean(value); }
  bool number_integer(json::number_integer_t value) { return m_builder.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return m_builder.number_float(value, text);
  }
  bool string(json::string_t& value) { return m_builder.string(value); }
  bool binary(json::binary_t& value) { return m_builder.binary(value); }
  bool key(json::string_t& value) { return m_builder.key(value); }

  bool start_object(std::size_t elements) { return enter() && m_builder.start_object(elements); }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && m_builder.start_array(elements); }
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

  nlohmann::detail::json_sax_dom_parser<json> m_builder;
  int m_depth = 0;
  std::string m_error;
};

template <typename Parse>
std::optional<std::string> parseWith(json& out, Parse&& parse) {
  out = nullptr;
  DepthLimitedBuilder builder(out);
  std::optional<std::string> error;
  try {
    bool complete = parse(builder);
    error = builder.takeError();
    if (!complete && !error) error = "parse aborted";
  } catch (const std::exception& e) {
    // The builder itself throws only for impossible sizes (an announced container larger
    // than the address space); report it like any other malformed input.
    error = e.what();
  }
  if (error) out = nullptr;
  return error;
}

}  // namespace

std::optional<std::string> parseJsonText(std::string_view text, json& out) {
  return parseWith(out, [&](DepthLimitedBuilder& builder) {
    return json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  });
}

std::optional<std::string> parseMsgpack(std::span<const uint8_t> bytes, json& out) {
  return parseWith(out, [&](DepthLimitedBuilder& builder) {
    return json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder, json::input_format_t::msgpack, true, false);
  });
}

std::string toCompactText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora::quillwren
