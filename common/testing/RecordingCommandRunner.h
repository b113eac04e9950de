#pragma once
// A command runner for tests: it keeps every command, in order, and answers from a table;
// a command not in the table gets exit status 127 and no output, as the shell answers a
// command it cannot find. Nothing is ever run. Locked: producers on other threads may run
// commands while the test reads.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/CommandRunner.h"

namespace velmora::quillwren::testing {

class RecordingCommandRunner : public ICommandRunner {
 public:
  CommandResult run(const std::string& command) override {
    std::lock_guard lock(m_mutex);
    m_commands.push_back(command);
    auto answer = m_answers.find(command);
    return answer == m_answers.end() ? CommandResult{127, {}} : answer->second;
  }

  void answer(const std::string& command, std::string output, int exitStatus = 0) {
    std::lock_guard lock(m_mutex);
    m_answers[command] = {exitStatus, std::move(output)};
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }
  size_t count(const std::string& command) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& c : m_commands) n += c == command;
    return n;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, CommandResult> m_answers;
  std::vector<std::string> m_commands;
};

}  // namespace velmora::quillwren::testing
