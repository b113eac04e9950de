#include "event-broker/ChainedEventBroker.h"

#include <exception>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
// Six of the queue's 32-event blocks up front; it grows on demand.
constexpr size_t kInitialQueueCapacity = 6 * 32;
// Expired observers are looked for once every this many drains.
constexpr uint32_t kPruneEveryDrains = 128;
}  // namespace

ChainedEventBroker::ChainedEventBroker() : m_queue(kInitialQueueCapacity) {}

// Queued events are destroyed undelivered with the queue.
ChainedEventBroker::~ChainedEventBroker() = default;

void ChainedEventBroker::publish(std::unique_ptr<Event> event) { enqueue(std::move(event)); }

void ChainedEventBroker::enqueue(std::unique_ptr<Event> event) {
  // When the queue cannot grow the event is dropped (destroyed with the argument).
  m_queue.enqueue(std::move(event));
}

bool ChainedEventBroker::subscribe(const std::shared_ptr<IEventObserver>& observer) {
  if (!observer) return false;
  for (const auto& entry : m_observers) {
    auto registered = entry.lock();
    if (registered && registered->getComponentId() == observer->getComponentId()) {
      LOGW("Attempt to register the same component twice to EventBroker: %s", nameOf(observer->getComponentId()));
      return false;
    }
  }
  m_observers.push_back(observer);
  return true;
}

bool ChainedEventBroker::unsubscribe(ComponentId componentId) {
  for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
    auto registered = it->lock();
    if (!registered || registered->getComponentId() != componentId) continue;
    if (m_drainDepth > 0) {
      it->reset();
      m_pruneDue = true;
    } else {
      m_observers.erase(it);
    }
    return true;
  }
  LOGW("Attempt to remove not subscribed component from EventBroker: %s", nameOf(componentId));
  return false;
}

void ChainedEventBroker::notifyObserver(const std::shared_ptr<IEventObserver>& observer, const Event* event) {
  try {
    observer->onEvent(event);
  } catch (const std::exception& e) {
    LOGE("%s", e.what());
  } catch (...) {
    // Not a std::exception: still one observer's failure, not the broker's.
    LOGE("%s", "unknown exception");
  }
}

void ChainedEventBroker::deliver(const Event& event) {
  for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
    // Held for the call, so the observer cannot die inside its own onEvent.
    auto observer = it->lock();
    if (!observer || observer->getComponentId() == event.source) continue;
    notifyObserver(observer, &event);
  }
}

void ChainedEventBroker::drain() {
  struct DepthGuard {
    uint32_t& depth;
    explicit DepthGuard(uint32_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };
  {
    DepthGuard guard(m_drainDepth);
    std::unique_ptr<Event> event;
    while (m_queue.try_dequeue(event)) {
      deliver(*event);
      event.reset();
    }
    if (++m_processCount % kPruneEveryDrains == 0) m_pruneDue = true;
  }
  if (m_drainDepth == 0 && m_pruneDue) pruneReleasedObservers();
}

void ChainedEventBroker::pruneReleasedObservers() {
  m_pruneDue = false;
  m_observers.remove_if([](const std::weak_ptr<IEventObserver>& entry) { return entry.expired(); });
}

}  // namespace velmora::quillwren
