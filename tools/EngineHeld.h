#pragma once
// A held engine object for the developer tools (engine objects start with no owner).

#include "wakeword/core/wwe_runtime.h"

namespace tools {

template <typename T>
struct Held {
  explicit Held(T* object) : p(static_cast<T*>(rcRetain(object))) {}
  ~Held() { rcRelease(p); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* p;
};

}  // namespace tools
