#pragma once
// The framed transport over an RFCOMM connection to the phone app of an Android phone.

#include <memory>
#include <string>

#include "interapp/SocketTransport.h"
#include "phone-bt/BluetoothProtocol.h"
#include "phone-bt/ISdpStatus.h"

namespace velmora::quillwren {

struct RfcommTransportRules {
  static constexpr const char* kName = "BtSocketTransport";
  static constexpr TransportTimeouts kTimeouts{700, 2200, 3000, 7000, 8000, 2};
  // Larger frames are refused with onSendError: the phone's RFCOMM reader takes no more.
  static constexpr size_t kMaxSendFrameSize = 119999;
  static constexpr bool kReportsSocketErrors = true;
  template <typename Socket>
  static void onSocketConnected(Socket&) {}
};

// The RFCOMM transport over any stream protocol: the daemon uses it with
// asio::bluetooth::bluetooth, tests with Unix stream sockets.
template <typename Protocol>
class BasicBtSocketTransport : public SocketTransport<Protocol, RfcommTransportRules> {
 public:
  // target and channel name the peer in the log. While a service discovery is under way
  // the transport does not connect at all and stays silent until destroyed.
  BasicBtSocketTransport(const std::string& target, int channel, const typename Protocol::endpoint& endpoint,
                         ITransportDelegate* delegate, const std::shared_ptr<const ISdpStatus>& sdpStatus)
      : SocketTransport<Protocol, RfcommTransportRules>(delegate) {
    if (sdpStatus && sdpStatus->requestInProgress()) {
      LOGE("Async connect inhibited by SDP request in progress");
      return;
    }
    LOGD("Async connect to %s channel %d", target.c_str(), channel);
    this->connect(endpoint);
  }
};

// The endpoint of a device address text ("AA:BB:CC:DD:EE:FF", converted by BlueZ's str2ba;
// malformed text gives the all-zero address) and an RFCOMM channel.
asio::bluetooth::rfcomm_endpoint rfcommEndpoint(const std::string& mac, int channel);

class BtSocketTransport final : public BasicBtSocketTransport<asio::bluetooth::bluetooth> {
 public:
  BtSocketTransport(const std::string& mac, int channel, ITransportDelegate* delegate,
                    const std::shared_ptr<const ISdpStatus>& sdpStatus)
      : BasicBtSocketTransport(mac, channel, rfcommEndpoint(mac, channel), delegate, sdpStatus) {}
};

}  // namespace velmora::quillwren
