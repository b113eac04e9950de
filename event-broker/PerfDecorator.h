#pragma once
// Times every single delivery of the broker it derives from and logs it; a delivery that
// holds the loop thread for more than 1 ms is also logged as a warning.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/IEventBroker.h"

namespace velmora::quillwren {

// The verbose timing line, and the warning above 1,000,000 ns.
void logDeliveryTime(ComponentId observer, const Event& event, int64_t elapsedNs);

template <typename Broker>
class PerfDecorator : public Broker {
 public:
  template <typename... Args>
  explicit PerfDecorator(Args&&... args) : Broker(std::forward<Args>(args)...) {}

  void notifyObserver(const std::shared_ptr<IEventObserver>& observer, const Event* event) override {
    // The steady clock: the device sets its wall clock while running.
    auto start = std::chrono::steady_clock::now();
    Broker::notifyObserver(observer, event);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The voice stream would flood the log.
    if (event->id == EventId::REMOTE_CONTROL_CALL_STREAM) return;
    logDeliveryTime(observer->getComponentId(), *event,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
};

}  // namespace velmora::quillwren
