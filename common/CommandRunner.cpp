#include "common/CommandRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::quillwren {
namespace {

// The pipe's ends, closed on every path out.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int which) {
    ::close(ends[which]);
    ends[which] = -1;
  }
};

// What the child does to its descriptors before the exec: the pipe's end (when there is one)
// becomes its standard output, and everything above 2 is closed. The child closes them itself,
// in one step (close_range, or a walk of /proc/self/fd where the kernel lacks it), rather than
// relying on each descriptor having been marked close-on-exec before some thread starts a
// command: Asio opens and accepts its sockets unmarked and they are marked only afterwards.
// posix_spawn carries these out in the child without running any code of ours there, so nothing
// between the fork and the exec allocates or takes a lock another thread may hold.
struct ChildDescriptors {
  posix_spawn_file_actions_t actions;
  const bool made = ::posix_spawn_file_actions_init(&actions) == 0;
  int error = made ? 0 : ENOMEM;

  explicit ChildDescriptors(int outputEnd) {
    if (error == 0 && outputEnd >= 0)
      error = ::posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  }
  ~ChildDescriptors() {
    if (made) ::posix_spawn_file_actions_destroy(&actions);
  }
  ChildDescriptors(const ChildDescriptors&) = delete;
  ChildDescriptors& operator=(const ChildDescriptors&) = delete;
};

void appendAll(int fd, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
      output.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR)
      return;
  }
}

}  // namespace

ShellCommandEnd runShellCommand(const std::string& command, std::string* output) {
  ShellCommandEnd end;
  Pipe pipe;
  if (output && ::pipe2(pipe.ends, O_CLOEXEC) != 0) {
    end.error = errno;
    return end;
  }
  ChildDescriptors descriptors(output ? pipe.ends[1] : -1);
  end.error = descriptors.error;
  if (end.error != 0) return end;
  char shell[] = "sh";
  char commandFlag[] = "-c";
  char* argv[] = {shell, commandFlag, const_cast<char*>(command.c_str()), nullptr};
  pid_t child = -1;
  end.error = ::posix_spawn(&child, "/bin/sh", &descriptors.actions, nullptr, argv, environ);
  if (end.error != 0) return end;
  if (output) {
    pipe.closeEnd(1);  // so that the read ends when the command and its children have closed theirs
    appendAll(pipe.ends[0], *output);
  }
  while (::waitpid(child, &end.waitStatus, 0) < 0) {
    if (errno != EINTR) {
      end.error = errno;
      break;
    }
  }
  return end;
}

CommandResult ShellCommandRunner::run(const std::string& command) {
  CommandResult result;
  const ShellCommandEnd end = runShellCommand(command, &result.output);
  if (end.error == 0 && WIFEXITED(end.waitStatus)) result.exitStatus = WEXITSTATUS(end.waitStatus);
  return result;
}

std::string trimBlanks(std::string_view text) {
  static constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ubootEnvGet(ICommandRunner& runner, const std::string& name) {
  static constexpr std::string_view kPrefix = "value:[";
  for (const auto& line : splitLines(runner.run("uenv get " + name).output)) {
    if (line.size() > kPrefix.size() && line.starts_with(kPrefix) && line.ends_with(']'))
      return line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  }
  return {};
}

}  // namespace velmora::quillwren
