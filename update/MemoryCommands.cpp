// Raw bytes between PC files and the chip's address space: memory writes and reads, registers,
// and starting code at an address.
#include <cstdio>
#include <cstring>
#include <vector>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 5000;  // failure sites of this file: kSite + line
constexpr uint32_t kWritePiece = 64 * 1024;
constexpr uint32_t kControlPiece = 64;
constexpr uint32_t kReadPiece = 512;
constexpr uint32_t kRegisterPiece = 1024 * 1024;
// The data of a write piece starts 8 bytes in, so that the 32-bit address word of a cwr piece
// stands in the 4 bytes just before it.
constexpr std::size_t kWriteBufferSize = kWritePiece + 8;
constexpr std::size_t kWriteDataOffset = 8;
constexpr uint32_t kControlTimeoutMs = 5000;

uint32_t parse_address(const char* text) {
  return static_cast<uint32_t>(parse_number(to_lower_copy(text).c_str(), nullptr, 0));
}

void put_le32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t dump_piece(uint32_t left) {
  if (left >= 65536) return 65536;
  if (left >= 4096) return 4096;
  if (left >= 512) return 512;
  return left;
}

// read and dump: a0 size, a1 address (already in the block), [a2 file].
int read_memory(Invocation& call, bool dump) {
  UsbTransferBlock& block = call.block;
  const char* path = call.nargs >= 3 ? call.args[2] : nullptr;
  File file;
  if (path != nullptr) {
    // The user asked for a file: a console flood with success would hide the failure.
    file = open_file(path, "wb");
    if (!file) return fail(kSite + __LINE__, "can not create the %s file\n", path);
  }
  uint32_t left = parse_address(call.args[0]);
  ProgressMeter meter(left, "DUMP");
  std::vector<unsigned char> buffer(128 * 1024);
  while (left != 0) {
    const uint32_t piece = dump ? dump_piece(left) : (left < kReadPiece ? left : kReadPiece);
    uint32_t returned = 0;
    const int result = block_transfer(block, TsmUsbReadLargeMem, buffer.data(), piece, &returned);
    if (result != 0) return fail(kSite + __LINE__, "read device failed\n");
    // Nothing would loop for ever, more than the piece would overrun the buffer.
    if (returned == 0 || returned > piece)
      return fail(kSite + __LINE__, "read device returned %uB for %uB\n", static_cast<unsigned>(returned),
                  static_cast<unsigned>(piece));
    if (file) {
      const std::size_t written = std::fwrite(buffer.data(), 1, returned, file.get());
      if (written != returned)
        return fail(kSite + __LINE__, "Want to write %dB to path[%s], but only %dB\n", static_cast<int>(returned), path,
                    static_cast<int>(written));
      meter.update(returned);
    } else {
      dump_hex_words(buffer.data(), returned, block.address);
    }
    left -= returned;
    block.address += returned;
  }
  if (file && std::fclose(file.release()) != 0) return fail(kSite + __LINE__, "can not complete the %s file\n", path);
  return 0;
}

// write and cwr: a0 file, a1 address (already in the block), [a2 byte count], [a3 file offset].
int write_memory(Invocation& call, bool control) {
  UsbTransferBlock& block = call.block;
  const char* path = call.args[0];
  File file = open_file(path, "rb");
  uint64_t size = 0;
  if (!file || !platform::file_size(file.get(), size)) return fail(kSite + __LINE__, "ERR: can not open the %s file\n", path);
  uint64_t count = call.nargs >= 3 ? static_cast<uint32_t>(parse_number(call.args[2], nullptr, 0)) : 0;
  const uint64_t offset = call.nargs >= 4 ? static_cast<uint32_t>(parse_number(call.args[3], nullptr, 0)) : 0;
  // Bytes the file does not hold would go out as whatever the buffer held before: refused
  // before anything is sent.
  if (offset > size) return fail(kSite + __LINE__, "offset 0x%llx beyond the %s file of 0x%llxB\n",
                                 static_cast<unsigned long long>(offset), path, static_cast<unsigned long long>(size));
  if (count == 0) count = size - offset;
  if (count > size - offset)
    return fail(kSite + __LINE__, "want %lluB from offset 0x%llx, but the %s file holds 0x%llxB\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(offset), path,
                static_cast<unsigned long long>(size));
  if (!platform::seek(file.get(), offset)) return fail(kSite + __LINE__, "can not seek in the %s file\n", path);

  std::vector<unsigned char> buffer(kWriteBufferSize);
  unsigned char* const data = buffer.data() + kWriteDataOffset;
  const uint32_t most = control ? kControlPiece : kWritePiece;
  uint64_t total = 0;
  while (total < count) {
    const uint32_t piece = count - total < most ? static_cast<uint32_t>(count - total) : most;
    if (std::fread(data, 1, piece, file.get()) != piece)
      return fail(kSite + __LINE__, "read of the %s file failed at 0x%llx\n", path,
                  static_cast<unsigned long long>(offset + total));
    if (control) put_le32(data - 4, block.address);
    const int result = control ? block_transfer(block, TsmUsbCtrlWr, data - 4, piece + 4)
                               : block_transfer(block, TsmUsbWriteLargeMem, data, piece);
    if (result != 0) {
      print("ERR: write data to device failed\n");
      return -(kSite + __LINE__);
    }
    block.address += piece;
    total += piece;
    print("..");
  }
  print("\nTransfer Complete! total size is %lld Bytes\n", static_cast<long long>(total));
  return 0;
}

