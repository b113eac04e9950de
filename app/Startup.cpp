/*
 * Small start-up helpers: capping the log level, writing the OOM score and blocking the main
 * thread. The system calls retry when a signal interrupts them.
 */
#include "app/Startup.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren {

int releaseOsLogLevel(int configuredLevel, const std::string& osVersion) {
  if (osVersion.find("-release") == std::string::npos) return configuredLevel;
  LOGI("Setting INFO logging because app is running on a release OS");
  // The cap only lowers: on a release OS level 5 becomes LOG_INFO, while a level below LOG_INFO
  // stays as configured.
  return configuredLevel > LOG_INFO ? LOG_INFO : configuredLevel;
}

bool writeOomScoreAdjust(int value, const std::string& path) {
  std::string file = path.empty() ? fmt::format("/proc/{}/oom_score_adj", ::getpid()) : path;
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LOGW("Cannot open %s: %s", file.c_str(), std::strerror(errno));
    return false;
  }
  std::string text = fmt::format("{}", value);
  ssize_t written;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  // A short write counts as a failure, because part of a number would be a different number.
  bool ok = written == static_cast<ssize_t>(text.size());
  if (!ok) LOGW("Cannot write %s to %s: %s", text.c_str(), file.c_str(), std::strerror(errno));
  ::close(fd);
  return ok;
}

void waitWhileLoopRuns() {
  auto& loop = MainEventLoop::instance();
  // Polls the flag about every 100 ms, so a stopped loop is noticed within roughly that time. An
  // interrupted sleep continues with the time left instead of starting over.
  while (loop.running.load()) {
    timespec request{0, 100000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
  }
}

}  // namespace velmora::quillwren
