/*
 * Turns a device address text and a channel into an RFCOMM endpoint; str2ba's bytes are copied
 * unreversed because both sides hold the least significant byte first.
 */
#include "phone-bt/BtSocketTransport.h"

#include <bluetooth/bluetooth.h>

namespace velmora::quillwren {

asio::bluetooth::rfcomm_endpoint rfcommEndpoint(const std::string& mac, int channel) {
  bdaddr_t address{};
  str2ba(mac.c_str(), &address);
  asio::bluetooth::rfcomm_endpoint::device_address bytes;
  static_assert(sizeof address.b == bytes.size());
  std::memcpy(bytes.data(), address.b, bytes.size());
  return asio::bluetooth::rfcomm_endpoint(bytes, static_cast<uint8_t>(channel));
}

}  // namespace velmora::quillwren
