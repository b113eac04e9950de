/*
 * Runs one chain of asynchronous steps on the event loop: connect, then read after read until an
 * error, then close, wait and connect again. Each completion starts the next step, so one connect,
 * read or delay is pending at a time. The socket object and the last published reading outlive a
 * connection, so a value repeated after a reconnect is not published again.
 */
#include "ambient-light/AmbientLightManager.h"

#include <array>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>

#include "common/CloseOnExec.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren {
namespace {
constexpr ComponentId kSelf = ComponentId::TEST;
constexpr size_t kReadingBytes = 4;

// The service writes native (little-endian) byte order; read it bytewise so that the
// reading does not depend on the host's.
uint32_t littleEndian(const std::array<uint8_t, kReadingBytes>& bytes) {
  // The first byte is the lowest: 0x2C 0x01 0x00 0x00 gives 44 + 256 = 300. Each byte is widened
  // before its shift, since a plain byte would become a signed int and a top byte of 0x80 or more
  // would not fit after the shift by 24.
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
}  // namespace

// The buffer sits beside the socket because it must stay in place until the asynchronous read
// completes; a local array would be gone by then.
struct AmbientLightManager::Socket {
  explicit Socket(asio::io_context& io) : socket(io) {}
  asio::local::stream_protocol::socket socket;
  std::array<uint8_t, kReadingBytes> bytes{};
};

AmbientLightManager::AmbientLightManager(std::shared_ptr<IEventBroker> broker, std::string socketPath,
                                         std::shared_ptr<IOneShotTimers> timers)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_socketPath(std::move(socketPath)),
      m_timers(timers ? std::move(timers) : std::make_shared<LoopOneShotTimers>()),
      m_socket(std::make_unique<Socket>(MainEventLoop::instance().ioContext())) {
  connect();
}

AmbientLightManager::~AmbientLightManager() {
  m_reconnectTimer.reset();
  // The error_code overload keeps close from throwing out of the destructor.
  std::error_code ignored;
  m_socket->socket.close(ignored);
}

void AmbientLightManager::onEvent(const Event*) {}

void AmbientLightManager::connect() {
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  auto completion = [this, alive](const std::error_code& error) {
    // Checked before any member is touched: the completion may run after the manager is destroyed,
    // when the captured this no longer points to an object.
    if (alive.isCancelled()) return;
    if (error) {
      LOGE("AmbientLightManager failed to connect to IPC socket %s %s", m_socketPath.c_str(), error.message().c_str());
      onSocketError(error);
      return;
    }
    LOGI("AmbientLightManager IPC connected");
    readAmbientLight();
  };
  // A failure to open the socket is reported like a failed connect, from the loop like every
  // completion.
  asyncConnectCloseOnExec(m_socket->socket, asio::local::stream_protocol::endpoint(m_socketPath), completion);
}

void AmbientLightManager::readAmbientLight() {
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  asio::async_read(m_socket->socket, asio::buffer(m_socket->bytes),
                   [this, alive](const std::error_code& error, size_t) {
                     if (alive.isCancelled()) return;
                     if (error) {
                       onSocketError(error);  // a partial reading is dropped with the connection
                       return;
                     }
                     m_reading = littleEndian(m_socket->bytes);
                     LOGV("AmbientLightManager::readAmbientLight received value %u", m_reading);
                     // From a fresh start the readings 200, 100, 100, 150 publish only 100 and
                     // 150, because 200 equals the initial last published value.
                     if (m_reading != m_lastPublished) {
                       m_broker->publishEvent(EventOf<EventId::AMBIENT_LIGHT>(kSelf, m_reading));
                       m_lastPublished = m_reading;
                     }
                     readAmbientLight();
                   });
}

void AmbientLightManager::onSocketError(const std::error_code& error) {
  LOGE("AmbientLightManager::onSocketError %s", error.message().c_str());
  std::error_code ignored;
  // Closed before the delay so that the next connect starts with an unopened socket and no bytes
  // left from the old stream.
  m_socket->socket.close(ignored);
  auto alive = Cancellable(static_cast<const Cancellable&>(*this));
  m_reconnectTimer = m_timers->start(kReconnectDelayMs, [this, alive] {
    if (alive.isCancelled()) return;
    connect();
  });
}

}  // namespace velmora::quillwren
