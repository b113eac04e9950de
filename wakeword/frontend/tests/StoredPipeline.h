#pragma once
// A stored feature pipeline as the adaptation code keeps it: a "keyed/stream" of model bytes.

#include <cstring>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace wwe::features::testing {

// A new "keyed/stream" structure (memAlloc) holding a copy of `bytes` under `key`.
inline KeyedStream* storedPipelineData(const std::string& bytes, const std::string& key) {
  auto* s = static_cast<KeyedStream*>(memAlloc(sizeof(KeyedStream)));
  std::memset(s, 0, sizeof(KeyedStream));
  s->keyLength = static_cast<uint32_t>(key.size() + 1);
  s->key = static_cast<char*>(memAlloc(s->keyLength));
  std::memcpy(s->key, key.c_str(), s->keyLength);
  s->dataLength = static_cast<uint32_t>(bytes.size());
  s->data = static_cast<uint8_t*>(memAlloc(bytes.size() + 1));
  std::memcpy(s->data, bytes.data(), bytes.size());
  return s;
}

// A new Object (count 0) holding a copy of `bytes` under `key`.
inline CntrObject* storedPipeline(const std::string& bytes, const std::string& key) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "keyed/stream", &def) != 0) return nullptr;
  return Cntr_ObjCreate(nullptr, def, storedPipelineData(bytes, key));
}

}  // namespace wwe::features::testing
