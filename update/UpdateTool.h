// update: the PC tool that flashes the device's chip over USB through the chip maker's DLLs.
// One process runs one command: update <command> [devN | path-<p>] <arguments...>
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "update/UsbDlls.h"

// mingw's C99 stdio takes the GNU formats (%lli, %llX, %zu).
#ifdef __MINGW32__
#define UPDATE_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define UPDATE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace update {

// The default failure value of main: a command that ran no handler, or failed to start.
constexpr int kDefaultFailure = -1019;
// Device number meaning "no device wanted" (scan, list, or a path- selector).
constexpr int kNoDevice = -2;

// What main hands to a command handler.
struct Invocation {
  UsbTransferBlock& block;
  int argc;     // the whole command line
  char** argv;
  int nargs;    // arguments after the command word and the device selector
  char** args;  // a0, a1, ...
};

// --- shared routines (UpdateCore.cpp) ---
// Digits of base 2..16 (letters either case); "0x" only counts before a hex digit; a leading 0
// means octal when base is 0. Wraps in 64 bits.
uint64_t parse_number(const char* text, const char** end, int base);
std::string to_lower_copy(std::string_view text);
// Rows of 16 bytes: "\n%08X: " then "%08x " per little-endian word; a partial last word counts whole.
int dump_hex_words(const void* words, std::size_t byte_count, uint64_t address);
void print_usage();

// Messages to the maker's debug log: "[update]:" + text, and "[update]ERR(L<site>):" + text.
void log_text(const char* format, ...) UPDATE_PRINTF(1, 2);
void log_info(const char* format, ...) UPDATE_PRINTF(1, 2);
void log_error(int site, const char* format, ...) UPDATE_PRINTF(2, 3);
// log_error, then the site's failure value -site. Each file numbers its sites from its own base:
// return fail(kSite + __LINE__, "...").
int fail(int site, const char* format, ...) UPDATE_PRINTF(2, 3);
// Console output, flushed. UTF-8 text; a real Windows console gets it as UTF-16.
void print(const char* format, ...) UPDATE_PRINTF(1, 2);

// A decimal integer as the identity and chip-information arguments take it: optional sign, then
// digits up to the first other character, 0 when there are none; saturates instead of wrapping.
long long parse_decimal(const char* text);
// A device word "dev<d>": exactly four characters, the digit at most max_digit. Anything else
// prints the hint "please input dev_no like 'dev0'" and answers false.
bool take_device_word(const char* word, int max_digit, int& number);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
inline File open_file(const char* path, const char* mode) { return File(std::fopen(path, mode)); }

// Closes the block's device handle once and forgets it; a refused close is logged.
void close_device(UsbTransferBlock& block);

// One block operation on a buffer: the block's length and buffer are set for the call and the
// buffer forgotten after it; with `returned` given, the returned length lands there.
using BlockOperation = int (*)(UsbTransferBlock*);
int block_transfer(UsbTransferBlock& block, BlockOperation operation, void* buffer, uint32_t length,
                   uint32_t* returned = nullptr);

// Sends a bootloader text command through TsmUsbTplCmd or TsmUsbBulkCmd in the 68-byte form.
// Texts over 65 characters are refused (logged with the caller's site) before any call.
enum class TextChannel { Tpl, Bulk };
int send_text_command(UsbTransferBlock& block, TextChannel channel, const std::string& text, int site);

// --- device scan and selection (DeviceScan.cpp) ---
// handle_out may be null (list or check only); ms_number_out (TSM_MS_NUMBER_SIZE bytes) selects
// the mass-storage class. Returns 0 or a failure value; *status is 0 once a list was obtained.
int open_device(TsmHandle* handle_out, bool list, int number, int* status, char* ms_number_out);
int run_scan(int argc, char** argv);

// --- media download and upload (MediaTransfer.cpp) ---
bool is_sparse_header(const unsigned char* bytes, std::size_t count);
int check_sparse_file(const char* path);
int download_partition(char** args, int count, UsbTransferBlock& block);
int download_media(UsbTransferBlock& block, const char* path);
int upload_media(UsbTransferBlock& block, const char* path, uint64_t size);
int cmd_mwrite(Invocation& call);
int cmd_partition(Invocation& call);
int cmd_down(Invocation& call);
int cmd_mread(Invocation& call);

class ProgressMeter {
 public:
  ProgressMeter(uint64_t total, const char* label);
  void update(uint64_t bytes);

 private:
  uint64_t total_;
  char label_[16];
  uint64_t bytes_per_percent_;
  uint64_t step_;
  uint64_t percent_per_step_;
  uint64_t percent_shown_ = 0;
  uint64_t accumulated_ = 0;
  uint32_t start_ms_ = 0;
};

// --- memory and registers (MemoryCommands.cpp) ---
// write, cwr, read, dump, wreg, boot, write2; closes the device handle before it returns.
int cmd_memory(Invocation& call);
// run, rreg; closes the device handle before it returns.
int cmd_run_rreg(Invocation& call);

// --- chip identity and password (IdentityCommands.cpp) ---
constexpr int kIdentityMax = 12;  // bytes of the identity block the tool reads at most
constexpr int kChipInfoPageSize = 64;
// Reads and prints the identity block; buffer (at least length bytes) may be null for a local one.
int identify(UsbTransferBlock& block, int length, unsigned char* buffer);
int cmd_identify(Invocation& call);
int cmd_chipid(Invocation& call);
int cmd_chipinfo(Invocation& call);
int cmd_password(Invocation& call);

// --- bootloader text and service commands (ServiceCommands.cpp) ---
// Sends the text, then reads the reply up to `tries` times, waiting wait_ms after each failed read;
// prints "reply <text>". 0 when a reply arrived (NUL-terminated in reply), else -1.
int tpl_command(UsbTransferBlock& block, const std::string& text, int tries, uint32_t wait_ms,
                char (&reply)[TSM_REPLY_SIZE + 1]);
// The bootloader's e-fuse answer: status ":(" value ")", both non-empty, inside `size` bytes.
bool parse_usid_reply(const char* reply, std::size_t size, std::string& status, std::string& value);
int read_usid(const char* path, std::string& value);
int write_usid(const char* path, const std::string& serial);
int cmd_tplcmd(Invocation& call);
int cmd_bulkcmd(Invocation& call);
int cmd_tplstat(Invocation& call);
int cmd_reset(Invocation& call);
int cmd_burn(Invocation& call);
int cmd_bl2(Invocation& call);
int cmd_mass_storage(Invocation& call);
int cmd_serial_number(Invocation& call);

// --- dispatch (UpdateMain.cpp) ---
int update_main(int argc, char** argv);

}  // namespace update
