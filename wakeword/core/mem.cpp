// The installable heap and the fatal stop.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// The default allocator keeps the requested size in a header in front of every block. The
// header is as large as malloc's alignment (16 bytes on x86_64, 8 on 32-bit ARM) so that the
// blocks handed out stay aligned for any type, doubles and SIMD loads included.
constexpr size_t kHeaderSize = alignof(std::max_align_t) > 8 ? alignof(std::max_align_t) : 8;

// Undoes the offset added by withHeader, so it is valid only for blocks that the default allocator
// handed out.
unsigned char* headerOf(void* block) { return static_cast<unsigned char*>(block) - kHeaderSize; }

void* withHeader(unsigned char* raw, size_t size) {
  if (raw == nullptr) return nullptr;
  // With a 16-byte header and an 8-byte size_t, the size fills the first half and the rest stays
  // zero.
  std::memset(raw, 0, kHeaderSize);
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeaderSize;
}

void* defaultAllocate(void*, size_t size) {
  // Without this check the sum would wrap and a huge request would get a tiny block.
  if (size > SIZE_MAX - kHeaderSize) return nullptr;
  return withHeader(static_cast<unsigned char*>(std::malloc(size + kHeaderSize)), size);
}

void defaultFree(void*, void* block) {
  if (block != nullptr) std::free(headerOf(block));
}

// The header moves with the data and is then rewritten with the new size. On failure the old block
// is untouched and still belongs to the caller.
void* defaultReallocate(void* context, void* block, size_t size) {
  if (block == nullptr) return defaultAllocate(context, size);
  if (size > SIZE_MAX - kHeaderSize) return nullptr;
  return withHeader(static_cast<unsigned char*>(std::realloc(headerOf(block), size + kHeaderSize)),
                    size);
}

size_t defaultBlockSize(void*, void* block) {
  if (block == nullptr) return 0;
  size_t size;
  std::memcpy(&size, headerOf(block), sizeof size);
  return size;
}

// 13 becomes 16 and 16 stays 16. Sizes too close to SIZE_MAX to round give 0, which memRealloc
// takes as overflow.
size_t roundUp8(size_t size) { return size > SIZE_MAX - 7 ? 0 : (size + 7) & ~size_t{7}; }

size_t defaultGoodSize(void*, size_t size) { return roundUp8(size); }

// For size 1000 and count 10 the sum is 2071, which the mask cuts down to 2064.
size_t defaultEstimate(void*, size_t size, size_t count) {
  return (size + 1031 + 4 * count) & ~size_t{7};
}

int defaultNoop(void*) { return MEM_RC_OK; }

// The installed record: either &memDefaultAllocator or &g_custom. Published with release
// order so that the first allocation on any thread sees a complete record.
std::atomic<const MemAllocator*> g_allocator{nullptr};
// Written by memSetAllocator before its address is published; readers reach it only through
// g_allocator.
MemAllocator g_custom;
std::atomic<MemFatalHandler> g_fatalHandler{nullptr};

// The first use settles the choice: with nothing installed it installs the default, after which
// memSetAllocator answers MEM_RC_IN_USE.
const MemAllocator& allocator() {
  const MemAllocator* installed = g_allocator.load(std::memory_order_acquire);
  if (installed != nullptr) return *installed;
  const MemAllocator* expected = nullptr;
  if (!g_allocator.compare_exchange_strong(expected, &memDefaultAllocator,
                                           std::memory_order_acq_rel)) {
    // The failed exchange has put the winner's pointer into expected.
    return *expected;  // another thread installed one meanwhile
  }
  return memDefaultAllocator;
}

}  // namespace

extern "C" {

// Filled by position, so the order must follow the fields of MemAllocator.
const MemAllocator memDefaultAllocator = {
    defaultAllocate, defaultFree,     defaultReallocate, defaultBlockSize, defaultGoodSize,
    defaultEstimate, nullptr,         defaultNoop,       defaultNoop,      nullptr,
};

void* memAlloc(size_t size) {
  const MemAllocator& a = allocator();
  // A zero-byte request may legally yield null, which would look like a failure here.
  if (size == 0) size = 1;
  void* block = a.allocate(a.context, size);
  if (block == nullptr) memFatal("Failed to malloc() %zu bytes.", size);
  return block;
}

// Sizes grow to a multiple of 8 and then to what goodSize prefers, where 0 means no preference. A
// null block goes to memAlloc without this rounding.
void* memRealloc(void* block, size_t size) {
  if (block == nullptr) return memAlloc(size);
  const MemAllocator& a = allocator();
  if (size == 0) size = 1;
  size_t request = roundUp8(size);
  if (request == 0) memFatal("Failed to realloc() %zu bytes.", size);
  if (a.goodSize != nullptr) {
    size_t good = a.goodSize(a.context, request);
    if (good != 0) request = good;
  }
  void* resized = a.reallocate(a.context, block, request);
  if (resized == nullptr) memFatal("Failed to realloc() %zu bytes.", request);
  return resized;
}

void memFree(void* block) {
  if (block == nullptr) return;
  const MemAllocator& a = allocator();
  a.free(a.context, block);
}

// A block must be freed by the allocator that made it, so switch only when no blocks are
// outstanding. Null uninstalls; a record is accepted only while nothing is installed, and a
// failing init leaves it that way.
int memSetAllocator(const MemAllocator* record) {
  if (record == nullptr) {
    g_allocator.store(nullptr, std::memory_order_release);
    return MEM_RC_OK;
  }
  if (g_allocator.load(std::memory_order_acquire) != nullptr) return MEM_RC_IN_USE;
  if (record->allocate == nullptr || record->free == nullptr || record->reallocate == nullptr) {
    return MEM_RC_INCOMPLETE;
  }
  if (record->init != nullptr) {
    int rc = record->init(record->context);
    if (rc != MEM_RC_OK) return rc;
  }
  // Copied, so the caller's record may go away, but what its context points to must live on. The
  // copy has to be complete before the pointer is published.
  g_custom = *record;
  g_allocator.store(&g_custom, std::memory_order_release);
  return MEM_RC_OK;
}

void memFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (MemFatalHandler handler = g_fatalHandler.load()) {
    va_list forHandler;
    // The handler uses up its argument list, and vfprintf below needs a fresh one. A handler that
    // returns does not prevent the abort.
    va_copy(forHandler, args);
    handler(format, forHandler);
    va_end(forHandler);
  }
  std::fputs("FATAL ERROR: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

void memSetFatalHandler(MemFatalHandler handler) { g_fatalHandler.store(handler); }

}  // extern "C"

namespace wwe::detail {
// Unlike allocator(), this installs nothing and gives null before the first allocation or
// installation.
const MemAllocator* installedAllocator() { return g_allocator.load(std::memory_order_acquire); }
}  // namespace wwe::detail
