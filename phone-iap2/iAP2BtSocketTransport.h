#pragma once
// The phone link of an iPhone: an RFCOMM stream that carries iAP2 link packets, not WAMP
// frames. Every byte read goes to iAP2Manager's link layer, every packet the link wants to
// send comes back here to be written. WAMP travels inside the External Accessory session of
// the phone app's protocol: outgoing messages are framed (4-byte length) and handed to
// iAP2Manager, incoming session data is reassembled into frames here. Towards its delegate
// the transport counts as connected only while that session is open.
//
// States: 0 being destroyed, 1 created (connecting or adopting), 2 link lost (final),
// 3 RFCOMM up and the iAP2 link attached, 4 the WAMP session open.
//
// One implementation over the socket's protocol: the daemon uses asio::bluetooth::bluetooth,
// tests Unix stream sockets. Everything runs on the event-loop thread.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>

#include "common/Cancellable.h"
#include "common/CloseOnExec.h"
#include "common/CountedClass.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/SocketAsyncWriter.h"
#include "interapp/ITransportClient.h"
#include "interapp/ITransportFactory.h"
#include "interapp/MessageFraming.h"
#include "phone-bt/BluetoothProtocol.h"
#include "phone-bt/ISdpStatus.h"
#include "phone-iap2/iAP2Manager.h"

