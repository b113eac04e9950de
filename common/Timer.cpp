/*
 * Runs callbacks on the event loop through a state block that the timer object, the posted work
 * and the pending wait share. The constructor fills the state and arms it, directly on the loop
 * thread or else by a post. Expiries arrive in onExpiry, which re-arms a periodic timer and then
 * calls back. The destructor sets the released flag before it cancels, so that work already queued
 * can see that the timer is gone.
 */
#include "common/Timer.h"

#include <atomic>
#include <chrono>
#include <exception>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren::detail {
namespace {
constinit std::atomic<uint32_t> g_lastTimerId{0};
}

struct TimerState {
  uint32_t id;
  uint32_t timeoutMs;
  bool oneShot;
  bool verbose;
  const void* owner;  // the Timer's address, for log lines only

  // Touched only on the loop thread (or on the creating thread before the loop exists).
  std::function<void()> callback;
  std::unique_ptr<asio::steady_timer> timer;
  bool inCallback = false;

  // Atomic, like released, because the destructor may run on another thread than the expiry
  // handler.
  std::atomic<bool> active{false};
  std::atomic<bool> released{false};  // the Timer object is gone
};

namespace {

void onExpiry(const std::shared_ptr<TimerState>& state, const std::error_code& error);

void startWait(const std::shared_ptr<TimerState>& state) {
  // The handler's copy of the pointer keeps the state, and the asio timer inside it, alive until
  // the wait completes or is cancelled.
  state->timer->async_wait([state](const std::error_code& error) { onExpiry(state, error); });
}

void arm(const std::shared_ptr<TimerState>& state) {
  state->timer = std::make_unique<asio::steady_timer>(MainEventLoop::instance().ioContext(),
                                                      std::chrono::milliseconds(state->timeoutMs));
  startWait(state);
  state->active.store(true);
  if (state->verbose)
    LOGV("Timer %u (%p) with timeout %u ms created", state->id, state->owner, state->timeoutMs);
}

void release(TimerState& state) {
  if (state.timer) {
    state.timer->cancel();
    state.timer.reset();
  }
  // A callback that destroys its own timer is still running: the expiry handler drops it
  // once it has returned.
  if (!state.inCallback) state.callback = nullptr;
}

void onExpiry(const std::shared_ptr<TimerState>& state, const std::error_code& error) {
  // Checked before the error: a wait that had already expired when it was cancelled still arrives
  // here without one.
  if (state->released.load()) return;
  if (error == asio::error::operation_aborted) return;
  if (error) {
    LOGE("Timer %p fire error: %s", state->owner, error.message().c_str());
    return;
  }
  if (!state->active.load()) return;
  if (state->verbose) LOGV("Timer %u (%p) (%u ms) fire", state->id, state->owner, state->timeoutMs);
  try {
    // A 100 ms timer due at 1000 but handled at 1030 is next due at 1100, not 1130.
    if (!state->oneShot && state->timer) {
      // From the previous expiry, not from now: no drift, and missed periods fire at once.
      state->timer->expires_at(state->timer->expiry() + std::chrono::milliseconds(state->timeoutMs));
      // Waiting again before the callback runs means that an exception does not end the period,
      // and that a callback destroying its timer cancels this new wait too.
      startWait(state);
    }
    state->inCallback = true;
    // Cleared by a destructor so that a throwing callback resets the flag as well; left set, it
    // would keep release() from dropping the callback.
    struct ClearFlag {
      TimerState& state;
      ~ClearFlag() { state.inCallback = false; }
    } clearFlag{*state};
    state->callback();
  } catch (const std::exception& e) {
    LOGE("Timer callback exception: %s", e.what());
  }
  if (state->released.load()) state->callback = nullptr;
}

}  // namespace

TimerBase::TimerBase(int timeoutMs, std::function<void()> callback, bool oneShot, bool verbose)
    : m_state(std::make_shared<TimerState>()) {
  m_state->id = g_lastTimerId.fetch_add(1) + 1;
  m_state->timeoutMs = timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs);
  m_state->oneShot = oneShot;
  m_state->verbose = verbose;
  m_state->owner = this;
  m_state->callback = std::move(callback);
  if (MainEventLoop::isAsioThread()) {
    arm(m_state);
    return;
  }
  // The timer may be destroyed before this runs; the released flag then keeps it from being armed
  // at all.
  MainEventLoop::instance().post([state = m_state] {
    if (!state->released.load()) arm(state);
  });
}

TimerBase::~TimerBase() {
  TimerState& state = *m_state;
  if (state.verbose) LOGV("Timer %u (%p) (%u ms) destroyed", state.id, state.owner, state.timeoutMs);
  state.active.store(false);
  state.released.store(true);
  if (MainEventLoop::isAsioThread()) {
    release(state);
    return;
  }
  // The copied pointer lets the state outlive this object until the loop has cancelled the wait.
  MainEventLoop::instance().post([state = m_state] { release(*state); });
}

uint32_t TimerBase::id() const { return m_state->id; }

}  // namespace velmora::quillwren::detail
