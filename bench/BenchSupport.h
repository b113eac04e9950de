#pragma once
// Small helpers shared by the benchmarks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren::bench {

// Exactly size bytes from a blocking socket; false when it ends or fails first.
bool recvExactly(int fd, uint8_t* data, size_t size);

// A directory under $TMPDIR (or /tmp, which should sit on the disk being measured), removed
// with everything in it when the program ends.
const std::string& scratchDirectory();

// Runs a shell command; aborts the benchmark program when it fails.
void runOrDie(const std::string& command);

// The event loop for benchmarks: started once, quiet, and optionally kept from idling so that
// no measurement waits out the loop's 100 ms idle pause.
inline void startQuietLoop(bool keepBusy) {
  static bool started = [] {
    setLogThreshold(LOG_WARNING);
    MainEventLoop::instance().startAsio();
    return true;
  }();
  (void)started;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  static std::unique_ptr<Guard> busy;
  if (keepBusy && !busy) busy = std::make_unique<Guard>(MainEventLoop::instance().ioContext().get_executor());
  if (!keepBusy) busy.reset();
}

// Runs work on the event loop and waits until it has run.
inline void runOnLoopAndWait(const std::function<void()>& work) {
  std::promise<void> done;
  MainEventLoop::instance().post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace velmora::quillwren::bench
