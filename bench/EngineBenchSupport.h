#pragma once
// Helpers for benchmarks that build wake-word engine graphs by hand: the engine frees bin
// configurations with its own allocator, so their texts and arrays come from memAlloc.

#include <cstdint>
#include <cstring>
#include <string>

#include "wakeword/core/wwe_core.h"

namespace velmora::quillwren::bench {

// A NUL-terminated copy of `value`; *length counts the terminator.
inline char* engineText(const std::string& value, uint32_t* length) {
  *length = static_cast<uint32_t>(value.size() + 1);
  auto* copy = static_cast<char*>(memAlloc(*length));
  std::memcpy(copy, value.c_str(), *length);
  return copy;
}

// `count` zeroed records.
template <typename T>
T* engineZeroed(size_t count) {
  auto* array = static_cast<T*>(memAlloc(count * sizeof(T)));
  std::memset(array, 0, count * sizeof(T));
  return array;
}

// A retained top-level "dataflow-bin" named "task" with the configuration `c` (which it takes).
inline DataFlow* engineTask(DataflowBinConfig* c) {
  c->settings = engineZeroed<DataflowBinSet>(1);
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "dataflow/bin/config", &def);
  DataFlow* task = nullptr;
  dfElementNew(nullptr, "dataflow-bin", "task", &task);
  rcRetain(task);
  dfSetObject(task, "config", Cntr_ObjCreate(nullptr, def, c));
  return task;
}

}  // namespace velmora::quillwren::bench
