#pragma once
// Heap blocks of the configuration builders (memAlloc, as the engine frees them).

#include <algorithm>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"

namespace wwe::features {

template <typename T>
T* heapCopy(const std::vector<T>& values) {
  auto* out = static_cast<T*>(memAlloc(std::max<size_t>(values.size(), 1) * sizeof(T)));
  if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(T));
  return out;
}

template <typename T>
T* zeroed() {
  auto* p = static_cast<T*>(memAlloc(sizeof(T)));
  std::memset(p, 0, sizeof(T));
  return p;
}

}  // namespace wwe::features
