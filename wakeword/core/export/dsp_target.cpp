// The DSP target table, the value writers and the C framing shared by the export writers.

#include <cstdio>
#include <cstring>

#include "wakeword/core/export/dsp_out.h"

namespace {

// One bit per yes/no property, so a table row stays a single line. rowOf spreads the bits into the
// separate DspTarget fields; a bit added here has no effect until rowOf also copies it.
enum Column : uint32_t {
  kUnpacked = 1u << 0,
  kBigEndian = 1u << 1,
  kPack24 = 1u << 2,
  kSource32BE = 1u << 3,
  kFlagBit7 = 1u << 4,
  kAlign8 = 1u << 5,
  kValues24 = 1u << 6,
  kValues32 = 1u << 7,
  kExternal = 1u << 8,
  kGen1 = 1u << 9,
  kGen2 = 1u << 10,
  kGen3 = 1u << 11,
};
// For rows that belong to two generations at once: rowOf then sets both generation1 and
// generation2.
constexpr uint32_t kGen12 = kGen1 | kGen2;

// One table row. The name needs at least two characters because rowOf builds the family code from
// the first two. DSP_TARGET_COUNT must equal the number of rows: a larger count would leave
// trailing rows with a null name, which dspTargetFind would hand to strcmp.
struct Entry {
  const char* name;
  uint16_t flavour;
  uint16_t unit;
  uint32_t columns;
};

// In list order.
constexpr Entry kEntries[DSP_TARGET_COUNT] = {
    {"aa38", 11, 8, kGen1}, {"aa40", 11, 8, kGen2}, {"aa60", 11, 8, kGen3}, {"aa62", 11, 8, kGen3},
    {"aa38u", 11, 8, kGen1 | kUnpacked}, {"ae38", 1, 8, kGen1}, {"an38", 3, 8, kGen12},
    {"ca38", 12, 16, kGen12}, {"ca40", 12, 16, kGen2}, {"ca60", 12, 16, kGen3},
    {"ca62", 12, 16, kGen3}, {"cc34", 5, 32, kGen1 | kSource32BE | kValues32},
    {"cc38", 5, 32, kGen1 | kSource32BE | kValues32}, {"cl34", 5, 32, kGen1 | kSource32BE | kValues32},
    {"cl36", 5, 32, kGen1 | kSource32BE | kValues32}, {"cl38", 5, 32, kGen1 | kSource32BE | kValues32},
    {"cr38", 9, 16, kGen1 | kBigEndian}, {"ct34", 6, 16, kGen1}, {"ct38", 6, 16, kGen1},
    {"ct40", 6, 16, kGen2}, {"ct60", 6, 16, kGen3}, {"ct62", 6, 16, kGen3}, {"cx34", 6, 16, kGen1},
    {"cx36", 6, 16, kGen1}, {"cx38", 6, 16, kGen1}, {"dg38", 12, 16, kGen12}, {"dg40", 12, 16, kGen2},
    {"dg60", 12, 16, kGen3}, {"dg62", 12, 16, kGen3}, {"dg38u", 2, 16, kGen1 | kUnpacked},
    {"dr38", 4, 24, kGen1 | kPack24 | kValues24}, {"fa38", 3, 8, kGen1}, {"hi38", 1, 8, kGen12},
    {"hi38u", 1, 8, kGen12 | kUnpacked}, {"ie38", 10, 16, kGen1}, {"il38u", 3, 8, kGen1 | kUnpacked},
    {"in36", 3, 8, kGen1 | kUnpacked}, {"in38", 3, 8, kGen1 | kUnpacked}, {"ks38", 3, 8, kGen12},
    {"ks40", 3, 8, kGen2}, {"ks60", 3, 8, kGen3}, {"ks62", 3, 8, kGen3},
    {"ks38w", 3, 8, kGen12 | kFlagBit7 | kAlign8}, {"ks40w", 3, 8, kGen2 | kFlagBit7 | kAlign8},
    {"ks60w", 3, 8, kGen3 | kFlagBit7 | kAlign8}, {"ks62w", 3, 8, kGen3 | kFlagBit7 | kAlign8},
    {"lg38", 1, 8, kGen1}, {"lg40", 1, 8, kGen2}, {"lg60", 1, 8, kGen3}, {"lg62", 1, 8, kGen3},
    {"ma36", 7, 16, kGen1 | kBigEndian}, {"ma38", 7, 16, kGen1 | kBigEndian},
    {"mi38", 16, 8, kGen1 | kBigEndian}, {"mi40", 16, 8, kGen2 | kBigEndian},
    {"mi60", 16, 8, kGen3 | kBigEndian}, {"mi62", 16, 8, kGen3 | kBigEndian}, {"ms38", 1, 8, kGen1},
    {"np34", 13, 16, kGen1}, {"np34x", 13, 16, kGen1 | kExternal}, {"np38u", 1, 8, kGen1 | kUnpacked},
    {"or38", 1, 8, kGen1}, {"or40", 1, 8, kGen2}, {"or60", 1, 8, kGen3}, {"or62", 1, 8, kGen3},
    {"pc34", 1, 8, kGen1}, {"pc34u", 1, 8, kGen1 | kUnpacked}, {"pc36", 1, 8, kGen1},
    {"pc36u", 1, 8, kGen1 | kUnpacked}, {"pc38", 1, 8, kGen12}, {"pc38u", 1, 8, kGen12 | kUnpacked},
    {"pc38w", 1, 8, kGen12 | kFlagBit7 | kAlign8}, {"pc40", 1, 8, kGen2},
    {"pc40u", 1, 8, kGen2 | kUnpacked}, {"pc40w", 1, 8, kGen2 | kFlagBit7 | kAlign8},
    {"pc60", 1, 8, kGen3}, {"pc60u", 1, 8, kGen3 | kUnpacked}, {"pc60w", 1, 8, kGen3 | kFlagBit7 | kAlign8},
    {"pc62", 1, 8, kGen3}, {"pc62u", 1, 8, kGen3 | kUnpacked}, {"pc62w", 1, 8, kGen3 | kFlagBit7 | kAlign8},
    {"pw38", 2, 16, kGen1}, {"pw40", 2, 16, kGen2}, {"pw60", 2, 16, kGen3}, {"pw62", 2, 16, kGen3},
    {"pw38u", 2, 16, kGen1 | kUnpacked}, {"pw40u", 2, 16, kGen2 | kUnpacked},
    {"pw60u", 2, 16, kGen3 | kUnpacked}, {"pw62u", 2, 16, kGen3 | kUnpacked}, {"qc38", 1, 8, kGen1},
    {"qm38", 1, 8, kGen1}, {"qm38u", 1, 8, kGen1 | kUnpacked}, {"rk36", 8, 8, kGen1 | kBigEndian},
    {"rk36L", 8, 8, kGen1 | kBigEndian}, {"rk38", 3, 8, kGen1}, {"rk38u", 3, 8, kGen1 | kUnpacked},
    {"sa38", 11, 8, kGen1}, {"sa38u", 11, 8, kGen1 | kUnpacked}, {"sg38", 14, 8, kGen1},
    {"ss38", 11, 8, kGen1}, {"ss38u", 11, 8, kGen1 | kUnpacked}, {"st38", 14, 8, kGen12},
    {"ta38", 3, 8, kGen1}, {"ta38p", 15, 8, kGen1 | kFlagBit7},
    {"ta38u", 3, 8, kGen1 | kUnpacked}, {"ta38pu", 15, 8, kGen1 | kUnpacked | kFlagBit7},
    {"tm60w", 17, 8, kGen3 | kFlagBit7 | kAlign8}, {"tm62w", 17, 8, kGen3 | kFlagBit7 | kAlign8},
    {"vn38", 10, 16, kGen1}, {"vp34", 13, 16, kGen1}, {"vp34x", 13, 16, kGen1 | kExternal},
    {"wa38", 4, 24, kGen1 | kPack24 | kValues24}, {"wa38u", 4, 24, kGen1 | kUnpacked | kValues24},
    {"wn34t", 3, 8, kGen1}, {"wn38", 4, 24, kGen12 | kPack24 | kValues24},
    {"wn40", 4, 24, kGen2 | kPack24 | kValues24}, {"wn60", 4, 24, kGen3 | kPack24 | kValues24},
    {"wn62", 4, 24, kGen3 | kPack24 | kValues24}, {"wn38u", 4, 24, kGen12 | kUnpacked | kValues24},
    {"wt34", 3, 8, kGen1}, {"ya38", 10, 16, kGen1},
};

// Builds the list of name pointers on the first call and returns the same static array afterwards.
// The strings are the literals of kEntries, so a caller must not free the list or its entries.
const char* const* names() {
  static const char* const* list = [] {
    static const char* all[DSP_TARGET_COUNT];
    for (size_t k = 0; k < DSP_TARGET_COUNT; ++k) all[k] = kEntries[k].name;
    return all;
  }();
  return list;
}

// Expands a table row into the public form. The zero initialisation matters: arrayNumber and
// wordCounter are not in the table and have to start at 0, since DspOut counts on from them or
// overwrites them in its own copy.
DspTarget rowOf(const Entry& e) {
  DspTarget t{};
  std::snprintf(t.name, sizeof t.name, "%s", e.name);
  // First letter in the high byte, second in the low one: "pc" gives 0x7063.
  t.family = static_cast<uint16_t>(static_cast<uint8_t>(e.name[0]) << 8 | static_cast<uint8_t>(e.name[1]));
  t.flavour = e.flavour;
  t.addressUnit = e.unit;
  // The comparison turns any set bit into exactly 1; kExternal, for instance, yields 1 and not
  // 256.
  auto has = [&](uint32_t c) { return static_cast<uint16_t>((e.columns & c) != 0); };
  t.unpacked = has(kUnpacked);
  t.bigEndian = has(kBigEndian);
  t.pack24 = has(kPack24);
  t.source32BigEndian = has(kSource32BE);
  t.flagBit7 = has(kFlagBit7);
  t.align8 = has(kAlign8);
  t.values24 = has(kValues24);
  t.values32 = has(kValues32);
  t.generation1 = has(kGen1);
  t.generation2 = has(kGen2);
  t.generation3 = has(kGen3);
  t.externalMemory = has(kExternal);
  return t;
}

// One write through a DspOut: 1 when it went through, else 0.
template <typename Write>
int writeOne(const DspTarget& row, ByteStream* binary, ByteStream* source, Write write) {
  // DspOut works on a copy of the row, so the counters it advances are lost when this call returns
  // and the caller's row stays as it was. No split length is set either, so a single write never
  // starts a new array.
  wwexport::DspOut out(row, binary, source);
  write(out);
  return out.failed() ? 0 : 1;
}

}  // namespace

