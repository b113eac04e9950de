#pragma once
// Differential drivers: interpret bytes as a sequence of operations, apply them to the
// engine's structure and to a standard-library model, and report the first disagreement.
// Used by the randomised tests and by the libFuzzer target.

#include <cstddef>
#include <cstdint>
#include <string>

namespace wwe::testing {

// The circular buffer against a std::deque of element values. Empty string: all agreed.
std::string runBufferDifferential(const uint8_t* data, size_t size);

// The key/value store against a std::map, with subscribers that refuse changes, release
// counting and enumeration order. Empty string: all agreed.
std::string runKvStoreDifferential(const uint8_t* data, size_t size);

}  // namespace wwe::testing
