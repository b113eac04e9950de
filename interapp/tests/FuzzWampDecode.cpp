// libFuzzer entry: the bytes as one frame body through the WAMP decoder, and as text through
// the depth-limited JSON parser, whose result is printed as the daemon would. Any of them
// may refuse the input with an exception or an error text; none may crash.

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "interapp/WampMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren;
  try {
    wamp::WampMessage::decode(std::vector<uint8_t>(data, data + size));
  } catch (const std::exception&) {
  }
  nlohmann::json value;
  if (!parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size), value)) {
    try {
      (void)value.dump();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
