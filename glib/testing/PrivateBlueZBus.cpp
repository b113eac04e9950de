/*
 * Drives a Python peer that hosts the bus through a line protocol: a method here turns its
 * arguments into one text command, sends it, and reads the outcome from the lines the peer prints.
 * The constructor redirects DBUS_SYSTEM_BUS_ADDRESS to the peer's bus and the destructor restores
 * the earlier value, so connections meant for the mock must be opened while the object lives.
 */
#include "glib/testing/PrivateBlueZBus.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/GlibMainLoop.h"

namespace velmora::quillwren::testing {
namespace {
constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr auto kStartTimeout = std::chrono::seconds(30);

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += " " + word;
  return line;
}
}  // namespace

// "a | b" gives "a" (end 1), then resumes at 4 and gives "b"; at the last item substr clamps the
// oversized length. Empty text means no items, not one empty item.
std::vector<std::string> splitResult(const std::string& text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (size_t start = 0;;) {
    size_t end = text.find(" | ", start);
    items.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 3;
  }
  return items;
}

// Makes a single read of at most 256 bytes; a timeout, an error and end of file all come back as
// "".
std::string readAvailable(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return "";
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

#if defined(__SANITIZE_THREAD__)
#define QW_GLIB_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QW_GLIB_UNDER_TSAN 1
#endif
#endif

const char* PrivateBlueZBus::skipReason() {
#ifdef QW_GLIB_UNDER_TSAN
  return "GLib and GIO are not built with ThreadSanitizer: their own atomics show as races";
#else
  return "";
#endif
}

PrivateBlueZBus::PrivateBlueZBus() {
  // Copied because setenv may invalidate the pointer from getenv. The flag keeps "unset" apart
  // from "set but empty" for the destructor.
  if (const char* previous = std::getenv(kBusVariable)) {
    m_hadPreviousAddress = true;
    m_previousAddress = previous;
  }
  // m_peer stays null on this path, so callers must check skipReason() before using the methods
  // that talk to the peer.
  if (*skipReason()) {
    m_address = "unix:path=/nonexistent/quillwren-no-test-bus";
    setenv(kBusVariable, m_address.c_str(), 1);
    return;
  }
  m_peer = std::make_unique<PythonPeer>("bluez_bus.py");
  static std::once_flag glibStarted;
  std::call_once(glibStarted, [] { startGlibMainLoop(); });
  // The environment is changed only after both lines have arrived: the destructor does not run
  // when a constructor throws, so nothing would restore it.
  auto bus = m_peer->waitForLine("bus ", kStartTimeout);
  if (!bus || !m_peer->waitForLine("ready", kStartTimeout)) throw std::runtime_error("private bus did not start");
  m_address = bus->substr(4);
  setenv(kBusVariable, m_address.c_str(), 1);
}

PrivateBlueZBus::~PrivateBlueZBus() {
  if (m_hadPreviousAddress)
    setenv(kBusVariable, m_previousAddress.c_str(), 1);
  else
    unsetenv(kBusVariable);
}

// A timeout gives the same "" as an empty result, so objectExists() then says false and calls()
// returns an empty list.
std::string PrivateBlueZBus::query(const std::string& command) {
  m_peer->send(command);
  auto result = m_peer->waitForLine("result ", std::chrono::seconds(20));
  m_peer->waitForLine("done ");
  return result ? result->substr(7) : "";
}

bool PrivateBlueZBus::addDevice(const std::string& mac, const std::string& name) {
  return m_peer->command("device " + mac + " " + name);
}

bool PrivateBlueZBus::pairDevice(const std::string& mac) { return m_peer->command("pair " + mac); }

bool PrivateBlueZBus::objectExists(const std::string& path) { return query("exists " + path) == "yes"; }

std::vector<std::string> PrivateBlueZBus::calls(const std::string& method, const std::string& path) {
  return splitResult(query("calls " + method + " " + path));
}

// Words are separated by single spaces without quoting; "-" holds the place of an empty signature
// so that the values cannot slide into it.
bool PrivateBlueZBus::callFromBlueZ(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& method,
                                    const std::string& signature, const std::vector<std::string>& values) {
  return m_peer->command("call " + destination + " " + path + " " + interface + " " + method + " " +
                        (signature.empty() ? "-" : signature) +
                        joined(values));
}

std::vector<std::string> PrivateBlueZBus::replies(size_t n) {
  return splitResult(query("replies " + std::to_string(n)));
}

// The child inherits the redirected bus address. The exit status is dropped, so callers judge
// success by the text alone.
std::string PrivateBlueZBus::run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace velmora::quillwren::testing
