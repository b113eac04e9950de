/*
 * Reads the boot-control record at its fixed offset, turns such a record into JSON and marks the
 * running slot as booted. Marking goes through a copy in memory: read, check the magic, change the
 * slot, recompute the checksum, write all 32 bytes back. A failure before the write leaves the
 * file untouched. The JSON conversion works on bytes handed to it and checks neither magic nor
 * checksum.
 */
#include "ota/AbMetadata.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/Log.h"

namespace velmora::quillwren::ota {
namespace {
using nlohmann::json;

constexpr uint8_t kMagic[4] = {0x00, 0x41, 0x42, 0x30};
// Offset of a slot's first byte, its priority. The tries, the success flag and a reserved byte
// follow, so A fills bytes 8 to 11 and B bytes 12 to 15.
constexpr size_t kSlotA = 8;
constexpr size_t kSlotB = 12;
constexpr size_t kCrcOffset = 28;

json byteArray(const std::array<uint8_t, kAbMetadataSize>& record, size_t from, size_t count) {
  json array = json::array();
  for (size_t i = from; i < from + count; ++i) array.push_back(record[i]);
  return array;
}

json slotJson(const std::array<uint8_t, kAbMetadataSize>& record, size_t slot) {
  return json{{"priority", record[slot]},
              {"tries_remaining", record[slot + 1]},
              {"successful_boot", record[slot + 2]},
              {"reserved", byteArray(record, slot + 3, 1)}};
}

void logLoadFailure(int error) { LOGE("Failed to load A/B metadata: %s", std::strerror(error)); }

// Reads the record; false with errno's text logged.
bool readRecord(const std::string& path, std::array<uint8_t, kAbMetadataSize>& record) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logLoadFailure(errno);
    return false;
  }
  // Bytes beyond the end of the file are not touched here, so the caller must pass a zeroed array.
  // A wholly missing record then fails the magic check.
  size_t got = 0;
  while (got < record.size()) {
    // pread takes an absolute offset, so a short read is continued exactly: after 20 bytes the
    // next call asks for 12 at 2068.
    const ssize_t n = ::pread(fd, record.data() + got, record.size() - got, static_cast<off_t>(kAbMetadataOffset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      logLoadFailure(error);
      return false;
    }
    if (n == 0) break;  // a short record reads as zeros
    got += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    logLoadFailure(errno);
    return false;
  }
  return true;
}

}  // namespace

json abMetadataToJson(std::span<const uint8_t> bytes) {
  std::array<uint8_t, kAbMetadataSize> record{};
  // A shorter input leaves zeros at the end, a longer one is cut at 32 bytes.
  std::copy_n(bytes.begin(), std::min(bytes.size(), record.size()), record.begin());
  // Each byte is widened before its shift, so that a high top byte does not run into the sign bit
  // of an int. Bytes 12 34 56 78 (hex) give 0x78563412.
  const uint32_t crcLittleEndian = uint32_t(record[28]) | uint32_t(record[29]) << 8 | uint32_t(record[30]) << 16 |
                                   uint32_t(record[31]) << 24;
  return json{{"magic", byteArray(record, 0, 4)},
              {"version_major", record[4]},
              {"version_minor", record[5]},
              {"reserved1", byteArray(record, 6, 2)},
              {"slots", json::array({slotJson(record, kSlotA), slotJson(record, kSlotB)})},
              {"reserved2", byteArray(record, 16, 12)},
              {"crc32", crcLittleEndian}};
}

uint32_t abMetadataCrc(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

bool markAbBootSuccessful(const std::string& metadataPath) {
  std::array<uint8_t, kAbMetadataSize> record{};
  if (!readRecord(metadataPath, record)) return false;
  if (std::memcmp(record.data(), kMagic, sizeof kMagic) != 0) {
    logLoadFailure(EILSEQ);
    return false;
  }
  // Only a strictly lower A selects B: priorities 14 and 15 give B, 15 and 15 give A.
  const size_t slot = record[kSlotA] < record[kSlotB] ? kSlotB : kSlotA;
  record[slot + 1] = kAbTriesAfterSuccessfulBoot;
  record[slot + 2] = 1;
  // Computed after the slot bytes have changed, because they lie within the 28 bytes it covers.
  const uint32_t crc = abMetadataCrc(std::span<const uint8_t>(record.data(), kCrcOffset));
  // The shifts run 24, 16, 8, 0, so the high byte comes first: 0x12345678 is stored as 12 34 56
  // 78.
  for (int i = 0; i < 4; ++i) record[kCrcOffset + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));

  int error = 0;
  const int fd = ::open(metadataPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    size_t written = 0;
    while (written < record.size()) {
      const ssize_t n = ::pwrite(fd, record.data() + written, record.size() - written,
                                 static_cast<off_t>(kAbMetadataOffset + written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so EIO is reported and the loop ends instead of
        // repeating.
        error = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<size_t>(n);
    }
    // A failed close counts too, but does not replace an earlier write error.
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error != 0) {
    LOGE("Failed to set write A/B metadata: %s", std::strerror(error));
    return false;
  }
  LOGI("Boot marked as successful!");
  return true;
}

}  // namespace velmora::quillwren::ota
