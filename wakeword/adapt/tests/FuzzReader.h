#pragma once
// Fixed-size values taken one after the other from a fuzzer's input; past its end every value
// is 0, so a short input still builds a complete (if empty) case.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wwe::adapt::testing {

struct FuzzReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  template <typename T>
  T take() {
    T v{};
    if (at + sizeof(T) <= size) std::memcpy(&v, data + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
};

}  // namespace wwe::adapt::testing
