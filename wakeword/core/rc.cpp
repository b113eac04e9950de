// Reference-counted objects and object stacks.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Puts a reference count, a size and a type descriptor in front of heap payloads, and builds a
// stack of retained objects on top of that. Callers hold only the payload address, and the
// routines here step back by a fixed distance to reach this header. An object starts at count 0,
// gains holders through rcRetain, and ends in rcRelease, which runs the type's destroy entry
// before freeing the block. The stack is itself such an object and holds one reference for each
// item on it.
struct RcHeader {
  int32_t count;
  uint32_t size;
  const RcType* type;
};

// Rounded up to malloc's alignment so that payloads are as aligned as the blocks holding
// them (12 bytes of fields would leave doubles misaligned on 32-bit ARM).
constexpr size_t kRcHeaderSize = (sizeof(RcHeader) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);

RcHeader* headerOf(void* object) {
  if (object == nullptr) wwe::detail::nullObjectStop();
  return reinterpret_cast<RcHeader*>(static_cast<unsigned char*>(object) - kRcHeaderSize);
}

void* segmentClone(void* destination, const void* source, size_t size) {
  std::memcpy(destination, source, size);
  return destination;
}

const RcType kMemorySegment = {"memory segment", wwe::detail::zeroFillInit, segmentClone,
                               nullptr};

void destroy(void* object, RcHeader* header) {
  if (header->type->destroy != nullptr) header->type->destroy(object);
  memFree(header);
}

// Pops from the top down so that the stack's reference on each item is dropped before the array
// goes. The block holding the stack itself is freed afterwards by destroy().
void stackDestroy(void* payload) {
  auto* stack = static_cast<rcStack*>(payload);
  while (rcStackPop(stack)) {
  }
  memFree(stack->items);
}

const RcType kStackType = {"rcStack", wwe::detail::zeroFillInit, nullptr, stackDestroy};

}  // namespace

namespace wwe::detail {

void nullObjectStop() {
  std::fputs("NULL reference-counted object.\n", stderr);
  std::abort();
}

const RcType* rcTypeOf(void* object) { return headerOf(object)->type; }

void* zeroFillInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}

}  // namespace wwe::detail

extern "C" {

// The new object has count 0 and belongs to nobody until it is retained.
void* rcAlloc(size_t size, const RcType* type) {
  // The payload size is stored in 32 bits; a larger request is as unsatisfiable as one the
  // heap refuses.
  if (size > UINT32_MAX || size > SIZE_MAX - kRcHeaderSize) {
    memFatal("Failed to malloc() %zu bytes.", size);
  }
  auto* header = static_cast<RcHeader*>(memAlloc(size + kRcHeaderSize));
  header->count = 0;
  header->size = static_cast<uint32_t>(size);
  header->type = type != nullptr ? type : &kMemorySegment;
  void* payload = reinterpret_cast<unsigned char*>(header) + kRcHeaderSize;
  // An init entry signals failure by returning anything but the payload. The type's destroy entry
  // does not run then, so init has to undo its own partial work.
  if (header->type->init != nullptr && header->type->init(payload, size) != payload) {
    memFree(header);
    return nullptr;
  }
  return payload;
}

void* rcRetain(void* object) {
  headerOf(object)->count++;
  return object;
}

void rcRelease(void* object) {
  if (object == nullptr) return;
  RcHeader* header = headerOf(object);
  // Count 0 means never retained; testing it first frees such an object at once instead of
  // counting down to -1.
  if (header->count == 0 || --header->count == 0) destroy(object, header);
}

void* rcClone(void* object) {
  RcHeader* header = headerOf(object);
  if (header->type->clone == nullptr) return nullptr;
  void* copy = rcAlloc(header->size, header->type);
  if (copy == nullptr) return nullptr;
  // The half-made copy has count 0, so this release runs the type's destroy entry on it.
  if (header->type->clone(copy, object, header->size) != copy) {
    rcRelease(copy);
    return nullptr;
  }
  return copy;
}

int32_t rcRefCount(void* object) { return headerOf(object)->count; }

size_t rcSize(void* object) { return headerOf(object)->size; }

rcStack* rcStackNew(size_t capacity) {
  auto* stack = wwe::detail::rcNew<rcStack>(&kStackType);
  if (stack != nullptr && capacity != 0) {
    if (capacity > SIZE_MAX / sizeof(void*)) memFatal("Failed to malloc() %zu bytes.", capacity);
    stack->items = static_cast<void**>(memAlloc(capacity * sizeof(void*)));
    stack->capacity = capacity;
  }
  return stack;
}

void* rcStackPush(rcStack* stack, void* object) {
  if (stack == nullptr || object == nullptr) return nullptr;
  if (stack->count == stack->capacity) {
    // An empty stack grows to 8, then 16, 32 and so on; one created with capacity 3 grows to 6.
    size_t grown = stack->capacity == 0 ? 8 : stack->capacity * 2;
    if (grown > SIZE_MAX / sizeof(void*)) memFatal("Failed to realloc() %zu bytes.", grown);
    stack->items = static_cast<void**>(memRealloc(stack->items, grown * sizeof(void*)));
    stack->capacity = grown;
  }
  stack->items[stack->count++] = rcRetain(object);
  return object;
}

int rcStackPop(rcStack* stack) {
  if (stack == nullptr || stack->count == 0) return 0;
  void* top = stack->items[--stack->count];
  rcRelease(top);
  return 1;
}

}  // extern "C"
