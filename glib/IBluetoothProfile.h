#pragma once
// A profile registered with BlueZ: it receives the connections that phones open to it.
// Called on the GLib main-loop thread.

#include <string>

namespace velmora::quillwren {

class IBluetoothProfile {
 public:
  virtual ~IBluetoothProfile() = default;
  virtual void Release() = 0;
  // fd: the connected socket, now owned by the receiver of the connection.
  virtual void NewConnection(const std::string& mac, int fd) = 0;
  virtual void RequestDisconnection(const std::string& mac) = 0;
};

}  // namespace velmora::quillwren
