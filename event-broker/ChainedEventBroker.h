#pragma once
// The broker's queue, observer list and synchronous drain.
//
// Events are taken one at a time; each reaches every registered observer (in registration
// order, the publisher skipped) before the next is taken. Observers are held weakly.

#include <concurrentqueue.h>

#include <cstdint>
#include <list>
#include <memory>

#include "common/IEventBroker.h"

namespace velmora::quillwren {

class ChainedEventBroker : public IEventBroker {
 public:
  ChainedEventBroker();
  ~ChainedEventBroker() override;

  // Queues only; nothing is delivered until processEvents.
  void publish(std::unique_ptr<Event> event) override;
  bool subscribe(const std::shared_ptr<IEventObserver>& observer) override;
  bool unsubscribe(ComponentId componentId) override;
  void processEvents() override { drain(); }
  void pause() override {}
  void resume() override {}
  // Calls onEvent; an exception is logged and delivery goes on with the next observer.
  void notifyObserver(const std::shared_ptr<IEventObserver>& observer, const Event* event) override;

  size_t observerCount() const { return m_observers.size(); }

 protected:
  void enqueue(std::unique_ptr<Event> event);
  // Delivers until the queue is empty. Nested calls (from inside onEvent) are allowed.
  void drain();
  bool hasQueuedEvents() const { return m_queue.size_approx() != 0; }

 private:
  void deliver(const Event& event);
  void pruneReleasedObservers();

  moodycamel::ConcurrentQueue<std::unique_ptr<Event>> m_queue;
  // Changed only on the loop thread or while no drain can run. Entries are never erased
  // while a drain walks the list: an unsubscribe during a drain empties its entry and the
  // outermost drain erases it when it ends.
  std::list<std::weak_ptr<IEventObserver>> m_observers;
  uint32_t m_processCount = 0;
  uint32_t m_drainDepth = 0;
  bool m_pruneDue = false;
};

}  // namespace velmora::quillwren
