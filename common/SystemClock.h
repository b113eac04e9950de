#pragma once
// The device's clocks as the phone link uses them. The wall clock is set from the phone's
// greeting; setting it needs CAP_SYS_TIME. Everything that measures a duration reads the
// monotonic clock, because the wall clock may jump when it is set.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::quillwren {

class ISystemClock {
 public:
  virtual ~ISystemClock() = default;
  // Wall clock, milliseconds since the epoch.
  virtual int64_t realtimeMs() const = 0;
  // For durations only.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Sets the wall clock to whole seconds since the epoch; false (reason logged) when the
  // process may not, or the value does not fit the platform's time.
  virtual bool setRealtime(int64_t secondsSinceEpoch) = 0;
};

// clock_gettime / clock_settime on CLOCK_REALTIME and CLOCK_MONOTONIC.
class RealSystemClock final : public ISystemClock {
 public:
  int64_t realtimeMs() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  bool setRealtime(int64_t secondsSinceEpoch) override;
};

// The phone's date and time text, UTC: "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS",
// exactly (fixed-width digits, nothing before or after, a real calendar date, year 1970 or
// later). Seconds since the epoch; nothing for any other text, so that the clock is never
// set from a text that was not read in full.
std::optional<int64_t> parsePhoneDateTime(std::string_view text);

}  // namespace velmora::quillwren
