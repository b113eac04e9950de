#pragma once
// The framed stream-socket transport shared by the RFCOMM and TCP links (and, in tests,
// by Unix stream sockets). Protocol: an Asio stream protocol. Rules: the per-link
// constants (log name, timing record, send limit, error reporting); see BtSocketTransport.h
// and TcpSocketTransport.h.
//
// Lifecycle: connecting (0) -> connected (1) -> disconnected (2, final). The transport
// never reconnects and never closes its socket on an error; its owner destroys it.
// Everything runs on the event-loop thread.

#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>

#include "common/Cancellable.h"
#include "common/CloseOnExec.h"
#include "common/CountedClass.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/SocketAsyncWriter.h"
#include "interapp/ITransportClient.h"
#include "interapp/MessageFraming.h"

namespace velmora::quillwren {

template <typename Protocol, typename Rules>
class SocketTransport : public ITransportClient,
                        public CountedClass<SocketTransport<Protocol, Rules>>,
                        public Cancellable {
 public:
  enum State : int { CONNECTING = 0, CONNECTED = 1, DISCONNECTED = 2 };
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;
  // Past this the peer is given up: one frame of the largest message the link sends (the
  // session's bound, or the link's own frame limit when lower) and kMaxQueuedSendBytes more.
  static constexpr size_t kMaxQueuedBytes =
      kMaxQueuedSendBytes +
      (Rules::kMaxSendFrameSize != 0 ? Rules::kMaxSendFrameSize : kFrameHeaderSize + kMaxSentPayloadSize);

  ~SocketTransport() override {
    // Outstanding operations complete later with operation_aborted and find the alive
    // flag set (by the Cancellable base, once the members are gone).
    std::error_code ignored;
    m_socket.close(ignored);
    LOGV("%s %u destroyed", Rules::kName, this->instanceNumber());
  }

  void sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) override {
    if (m_state != CONNECTED) {
      LOGE("%s::sendBinaryData attempt to write on closed socket, ignore", Rules::kName);
      return;
    }
    if (Rules::kMaxSendFrameSize != 0 && kFrameHeaderSize + data.size() > Rules::kMaxSendFrameSize) {
      m_delegate->onSendError(requestId, "Message too large");
      return;
    }
    if (m_peerStalled) {
      LOGV("%s::sendBinaryData the peer does not read, requestId %u dropped", Rules::kName, requestId);
      return;
    }
    if (m_writer.wouldOverfill(kFrameHeaderSize + data.size(), kMaxQueuedBytes)) {
      giveUpStalledPeer(m_writer.queuedBytes());
      return;
    }
    m_writer.write(frameMessage(data));
  }

  TransportTimeouts getTimeouts() const override { return Rules::kTimeouts; }

  int state() const { return m_state; }

 protected:
  explicit SocketTransport(ITransportDelegate* delegate)
      : ITransportClient(delegate),
        m_socket(MainEventLoop::instance().ioContext()),
        m_writer(m_socket, [this](const std::error_code& error) { onSocketErrorOccurred(error); }) {}

  // Opens the socket for the endpoint's protocol (close-on-exec) and connects; a failure to
  // open the socket completes the connect with that error, like any other.
  void connect(const Endpoint& endpoint) {
    asyncConnectCloseOnExec(m_socket, endpoint, [alive = aliveFlag(), this](const std::error_code& error) {
      if (alive.isCancelled()) return;
      onConnectCompleted(error);
    });
  }

  // Called for every connect, read and write error, and by the derived constructors.
  void onSocketErrorOccurred(const std::error_code& error) {
    LOGE("%s::onSocketErrorOccurred %s", Rules::kName, error.message().c_str());
    if constexpr (Rules::kReportsSocketErrors) {
      Cancellable alive = aliveFlag();
      m_delegate->onSocketErrorOccured(error, ITransportDelegate::kDefault);
      if (alive.isCancelled()) return;
    } else {
      // The TCP link logs its disconnect on every error but reports it only once.
      LOGD("%s::onDisconnected %u", Rules::kName, this->instanceNumber());
    }
    onDisconnected();
  }

