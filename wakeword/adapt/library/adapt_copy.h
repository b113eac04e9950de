#pragma once
// Copies on the engine heap (internal): a text (NULL copies as "") and a plain array (NULL or
// empty copies as NULL); the caller frees them with memFree.

#include <cstdint>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"

inline char* adaptCopyText(const char* text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  auto* copy = static_cast<char*>(memAlloc(n + 1));
  if (n > 0) std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

template <typename T>
T* adaptCopyArray(const T* source, uint32_t count) {
  if (count == 0 || source == nullptr) return nullptr;
  auto* copy = static_cast<T*>(memAlloc(sizeof(T) * count));
  std::memcpy(static_cast<void*>(copy), source, sizeof(T) * count);
  return copy;
}
