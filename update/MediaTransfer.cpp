// Whole images into the device's storage or memory through its bootloader, and back to the PC.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 3000;  // failure sites of this file: kSite + line
constexpr uint32_t kChunkSize = 64 * 1024;
// Lower bound for the progress interval, shared by download_media and ProgressMeter, so that small
// images do not print after nearly every 64 KiB chunk.
constexpr uint64_t kMinProgressStep = 4ull * 1024 * 1024;
constexpr std::size_t kSparseProbeSize = 8192;
constexpr std::size_t kSparseHeaderSize = 28;
constexpr std::size_t kVerifyFileLimit = 4096;

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 3A FF 26 ED
// gives 0xED26FF3A. Each byte is widened to unsigned before its shift, because shifting a promoted
// int by 24 could reach the sign bit.
uint32_t read_le32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

unsigned read_le16(const unsigned char* at) { return static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8; }

// Builds the command line that announces a transfer, for example "download store boot normal
// 0x100000" for 1 MiB. The length is not limited here; callers compare it with
// TSM_TEXT_MAX_LENGTH.
std::string format_download(const char* verb, const char* media, const char* partition, const char* format,
                            uint64_t size) {
  char text[64];
  std::snprintf(text, sizeof text, " 0x%llX", static_cast<unsigned long long>(size));
  return std::string(verb) + " " + media + " " + partition + " " + format + text;
}

// "verify " and the verify file's text (a SHA-1 digest); the line end a tool like sha1sum
// leaves behind is not part of the digest. Empty when the file cannot be read.
bool read_verify_command(const char* path, std::string& command) {
  File file = open_file(path, "rb");
  if (!file) return false;
  // The read is bounded, so a huge file named by mistake is not pulled into memory. What remains
  // after trimming still has to pass the length check in download_steps.
  std::vector<char> contents(kVerifyFileLimit + 1);
  const std::size_t length = std::fread(contents.data(), 1, contents.size(), file.get());
  std::string text(contents.data(), length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  command = "verify " + text;
  return true;
}

// Runs the bootloader dialogue in a fixed order: the download command, a status reply that must
// report success, the image chunks, "download get_status", then the optional verify command. The
// first failing step ends it with a negative site code. The handle is left open here;
// download_partition closes it.
int download_steps(char** args, int count, UsbTransferBlock& block) {
  const char* image = args[0];
  const char* media = args[1];
  const char* partition = args[2];
  const char* format = args[3];
  const char* verify_path = count >= 5 ? args[4] : nullptr;

  uint64_t size = 0;
  {
    // This handle only serves to measure the image for the command text. It closes with the inner
    // scope, and download_media opens the file again by path.
    File file = open_file(image, "rb");
    if (!file || !platform::file_size(file.get(), size)) {
      log_text("Open file %s failed\n", image);
      return -(kSite + __LINE__);
    }
  }
  log_text("file size is 0x%llx\n", static_cast<unsigned long long>(size));
  if (size == 0) {
    log_text("file size 0!!\n");
    return -(kSite + __LINE__);
  }
  // Both texts are built and checked before the device hears anything: a text that does not fit
  // the 68-byte command, or a missing verify file, must not leave a half-written partition.
  const std::string download = format_download("download", media, partition, format, size);
  if (download.size() > TSM_TEXT_MAX_LENGTH) return send_text_command(block, TextChannel::Tpl, download, kSite + __LINE__);
  std::string verify;
  if (verify_path != nullptr) {
    if (!read_verify_command(verify_path, verify)) {
      log_text("Open file %s failed\n", verify_path);
      return -(kSite + __LINE__);
    }
    if (verify.size() > TSM_TEXT_MAX_LENGTH) return send_text_command(block, TextChannel::Bulk, verify, kSite + __LINE__);
  }

  if (send_text_command(block, TextChannel::Tpl, download, kSite + __LINE__) != 0) return -(kSite + __LINE__);

  // One byte more than the transfer may fill; it stays zero and ends the text for strncmp and the
  // log.
  char reply[TSM_REPLY_SIZE + 1] = {};
  const int status = block_transfer(block, TsmUsbReadStatus, reply, TSM_REPLY_SIZE);
  if (status != 0) {
    platform::sleep_ms(1000);
    log_text("Read status failed\n");
    return -(kSite + __LINE__);
  }
  // Only the first seven characters count, so a reply with more text after "success" is accepted
  // as well.
  if (std::strncmp(reply, "success", 7) != 0) return fail(kSite + __LINE__, "cmdret=[%s]\n", reply);

  if (download_media(block, image) != 0) {
    log_text("ERR:write data to media failed\n");
    return -(kSite + __LINE__);
  }
  if (send_text_command(block, TextChannel::Bulk, "download get_status", kSite + __LINE__) != 0)
    return fail(kSite + __LINE__, "TsmUsbBulkCmd failed!\n");
  if (verify_path != nullptr && send_text_command(block, TextChannel::Bulk, verify, kSite + __LINE__) != 0) {
    log_text("ERR: TsmUsbBulkCmd failed!\n");
    return -(kSite + __LINE__);
  }
  log_info("mwrite success\n");
  return 0;
}

}  // namespace

