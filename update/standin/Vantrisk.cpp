// Stand-in of the maker's ROM and bootloader driver: text commands, replies and media transfers
// against the simulated device's files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "update/standin/SimDevice.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sim = update::sim;

namespace {

// The transfer the last download or upload command announced.
struct Transfer {
  std::string file;  // under received/ or media/
  long long announced = 0;
  long long done = 0;
  uint32_t next_index = 0;
  bool uploading = false;
};
Transfer g_transfer;

bool valid_block(const UsbTransferBlock* block, sim::Trace& trace) {
  if (block == nullptr || sim::device_of(block->handle).empty()) {
    trace.text("error", "bad handle");
    return false;
  }
  return true;
}

// A command must come in the 68-byte form: NUL inside bytes 0-65, byte 66 set to 1.
bool text_of(const UsbTransferBlock* block, std::string& text, sim::Trace& trace) {
  const auto* bytes = static_cast<const char*>(block->buffer);
  if (block->length != TSM_TEXT_COMMAND_SIZE || bytes == nullptr || bytes[TSM_TEXT_FLAG_BYTE] != 1 ||
      std::memchr(bytes, 0, TSM_TEXT_MAX_LENGTH + 1) == nullptr) {
    trace.text("error", "malformed command");
    return false;
  }
  text = bytes;
  trace.text("text", text);
  return true;
}

void start_transfer(const std::string& text) {
  std::istringstream words(text);
  std::string verb, media, partition, format, size;
  words >> verb >> media >> partition >> format >> size;
  if (verb != "download" && verb != "upload") return;
  if (verb == "download" && media == "get_status") return;
  g_transfer = Transfer{};
  g_transfer.uploading = verb == "upload";
  g_transfer.announced = std::strtoll(size.c_str(), nullptr, 0);
  const std::string name = sim::file_name_of(media) + "-" + sim::file_name_of(partition);
  if (g_transfer.uploading) {
    g_transfer.file = sim::path_of("media/" + name);
  } else {
    sim::make_dir(sim::path_of("received"));
    g_transfer.file = sim::path_of("received/" + name);
    if (std::FILE* file = std::fopen(g_transfer.file.c_str(), "wb")) std::fclose(file);
  }
}

// Test hook: "shrink" lines "<file> <chunk index> <size>" cut a file of the device directory to
// the size once that chunk has arrived, as a file that shrinks under the tool would.
void shrink_files(uint32_t index) {
  std::FILE* list = std::fopen(sim::path_of("shrink").c_str(), "rb");
  if (list == nullptr) return;
  char name[256];
  unsigned long at = 0;
  long long size = 0;
  while (std::fscanf(list, "%255s %lu %lld", name, &at, &size) == 3) {
    if (at != index) continue;
    const std::string path = sim::path_of(sim::file_name_of(name));
#ifdef _WIN32
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER end;
    end.QuadPart = size;
    SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
#else
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) continue;
#endif
  }
  std::fclose(list);
}

int text_command(UsbTransferBlock* block, const char* call) {
  sim::Trace trace("Vantrisk", call);
  std::string text;
  if (!valid_block(block, trace) || !text_of(block, text, trace)) return trace.result(-1);
  if (sim::should_fail(call)) return trace.result(-1);
  start_transfer(text);
  return trace.result(0);
}

int block_call(UsbTransferBlock* block, const char* call) {
  sim::Trace trace("Vantrisk", call);
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length).number("address", block->address);
  return trace.result(sim::should_fail(call) ? -1 : 0);
}

}  // namespace

