/*
 * Turns SIGUSR1 into a CRASH_NOW event on the broker installed last; the first install builds the
 * hook and starts the wait, and the handler renews it after each signal.
 */
#include "event-broker/CrashSignalHook.h"

#include <csignal>
#include <mutex>

#include <asio/signal_set.hpp>

#include "common/MainEventLoop.h"

namespace velmora::quillwren {
namespace {

// Process-wide and never destroyed, like the loop whose handlers refer to it.
struct CrashSignalHook {
  std::mutex mutex;
  std::shared_ptr<IEventBroker> broker;
  asio::signal_set signals{MainEventLoop::instance().ioContext(), SIGUSR1};

  // Returns a copy, so the mutex is not held while the event is published.
  std::shared_ptr<IEventBroker> currentBroker() {
    std::lock_guard lock(mutex);
    return broker;
  }

  void wait() {
    signals.async_wait([this](const std::error_code& error, int) {
      if (error) return;
      if (auto target = currentBroker()) target->publishEvent(EventOf<EventId::CRASH_NOW>(ComponentId::TEST));
      // One async_wait serves one signal, so the handler has to wait again.
      wait();
    });
  }
};

}  // namespace

void installCrashSignalHook(std::shared_ptr<IEventBroker> broker) {
  static CrashSignalHook* hook = [] {
    auto* created = new CrashSignalHook();
    created->wait();
    return created;
  }();
  std::lock_guard lock(hook->mutex);
  hook->broker = std::move(broker);
}

}  // namespace velmora::quillwren
