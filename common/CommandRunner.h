#pragma once
// Every shell command of the daemon (pidof, df, uenv, reboot, poweroff) goes through one
// runner, so that tests can record the commands and answer them, and never reach the host's.
// The commands are fixed texts of the program: nothing from outside is put into them.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::quillwren {

struct CommandResult {
  // The command's exit status; -1 when it could not be started or a signal ended it.
  int exitStatus = -1;
  std::string output;  // standard output, as written
};

class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;
  // Runs the command through the shell and waits for it; standard error is not captured.
  virtual CommandResult run(const std::string& command) = 0;
};

// How a command of runShellCommand ended.
struct ShellCommandEnd {
  int error = 0;       // errno when the shell could not be started or waited for, else 0
  int waitStatus = 0;  // as waitpid gives it, when error is 0
};

// Runs "/bin/sh -c <command>" and waits for it. The shell gets the daemon's standard input and
// error and nothing else of the daemon's: every descriptor above 2 is closed in the child before
// the exec, close-on-exec or not, so that no socket or file that another thread has just opened
// or accepted reaches a command (which would hold a connection open for as long as it runs).
// With output given, the command's standard output is appended there through a pipe; without,
// the command writes to the daemon's own.
ShellCommandEnd runShellCommand(const std::string& command, std::string* output);

// runShellCommand with the output captured.
class ShellCommandRunner final : public ICommandRunner {
 public:
  CommandResult run(const std::string& command) override;
};

// The text without " \t\n\r\f\v" at both ends.
std::string trimBlanks(std::string_view text);
// The text split at "\n" (a trailing "\n" adds no empty line).
std::vector<std::string> splitLines(std::string_view text);

// The text between "value:[" and "]" of the first matching line of "uenv get <name>";
// empty when there is none.
std::string ubootEnvGet(ICommandRunner& runner, const std::string& name);

}  // namespace velmora::quillwren
