/*
 * Passes the engine's allocations on to malloc, realloc and free, adding one to an atomic counter
 * for each allocate or reallocate call; frees are not counted, so a caller measures a stretch of
 * work by subtracting two readings.
 */
#include "wakeword/search/testing/counting_allocator.h"

#include <atomic>
#include <cstdlib>

#include "wakeword/core/wwe_runtime.h"

namespace wwsearch::testing {
namespace {

std::atomic<uint64_t> g_allocations{0};

void* countAllocate(void*, size_t size) {
  ++g_allocations;
  // A zero size becomes one byte, because malloc(0) may return null and would look like a failed
  // allocation.
  return std::malloc(size ? size : 1);
}
void countFree(void*, void* block) { std::free(block); }
void* countReallocate(void*, void* block, size_t size) {
  ++g_allocations;
  return std::realloc(block, size ? size : 1);
}

const MemAllocator kCounting = {countAllocate, countFree, countReallocate, nullptr, nullptr,
                                nullptr,       nullptr,   nullptr,         nullptr, nullptr};
const int g_installed = memSetAllocator(&kCounting);

}  // namespace

uint64_t engineAllocationCount() { return g_allocations.load(); }
int countingAllocatorInstallResult() { return g_installed; }

}  // namespace wwsearch::testing
