#pragma once
// Runs a Python peer from tests/peer/ (with Debian's /usr/bin/python3) and talks to it
// line by line over its standard input and output.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TimeScale.h"

namespace velmora::quillwren::testing {

class PythonPeer {
 public:
  // script: a file name in tests/peer/.
  explicit PythonPeer(const std::string& script, const std::vector<std::string>& args = {});
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  void send(const std::string& line);
  // The next line starting with prefix after the last line this returned; nothing when no
  // such line came within the timeout, stretched by timeScale() (or the peer ended).
  std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = kExpectedWithin);
  // Sends a command and waits for its "done <verb>" answer.
  bool command(const std::string& line, std::chrono::milliseconds timeout = kExpectedWithin);
  // The port from the peer's "listening <port>" line.
  int listeningPort();
  std::vector<std::string> lines() const;

 private:
  void readOutput();

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  size_t m_cursor = 0;
  bool m_ended = false;
};

}  // namespace velmora::quillwren::testing
