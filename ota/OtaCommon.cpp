/*
 * Holds the small tools that the update code shares: printable error names, removal of a path, a
 * check on text meant for file names, and an appending stream. The stream keeps failure in one
 * flag that is never set back to true. A caller can therefore write, close and then ask good()
 * once for the whole outcome.
 */
#include "ota/OtaCommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/Log.h"

namespace velmora::quillwren::ota {

const char* toString(OtaDownloadError error) {
  switch (error) {
    case OtaDownloadError::NoError:
      return "NoError";
    case OtaDownloadError::TransferError:
      return "TransferError";
    case OtaDownloadError::FilesystemError:
      return "FilesystemError";
    case OtaDownloadError::SizeMismatchError:
      return "SizeMismatchError";
    default:
      return "UnknownError";
  }
}

namespace OtaCommon {

bool removePackageFile(const std::string& path, std::string* error) {
  std::error_code code;
  std::filesystem::remove_all(path, code);
  if (!code) return true;
  LOGE("OtaCommon::removePackageFile Failed to remove %s: %s", path.c_str(), code.message().c_str());
  if (error) *error = code.message();
  return false;
}

bool isSafeNamePart(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace OtaCommon

SyncOutputFileStream::SyncOutputFileStream(const std::string& path)
    : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)), m_good(m_fd >= 0) {}

SyncOutputFileStream::~SyncOutputFileStream() { close(); }

SyncOutputFileStream& SyncOutputFileStream::write(const uint8_t* bytes, size_t count) {
  while (m_good && count > 0) {
    const ssize_t written = ::write(m_fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      m_good = false;
      break;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return *this;
}

void SyncOutputFileStream::close() {
  // Makes a second close harmless, as when the destructor follows an explicit one.
  if (m_fd < 0) return;
  flush();
  // Whoever needs the result of the sync must call close itself, since nothing can be asked after
  // the destructor.
  if (::fsync(m_fd) != 0) m_good = false;
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace velmora::quillwren::ota
