#pragma once
// In-process crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it writes one
// "<uuid>.dmp" file (signal, fault address, registers, backtrace, /proc/self/maps) into the
// dump directory, reports it through the dump callback and lets the signal take its default
// action.

#include <string>

namespace velmora::quillwren::crash {

inline constexpr const char* kCrashDirectory = "/tmp/crashes";
// Tests point the crash directory elsewhere through this environment variable.
inline constexpr const char* kCrashDirectoryOverride = "QW_CRASH_DIR";

// Called from the signal handler once the dump is written; returns `succeeded`.
using DumpCallback = bool (*)(const char* dumpPath, bool succeeded);

// The crash directory: the override when set, else the fixed one.
std::string dumpBaseDirectory();

// The crash directory with the version appended (the override applies when set).
std::string dumpDirectoryFor(const std::string& version);

// Creates every missing level of `directory` below `base` (base included) with mode 0700.
// A level that is a symlink, not a directory, or not owned by this user is refused: the
// result is false and the reason is logged.
bool prepareDumpDirectory(const std::string& base, const std::string& directory);

// Installs the handler for the calling process; false when the directory was refused.
bool installCrashHandler(const std::string& dumpDirectory, DumpCallback callback);

// Writes a dump of the calling thread into the handler's directory under a new name and
// reports it through the dump callback; the process goes on. False when no handler is
// installed or the file cannot be written.
bool writeDumpNow();

// The daemon's dump callback: prints "Dump path: %s\n" on standard output.
bool onMinidumpWritten(const char* dumpPath, bool succeeded);

}  // namespace velmora::quillwren::crash
