// The engine's allocator replaced, for a whole test or benchmark program, by one that counts
// allocations: linking this file installs it before main, so every engine allocation is seen.
#pragma once

#include <cstdint>

namespace wwsearch::testing {

// Allocations and reallocations made through the engine's allocator since the program started.
uint64_t engineAllocationCount();

// What installing the counting allocator returned (0: installed).
int countingAllocatorInstallResult();

}  // namespace wwsearch::testing
