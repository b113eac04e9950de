// The phone's date and time texts, the real clock's reading side and the loop's one-shot
// timers. Nothing here sets the host's clock: the only setRealtime call is one the clock
// refuses before it reaches the system.
#include <gtest/gtest.h>

#include <time.h>

#include <future>
#include <memory>

#include "common/testing/TestSupport.h"
#include "common/OneShotTimers.h"
#include "common/SystemClock.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;
using namespace std::chrono_literals;

// Some refused texts have the right length of 19 characters, such as the one with a one-digit
// month and a trailing space or the year with a plus sign, so a length check alone does not pass.
TEST(PhoneDateTime, ReadsBothFormsAsUtcAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"2021-06-01 12:00:00", 1622548800},
      {"2021-06-01T12:00:00", 1622548800},
      {"1970-01-01 00:00:00", 0},
      {"2024-02-29 23:59:59", 1709251199},  // a leap day
      {"2038-01-19 03:14:08", 2147483648},  // beyond 32-bit seconds: read; the clock decides
      {"", std::nullopt},
      {"2021-06-01", std::nullopt},
      {"2021-06-01 12:00", std::nullopt},
      {"2021-06-01 12:00:00Z", std::nullopt},
      {"2021-06-01 12:00:00.000", std::nullopt},
      {" 2021-06-01 12:00:00", std::nullopt},
      {"2021-6-01 12:00:00 ", std::nullopt},
      {"2021-06-01x12:00:00", std::nullopt},
      {"2021/06/01 12:00:00", std::nullopt},
      {"2023-02-29 12:00:00", std::nullopt},  // no such day
      {"2021-13-01 12:00:00", std::nullopt},
      {"2021-00-10 12:00:00", std::nullopt},
      {"2021-06-00 12:00:00", std::nullopt},
      {"2021-06-01 24:00:00", std::nullopt},
      {"2021-06-01 12:60:00", std::nullopt},
      {"2021-06-01 12:00:60", std::nullopt},
      {"1969-12-31 23:59:59", std::nullopt},
      {"+021-06-01 12:00:00", std::nullopt},
      {"2021-06-01 1a:00:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePhoneDateTime(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(RealSystemClock, ReadsTheWallClockAndRefusesWhatTheSystemCannotHold) {
  RealSystemClock clock;
  // time() drops the fraction of the second, so the clock may read up to 999 ms ahead of it even
  // with no delay; the bounds below leave one second behind and two ahead.
  const int64_t before = static_cast<int64_t>(::time(nullptr)) * 1000;
  const int64_t read = clock.realtimeMs();
  EXPECT_GE(read, before - 1000);
  EXPECT_LE(read, before + 2000);
  auto first = clock.monotonicNow();
  EXPECT_LE(first, clock.monotonicNow());
  LogCapture log;
  EXPECT_FALSE(clock.setRealtime(-1));  // refused before clock_settime
  EXPECT_TRUE(log.contains("Cannot set the clock to -1 s: out of the platform's range"));
}

TEST(LoopOneShotTimers, FiresOnceOnTheLoopAndNotAfterItsHandleIsGone) {
  LoopOneShotTimers timers;
  std::promise<void> fired;
  int count = 0;
  auto handle = timers.start(1, [&] {
    ++count;
    fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(scaled(5s)), std::future_status::ready);
  std::atomic<bool> cancelledRan{false};
  auto cancelled = timers.start(20, [&] { cancelledRan = true; });
  // Released on the loop, where the callback would also run, so the two cannot overlap; the 60 ms
  // sleep then goes well past the 20 ms the timer had.
  runOnLoop([&] { cancelled.reset(); });
  std::this_thread::sleep_for(scaled(60ms));
  // Passes through the loop once, so that a callback already under way has finished before count,
  // a plain int, is read.
  runOnLoop([] {});
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(cancelledRan.load());
  runOnLoop([&] { handle.reset(); });
}

TEST(LoopOneShotTimers, ACallbackMayReplaceItsOwnHandle) {
  LoopOneShotTimers timers;
  std::unique_ptr<IOneShotTimers::Handle> slot;
  std::promise<void> done;
  int rounds = 0;
  // Rounds 1 and 2 each arm a successor and round 3 ends the chain, so the timer started below
  // plus two replacements give exactly three calls.
  std::function<void()> again = [&] {
    if (++rounds == 3) {
      slot.reset();  // the running timer's own handle
      done.set_value();
      return;
    }
    slot = timers.start(0, again);  // replaces the handle of the running timer
  };
  // Assigned on the loop, so a 0 ms timer cannot fire before slot holds its handle; otherwise the
  // assignment could overwrite the handle that the callback has just stored.
  runOnLoop([&] { slot = timers.start(0, again); });
  ASSERT_EQ(done.get_future().wait_for(scaled(5s)), std::future_status::ready);
  runOnLoop([] {});
  EXPECT_EQ(rounds, 3);
}

TEST(LoopOneShotTimers, APeriodicTimerFiresUntilItsHandleIsGone) {
  LoopOneShotTimers timers;
  std::atomic<int> count{0};
  std::unique_ptr<IOneShotTimers::Handle> handle;
  std::promise<void> thrice;
  runOnLoop([&] {
    handle = timers.startPeriodic(2, [&] {
      // Set on exactly the third firing: a promise takes one value, and a second set_value would
      // throw.
      if (++count == 3) thrice.set_value();
    });
  });
  ASSERT_EQ(thrice.get_future().wait_for(scaled(5s)), std::future_status::ready);
  runOnLoop([&] { handle.reset(); });
  // Read after the release has run on the loop; a firing after that would make the last comparison
  // fail.
  const int stopped = count.load();
  std::this_thread::sleep_for(scaled(30ms));
  runOnLoop([] {});
  EXPECT_EQ(count.load(), stopped);
}
