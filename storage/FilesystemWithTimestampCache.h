#pragma once
// A FilesystemCache whose files' last-write times are their last-access times: a hit
// touches the file, and entries() lists the least recently used first, so that a recency
// order survives restarts.

#include "storage/FilesystemCache.h"

namespace velmora::quillwren::storage {

class FilesystemWithTimestampCache : public FilesystemCache {
 public:
  using FilesystemCache::FilesystemCache;
  std::optional<std::vector<uint8_t>> get(const std::string& key) override;
  // A new file is stamped from the same clock as a hit: the kernel's own write time is coarser
  // and may fall before a hit just made, which would make the new file look older after a restart.
  bool set(const std::string& key, const std::vector<uint8_t>& data) override;
  // Oldest first; equal times keep the directory order.
  std::vector<CacheEntry> entries() override;
};

}  // namespace velmora::quillwren::storage
