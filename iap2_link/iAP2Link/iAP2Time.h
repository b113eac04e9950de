#pragma once
// The link's timer list: at most one pending entry per timer type, sorted by expiry, driven by
// one platform one-shot timer for the earliest entry.
//
// Link time is CLOCK_MONOTONIC in milliseconds cut to 32 bits; expiries compare by signed
// 32-bit difference, so the wrap every 49.7 days and clock setting do not disturb them.

#include <cstdint>

enum iAP2TimerType : uint8_t {
  kiAP2LinkTimerRetransmit = 7,
  kiAP2LinkTimerCumAck = 8,
  kiAP2LinkTimerDetect = 20,
};
constexpr int kiAP2TimerSlots = 3;

struct iAP2Timer_st;
typedef void (*iAP2TimeExpiredCB_t)(iAP2Timer_st* list, uint8_t id, uint8_t type, uint32_t now);

struct iAP2TimerEntry_st {
  uint32_t expiry;
  uint8_t id;
  uint8_t type;
};

struct iAP2Timer_st {
  iAP2TimerEntry_st entries[kiAP2TimerSlots];  // sorted by expiry
  uint8_t count;
  uint8_t nextId;
  bool armed;
  uint32_t armedExpiry;
  iAP2TimeExpiredCB_t expired;
  void* context;
};

// A positive value when `a` lies after `b` on the wrapping clock.
inline int32_t iAP2TimeDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

uint32_t iAP2TimeGetCurTimeMs();

void iAP2TimeInit(iAP2Timer_st* list, iAP2TimeExpiredCB_t expired, void* context);
// Returns the id of the pending entry of this type when one exists; that entry then keeps the
// earlier of its own and the requested expiry.
uint8_t iAP2TimeAddTimer(iAP2Timer_st* list, uint8_t type, uint32_t delayMs);
void iAP2TimeCancelTimer(iAP2Timer_st* list, uint8_t id);
void iAP2TimeCancelAll(iAP2Timer_st* list);
void iAP2TimeHandleExpired(iAP2Timer_st* list, uint32_t now);
void iAP2TimeNextExpiry(iAP2Timer_st* list);

// Platform seam: the clock and the one-shot timer that calls iAP2TimeHandleExpired. The
// default uses CLOCK_MONOTONIC and a one-shot Timer on the event loop.
struct iAP2TimePlatform_st {
  uint32_t (*now)(void* context);
  void (*callAfter)(void* context, iAP2Timer_st* list, uint32_t delayMs);
  void (*cancel)(void* context, iAP2Timer_st* list);
  void* context;
};
void iAP2TimeSetPlatform(const iAP2TimePlatform_st* platform);  // nullptr: the default
void iAP2TimeResetPlatformTimers();
