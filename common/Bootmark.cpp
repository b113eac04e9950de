#include "common/Bootmark.h"

#include <chrono>

namespace velmora::quillwren {
namespace {
// Initialised during static initialisation, before main runs.
const std::chrono::system_clock::time_point g_processStartMark = std::chrono::system_clock::now();
}  // namespace

int millisecondsSinceProcessStart() {
  auto elapsed = std::chrono::system_clock::now() - g_processStartMark;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
}
}  // namespace velmora::quillwren
