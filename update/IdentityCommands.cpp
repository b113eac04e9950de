// Who the chip is (ROM identity, chip identifier, chip-information pages) and unlocking it.
#include <cstring>
#include <vector>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 6000;  // failure sites of this file: kSite + line
// Four bytes are the least that include the ROM stage in byte 3.
constexpr int kIdentityMin = 4;
constexpr int kChipIdSize = 12;
constexpr int kChipIdPage = 1;
// The identifier takes bytes 20 to 31 of the page, well inside its 64.
constexpr int kChipIdPageOffset = 20;
constexpr uint32_t kPageTimeoutMs = 8000;
constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint32_t kPasswordTimeoutMs = 8000;
constexpr uint32_t kPasswordPauseMs = 5000;
constexpr int kPasswordMax = 64;

// Identity bytes: version 0-3 (idVer big-endian in 0-1, ROM stage in 3), password needed 4,
// password passed 5, page maps 6 and 7.
constexpr int kStageByte = 3;
constexpr unsigned char kStageBl1 = 0;
constexpr unsigned char kStageBl2 = 8;

struct ChipIdSource {
  unsigned id_version;
  uint32_t address;  // 0: chip-information page 1
};
// The versions are distinct and in no particular order; cmd_chipid walks the whole table, so a new
// row can go anywhere, but a repeated version would make the later row win.
constexpr ChipIdSource kChipIdSources[] = {
    {0x200, 0xD9013C24}, {0x201, 0xD9013C24}, {0x202, 0xC8013C24}, {0x203, 0},          {0x301, 0},
    {0x204, 0xD900D400}, {0x205, 0xFFFCD400}, {0x300, 0xFFFCD400},
};

// The page must have room for kChipInfoPageSize bytes. A short read counts as a failure, so
// callers never work on a partly filled page.
int read_page(TsmHandle handle, unsigned char* page, int index) {
  const int got = Tsm_Libusb_get_chipinfo(handle, page, kChipInfoPageSize, static_cast<uint32_t>(index), kPageTimeoutMs);
  if (got != kChipInfoPageSize)
    return fail(kSite + __LINE__, "Fail in get chipinfo, want %d, actual %d\n", kChipInfoPageSize, got);
  return 0;
}

}  // namespace

// With a null buffer the identity is only printed, from a local block; otherwise the caller must
// supply at least length bytes and can read them after a 0 return.
int identify(UsbTransferBlock& block, int length, unsigned char* buffer) {
  unsigned char local[kIdentityMax] = {};
  if (length < kIdentityMin) return fail(kSite + __LINE__, "idLen %d invalid\n", length);
  // The local block holds 12 bytes: a longer identity would be written past it.
  if (buffer == nullptr && length > kIdentityMax) return fail(kSite + __LINE__, "idLen %d invalid\n", length);
  unsigned char* const bytes = buffer != nullptr ? buffer : local;
  // Clearing first means that bytes the device does not send read as 0, which the all-zero check
  // below relies on.
  std::memset(bytes, 0, static_cast<std::size_t>(length));
  uint32_t returned = 0;
  const int result = block_transfer(block, TsmUsbIdentifyHost, bytes, static_cast<uint32_t>(length), &returned);
  if (result != 0) {
    print("ERR: get info from device failed\n");
    return -(kSite + __LINE__);
  }
  // The device's count is capped at the requested length, so the loop cannot run past the buffer.
  const int shown = returned < static_cast<uint32_t>(length) ? static_cast<int>(returned) : length;
  std::string line = "This firmware version is ";
  // Bytes are printed in decimal with dashes between them and a line end after the last: 2, 3, 0,
  // 8 gives "2-3-0-8".
  for (int i = 0; i < shown; ++i) line += std::to_string(bytes[i]) + (i + 1 < shown ? "-" : "\n");
  print("%s", line.c_str());
  if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0)
    return fail(kSite + __LINE__, "fw ver is error! Maybe SOC wrong state\n");
  if (bytes[kStageByte] == kStageBl1) {
    if (bytes[4] == 1 && length > 5) print("Need Password...Password check %s\n", bytes[5] == 1 ? "OK" : "NG");
    // Byte 7 is part of the identity only when at least 8 bytes were asked for, so the length is
    // tested first.
    if (length > 7 && bytes[7] != 0)
      print("SupportedPageMap--\t map 6 0x%02x, map 7 0x%02x\n", static_cast<unsigned>(bytes[6]),
            static_cast<unsigned>(bytes[7]));
  }
  return 0;
}

// No bounds are needed here: with a null buffer, identify refuses a length below 4 or above
// kIdentityMax.
int cmd_identify(Invocation& call) {
  const long long length = call.nargs >= 1 ? parse_decimal(call.args[0]) : kIdentityMin;
  return identify(call.block, static_cast<int>(length), nullptr);
}