int write_register(Invocation& call) {
  // The value is base 16 as it stands: "10" writes 16, "0x10" too.
  const auto value = static_cast<uint32_t>(parse_number(call.args[0], nullptr, 16));
  unsigned char bytes[4];
  put_le32(bytes, value);
  const int result = Tsm_Libusb_Ctrl_RdWr(call.block.handle, call.block.address, bytes, 4, 0, kControlTimeoutMs);
  if (result != 0) {
    log_error(kSite + __LINE__, "write register failed\n");
  } else {
    log_info("operate finished!\n");
  }
  return result;
}

int memory_command(Invocation& call) {
  const char* word = call.argv[1];
  if (call.nargs < 2)
    return fail(kSite + __LINE__, "cmd[%s] must at least %d parameters, but only %d\n", word, 2, call.nargs);
  call.block.address = parse_address(call.args[1]);
  if (std::strcmp(word, "wreg") == 0) return write_register(call);
  if (std::strcmp(word, "read") == 0) return read_memory(call, false);
  if (std::strcmp(word, "dump") == 0) return read_memory(call, true);
  if (std::strcmp(word, "write") == 0) return write_memory(call, false);
  if (std::strcmp(word, "cwr") == 0) return write_memory(call, true);
  return 0;  // boot and write2 reach here and transfer nothing
}

int read_registers(Invocation& call) {
  const char* path = call.nargs >= 3 ? call.args[2] : nullptr;
  uint32_t left = parse_address(call.args[0]);
  uint32_t address = parse_address(call.args[1]);
  File file;
  if (path != nullptr) {
    file = open_file(path, "wb");
    if (!file) return fail(kSite + __LINE__, "can not create the %s file\n", path);
  }
  log_info("Total tansfer size 0x%x\n", static_cast<unsigned>(left));
  std::vector<unsigned char> buffer(left < kRegisterPiece ? left : kRegisterPiece);
  int result = 0;
  while (left != 0) {
    const uint32_t piece = left < kRegisterPiece ? left : kRegisterPiece;
    result = Tsm_Libusb_Ctrl_RdWr(call.block.handle, address, buffer.data(), piece, 1, kControlTimeoutMs);
    if (result != 0) {
      log_info("ret=%d\n", result);
      break;
    }
    if (file) {
      const std::size_t written = std::fwrite(buffer.data(), 1, piece, file.get());
      if (written != piece)
        return fail(kSite + __LINE__, "Want to write %dB to path[%s], but only %dB\n", static_cast<int>(piece), path,
                    static_cast<int>(written));
    } else {
      dump_hex_words(buffer.data(), piece, address);
    }
    address += piece;
    left -= piece;
  }
  if (file && std::fclose(file.release()) != 0) return fail(kSite + __LINE__, "can not complete the %s file\n", path);
  return result;
}

int run_or_read_registers(Invocation& call) {
  const char* word = call.argv[1];
  const bool rreg = std::strcmp(word, "rreg") == 0;
  // rreg needs its address too: a missing one would be read from past the command line.
  if (call.nargs < (rreg ? 2 : 1))
    return fail(kSite + __LINE__, "argc(%d)<2, address for cmd[%s] not assigned\n", call.argc, word);
  if (rreg) return read_registers(call);
  UsbTransferBlock& block = call.block;
  block.address = parse_address(call.args[0]);
  log_info("Run at Addr %x\n", static_cast<unsigned>(block.address));
  // The driver takes the start address through the buffer, which points at the block's own field.
  const int result = block_transfer(block, TsmUsbRunBinCode, &block.address, sizeof block.address);
  if (result != 0) print("ERR: Run cmd failed\n");
  return result;
}

}  // namespace

int cmd_memory(Invocation& call) {
  const int result = memory_command(call);
  close_device(call.block);
  return result;
}

// main returns at once after run and rreg; the handle is closed here so that none is left open.
int cmd_run_rreg(Invocation& call) {
  const int result = run_or_read_registers(call);
  close_device(call.block);
  return result;
}

}  // namespace update
