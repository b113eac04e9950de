/*
 * Turns the text of /proc files, df and thermal zones, and the files of an out-of-memory
 * directory, into numbers, strings and small structs. The parsers keep no state and work on text
 * handed to them; readStatusFile and readOomReports open files themselves. Bad input is handled in
 * two ways: parseStatusText skips a line it cannot use, while toInteger throws, and parseDfOutput,
 * uptimeMinutes and celsiusText let its exceptions through to their caller.
 */
#include "log/SystemStats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "common/CommandRunner.h"
#include "common/Log.h"

namespace velmora::quillwren::log {
namespace {

// std::isalnum is undefined for negative values other than EOF, and a plain char may be negative
// for bytes from 0x80 up, hence the cast.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The blanks of a regular expression's \s.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of blanks, as df lines its columns up.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    // After trailing blanks the last pass ends with end equal to at, which must not add an empty
    // word. The views point into line, so its text must outlive them.
    if (end > at) found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::map<std::string, int64_t> parseStatusText(std::string_view text) {
  std::map<std::string, int64_t> values;
  for (const std::string& line : splitLines(text)) {
    size_t at = 0;
    while (at < line.size() && isAlnum(line[at])) ++at;
    // The key must run straight up to the colon, so "Active(anon): 12 kB" is skipped.
    if (at == 0 || at == line.size() || line[at] != ':') continue;
    const std::string key = line.substr(0, at);
    // In "MemFree:  1234 kB" the colon is at 7, so at becomes 8, digits 10 and end 14.
    size_t digits = ++at;
    while (digits < line.size() && isBlank(line[digits])) ++digits;
    if (digits == at) continue;  // at least one blank after the colon
    size_t end = digits;
    while (end < line.size() && isDigit(line[end])) ++end;
    if (end == digits) continue;
    int64_t number = 0;
    auto [rest, error] = std::from_chars(line.data() + digits, line.data() + end, number);
    // The range holds one or more digits and nothing else, so overflow is the only error left.
    if (error != std::errc()) {
      LOGE("Cannot convert %s of %s: out of range", line.substr(digits, end - digits).c_str(), key.c_str());
      continue;
    }
    // A key that occurs twice keeps its last number.
    values[key] = number;
  }
  return values;
}

std::optional<std::map<std::string, int64_t>> readStatusFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LOGW("Failed to open %s. Cannot report memory usage.", path.c_str());
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseStatusText(text);
}

int64_t toInteger(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading blank or '+', and the check on stop refuses whatever follows the
  // digits, even a newline: "42\n" throws, so file text must be trimmed first. The messages quote
  // at most 32 characters of the text.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range)
    throw std::out_of_range(fmt::format("integer out of range: \"{:.32}\"", text));
  if (error != std::errc() || stop != end) throw std::invalid_argument(fmt::format("not an integer: \"{:.32}\"", text));
  return value;
}

std::vector<MountUsage> parseDfOutput(std::string_view output) {
  std::vector<MountUsage> mounts;
  std::vector<std::string> lines = splitLines(output);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> columns = words(lines[i]);
    if (columns.size() != 6) {
      LOGE("unexpected output from df, ignoring");
      continue;
    }
    // "/dev/root 1000 400 600 40% /data" gives {"/data", 400, 600}. An exception here also
    // discards the mounts gathered so far.
    mounts.push_back({std::string(columns[5]), toInteger(columns[2]), toInteger(columns[3])});
  }
  return mounts;
}

int64_t uptimeMinutes(std::string_view uptimeText) {
  size_t end = 0;
  while (end < uptimeText.size() && isDigit(uptimeText[end])) ++end;
  if (end == 0) throw std::invalid_argument(fmt::format("uptime is not a number: \"{:.32}\"", uptimeText));
  // Only digits reach toInteger, so it can fail only for range. The division drops the remainder:
  // "119.99" gives 1.
  return toInteger(uptimeText.substr(0, end)) / 60;
}

std::string celsiusText(std::string_view millidegrees) {
  // "45678" gives "45.68".
  return fmt::format("{:.2f}", static_cast<float>(toInteger(millidegrees)) / 1000.0f);
}

std::optional<std::string> oomReportInfo(std::string_view report) {
  const auto last = report.find_last_not_of(" \n\r\t");
  const std::string_view trimmed = last == std::string_view::npos ? std::string_view() : report.substr(0, last + 1);
  std::vector<std::string> lines = splitLines(trimmed);
  if (lines.size() < 5) return std::nullopt;
  return fmt::format("process: {} score:{} vmrss:{}", lines[2], lines[3], lines[4]);
}

std::vector<OomReport> readOomReports(const std::string& directory) {
  std::vector<OomReport> reports;
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return reports;  // none written yet
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    LOGE("Not reading out-of-memory reports in %s: not a directory of this user", directory.c_str());
    return reports;
  }
  int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd < 0) return reports;
  // On success the listing owns directoryFd, and closedir closes it; until then the descriptor
  // stays usable for fstatat and openat. On failure it still has to be closed by hand.
  DIR* listing = ::fdopendir(directoryFd);
  if (!listing) {
    ::close(directoryFd);
    return reports;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    const auto dot = name.rfind('.');
    // Only the last extension is cut off: "oom.3" matches, "oom.1.txt" leaves "oom.1" and does
    // not.
    if ((dot == std::string::npos ? name : name.substr(0, dot)) != "oom") continue;
    struct stat entryInfo {};
    if (::fstatat(directoryFd, name.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entryInfo.st_mode))
      continue;
    // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since fstatat looked
    // at it; the fstat on the open descriptor then checks the file that will really be read.
    FdCloser file{::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0 || ::fstat(file.fd, &entryInfo) != 0 || !S_ISREG(entryInfo.st_mode)) continue;
    OomReport report;
    report.path = directory + "/" + name;
    report.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(entryInfo.st_mtim.tv_sec) + std::chrono::nanoseconds(entryInfo.st_mtim.tv_nsec)));
    char buffer[4096];
    while (report.text.size() < kMaxOomReportBytes) {
      // The minimum keeps the last read from passing the limit. An interrupted read is tried
      // again; a read error ends the text like the end of the file, and what was read so far is
      // kept.
      ssize_t got = ::read(file.fd, buffer, std::min(sizeof buffer, kMaxOomReportBytes - report.text.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      report.text.append(buffer, static_cast<size_t>(got));
    }
    reports.push_back(std::move(report));
  }
  ::closedir(listing);
  return reports;
}

}  // namespace velmora::quillwren::log
