/*
 * Connects over a blocking socket, sends the opening HTTP request, and then writes and reads
 * WebSocket frames by hand. Everything received goes through one path: readSome appends to
 * m_buffer, fill repeats it until enough bytes are there, and the frame readers cut whole frames
 * off the front. The public calls turn a timeout into one absolute deadline, which the private
 * readers share, so several reads cannot add up to more than the time given. A connect must
 * succeed before frames can be exchanged, and each connect drops the previous connection with its
 * buffered bytes.
 */
#include "frontend-socket/testing/WsTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::quillwren::testing {
namespace {
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Milliseconds left for poll, held at 0 once the deadline has passed, because poll takes a
// negative timeout as waiting without end.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

WsTestClient::~WsTestClient() { close(); }

// May be called repeatedly. The buffer is emptied too, otherwise leftover bytes would be parsed as
// the start of the next connection's answer.
void WsTestClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_buffer.clear();
  m_answerHead.clear();
}

void WsTestClient::reset() {
  if (m_fd < 0) return;
  // Lingering switched on with zero seconds makes the close discard unsent data and send a reset
  // instead of the orderly end of stream.
  linger hard{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

int WsTestClient::connect(const std::string& host, uint16_t port, const Options& options, const Request& extra) {
  close();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // The address text decides the family: IPv4 is tried first, then IPv6. Host names are not
  // resolved and give 0.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return 0;
  }
  m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return 0;
  // Has to come before the connect, since the TCP handshake already announces a window derived
  // from this buffer.
  if (options.receiveBuffer > 0)
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close();
    return 0;
  }
  // An IPv6 address needs brackets in the Host header, so that its colons are not mixed up with
  // the port's: "::1" becomes "[::1]:8890" for port 8890.
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string request = "GET / HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey + "\r\n";
  if (!extra.version.empty()) request += "Sec-WebSocket-Version: " + extra.version + "\r\n";
  if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
  for (const std::string& header : extra.headers) request += header + "\r\n";
  request += "\r\n" + extra.body;
  if (!sendAll(request)) return 0;

  auto deadline = std::chrono::steady_clock::now() + scaled(kExpectedWithin);
  size_t end;
  // Asking for one byte more than is buffered means any new data, after which the search for the
  // blank line runs again.
  while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(m_buffer.size() + 1, deadline)) return 0;
  m_answerHead = m_buffer.substr(0, end);
  const std::string& head = m_answerHead;
  // Only the head and its blank line go. Frames the server sent right behind its answer stay
  // buffered for the first receive.
  m_buffer.erase(0, end + 4);
  // "HTTP/1.1 101 Switching Protocols"
  size_t space = head.find(' ');
  return space == std::string::npos ? 0 : std::atoi(head.c_str() + space + 1);
}

bool WsTestClient::sendAll(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the test process.
    ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Builds one complete, masked frame. The length takes the shortest of three forms: 5 is stored in
// the second byte itself, 300 as 126 followed by 0x01 0x2c, and 70000 as 127 followed by eight
// bytes, highest first.
bool WsTestClient::sendFrame(uint8_t opcode, const std::string& payload) {
  if (m_fd < 0) return false;
  std::string frame;
  // At most 2 bytes of basic header, 8 of extended length and 4 of mask come before the payload.
  frame.reserve(14 + payload.size());
  frame += static_cast<char>(0x80 | opcode);
  const size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t(size) >> shift) & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  // Masked in place: a megabyte costs the client well under a millisecond, which a benchmark
  // that times the server's answer would otherwise count.
  const size_t header = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < size; ++i) frame[header + i] = static_cast<char>(frame[header + i] ^ kMask[i % 4]);
  return sendAll(frame);
}

WsTestClient::ReadResult WsTestClient::readSome(std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    // With the deadline already past this still polls once without waiting, so data that has
    // arrived is delivered.
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadResult::TIMEOUT;
    ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::CLOSED;  // end of stream or reset
    m_buffer.append(chunk, static_cast<size_t>(n));
    return ReadResult::DATA;
  }
}

// On failure the bytes read so far stay in m_buffer, and a later call continues from them.
bool WsTestClient::fill(size_t count, std::chrono::steady_clock::time_point deadline) {
  while (m_buffer.size() < count)
    if (readSome(deadline) != ReadResult::DATA) return false;
  return true;
}

std::optional<WsTestClient::Frame> WsTestClient::receive(std::chrono::milliseconds timeout) {
  return receiveBy(std::chrono::steady_clock::now() + scaled(timeout));
}

// Nothing is removed from the buffer until the whole frame is there, so a timeout in the middle of
// a frame loses no bytes.
std::optional<WsTestClient::Frame> WsTestClient::receiveBy(std::chrono::steady_clock::time_point deadline) {
  if (m_fd < 0) return std::nullopt;
  if (!fill(2, deadline)) return std::nullopt;
  const auto* head = reinterpret_cast<const uint8_t*>(m_buffer.data());
  uint8_t opcode = head[0] & 0x0f;
  bool masked = head[1] & 0x80;
  uint64_t size = head[1] & 0x7f;
  size_t headerSize = 2;
  if (size == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    // The pointer is taken again because fill may have grown the string and moved its storage.
    head = reinterpret_cast<const uint8_t*>(m_buffer.data());
    size = (uint64_t(head[2]) << 8) | head[3];
    headerSize = 4;
  } else if (size == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    head = reinterpret_cast<const uint8_t*>(m_buffer.data());
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | head[i];
    headerSize = 10;
  }
  // The size limit of 64 MiB is checked before waiting for the payload.
  if (masked || size > (64u << 20)) return std::nullopt;  // a server never masks
  if (!fill(headerSize + size, deadline)) return std::nullopt;
  Frame frame{opcode, m_buffer.substr(headerSize, size)};
  m_buffer.erase(0, headerSize + size);
  return frame;
}

std::optional<std::string> WsTestClient::receiveText(std::chrono::milliseconds timeout) {
  return receiveTextBy(std::chrono::steady_clock::now() + scaled(timeout));
}

// Frames other than text and close are dropped, and they do not extend the deadline.
std::optional<std::string> WsTestClient::receiveTextBy(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto frame = receiveBy(deadline);
    if (!frame || frame->opcode == 8) return std::nullopt;
    if (frame->opcode == 1) return frame->payload;
  }
}

// The quiet spell starts anew after each text. A close frame or the end of the stream ends the
// collection as well.
std::vector<std::string> WsTestClient::receiveTextsUntilQuiet(std::chrono::milliseconds quiet) {
  std::vector<std::string> texts;
  while (auto text = receiveText(quiet)) texts.push_back(*text);
  return texts;
}

bool WsTestClient::waitForServerClose(std::chrono::milliseconds timeout) {
  // A client without a socket counts as closed.
  if (m_fd < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    ReadResult result = readSome(deadline);
    m_buffer.clear();
    if (result != ReadResult::DATA) return result == ReadResult::CLOSED;
  }
}

}  // namespace velmora::quillwren::testing
