/*
 * Implements the timer interface on Timer; the two start methods differ only in the oneShot flag
 * they pass on.
 */
#include "common/OneShotTimers.h"

#include "common/Timer.h"

namespace velmora::quillwren {
namespace {

// Deleting the handle through the base class's virtual destructor also destroys m_timer, so the
// owner of the returned pointer decides how long the timer lives.
class LoopTimerHandle final : public IOneShotTimers::Handle {
 public:
  LoopTimerHandle(int timeoutMs, std::function<void()> callback, bool oneShot)
      : m_timer(timeoutMs, std::move(callback), oneShot) {}

 private:
  Timer m_timer;  // its state outlives it while the callback runs
};

}  // namespace

std::unique_ptr<IOneShotTimers::Handle> LoopOneShotTimers::start(int timeoutMs, std::function<void()> callback) {
  return std::make_unique<LoopTimerHandle>(timeoutMs, std::move(callback), true);
}

std::unique_ptr<IOneShotTimers::Handle> LoopOneShotTimers::startPeriodic(int periodMs, std::function<void()> callback) {
  return std::make_unique<LoopTimerHandle>(periodMs, std::move(callback), false);
}

}  // namespace velmora::quillwren
