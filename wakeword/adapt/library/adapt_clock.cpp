// The adaptation layer's wall clock, replaceable by tests.

#include <atomic>
#include <cstdint>
#include <ctime>

#include "wakeword/adapt/library/wwe_adapt_clock.h"

namespace {

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<AdaptClockFn> currentClock{systemClock};

}  // namespace

extern "C" {

int32_t adaptClockNow(void) {
  // Readings are held within 0 to INT32_MAX, so -1 never comes out of here and can serve
  // adaptClockStamp as its mark for "now".
  const int64_t now = currentClock.load(std::memory_order_acquire)();
  if (now < 0) return 0;
  return now > INT32_MAX ? INT32_MAX : static_cast<int32_t>(now);
}

int32_t adaptClockStamp(int32_t time) { return time == -1 ? adaptClockNow() : time; }

AdaptClockFn adaptClockSet(AdaptClockFn clock) {
  // A null clock puts systemClock back, so the pointer adaptClockNow calls is never null.
  return currentClock.exchange(clock != nullptr ? clock : systemClock, std::memory_order_acq_rel);
}

}  // extern "C"