namespace velmora::quillwren {

// What an iPhone transport works with besides its socket.
struct Iap2TransportLinks {
  std::shared_ptr<iAP2Manager> iap2Manager;
  std::shared_ptr<const ISdpStatus> sdpStatus;  // empty: no discovery ever holds a connect back
  // Asks BlueZ to drop the phone's Bluetooth connection; empty: nobody to ask.
  std::function<void(const std::string& mac)> disconnectDevice;
};

template <typename Protocol>
class BasicIap2BtSocketTransport final : public ITransportClient,
                                         public CountedClass<BasicIap2BtSocketTransport<Protocol>>,
                                         public Cancellable {
 public:
  enum State : int { kDestroying = 0, kCreated = 1, kLost = 2, kLinkUp = 3, kSessionOpen = 4 };
  static constexpr TransportTimeouts kTimeouts{500, 2200, 6000, 12100, 13000, -1};
  static constexpr size_t kReadSize = 65536;

  BasicIap2BtSocketTransport(ITransportDelegate* delegate, std::string mac, bool probe, Iap2TransportLinks links)
      : ITransportClient(delegate),
        m_socket(MainEventLoop::instance().ioContext()),
        m_probe(probe),
        m_mac(std::move(mac)),
        m_links(std::move(links)),
        m_writer(m_socket, [this](const std::error_code& error) { onWriteFailed(error); }) {
    setup();
  }

  ~BasicIap2BtSocketTransport() override {
    const bool attached = m_state >= kLinkUp;
    m_state = kDestroying;
    iAP2Manager& manager = *m_links.iap2Manager;
    if (attached) manager.detached();
    // Nothing of the manager reaches this transport once it is gone.
    manager.setSendPhysical({});
    manager.removeEASessionListener(m_eaListenerId);
    manager.setFatalErrorCallback({});
    manager.setEAReceiveHandler({});
    LOGV("iAP2BtSocketTransport %u destroying", this->instanceNumber());
    std::error_code ignored;
    m_socket.close(ignored);
    if (m_links.disconnectDevice) m_links.disconnectDevice(m_mac);
  }

  // Adopts a connected descriptor (ownership passes on success) and attaches the link at
  // once. Throws when the socket cannot take the descriptor.
  void adopt(int fd) {
    setCloseOnExec(fd);  // BlueZ's descriptor comes close-on-exec through GLib; others may not
    m_socket.assign(Protocol(), fd);
    LOGD("Using existing fd %d to create iAP2BtSocketTransport", fd);
    onConnectSucceeded();
  }

  // Starts connecting, unless a service discovery runs (then the transport stays silent in
  // state 1 until destroyed).
  void connect(const typename Protocol::endpoint& endpoint, const std::string& target, int channel) {
    if (m_links.sdpStatus && m_links.sdpStatus->requestInProgress()) {
      LOGE("Async connect inhibited by SDP request in progress");
      return;
    }
    LOGD("Opening iAP2BtSocketTransport instance id %u to %s channel %d%s", this->instanceNumber(), target.c_str(),
         channel, m_probe ? " (probe mode)" : "");
    asyncConnectCloseOnExec(m_socket, endpoint, [alive = aliveFlag(), this](const std::error_code& error) {
      if (alive.isCancelled()) return;
      if (error) {
        onSocketErrorOccurred(error, ITransportDelegate::kDefault);
        return;
      }
      onConnectSucceeded();
    });
  }

  void sendBinaryData(const std::vector<uint8_t>& data, uint32_t) override {
    if (m_state <= kLost) return;
    m_links.iap2Manager->sendEAData(frameMessage(data), iAP2Manager::kWampProtocolId);
  }

  TransportTimeouts getTimeouts() const override { return kTimeouts; }

  int state() const { return m_state; }

  // External Accessory data of the WAMP session: reassembles the 4-byte-length frames. A
  // frame may span blocks, a block may hold several frames; a length of 0 is an empty
  // message. A length above the links' frame limit fails the link (EMSGSIZE).
  void recvProcessed(const std::vector<uint8_t>& data) {
    if (m_state < kLinkUp) {
      LOGE("iAP2BtSocketTransport::recvProcessed attempt when socket is closed, ignore");
      return;
    }
    if (m_refused) return;
    m_messageBuffer.insert(m_messageBuffer.end(), data.begin(), data.end());
    LOGV("inserting %zd bytes into message buffer, size now %zd", data.size(), m_messageBuffer.size() - m_readOffset);
    Cancellable alive = aliveFlag();
    while (m_readOffset < m_messageBuffer.size()) {
      size_t available = m_messageBuffer.size() - m_readOffset;
      if (!m_haveHeader) {
        if (available < kFrameHeaderSize) {
          LOGV("Not enough data to read packet size from socket %zd", available);
          break;
        }
        m_pendingSize = frameLength(&m_messageBuffer[m_readOffset]);
        m_readOffset += kFrameHeaderSize;
        available -= kFrameHeaderSize;
        m_haveHeader = true;
        LOGV("iAP2BtSocketTransport::recvProcessed New message size %u bytes available %zd", m_pendingSize, available);
        if (m_pendingSize > kMaxReceivedPayloadSize) {
          LOGE("iAP2BtSocketTransport::recvProcessed size %u exceeds the limit of %u bytes", m_pendingSize,
               kMaxReceivedPayloadSize);
          refuseStream();
          return;
        }
      }
      if (available < m_pendingSize) {
        LOGV("Not enough data to read complete packet (%zd of %d)", available, static_cast<int>(m_pendingSize));
        break;
      }
      LOGV("iAP2BtSocketTransport::recvProcessed Complete message read, size %d", static_cast<int>(m_pendingSize));
      auto begin = m_messageBuffer.begin() + static_cast<std::ptrdiff_t>(m_readOffset);
      std::vector<uint8_t> message(begin, begin + m_pendingSize);
      m_readOffset += m_pendingSize;
      m_pendingSize = 0;
      m_haveHeader = false;
      m_delegate->onBinaryData(message);
      if (alive.isCancelled()) return;
    }
    // Consumed bytes leave once per block, so a block of many frames costs one move.
    m_messageBuffer.erase(m_messageBuffer.begin(), m_messageBuffer.begin() + static_cast<std::ptrdiff_t>(m_readOffset));
    m_readOffset = 0;
  }

  void onSocketErrorOccurred(const std::error_code& error, ITransportDelegate::SocketErrorAction action) {
    if (m_state == kDestroying) {
      LOGE("iAP2BtSocketTransport::onSocketErrorOccured when about to be destructed");
      return;
    }
    LOGE("iAP2BtSocketTransport::onSocketErrorOccurred %s", error.message().c_str());
    std::error_code reported = error;
    ITransportDelegate::SocketErrorAction reportedAction = action;
    if (m_probe && error.value() == ECONNRESET) {
      reported = std::error_code(0, std::system_category());
      reportedAction = ITransportDelegate::kProbeFailed;
    } else if (error.value() == 0 && action == ITransportDelegate::kKillSession) {
      reported = std::make_error_code(std::errc::connection_reset);
    } else if (!m_probe && error.value() == ECONNRESET && action == ITransportDelegate::kDefault) {
      reportedAction = ITransportDelegate::kKillSession;
    }
    Cancellable alive = aliveFlag();
    m_delegate->onSocketErrorOccured(reported, reportedAction);
    if (alive.isCancelled()) return;
    LOGD("Calling onDisconnected");
    onDisconnected();
  }

 private:
  Cancellable aliveFlag() const { return Cancellable(static_cast<const Cancellable&>(*this)); }

  void setup() {
    iAP2Manager& manager = *m_links.iap2Manager;
    manager.setFatalErrorCallback([this](int action) {
      onSocketErrorOccurred(std::error_code(0, std::system_category()),
                            static_cast<ITransportDelegate::SocketErrorAction>(action));
    });
    manager.setSendPhysical([this](std::vector<uint8_t> bytes) { sendPhysical(std::move(bytes)); });
    manager.setEAReceiveHandler([this](const std::vector<uint8_t>& bytes) { recvProcessed(bytes); });
    m_eaListenerId = manager.addEASessionListener([this](bool up, uint16_t) {
      if (up) {
        onEAConnected();
      } else {
        onEADisconnected();
      }
    });
  }

  void onConnectSucceeded() {
    if (m_state == kCreated || m_state == kLost) {
      LOGD("iAP2BtSocketTransport::onConnected %u", this->instanceNumber());
      m_state = kLinkUp;
      m_links.iap2Manager->attached(m_probe);
    } else {
      LOGE("iAP2BtSocketTransport::onConnected wrong state: %d", m_state);
    }
    startRead();
  }

  void startRead() {
    if (m_state == kDestroying) {
      LOGE("iAP2BtSocketTransport::readPhysical when about to be destructed");
      return;
    }
    m_readBuffer.resize(kReadSize);
    m_socket.async_read_some(asio::buffer(m_readBuffer),
                             [alive = aliveFlag(), this](const std::error_code& error, size_t count) {
                               if (alive.isCancelled()) return;
                               readPhysical(error, count);
                             });
  }

  void readPhysical(const std::error_code& error, size_t count) {
    if (m_state <= kLost) return;  // the link is gone and its socket closed: nothing more to read
    if (error) {
      onSocketErrorOccurred(error, ITransportDelegate::kDefault);
      return;
    }
    if (count > 0) {
      LOGV("iAP2BtSocketTransport read %d bytes, sending to iAP2 LL for processing", static_cast<int>(count));
      m_readBuffer.resize(count);
      m_links.iap2Manager->processReceivedData(m_readBuffer.data(), m_readBuffer.size());
    }
    startRead();
  }

  void sendPhysical(std::vector<uint8_t> bytes) {
    if (m_state < kLinkUp) {
      LOGE("iAP2BtSocketTransport::sendPhysical attempt to write on closed socket, ignore");
      return;
    }
    if (m_peerStalled) return;
    // A phone that repeats packets gets an acknowledgement for each; while it does not read,
    // the latest one waiting says all that the others would.
    if (isPureAck(bytes) && m_writer.replaceLastWaiting(isPureAck, bytes)) return;
    // Link packets, not WAMP frames: a large message waits in the link layer's session queue
    // and leaves in packets as the phone acknowledges them, so no frame needs room here.
    if (m_writer.wouldOverfill(bytes.size(), kMaxQueuedSendBytes)) {
      giveUpStalledPeer(m_writer.queuedBytes());
      return;
    }
    m_writer.write(std::move(bytes));
  }

  // A link packet of the header alone with only the ACK bit: it carries nothing but numbers.
  static bool isPureAck(const std::vector<uint8_t>& packet) {
    return packet.size() == kiAP2PacketHeaderLen && packet[0] == kiAP2PacketSOP1 && packet[1] == kiAP2PacketSOP2 &&
           packet[4] == kiAP2PacketControlACK;
  }

  // The phone leaves what is queued for it untaken: the link fails like on a socket error,
  // reported from the loop (this runs inside the link layer's own step).
  void giveUpStalledPeer(size_t queued) {
    m_peerStalled = true;
    LOGE("iAP2BtSocketTransport %u: the phone does not read, %zu bytes queued for it; giving up the link",
         this->instanceNumber(), queued);
    MainEventLoop::instance().post([alive = aliveFlag(), this] {
      if (alive.isCancelled()) return;
      onSocketErrorOccurred(std::make_error_code(std::errc::no_buffer_space), ITransportDelegate::kDefault);
    });
  }

  // Writes still queued when the link was given up fail with it: reported once, by the loss.
  void onWriteFailed(const std::error_code& error) {
    if (m_state <= kLost) {
      LOGD("iAP2BtSocketTransport %u: write after the link was lost failed: %s", this->instanceNumber(),
           error.message().c_str());
      return;
    }
    onSocketErrorOccurred(error, ITransportDelegate::kDefault);
  }

  void onEAConnected() {
    if (m_state <= kLost) {
      LOGE("iAP2BtSocketTransport::onEAConnected when not BT connected");
      return;
    }
    LOGD("iAP2SocketTransport::onEAConnected %u", this->instanceNumber());
    m_state = kSessionOpen;
    m_messageBuffer.clear();  // a new session starts with a new frame
    m_readOffset = 0;
    m_pendingSize = 0;
    m_haveHeader = false;
    m_delegate->onConnected();
  }

  void onEADisconnected() {
    if (m_state != kSessionOpen) {
      LOGE("iAP2BtSocketTransport::onEADisconnected when not EA connected");
      return;
    }
    LOGD("iAP2SocketTransport::onEADisconnected %u", this->instanceNumber());
    m_state = kLinkUp;
    auto action = m_links.iap2Manager->media().isVelmoraAppActive() ? ITransportDelegate::kKeepSessionRelaunch
                                                                     : ITransportDelegate::kKeepSession;
    Cancellable alive = aliveFlag();
    m_delegate->onSocketErrorOccured(std::error_code(0, std::system_category()), action);
    if (alive.isCancelled()) return;
    m_delegate->onServiceDisconnected();
  }

  // A hostile or broken frame length: the link fails through the normal error path, from
  // the loop (this runs inside the link layer's own step).
  void refuseStream() {
    m_refused = true;
    m_messageBuffer.clear();
    m_readOffset = 0;
    MainEventLoop::instance().post([alive = aliveFlag(), this] {
      if (alive.isCancelled()) return;
      onSocketErrorOccurred(std::make_error_code(std::errc::message_size), ITransportDelegate::kDefault);
    });
  }

  void onDisconnected() {
    if (m_state <= kLost) {
      LOGE("iAP2BtSocketTransport::onDisconnected when not BT connected");
      return;
    }
    LOGD("iAP2BtSocketTransport::onDisconnected %u connected %d", this->instanceNumber(), m_state);
    Cancellable alive = aliveFlag();
    const bool sessionOpen = m_state == kSessionOpen;
    m_state = kLost;
    if (sessionOpen) {
      m_delegate->onServiceDisconnected();
      if (alive.isCancelled()) return;
    }
    m_delegate->onSocketDisconnected();
    if (alive.isCancelled()) return;
    m_links.iap2Manager->detached();
    // The phone learns at once that the link is gone, and nothing more is read from it.
    std::error_code ignored;
    m_socket.close(ignored);
  }

  int m_state = kCreated;
  typename Protocol::socket m_socket;
  const bool m_probe;
  const std::string m_mac;
  std::vector<uint8_t> m_messageBuffer;
  size_t m_readOffset = 0;  // start of the unconsumed bytes in m_messageBuffer
  std::vector<uint8_t> m_readBuffer;
  uint32_t m_pendingSize = 0;
  bool m_haveHeader = false;
  bool m_refused = false;
  bool m_peerStalled = false;
  Iap2TransportLinks m_links;
  SocketAsyncWriter<typename Protocol::socket> m_writer;
  uint32_t m_eaListenerId = 0;
};

using iAP2BtSocketTransport = BasicIap2BtSocketTransport<asio::bluetooth::bluetooth>;

// Makes the one transport of an iPhone link: connecting (fd < 0), in probe mode, or
// adopting a descriptor BlueZ handed over (fd >= 0; owned by the factory until adopted,
// closed with the factory when never adopted).
template <typename Protocol>
class BasicIap2BtSocketTransportFactory final : public ITransportFactory {
 public:
  using Transport = BasicIap2BtSocketTransport<Protocol>;
  using EndpointFor = std::function<typename Protocol::endpoint(const std::string& mac, int channel)>;

