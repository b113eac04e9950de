/*
 * Gives tests temporary directories, a captured log, polling and a way to run work on the event
 * loop. The log queries build on text(), which reads the whole capture file anew, so each answer
 * covers what had reached the file by then. waitFor repeats such a query through waitUntil, while
 * runOnLoop blocks its caller until the loop has finished the work.
 */
#include "common/testing/TestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern must
  // be a writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qw-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(m_path, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

LogCapture::LogCapture() : m_file(std::tmpfile()) {
  if (!m_file) throw std::runtime_error("tmpfile failed");
  setLogSinkForTesting(m_file);
}

LogCapture::~LogCapture() {
  // The sink is switched back before the file is closed, so that later log lines do not go to a
  // closed stream.
  setLogSinkForTesting(nullptr);
  std::fclose(m_file);
}

std::string LogCapture::text() const {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  // pread takes its own offset and leaves the file position alone, so reading does not disturb
  // where the logger writes next.
  for (ssize_t n; (n = ::pread(fileno(m_file), buffer, sizeof buffer, offset)) > 0; offset += n)
    content.append(buffer, static_cast<size_t>(n));
  return content;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::string all = text();
  size_t start = 0;
  // Only text ended by a newline counts as a line; a last line still being written is left out.
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    result.push_back(all.substr(start, end - start));
  return result;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

size_t LogCapture::count(const std::string& needle) const {
  std::string all = text();
  size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa", not three times.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<int> LogCapture::numbersAfter(const std::string& text) const {
  std::vector<int> numbers;
  const std::string needle = text + " ";
  for (const std::string& line : lines()) {
    // Only the first match in a line is looked at: for "size", the line "size 12 size 30" gives
    // 12.
    size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    const char* start = line.c_str() + at + needle.size();
    char* end = nullptr;
    long value = std::strtol(start, &end, 10);
    // strtol leaves end at start when no number follows, and such a line adds nothing.
    if (end != start) numbers.push_back(static_cast<int>(value));
  }
  return numbers;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return contains(needle); }, timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void runOnLoop(const std::function<void()>& work) {
  // Posting from the loop thread and then waiting would block the very thread that has to run the
  // work.
  if (MainEventLoop::isAsioThread()) {
    work();
    return;
  }
  // The failure crosses threads as text: an exception object shared between the loop and the
  // caller is freed by whichever side drops it last, which ThreadSanitizer cannot follow through
  // the uninstrumented runtime and reports as a race.
  std::promise<std::string> done;
  // Capturing locals by reference works because the caller stays in get() below until the promise
  // is set, the last thing the posted work does with them.
  MainEventLoop::instance().post([&] {
    std::string failure;
    try {
      work();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    done.set_value(std::move(failure));
  });
  const std::string failure = done.get_future().get();
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::vector<std::string> descriptorsACommandInherits() {
  // The shell lists the descriptors it was started with. popen, not the daemon's runner (which
  // closes everything above 2 in every command), so that what each descriptor itself leaves to
  // an exec shows.
  std::string listing;
  // $$ is the shell's own process id, so readlink, a child of it, reports the shell's descriptors
  // and not its own. The "e" marks this end of the pipe close-on-exec.
  if (FILE* shell = ::popen(R"(for fd in /proc/$$/fd/*; do readlink "$fd"; done)", "re")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) listing.append(buffer, got);
    ::pclose(shell);
  }
  return splitLines(listing);
}

std::vector<std::string> socketsACommandInherits() {
  std::vector<std::string> sockets;
  for (const std::string& target : descriptorsACommandInherits())
    if (target.starts_with("socket:")) sockets.push_back(target);
  return sockets;
}

std::string sourceDir() {
  const char* dir = std::getenv("QW_SOURCE_DIR");
  return dir ? dir : QW_DEFAULT_SOURCE_DIR;
}

std::string binaryDir() {
  const char* dir = std::getenv("QW_BINARY_DIR");
  return dir ? dir : QW_DEFAULT_BINARY_DIR;
}

}  // namespace velmora::quillwren::testing
