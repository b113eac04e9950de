#pragma once
// What the remote control manager needs of the iPhone accessory link: the transport
// factory that carries WAMP inside the iAP2 accessory session over RFCOMM, and the session
// wrapper that shows other apps' media. The accessory link supplies both; a daemon without
// it makes no iPhone session at all.

#include <cstdint>
#include <memory>
#include <string>

#include "interapp/ITransportFactory.h"
#include "interapp/IWampSession.h"

namespace velmora::quillwren {

class IIphoneLink {
 public:
  virtual ~IIphoneLink() = default;
  // The factory for the iPhone at mac on the RFCOMM channel: in probe mode, or adopting
  // the socket that BlueZ handed over (fd >= 0; ownership passes to the factory; -1 none).
  virtual std::shared_ptr<ITransportFactory> createTransportFactory(const std::string& mac, uint16_t channel,
                                                                    bool probe, int fd) = 0;
  // The session that wraps a plain WAMP session for media of other apps.
  virtual std::unique_ptr<wamp::IWampSession> createWrapperSession(wamp::IWampSessionDelegate* delegate,
                                                                   const std::string& deviceIdentifier,
                                                                   std::shared_ptr<ITransportFactory> factory,
                                                                   bool subscribeDefaultTopics) = 0;
};

}  // namespace velmora::quillwren
