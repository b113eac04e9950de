#pragma once
// The components' one channel for events: any thread publishes, the event-loop thread
// delivers to every registered observer except the publisher, in registration order.

#include <memory>
#include <type_traits>
#include <utility>

#include "common/Events.h"

namespace velmora::quillwren {

// A component that receives events. Its ComponentId is fixed for its whole life: the
// broker uses it to refuse duplicates, to unsubscribe and to skip the publisher.
class IEventObserver {
 public:
  explicit IEventObserver(ComponentId componentId) : m_componentId(componentId) {}
  virtual ~IEventObserver() = default;

  // Called on the event-loop thread; the event belongs to the broker and is valid only
  // during the call.
  virtual void onEvent(const Event* event) = 0;

  ComponentId getComponentId() const { return m_componentId; }

 private:
  const ComponentId m_componentId;
};

class IEventBroker {
 public:
  virtual ~IEventBroker() = default;

  // Takes ownership and queues the event; any thread, never blocks.
  virtual void publish(std::unique_ptr<Event> event) = 0;
  // Keeps a weak reference only. False (and a warning) when a live observer with the same
  // ComponentId is registered.
  virtual bool subscribe(const std::shared_ptr<IEventObserver>& observer) = 0;
  // False (and a warning) when no live observer with that ComponentId is registered.
  virtual bool unsubscribe(ComponentId componentId) = 0;
  // Delivers what is queued.
  virtual void processEvents() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Every single delivery passes through here.
  virtual void notifyObserver(const std::shared_ptr<IEventObserver>& observer, const Event* event) = 0;

  // Moves (or copies) the event into a heap object of its own type, keeping its serial,
  // and publishes it. Only the payload type of the event's id is accepted.
  template <typename E>
  void publishEvent(E&& event) {
    using T = std::remove_cvref_t<E>;
    static_assert(std::is_base_of_v<Event, T>, "only events can be published");
    if constexpr (std::is_same_v<T, Event>) {
      // A bare Event's id is known only now; any other id has a payload its receivers cast to.
      if (!isBareEventId(event.id)) {
        refuseBareEvent(event.id);
        return;
      }
    } else {
      static_assert(std::is_same_v<T, EventOf<T::kId>>, "not the payload type of this EventId");
    }
    publish(std::make_unique<T>(std::forward<E>(event)));
  }

 private:
  static void refuseBareEvent(EventId id);
};

}  // namespace velmora::quillwren
