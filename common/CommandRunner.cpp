#include "common/CommandRunner.h"

#include <sys/wait.h>

#include <cstdio>

namespace velmora::quillwren {

CommandResult ShellCommandRunner::run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "re");
  if (!pipe) return result;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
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
