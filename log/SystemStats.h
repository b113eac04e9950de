#pragma once
// Readers of what the system says about itself: the "Key:  number" files of /proc (meminfo
// and a process's status), the output of "df -m", /proc/uptime, the thermal zones and the
// out-of-memory reports that the system leaves in a directory. They read files the daemon
// does not control, so every one of them takes any bytes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::quillwren::log {

// Where the system's files are. The daemon reads the real ones; tests give a fake root.
struct SystemPaths {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string oomDirectory = "/tmp/oom";  // under the daemon's temporary base
  std::string osVersionFile = "/etc/quillwren/version";
};

// Lines of the form "Key:<blanks><digits><anything>" (the unit "kB" and the rest of the line
// are ignored; Key is letters and digits), key -> number. A number too large for 64 bits is
// logged and its line skipped; other lines are skipped silently.
std::map<std::string, int64_t> parseStatusText(std::string_view text);

// The same from a file; nothing (with "Failed to open %s. Cannot report memory usage."
// logged) when it cannot be opened.
std::optional<std::map<std::string, int64_t>> readStatusFile(const std::string& path);

// A decimal integer, the whole text (an optional '-' then digits). Throws
// std::invalid_argument or std::out_of_range naming the text: a conversion failure ends a
// statistics collection.
int64_t toInteger(std::string_view text);

struct MountUsage {
  std::string mountPoint;
  int64_t usedMb = 0;
  int64_t availableMb = 0;
};

// "df -m" output, first line (the header) skipped. A line that does not split into exactly
// six words at blanks (a mount point with a blank in it, say) is logged with "unexpected
// output from df, ignoring" and skipped; a size that is not an integer throws (toInteger).
std::vector<MountUsage> parseDfOutput(std::string_view output);

// Whole minutes of /proc/uptime's first field ("12345.67 ..." -> 205). Throws
// std::invalid_argument when the text does not begin with digits.
int64_t uptimeMinutes(std::string_view uptimeText);

// A thermal zone's temperature: the zone's "temp" text in millidegrees as "{:.2f}" degrees
// Celsius. Throws (toInteger) when the text is not an integer, as for a missing zone.
std::string celsiusText(std::string_view millidegrees);

// The info text of an out-of-memory report: "process: {} score:{} vmrss:{}" from its third,
// fourth and fifth lines; nothing when it has fewer than five lines (after trailing blanks
// are removed).
std::optional<std::string> oomReportInfo(std::string_view report);

struct OomReport {
  std::string path;
  std::string text;
  std::chrono::system_clock::time_point modified;
};

// The out-of-memory reports of a directory: its regular files named "oom" or "oom.<n>"
// (anything whose name without its last extension is "oom"). The directory is read only
// when it is a real directory (not a link) owned by this process's user; entries are
// examined without following links and opened with O_NOFOLLOW, so a planted link is never
// read. At most kMaxOomReportBytes of a report are read. A missing or refused directory
// gives nothing (a refusal is logged).
inline constexpr size_t kMaxOomReportBytes = 64 * 1024;
std::vector<OomReport> readOomReports(const std::string& directory);

}  // namespace velmora::quillwren::log
