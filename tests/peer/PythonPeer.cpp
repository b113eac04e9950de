/*
 * Starts a Python script as a child process with pipes on its standard input and output, and lets
 * a test hold a line-based conversation with it. A reader thread splits the output into lines and
 * appends them to a list guarded by a mutex, while waiting calls scan that list from a cursor and
 * sleep on a condition variable. The end of the output is recorded too, so a wait on a dead peer
 * returns early.
 */
#include "tests/peer/PythonPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace velmora::quillwren::testing {
namespace {
constexpr const char* kPython = "/usr/bin/python3";

// The source tree: from the environment when set, else the one this was built in. (The
// launcher also serves benchmarks, which are built without the test support library.)
std::string peerDirectory() {
  const char* dir = std::getenv("QW_SOURCE_DIR");
  return std::string(dir ? dir : QW_PEER_SOURCE_DIR) + "/tests/peer/";
}

void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer input closed");
    done += static_cast<size_t>(n);
  }
}
}  // namespace

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
  int input[2];
  int output[2];
  // Close-on-exec keeps these descriptors out of every spawned child; the dup2 copies on 0 and 1
  // lose the flag and survive. A child holding a stray write end would keep another peer's input
  // from ever ending.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // With -u Python does not buffer its output, so a line arrives when it is printed.
  std::vector<std::string> argv = {kPython, "-u", peerDirectory() + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int result = ::posix_spawn(&m_pid, kPython, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  m_stdin = input[1];
  m_stdout = output[0];
  if (result != 0) {
    ::close(m_stdin);
    ::close(m_stdout);
    throw std::runtime_error("cannot start " + script);
  }
  // Started last, once m_stdout is set and no later step can throw past a running thread.
  m_reader = std::thread([this] { readOutput(); });
}

PythonPeer::~PythonPeer() {
  ::close(m_stdin);  // the peer ends when its input ends
  int status = 0;
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
  while (!(exited = ::waitpid(m_pid, &status, WNOHANG) == m_pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!exited) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // The join comes after the child is reaped, when its end of the pipe is gone and read returns 0.
  // Closing m_stdout earlier could leave the reader on a reused descriptor number.
  m_reader.join();
  ::close(m_stdout);
}

void PythonPeer::readOutput() {
  std::string partial;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(m_mutex);
    // Only whole lines are stored: "ready\nlis" yields "ready" and keeps "lis" for the next read.
    for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
      m_lines.push_back(partial.substr(0, end));
    m_changed.notify_all();
  }
  std::lock_guard lock(m_mutex);
  m_ended = true;
  m_changed.notify_all();
}

void PythonPeer::send(const std::string& line) { writeAll(m_stdin, line + "\n"); }

std::optional<std::string> PythonPeer::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // The cursor moves only on a match, and then past the skipped lines as well. With "a 1", "b 2",
  // "a 3", waiting for "b" and then for "a" returns "b 2" and "a 3".
  size_t next = m_cursor;
  // The wait sits in the loop's step, so a timeout still gets one more scan for a line that came
  // in right at the deadline.
  for (bool lastLook = false;; lastLook = m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
    for (; next < m_lines.size(); ++next) {
      if (m_lines[next].rfind(prefix, 0) == 0) {
        m_cursor = next + 1;
        return m_lines[next];
      }
    }
    if (lastLook || m_ended) return std::nullopt;
  }
}

bool PythonPeer::command(const std::string& line, std::chrono::milliseconds timeout) {
  send(line);
  // "press 3" waits for "done press"; a line without a space is used whole.
  return waitForLine("done " + line.substr(0, line.find(' ')), timeout).has_value();
}

int PythonPeer::listeningPort() {
  // This moves the cursor past the line, so keep the port: a second call would wait for another
  // one.
  auto line = waitForLine("listening ");
  if (!line) throw std::runtime_error("peer did not start listening");
  return std::stoi(line->substr(10));
}

std::vector<std::string> PythonPeer::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

}  // namespace velmora::quillwren::testing
