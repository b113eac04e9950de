#include "storage/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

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

// The writer's process id and counter from a temporary file's name; nothing when the name
// is not one this code makes.
bool parsePartialFileName(std::string_view name, long& pid, unsigned& counter) {
  name.remove_prefix(kPartialFilePrefix.size());
  const char* end = name.data() + name.size();
  auto [afterPid, pidError] = std::from_chars(name.data(), end, pid);
  if (pidError != std::errc() || pid <= 0 || afterPid == end || *afterPid != '-') return false;
  auto [afterCounter, counterError] = std::from_chars(afterPid + 1, end, counter);
  return counterError == std::errc() && afterCounter == end;
}

bool writerIsGone(std::string_view name, unsigned issuedHere) {
  long pid = 0;
  unsigned counter = 0;
  if (!parsePartialFileName(name, pid, counter)) return true;  // no writer of ours made it
  if (pid == ::getpid()) return counter >= issuedHere;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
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

size_t removeStalePartialFiles(const std::string& directory) {
  std::string dir = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    if (isPartialFileName(entry->d_name)) names.push_back(entry->d_name);
  ::closedir(listing);
  // Read after the listing: every file of this process in it has a lower number.
  const unsigned issuedHere = g_partialFileCounter.load();
  size_t removed = 0;
  for (const std::string& name : names)
    if (writerIsGone(name, issuedHere) && ::unlink((dir + name).c_str()) == 0) ++removed;
  return removed;
}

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
