/*
 * Gives each create call a new transport, which starts connecting while it is being constructed.
 */
#include "phone-tcp/TcpSocketTransportFactory.h"

#include "phone-tcp/TcpSocketTransport.h"

namespace velmora::quillwren {

std::unique_ptr<ITransportClient> TcpSocketTransportFactory::create(ITransportDelegate* delegate) {
  return std::make_unique<TcpSocketTransport>(m_host, m_port, delegate);
}

}  // namespace velmora::quillwren
