// Shared routines of update: numbers, the hex dump, the usage text, messages and text commands.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace update {
namespace {

// Formats messages, parses and dumps numbers, and passes commands and buffers to the USB block
// operations. The log functions, fail and print expand their text through format_text, and the log
// functions and fail then share log_with_prefix. send_text_command lays a text out in a fixed-size
// command and goes through block_transfer, which lends a buffer to the caller's block for one
// operation. That block is the shared state: its handle stays until close_device clears it, while
// the buffer pointer does not outlast a transfer.
constexpr int kSite = 1000;  // failure sites of this file: kSite + line

// The 99 is above every base up to 16, so a parser that stops at digit >= base also stops at the
// terminating NUL.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// A va_list can't be reused once vsnprintf has walked it, so the measuring pass consumes a copy
// and the writing pass the original. An empty result and a formatting error both give an empty
// string.
std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  // One byte extra for the NUL that vsnprintf writes; the resize below cuts it off again.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The prefix and the message are two log calls, as the maker's log expects them.
void log_with_prefix(const std::string& prefix, const char* format, va_list args) {
  const std::string text = format_text(format, args);
  if (!prefix.empty()) tsm_printf("%s", prefix.c_str());
  // Passed as an argument to "%s", so a percent sign in the finished text is not taken as a
  // conversion.
  tsm_printf("%s", text.c_str());
}

std::string error_prefix(int site) { return "[update]ERR(L" + std::to_string(site) + "):"; }

constexpr const char* kBanner = "====>Tessmar update USB tool(Ver 1.7.1) 2018/04<=============";

constexpr const char* kUsage[] = {
    "update\t<command>\t[device name]\t<arg0>\t<arg1>\t<arg2>\t...",
    "",
    "Common Commands:",
    "update <partition>: Burn a partition with a partition image",
    "update <mwrite>   : Burn data to media or memory",
    "update <mread>    : Dump a data from media or memory to pc and save as a file",
    "update <tplcmd>   : like bulkcmd",
    "update <bulkcmd>  : pass and exec a command platform bootloader can support",
    "update <write>    : Down a file to memory",
    "update <run>      : Run code from memory address",
    "update <read>     : Dump data from memory:",
    "update <wreg>     : set one 32bits reg:",
    "update <rreg>     : Dump data from reg:",
    "update <password> : unlock chip:",
    "update <chipinfo> : get chip info at page index:",
    "update <chipid>   : get chip id",
    "update <bl2_boot> : boot fip format u-boot.bin",
    "",
    "Common Commands format:",
    "update partition partName imgFilePath [imgFileFmt] [sha1VeryFile]",
    "\t\te.g.--\tupdate partition boot z:\\a\\b\\boot.img [normal] //format normal is optional",
    "\t\te.g.--\tupdate partition system z:\\xxxx\\system.img [sparse] //format sparse is optional",
    "\t\te.g.--\tupdate partition upgrade z:\\xxxx\\upgrade.ubifs.img ubifs //format ubifs is MANDATORY",
    "",
    "update bulkcmd \"burning cmd or u-boot cmd\"",
    "\t\te.g.--\tupdate bulkcmd \"disk_intial 0\" //cmd to init flash for usb burning",
    "\t\te.g.--\tupdate bulkcmd \"printenv\" //uboot command 'printenv'",
    "",
    "update mread store/mem partName/memAddress",
    "\t\te.g.--\tupdate mread store boot normal 0x200000 d:\\boot.dump //upload 32M of boot partition in path d:\\boot.dump",
    "\t\te.g.--\tupdate mread mem 0x1080000 normal d:\\mem_2M.dump //upload 2M memory at address 0x1080000 in path d:\\mem_2M.dump",
    "\t\te.g.--\tupdate chipinfo pageIndex dumpFilePath nBytes startOffset",
    "",
    "update cwr/write filePath memAddress [nBytes] [fileOffset]",
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin 0xffa0000 0x10000",
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin.usb.bl2 0xffa0000",
    "\t\te.g.--\tupdate write z:/u-boot.bin.usb.tpl 0x200c000",
    "\t\te.g.--\tupdate write z:/u-boot.bin 0x200c000 0 0xc000",
};

}  // namespace