extern "C" {

int TSM_CALL TsmUsbTplCmd(UsbTransferBlock* block) { return text_command(block, "TsmUsbTplCmd"); }

int TSM_CALL TsmUsbBulkCmd(UsbTransferBlock* block) { return text_command(block, "TsmUsbBulkCmd"); }

int TSM_CALL TsmUsbReadStatus(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbReadStatus");
  if (!valid_block(block, trace) || block->length < TSM_REPLY_SIZE) return trace.result(-1);
  if (sim::should_fail("TsmUsbReadStatus")) return trace.result(-1);
  const std::string reply = sim::next_reply();
  std::snprintf(static_cast<char*>(block->buffer), TSM_REPLY_SIZE, "%s", reply.c_str());
  if (block->returned_length != nullptr) *block->returned_length = static_cast<uint32_t>(reply.size());
  return trace.text("reply", reply).result(0);
}

int TSM_CALL TsmWriteMedia(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmWriteMedia");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("index", block->address).number("length", block->length);
  if (block->length > 65536) return trace.text("error", "chunk too long").result(-1);
  if (sim::should_fail("TsmWriteMedia")) return trace.result(-1);
  if (g_transfer.file.empty() || g_transfer.uploading) {
    // down: raw bytes without a download command
    sim::make_dir(sim::path_of("received"));
    g_transfer = Transfer{};
    g_transfer.file = sim::path_of("received/raw");
    if (std::FILE* file = std::fopen(g_transfer.file.c_str(), "wb")) std::fclose(file);
  }
  if (block->address != g_transfer.next_index) trace.text("error", "chunk out of order");
  std::FILE* file = std::fopen(g_transfer.file.c_str(), "ab");
  if (file == nullptr) return trace.text("error", "cannot store").result(-1);
  const std::size_t written = std::fwrite(block->buffer, 1, block->length, file);
  std::fclose(file);
  if (written != block->length) return trace.text("error", "cannot store").result(-1);
  g_transfer.next_index = block->address + 1;
  shrink_files(block->address);
  g_transfer.done += block->length;
  if (block->returned_length != nullptr) *block->returned_length = block->length;
  return trace.result(0);
}

int TSM_CALL TsmReadMedia(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmReadMedia");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length);
  if (!g_transfer.uploading || sim::should_fail("TsmReadMedia")) return trace.result(-1);
  std::FILE* file = std::fopen(g_transfer.file.c_str(), "rb");
  if (file == nullptr) return trace.text("error", "no such partition").result(-1);
  std::size_t got = 0;
  if (std::fseek(file, static_cast<long>(g_transfer.done), SEEK_SET) == 0) got = std::fread(block->buffer, 1, block->length, file);
  std::fclose(file);
  g_transfer.done += static_cast<long long>(got);
  if (block->returned_length != nullptr) *block->returned_length = static_cast<uint32_t>(got);
  return trace.number("returned", static_cast<long long>(got)).result(got > 0 ? 0 : -1);
}

int TSM_CALL TsmUsbIdentifyHost(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbIdentifyHost");
  if (!valid_block(block, trace)) return trace.result(-1);
  std::memset(block->buffer, 0, block->length);
  const unsigned char identity[] = {0, 0, 0, 16};
  std::memcpy(block->buffer, identity, block->length < sizeof identity ? block->length : sizeof identity);
  if (block->returned_length != nullptr) *block->returned_length = block->length;
  return trace.number("length", block->length).result(sim::should_fail("TsmUsbIdentifyHost") ? -1 : 0);
}

int TSM_CALL TsmUsbWriteLargeMem(UsbTransferBlock* block) { return block_call(block, "TsmUsbWriteLargeMem"); }

int TSM_CALL TsmUsbReadLargeMem(UsbTransferBlock* block) {
  if (block != nullptr && block->buffer != nullptr) std::memset(block->buffer, 0, block->length);
  if (block != nullptr && block->returned_length != nullptr) *block->returned_length = block->length;
  return block_call(block, "TsmUsbReadLargeMem");
}

int TSM_CALL TsmUsbCtrlWr(UsbTransferBlock* block) { return block_call(block, "TsmUsbCtrlWr"); }

int TSM_CALL TsmUsbRunBinCode(UsbTransferBlock* block) { return block_call(block, "TsmUsbRunBinCode"); }

int TSM_CALL TsmResetDev(UsbTransferBlock* block) { return block_call(block, "TsmResetDev"); }

int TSM_CALL TsmUsbburn(TsmHandle handle, const char* path, uint32_t load_address, const char* media,
                        uint32_t marker, int reserved0, int block_size, int reserved1) {
  sim::Trace trace("Vantrisk", "TsmUsbburn");
  trace.text("path", path).number("load", load_address).text("media", media).number("block", block_size);
  if (sim::device_of(handle).empty()) return trace.text("error", "bad handle").result(-1);
  return trace.result(sim::should_fail("TsmUsbburn") ? -1 : 0);
}

}  // extern "C"
