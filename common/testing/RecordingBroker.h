#pragma once
// A broker for tests that keeps every published event, in order, and delivers nothing.
// Not locked: publish and inspect from one thread at a time (in loop tests, inside
// runOnLoop or after it returned).

#include <memory>
#include <vector>

#include "common/IEventBroker.h"

namespace velmora::quillwren::testing {

// The part of a test broker that delivers nothing: only publish is left to define.
class NonDeliveringBroker : public IEventBroker {
 public:
  bool subscribe(const std::shared_ptr<IEventObserver>&) override { return true; }
  bool unsubscribe(ComponentId) override { return true; }
  void processEvents() override {}
  void pause() override {}
  void resume() override {}
  void notifyObserver(const std::shared_ptr<IEventObserver>&, const Event*) override {}
};

class RecordingBroker : public NonDeliveringBroker {
 public:
  void publish(std::unique_ptr<Event> event) override { published.push_back(std::move(event)); }

  // The published events with this id, in order.
  template <EventId Id>
  std::vector<const EventOf<Id>*> all() const {
    std::vector<const EventOf<Id>*> found;
    for (const auto& event : published)
      if (const auto* cast = eventCast<Id>(event.get())) found.push_back(cast);
    return found;
  }
  std::vector<EventId> ids() const {
    std::vector<EventId> list;
    for (const auto& event : published) list.push_back(event->id);
    return list;
  }
  size_t count(EventId id) const {
    size_t n = 0;
    for (const auto& event : published) n += event->id == id;
    return n;
  }
  void clear() { published.clear(); }

  std::vector<std::unique_ptr<Event>> published;
};

}  // namespace velmora::quillwren::testing