namespace wwexport {

// A null binary stream counts as success, which lets a caller ask for the source form alone. A
// short write sets m_failed, and nothing resets it, so one check after a whole series of writes is
// enough; later writes are still attempted.
void DspOut::bytes(const uint8_t* data, size_t count) {
  if (m_binary != nullptr && wweStreamWrite(m_binary, data, 1, count) != count) m_failed = true;
}

// Each format passed here takes two unsigned conversions, the decimal number and the hexadecimal
// one in the trailing comment.
void DspOut::line(const char* format, uint32_t value, uint32_t shown) {
  if (m_source == nullptr) return;
  if (wweStreamPrint(m_source, format, value, shown) == 0) m_failed = true;
}

// Does not touch the value count, which is why countValue can use it for array framing in the
// middle of the data.
void DspOut::text(const char* format, ...) {
  if (m_source == nullptr) return;
  va_list args;
  va_start(args, format);
  if (wweStreamPrintV(m_source, format, args) == 0) m_failed = true;
  va_end(args);
}

// Flavour 13 starts a new array before the value that would pass the limit, so that no
// array is ever empty.
void DspOut::countValue() {
  // With a limit of 4, values one to four stay in the first array; the fifth call finds m_values
  // at 4, closes that array and opens the next. The writers call countValue before they print, so
  // the framing lands ahead of the value that caused it. Only the source text is split; the binary
  // stream runs on unbroken.
  if (m_splitEvery != 0 && m_values != 0 && m_values % m_splitEvery == 0) {
    ++m_row.arrayNumber;
    text("};\n");
    text(m_row.externalMemory ? "_EXTMEM u16 _dnn_%s%d[] = {\n" : "NDATA u16 _dnn_%s%d[] = {\n",
         m_splitLabel.c_str(), m_row.arrayNumber);
  }
  ++m_values;
  // The row's counter is 16 bits wide and wraps: after 65536 values it reads 0 again, while
  // m_values keeps the full count for the split test.
  m_row.wordCounter = static_cast<uint16_t>(m_values % 65536);
}

// Picks the word width of the target: two bytes in the target's byte order, or the value
// zero-extended to three or four bytes. Whatever the width, it counts as one value.
void DspOut::value(uint16_t v) {
  if (!m_row.values32 && !m_row.values24) {
    twoBytes(v, m_row.bigEndian != 0, "%5u,\t // 0x%04x\n");
    return;
  }
  countValue();
  const uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
  if (m_row.values32) {
    // High byte first, without looking at bigEndian: 0x1234 becomes 00 12 34 after one more
    // leading zero byte, that is 00 00 12 34.
    const uint8_t b[4] = {0, 0, hi, lo};
    bytes(b, 4);
    line("%12u,\t // 0x%08x\n", v, v);
  } else {
    // Low byte first with a zero on top: 0x1234 becomes 34 12 00. There is no sign extension, so
    // 0xffff stays 65535.
    const uint8_t b[3] = {lo, hi, 0};
    bytes(b, 3);
    line("%9u,\t // 0x%06x\n", v, v);
  }
}

// The byte order affects only the binary form. The source line prints the number itself and leaves
// the storage order to the compiler that builds the array.
void DspOut::twoBytes(uint16_t v, bool bigEndian, const char* format) {
  countValue();
  const uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
  const uint8_t b[2] = {bigEndian ? hi : lo, bigEndian ? lo : hi};
  bytes(b, 2);
  line(format, v, v);
}

// Ignores values24, values32 and bigEndian, so it also works with an all-zero row, as
// dspWriteShort uses it for a null row.
void DspOut::plainValue(uint16_t v) { twoBytes(v, false, "%5u,\t // 0x%04x\n"); }

void DspOut::plainValueInOrder(uint16_t v) { twoBytes(v, m_row.bigEndian != 0, "%5u,\t // 0x%04x\n"); }

// Takes a byte offset and writes it in the target's address units. The 24-bit form counts as one
// value, the other form as two.
void DspOut::offset(uint32_t value) {
  // Byte offset 100 becomes word offset 50. The division drops the remainder, so an odd offset
  // rounds down.
  if (m_row.addressUnit == 16) value /= 2;
  if (m_row.values24) {
    countValue();
    // Only the low 24 bits are stored, and the source line is masked the same way to agree with
    // them.
    const uint8_t b[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16)};
    bytes(b, 3);
    line(m_row.bigEndian ? "%5u, \t // 0x%06x\n" : "%9u, \t // 0x%06x\n", value & 0xffffffu,
         value & 0xffffffu);
    return;
  }
  const uint16_t low = static_cast<uint16_t>(value), high = static_cast<uint16_t>(value >> 16);
  // A named array: the halves must outlive the loop (the backing array of a braced list
  // chosen by ?: does not).
  const bool bigEndian = m_row.bigEndian != 0;
  // The order of the halves and the bytes within each half follow the same flag, so together they
  // form a proper 32-bit number. 0x00012345 gives 45 23 01 00 on a little-endian row and 00 01 23
  // 45 on a big-endian one.
  const uint16_t halves[2] = {bigEndian ? high : low, bigEndian ? low : high};
  for (uint16_t half : halves) twoBytes(half, bigEndian, "%5u, \t // 0x%04x\n");
}

