#pragma once
// The framed transport over a TCP connection to a configured numeric host and port.

#include <string>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "interapp/SocketTransport.h"

namespace velmora::quillwren {

struct TcpTransportRules {
  static constexpr const char* kName = "TcpSocketTransport";
  static constexpr TransportTimeouts kTimeouts{500, 2200, 1000, 4000, 5000, -1};
  static constexpr size_t kMaxSendFrameSize = 0;  // no limit
  // Errors are only logged; the delegate hears the disconnect pair once.
  static constexpr bool kReportsSocketErrors = false;
  // Every message is one write and the next waits for its completion, so Nagle's algorithm
  // would hold each message that follows another until the peer's ACK arrives.
  static void onSocketConnected(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
};

// The host as a numeric address: IPv6 (with an optional "%" scope, an interface name or
// number) or IPv4 dotted decimal. Names are not resolved: they give EINVAL.
asio::ip::address parsePhoneHost(const std::string& host, std::error_code& error);

class TcpSocketTransport final : public SocketTransport<asio::ip::tcp, TcpTransportRules> {
 public:
  // Starts connecting. An unusable host is reported as a disconnect from inside the
  // constructor, before the factory returns.
  TcpSocketTransport(const std::string& host, int port, ITransportDelegate* delegate);
};

}  // namespace velmora::quillwren
