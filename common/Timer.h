#pragma once
// One-shot and periodic timers on the event loop.
//
// A timer is armed by its constructor and cancelled by its destructor, both usable from any
// thread; the callback runs on the loop thread. To restart a timer, replace it with a new
// one; to stop it, destroy it. A callback may destroy or replace its own timer.
// QuietTimer behaves the same but writes no verbose lines (for fast periodic timers).

#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::quillwren {
namespace detail {

struct TimerState;

class TimerBase {
 public:
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;

  // Process-wide, from 1; used in log lines.
  uint32_t id() const;

 protected:
  TimerBase(int timeoutMs, std::function<void()> callback, bool oneShot, bool verbose);
  ~TimerBase();

 private:
  // Shared with the posted work and the pending wait, so that none of them touches a
  // destroyed timer and a callback can outlive the object that it destroys.
  std::shared_ptr<TimerState> m_state;
};

}  // namespace detail

class Timer : public detail::TimerBase {
 public:
  // oneShot false: fires every timeoutMs, without drift. A negative timeout counts as 0.
  Timer(int timeoutMs, std::function<void()> callback, bool oneShot)
      : TimerBase(timeoutMs, std::move(callback), oneShot, true) {}
};

class QuietTimer : public detail::TimerBase {
 public:
  QuietTimer(int timeoutMs, std::function<void()> callback, bool oneShot)
      : TimerBase(timeoutMs, std::move(callback), oneShot, false) {}
};

}  // namespace velmora::quillwren
