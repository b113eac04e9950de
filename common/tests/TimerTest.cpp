// Timers run on the loop started by the test main. The tests wait on promises set by timer
// callbacks; a later "sentinel" timer stands in for "long enough that a stray firing would
// have happened".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/Timer.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
namespace qwt = velmora::quillwren::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kWait = qwt::scaled(10s);

class VerboseLog {
 public:
  VerboseLog() : m_previous(logThreshold()) { setLogThreshold(LOG_VERBOSE); }
  ~VerboseLog() { setLogThreshold(m_previous); }

 private:
  int m_previous;
};

// Waits until a one-shot timer of the given length has fired on the loop.
void waitForLoopTime(int ms) {
  std::promise<void> fired;
  Timer sentinel(ms, [&] { fired.set_value(); }, true);
  ASSERT_EQ(fired.get_future().wait_for(kWait), std::future_status::ready);
}

template <typename T>
std::unique_ptr<T> makeOnLoop(int ms, std::function<void()> callback, bool oneShot) {
  std::unique_ptr<T> timer;
  qwt::runOnLoop([&] { timer = std::make_unique<T>(ms, std::move(callback), oneShot); });
  return timer;
}

}  // namespace

TEST(Timer, OneShotFiresOnceAndLogsCreatedFireDestroyedWithOneId) {
  VerboseLog verbose;
  qwt::LogCapture capture;
  std::atomic<int> calls{0};
  std::promise<void> fired;
  auto timer = makeOnLoop<Timer>(20, [&] {
    if (++calls == 1) fired.set_value();
  }, true);
  ASSERT_EQ(fired.get_future().wait_for(kWait), std::future_status::ready);
  waitForLoopTime(60);
  EXPECT_EQ(calls.load(), 1);
  uint32_t id = timer->id();
  auto* address = timer.get();
  qwt::runOnLoop([&] { timer.reset(); });
  EXPECT_EQ(capture.count(fmt::format("Timer {} ({}) with timeout 20 ms created", id, fmt::ptr(address))), 1u);
  EXPECT_EQ(capture.count(fmt::format("Timer {} ({}) (20 ms) fire", id, fmt::ptr(address))), 1u);
  EXPECT_EQ(capture.count(fmt::format("Timer {} ({}) (20 ms) destroyed", id, fmt::ptr(address))), 1u);
}

TEST(QuietTimer, WritesNoVerboseLines) {
  VerboseLog verbose;
  qwt::LogCapture capture;
  std::promise<void> fired;
  auto timer = makeOnLoop<QuietTimer>(5, [&] { fired.set_value(); }, true);
  ASSERT_EQ(fired.get_future().wait_for(kWait), std::future_status::ready);
  uint32_t id = timer->id();
  timer.reset();
  waitForLoopTime(1);
  EXPECT_FALSE(capture.contains(fmt::format("Timer {} (", id)));
}

TEST(Timer, IdsIncreaseByOne) {
  Timer first(100000, [] {}, true);
  QuietTimer second(100000, [] {}, true);
  Timer third(100000, [] {}, false);
  EXPECT_EQ(second.id(), first.id() + 1);
  EXPECT_EQ(third.id(), second.id() + 1);
}

TEST(Timer, PeriodicCatchesUpAfterASlowCallbackWithoutDrift) {
  constexpr int kPeriodMs = 10;
  constexpr int kBlockMs = 300;
  constexpr int kFirings = 40;
  std::vector<Clock::time_point> firings;
  std::promise<void> done;
  Clock::time_point armed;
  std::unique_ptr<QuietTimer> timer;
  qwt::runOnLoop([&] {
    armed = Clock::now();
    timer = std::make_unique<QuietTimer>(kPeriodMs, [&] {
      firings.push_back(Clock::now());
      if (firings.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBlockMs));
      if (firings.size() == kFirings) done.set_value();
    }, false);
  });
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  qwt::runOnLoop([&] { timer.reset(); });
  for (size_t i = 0; i < kFirings; ++i)
    EXPECT_GE(firings[i] - armed, std::chrono::milliseconds(kPeriodMs * (i + 1))) << "firing " << i << " early";
  // Periods are counted from the previous expiry: the periods missed while the callback
  // blocked fire at once, so firing 40 is due at 400 ms. Counting from "now" would put it
  // near 700 ms.
  EXPECT_LT(firings.back() - armed, std::chrono::milliseconds(kPeriodMs * kFirings + kBlockMs / 2));
}

