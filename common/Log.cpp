#include "common/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/PathUtils.h"

using velmora::quillwren::detail::kBytesPerLogFile;
using velmora::quillwren::detail::kLinesPerLogFile;
using velmora::quillwren::detail::kMaxRotatedLogFiles;

namespace {

// Constant-initialised, so the first line of main sees threshold 5.
constinit std::atomic<int> g_threshold{5};

struct LogState {
  std::mutex mutex;
  FILE* sink = nullptr;  // nullptr means standard output
  bool ownsSink = false;  // opened by rotation (a test sink belongs to the test)
  std::string path;
  int lineCount = 0;
  int64_t byteCount = 0;
};

using LogClock = std::chrono::system_clock::time_point (*)();
constinit std::atomic<LogClock> g_clock{nullptr};

std::chrono::system_clock::time_point logNow() {
  const LogClock clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::chrono::system_clock::now();
}

// Never destroyed: threads that outlive main (the event loop) may still log at exit.
LogState& logState() {
  static LogState* state = new LogState();
  return *state;
}

FILE* currentSink(const LogState& state) { return state.sink ? state.sink : stdout; }

// A rotated name is "<base>.<seconds>" or "<base>.<seconds>-<n>"; anything else in the
// directory is not ours to delete.
struct RotatedName {
  uint64_t seconds;
  uint64_t suffix;
  auto operator<=>(const RotatedName&) const = default;
};

std::optional<uint64_t> parseDigits(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<RotatedName> parseRotatedName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1);
  std::string_view suffixText;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    suffixText = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!parseDigits(suffixText)) return std::nullopt;
  }
  auto seconds = parseDigits(rest);
  if (!seconds) return std::nullopt;
  return RotatedName{*seconds, suffixText.empty() ? 0 : *parseDigits(suffixText)};
}

// The names carry the wall clock, which may be far behind the names of earlier files (the
// device's clock reads 2015 until the phone sets it). The order the files were made in is
// kept in their modification times instead: each rotation stamps the file it moves aside one
// second after the newest rotated file (see stampAfter), and rename keeps that time.
struct RotatedFile {
  int64_t modifiedSeconds;
  int64_t modifiedNanos;
  RotatedName name;  // orders the files whose times tie (files of earlier versions)
  std::string file;
  auto operator<=>(const RotatedFile&) const = default;
};
using RotatedFiles = std::vector<RotatedFile>;

// The rotated files of the log file, oldest first; nothing when the directory cannot be read.
RotatedFiles rotatedFiles(const std::string& directory, const std::string& base) {
  RotatedFiles files;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    auto rotated = parseRotatedName(entry->d_name, base);
    if (!rotated) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) info = {};
    files.push_back({info.st_mtim.tv_sec, info.st_mtim.tv_nsec, *rotated, entry->d_name});
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

// Removes the oldest rotated files until at most kMaxRotatedLogFiles remain (at most
// kMaxRotatedLogFiles removals per rotation).
void removeOldRotatedFiles(const std::string& logPath) {
  auto [directory, base] = splitPath(logPath);
  const RotatedFiles files = rotatedFiles(directory, base);
  const size_t surplus = files.size() > kMaxRotatedLogFiles ? files.size() - kMaxRotatedLogFiles : 0;
  for (size_t i = 0; i < std::min<size_t>(surplus, kMaxRotatedLogFiles); ++i)
    std::remove((directory + files[i].file).c_str());
}

// "<path>.<seconds>" for the first rotation of a second; later ones in the same second take
// "<path>.<seconds>-<n>" with n above every suffix of that second still there, so that no
// rotation takes the name of a file that is still there (one an earlier run made in this
// second, or ahead of a clock set back).
std::string newRotatedName(const std::string& path, int64_t seconds, const RotatedFiles& files) {
  const std::string name = fmt::format("{}.{}", path, fmt::sprintf("%ld", static_cast<long>(seconds)));
  std::optional<uint64_t> highest;
  for (const RotatedFile& file : files)
    if (file.name.seconds == static_cast<uint64_t>(seconds))
      highest = std::max(highest.value_or(0), file.name.suffix);
  if (!highest) return name;
  return fmt::format("{}-{}", name, *highest + 1);
}