// Matches the fixed fields of the Android sparse image header: magic, major version 1, 28-byte
// file header and 12-byte chunk header. The count is tested first, so a shorter buffer is rejected
// before any field is read.
bool is_sparse_header(const unsigned char* bytes, std::size_t count) {
  return count >= kSparseHeaderSize && read_le32(bytes) == 0xED26FF3Au && read_le16(bytes + 4) == 1 &&
         read_le16(bytes + 8) == 28 && read_le16(bytes + 10) == 12;
}

// Returns 1 for a sparse image and 0 for anything else, including a file that cannot be opened.
// cmd_partition then picks "normal", and the open in download_steps reports the failure to its
// caller.
int check_sparse_file(const char* path) {
  File file = open_file(path, "rb");
  if (!file) {
    log_error(kSite + __LINE__, "Fail to open file in mode rb\n");
    return 0;
  }
  std::vector<unsigned char> head(kSparseProbeSize);
  const std::size_t count = std::fread(head.data(), 1, head.size(), file.get());
  if (!is_sparse_header(head.data(), count)) return 0;
  log_info("sparse format detected\n");
  return 1;
}

// Wraps download_steps so that the device is closed after success and after every early return
// alike. Callers must not use the block's handle afterwards.
int download_partition(char** args, int count, UsbTransferBlock& block) {
  const int result = download_steps(args, count, block);
  close_device(block);
  return result;
}

// Sends the file in 64 KiB chunks and returns 0 only when every byte measured at the start has
// gone out. An empty file sends nothing and counts as success, so download_steps refuses that case
// itself.
int download_media(UsbTransferBlock& block, const char* path) {
  File file = open_file(path, "rb");
  uint64_t size = 0;
  if (!file || !platform::file_size(file.get(), size)) {
    log_text("Open file %s failed\n", path);
    return -1;
  }
  // One percent of the image, but at least 4 MiB: a 100 MiB image reports every 4 MiB, a 1 GiB
  // image about every 10.2 MiB.
  const uint64_t step = size / 100 > kMinProgressStep ? size / 100 : kMinProgressStep;
  const uint32_t start = platform::now_ms();
  std::vector<unsigned char> chunk(kChunkSize);
  uint64_t sent = 0;
  uint64_t mark = 0;
  uint32_t index = 0;
  while (sent < size) {
    // The last chunk carries just the remainder. 150000 bytes go out as 65536, 65536 and 18928.
    const uint32_t length = size - sent < kChunkSize ? static_cast<uint32_t>(size - sent) : kChunkSize;
    // A short read (the file shrank, a read error) stops the transfer: sending the chunk at its
    // planned length would write stale bytes to the device.
    if (std::fread(chunk.data(), 1, length, file.get()) != length) {
      log_text("read of %s failed at 0x%llx\n", path, static_cast<unsigned long long>(sent));
      break;
    }
    // The address field carries the chunk's index here, not a byte offset: 0, 1, 2 for a
    // three-chunk image.
    block.address = index;
    const int result = block_transfer(block, TsmWriteMedia, chunk.data(), length);
    if (result != 0) {
      log_text("TsmWriteMedia failed\n");
      break;
    }
    sent += length;
    ++index;
    if (index == 1) print("Downloading....\n");
    if (sent - mark >= step) {
      const uint64_t percent = sent * 100 / size;
      print("[%3d%%/%5uMB]\r", static_cast<int>(percent), static_cast<unsigned>(sent >> 20));
      // The mark is set back to the start of the percent just shown, not to the bytes sent, so
      // chunk rounding does not add up. With 1 GiB the first report comes at 10747904 bytes, and
      // the mark becomes 10737418.
      mark = size / 100 * percent;
    }
  }
  // Unsigned subtraction keeps the elapsed time right even if the millisecond counter wraps once
  // during the transfer.
  log_info("Cost time %dSec            \n", static_cast<int>((platform::now_ms() - start) / 1000));
  log_info("Transfer size 0x%llxB(%lluMB)\n", static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(sent >> 20));
  return sent == size ? 0 : -1;
}

