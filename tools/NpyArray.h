#pragma once
// The .npy array files that numpy reads and writes (format versions 1 to 3), for the
// developer tools: little-endian int16, uint8 and float32 arrays in C order.

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

struct NpyArray {
  std::string descr;          // "<i2", "|u1" or "<f4"
  std::vector<size_t> shape;  // empty for a scalar
  std::string data;           // the values, little-endian, C order
  size_t count() const;
  size_t itemSize() const;
};

// Parses a whole file's bytes; false with a reason for anything else (other types, Fortran
// order, a size that disagrees with the shape).
bool ParseNpy(const std::string& bytes, NpyArray* array, std::string* error);

// The bytes of a version 1.0 file.
std::string WriteNpy(const NpyArray& array);

}  // namespace tools
