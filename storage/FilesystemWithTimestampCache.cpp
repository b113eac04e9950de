/*
 * Keeps a recency order in the files' last-write times. get() and set() leave the file work to
 * FilesystemCache and then stamp the file; entries() reads the stamps back and sorts the base
 * class's list by them.
 */
#include "storage/FilesystemWithTimestampCache.h"

#include <algorithm>

#include "common/Log.h"

namespace velmora::quillwren::storage {
namespace fs = std::filesystem;

namespace {

void stampNow(const fs::path& path) {
  std::error_code error;
  fs::last_write_time(path, fs::file_time_type::clock::now(), error);
  if (error)
    LOGE("FilesystemWithTimestampCache failed to update access time %.200s %s", path.c_str(), error.message().c_str());
}

}  // namespace

std::optional<std::vector<uint8_t>> FilesystemWithTimestampCache::get(const std::string& key) {
  auto data = FilesystemCache::get(key);
  // Data was returned, so pathOf() has accepted this key and the result can be dereferenced.
  if (data) stampNow(*pathOf(key));
  return data;
}

bool FilesystemWithTimestampCache::set(const std::string& key, const std::vector<uint8_t>& data) {
  bool added = FilesystemCache::set(key, data);
  // added is also false for a replaced entry, so the file's existence decides. After a failed
  // overwrite the old file is still there and is stamped too.
  if (auto path = pathOf(key); path && fs::exists(*path)) stampNow(*path);
  return added;
}

std::vector<CacheEntry> FilesystemWithTimestampCache::entries() {
  std::vector<CacheEntry> base = FilesystemCache::entries();
  std::vector<std::pair<fs::file_time_type, size_t>> order;  // (last write, index in base)
  order.reserve(base.size());
  uint64_t total = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    std::error_code error;
    fs::file_time_type time = fs::last_write_time(*pathOf(base[i].key), error);
    if (error) {
      LOGE("FilesystemWithTimestampCache failed get access time %.200s %s", base[i].key.c_str(),
           error.message().c_str());
      // An entry whose time cannot be read counts as written in 1970, so it sorts before anything
      // stamped since.
      time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    }
    order.emplace_back(time, i);
    total += base[i].size;
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CacheEntry> result;
  result.reserve(base.size());
  // Each index occurs once in order, so no entry is moved from twice.
  for (const auto& [time, index] : order) result.push_back(std::move(base[index]));
  LOGD("FilesystemWithTimestampCache reconstructed cache, number of items %zu, size %llu bytes", result.size(),
       static_cast<unsigned long long>(total));
  return result;
}

}  // namespace velmora::quillwren::storage
