#pragma once
// One byte-message connection to the phone app. A transport starts connecting as soon as
// its factory has built it and is closed only by destroying it; after destruction it
// reports nothing more.

#include <cstdint>
#include <vector>

#include "interapp/ITransportDelegate.h"

namespace velmora::quillwren {

// Timing values of a transport, read by the reconnect decorator; durations in ms.
struct TransportTimeouts {
  int32_t reconnectDelayMs = 0;         // first rebuild delay, floor of the doubled delay
  int32_t maxReconnectDelayMs = 0;      // ceiling of the doubled rebuild delay
  int32_t inactivityTimeoutMs = 0;      // first time given to connect, floor of the doubled timeout
  int32_t maxInactivityTimeoutMs = 0;   // ceiling of the doubled connect timeout
  int32_t spareTimeoutMs = 0;           // supplied by every transport, read by nothing
  int32_t maxReconnectAttempts = -1;    // rebuilds without a connection before ECONNREFUSED; <= 0 never

  bool operator==(const TransportTimeouts&) const = default;
};

class ITransportClient {
 public:
  explicit ITransportClient(ITransportDelegate* delegate) : m_delegate(delegate) {}
  virtual ~ITransportClient() = default;
  ITransportClient(const ITransportClient&) = delete;
  ITransportClient& operator=(const ITransportClient&) = delete;

  // Puts the 4-byte big-endian length in front of data and queues the frame. requestId only
  // names the message in an onSendError report.
  virtual void sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) = 0;
  virtual TransportTimeouts getTimeouts() const = 0;

 protected:
  ITransportDelegate* m_delegate;  // not owned
};

}  // namespace velmora::quillwren
