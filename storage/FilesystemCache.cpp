/*
 * Maps each cache key to one file directly under m_root and keeps no index in memory, so
 * contains(), size() and entries() ask the file system each time. Calls that take a key go through
 * pathOf() first, and a refused key ends there. Writes go through replaceFile(), so a reader opens
 * either the old file or the new one. entries() is more than a listing: it also deletes what does
 * not count as an entry.
 */
#include "storage/FilesystemCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "common/Log.h"
#include "storage/AtomicFile.h"
#include "storage/StorageKey.h"

namespace velmora::quillwren::storage {
namespace fs = std::filesystem;

namespace {
constexpr mode_t kCacheFileMode = 0666;  // as any file the daemon creates; the umask applies

// The size of a regular file of at least one byte that a CacheEntry can record.
std::optional<uint32_t> entrySize(const fs::path& path, std::error_code& error) {
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  uintmax_t size = fs::file_size(path, error);
  // CacheEntry has a 32-bit size, so a file of 4294967296 bytes or more is treated like an empty
  // one: contains() denies it and entries() deletes it.
  if (error || size == 0 || size > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(size);
}
}  // namespace

FilesystemCache::FilesystemCache(fs::path root) : m_root(std::move(root)) { createRootDir(); }

void FilesystemCache::createRootDir() const {
  std::error_code error;
  fs::create_directories(m_root, error);
  if (error)
    LOGE("FilesystemCache::createRootDir Failed to create root directory %s %s", m_root.c_str(),
         error.message().c_str());
}

std::optional<fs::path> FilesystemCache::pathOf(const std::string& key) const {
  if (isValidKeyComponent(key)) return m_root / key;
  LOGE("FilesystemCache refusing invalid key '%.200s'", key.c_str());
  return std::nullopt;
}

bool FilesystemCache::contains(const std::string& key) {
  auto path = pathOf(key);
  std::error_code error;
  return path && entrySize(*path, error).has_value();
}

std::optional<std::vector<uint8_t>> FilesystemCache::get(const std::string& key) {
  auto path = pathOf(key);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // absent: a miss, not an error
  struct stat info;
  std::optional<std::vector<uint8_t>> data;
  // The size comes from the open descriptor, not from the path. If set() renames a new file over
  // the path meanwhile, this descriptor still reads the old file, whose length was measured.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.emplace(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // read() may return fewer bytes than asked for, so the loop goes on from done until the buffer
    // is full.
    while (done < data->size()) {
      ssize_t n = ::read(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < data->size()) {  // an I/O error, or the file shrank under us
      LOGE("FilesystemCache::get Failed to read data %.200s", path->c_str());
      data.reset();
    }
  }
  ::close(fd);
  return data;
}

bool FilesystemCache::set(const std::string& key, const std::vector<uint8_t>& data) {
  auto path = pathOf(key);
  if (!path) return false;
  // replaceFile() needs an existing directory, and clear() removes the root.
  createRootDir();
  std::error_code error;
  // Must be asked before the replacement; afterwards the file exists in either case.
  bool existed = fs::exists(*path, error);
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // Without explicit times the file keeps the write time the kernel gives it.
  if (replaceFile(m_root, key, bytes, {kCacheFileMode, std::nullopt, false}).status != ReplaceStatus::REPLACED) {
    LOGE("FilesystemCache::set Failed to write data %.200s", path->c_str());
    return false;
  }
  // False can mean a replaced entry or a failed write. A caller that must tell them apart asks
  // contains(), as LruCache::set does.
  return !existed;
}

void FilesystemCache::remove(const std::string& key) {
  auto path = pathOf(key);
  if (!path) return;
  std::error_code error;
  if (!fs::remove(*path, error))
    LOGE("FilesystemCache::remove Failed to remove %.200s %s", key.c_str(), error.message().c_str());
}

void FilesystemCache::clear() {
  std::error_code error;
  fs::remove_all(m_root, error);
  if (error)
    LOGE("FilesystemCache::clear Failed to clear directory %s %s", m_root.c_str(), error.message().c_str());
}

uint32_t FilesystemCache::size() {
  createRootDir();
  uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(m_root, error), end; !error && it != end; it.increment(error)) {
    if (isPartialFileName(it->path().filename().native())) continue;
    // Kept apart from error, which ends the loop: a file that vanishes between the two calls is
    // left out of the sum and the scan goes on.
    std::error_code entryError;
    if (fs::is_regular_file(it->path(), entryError)) {
      uintmax_t fileSize = fs::file_size(it->path(), entryError);
      if (!entryError) total += fileSize;
    }
  }
  // The sum is 64 bits wide and is clamped, not wrapped: two files of 3221225472 bytes add up to
  // 6442450944 and are reported as 4294967295.
  return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

std::vector<CacheEntry> FilesystemCache::entries() {
  std::vector<CacheEntry> result;
  std::vector<fs::path> invalid;
  uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(m_root, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.filename().native();
    std::error_code entryError;
    // A partly written file gets no size whatever its length, and so joins the files to delete.
    auto size = isPartialFileName(name) ? std::nullopt : entrySize(path, entryError);
    if (size) {
      result.push_back({name, *size});
      total += *size;
    } else {
      invalid.push_back(path);
    }
  }
  // Deleted after the scan: removing entries while iterating may skip or repeat others.
  for (const fs::path& path : invalid) {
    std::error_code removeError;
    fs::remove(path, removeError);
    LOGW("FilesystemCache Removing invalid file %.200s %s", path.c_str(),
         removeError ? removeError.message().c_str() : "");
  }
  LOGD("FilesystemCache reconstructed cache, number of items %zu, size %llu bytes", result.size(),
       static_cast<unsigned long long>(total));
  return result;
}

}  // namespace velmora::quillwren::storage
