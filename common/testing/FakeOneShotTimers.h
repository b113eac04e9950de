#pragma once
// Timers that fire only when the test says. Like the loop's timers, a callback may destroy
// its own handle while it runs; a periodic timer stays armed after it fired.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/OneShotTimers.h"

namespace velmora::quillwren::testing {

class FakeOneShotTimers : public IOneShotTimers {
 public:
  struct Armed {
    int timeoutMs;
    std::function<void()> callback;
    std::shared_ptr<bool> live;  // false once fired (one-shot) or cancelled
    bool periodic = false;
  };

  std::unique_ptr<Handle> start(int timeoutMs, std::function<void()> callback) override {
    return arm(timeoutMs, std::move(callback), false);
  }
  std::unique_ptr<Handle> startPeriodic(int periodMs, std::function<void()> callback) override {
    return arm(periodMs, std::move(callback), true);
  }

  // The delays of the timers still armed, in arming order.
  std::vector<int> pending() const {
    std::vector<int> delays;
    for (const auto& timer : armed)
      if (*timer.live) delays.push_back(timer.timeoutMs);
    return delays;
  }
  // Fires the oldest armed timer with this delay; false when there is none.
  bool fire(int timeoutMs) {
    for (auto& timer : armed) {
      if (!*timer.live || timer.timeoutMs != timeoutMs) continue;
      if (!timer.periodic) *timer.live = false;
      auto callback = timer.callback;  // the callback may arm timers (and grow `armed`)
      callback();
      return true;
    }
    return false;
  }
  // Fires the armed timers with this delay until none is left (at most `limit`; a periodic
  // timer is never left behind, so it fires `limit` times).
  int fireAll(int timeoutMs, int limit = 100) {
    int fired = 0;
    while (fired < limit && fire(timeoutMs)) ++fired;
    return fired;
  }

  std::vector<Armed> armed;

 private:
  std::unique_ptr<Handle> arm(int timeoutMs, std::function<void()> callback, bool periodic) {
    auto live = std::make_shared<bool>(true);
    armed.push_back({timeoutMs, std::move(callback), live, periodic});
    return std::make_unique<FakeHandle>(live);
  }

  class FakeHandle : public Handle {
   public:
    explicit FakeHandle(std::shared_ptr<bool> live) : m_live(std::move(live)) {}
    ~FakeHandle() override { *m_live = false; }

   private:
    std::shared_ptr<bool> m_live;
  };
};

}  // namespace velmora::quillwren::testing
