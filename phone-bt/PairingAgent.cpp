/*
 * Answers BlueZ's pairing callbacks and runs a few device commands against it over D-Bus. Apart
 * from the numeric comparison request, the callbacks just log, and the two that return a value
 * give an empty PIN or 0. That request looks up the phone's address and name and publishes them
 * with the passkey through the broker. The device commands turn a MAC into an object path and give
 * up when there is none.
 */
#include "phone-bt/PairingAgent.h"

#include <glib.h>

#include <cstdio>

#include "common/Log.h"
#include "phone-bt/BluetoothHci.h"

namespace velmora::quillwren {

PairingAgent::PairingAgent(std::shared_ptr<IEventBroker> broker, const std::shared_ptr<GlibDbus>& dbus)
    : m_broker(std::move(broker)), m_dbus(dbus) {}

std::shared_ptr<GlibDbus> PairingAgent::bus() const {
  // The returned pointer keeps the connection alive while the caller uses it; null means it is
  // already gone.
  auto dbus = m_dbus.lock();
  if (!dbus) LOGE("No dbus connection");
  return dbus;
}

void PairingAgent::Release() { LOGD("Release"); }

std::string PairingAgent::RequestPinCode(const std::string& device) {
  LOGD("RequestPinCode %s", device.c_str());
  return "";
}

void PairingAgent::DisplayPinCode(const std::string& device, const std::string& pinCode) {
  LOGD("DisplayPinCode %s: %s", device.c_str(), pinCode.c_str());
}

uint32_t PairingAgent::RequestPasskey(const std::string& device) {
  LOGD("RequestPasskey %s", device.c_str());
  return 0;
}

void PairingAgent::DisplayPasskey(const std::string& device, uint32_t passkey, uint16_t entered) {
  LOGD("DisplayPasskey %s: %d entered %d", device.c_str(), passkey, entered);
}

void PairingAgent::RequestConfirmation(const std::string& device, uint32_t passkey) {
  LOGI("%s is requesting authorization to pair, passkey %u", device.c_str(), passkey);
  auto dbus = bus();
  std::string address = dbus ? dbus->getStringProperty(device, "Address") : "";
  char name[kRemoteNameSize] = {};
  // Without a remote name no event goes out, yet the callback still returns normally.
  if (hcitool_read_remote_name(address.c_str(), name) != 0 || name[0] == '\0') return;
  char pin[16];
  // Zero-padded to six digits: passkey 1234 is published as "001234".
  std::snprintf(pin, sizeof pin, "%06u", passkey);
  m_broker->publishEvent(events::BluetoothPin(ComponentId::BT_PAIRING, address, name, pin));
}

void PairingAgent::RequestAuthorization(const std::string& device) { LOGD("RequestAuthorization %s", device.c_str()); }

void PairingAgent::AuthorizeService(const std::string& device, const std::string& uuid) {
  LOGD("AuthorizeService %s: %s", device.c_str(), uuid.c_str());
}

void PairingAgent::Cancel() { LOGD("Cancel"); }

void PairingAgent::disconnectDevice(const std::string& mac) {
  std::string path = GlibDbus::devicePath(mac);
  if (path.empty()) return;
  if (auto dbus = bus()) dbus->callDeviceMethod(path, "Disconnect");
}

std::optional<bool> PairingAgent::isDevicePaired(const std::string& mac) {
  if (mac.empty()) return std::nullopt;
  std::string path = GlibDbus::devicePath(mac);
  if (path.empty()) return false;
  auto dbus = bus();
  return dbus && dbus->getBooleanProperty(path, "Paired");
}

void PairingAgent::removeDevice(const std::string& mac) {
  std::string path = GlibDbus::devicePath(mac);
  if (path.empty()) return;
  // RemoveDevice takes the object path inside a one-element tuple, hence "(o)".
  if (auto dbus = bus()) dbus->callAdapterMethod("RemoveDevice", g_variant_new("(o)", path.c_str()));
}

}  // namespace velmora::quillwren