void DspOut::word32(uint32_t w) {
  // Low byte first for every target: 0x11223344 is stored as 44 33 22 11.
  const uint8_t b[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                        static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
  bytes(b, 4);
  if (m_row.source32BigEndian) {
    countValue();
    // The source shows 0x44332211 for the word 0x11223344. A big-endian target lays that number
    // out as 44 33 22 11, the same bytes as the binary form.
    const uint32_t swapped = __builtin_bswap32(w);
    line("%12u,\t // 0x%08x\n", swapped, swapped);
    return;
  }
  countValue();
  // Low half first, so 16-bit little-endian storage of the two lines matches the binary bytes. The
  // word counts as two values here, but as one in the branch above.
  line("%5u,\t // 0x%04x\n", w & 0xffffu, w & 0xffffu);
  countValue();
  line("%5u,\t // 0x%04x\n", w >> 16, w >> 16);
}

void DspOut::word24(int32_t w) {
  countValue();
  // Masking the unsigned form keeps the two's complement bits: -1 becomes 0xffffff and is stored
  // as ff ff ff.
  const uint32_t u = static_cast<uint32_t>(w) & 0xffffffu;
  const uint8_t b[3] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16)};
  bytes(b, 3);
  // Prints directly because line() takes unsigned numbers and this column is signed, so the null
  // check has to be repeated. The decimal shows w unmasked and agrees with the stored bytes only
  // if w fits in 24 bits.
  if (m_source != nullptr && wweStreamPrint(m_source, "%10d,\t // 0x%06x\n", w, u) == 0) m_failed = true;
}

