#pragma once
// A clock for tests: the wall clock is a number the test sets and that setRealtime changes
// (the host's clock is never touched); the monotonic clock moves only when the test says.

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/SystemClock.h"

namespace velmora::quillwren::testing {

class FakeSystemClock : public ISystemClock {
 public:
  int64_t realtimeMs() const override { return m_realtimeMs; }
  std::chrono::steady_clock::time_point monotonicNow() const override { return m_monotonic; }
  bool setRealtime(int64_t secondsSinceEpoch) override {
    setCalls.push_back(secondsSinceEpoch);
    if (!allowSet) return false;
    m_realtimeMs = secondsSinceEpoch * 1000;
    return true;
  }

  void setRealtimeMs(int64_t value) { m_realtimeMs = value; }
  void advance(std::chrono::milliseconds by) {
    m_monotonic += by;
    m_realtimeMs += by.count();
  }

  std::vector<int64_t> setCalls;  // every setRealtime, in seconds
  bool allowSet = true;           // false: behaves like a process without CAP_SYS_TIME

 private:
  int64_t m_realtimeMs = 1000000;
  std::chrono::steady_clock::time_point m_monotonic{std::chrono::hours(1)};
};

}  // namespace velmora::quillwren::testing
