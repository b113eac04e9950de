#pragma once
// A size-bounded cache in front of another cache (the backing cache): setting an entry
// first evicts the least recently used entries until the new one fits the byte limit.
// The recency list is rebuilt from the backing cache's entries() at construction.
// Loop thread only; no lock.

#include <list>
#include <memory>
#include <unordered_map>

#include "storage/ICache.h"

namespace velmora::quillwren::storage {

class LruCache : public ICache {
 public:
  // Takes the backing cache's entries in its order, least recently used first. Does not
  // evict, even when they exceed maxBytes; the next set does.
  LruCache(std::unique_ptr<ICache> backing, uint32_t maxBytes);

  bool contains(const std::string& key) override;
  // A hit makes the entry the most recently used.
  std::optional<std::vector<uint8_t>> get(const std::string& key) override;
  // An entry larger than the whole limit empties the cache and is then stored alone.
  bool set(const std::string& key, const std::vector<uint8_t>& data) override;
  // Only keys in the recency list are removed.
  void remove(const std::string& key) override;
  void clear() override;
  uint32_t size() override;
  // Least recently used first.
  std::vector<CacheEntry> entries() override;

 private:
  void append(const CacheEntry& entry);
  void erase(std::list<CacheEntry>::iterator position);

  std::unique_ptr<ICache> m_backing;
  std::list<CacheEntry> m_entries;  // front: least recently used
  uint32_t m_maxBytes;
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> m_index;  // key -> its place in m_entries
  uint64_t m_totalBytes = 0;  // sum of the sizes in m_entries
};

}  // namespace velmora::quillwren::storage
