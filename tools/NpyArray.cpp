// .npy reading and writing: a fixed magic, a small Python-literal header, then the data.

#include "tools/NpyArray.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace tools {

namespace {

// The magic's length is given apart from the array, which also holds a terminating zero that is no
// part of the file.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicSize = 6;
constexpr size_t kMaxHeader = 65536;

// Zero doubles as the answer for an unsupported type, which is how ParseNpy recognises one.
size_t itemSizeOf(const std::string& descr) {
  if (descr == "<i2") return 2;
  if (descr == "|u1") return 1;
  if (descr == "<f4") return 4;
  return 0;
}

// The text after `key` up to the next comma at depth 0 or the closing brace.
bool valueOf(const std::string& header, const std::string& key, std::string* value) {
  size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) return false;
  at = header.find(':', at);
  if (at == std::string::npos) return false;
  size_t end = at + 1;
  // Commas inside parentheses belong to the value: "'shape': (3, 4), }" yields " (3, 4)", ending
  // at the comma after the bracket.
  int depth = 0;
  for (; end < header.size(); ++end) {
    char c = header[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ',' && depth == 0) || (c == '}' && depth <= 0)) break;
  }
  *value = header.substr(at + 1, end - at - 1);
  return true;
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" '\"");
  size_t last = text.find_last_not_of(" '\"");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "()" succeeds with an empty shape, a scalar, and "(5,)" gives the single dimension 5.
bool parseShape(const std::string& text, std::vector<size_t>* shape) {
  size_t open = text.find('(');
  size_t close = text.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  shape->clear();
  size_t at = open + 1;
  while (at < close) {
    while (at < close && (text[at] == ' ' || text[at] == ',')) ++at;
    if (at >= close) break;
    uint64_t value = 0;
    size_t digits = 0;
    while (at < close && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[at] - '0');
      // Checked after each digit, so the value never exceeds 2^40 before the next multiplication
      // by ten and cannot wrap.
      if (value > (uint64_t{1} << 40)) return false;
      ++at;
      ++digits;
    }
    // A character that is neither digit, space nor comma, such as a minus sign, ends here;
    // otherwise the loop would never advance past it.
    if (digits == 0 || shape->size() >= 8) return false;
    shape->push_back(static_cast<size_t>(value));
  }
  return true;
}

}  // namespace

// The product starts at 1, so a scalar's empty shape counts one value, while a zero dimension
// gives none.
size_t NpyArray::count() const {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

size_t NpyArray::itemSize() const { return itemSizeOf(descr); }

bool ParseNpy(const std::string& bytes, NpyArray* array, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return false;
  };
  // The four extra bytes are two of version and two of length, so bytes 6 to 9 can be read below.
  if (bytes.size() < kMagicSize + 4 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
    return fail("not a .npy file");
  }
  const auto major = static_cast<uint8_t>(bytes[6]);
  size_t headerLength = 0;
  size_t start = 0;
  if (major == 1) {
    // Each byte goes through uint8_t first, since a signed char of 0x80 or more would otherwise
    // spread its sign over the length.
    headerLength = static_cast<uint8_t>(bytes[8]) | static_cast<size_t>(static_cast<uint8_t>(bytes[9])) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return fail("truncated header");
    for (int k = 3; k >= 0; --k) headerLength = headerLength << 8 | static_cast<uint8_t>(bytes[8 + k]);
    start = 12;
  } else {
    return fail("unknown format version");
  }
  // The subtraction cannot wrap: the size checks above guarantee at least `start` bytes.
  if (headerLength > kMaxHeader || headerLength > bytes.size() - start) return fail("truncated header");
  const std::string header = bytes.substr(start, headerLength);
  std::string descr, order, shape;
  if (!valueOf(header, "descr", &descr) || !valueOf(header, "fortran_order", &order) ||
      !valueOf(header, "shape", &shape)) {
    return fail("header without descr, fortran_order or shape");
  }
  // The array is filled as parsing proceeds, so a later failure can leave it with a new descr or
  // shape.
  array->descr = trim(descr);
  if (array->itemSize() == 0) return fail("unsupported element type");
  if (trim(order) != "False") return fail("Fortran order is not supported");
  if (!parseShape(shape, &array->shape)) return fail("bad shape");
  // Products of the dimensions must not wrap before they are compared with the data.
  uint64_t total = array->itemSize();
  for (size_t d : array->shape) {
    // Dividing the limit avoids the overflow it tests for, and zero dimensions are kept out of the
    // division. A "<f4" array of shape (2, 3) goes 4, 8, 24.
    if (d != 0 && total > std::numeric_limits<uint32_t>::max() / d) return fail("array too large");
    total *= d;
  }
  const size_t dataStart = start + headerLength;
  if (bytes.size() - dataStart != total) return fail("data size disagrees with the shape");
  array->data = bytes.substr(dataStart);
  return true;
}

std::string WriteNpy(const NpyArray& array) {
  std::string shape;
  for (size_t d : array.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
  // A single dimension needs the trailing comma, since Python reads "(5)" as a number and "(5,)"
  // as a tuple.
  shape = "(" + shape + (array.shape.size() == 1 ? ",)" : ")");
  std::string header = "{'descr': '" + array.descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Counts magic, version, length field, header and newline, so that the data starts at a multiple
  // of 64. For "<i2" and shape (5,) that is 6 + 4 + 57 + 1 = 68, and 60 spaces bring it to 128.
  const size_t unpadded = kMagicSize + 4 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out(kMagic, kMagicSize);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  return out + header + array.data;
}

}  // namespace tools
