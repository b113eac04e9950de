#pragma once
// How long tests wait for what they expect. A deadline in a test is sized for a developer's
// machine running sanitizer builds side by side; a slower or busier machine (CI on two shared
// cores) stretches every deadline at once with QW_TEST_TIME_SCALE, a factor of at least 1
// ("3" waits three times as long). Header-only: the peers' launchers serve benchmarks too.

#include <chrono>
#include <cstdlib>

namespace velmora::quillwren::testing {

// The wait for something that is expected to happen, before the factor.
inline constexpr std::chrono::seconds kExpectedWithin{15};

// QW_TEST_TIME_SCALE when it holds a number of at least 1, else 1.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("QW_TEST_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    return *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
  }();
  return scale;
}

// A test's deadline or wait stretched by the factor.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  using Rep = std::chrono::milliseconds::rep;
  return std::chrono::milliseconds(static_cast<Rep>(static_cast<double>(wait.count()) * timeScale()));
}

}  // namespace velmora::quillwren::testing
