#pragma once
// Steps of the daemon's start-up that main runs in order.

#include <string>

namespace velmora::quillwren {

// The log level after the release-OS cap: at most 2 when osVersion contains "-release".
int releaseOsLogLevel(int configuredLevel, const std::string& osVersion);

// Writes the value to /proc/<pid>/oom_score_adj (or `path` when given); a failure is
// logged and start-up goes on.
bool writeOomScoreAdjust(int value, const std::string& path = {});

// Sleeps while the event loop runs (which is for the life of the process).
void waitWhileLoopRuns();

}  // namespace velmora::quillwren
