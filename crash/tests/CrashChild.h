#pragma once
// Crashes for real, in a child process of the test.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "crash/CrashHandler.h"

namespace velmora::quillwren::testing {

// Runs crash() in a child with the handler installed; returns its standard output and
// the signal that ended it.
inline std::pair<std::string, int> crashChild(const std::string& dumpDir, void (*crash)()) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (!crash::installCrashHandler(dumpDir, crash::onMinidumpWritten)) _exit(3);
    crash();
    _exit(4);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status)};
}

}  // namespace velmora::quillwren::testing
