/*
 * Reads and sets the operating system's wall clock, and turns the phone's UTC date text into the
 * seconds that setRealtime takes. Parsing checks the shape first, then the digits, the ranges and
 * the calendar, and gives up at the first failure. The clock object keeps no state of its own.
 */
#include "common/SystemClock.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {

// Digits at text[at .. at + count), all of them; nothing otherwise.
std::optional<int> fixedDigits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  // No bounds check here: the caller must have made sure that at + count lies within the text.
  for (size_t i = at; i < at + count; ++i) {
    // Signs and blanks are refused as well, so "+7" or " 7" does not pass as a two-digit field.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

int64_t RealSystemClock::realtimeMs() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Widened before the multiplication, which a 32-bit time_t would overflow. Nanoseconds are cut,
  // not rounded: 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::chrono::steady_clock::time_point RealSystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

bool RealSystemClock::setRealtime(int64_t secondsSinceEpoch) {
  // time_t is 32 bits on some of the device's targets.
  if (secondsSinceEpoch < 0 || secondsSinceEpoch > std::numeric_limits<time_t>::max()) {
    LOGE("Cannot set the clock to %lld s: out of the platform's range", static_cast<long long>(secondsSinceEpoch));
    return false;
  }
  timespec value{};
  value.tv_sec = static_cast<time_t>(secondsSinceEpoch);
  if (::clock_settime(CLOCK_REALTIME, &value) != 0) {
    LOGE("Cannot set the clock to %lld s: %s", static_cast<long long>(secondsSinceEpoch), std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<int64_t> parsePhoneDateTime(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto year = fixedDigits(text, 0, 4);
  auto month = fixedDigits(text, 5, 2);
  auto day = fixedDigits(text, 8, 2);
  auto hour = fixedDigits(text, 11, 2);
  auto minute = fixedDigits(text, 14, 2);
  auto second = fixedDigits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is refused, so a leap second's text gives nothing.
  if (*year < 1970 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches what the checks above let through: month 13, day 0, or February 29 in 2023.
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // For 1970-01-02 00:01:05, days is 1 and the result 86400 + 0 + 60 + 5 = 86465.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace velmora::quillwren
