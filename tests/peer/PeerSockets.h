#pragma once
// Blocking socket helpers for in-process peers of the phone transports: a listener on
// loopback TCP or a Unix path, and one accepted connection. Loopback and temporary
// folders only. Every timeout is stretched by timeScale().

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/TimeScale.h"

namespace velmora::quillwren::testing {

std::vector<uint8_t> fromHex(std::string_view hex);
std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytesOf(std::string_view text);

// A TCP port on 127.0.0.1, bound and never listened on while the object lives: every connect
// to it is refused, and nothing else (another test's listener, the own port of an outgoing
// connection) can take it meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  int port() const { return m_port; }

 private:
  int m_fd;
  int m_port;
};

class PeerConnection {
 public:
  explicit PeerConnection(int fd = -1) : m_fd(fd) {}
  ~PeerConnection();
  PeerConnection(PeerConnection&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  PeerConnection& operator=(PeerConnection&& other) noexcept;

  bool valid() const { return m_fd >= 0; }
  void send(const std::vector<uint8_t>& bytes) const;
  // Exactly n bytes, or fewer when the connection ends or the timeout passes.
  std::vector<uint8_t> receive(size_t n, std::chrono::milliseconds timeout = kExpectedWithin) const;
  // One frame's payload (header removed); empty on end, error or timeout.
  std::vector<uint8_t> receiveFrame(std::chrono::milliseconds timeout = kExpectedWithin) const;
  // True when the other side has closed (reads end of stream within the timeout).
  bool closedByPeer(std::chrono::milliseconds timeout = kExpectedWithin) const;
  void close();
  // Closes so that the other side sees a reset (RST) rather than an orderly end (TCP).
  void closeWithReset();

 private:
  int m_fd;
};

class LoopbackListener {
 public:
  // TCP on 127.0.0.1, any free port.
  static LoopbackListener tcp();
  // A Unix stream socket at path.
  static LoopbackListener unixPath(const std::string& path);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept : m_fd(other.m_fd), m_port(other.m_port) { other.m_fd = -1; }

  int port() const { return m_port; }
  // The next connection, or an invalid one when none comes within the timeout.
  PeerConnection accept(std::chrono::milliseconds timeout = kExpectedWithin) const;

 private:
  LoopbackListener(int fd, int port) : m_fd(fd), m_port(port) {}
  int m_fd;
  int m_port;
};

}  // namespace velmora::quillwren::testing
