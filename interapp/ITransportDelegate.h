#pragma once
// Receiver of one transport's reports. Every report comes on the event-loop thread. The
// delegate outlives its transport and never destroys the transport from inside a report.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::quillwren {

class ITransportDelegate {
 public:
  // What the session's owner should do about an error; chosen by the transport.
  enum SocketErrorAction : int32_t {
    kDefault = 0,               // a plain error, normal handling
    kKillSession = 1,           // the phone reset the iPhone link: kill the stale session
    kKeepSessionRelaunch = 2,   // accessory session closed, our app was active: keep, it relaunches
    kKeepSession = 3,           // accessory session closed while another app was active: keep
    kProbeFailed = 4,           // a probe-mode iPhone link was reset by the phone
    kLinkFailure = 5,           // the iAP2 link layer failed and was detached
  };

  virtual ~ITransportDelegate() = default;

  // The link is up and messages can be sent.
  virtual void onConnected() = 0;
  // The peer's service went away; precedes onSocketDisconnected when both come.
  virtual void onServiceDisconnected() = 0;
  // The socket is closed; the transport will not recover by itself.
  virtual void onSocketDisconnected() = 0;
  // (Spelled with one r: the name the whole daemon uses.)
  virtual void onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) = 0;
  // A message given to sendBinaryData will not be sent; may come from inside that call.
  virtual void onSendError(uint32_t requestId, const std::string& reason) = 0;
  // One complete received message, the length header removed.
  virtual void onBinaryData(const std::vector<uint8_t>& message) = 0;
};

}  // namespace velmora::quillwren
