#pragma once
// Internal links between the runtime's translation units (not part of the public API).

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

}  // namespace wwe::detail
