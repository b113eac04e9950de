#pragma once
// The pairing agent BlueZ asks during pairing: it accepts numeric comparison and shows the
// passkey by publishing BT_DEVICE_PIN. It also carries the device operations the rest of the
// daemon uses on BlueZ (disconnect, paired query, forget), called on the event-loop thread.

#include <memory>
#include <optional>
#include <string>

#include "common/IEventBroker.h"
#include "glib/GlibDbus.h"
#include "glib/IPairingAgent.h"

namespace velmora::quillwren {

class PairingAgent : public IPairingAgent, public std::enable_shared_from_this<PairingAgent> {
 public:
  // The bus is held weakly: GlibDbus keeps its registered agent alive, and the two must
  // not keep each other alive.
  PairingAgent(std::shared_ptr<IEventBroker> broker, const std::shared_ptr<GlibDbus>& dbus);

  void Release() override;
  std::string RequestPinCode(const std::string& device) override;
  void DisplayPinCode(const std::string& device, const std::string& pinCode) override;
  uint32_t RequestPasskey(const std::string& device) override;
  void DisplayPasskey(const std::string& device, uint32_t passkey, uint16_t entered) override;
  void RequestConfirmation(const std::string& device, uint32_t passkey) override;
  void RequestAuthorization(const std::string& device) override;
  void AuthorizeService(const std::string& device, const std::string& uuid) override;
  void Cancel() override;

  void disconnectDevice(const std::string& mac);
  // No value for an empty MAC; false when BlueZ cannot be asked.
  std::optional<bool> isDevicePaired(const std::string& mac);
  void removeDevice(const std::string& mac);

 private:
  std::shared_ptr<GlibDbus> bus() const;

  std::shared_ptr<IEventBroker> m_broker;
  std::weak_ptr<GlibDbus> m_dbus;
};

}  // namespace velmora::quillwren
