#pragma once
// Passes on the ambient-light service's readings: the service writes 4-byte little-endian
// unsigned readings on a Unix stream socket; every reading that differs from the last one
// published becomes AMBIENT_LIGHT. Any socket error (the service absent, gone or closing
// mid-reading) is logged and the connection is tried again 5 s later, for as long as the
// manager lives. The manager never writes to the socket. Completions run on the loop thread.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/Cancellable.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"

namespace velmora::quillwren {

class AmbientLightManager final : public IEventObserver, public Cancellable {
 public:
  static constexpr int kReconnectDelayMs = 5000;
  static constexpr uint32_t kInitialLastPublished = 200;

  // Starts the first connect at once. timers: the loop's timers when empty.
  AmbientLightManager(std::shared_ptr<IEventBroker> broker, std::string socketPath,
                      std::shared_ptr<IOneShotTimers> timers = {});
  ~AmbientLightManager() override;

  void onEvent(const Event* event) override;

 private:
  struct Socket;  // keeps asio out of this header
  void connect();
  void readAmbientLight();
  void onSocketError(const std::error_code& error);

  std::shared_ptr<IEventBroker> m_broker;
  const std::string m_socketPath;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<Socket> m_socket;
  uint32_t m_reading = 100;
  std::unique_ptr<IOneShotTimers::Handle> m_reconnectTimer;
  uint32_t m_lastPublished = kInitialLastPublished;
};

}  // namespace velmora::quillwren