std::string commentSafe(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 128 up fail the range test below whether or not char is signed.
    // Each such byte becomes its own '?', so a two-byte UTF-8 character gives two.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '/' && !out.empty() && out.back() == '*') {
      out += ' ';  // "*/" would end the comment
      out += '/';
    } else if (c == '\n' || c == '\t' || (c >= 32 && c < 127)) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

void writeFileComment(DspOut& out, const std::string& head, const char* comment) {
  out.text("%s%s *\n%s */\n", head.c_str(), kNoticeLines, commentSafe(comment).c_str());
}

// Writes only the opening; the closing brace is left to the caller. The #ifndef around the
// typedefs lets several generated files with the same prefix be included in one source file.
void openArray(DspOut& out, const char* prefix, const std::string& label) {
  const DspTarget& t = out.row();
  const char* l = label.c_str();
  switch (t.flavour) {
    case 4:
      out.text("#include \"enginetypes.h\"\n\n#ifndef __%s_t\n", prefix);
      if (std::strncmp(t.name, "dr", 2) == 0) out.text("typedef const int __%s_t;\n", prefix);
      else out.text("typedef const u16 __Y  __%s_t;\n", prefix);
      out.text("#endif\n\n__%s_t %s_%s[] = {\n\n", prefix, prefix, l);
      break;
    case 5:
      out.text("#ifndef __%s_t\ntypedef __memY unsigned int  __%s_t;\n#endif\n\n__%s_t %s_%s[] = {\n\n",
               prefix, prefix, prefix, prefix, l);
      break;
    case 6:
      out.text("#include \"customerCTdefs.h\"\n__DATA_SEGMENT_DSP_MOD_YM32_ROM__\n\n#ifndef _%s_t\n"
               "typedef const u16 ALTMEM  _%s_t;\n#endif\n\n_%s_t %s_%s[] = {\n\n",
               prefix, prefix, prefix, prefix, l);
      break;
    case 13:
      // In this flavour the array name carries a leading underscore, and the plain name goes to
      // LONGPTR along with it.
      out.text("#include \"nlpdefs.h\"\n\nLONGPTR(%s_%s, _%s_%s);\n", prefix, l, prefix, l);
      out.text(t.externalMemory ? "_EXTMEM u16 _%s_%s[] = {\n\n" : "NDATA u16 _%s_%s[] = {\n\n", prefix, l);
      break;
    default:
      out.text("const unsigned short %s_%s[] = {\n\n", prefix, l);
  }
}

