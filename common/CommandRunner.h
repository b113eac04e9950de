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

// popen / pclose.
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
