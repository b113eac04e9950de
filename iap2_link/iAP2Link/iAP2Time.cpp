/*
 * Keeps each link's few pending timers sorted by expiry and runs them all from a single platform
 * one-shot. Adding or cancelling an entry ends in iAP2TimeNextExpiry, which arms the one-shot for
 * the head of the list; when it fires, iAP2TimeHandleExpired removes the due entries, calls the
 * list's callback and arms again. The clock and the one-shot are reached through g_platform, which
 * is shared by the whole process.
 */
#include "iap2_link/iAP2Link/iAP2Time.h"

#include <time.h>

#include <map>
#include <memory>

#include "common/Timer.h"

namespace {

uint32_t monotonicNow(void*) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before multiplying and only the result is cut: 4294968 s is 4294968000 ms,
  // which wraps to 704.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// One-shot timers kept per timer list; cancelling destroys them.
std::multimap<iAP2Timer_st*, std::unique_ptr<velmora::quillwren::Timer>>& platformTimers() {
  static std::multimap<iAP2Timer_st*, std::unique_ptr<velmora::quillwren::Timer>> timers;
  return timers;
}

void loopCallAfter(void*, iAP2Timer_st* list, uint32_t delayMs) {
  int delay = delayMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(delayMs);
  // The callback holds the bare list pointer, so a list must be cancelled before its memory goes
  // away.
  platformTimers().emplace(list, std::make_unique<velmora::quillwren::Timer>(
                                     delay, [list] { iAP2TimeHandleExpired(list, iAP2TimeGetCurTimeMs()); }, true));
}

void loopCancel(void*, iAP2Timer_st* list) { platformTimers().erase(list); }

const iAP2TimePlatform_st kDefaultPlatform{monotonicNow, loopCallAfter, loopCancel, nullptr};
iAP2TimePlatform_st g_platform = kDefaultPlatform;

void removeAt(iAP2Timer_st* list, int index) {
  for (int i = index; i + 1 < list->count; ++i) list->entries[i] = list->entries[i + 1];
  --list->count;
}

}  // namespace

uint32_t iAP2TimeGetCurTimeMs() { return g_platform.now(g_platform.context); }

// The struct is copied, so the caller's may be a local; its context must stay valid while
// installed.
void iAP2TimeSetPlatform(const iAP2TimePlatform_st* platform) { g_platform = platform ? *platform : kDefaultPlatform; }

void iAP2TimeResetPlatformTimers() { platformTimers().clear(); }

void iAP2TimeInit(iAP2Timer_st* list, iAP2TimeExpiredCB_t expired, void* context) {
  *list = iAP2Timer_st{};
  list->expired = expired;
  list->context = context;
}

uint8_t iAP2TimeAddTimer(iAP2Timer_st* list, uint8_t type, uint32_t delayMs) {
  uint32_t expiry = iAP2TimeGetCurTimeMs() + delayMs;
  bool reused = false;
  uint8_t id = 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].type != type) continue;
    // One entry per type: it keeps the earlier of the two expiries.
    if (iAP2TimeDiff(expiry, list->entries[i].expiry) >= 0) return list->entries[i].id;
    // An earlier request moves the entry but keeps its id, so an id the caller already holds still
    // cancels it.
    id = list->entries[i].id;
    removeAt(list, i);
    reused = true;
    break;
  }
  if (!reused) {
    if (list->count == kiAP2TimerSlots) return 255;
    id = list->nextId;
    // Ids run from 0 to 254, leaving 255 to mean that no timer was added.
    list->nextId = static_cast<uint8_t>(list->nextId == 254 ? 0 : list->nextId + 1);
  }
  int at = list->count;
  // The strict comparison places an entry behind others with the same expiry, so ties fire in the
  // order added.
  while (at > 0 && iAP2TimeDiff(list->entries[at - 1].expiry, expiry) > 0) {
    list->entries[at] = list->entries[at - 1];
    --at;
  }
  list->entries[at] = {expiry, id, type};
  ++list->count;
  iAP2TimeNextExpiry(list);
  return id;
}

void iAP2TimeCancelTimer(iAP2Timer_st* list, uint8_t id) {
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].id == id) {
      removeAt(list, i);
      break;
    }
  }
  iAP2TimeNextExpiry(list);
}

void iAP2TimeCancelAll(iAP2Timer_st* list) {
  list->count = 0;
  list->armed = false;
  g_platform.cancel(g_platform.context, list);
}

void iAP2TimeNextExpiry(iAP2Timer_st* list) {
  if (list->count == 0) return;
  uint32_t head = list->entries[0].expiry;
  // A one-shot that is due too early is left running. If it is armed for 1000 and the head is now
  // 1500, it fires at 1000, finds nothing due and is armed again for the remaining 500 ms.
  if (list->armed && iAP2TimeDiff(head, list->armedExpiry) >= 0) return;
  g_platform.cancel(g_platform.context, list);
  int32_t delay = iAP2TimeDiff(head, iAP2TimeGetCurTimeMs());
  list->armed = true;
  list->armedExpiry = head;
  g_platform.callAfter(g_platform.context, list, delay > 0 ? static_cast<uint32_t>(delay) : 0);
}

void iAP2TimeHandleExpired(iAP2Timer_st* list, uint32_t now) {
  list->armed = false;
  while (list->count > 0 && iAP2TimeDiff(list->entries[0].expiry, now) <= 0) {
    // The entry is copied and removed before the callback runs, so the callback may add the same
    // type again or cancel others; the loop then rereads the head.
    iAP2TimerEntry_st entry = list->entries[0];
    removeAt(list, 0);
    if (list->expired) list->expired(list, entry.id, entry.type, now);
  }
  iAP2TimeNextExpiry(list);
}