// Reads size bytes into the file, or prints them as hex words when path is null. The upload
// command must have been sent before, as cmd_mread does. After a failure the bytes already written
// stay in the file.
int upload_media(UsbTransferBlock& block, const char* path, uint64_t size) {
  ProgressMeter meter(size, "Uploading");
  File file;
  if (path != nullptr) {
    file = open_file(path, "wb");
    if (!file) {
      log_text("Open file %s failed\n", path);
      return -1;
    }
  }
  std::vector<unsigned char> chunk(kChunkSize);
  uint64_t received = 0;
  while (received < size) {
    const uint32_t wanted = size - received < kChunkSize ? static_cast<uint32_t>(size - received) : kChunkSize;
    uint32_t returned = 0;
    const int result = block_transfer(block, TsmReadMedia, chunk.data(), wanted, &returned);
    if (result != 0) {
      log_text("TsmReadMedia failed\n");
      break;
    }
    // Nothing, or more than asked for, would loop forever or overrun the chunk.
    if (returned == 0 || returned > wanted) {
      log_text("TsmReadMedia returned %u bytes for %u\n", static_cast<unsigned>(returned), static_cast<unsigned>(wanted));
      break;
    }
    if (file) {
      if (std::fwrite(chunk.data(), 1, returned, file.get()) != returned) {
        log_text("write of %s failed\n", path);
        break;
      }
      meter.update(returned);
    } else {
      dump_hex_words(chunk.data(), returned, received);
    }
    // The device may return less than was asked for. Progress follows the actual count, and the
    // next request covers what is still missing.
    received += returned;
  }
  // Buffered data may only reach the disk on closing, so a failed fclose fails the upload.
  // release() gives up ownership first, which prevents a second close by the File object.
  if (file && std::fclose(file.release()) != 0) return -1;
  return received == size ? 0 : -1;
}

// Totals below 100 are raised to 100 so that bytes_per_percent_ is at least 1 and can be divided
// by. The initializers build on each other, so the class must declare total_, bytes_per_percent_,
// step_ and percent_per_step_ in this order. For 100 MiB they give 1 MiB per percent, a 4 MiB step
// and 4 percent per step.
ProgressMeter::ProgressMeter(uint64_t total, const char* label)
    : total_(total < 100 ? 100 : total),
      bytes_per_percent_(total_ / 100),
      step_(bytes_per_percent_ > kMinProgressStep ? bytes_per_percent_ : kMinProgressStep),
      percent_per_step_(step_ / bytes_per_percent_) {
  std::snprintf(label_, sizeof label_, "%s", label);
}

