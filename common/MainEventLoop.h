#pragma once
// The daemon's single event-loop thread and its I/O context.

#include <atomic>
#include <functional>

namespace asio {
class io_context;
}

namespace velmora::quillwren {

class MainEventLoop {
 public:
  // The process-wide loop; created on first use and never destroyed, because its thread
  // runs until the process ends and may still be inside the I/O context during exit.
  static MainEventLoop& instance();

  asio::io_context& ioContext() { return *m_ioContext; }

  // Sets running and starts the loop thread. Called once, by main.
  void startAsio();
  // Body of the loop thread.
  void runAsioThread();

  // True on the loop thread, and on any thread while no loop thread has been started.
  static bool isAsioThread();

  // Queues work for the loop thread (from any thread).
  void post(std::function<void()> work);
  // Runs work inline on the loop thread, otherwise posts it.
  void dispatch(std::function<void()> work);

  std::atomic<bool> running{false};

 private:
  MainEventLoop();
  asio::io_context* m_ioContext;
};

}  // namespace velmora::quillwren
