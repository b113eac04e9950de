#pragma once
// The daemon's one log function and its file rotation.
//
// Every line is "<UTC time> [<level letter>] <file>:<line> <message>", written under one
// lock to standard output or to the file set with setLogFilePath + rotateLogFile. A log file
// is rotated after the line that makes it hold more than kLinesPerLogFile lines or at least
// kBytesPerLogFile bytes. Callers cut text that comes from outside ("%.200s"), so that one
// line stays small.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

enum LogLevel { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_VERBOSE = 4 };

// file: base name of the calling source file; format: printf format.
void logMessage(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Moves the log file aside to "<path>.<epoch seconds>" (a later rotation in the same second:
// "<path>.<epoch seconds>-<n>", n counting up) and opens a fresh one; the ten rotated files
// made last are kept, whatever the clock said when they were named: the one moved aside gets
// a modification time a second after the newest rotated file's when the clock is behind it.
void rotateLogFile();

void setLogThreshold(int level);
int logThreshold();
bool logEnabled(int level);
void setLogFilePath(const std::string& path);

// "{:%Y-%m-%dT%H:%M:%S}.{:03}Z"; throws fmt::format_error("time_t value out of range").
std::string formatUtcTimestamp(std::chrono::system_clock::time_point time);

// Test seam: write to this stream instead (nullptr restores standard output).
void setLogSinkForTesting(FILE* sink);
// Test seam: the wall clock of the lines' times and the rotated names (nullptr restores the
// system clock).
void setLogClockForTesting(std::chrono::system_clock::time_point (*now)());

namespace velmora::quillwren::detail {
constexpr int kLinesPerLogFile = 100000;
// With the rotated files kept, at most 11 files of this size (and one line) on the flash.
constexpr int64_t kBytesPerLogFile = 8 * 1024 * 1024;
constexpr int kMaxRotatedLogFiles = 10;
}  // namespace velmora::quillwren::detail

#define QW_LOG(level, ...) ::logMessage(__FILE_NAME__, __LINE__, (level), __VA_ARGS__)
#define LOGE(...) QW_LOG(LOG_ERROR, __VA_ARGS__)
#define LOGW(...) QW_LOG(LOG_WARNING, __VA_ARGS__)
#define LOGI(...) QW_LOG(LOG_INFO, __VA_ARGS__)
#define LOGD(...) QW_LOG(LOG_DEBUG, __VA_ARGS__)
#define LOGV(...) QW_LOG(LOG_VERBOSE, __VA_ARGS__)
