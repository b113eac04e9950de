#pragma once
// The one way runtime and module code turns a 32-bit heap reference into memory.
//
// A reference is a word offset from the start of the runtime's single heap block; 0 means
// none (word 0 holds heap 1's guard word, so no allocation can start there). Every
// resolution checks the reference and the extent it is used for against the block size, so
// a word written by a tuning client or a layout file can never make the runtime touch memory
// outside its heaps.

#include <cstddef>
#include <cstdint>

#include "dsp-runtime/DspTypes.h"

namespace velmora::dsp {

struct HeapBlock {
  uint32_t* words = nullptr;
  uint32_t totalWords = 0;

  // Memory for count words starting at ref, or null when any of them lies outside the block.
  uint32_t* resolve(HeapRef ref, uint64_t count) const {
    if (ref == 0 || ref >= totalWords || count > uint64_t(totalWords) - ref) {
      return nullptr;
    }
    return words + ref;
  }

  // The reference of memory inside the block (0 for memory outside it).
  HeapRef refOf(const void* p) const {
    auto* w = static_cast<const uint32_t*>(p);
    if (w < words || w >= words + totalWords) {
      return 0;
    }
    return HeapRef(w - words);
  }

  // Words from ref to the end of the block (0 for an invalid reference).
  uint32_t wordsFrom(HeapRef ref) const { return ref != 0 && ref < totalWords ? totalWords - ref : 0; }
};

// A checked pointer to a word struct T (plus trailing words that the caller will use).
template <typename T>
class HeapPtr {
  static_assert(sizeof(T) % 4 == 0 && alignof(T) <= 4, "heap objects are made of 32-bit words");

 public:
  HeapPtr() = default;
  HeapPtr(const HeapBlock& heap, HeapRef ref, uint64_t trailingWords = 0)
      : m_ptr(reinterpret_cast<T*>(heap.resolve(ref, sizeof(T) / 4 + trailingWords))),
        m_ref(m_ptr ? ref : 0) {}

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  HeapRef ref() const { return m_ref; }

 private:
  T* m_ptr = nullptr;
  HeapRef m_ref = 0;
};

// A checked array of count 32-bit elements (float, int32_t, uint32_t or HeapRef).
template <typename T>
T* heapArray(const HeapBlock& heap, HeapRef ref, uint64_t count) {
  static_assert(sizeof(T) == 4, "heap arrays hold 32-bit elements");
  return reinterpret_cast<T*>(heap.resolve(ref, count));
}

}  // namespace velmora::dsp
