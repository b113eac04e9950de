// Stand-in of the maker's ROM and bootloader driver: text commands, replies and media transfers
// against the simulated device's files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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
  // For an upload this is also the file offset at which the next TsmReadMedia starts.
  long long done = 0;
  // The chunk index expected next; TsmWriteMedia receives the index in the block's address field.
  uint32_t next_index = 0;
  bool uploading = false;
};
// Shared by the command and media calls: start_transfer fills it and the media calls advance it.
// An empty file name means that no transfer has been announced yet.
Transfer g_transfer;

// Tests the block for null before reading its handle. It only adds the error field; the caller
// must still finish the trace line with result.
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
  // The order matters: length and null pointer are checked before any byte is read, and the search
  // for a NUL ensures that the string copy below ends inside the buffer.
  if (block->length != TSM_TEXT_COMMAND_SIZE || bytes == nullptr || bytes[TSM_TEXT_FLAG_BYTE] != 1 ||
      std::memchr(bytes, 0, TSM_TEXT_MAX_LENGTH + 1) == nullptr) {
    trace.text("error", "malformed command");
    return false;
  }
  text = bytes;
  trace.text("text", text);
  return true;
}

// Splits the command at white space. "download store system normal 0x100" empties
// received/store-system and announces 256 bytes, since base 0 accepts hex as well as decimal. An
// upload only notes which file under media/ to read.
void start_transfer(const std::string& text) {
  std::istringstream words(text);
  std::string verb, media, partition, format, size;
  words >> verb >> media >> partition >> format >> size;
  // Other commands may come between chunks, so they leave the current transfer as it is.
  if (verb != "download" && verb != "upload") return;
  // A status request starts with the same verb; treating it as a download would reset the transfer
  // and its counts.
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
    // Empties what an earlier download left, because TsmWriteMedia only appends.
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
  // Stops at the first entry that does not have all three fields. The width of 255 leaves room for
  // the NUL in name.
  while (std::fscanf(list, "%255s %lu %lld", name, &at, &size) == 3) {
    if (at != index) continue;
    const std::string path = sim::path_of(sim::file_name_of(name));
#ifdef _WIN32
    // Sharing read, write and delete lets the file be opened here while the tool still holds it,
    // provided the tool's own open permits writing.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER end;
    end.QuadPart = size;
    // SetEndOfFile cuts at the current position, so the pointer has to be moved first.
    SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
#else
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) continue;
#endif
  }
  std::fclose(list);
}

// The bootloader's own answer to the last command, given when no reply is scripted.
std::string g_answer;

// The e-fuse commands of the burning mode; the serial number is write-once, as in the fuses.
void efuse_command(const std::string& device, const std::string& text) {
  // Each device keeps its serial number in its own file, so the number lasts across runs. Whether
  // that file has contents decides between "written" and "not written". An unknown efuse command
  // sets no answer, and the next status then falls back to "success".
  const std::string store = sim::path_of("usid/" + sim::file_name_of(device));
  const std::string written = sim::read_file(store);
  constexpr char kWriteUsid[] = "efuse write usid ";
  if (text == "efuse write version") {
    g_answer = "success:(version)";
  } else if (text == "efuse read usid") {
    g_answer = written.empty() ? "failed:(usid not written)" : "success:(" + written + ")";
  } else if (text.compare(0, sizeof kWriteUsid - 1, kWriteUsid) == 0) {
    const std::string serial = text.substr(sizeof kWriteUsid - 1);
    // Writing the same number again succeeds. With "A1" stored, "A1" gives success:(A1), while
    // "B2" is refused and leaves the file unchanged.
    if (!written.empty() && written != serial) {
      g_answer = "failed:(usid already written)";
      return;
    }
    sim::make_dir(sim::path_of("usid"));
    g_answer = sim::write_file(store, serial) ? "success:(" + serial + ")" : "failed:(efuse)";
  }
}

// Returns 0 once the command is accepted; what came of it is fetched later through
// TsmUsbReadStatus. The form and the scripted failure are checked first, so a rejected command
// neither starts a transfer nor touches the serial number.
int text_command(UsbTransferBlock* block, const char* call) {
  sim::Trace trace("Vantrisk", call);
  std::string text;
  if (!valid_block(block, trace) || !text_of(block, text, trace)) return trace.result(-1);
  trace.number("flag", static_cast<const char*>(block->buffer)[TSM_TEXT_FLAG_BYTE]);
  if (sim::should_fail(call)) return trace.result(-1);
  // Drops an answer nobody fetched, which would otherwise be read as the reply to this command.
  g_answer.clear();
  start_transfer(text);
  if (text.compare(0, 6, "efuse ") == 0) efuse_command(sim::device_of(block->handle), text);
  return trace.result(0);
}