// Searches for the digits anywhere in the name, so suffixes do not matter: "pc60w" gives 60. The
// first match in this order wins, and "36" needs no test because it is also the fallback. The
// platform must not be null.
int generationOf(const char* platform) {
  if (std::strstr(platform, "62") != nullptr) return 62;
  if (std::strstr(platform, "60") != nullptr) return 60;
  if (std::strstr(platform, "40") != nullptr) return 40;
  if (std::strstr(platform, "38") != nullptr) return 38;
  if (std::strstr(platform, "34") != nullptr) return 34;
  return 36;
}

}  // namespace wwexport

extern "C" {

const char* const* dspTargetList(size_t* count) {
  if (count != nullptr) *count = DSP_TARGET_COUNT;
  return names();
}

// Returns 0 when the name is found and 1 when it is not, the reverse of the write functions below.
// The match is exact, including case. The row may be null to test for existence only, and it is
// left untouched on failure.
int dspTargetFind(const char* name, DspTarget* row) {
  if (name == nullptr) return 1;
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) != 0) continue;
    if (row != nullptr) *row = rowOf(e);
    return 0;
  }
  return 1;
}

// A null row is allowed here, unlike in the other write functions, and gives two bytes, low first.
int dspWriteShort(const DspTarget* row, uint16_t value, ByteStream* binary, ByteStream* source) {
  return writeOne(row != nullptr ? *row : DspTarget{}, binary, source,
                  [&](wwexport::DspOut& out) { row != nullptr ? out.value(value) : out.plainValue(value); });
}

