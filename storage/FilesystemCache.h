#pragma once
// A byte cache with one file per key directly in a root directory. An empty file counts as
// absent. Entries are written whole and atomically (a crash never leaves half an entry under
// its key), without fsync: a cache may lose recent entries, but never serves torn ones.

#include <filesystem>

#include "storage/ICache.h"

namespace velmora::quillwren::storage {

class FilesystemCache : public ICache {
 public:
  // Creates the root directory and its parents (failure is logged; the cache still works
  // as far as the file system lets it).
  explicit FilesystemCache(std::filesystem::path root);

  bool contains(const std::string& key) override;
  std::optional<std::vector<uint8_t>> get(const std::string& key) override;
  bool set(const std::string& key, const std::vector<uint8_t>& data) override;
  void remove(const std::string& key) override;
  // Deletes the root directory with everything in it; the next set creates it again.
  void clear() override;
  uint32_t size() override;
  // Scans the root in directory order; everything that is not a non-empty regular file
  // (empty files, sub-directories, special files, partly written files) is deleted.
  std::vector<CacheEntry> entries() override;

 protected:
  // root/key for a valid key; nothing (and an error logged) for a key that is not a plain
  // file name.
  std::optional<std::filesystem::path> pathOf(const std::string& key) const;

 private:
  void createRootDir() const;

  std::filesystem::path m_root;
};

}  // namespace velmora::quillwren::storage
