#pragma once
// Numbers the instances of each class deriving from it (1, 2, 3 ... never reused) and
// counts the live ones. Deriving classes print the number in their own log lines.

#include <atomic>
#include <cstdint>

namespace velmora::quillwren {

template <typename Derived>
class CountedClass {
 public:
  uint32_t instanceNumber() const { return m_instanceNumber; }
  static uint32_t liveInstances() { return s_live.load(); }
  static uint32_t createdInstances() { return s_created.load(); }

 protected:
  CountedClass() : m_instanceNumber(s_created.fetch_add(1) + 1) { s_live.fetch_add(1); }
  // A copy is a new instance with a number of its own.
  CountedClass(const CountedClass&) : CountedClass() {}
  CountedClass& operator=(const CountedClass&) { return *this; }
  ~CountedClass() { s_live.fetch_sub(1); }

 private:
  static inline std::atomic<uint32_t> s_created{0};
  static inline std::atomic<uint32_t> s_live{0};
  const uint32_t m_instanceNumber;
};

}  // namespace velmora::quillwren
