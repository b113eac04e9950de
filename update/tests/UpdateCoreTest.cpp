#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "update/UpdateTool.h"

namespace update {
namespace {

struct NumberCase {
  const char* text;
  int base;
  uint64_t value;
  std::size_t consumed;
};

TEST(UpdateParseNumber, ReadsPrefixesAndStopsAtTheFirstForeignDigit) {
  const NumberCase cases[] = {
      {"0x1F", 0, 31, 4},     {"0x1f", 0, 31, 4},   {"017", 0, 15, 3},   {"12ab", 0, 12, 2},
      {"0", 0, 0, 1},         {"0xg", 0, 0, 1},     {"09", 0, 0, 1},     {"", 0, 0, 0},
      {"10", 16, 16, 2},      {"0x10", 16, 16, 4},  {"ff", 16, 255, 2},  {"017", 16, 23, 3},
      {"0X1F", 0, 0, 1},      {"4294967296", 0, 4294967296ull, 10},
      {"0x140000000", 0, 0x140000000ull, 11},
      {"18446744073709551616", 0, 0, 20},  // wraps in 64 bits
  };
  for (const NumberCase& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_number(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text;
  }
}

// Where glibc's strtoull has nothing to refuse (no sign, no space, no overflow) the two agree,
// value and end position.
TEST(UpdateParseNumber, AgreesWithStrtoullOnGeneratedText) {
  std::mt19937 random(54);
  const std::string alphabet = "0123456789abcdefx";
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    char* glibc_end = nullptr;
    const unsigned long long expected = std::strtoull(text.c_str(), &glibc_end, 0);
    const char* end = nullptr;
    const uint64_t value = parse_number(text.c_str(), &end, 0);
    ASSERT_EQ(value, expected) << '"' << text << '"';
    ASSERT_EQ(end, glibc_end) << '"' << text << '"';
  }
}

TEST(UpdateText, LowerCopyTouchesOnlyUpperCaseLetters) {
  EXPECT_EQ(to_lower_copy("0X1F-Ab_z\xC4"), "0x1f-ab_z\xC4");
}

TEST(UpdateSparse, HeaderNeedsMagicVersionOneAndBothHeaderSizes) {
  auto header = [](uint32_t magic, unsigned major, unsigned file_header, unsigned chunk_header) {
    std::string bytes(28, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(magic >> (8 * i));
    bytes[4] = static_cast<char>(major);
    bytes[8] = static_cast<char>(file_header);
    bytes[10] = static_cast<char>(chunk_header);
    return bytes;
  };
  const auto check = [](const std::string& bytes, std::size_t count) {
    return is_sparse_header(reinterpret_cast<const unsigned char*>(bytes.data()), count);
  };
  EXPECT_TRUE(check(header(0xED26FF3A, 1, 28, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 28, 12), 27));
  EXPECT_FALSE(check(header(0xED26FF3A, 2, 28, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3B, 1, 28, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 32, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 28, 16), 28));
}

}  // namespace
}  // namespace update
