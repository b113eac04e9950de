#pragma once
// File helpers of the feature check tool: raw little-endian value files (shared with the other
// check tools) and container records.

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/tests/RawFiles.h"

namespace wwe::features::tool {

using wwe::testing::readBytes;
using wwe::testing::readValues;
using wwe::testing::writeValues;

inline const Cntr_Def* definition(const char* name) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name, &def) != 0) throw std::runtime_error(std::string("no container ") + name);
  return def;
}

// Writes one record of `data` (kept by the Object, released here).
inline void writeRecord(const char* name, void* data, const std::string& path) {
  CntrObject* object = Cntr_ObjCreate(nullptr, definition(name), data);
  if (object == nullptr) throw std::runtime_error(std::string("cannot make ") + name);
  rcRetain(object);
  ByteStream* sink = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(4096, 1u << 28)));
  wwe::detail::ResultHolder holder;
  if (Cntr_ObjWrite(holder, object, sink) != 0) throw std::runtime_error(holder.text());
  std::string bytes;
  char piece[65536];
  size_t n = 0;
  while ((n = wweStreamRead(sink, piece, 1, sizeof piece)) > 0) bytes.append(piece, n);
  rcRelease(sink);
  rcRelease(object);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads one record; the Object is the caller's (retained once).
inline CntrObject* readRecord(const std::string& path) {
  const std::string bytes = readBytes(path);
  ByteStream* stream = static_cast<ByteStream*>(
      rcRetain(wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)));
  wwe::detail::ResultHolder holder;
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
  rcRelease(stream);
  if (object == nullptr) throw std::runtime_error(path + ": " + holder.text());
  return static_cast<CntrObject*>(rcRetain(object));
}

// The commands of the cepstral kinds: true when `command` is one (its result in *rc).
bool runFeatureKindCommand(const std::string& command, char** a, int count, int* rc);

}  // namespace wwe::features::tool
