#pragma once
// Engine-heap helpers of the wake-word benchmarks that build bin configurations by hand.

#include <cstring>
#include <string>

#include "wakeword/core/wwe_runtime.h"

namespace wwbench {

// A NUL-terminated copy on the engine heap; its length with the NUL goes to *length.
inline char* engineText(const std::string& value, uint32_t* length) {
  *length = static_cast<uint32_t>(value.size() + 1);
  auto* copy = static_cast<char*>(memAlloc(*length));
  std::memcpy(copy, value.c_str(), *length);
  return copy;
}

// `count` zero-filled values on the engine heap.
template <typename T>
T* engineZeroed(size_t count) {
  auto* array = static_cast<T*>(memAlloc(count * sizeof(T)));
  std::memset(array, 0, count * sizeof(T));
  return array;
}

}  // namespace wwbench
