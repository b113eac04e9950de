#pragma once
#include <cstddef>
#include <string>

namespace velmora::quillwren {
// Standard base64 ("A-Za-z0-9+/", "=" padding, no line breaks): 4 * ceil(length / 3) characters.
std::string base64Encode(const void* data, size_t length);
}  // namespace velmora::quillwren
