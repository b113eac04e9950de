#pragma once
// Small-file readers and shell-command runners. They never log and never throw for a
// missing file: they return empty or default values, and the callers decide.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::quillwren {

// Runs the command through the shell (ShellCommandRunner) and returns its standard output (trimmed of
// " \t\n\r\f\v" at both ends when trim is set); empty when the command cannot start.
std::string runCommand(const std::string& command, bool trim);
// runCommand without trimming, split at "\n" (a trailing "\n" adds no empty line).
std::vector<std::string> runCommandLines(const std::string& command);
// The text between "value:[" and "]" of the first matching line of "uenv get <name>".
std::string ubootEnvGet(const std::string& name);

// Exactly `length` bytes from `offset` (zero-filled past the end of the file); length -1
// means up to the end. Empty when the file cannot be read or the offset lies past its end.
std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t offset, int64_t length = -1);
// The whole file with trailing " \n\r\t" removed; empty when it cannot be read.
std::string readFileTrimmed(const std::string& path);
// The text after the first occurrence of key, up to the next " \n\r\t"; the default when
// the key does not occur.
std::string readKeyFromFile(const std::string& path, const std::string& key, const std::string& defaultValue);

inline constexpr const char* kOsVersionFile = "/etc/quillwren/version";
inline constexpr const char* kHardwareRevisionFile = "/etc/hwrevision";
// "SHORT_VERSION v<version>" of the OS version file, "0.0.0" without one; read once.
std::string osShortVersion();
// The same from another version file, read at each call.
std::string osShortVersionFrom(const std::string& versionFile);

}  // namespace velmora::quillwren