// Works in two stages: the identity gives the ROM stage and version, and the version then picks
// where the identifier is read, either a chip-information page or a memory address. A chip in any
// stage but the two named ones is turned away before the version is looked at.
int cmd_chipid(Invocation& call) {
  unsigned char identity[kIdentityMax] = {};
  const int identified = identify(call.block, kIdentityMin, identity);
  if (identified != 0) return fail(kSite + __LINE__, "Fail in identifyHost, ret=%d\n", identified);
  if (identity[kStageByte] != kStageBl1 && identity[kStageByte] != kStageBl2)
    return fail(kSite + __LINE__, "romStage not bl1/bl2, cannot support chipid\n");
  // The high byte comes first: bytes 2 and 3 give 0x203, whose table address is 0, so that chip is
  // read through the page.
  const unsigned id_version = static_cast<unsigned>(identity[0]) << 8 | identity[1];
  log_info("idVer is 0x%x\n", id_version);
  const ChipIdSource* source = nullptr;
  for (const ChipIdSource& candidate : kChipIdSources) {
    if (candidate.id_version == id_version) source = &candidate;
  }
  if (source == nullptr) return fail(kSite + __LINE__, "idVer(0x%x) cannot support chipid\n", id_version);

  unsigned char chip_id[kChipIdSize] = {};
  if (source->address == 0) {
    log_info("get chpid by chip info page\n");
    unsigned char page[kChipInfoPageSize] = {};
    if (const int failed = read_page(call.block.handle, page, kChipIdPage); failed != 0) return failed;
    std::memcpy(chip_id, page + kChipIdPageOffset, kChipIdSize);
  } else if (Tsm_Libusb_Ctrl_RdWr(call.block.handle, source->address, chip_id, kChipIdSize, 1, kControlTimeoutMs) != 0) {
    return fail(kSite + __LINE__, "Fail in read chip id via ReadMem\n");
  }
  std::string line = "ChipID is:0x";
  for (unsigned char byte : chip_id) {
    // Two digits and the terminator; the leading zero is kept, so 12 bytes always print as 24
    // digits.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(byte));
    line += hex;
  }
  print("%s\n", line.c_str());
  return 0;
}

// The arguments are page index, file, byte count and start offset. Without the last three the
// whole page is dumped to the console, as "-" stands for no file.
int cmd_chipinfo(Invocation& call) {
  if (call.nargs < 1) return fail(kSite + __LINE__, "paraNum(%d) too small for chipinfo\n", call.argc);
  const auto page_index = static_cast<int>(parse_decimal(call.args[0]));
  const char* path = call.nargs >= 2 ? call.args[1] : "-";
  const auto count = static_cast<int>(call.nargs >= 3 ? parse_decimal(call.args[2]) : kChipInfoPageSize);
  const auto offset = static_cast<int>(call.nargs >= 4 ? parse_decimal(call.args[3]) : 0);
  log_info("pageIndex %d, saveFile %s, nBytes %d, startOffset %d\n", page_index, path, count, offset);
  // Has to come before the offset check, which subtracts count from the page size. With a count of
  // 16 the highest offset accepted is 48.
  if (count > kChipInfoPageSize) return fail(kSite + __LINE__, "pageSzMax %d < nBytes %d\n", kChipInfoPageSize, count);
  // Bytes outside the 64-byte page would be read from past it.
  if (count < 0 || offset < 0 || offset > kChipInfoPageSize - count)
    return fail(kSite + __LINE__, "nBytes %d from startOffset %d outside the page of %d\n", count, offset,
                kChipInfoPageSize);
  unsigned char page[kChipInfoPageSize] = {};
  if (const int failed = read_page(call.block.handle, page, page_index); failed != 0) return failed;
  if (std::strcmp(path, "-") == 0) {
    dump_hex_words(page + offset, static_cast<std::size_t>(count), static_cast<uint64_t>(offset));
    return 0;
  }
  // Opened only after the page has been read, so a failed read leaves an existing file as it was.
  File file = open_file(path, "wb");
  if (!file) return fail(kSite + __LINE__, "FAil in open file %s\n", path);
  // Closing is part of the check because buffered bytes may fail to reach the disk only then.
  // release() gives up ownership, so the file is not closed a second time; after a short write it
  // is skipped and file still owns the handle.
  if (std::fwrite(page + offset, 1, static_cast<std::size_t>(count), file.get()) != static_cast<std::size_t>(count) ||
      std::fclose(file.release()) != 0)
    return fail(kSite + __LINE__, "FAil in save file %s\n", path);
  return 0;
}

// The password's bytes go to the driver only; nothing here writes them anywhere.
int cmd_password(Invocation& call) {
  if (call.nargs < 1) return fail(kSite + __LINE__, "cmd[%s] needs a password file\n", call.argv[1]);
  const char* path = call.args[0];
  File file = open_file(path, "rb");
  uint64_t size = 0;
  if (!file || !platform::file_size(file.get(), size)) return fail(kSite + __LINE__, "Open file %s failed\n", path);
  // Checked before reading, since size is also the number of bytes read into the fixed 64-byte
  // block.
  if (size > kPasswordMax)
    return fail(kSite + __LINE__, "size of file(%s) is %lld too large!!\n", path, static_cast<long long>(size));
  unsigned char password[kPasswordMax] = {};
  const std::size_t got = std::fread(password, 1, static_cast<std::size_t>(size), file.get());
  if (got != size)
    return fail(kSite + __LINE__, "FAil in read pwd file (%s), rdLen(%d) != TotalFileSz(%d)\n", path,
                static_cast<int>(got), static_cast<int>(size));
  const auto length = static_cast<uint32_t>(size);
  // The password is sent twice with a five-second pause between. The pause happens even if the
  // first call fails, but the second call is made only if the first returned 0 or more, and its
  // result then replaces the first.
  int result = Tsm_Libusb_Password(call.block.handle, password, length, kPasswordTimeoutMs);
  print("Setting PWD..");
  platform::sleep_ms(kPasswordPauseMs);
  if (result >= 0) result = Tsm_Libusb_Password(call.block.handle, password, length, kPasswordTimeoutMs);
  std::memset(password, 0, sizeof password);
  log_text("Pwd returned %d\n", result);
  // Positive results count as success and become 0; a negative driver code is passed on unchanged,
  // without a kSite number.
  return result >= 0 ? 0 : result;
}

}  // namespace update
