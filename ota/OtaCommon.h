#pragma once
// What the update components share: the download failure codes, the removal of a package
// file and the stream that puts package bytes on disk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::quillwren::ota {

enum class OtaDownloadError : int32_t {
  NoError = 0,
  UnknownError = 1,
  TransferError = 2,
  FilesystemError = 3,
  SizeMismatchError = 4,
};
// The printed name; a value outside the table prints as "UnknownError".
const char* toString(OtaDownloadError error);

namespace OtaCommon {
// Removes the path and everything below it; a missing path counts as removed. Logs and
// returns false on failure (the system's text in error when given).
bool removePackageFile(const std::string& path, std::string* error = nullptr);

// True when the text may become part of a package file name: not empty, not "." or "..",
// and free of '/', NUL and control characters. Version and hash come from the phone.
bool isSafeNamePart(std::string_view text);
}  // namespace OtaCommon

// Appends to a file and forces what was written to disk: the destructor (and close) first
// flushes, then fsyncs the descriptor while the file is open, and only then closes it. The
// bytes go straight to the descriptor, so flush has nothing left to do. A link at the path
// is never followed.
class SyncOutputFileStream {
 public:
  explicit SyncOutputFileStream(const std::string& path);
  ~SyncOutputFileStream();
  SyncOutputFileStream(const SyncOutputFileStream&) = delete;
  SyncOutputFileStream& operator=(const SyncOutputFileStream&) = delete;

  bool isOpen() const { return m_fd >= 0; }
  // False once the file could not be opened or a write or the sync failed.
  bool good() const { return m_good; }
  SyncOutputFileStream& write(const uint8_t* bytes, size_t count);
  SyncOutputFileStream& flush() { return *this; }
  void close();

 private:
  int m_fd = -1;
  bool m_good = false;
};

}  // namespace velmora::quillwren::ota
