// The loop is started inside these tests, so this binary runs without the loop environment.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/testing/TestSupport.h"

using velmora::quillwren::MainEventLoop;
using namespace velmora::quillwren::testing;

TEST(MainEventLoop, WorkPostedBeforeStartRunsOnTheLoopThreadAfterwards) {
  LogCapture capture;
  auto& loop = MainEventLoop::instance();
  EXPECT_TRUE(MainEventLoop::isAsioThread()) << "true before any loop thread exists";

  std::promise<std::thread::id> ranOn;
  loop.post([&] { ranOn.set_value(std::this_thread::get_id()); });
  // A throwing handler ends one run; the handlers behind it run in the next one.
  std::promise<bool> insideLoop;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { insideLoop.set_value(MainEventLoop::isAsioThread()); });

  loop.startAsio();
  EXPECT_FALSE(MainEventLoop::isAsioThread()) << "false on main once the loop runs";
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(insideLoop.get_future().get());
  EXPECT_EQ(capture.count("ASIO run exception: boom"), 1u);
  EXPECT_TRUE(capture.contains("ASIO run() returned, running = 1"));
  // The idle loop still serves work posted from other threads.
  std::promise<void> later;
  std::thread([&] { loop.post([&] { later.set_value(); }); }).join();
  later.get_future().get();
  // dispatch runs inline on the loop thread, in order with what it posts.
  std::promise<std::string> order;
  loop.post([&] {
    std::string trace;
    loop.dispatch([&] { trace += "inline "; });
    trace += "after";
    order.set_value(trace);
  });
  EXPECT_EQ(order.get_future().get(), "inline after");
}
