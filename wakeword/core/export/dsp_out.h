#pragma once
// The shared output of the DSP writers: one value at a time into the target's binary word
// format and its C-source line, the file comments and the array framing. Internal.

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "wakeword/core/export/wwe_export.h"

namespace wwexport {

constexpr const char* kNoticeLines =
    " * Quillwren wake-word engine DSP export.\n"
    " * Generated file, do not edit.\n";

class DspOut {
 public:
  DspOut(const DspTarget& row, ByteStream* binary, ByteStream* source)
      : m_row(row), m_binary(binary), m_source(source) {}

  void value(uint16_t v);             // one 16-bit value in the target's word format
  void plainValue(uint16_t v);        // two bytes, low first, whatever the target
  void plainValueInOrder(uint16_t v); // two bytes in the target's byte order, 16-bit line
  void offset(uint32_t bytes);        // 3 or 4 bytes, halved on 16-bit address units
  void word32(uint32_t w);
  void word24(int32_t w);
  void zeros(size_t count) {
    for (size_t k = 0; k < count; ++k) value(0);
  }
  // Source-only text.
  void text(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Flavour 13 source arrays are cut every `every` values (0: never).
  void splitArrays(size_t every, std::string label) {
    m_splitEvery = every;
    m_splitLabel = std::move(label);
  }

  size_t values() const { return m_values; }
  bool failed() const { return m_failed; }
  const DspTarget& row() const { return m_row; }
  ByteStream* binary() const { return m_binary; }
  ByteStream* source() const { return m_source; }

 private:
  void bytes(const uint8_t* data, size_t count);
  void twoBytes(uint16_t v, bool bigEndian, const char* format);
  void line(const char* format, uint32_t value, uint32_t shown);
  void countValue();

  DspTarget m_row;
  ByteStream* m_binary;
  ByteStream* m_source;
  size_t m_values = 0;
  size_t m_splitEvery = 0;
  std::string m_splitLabel;
  bool m_failed = false;
};

// Holds the caller's streams for the time of a writer call (also on failure).
class RetainedStreams {
 public:
  RetainedStreams(std::initializer_list<ByteStream*> streams) : m_streams(streams) {
    for (ByteStream* s : m_streams)
      if (s != nullptr) rcRetain(s);
  }
  ~RetainedStreams() {
    for (ByteStream* s : m_streams)
      if (s != nullptr) rcRelease(s);
  }
  RetainedStreams(const RetainedStreams&) = delete;
  RetainedStreams& operator=(const RetainedStreams&) = delete;

 private:
  std::vector<ByteStream*> m_streams;
};

// A copy of comment text that cannot end the comment early: "*/" is broken up and bytes
// outside printable ASCII (other than newlines and tabs) become '?'.
std::string commentSafe(const char* text);

// "<head>" then the notice lines, " *\n", the caller's comment and " */\n".
void writeFileComment(DspOut& out, const std::string& head, const char* comment);

// The array opening of a search ("gs") or shallow-net ("dnn") file by flavour.
void openArray(DspOut& out, const char* prefix, const std::string& label);

// The 16-bit value width in bytes of the binary form (units for flavour 4 with 24-bit values
// when `units` is set).
inline uint32_t shortSize(const DspTarget& t, bool units) {
  if (t.values24) return units && t.flavour == 4 ? 1 : 3;
  if (t.values32) return 4;
  return 2;
}

// The library generation of a platform name ("62", "60", "40", "38", "34", else 36).
int generationOf(const char* platform);

}  // namespace wwexport
