#pragma once
// Helpers for the daemon's tests.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/TimeScale.h"

namespace velmora::quillwren::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

// Sends every log line to a private file while it lives (the previous sink is restored
// to standard output afterwards). Safe to read while other threads log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;
  size_t count(const std::string& needle) const;
  // The integer that follows "<text> " in each line that has one, in log order.
  std::vector<int> numbersAfter(const std::string& text) const;
  // Waits until the text contains needle; false after the timeout (stretched by timeScale()).
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = kExpectedWithin) const;

 private:
  FILE* m_file;
};

// Polls the condition every millisecond until it holds or the timeout, stretched by
// timeScale(), passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kExpectedWithin);

// Runs work on the event loop and waits for it to finish; a failure comes back as a
// std::runtime_error carrying the original what().
void runOnLoop(const std::function<void()>& work);

// What a command started now with popen holds open, the targets of its descriptors (paths,
// "pipe:[<inode>]", "socket:[<inode>]"): what the process leaves to any exec that closes only
// what is marked close-on-exec, its standard streams included.
std::vector<std::string> descriptorsACommandInherits();
// Of those, the sockets.
std::vector<std::string> socketsACommandInherits();

// The source and build trees: from the environment when set, else those this was built in.
std::string sourceDir();
std::string binaryDir();

}  // namespace velmora::quillwren::testing