 private:
  // The peer leaves what is queued for it untaken: the link fails like on a socket error, so
  // that the owner's reconnect runs and the session answers what waits for the peer. The
  // report comes from the loop, never from inside the send that found the queue full (the
  // sender is in the middle of its own bookkeeping). Frames sent until then are dropped.
  void giveUpStalledPeer(size_t queued) {
    m_peerStalled = true;
    LOGE("%s %u: the peer does not read, %zu bytes queued for it; giving up the link", Rules::kName,
         this->instanceNumber(), queued);
    MainEventLoop::instance().post([alive = aliveFlag(), this] {
      if (alive.isCancelled()) return;
      onSocketErrorOccurred(std::make_error_code(std::errc::no_buffer_space));
    });
  }

  // A copy of the alive flag for completions and for checks after a report.
  Cancellable aliveFlag() const { return Cancellable(static_cast<const Cancellable&>(*this)); }

  void onConnectCompleted(const std::error_code& error) {
    if (error) {
      onSocketErrorOccurred(error);
      return;
    }
    Rules::onSocketConnected(m_socket);
    startReadHeader();
    LOGD("%s::onConnected %u", Rules::kName, this->instanceNumber());
    if (m_state != CONNECTED) {
      m_state = CONNECTED;
      m_delegate->onConnected();
    }
  }

  void onDisconnected() {
    if (m_state == DISCONNECTED) return;
    if constexpr (Rules::kReportsSocketErrors) LOGD("%s::onDisconnected %u", Rules::kName, this->instanceNumber());
    m_state = DISCONNECTED;
    Cancellable alive = aliveFlag();
    m_delegate->onServiceDisconnected();
    if (alive.isCancelled()) return;
    m_delegate->onSocketDisconnected();
  }

  void startReadHeader() {
    asio::async_read(m_socket, asio::buffer(&m_messageSize, sizeof m_messageSize),
                     [alive = aliveFlag(), this](const std::error_code& error, size_t) {
                       if (alive.isCancelled()) return;
                       receiveHeader(error);
                     });
  }

  void receiveHeader(const std::error_code& error) {
    if (error) {
      onSocketErrorOccurred(error);
      return;
    }
    uint8_t header[kFrameHeaderSize];
    std::memcpy(header, &m_messageSize, sizeof header);
    m_messageSize = frameLength(header);
    LOGV("%s::receiveHeader New message size %u", Rules::kName, m_messageSize);
    if (m_messageSize > kMaxReceivedPayloadSize) {
      // A broken or hostile stream: refuse before allocating, and let the normal
      // disconnect (and the owner's reconnect) run.
      LOGE("%s::receiveHeader size %u exceeds the limit of %u bytes", Rules::kName, m_messageSize,
           kMaxReceivedPayloadSize);
      onSocketErrorOccurred(std::make_error_code(std::errc::message_size));
      return;
    }
    m_body.resize(m_messageSize);
    asio::async_read(m_socket, asio::buffer(m_body), [alive = aliveFlag(), this](const std::error_code& error, size_t) {
      if (alive.isCancelled()) return;
      receiveBody(error);
    });
  }

  void receiveBody(const std::error_code& error) {
    if (error) {
      onSocketErrorOccurred(error);
      return;
    }
    LOGD("%s::receiveBody Complete message read, size %d", Rules::kName, static_cast<int>(m_body.size()));
    if (m_body.empty()) {
      LOGW("Received message of 0 length, discarding");
    } else {
      Cancellable alive = aliveFlag();
      m_delegate->onBinaryData(m_body);
      if (alive.isCancelled()) return;
      m_body.clear();
      // The buffer is reused; only an unusually large one is given back.
      if (m_body.capacity() > kRetainedBodyCapacity) std::vector<uint8_t>().swap(m_body);
    }
    startReadHeader();
  }

  static constexpr size_t kRetainedBodyCapacity = 1024 * 1024;
  int m_state = CONNECTING;
  bool m_peerStalled = false;
  Socket m_socket;
  std::vector<uint8_t> m_body;
  uint32_t m_messageSize = 0;
  SocketAsyncWriter<Socket> m_writer;
};

}  // namespace velmora::quillwren