  BasicIap2BtSocketTransportFactory(std::string mac, int channel, bool probe, int fd, Iap2TransportLinks links,
                                    EndpointFor endpointFor)
      : m_mac(std::move(mac)),
        m_channel(channel),
        m_probe(probe),
        m_fd(fd),
        m_links(std::move(links)),
        m_endpointFor(std::move(endpointFor)) {}

  ~BasicIap2BtSocketTransportFactory() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override { return createTransport(delegate); }

  std::unique_ptr<Transport> createTransport(ITransportDelegate* delegate) {
    LOGD("Create iAP2BtSocketTransport");
    try {
      if (m_adopted) {
        LOGE("iAP2BtSocketTransport fd was adopted already, will not attempt to create transport");
        return nullptr;
      }
      if (m_fd >= 0) {
        if (::fcntl(m_fd, F_GETFD) < 0) {
          LOGE("iAP2BtSocketTransport fd %d is invalid, will not attempt to create transport", m_fd);
          m_fd = -1;  // not ours to close any more: the number may be reused
          return nullptr;
        }
        auto transport = std::make_unique<Transport>(delegate, m_mac, false, m_links);
        int fd = m_fd;
        m_fd = -1;
        m_adopted = true;
        try {
          transport->adopt(fd);
        } catch (...) {
          ::close(fd);
          throw;
        }
        return transport;
      }
      auto transport = std::make_unique<Transport>(delegate, m_mac, m_probe, m_links);
      transport->connect(m_endpointFor(m_mac, m_channel), m_mac, m_channel);
      return transport;
    } catch (const std::exception& error) {
      LOGE("Failed to create iAP2BtSocketTransport (bad fd?)");
      LOGD("iAP2BtSocketTransport creation: %s", error.what());
      return nullptr;
    }
  }

  const std::string& mac() const { return m_mac; }
  int channel() const { return m_channel; }
  bool probe() const { return m_probe; }

 private:
  std::string m_mac;
  int m_channel;
  bool m_probe;
  int m_fd;
  bool m_adopted = false;
  Iap2TransportLinks m_links;
  EndpointFor m_endpointFor;
};

using iAP2BtSocketTransportFactory = BasicIap2BtSocketTransportFactory<asio::bluetooth::bluetooth>;

// The daemon's factory: RFCOMM to the phone's address and channel.
std::shared_ptr<iAP2BtSocketTransportFactory> makeIap2BtSocketTransportFactory(std::string mac, int channel,
                                                                               bool probe, int fd,
                                                                               Iap2TransportLinks links);

}  // namespace velmora::quillwren
