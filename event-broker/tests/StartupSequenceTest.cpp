// Start-up as the daemon does it: timers and the paused broker exist before the loop thread;
// once the loop runs, the timer fires there and resume delivers the queued events there.
// One test only: the loop can be started once per process.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "common/MainEventLoop.h"
#include "common/Timer.h"
#include "common/testing/TestSupport.h"
#include "event-broker/MainThreadNotifyEventBroker.h"

using namespace velmora::quillwren;
using namespace std::chrono_literals;

TEST(StartupSequence, TimerAndEventsFromBeforeTheLoopRunOnTheLoopThread) {
  std::promise<std::thread::id> timerThread;
  Timer timer(5, [&] { timerThread.set_value(std::this_thread::get_id()); }, true);

  auto broker = std::make_shared<MainThreadNotifyEventBroker>();  // created paused
  std::promise<std::thread::id> deliveryThread;
  struct Setup : IEventObserver {
    std::promise<std::thread::id>& delivered;
    Setup(std::promise<std::thread::id>& d) : IEventObserver(ComponentId::FRONTEND_MANAGER), delivered(d) {}
    void onEvent(const Event* event) override {
      if (auto* status = eventCast<EventId::SETUP_STATUS>(event); status && status->get<0>() == "finished")
        delivered.set_value(std::this_thread::get_id());
    }
  };
  broker->publishEvent(EventOf<EventId::SETUP_STATUS>(ComponentId::SETUP_MANAGER, "finished"));
  auto observer = std::make_shared<Setup>(deliveryThread);
  broker->subscribe(observer);

  MainEventLoop::instance().startAsio();
  std::thread::id loopThread;
  velmora::quillwren::testing::runOnLoop([&] { loopThread = std::this_thread::get_id(); });
  broker->resume();

  auto timerFuture = timerThread.get_future();
  auto deliveryFuture = deliveryThread.get_future();
  ASSERT_EQ(timerFuture.wait_for(velmora::quillwren::testing::scaled(10s)), std::future_status::ready);
  ASSERT_EQ(deliveryFuture.wait_for(velmora::quillwren::testing::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(timerFuture.get(), loopThread);
  EXPECT_EQ(deliveryFuture.get(), loopThread);
  velmora::quillwren::testing::runOnLoop([&] { broker.reset(); });
}
