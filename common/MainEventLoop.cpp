/*
 * Keeps an ASIO context running on one detached thread and routes callbacks to it. startAsio sets
 * running before it creates the thread, because runAsioThread reads that flag before each run of
 * the context. post queues on the context from wherever it is called; dispatch does so only when
 * isAsioThread is false.
 */
#include "common/MainEventLoop.h"

#include <time.h>

#include <exception>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/Log.h"
#include "common/ThreadSetup.h"

namespace velmora::quillwren {
namespace {
// The loop-thread handle; never released, the thread is never joined.
std::atomic<std::thread::id> g_loopThreadId{};
std::thread* g_loopThread = nullptr;

void sleepMilliseconds(long ms) {
  // ms must stay below 1000: nanosleep rejects a tv_nsec of a full second, and the loop would then
  // end without sleeping. 100 gives 100000000 ns.
  timespec request{0, ms * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}
}  // namespace

MainEventLoop::MainEventLoop() : m_ioContext(new asio::io_context()) {}

MainEventLoop& MainEventLoop::instance() {
  static MainEventLoop* loop = new MainEventLoop();
  return *loop;
}

void MainEventLoop::startAsio() {
  running.store(true);
  g_loopThread = new std::thread([this] {
    g_loopThreadId.store(std::this_thread::get_id());
    prepareThreadForCrashHandling();
    runAsioThread();
  });
  // Both threads store the same id, so isAsioThread is right in the new thread's first callback
  // and in the caller once startAsio returns, whichever store comes first.
  g_loopThreadId.store(g_loopThread->get_id());
  g_loopThread->detach();
}

void MainEventLoop::runAsioThread() {
  for (;;) {
    if (!running.load()) {
      LOGI("ASIO thread exiting");
      return;
    }
    // A context that ran out of work stays stopped, and run() would return at once without this
    // restart.
    if (m_ioContext->stopped()) m_ioContext->restart();
    try {
      m_ioContext->run();
    } catch (const std::exception& e) {
      LOGE("ASIO run exception: %s", e.what());
    } catch (...) {
      LOGE("ASIO run exception: %s", "unknown exception");
    }
    LOGI("ASIO run() returned, running = %d", running.load() ? 1 : 0);
    sleepMilliseconds(100);
  }
}

bool MainEventLoop::isAsioThread() {
  auto id = g_loopThreadId.load();
  return id == std::thread::id{} || id == std::this_thread::get_id();
}

void MainEventLoop::post(std::function<void()> work) { asio::post(*m_ioContext, std::move(work)); }

void MainEventLoop::dispatch(std::function<void()> work) {
  if (isAsioThread())
    work();
  else
    post(std::move(work));
}

}  // namespace velmora::quillwren
