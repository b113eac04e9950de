/*
 * Turns a host and port into a connecting transport; the host text is parsed as an address without
 * a name lookup, and a parse failure takes the socket error path instead of starting a connect.
 */
#include "phone-tcp/TcpSocketTransport.h"

namespace velmora::quillwren {

asio::ip::address parsePhoneHost(const std::string& host, std::error_code& error) {
  return asio::ip::make_address(host, error);
}

TcpSocketTransport::TcpSocketTransport(const std::string& host, int port, ITransportDelegate* delegate)
    : SocketTransport(delegate) {
  LOGD("Opening TcpSocketTransport instance id %u to %s port %d", instanceNumber(), host.c_str(), port);
  std::error_code error;
  asio::ip::address address = parsePhoneHost(host, error);
  if (error) {
    onSocketErrorOccurred(error);
    return;
  }
  connect(asio::ip::tcp::endpoint(address, static_cast<uint16_t>(port)));
}

}  // namespace velmora::quillwren
