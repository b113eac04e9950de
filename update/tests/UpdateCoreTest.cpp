/*
 * Pins down how the update tool reads text and bytes: numbers in several bases, lower-casing, the
 * sparse-image header and the e-fuse reply. Most tests walk a table of inputs with the expected
 * results, and print the input when a row fails. The number parser is also compared with strtoull
 * on generated text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "update/UpdateTool.h"

namespace update {
namespace {

// consumed is the distance from text to the end pointer that the parser hands back, so a row
// checks where parsing stopped as well as the value.
struct NumberCase {
  const char* text;
  int base;
  uint64_t value;
  std::size_t consumed;
};

TEST(UpdateParseNumber, ReadsPrefixesAndStopsAtTheFirstForeignDigit) {
  // Base 0 takes the base from the prefix: 017 is 1*8 + 7 = 15, while base 16 reads the same text
  // as 16 + 7 = 23. 09 stops after the 0 because 9 is no octal digit, and an upper-case X does not
  // count as a prefix.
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
  // The fixed seed gives the same texts on every run, so a mismatch can be repeated.
  std::mt19937 random(54);
  const std::string alphabet = "0123456789abcdefx";
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    // At most 15 characters: even 15 decimal digits, or 0x with 13 hex digits (52 bits), stay
    // within 64 bits, so strtoull never saturates here.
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
  // Writes the magic low byte first, so 0xED26FF3A becomes 3A FF 26 ED. The other fields get only
  // their low byte, which is enough for the values below 256 used here.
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
  // One byte short of the header. Each later row changes a single field, so a failure points at
  // the check that was lost.
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 28, 12), 27));
  EXPECT_FALSE(check(header(0xED26FF3A, 2, 28, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3B, 1, 28, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 32, 12), 28));
  EXPECT_FALSE(check(header(0xED26FF3A, 1, 28, 16), 28));
}

// The bootloader's e-fuse answer: status ":(" value ")" within the 64-byte reply, nothing else.
TEST(UpdateUsidReply, NeedsStatusValueAndBothParentheses) {
  struct Case {
    std::string reply;
    bool parsed;
    const char* status;
    const char* value;
  };
  const Case cases[] = {
      {"success:(ABC123)", true, "success", "ABC123"},
      {"failed:(usid not written)", true, "failed", "usid not written"},
      {"success:(ABC123) trailing", true, "success", "ABC123"},
      {"success:(ABC", false, "", ""},
      {"success:()", false, "", ""},
      {":(ABC)", false, "", ""},
      {"success(ABC)", false, "", ""},
      {"success:ABC)", false, "", ""},
      {"", false, "", ""},
      {"a:b:(c)", false, "", ""},
      {std::string(70, 'x') + ":(y)", false, "", ""},  // the colon lies past the reply
  };
  for (const Case& c : cases) {
    std::string status, value;
    // A short reply is passed with its terminating NUL counted, a long one is cut to 64 bytes.
    // With 70 x characters the colon at index 70 is therefore out of reach.
    const std::size_t size = c.reply.size() < 64 ? c.reply.size() + 1 : 64;
    EXPECT_EQ(parse_usid_reply(c.reply.c_str(), size, status, value), c.parsed) << c.reply;
    if (c.parsed) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(value, c.value);
    }
  }
  // No terminating NUL within the reply: the parser stays inside it.
  const std::string unterminated = "success:(" + std::string(54, 'v') + ")";
  std::string status, value;
  // 9 characters of prefix, 54 of value and the closing parenthesis make exactly 64.
  EXPECT_TRUE(parse_usid_reply(unterminated.data(), 64, status, value));
  EXPECT_EQ(value.size(), 54u);
  // One byte less leaves the closing parenthesis outside the reply, so it must not be found.
  EXPECT_FALSE(parse_usid_reply(unterminated.data(), 63, status, value));
}

TEST(UpdateParseDecimal, SignDigitsAndSaturation) {
  // Parsing is decimal only, so 0x10 gives the 0 before the x. Large values stop at 0x7fffffff,
  // and negative ones at -0x7fffffff, one above the 32-bit minimum.
  const std::pair<const char*, long long> cases[] = {
      {"64", 64}, {"-1", -1}, {"+7", 7}, {"12ab", 12}, {"", 0}, {"x", 0}, {"0x10", 0}, {"99999999999999999999", 0x7fffffff},
      {"-99999999999", -0x7fffffff},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal(text), value) << text;
}

}  // namespace
}  // namespace update
