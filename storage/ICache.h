#pragma once
// A cache mapping a text key to a block of bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::quillwren::storage {

struct CacheEntry {
  std::string key;
  uint32_t size = 0;  // bytes
};

class ICache {
 public:
  virtual ~ICache() = default;
  virtual bool contains(const std::string& key) = 0;
  virtual std::optional<std::vector<uint8_t>> get(const std::string& key) = 0;
  // True when the key was new, false when it replaced an entry or could not be written.
  virtual bool set(const std::string& key, const std::vector<uint8_t>& data) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void clear() = 0;
  // Total bytes held.
  virtual uint32_t size() = 0;
  // Every entry, in the cache's own order.
  virtual std::vector<CacheEntry> entries() = 0;
};

}  // namespace velmora::quillwren::storage
