/*
 * Keeps a phone link alive by standing between a delegate and a replaceable inner transport. Most
 * inner reports go straight to the delegate, but a closed socket goes through
 * actOnSocketDisconnected, disconnectStep and rebuild, each step started by a timer. The
 * inactivity timer feeds the same path when a new inner transport does not connect in time. Both
 * delays grow with each failure and fall back to their first values in onConnected.
 */
#include "interapp/AutoReconnectTransport.h"

#include <algorithm>

#include "common/Log.h"

namespace velmora::quillwren {

// Doubling in unsigned arithmetic avoids signed overflow. With floor 1000 and ceiling 5000, a
// current value of 1000 gives 2000, then 4000, then 5000, where it stays.
int32_t AutoReconnectTransport::nextDelay(int32_t current, int32_t floor, int32_t ceiling) {
  const uint32_t doubled = static_cast<uint32_t>(current) * 2u;
  if (doubled < static_cast<uint32_t>(floor)) return floor;
  return static_cast<int32_t>(std::min(doubled, static_cast<uint32_t>(ceiling)));
}

AutoReconnectTransport::AutoReconnectTransport(ITransportDelegate* delegate,
                                               std::shared_ptr<ITransportFactory> innerFactory)
    : ITransportClient(delegate), m_innerFactory(std::move(innerFactory)) {
  m_inner = m_innerFactory->create(this);
  // The record is read only here, so later inner transports run on the first one's limits. If the
  // factory returned nothing, the zero record stays: both delays are 0 and the attempt limit is
  // off.
  if (m_inner) m_timeouts = m_inner->getTimeouts();
  m_reconnectDelayMs = m_timeouts.reconnectDelayMs;
  m_inactivityTimeoutMs = m_timeouts.inactivityTimeoutMs;
  m_attempts = 0;
  armInactivityTimer();
}

AutoReconnectTransport::~AutoReconnectTransport() {
  LOGI("AutoReconnectTransport %u destroyed", instanceNumber());
  // Cleared first, so that a socket report during the teardown below cannot arm a new disconnect
  // timer. The timers go before the inner transport because their callbacks use this object.
  m_enabled = false;
  m_disconnectTimer.reset();
  m_inactivityTimer.reset();
  m_resetTimer.reset();
  m_inner.reset();
}

void AutoReconnectTransport::sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) {
  if (m_inner) m_inner->sendBinaryData(data, requestId);
}

TransportTimeouts AutoReconnectTransport::getTimeouts() const {
  return m_inner ? m_inner->getTimeouts() : TransportTimeouts{0, 0, 0, 0, 0, -1};
}

void AutoReconnectTransport::armInactivityTimer() {
  LOGI("Arming inactivity timer to %d ms", m_inactivityTimeoutMs);
  m_inactivityTimer = std::make_unique<Timer>(m_inactivityTimeoutMs, [this] { onInactivityExpired(); }, true);
  // The timer above already has the current value; the doubled one applies to the next arming,
  // unless onConnected resets it first.
  m_inactivityTimeoutMs =
      nextDelay(m_inactivityTimeoutMs, m_timeouts.inactivityTimeoutMs, m_timeouts.maxInactivityTimeoutMs);
}

void AutoReconnectTransport::onInactivityExpired() {
  LOGI("AutoReconnectTransport inactivity timer resetting transport");
  // Safe to destroy here because a timer runs this, not a report of the inner transport. The
  // rebuild delay is 0 since the connect timeout has already been waited out.
  m_inner.reset();
  actOnSocketDisconnected(0);
}

void AutoReconnectTransport::onConnected() {
  m_inactivityTimer.reset();
  m_resetTimer.reset();
  m_reconnectDelayMs = m_timeouts.reconnectDelayMs;
  m_inactivityTimeoutMs = m_timeouts.inactivityTimeoutMs;
  m_attempts = 0;
  m_delegate->onConnected();
}

// Starts no rebuild; that waits for onSocketDisconnected.
void AutoReconnectTransport::onServiceDisconnected() { m_delegate->onServiceDisconnected(); }

void AutoReconnectTransport::onSocketDisconnected() {
  actOnSocketDisconnected(static_cast<uint32_t>(m_reconnectDelayMs));
}

void AutoReconnectTransport::onSocketErrorOccured(const std::error_code& error, SocketErrorAction action) {
  m_delegate->onSocketErrorOccured(error, action);
}

void AutoReconnectTransport::onSendError(uint32_t requestId, const std::string& reason) {
  m_delegate->onSendError(requestId, reason);
}

void AutoReconnectTransport::onBinaryData(const std::vector<uint8_t>& message) { m_delegate->onBinaryData(message); }

void AutoReconnectTransport::actOnSocketDisconnected(uint32_t delayMs) {
  LOGD("actOnSocketDisconnected delay %d ms", static_cast<int>(delayMs));
  if (!m_enabled) return;
  // Replacing the timer cancels a disconnect step still pending.
  m_disconnectTimer = std::make_unique<Timer>(0, [this, delayMs] { disconnectStep(delayMs); }, true);
}

void AutoReconnectTransport::disconnectStep(uint32_t delayMs) {
  // The delegate hears of the loss while the old inner transport still exists; it is destroyed
  // just below, and sends are dropped until rebuild.
  m_delegate->onSocketDisconnected();
  m_resetTimer.reset();
  m_inner.reset();
  LOGD("actOnSocketDisconnected creating timer for reset of inner transport in %d ms", static_cast<int>(delayMs));
  m_resetTimer = std::make_unique<Timer>(static_cast<int>(delayMs), [this] { rebuild(); }, true);
  // delayMs was fixed when the step was scheduled, so this doubling affects the next loss only.
  m_reconnectDelayMs = nextDelay(m_reconnectDelayMs, m_timeouts.reconnectDelayMs, m_timeouts.maxReconnectDelayMs);
  ++m_attempts;
  // With a limit of 3, the third loss in a row reports the error and the count restarts, so the
  // sixth reports again. The rebuild timer stays armed, so reconnecting goes on.
  if (m_timeouts.maxReconnectAttempts > 0 && m_attempts >= m_timeouts.maxReconnectAttempts) {
    onSocketErrorOccured(std::make_error_code(std::errc::connection_refused), kDefault);
    m_attempts = 0;
  }
}

void AutoReconnectTransport::rebuild() {
  // Ensures the old transport is gone before the new one starts connecting. If the factory returns
  // nothing, the inactivity timer armed below brings the next try.
  m_inner.reset();
  m_inner = m_innerFactory->create(this);
  armInactivityTimer();
}

std::unique_ptr<ITransportClient> AutoReconnectTransportFactory::create(ITransportDelegate* delegate) {
  auto transport = std::make_unique<AutoReconnectTransport>(delegate, m_innerFactory);
  LOGI("AutoReconnectTransport created instance id %u", transport->instanceNumber());
  return transport;
}

}  // namespace velmora::quillwren
