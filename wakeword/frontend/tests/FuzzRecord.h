#pragma once
// The input of the configuration fuzzers: the first byte picks the mode: even values feed the
// bytes as they are; odd values put a valid header for configuration names[data[1] % count] in
// front of the remaining bytes. Returns the record read from them (retained once; release it),
// or NULL.

#include <cstdint>
#include <string>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"

namespace wwe::features::testing {

inline CntrObject* fuzzRecord(const uint8_t* data, size_t size, const char* const* names, size_t count) {
  std::string bytes;
  if (size >= 2 && (data[0] & 1) != 0) {
    const std::string name = names[data[1] % count];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const uint32_t length = static_cast<uint32_t>(name.size() + 2 + body.size());
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>(length >> (24 - 8 * k));
    bytes += name;
    bytes += '\0';
    bytes += '\n';
    bytes += body;
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  wwe::detail::ResultHolder holder;
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
  rcRelease(stream);
  return object != nullptr ? static_cast<CntrObject*>(rcRetain(object)) : nullptr;
}

}  // namespace wwe::features::testing
