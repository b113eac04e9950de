#ifndef WWE_ADAPT_CLOCK_H
#define WWE_ADAPT_CLOCK_H
/*
 * The adaptation layer's wall clock. Enrollment and pool time stamps are stored as int32
 * seconds since the epoch, so they end in January 2038 (later times are held at INT32_MAX);
 * a device without a real-time clock stamps early times until its clock is set.
 * Every reading of the clock in the layer goes through adaptClockNow, so tests can replace it.
 * Plain C with C linkage.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A clock: seconds since the epoch. */
typedef int64_t (*AdaptClockFn)(void);

/* The current time in seconds, clamped into 0 .. INT32_MAX. */
int32_t adaptClockNow(void);
/* A stored time stamp for `time`: -1 means now, any other value is kept as it is. */
int32_t adaptClockStamp(int32_t time);
/* Replaces the clock (NULL restores the system clock) and returns the one replaced. */
AdaptClockFn adaptClockSet(AdaptClockFn clock);

#ifdef __cplusplus
}
#endif

#endif
