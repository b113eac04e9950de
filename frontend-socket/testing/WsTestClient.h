#pragma once
// A small blocking WebSocket client for tests, on a plain socket, so that a test can also
// misbehave: stop reading, shrink its receive buffer, reset the connection. Every timeout and
// quiet spell is stretched by timeScale().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/TimeScale.h"

namespace velmora::quillwren::testing {

class WsTestClient {
 public:
  struct Frame {
    uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
  };
  struct Options {
    std::string origin;      // empty: no Origin header
    int receiveBuffer = 0;   // SO_RCVBUF before connecting; 0 keeps the default
  };
  // What else the opening request says, for clients of other protocol versions and forged ones.
  struct Request {
    std::string version = "13";        // Sec-WebSocket-Version; empty: none (the draft-76 handshake)
    std::vector<std::string> headers;  // further header lines, as written
    std::string body;                  // bytes after the header (draft 76's key)
  };

  WsTestClient() = default;
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects to host ("127.0.0.1", "::1" or any address text) and performs the opening
  // handshake. Returns the HTTP status code of the answer (101 when open), 0 when the TCP
  // connection or the answer failed.
  int connect(const std::string& host, uint16_t port, const Options& options, const Request& request);
  int connect(const std::string& host, uint16_t port, const Options& options) {
    return connect(host, port, options, Request{});
  }
  int connect(const std::string& host, uint16_t port) { return connect(host, port, Options{}); }

  bool sendText(const std::string& text) { return sendFrame(1, text); }
  bool sendBinary(const std::string& bytes) { return sendFrame(2, bytes); }
  bool sendClose() { return sendFrame(8, std::string("\x03\xe8", 2)); }

  // The next frame; nothing on timeout, end of stream or a broken frame.
  std::optional<Frame> receive(std::chrono::milliseconds timeout = kExpectedWithin);
  // The next text frame, skipping control frames; nothing as above or on a close frame.
  std::optional<std::string> receiveText(std::chrono::milliseconds timeout = kExpectedWithin);
  // Every text frame that arrives until none came for `quiet`.
  std::vector<std::string> receiveTextsUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // True when the server closed the TCP connection within the timeout (reading and dropping
  // whatever still arrives).
  bool waitForServerClose(std::chrono::milliseconds timeout = kExpectedWithin);
  // The status line and header lines of the server's answer to the last connect.
  const std::string& answerHead() const { return m_answerHead; }

  // Closes with a TCP reset, as a crashed peer would.
  void reset();
  void close();
  int fd() const { return m_fd; }

 private:
  bool sendFrame(uint8_t opcode, const std::string& payload);
  bool sendAll(const std::string& bytes);
  enum class ReadResult { DATA, TIMEOUT, CLOSED };
  // One read into m_buffer.
  ReadResult readSome(std::chrono::steady_clock::time_point deadline);
  // Reads until m_buffer holds count bytes; false on timeout or end of stream.
  bool fill(size_t count, std::chrono::steady_clock::time_point deadline);
  std::optional<Frame> receiveBy(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> receiveTextBy(std::chrono::steady_clock::time_point deadline);

  int m_fd = -1;
  std::string m_buffer;
  std::string m_answerHead;
};

}  // namespace velmora::quillwren::testing
