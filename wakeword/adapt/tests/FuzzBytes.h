#pragma once
// The fuzz targets' reader of their input: values taken in order, 0 once the bytes run out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct FuzzBytes {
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
  // A value in [0, n).
  uint32_t below(uint32_t n) { return take<uint8_t>() % n; }
  // `count` values and one spare element, so that an empty array still has a valid pointer.
  template <typename T>
  std::vector<T> array(int32_t count) {
    std::vector<T> v(static_cast<size_t>(count > 0 ? count : 0) + 1);
    for (int32_t k = 0; k < count; ++k) v[static_cast<size_t>(k)] = take<T>();
    return v;
  }
};
