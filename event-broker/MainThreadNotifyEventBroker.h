#pragma once
// The daemon's broker: every publish leads to a drain on the event-loop thread.
//
// A publish on the loop thread outside any drain delivers before it returns; one inside
// an inline drain joins that drain after the current event; one inside a posted drain
// starts a nested drain at once. A publish from another thread posts a drain (posted drains
// are coalesced). While paused, events only queue.

#include <atomic>

#include "common/Cancellable.h"
#include "event-broker/ChainedEventBroker.h"

namespace velmora::quillwren {

class MainThreadNotifyEventBroker : public ChainedEventBroker {
 public:
  // Start-up creates the broker paused and resumes it once every component is registered.
  explicit MainThreadNotifyEventBroker(bool paused = true) : m_paused(paused) {}

  void publish(std::unique_ptr<Event> event) override;
  void processEvents() override;
  void pause() override { m_paused.store(true); }
  void resume() override;

  bool isPaused() const { return m_paused.load(); }

 private:
  void scheduleDrain();

  std::atomic<bool> m_processing{false};  // an inline drain is running
  std::atomic<bool> m_drainPosted{false};  // a posted drain has not started yet
  std::atomic<bool> m_paused;
  Cancellable m_alive;  // posted drains do nothing once the broker is gone
};

}  // namespace velmora::quillwren
