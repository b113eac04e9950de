#pragma once
// A private system-like bus with python-dbusmock standing in for the Bluetooth daemon
// (tests/peer/bluez_bus.py). While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it, so code
// under test never reaches the machine's system bus. It also starts the GLib main-loop
// thread once per process, which serves the exported objects as in the daemon.

#include <memory>
#include <string>
#include <vector>

#include "tests/peer/PythonPeer.h"

namespace velmora::quillwren::testing {

class PrivateBlueZBus {
 public:
  // Under ThreadSanitizer no bus is started (GLib and GIO are not built with it, so their own
  // reference counts and socket code show as races) and DBUS_SYSTEM_BUS_ADDRESS points
  // nowhere; tests then skip with skipReason().
  PrivateBlueZBus();
  ~PrivateBlueZBus();
  PrivateBlueZBus(const PrivateBlueZBus&) = delete;
  PrivateBlueZBus& operator=(const PrivateBlueZBus&) = delete;

  const std::string& address() const { return m_address; }
  // Why tests on this bus cannot run in this build; empty when they can.
  static const char* skipReason();
  bool addDevice(const std::string& mac, const std::string& name);
  bool pairDevice(const std::string& mac);
  bool objectExists(const std::string& path);
  // The logged calls of a method of an object of the mock (/org/bluez by default), each with
  // its arguments joined by " ; ".
  std::vector<std::string> calls(const std::string& method, const std::string& path = "/org/bluez");
  // Makes the holder of "org.bluez" call out (see bluez_bus.py), without waiting.
  bool callFromBlueZ(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& method, const std::string& signature,
                     const std::vector<std::string>& values = {});
  // The first n answers to those calls ("<method> ok ..." or "<method> error <name>: <text>").
  std::vector<std::string> replies(size_t n);

  // Runs a command line with the bus in its environment; its standard output and error.
  static std::string run(const std::string& command);

 private:
  std::string query(const std::string& command);

  std::unique_ptr<PythonPeer> m_peer;
  std::string m_address;
  std::string m_previousAddress;
  bool m_hadPreviousAddress = false;
};

std::vector<std::string> splitResult(const std::string& text);
// What a peer wrote so far on a descriptor it keeps open; empty after the timeout.
std::string readAvailable(int fd, int timeoutMs = 5000);

}  // namespace velmora::quillwren::testing
