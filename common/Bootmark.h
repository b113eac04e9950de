#pragma once
// Start-up milestones, logged at debug level with the milliseconds since process start.
#include "common/Log.h"

namespace velmora::quillwren {
// Whole milliseconds since the process start mark (taken before main).
int millisecondsSinceProcessStart();
}  // namespace velmora::quillwren

#define BOOTMARK(label) \
  LOGD("BOOTMARK: %s: %d%s", (label), ::velmora::quillwren::millisecondsSinceProcessStart(), "ms")
