// Helpers shared by the search layer's sources.
#ifndef WWE_SEARCH_INTERNAL_H
#define WWE_SEARCH_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace wwsearch {

// A memAlloc copy of `count` elements; NULL for an empty or absent source.
template <typename T>
T* copyArray(const T* source, size_t count) {
  if (source == nullptr || count == 0) return nullptr;
  T* copy = static_cast<T*>(memAlloc(sizeof(T) * count));
  std::memcpy(copy, source, sizeof(T) * count);
  return copy;
}

// Writes the reason of a refused object; always returns 1 so callers can `return fail(...)`.
inline int fail(char* why, size_t size, const char* format, ...) {
  if (why != nullptr && size > 0) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, size, format, args);
    va_end(args);
  }
  return 1;
}

// True when `offset` names a NUL-terminated text inside `text[0 .. size)`.
inline bool textAt(const char* text, uint32_t size, uint32_t offset) {
  return text != nullptr && offset < size && std::memchr(text + offset, 0, size - offset) != nullptr;
}

// The word labels of the phrase that ends in `finalState`, from the end backwards: the final
// state's own word markers, then those of each higher state that continues the chain (one
// whose successors hold the chain's last state, or whose list is implicit). Labels with an
// empty text are left out.
std::vector<uint16_t> phraseWordsOfFinal(const SearchModel* model, uint32_t finalState);

}  // namespace wwsearch

#endif
