/*
 * Makes a new transport on each call; its constructor already starts the connect unless a service
 * discovery is under way.
 */
#include "phone-bt/BtSocketTransportFactory.h"

#include "phone-bt/BtSocketTransport.h"

namespace velmora::quillwren {

std::unique_ptr<ITransportClient> BtSocketTransportFactory::create(ITransportDelegate* delegate) {
  return std::make_unique<BtSocketTransport>(m_mac, m_channel, delegate, m_sdpStatus);
}

}  // namespace velmora::quillwren
