#pragma once
// What BlueZ asks the pairing agent; GlibDbus fixes the D-Bus replies. Called on the GLib
// main-loop thread. Device arguments are BlueZ's device object paths.

#include <cstdint>
#include <string>

namespace velmora::quillwren {

class IPairingAgent {
 public:
  virtual ~IPairingAgent() = default;
  virtual void Release() = 0;
  virtual std::string RequestPinCode(const std::string& device) = 0;
  virtual void DisplayPinCode(const std::string& device, const std::string& pinCode) = 0;
  virtual uint32_t RequestPasskey(const std::string& device) = 0;
  virtual void DisplayPasskey(const std::string& device, uint32_t passkey, uint16_t entered) = 0;
  virtual void RequestConfirmation(const std::string& device, uint32_t passkey) = 0;
  virtual void RequestAuthorization(const std::string& device) = 0;
  virtual void AuthorizeService(const std::string& device, const std::string& uuid) = 0;
  virtual void Cancel() = 0;
};

}  // namespace velmora::quillwren
