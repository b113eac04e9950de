#include "event-broker/MainThreadNotifyEventBroker.h"

#include "common/MainEventLoop.h"

namespace velmora::quillwren {

void MainThreadNotifyEventBroker::publish(std::unique_ptr<Event> event) {
  enqueue(std::move(event));
  processEvents();
}

void MainThreadNotifyEventBroker::resume() {
  m_paused.store(false);
  processEvents();
}

void MainThreadNotifyEventBroker::processEvents() {
  if (m_paused.load()) return;
  if (!MainEventLoop::isAsioThread()) {
    scheduleDrain();
    return;
  }
  // Inline on the loop thread (or on the caller while no loop thread exists). When the
  // guard is taken, the drain that holds it takes this event too.
  for (;;) {
    if (m_processing.exchange(true)) return;
    {
      struct ReleaseGuard {
        std::atomic<bool>& processing;
        // An exchange, not a store: it reads what a publisher that found the guard taken
        // wrote, so that publisher's event is visible to the check below.
        ~ReleaseGuard() { processing.exchange(false); }
      } release{m_processing};
      drain();
    }
    // A publisher may have found the guard taken after the drain saw the queue empty:
    // look again rather than leave its event queued while the loop is idle.
    if (m_paused.load() || !hasQueuedEvents()) return;
  }
}

void MainThreadNotifyEventBroker::scheduleDrain() {
  // A drain that is posted but has not started will see this event: no second post.
  if (m_drainPosted.exchange(true)) return;
  MainEventLoop::instance().post([this, alive = m_alive] {
    if (alive.isCancelled()) return;
    m_drainPosted.exchange(false);
    // Without the guard: an event published inside onEvent starts a nested drain at once.
    drain();
  });
}

}  // namespace velmora::quillwren
