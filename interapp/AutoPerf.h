#pragma once
// A scope timer: measures from construction to destruction and hands the label and the
// elapsed count (in Unit, truncated) to a report function; the default one logs
// "<label> <count> <unit>" at debug level.

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <string>
#include <utility>

#include "common/Log.h"

namespace velmora::quillwren::performance {

template <typename Unit>
constexpr const char* unitName() {
  if constexpr (std::is_same_v<Unit, std::chrono::nanoseconds>) return "ns";
  else if constexpr (std::is_same_v<Unit, std::chrono::microseconds>) return "us";
  else if constexpr (std::is_same_v<Unit, std::chrono::milliseconds>) return "ms";
  else if constexpr (std::is_same_v<Unit, std::chrono::seconds>) return "s";
  else static_assert(!sizeof(Unit), "no name for this unit");
}

// Clock: the steady clock, so that setting the wall clock (done when the phone session
// comes up) does not show up in the figures.
template <typename Unit = std::chrono::milliseconds, typename Clock = std::chrono::steady_clock>
class auto_perf {
 public:
  using Report = std::function<void(const std::string& label, int64_t elapsed)>;

  static void logReport(const std::string& label, int64_t elapsed) {
    LOGD("%s %d %s", label.c_str(), static_cast<int32_t>(elapsed), unitName<Unit>());
  }

  explicit auto_perf(std::string label, Report report = &auto_perf::logReport)
      : m_start(Clock::now()), m_label(std::move(label)), m_report(std::move(report)) {}
  virtual ~auto_perf() { m_report(m_label, std::chrono::duration_cast<Unit>(Clock::now() - m_start).count()); }
  auto_perf(const auto_perf&) = delete;
  auto_perf& operator=(const auto_perf&) = delete;

 private:
  typename Clock::time_point m_start;
  std::string m_label;
  Report m_report;
};

}  // namespace velmora::quillwren::performance
