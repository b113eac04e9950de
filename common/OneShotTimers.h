#pragma once
// Where components get their timers: the event loop's timers in the daemon, a hand-driven
// source in tests (none of them waits out a session timeout of 15 s or a period of 5 min).

#include <functional>
#include <memory>

namespace velmora::quillwren {

class IOneShotTimers {
 public:
  // An armed timer; destroying it cancels it (also from inside its own callback).
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  virtual ~IOneShotTimers() = default;
  // The callback runs once on the loop thread after timeoutMs, unless the handle is gone.
  virtual std::unique_ptr<Handle> start(int timeoutMs, std::function<void()> callback) = 0;
  // The callback runs on the loop thread every periodMs until the handle is gone.
  virtual std::unique_ptr<Handle> startPeriodic(int periodMs, std::function<void()> callback) = 0;
};

class LoopOneShotTimers final : public IOneShotTimers {
 public:
  std::unique_ptr<Handle> start(int timeoutMs, std::function<void()> callback) override;
  std::unique_ptr<Handle> startPeriodic(int periodMs, std::function<void()> callback) override;
};

}  // namespace velmora::quillwren
