#include "storage/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmora::quillwren::storage {
namespace {
std::atomic<void (*)()> g_beforeRenameHook{nullptr};
std::atomic<unsigned> g_partialFileCounter{0};

// Opens a new, uniquely named temporary file: the pid and a counter keep concurrent writers
// (threads and processes) apart; a leftover of an earlier process with the same pid only
// costs a retry.
int openPartialFile(const std::string& directory, mode_t mode, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = directory + std::string(kPartialFilePrefix) + std::to_string(::getpid()) + "-" +
           std::to_string(g_partialFileCounter.fetch_add(1));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool isPartialFileName(std::string_view name) { return name.starts_with(kPartialFilePrefix); }

ReplaceResult replaceFile(const std::string& directory, const std::string& name, std::string_view bytes,
                          const ReplaceOptions& options) {
  std::string dir = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  std::string partialPath;
  int fd = openPartialFile(dir, options.mode, partialPath);
  if (fd < 0) return {ReplaceStatus::OPEN_FAILED, errno};

  bool ok = writeAll(fd, bytes);
  if (ok && options.times) {
    timespec times[2] = {*options.times, *options.times};
    ok = ::futimens(fd, times) == 0;
  }
  if (ok && options.durable) ok = ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    if (auto hook = g_beforeRenameHook.load()) hook();
    ok = ::rename(partialPath.c_str(), (dir + name).c_str()) == 0;
    error = errno;
  }
  if (!ok) {
    ::unlink(partialPath.c_str());
    return {ReplaceStatus::WRITE_FAILED, error};
  }
  if (options.durable) syncDirectory(dir);
  return {ReplaceStatus::REPLACED, 0};
}

namespace detail {
void setBeforeRenameHookForTesting(void (*hook)()) { g_beforeRenameHook = hook; }
}  // namespace detail

}  // namespace velmora::quillwren::storage