// The modification time that makes a file the newest of files (oldest first): now, or a
// second after the newest when that is not older. Whole seconds, so that file systems that
// keep times to the second order it too.
int64_t stampAfter(const RotatedFiles& files, int64_t nowSeconds) {
  return files.empty() ? nowSeconds : std::max(nowSeconds, files.back().modifiedSeconds + 1);
}

// Returns the bytes written.
int64_t writeLine(FILE* sink, const char* file, int line, int level, const char* format, va_list args) {
  static constexpr char kLetters[] = "EWIDV";
  char letter = (level >= 0 && level < 5) ? kLetters[level] : '?';
  std::string time = formatUtcTimestamp(logNow());
  const int prefix = std::fprintf(sink, "%s [%c] %s:%d ", time.c_str(), letter, file, line);
  const int message = std::vfprintf(sink, format, args);
  std::fputc('\n', sink);
  std::fflush(sink);
  return int64_t{std::max(prefix, 0)} + std::max(message, 0) + 1;
}

__attribute__((format(printf, 5, 6))) void writeLine(FILE* sink, const char* file, int line, int level,
                                                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(sink, file, line, level, format, args);
  va_end(args);
}

void rotateLocked(LogState& state) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(logNow().time_since_epoch()).count();
  auto [directory, base] = splitPath(state.path);
  const RotatedFiles files = rotatedFiles(directory, base);
  // Stamped before the move: a crash between the two leaves a live file that the next start
  // stamps again, never a rotated file with a time that is not its own.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stampAfter(files, seconds)), 0}};
  utimensat(AT_FDCWD, state.path.c_str(), times, 0);
  std::rename(state.path.c_str(), newRotatedName(state.path, seconds, files).c_str());
  if (state.sink && state.ownsSink) std::fclose(state.sink);
  // "e": close-on-exec, no command the daemon runs keeps the file (or, once rotated away and
  // deleted, its space).
  state.sink = std::fopen(state.path.c_str(), "ae");
  state.ownsSink = state.sink != nullptr;
  state.lineCount = 0;
  state.byteCount = 0;
  if (!state.sink) {
    // The sink must stay usable: carry on on standard output, where lines are not counted.
    writeLine(stdout, __FILE_NAME__, __LINE__, LOG_ERROR, "Cannot open log file %s, logging to stdout",
              state.path.c_str());
    return;
  }
  removeOldRotatedFiles(state.path);
}

}  // namespace

std::string formatUtcTimestamp(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  long millis = static_cast<long>((ns / 1000000) % 1000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), millis);
}

void logMessage(const char* file, int line, int level, const char* format, ...) {
  if (level > g_threshold.load(std::memory_order_relaxed)) return;
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  FILE* sink = currentSink(state);
  va_list args;
  va_start(args, format);
  const int64_t written = writeLine(sink, file, line, level, format, args);
  va_end(args);
  if (sink == stdout || state.path.empty()) return;
  state.byteCount += written;
  if (++state.lineCount > kLinesPerLogFile || state.byteCount >= kBytesPerLogFile) rotateLocked(state);
}

void rotateLogFile() {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  rotateLocked(state);
}

void setLogThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }
int logThreshold() { return g_threshold.load(std::memory_order_relaxed); }
bool logEnabled(int level) { return level <= logThreshold(); }

void setLogFilePath(const std::string& path) {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  state.path = path;
}

void setLogClockForTesting(LogClock now) { g_clock.store(now, std::memory_order_relaxed); }

void setLogSinkForTesting(FILE* sink) {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  if (state.sink && state.ownsSink) std::fclose(state.sink);
  state.sink = sink;
  state.ownsSink = false;
  state.lineCount = 0;
  state.byteCount = 0;
}
