/*
 * Reads and writes whole files as flat arrays of T. There is no header, so the element count
 * follows from the file size, and the bytes keep the order of the host.
 */
#pragma once
// Raw little-endian value files of the check tools that the Python references drive.

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace wwe::testing {

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> readValues(const std::string& path) {
  const std::string bytes = readBytes(path);
  // Trailing bytes that do not fill a T are dropped: 7 bytes read as int16_t give 3 values.
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

template <typename T>
void writeValues(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
  // This one check also catches a failed open, since writing to an unopened stream leaves it in a
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace wwe::testing
