#pragma once
// A broker for tests whose events come from other threads (the GLib thread, the scanner):
// it keeps every published event under a lock and lets the test wait for them. Delivers
// nothing. Events stay alive until the broker ends, so the pointers handed out stay valid.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TimeScale.h"

namespace velmora::quillwren::testing {

class LockedRecordingBroker : public NonDeliveringBroker {
 public:
  void publish(std::unique_ptr<Event> event) override {
    std::lock_guard lock(m_mutex);
    m_published.push_back(std::move(event));
    m_changed.notify_all();
  }

  template <EventId Id>
  std::vector<const EventOf<Id>*> all() const {
    std::lock_guard lock(m_mutex);
    std::vector<const EventOf<Id>*> found;
    for (const auto& event : m_published)
      if (const auto* cast = eventCast<Id>(event.get())) found.push_back(cast);
    return found;
  }
  size_t count(EventId id) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& event : m_published) n += event->id == id;
    return n;
  }
  size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_published.size();
  }
  // Waits until at least n events with this id were published; false after the timeout
  // (stretched by timeScale()).
  bool waitForCount(EventId id, size_t n, std::chrono::milliseconds timeout = kExpectedWithin) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, scaled(timeout), [&] {
      size_t seen = 0;
      for (const auto& event : m_published) seen += event->id == id;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::unique_ptr<Event>> m_published;
};

}  // namespace velmora::quillwren::testing