// Builds the value byte by byte, so neither the alignment of the buffer nor the byte order of the
// host matters: 00 00 20 04 gives 0x04200000.
uint32_t read_le32(const void* bytes) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// For calls that are only traced: beyond the handle check and the scripted failure nothing
// happens, and the transfer and the stored files stay as they were.
int block_call(UsbTransferBlock* block, const char* call) {
  sim::Trace trace("Vantrisk", call);
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length).number("address", block->address);
  return trace.result(sim::should_fail(call) ? -1 : 0);
}

}  // namespace

extern "C" {

// Both command calls take the same path and differ in the traced name and in the name that the
// fail file uses.
int TSM_CALL TsmUsbTplCmd(UsbTransferBlock* block) { return text_command(block, "TsmUsbTplCmd"); }

int TSM_CALL TsmUsbBulkCmd(UsbTransferBlock* block) { return text_command(block, "TsmUsbBulkCmd"); }

int TSM_CALL TsmUsbReadStatus(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbReadStatus");
  // A smaller buffer is refused because the reply below may fill TSM_REPLY_SIZE bytes.
  if (!valid_block(block, trace) || block->length < TSM_REPLY_SIZE) return trace.result(-1);
  if (sim::should_fail("TsmUsbReadStatus")) return trace.result(-1);
  // A scripted reply comes first, then the answer of the last command, then "success".
  const std::string reply = sim::next_reply(g_answer.empty() ? "success" : g_answer);
  // The answer is given once, and it is dropped even when a scripted reply took its place. A
  // second status request without a script reads "success".
  g_answer.clear();
  std::snprintf(static_cast<char*>(block->buffer), TSM_REPLY_SIZE, "%s", reply.c_str());
  if (block->returned_length != nullptr) *block->returned_length = static_cast<uint32_t>(reply.size());
  return trace.text("reply", reply).result(0);
}

// Appends one chunk to the file of the current download. The position in the file follows from the
// order of arrival and not from the index, which serves for checking and for shrink_files.
int TSM_CALL TsmWriteMedia(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmWriteMedia");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("index", block->address).number("length", block->length);
  // A chunk of exactly 65536 bytes is still accepted.
  if (block->length > 65536) return trace.text("error", "chunk too long").result(-1);
  if (sim::should_fail("TsmWriteMedia")) return trace.result(-1);
  // Also taken after an upload command, so that received bytes never go into the media file. The
  // new record makes further chunks continue in the same raw file.
  if (g_transfer.file.empty() || g_transfer.uploading) {
    // down: raw bytes without a download command
    sim::make_dir(sim::path_of("received"));
    g_transfer = Transfer{};
    g_transfer.file = sim::path_of("received/raw");
    if (std::FILE* file = std::fopen(g_transfer.file.c_str(), "wb")) std::fclose(file);
  }
  // A wrong index is noted but the chunk is still stored. Counting resumes from the index that
  // came, so 0, 1, 3, 4 marks only chunk 3.
  if (block->address != g_transfer.next_index) trace.text("error", "chunk out of order");
  std::FILE* file = std::fopen(g_transfer.file.c_str(), "ab");
  if (file == nullptr) return trace.text("error", "cannot store").result(-1);
  const std::size_t written = std::fwrite(block->buffer, 1, block->length, file);
  std::fclose(file);
  if (written != block->length) return trace.text("error", "cannot store").result(-1);
  g_transfer.next_index = block->address + 1;
  // Runs after the chunk is stored, so the cut shows from the next chunk on.
  shrink_files(block->address);
  g_transfer.done += block->length;
  if (block->returned_length != nullptr) *block->returned_length = block->length;
  return trace.result(0);
}

// Each call continues where the last one stopped. A 100-byte file read in blocks of 64 gives 64
// bytes, then 36, and then -1 with a returned length of 0.
int TSM_CALL TsmReadMedia(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmReadMedia");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length);
  // Reading needs an upload command first; a download or no transfer at all gives -1.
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
  trace.number("length", block->length);
  if (sim::should_fail("TsmUsbIdentifyHost")) return trace.result(-1);
  const std::vector<unsigned char> identity = sim::identity_of(sim::device_of(block->handle));
  // Copies no more than both sides hold. The default four-byte block in an eight-byte buffer
  // reports 4, and the other four bytes are zero.
  const std::size_t count = identity.size() < block->length ? identity.size() : block->length;
  std::memset(block->buffer, 0, block->length);
  std::memcpy(block->buffer, identity.data(), count);
  if (block->returned_length != nullptr) *block->returned_length = static_cast<uint32_t>(count);
  return trace.number("returned", static_cast<long long>(count)).result(0);
}

int TSM_CALL TsmUsbWriteLargeMem(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbWriteLargeMem");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length).number("address", block->address);
  if (block->length > 65536) return trace.text("error", "piece too long").result(-1);
  if (sim::should_fail("TsmUsbWriteLargeMem")) return trace.result(-1);
  // Unlike media chunks, a piece goes to the address it names, so pieces may come in any order and
  // overwrite each other.
  return trace.result(sim::memory_write(block->address, block->buffer, block->length) ? 0 : -1);
}

int TSM_CALL TsmUsbReadLargeMem(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbReadLargeMem");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length).number("address", block->address);
  if (sim::should_fail("TsmUsbReadLargeMem")) return trace.result(-1);
  sim::memory_read(block->address, block->buffer, block->length);
  // Only the reported length changes; the buffer has already been filled in full. This lets a test
  // simulate a short read.
  const long long returned = sim::returned_override("TsmUsbReadLargeMem", block->length);
  if (block->returned_length != nullptr) *block->returned_length = static_cast<uint32_t>(returned);
  return trace.number("returned", returned).result(0);
}

// A piece behind its 32-bit address word, which must name the block's address.
int TSM_CALL TsmUsbCtrlWr(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbCtrlWr");
  if (!valid_block(block, trace)) return trace.result(-1);
  trace.number("length", block->length).number("address", block->address);
  // Four bytes of address word and at most 64 of data. A length of 4 passes and carries no data.
  if (block->length < 4 || block->length > 68) return trace.text("error", "bad piece length").result(-1);
  const uint32_t word = read_le32(block->buffer);
  trace.number("word", word);
  if (word != block->address) return trace.text("error", "address word differs").result(-1);
  if (sim::should_fail("TsmUsbCtrlWr")) return trace.result(-1);
  // The address word is not part of the data: a length of 68 for address 0x1000 stores 64 bytes
  // from 0x1000 on.
  const auto* data = static_cast<const unsigned char*>(block->buffer) + 4;
  return trace.result(sim::memory_write(block->address, data, block->length - 4) ? 0 : -1);
}

// The driver reads the start address through the buffer, which must be the block's own field.
int TSM_CALL TsmUsbRunBinCode(UsbTransferBlock* block) {
  sim::Trace trace("Vantrisk", "TsmUsbRunBinCode");
  if (!valid_block(block, trace)) return trace.result(-1);
  // Compares the pointers and not the values, so a copy of the address held elsewhere is traced as
  // 0. The result of the call does not depend on it.
  trace.number("buffer_is_address", block->buffer == &block->address ? 1 : 0)
      .number("start", block->buffer != nullptr ? read_le32(block->buffer) : -1);
  return trace.result(sim::should_fail("TsmUsbRunBinCode") ? -1 : 0);
}

int TSM_CALL TsmResetDev(UsbTransferBlock* block) { return block_call(block, "TsmResetDev"); }

// Takes the handle directly and not a block, so it checks it itself. The file at path is not
// opened: the arguments are traced, and only the handle and the fail script decide the result.
int TSM_CALL TsmUsbburn(TsmHandle handle, const char* path, uint32_t load_address, const char* media,
                        uint32_t marker, int reserved0, int block_size, int reserved1) {
  sim::Trace trace("Vantrisk", "TsmUsbburn");
  trace.text("path", path).number("load", load_address).text("media", media).number("block", block_size);
  if (sim::device_of(handle).empty()) return trace.text("error", "bad handle").result(-1);
  return trace.result(sim::should_fail("TsmUsbburn") ? -1 : 0);
}

}  // extern "C"
