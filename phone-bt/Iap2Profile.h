#pragma once
// The iAP2 profile: every RFCOMM connection an iPhone opens to the device's iAP2 service
// becomes BT_INCOMING_CONNECTION carrying the connected descriptor.
//
// The descriptor travels with the event: the transport that adopts it closes it, and the
// remote control manager closes one that nobody adopted. The profile only lists it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/IEventBroker.h"
#include "glib/IBluetoothProfile.h"

namespace velmora::quillwren {

class Iap2Profile : public IBluetoothProfile, public std::enable_shared_from_this<Iap2Profile> {
 public:
  explicit Iap2Profile(std::shared_ptr<IEventBroker> broker);

  void Release() override;
  void NewConnection(const std::string& mac, int fd) override;
  // Forgets the listed descriptors without closing them: their owners close them.
  void RequestDisconnection(const std::string& mac) override;

  // Set while a pairing runs (event-loop thread); the next connection reports it.
  std::atomic<bool> m_pairing{false};
  // Every descriptor received, in arrival order (GLib thread only).
  std::vector<int> m_fds;

 private:
  std::shared_ptr<IEventBroker> m_broker;
};

}  // namespace velmora::quillwren
