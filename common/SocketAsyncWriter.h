#pragma once
// The send queue of one stream socket: whole frames leave one asynchronous write at a time,
// in the order they were queued. Used on the event-loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "common/Cancellable.h"
#include "common/Log.h"

namespace velmora::quillwren {

// Clock: the wall clock that measures each write for the stall warning (a test seam).
template <typename Socket, typename Clock = std::chrono::system_clock>
class SocketAsyncWriter {
 public:
  using ErrorHandler = std::function<void(const std::error_code&)>;

  // A write taking longer than this is logged as a possible stall.
  static constexpr int64_t kStallWarningMs = 19;

  // onError is called for every failed write; the frame is dropped and the queue goes on.
  SocketAsyncWriter(Socket& socket, ErrorHandler onError) : m_socket(socket), m_onError(std::move(onError)) {}
  SocketAsyncWriter(const SocketAsyncWriter&) = delete;
  SocketAsyncWriter& operator=(const SocketAsyncWriter&) = delete;

  // Queues one complete frame (header and payload); starts writing when idle.
  void write(std::vector<uint8_t> frame) {
    m_queuedBytes += frame.size();
    m_writeQueue.push_back(std::move(frame));
    if (!m_writing) writePump();
  }

  // Replaces the last queued frame by `frame` when that one is not being written yet and
  // `matches` it; false (nothing changed) otherwise.
  template <typename Predicate>
  bool replaceLastWaiting(Predicate matches, std::vector<uint8_t>& frame) {
    const size_t waiting = m_writeQueue.size() - (m_writing ? 1 : 0);
    if (waiting == 0 || !matches(m_writeQueue.back())) return false;
    m_queuedBytes += frame.size();
    m_queuedBytes -= m_writeQueue.back().size();
    m_writeQueue.back().swap(frame);
    return true;
  }

  bool writing() const { return m_writing; }
  size_t pending() const { return m_writeQueue.size(); }
  // Bytes of the queued frames, the one being written included.
  size_t queuedBytes() const { return m_queuedBytes; }
  // Whether queueing `frameBytes` more would take the queue past `limit` bytes. A frame always
  // fits an empty queue, so that one larger than the limit still goes out alone.
  bool wouldOverfill(size_t frameBytes, size_t limit) const {
    return m_queuedBytes != 0 && m_queuedBytes + frameBytes > limit;
  }

 private:
  void writePump() {
    LOGV("writePump: %d writes pending", static_cast<int>(m_writeQueue.size()));
    if (m_writeQueue.empty()) {
      m_writing = false;
      return;
    }
    m_writing = true;
    const auto start = Clock::now();
    // The front frame stays in place until its write completes: deque references survive
    // pushes at the back.
    asio::async_write(m_socket, asio::buffer(m_writeQueue.front()),
                      [alive = m_alive, this, start](const std::error_code& error, size_t written) {
                        if (alive.isCancelled()) return;
                        write_async(error, written, start);
                      });
  }

  void write_async(const std::error_code& error, size_t written, typename Clock::time_point start) {
    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000;
    if (elapsedMs > kStallWarningMs)
      LOGW("SocketAsyncWriter possible stall! socket write took %u %s size %d", static_cast<unsigned>(elapsedMs), "ms",
           static_cast<int>(written));
    if (error) {
      Cancellable alive = m_alive;
      if (m_onError) m_onError(error);
      if (alive.isCancelled()) return;
    } else {
      LOGV("write_async wrote %d bytes", static_cast<int>(written));
    }
    m_queuedBytes -= m_writeQueue.front().size();
    m_writeQueue.pop_front();  // a failed frame is dropped, never retried
    writePump();
  }

  Cancellable m_alive;  // set when the writer is destroyed
  Socket& m_socket;
  ErrorHandler m_onError;
  std::deque<std::vector<uint8_t>> m_writeQueue;
  size_t m_queuedBytes = 0;
  bool m_writing = false;
};

}  // namespace velmora::quillwren
