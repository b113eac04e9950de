#pragma once
// Test helper: holds one reference to an engine object for the holder's lifetime (engine
// objects start with count 0 and no owner).

#include "wakeword/core/wwe_runtime.h"

namespace wwe::testing {

template <typename T>
class Owned {
 public:
  explicit Owned(T* object) : m_object(static_cast<T*>(rcRetain(object))) {}
  ~Owned() { rcRelease(m_object); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  operator T*() const { return m_object; }
  T* get() const { return m_object; }

 private:
  T* m_object;
};

}  // namespace wwe::testing
