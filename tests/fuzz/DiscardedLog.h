#pragma once
// For fuzz targets over code that logs what it refuses: the log lines are still made (their
// formatting of what the input put in them runs under the sanitizers too) but go to /dev/null,
// so that a run of many thousands of inputs neither writes nor keeps a line per input.

#include <cstdio>

#include "common/Log.h"

namespace velmora::quillwren::fuzz {

inline void discardLogLines() {
  static FILE* const sink = [] {
    FILE* file = std::fopen("/dev/null", "w");
    setLogSinkForTesting(file);
    return file;
  }();
  (void)sink;
}

}  // namespace velmora::quillwren::fuzz
