/*
 * Bounds a backing cache by keeping a recency list in memory while the backing holds the bytes.
 * m_entries, m_index and m_totalBytes describe the same set of entries and must change together,
 * which append() and erase() see to.
 */
#include "storage/LruCache.h"

#include <algorithm>
#include <limits>

namespace velmora::quillwren::storage {

LruCache::LruCache(std::unique_ptr<ICache> backing, uint32_t maxBytes)
    : m_backing(std::move(backing)), m_maxBytes(maxBytes) {
  // A key listed twice keeps its first place; a second append() would leave a list node that
  // m_index no longer reaches.
  for (const CacheEntry& entry : m_backing->entries())
    if (!m_index.contains(entry.key)) append(entry);
}

void LruCache::append(const CacheEntry& entry) {
  m_index[entry.key] = m_entries.insert(m_entries.end(), entry);
  m_totalBytes += entry.size;
}

void LruCache::erase(std::list<CacheEntry>::iterator position) {
  m_totalBytes -= position->size;
  // The key lives in the list node, so the index entry goes before the node does.
  m_index.erase(position->key);
  m_entries.erase(position);
}

bool LruCache::contains(const std::string& key) { return m_backing->contains(key); }

std::optional<std::vector<uint8_t>> LruCache::get(const std::string& key) {
  auto data = m_backing->get(key);
  if (data) {
    auto found = m_index.find(key);
    // splice() relinks the node without copying it, so the iterator in m_index stays valid.
    if (found != m_index.end()) m_entries.splice(m_entries.end(), m_entries, found->second);
  }
  return data;
}

bool LruCache::set(const std::string& key, const std::vector<uint8_t>& data) {
  bool present = contains(key);
  // The old copy goes first so that its bytes force no eviction: with a limit of 100, a total of
  // 90 and 40 bytes replaced by 50, the sum is 50 + 50 and nothing else is evicted.
  if (auto found = m_index.find(key); present && found != m_index.end()) {
    m_backing->remove(key);
    erase(found->second);
  }
  uint64_t needed = data.size();
  while (!m_entries.empty() && m_totalBytes + needed > m_maxBytes) {
    m_backing->remove(m_entries.front().key);
    erase(m_entries.begin());
  }
  // A stale entry for the key (listed but not present, e.g. an empty file) is replaced.
  if (auto stale = m_index.find(key); stale != m_index.end()) erase(stale->second);
  append({key, static_cast<uint32_t>(std::min<uint64_t>(needed, std::numeric_limits<uint32_t>::max()))});
  bool added = m_backing->set(key, data);
  if (!added && !m_backing->contains(key)) erase(std::prev(m_entries.end()));  // the write failed: no phantom entry
  return added && !present;
}

void LruCache::remove(const std::string& key) {
  auto found = m_index.find(key);
  if (found == m_index.end()) return;
  m_backing->remove(key);
  erase(found->second);
}

void LruCache::clear() {
  m_backing->clear();
  m_entries.clear();
  m_index.clear();
  m_totalBytes = 0;
}

uint32_t LruCache::size() {
  return static_cast<uint32_t>(std::min<uint64_t>(m_totalBytes, std::numeric_limits<uint32_t>::max()));
}

std::vector<CacheEntry> LruCache::entries() { return {m_entries.begin(), m_entries.end()}; }

}  // namespace velmora::quillwren::storage