TEST(Timer, DestroyedBeforeFiringNeverCallsBackOnAnyThread) {
  struct Case {
    const char* name;
    bool createOnLoop;
    bool destroyOnLoop;
  } cases[] = {{"created and destroyed on the loop", true, true},
               {"created on the loop, destroyed elsewhere", true, false},
               {"created and destroyed elsewhere before the arming ran", false, false},
               {"created elsewhere, destroyed on the loop", false, true}};
  qwt::LogCapture capture;
  std::atomic<int> calls[std::size(cases)] = {};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    std::unique_ptr<Timer> timer;
    // Long enough that a loaded machine cannot reach it between creation and destruction.
    auto create = [&] { timer = std::make_unique<Timer>(400, [&calls, k] { ++calls[k]; }, true); };
    if (c.createOnLoop)
      qwt::runOnLoop(create);
    else
      create();
    if (c.destroyOnLoop)
      qwt::runOnLoop([&] { timer.reset(); });
    else
      timer.reset();
  }
  // One wait past the last timer's time covers the earlier ones too.
  waitForLoopTime(450);
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(calls[k].load(), 0) << cases[k].name;
  EXPECT_FALSE(capture.contains("fire error")) << "cancelling is silent";
}

TEST(Timer, CallbackMayDestroyItsOwnTimer) {
  std::atomic<int> calls{0};
  std::promise<void> fired;
  std::unique_ptr<Timer> timer;
  qwt::runOnLoop([&] {
    timer = std::make_unique<Timer>(5, [&] {
      ++calls;
      timer.reset();
      fired.set_value();
    }, false);
  });
  ASSERT_EQ(fired.get_future().wait_for(kWait), std::future_status::ready);
  waitForLoopTime(30);
  EXPECT_EQ(calls.load(), 1) << "the periodic timer stopped with its destruction";
  EXPECT_EQ(timer, nullptr);
}

TEST(Timer, CallbackMayReplaceItsOwnTimer) {
  // As a session reset does: the running timer's callback arms its successor.
  struct Owner {
    std::unique_ptr<Timer> timer;
    std::vector<uint32_t> firedIds;
    std::promise<void> done;
    void arm() {
      timer = std::make_unique<Timer>(2, [this] {
        firedIds.push_back(timer->id());
        if (firedIds.size() == 3)
          done.set_value();
        else
          arm();
      }, true);
    }
  } owner;
  qwt::runOnLoop([&] { owner.arm(); });
  ASSERT_EQ(owner.done.get_future().wait_for(kWait), std::future_status::ready);
  qwt::runOnLoop([&] { owner.timer.reset(); });
  ASSERT_EQ(owner.firedIds.size(), 3u);
  EXPECT_EQ(owner.firedIds[1], owner.firedIds[0] + 1);
  EXPECT_EQ(owner.firedIds[2], owner.firedIds[1] + 1);
}

TEST(Timer, ThrowingCallbackIsLoggedAndPeriodicKeepsFiring) {
  qwt::LogCapture capture;
  std::atomic<int> calls{0};
  std::promise<void> thirdCall;
  auto timer = makeOnLoop<Timer>(3, [&] {
    int n = ++calls;
    if (n == 3) thirdCall.set_value();
    throw std::runtime_error(fmt::format("callback failure {}", n));
  }, false);
  ASSERT_EQ(thirdCall.get_future().wait_for(kWait), std::future_status::ready);
  timer.reset();
  waitForLoopTime(1);
  // The timer may fire a dozen more times before the reset lands on a loaded machine, so
  // compare the failure numbers as numbers: "failure 1" is also the start of "failure 12".
  std::vector<int> failures = capture.numbersAfter("Timer callback exception: callback failure");
  ASSERT_GE(failures.size(), 3u);
  for (size_t i = 0; i < failures.size(); ++i)
    EXPECT_EQ(failures[i], static_cast<int>(i) + 1) << "every failure is logged once, in order";
}

TEST(Timer, EmptyCallbackIsReportedAsACallbackException) {
  qwt::LogCapture capture;
  auto timer = makeOnLoop<Timer>(1, nullptr, true);
  EXPECT_TRUE(capture.waitFor("Timer callback exception: bad_function_call", kWait));
}

TEST(Timer, CreationAndDestructionRaceFreeFromManyThreads) {
  // Run under ThreadSanitizer: arming, firing and releasing cross threads here.
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // 0 ms one-shots that may fire before their destruction, and periodic ones that
        // are released before their first period ends.
        bool oneShot = i % 2 == 1;
        Timer timer(oneShot ? 0 : 1000, [&] { ++fired; }, oneShot);
        std::this_thread::yield();
      }
    });
  for (auto& thread : threads) thread.join();
  waitForLoopTime(1);
  EXPECT_LE(fired.load(), 400);
}
