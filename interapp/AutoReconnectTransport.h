#pragma once
// A transport that owns another one and rebuilds it, after a delay that doubles from one
// attempt to the next, whenever it loses its link or fails to connect in time. All delays
// and limits come from the first inner transport's timing record. Everything runs on the
// event-loop thread.

#include <cstdint>
#include <memory>

#include "common/CountedClass.h"
#include "common/Timer.h"
#include "interapp/ITransportFactory.h"

namespace velmora::quillwren {

class AutoReconnectTransport final : public ITransportClient,
                                     public ITransportDelegate,
                                     public CountedClass<AutoReconnectTransport> {
 public:
  // Builds the first inner transport (which may report from inside this constructor) and
  // gives it the first inactivity timeout to connect.
  AutoReconnectTransport(ITransportDelegate* delegate, std::shared_ptr<ITransportFactory> innerFactory);
  ~AutoReconnectTransport() override;

  // Passed to the inner transport; dropped without a report while there is none.
  void sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) override;
  // The inner transport's record; 0, 0, 0, 0, 0, -1 while there is none.
  TransportTimeouts getTimeouts() const override;

  // Reports of the inner transport.
  void onConnected() override;
  void onServiceDisconnected() override;
  void onSocketDisconnected() override;
  void onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) override;
  void onSendError(uint32_t requestId, const std::string& reason) override;
  void onBinaryData(const std::vector<uint8_t>& message) override;

  // The doubling rule of both delays: floor when twice the current value is below it,
  // otherwise twice the current value up to the ceiling (compared as unsigned 32-bit).
  static int32_t nextDelay(int32_t current, int32_t floor, int32_t ceiling);

 private:
  void armInactivityTimer();
  void onInactivityExpired();
  // Defers the reaction to a lost inner transport to a later loop turn, so the inner
  // transport is never destroyed from inside one of its own reports.
  void actOnSocketDisconnected(uint32_t delayMs);
  void disconnectStep(uint32_t delayMs);
  void rebuild();

  std::shared_ptr<ITransportFactory> m_innerFactory;
  std::unique_ptr<ITransportClient> m_inner;
  std::unique_ptr<Timer> m_resetTimer;
  std::unique_ptr<Timer> m_inactivityTimer;
  std::unique_ptr<Timer> m_disconnectTimer;
  TransportTimeouts m_timeouts{0, 0, 0, 0, 0, -1};
  bool m_enabled = true;
  int32_t m_reconnectDelayMs = 500;
  int32_t m_inactivityTimeoutMs = 1000;
  int32_t m_attempts = 0;
};

// Wraps another factory so that every transport it makes reconnects by itself.
class AutoReconnectTransportFactory final : public ITransportFactory {
 public:
  explicit AutoReconnectTransportFactory(std::shared_ptr<ITransportFactory> innerFactory)
      : m_innerFactory(std::move(innerFactory)) {}
  // Never empty.
  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override;
  const std::shared_ptr<ITransportFactory>& innerFactory() const { return m_innerFactory; }

 private:
  std::shared_ptr<ITransportFactory> m_innerFactory;
};

}  // namespace velmora::quillwren
