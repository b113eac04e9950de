/*
 * Hands out the transport factories and wrapper sessions of an iPhone link, all built on the same
 * iAP2Manager. A factory gets a bundle of links, which it copies into the transport it creates;
 * that transport uses them to ask about a running discovery and to have the phone disconnected.
 * The manager must not be null, because the transport dereferences it unchecked.
 */
#include "phone-iap2/Iap2IphoneLink.h"

#include "phone-bt/BluetoothManagement.h"
#include "phone-bt/BtSocketTransport.h"
#include "phone-bt/PairingAgent.h"
#include "phone-iap2/iAP2BtSocketTransport.h"
#include "phone-iap2/iAP2WrapperWampSession.h"

namespace velmora::quillwren {

// Fixes the endpoint maker to rfcommEndpoint; the factory calls it only when it has no descriptor
// to adopt.
std::shared_ptr<iAP2BtSocketTransportFactory> makeIap2BtSocketTransportFactory(std::string mac, int channel,
                                                                               bool probe, int fd,
                                                                               Iap2TransportLinks links) {
  return std::make_shared<iAP2BtSocketTransportFactory>(std::move(mac), channel, probe, fd, std::move(links),
                                                        rfcommEndpoint);
}

Iap2IphoneLink::Iap2IphoneLink(std::shared_ptr<iAP2Manager> iap2Manager,
                               std::shared_ptr<BluetoothManagement> bluetoothManagement)
    : m_iap2Manager(std::move(iap2Manager)), m_bluetoothManagement(std::move(bluetoothManagement)) {}

std::shared_ptr<ITransportFactory> Iap2IphoneLink::createTransportFactory(const std::string& mac, uint16_t channel,
                                                                          bool probe, int fd) {
  Iap2TransportLinks links;
  links.iap2Manager = m_iap2Manager;
  links.sdpStatus = m_bluetoothManagement;
  if (m_bluetoothManagement) {
    // The transport calls this from its destructor. Capturing the shared pointer by value keeps
    // the Bluetooth management alive until the last copy of the links is gone, and the agent is
    // looked up at call time because there may be none.
    links.disconnectDevice = [bluetooth = m_bluetoothManagement](const std::string& address) {
      if (bluetooth->agent()) bluetooth->agent()->disconnectDevice(address);
    };
  }
  return makeIap2BtSocketTransportFactory(mac, channel, probe, fd, std::move(links));
}

std::unique_ptr<wamp::IWampSession> Iap2IphoneLink::createWrapperSession(wamp::IWampSessionDelegate* delegate,
                                                                         const std::string& deviceIdentifier,
                                                                         std::shared_ptr<ITransportFactory> factory,
                                                                         bool subscribeDefaultTopics) {
  return std::make_unique<wamp::iAP2WrapperWampSession>(delegate, deviceIdentifier, std::move(factory), m_iap2Manager,
                                                        subscribeDefaultTopics);
}

}  // namespace velmora::quillwren
