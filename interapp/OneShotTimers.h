#pragma once
// Where the remote control manager gets its one-shot timers: the event loop's timers in the
// daemon, a hand-driven source in tests (the session timeout is 15 s).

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
};

class LoopOneShotTimers final : public IOneShotTimers {
 public:
  std::unique_ptr<Handle> start(int timeoutMs, std::function<void()> callback) override;
};

}  // namespace velmora::quillwren