uint64_t parse_number(const char* text, const char** end, int base) {
  const char* at = text;
  if (at[0] == '0') {
    // The prefix overrides the caller's base. In "0xg" no hex digit follows, so only the zero is
    // consumed: the value is 0 and end points at the 'x'. Each character is looked at only after
    // the one before it matched, which keeps the test inside the string.
    if (at[1] == 'x' && is_hex_digit(at[2])) {
      at += 2;
      base = 16;
    } else {
      at += 1;
      // With base 0, "017" gives 15, while "08" gives 0 and stops at the '8'.
      if (base == 0) base = 8;
    }
  }
  if (base == 0) base = 10;
  uint64_t value = 0;
  for (;; ++at) {
    const int digit = digit_value(*at);
    if (digit >= base) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Without a single digit, end equals text, which tells a caller that the 0 was not read from the
  // input.
  if (end != nullptr) *end = at;
  return value;
}

// Only ASCII letters change; the bytes of UTF-8 characters pass through, whatever the locale.
std::string to_lower_copy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

int dump_hex_words(const void* words, std::size_t byte_count, uint64_t address) {
  const auto* bytes = static_cast<const unsigned char*>(words);
  for (std::size_t row = 0; row < byte_count; row += 16, address += 16) {
    std::printf("\n%08llX: ", static_cast<unsigned long long>(address));
    const std::size_t row_end = row + 16 < byte_count ? row + 16 : byte_count;
    for (std::size_t at = row; at < row_end; at += 4) {
      // A partial last word is shown whole, its missing bytes as zeros (never read past the end).
      uint32_t word = 0;
      // Building the word by shifts needs no alignment and is independent of the host's byte
      // order: bytes 78 56 34 12 print as 12345678. With 18 bytes, the second row is one word made
      // of two bytes.
      for (std::size_t k = 0; k < 4 && at + k < row_end; ++k) word |= static_cast<uint32_t>(bytes[at + k]) << (8 * k);
      std::printf("%08x ", static_cast<unsigned>(word));
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

void print_usage() {
  std::printf("%s\n", kBanner);
  for (const char* line : kUsage) std::printf("%s\n", line);
  std::printf("%s\n", kBanner);
  std::fflush(stdout);
}

void log_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_prefix("", format, args);
  va_end(args);
}

void log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_prefix("[update]:", format, args);
  va_end(args);
}

void log_error(int site, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_prefix(error_prefix(site), format, args);
  va_end(args);
}

// Repeats log_error's body because a variadic function can't forward its "..." arguments. The site
// must be positive for the result to be negative: site 1210 returns -1210.
int fail(int site, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_prefix(error_prefix(site), format, args);
  va_end(args);
  return -site;
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  platform::write_console(text.data(), text.size());
}

long long parse_decimal(const char* text) {
  constexpr long long kLimit = 0x7fffffffll;  // every caller holds the value in an int
  const char* at = text;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  long long value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    // Clamping after each digit keeps the next multiplication by ten in range. "99999999999" ends
    // as 2147483647, and with a minus sign as -2147483647.
    if (value > kLimit) value = kLimit;
  }
  return negative ? -value : value;
}

bool take_device_word(const char* word, int max_digit, int& number) {
  // The length test comes first, so word[3] is known to exist. max_digit must lie in 0 to 9, as it
  // is compared as a character; on refusal number keeps its old value.
  if (std::strlen(word) != 4 || std::strncmp(word, "dev", 3) != 0 || word[3] < '0' || word[3] > '0' + max_digit) {
    print("please input dev_no like 'dev0'\n");
    return false;
  }
  number = word[3] - '0';
  return true;
}

void close_device(UsbTransferBlock& block) {
  if (block.handle == nullptr) return;
  if (!platform::close_handle(block.handle)) log_error(kSite + __LINE__, "close device handle failed\n");
  // Cleared even after a refused close, so another call returns at the null test instead of
  // closing the same handle twice.
  block.handle = nullptr;
}

int send_text_command(UsbTransferBlock& block, TextChannel channel, const std::string& text, int site) {
  // A longer text would run into the flag byte. At the limit of 65 characters it fills bytes 0 to
  // 64, and byte 65 stays zero as its NUL.
  if (text.size() > TSM_TEXT_MAX_LENGTH) {
    return fail(site, "command text of %zu characters too long, at most %d: [%.40s...]\n", text.size(),
                static_cast<int>(TSM_TEXT_MAX_LENGTH), text.c_str());
  }
  // The zero fill supplies the NUL and the unused bytes; only the first TSM_TEXT_COMMAND_SIZE
  // bytes are sent.
  char command[128] = {};
  std::memcpy(command, text.data(), text.size());
  command[TSM_TEXT_FLAG_BYTE] = 1;
  return block_transfer(block, channel == TextChannel::Tpl ? TsmUsbTplCmd : TsmUsbBulkCmd, command,
                        TSM_TEXT_COMMAND_SIZE);
}

int block_transfer(UsbTransferBlock& block, BlockOperation operation, void* buffer, uint32_t length,
                   uint32_t* returned) {
  // Kept so the block gets its own pointer back afterwards and is not left aiming at a variable of
  // this call's caller.
  uint32_t* const caller_returned = block.returned_length;
  block.length = length;
  block.buffer = buffer;
  // Zeroed first, so an operation that reports no length reads as 0 bytes. Without returned, the
  // count goes wherever the block already points. The block's address is not touched here, so a
  // caller that needs one sets it beforehand.
  if (returned != nullptr) {
    *returned = 0;
    block.returned_length = returned;
  }
  const int result = operation(&block);
  // Done whatever the result, since the buffer may be a local array, as in send_text_command, that
  // is gone once its owner returns.
  block.buffer = nullptr;
  block.returned_length = caller_returned;
  return result;
}

}  // namespace update
