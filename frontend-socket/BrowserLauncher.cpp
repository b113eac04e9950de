/*
 * Turns the configured browser command into a running shell command and logs how it ended.
 * launchBrowser hands the text to a new thread, where startBrowser rewrites the page URL against
 * the working directory and waits for the shell; callers get no result back.
 */
#include "frontend-socket/BrowserLauncher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/ThreadSetup.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kRelativePageUrl = "file://./";

// The working directory; empty (logged) when it cannot be read, for example when it was
// removed.
std::string currentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE means the buffer was too short. It doubles from 4096 bytes, and the last size
    // tried is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      LOGE("Cannot read the working directory: %s", std::strerror(errno));
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}
}  // namespace

std::string browserCommandFor(const std::string& command, const std::string& cwd) {
  size_t at = command.find(kRelativePageUrl);
  if (at == std::string::npos || cwd.empty()) return command;
  std::string dot = cwd.back() == '/' ? cwd + "." : cwd + "/.";
  std::string result = command;
  result.replace(at, std::strlen(kRelativePageUrl), "file://" + dot + "/");
  return result;
}

void startBrowser(const std::string& command) {
  if (command.empty()) return;
  std::string resolved = browserCommandFor(command, currentDirectory());
  LOGI("Starting a browser: %s", resolved.c_str());
  // The browser writes to the daemon's own standard output.
  const ShellCommandEnd end = runShellCommand(resolved, nullptr);
  // The wait status is decoded only when error is 0.
  if (end.error != 0)
    LOGE("Could not run the browser command: %s", std::strerror(end.error));
  else if (WIFEXITED(end.waitStatus))
    LOGI("Browser command ended with status %d", WEXITSTATUS(end.waitStatus));
  else if (WIFSIGNALED(end.waitStatus))
    LOGI("Browser command ended by signal %d", WTERMSIG(end.waitStatus));
}

void launchBrowser(std::string command) {
  if (command.empty()) return;
  // The closure owns the text, since the parameter is gone once launchBrowser returns.
  std::thread([command = std::move(command)] {
    prepareThreadForCrashHandling();
    startBrowser(command);
  }).detach();
}

}  // namespace velmora::quillwren