// Returns the number of bytes in the written form, not a plain 1: the 0 or 1 from writeOne is
// multiplied by 3 or 4, so a failure still gives 0.
int dspWriteOffset(const DspTarget* row, uint32_t offset, ByteStream* binary, ByteStream* source) {
  if (row == nullptr) return 0;
  return writeOne(*row, binary, source, [&](wwexport::DspOut& out) { out.offset(offset); }) * (row->values24 ? 3 : 4);
}

int dspWriteLong(const DspTarget* row, uint32_t word, ByteStream* binary, ByteStream* source) {
  return row != nullptr ? writeOne(*row, binary, source, [&](wwexport::DspOut& out) { out.word32(word); }) : 0;
}

int dspWrite24(const DspTarget* row, int32_t word, ByteStream* binary, ByteStream* source) {
  return row != nullptr ? writeOne(*row, binary, source, [&](wwexport::DspOut& out) { out.word24(word); }) : 0;
}

// Positions start at 1 and skip null or empty entries: in {"a", "", "b"} the word "b" is at 2.
// "*nota" comes one past the last used position, here 3, unless the list contains it itself.
// Anything else gives -1.
int dspPhraseIndex(const char* word, const char* const* words, uint32_t count) {
  if (word == nullptr) return -1;
  int position = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (words[k] == nullptr || words[k][0] == '\0') continue;
    ++position;
    if (std::strcmp(words[k], word) == 0) return position;
  }
  if (std::strcmp(word, "*nota") == 0) return position + 1;
  return -1;
}

// Replaces each byte other than an ASCII letter, digit, '-' or '_' with 'X', so different texts
// can end up as the same label: "a b" and "a.b" both give "aXb".
void dspSanitizeLabel(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = 0;
  // One byte is kept back for the terminator: with a size of 4, "ab cd" becomes "abX". A size of 1
  // gives an empty string.
  for (const char* p = text != nullptr ? text : ""; *p != '\0' && n + 1 < size; ++p, ++n) {
    const char c = *p;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out[n] = keep ? c : 'X';
  }
  out[n] = '\0';
}

}  // extern "C"
