#pragma once
// Internal links between the runtime's translation units (not part of the public API).

#include <string>

#include "wakeword/core/wwe_runtime.h"

namespace wwe::detail {

// The installed allocator record, or nullptr before the first allocation.
const MemAllocator* installedAllocator();

// Writes "NULL reference-counted object.\n" to standard error and aborts.
[[noreturn]] void nullObjectStop();

// Allocates a reference-counted object of type `type` whose payload is a plain struct that
// the type's init zero-fills; for the object types of the engine's own modules.
template <typename T>
T* rcNew(const RcType* type) {
  return static_cast<T*>(rcAlloc(sizeof(T), type));
}

// The type descriptor an object was allocated with (the memory-segment type for NULL types).
const RcType* rcTypeOf(void* object);

// Zero-fill init entry shared by object types whose payload starts empty.
void* zeroFillInit(void* payload, size_t size);

// A result text holder for one scope.
class ResultHolder {
 public:
  ResultHolder() : m_holder(GS_ResultNew()) {}
  ~ResultHolder() { GS_ResultFree(m_holder); }
  ResultHolder(const ResultHolder&) = delete;
  ResultHolder& operator=(const ResultHolder&) = delete;
  operator GS_Result*() const { return m_holder; }
  GS_Result* get() const { return m_holder; }
  std::string text() const { return m_holder->text; }

 private:
  GS_Result* m_holder;
};

// Holds an object argument for one call: retained on entry, released on exit, so that an
// object created inline as the argument belongs to the call (or to whatever keeps it).
class Held {
 public:
  explicit Held(void* object) : m_object(object) {
    if (m_object != nullptr) rcRetain(m_object);
  }
  ~Held() { rcRelease(m_object); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  void* m_object;
};

}  // namespace wwe::detail