void ProgressMeter::update(uint64_t bytes) {
  accumulated_ += bytes;
  // The clock starts with the first reported bytes, not at construction, so the time spent
  // fetching that first piece is not counted.
  if (accumulated_ == bytes && percent_shown_ == 0) start_ms_ = platform::now_ms();
  if (accumulated_ < step_) return;
  percent_shown_ += accumulated_ / bytes_per_percent_;
  // Bytes short of a whole percent are carried into the next report instead of being lost.
  accumulated_ %= bytes_per_percent_;
  print("%s %%%d\r", label_, static_cast<int>(percent_shown_));
  if (percent_shown_ + percent_per_step_ >= 100) {
    print("\b\b\b\b\b\b\b\b\b\r");
    print("[%s]OK:<%lli>MB in <%u>Sec\n", label_, static_cast<long long>(total_ >> 20),
          static_cast<unsigned>((platform::now_ms() - start_ms_) / 1000));
  }
}

int cmd_mwrite(Invocation& call) {
  if (call.nargs < 4) {
    print_usage();
    return -(kSite + __LINE__);
  }
  return download_partition(call.args, call.nargs >= 5 ? 5 : 4, call.block);
}

// Takes partition, image, optional format and optional verify file, and reorders them into the
// image-first layout of download_steps with "store" as the medium. The image is probed for the
// sparse format only when no format is given.
int cmd_partition(Invocation& call) {
  if (call.nargs < 2) {
    print_usage();
    return -(kSite + __LINE__);
  }
  const char* format = call.nargs >= 3 ? call.args[2] : (check_sparse_file(call.args[1]) == 1 ? "sparse" : "normal");
  // A writable array, because the argument vector holds char* and a string literal does not
  // convert to that.
  char store[] = "store";
  char* vector[5] = {call.args[1], store, call.args[0], const_cast<char*>(format), call.nargs >= 4 ? call.args[3] : nullptr};
  return download_partition(vector, call.nargs >= 4 ? 5 : 4, call.block);
}

// Sends a file as bare media chunks, without the text commands and status check that
// download_steps puts around them. With four words the third selects the device; otherwise number
// stays 0.
int cmd_down(Invocation& call) {
  int number = 0;
  if (call.argc == 4) {
    if (!take_device_word(call.argv[2], 9, number)) return -(kSite + __LINE__);
  } else if (call.argc != 3) {
    print_usage();
    return -(kSite + __LINE__);
  }
  // The dispatcher may hold a handle of its own selection: one handle at a time.
  close_device(call.block);
  int status = -1;
  if (open_device(&call.block.handle, false, number, &status, nullptr) != 0) {
    print("can not find device\n");
    return -(kSite + __LINE__);
  }
  if (call.block.handle == nullptr) {
    print("ERR: can not open dev%d device, maybe it not exist!\n", number);
    return -(kSite + __LINE__);
  }
  if (download_media(call.block, call.argv[call.argc - 1]) != 0) {
    log_text("ERR:write data to media failed\n");
    return -(kSite + __LINE__);
  }
  return 0;
}

int cmd_mread(Invocation& call) {
  if (call.nargs < 4) {
    print_usage();
    return -(kSite + __LINE__);
  }
  const char* media = call.args[0];
  const char* partition = call.args[1];
  const char* format = call.args[2];
  // The lower-case copy is a temporary that lives until the end of this statement, long enough for
  // the parse.
  const uint64_t size = parse_number(to_lower_copy(call.args[3]).c_str(), nullptr, 0);
  const char* path = call.nargs >= 5 ? call.args[4] : nullptr;
  if (std::strcmp(format, "normal") != 0 || size == 0) {
    log_text("Err args in mread: check filetype and readSize\n");
    return -(kSite + __LINE__);
  }
  const std::string upload = format_download("upload", media, partition, format, size);
  // The device has to learn medium, partition and size before upload_media asks for the first
  // chunk.
  const int sent = send_text_command(call.block, TextChannel::Bulk, upload, kSite + __LINE__);
  if (sent != 0) {
    if (upload.size() <= TSM_TEXT_MAX_LENGTH) log_text("ERR: TsmUsbBulkCmd failed!\n");
    return -(kSite + __LINE__);
  }
  if (upload_media(call.block, path, size) != 0) {
    log_text("ERR: ReadMediaFile failed!\n");
    return -(kSite + __LINE__);
  }
  return 0;
}

}  // namespace update
