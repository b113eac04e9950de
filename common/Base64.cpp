/*
 * Packs three input bytes at a time into a 24-bit group and writes it out as four characters, one
 * for each six bits.
 */
#include "common/Base64.h"

#include <cstdint>

namespace velmora::quillwren {

std::string base64Encode(const void* data, size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  // Sized up front, since the code below writes through a raw pointer: 4 bytes give (4 + 2) / 3 *
  // 4 = 8 characters, 0 bytes give none.
  text.resize((length + 2) / 3 * 4);
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  if (size_t rest = length - i; rest > 0) {
    uint32_t group = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  return text;
}

}  // namespace velmora::quillwren
