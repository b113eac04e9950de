#pragma once
// The iPhone side of the phone link as the remote control manager sees it: iAP2 transports
// over RFCOMM to the phone and the session wrapper for other apps' media, both working with
// the one iAP2Manager.

#include <memory>

#include "interapp/IIphoneLink.h"

namespace velmora::quillwren {

class BluetoothManagement;
class iAP2Manager;

class Iap2IphoneLink final : public IIphoneLink {
 public:
  // bluetoothManagement may be empty: then no discovery holds a connect back and nobody is
  // asked to disconnect the phone.
  Iap2IphoneLink(std::shared_ptr<iAP2Manager> iap2Manager, std::shared_ptr<BluetoothManagement> bluetoothManagement);

  std::shared_ptr<ITransportFactory> createTransportFactory(const std::string& mac, uint16_t channel, bool probe,
                                                            int fd) override;
  std::unique_ptr<wamp::IWampSession> createWrapperSession(wamp::IWampSessionDelegate* delegate,
                                                           const std::string& deviceIdentifier,
                                                           std::shared_ptr<ITransportFactory> factory,
                                                           bool subscribeDefaultTopics) override;

 private:
  std::shared_ptr<iAP2Manager> m_iap2Manager;
  std::shared_ptr<BluetoothManagement> m_bluetoothManagement;
};

}  // namespace velmora::quillwren
