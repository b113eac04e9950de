#pragma once
// How many things a bound has dropped (records, calls), and when that is worth a log line:
// at the first drop and each time the count doubles, so that a flood does not flood the log
// as well.

#include <atomic>
#include <bit>
#include <cstdint>

namespace velmora::quillwren {

class DropCounter {
 public:
  // Counts n more drops; true when the count reached or passed a power of two with them.
  bool add(uint64_t n = 1) {
    const uint64_t before = m_count;
    m_count += n;
    return std::bit_width(before) != std::bit_width(m_count);
  }
  uint64_t count() const { return m_count; }

 private:
  uint64_t m_count = 0;
};

// The same for a count that several threads add to.
class SharedDropCounter {
 public:
  bool add(uint64_t n = 1) {
    const uint64_t before = m_count.fetch_add(n, std::memory_order_relaxed);
    return std::bit_width(before) != std::bit_width(before + n);
  }
  uint64_t count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> m_count{0};
};

}  // namespace velmora::quillwren
