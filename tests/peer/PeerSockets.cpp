/*
 * Opens, accepts and drives blocking sockets on loopback TCP or a Unix path, with hex and byte
 * helpers for building and comparing payloads. A listener binds first, reads back the port the
 * kernel chose, and hands each accepted descriptor to a connection that owns it. Reads poll
 * against a fixed deadline, so a silent peer ends a wait instead of hanging it. A descriptor of -1
 * marks an object that owns nothing, which is how moves avoid closing a socket twice.
 */
#include "tests/peer/PeerSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velmora::quillwren::testing {
namespace {

// Callers check that time is left before they pass it on, because poll takes a negative timeout as
// waiting forever. A hang-up also counts as readable, so the recv that follows gets to report the
// end of the stream.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Port 0 lets the kernel choose a free port, which portOf then reads back.
int boundTcpSocket(int port, bool reuseAddress = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind a loopback socket");
  return fd;
}

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // Takes two digits a step. On a space, the --i and the loop's += 2 add up to one step forward,
  // so "0a ff" gives the bytes 10 and 255.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Without SO_REUSEADDR the bound port conflicts with every other bind and is skipped when the
// kernel picks a port for an outgoing connection.
RefusingLoopbackPort::RefusingLoopbackPort() : m_fd(boundTcpSocket(0, false)), m_port(portOf(m_fd)) {}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(m_fd); }

PeerConnection::~PeerConnection() { close(); }

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void PeerConnection::send(const std::vector<uint8_t>& bytes) const {
  for (size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into the exception
    // below, where SIGPIPE would end the whole test process.
    ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer send failed");
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> PeerConnection::receive(size_t n, std::chrono::milliseconds timeout) const {
  std::vector<uint8_t> bytes(n);
  size_t done = 0;
  // The deadline is fixed once, so a peer that trickles single bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (done < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(m_fd, left)) break;
    ssize_t got = ::recv(m_fd, bytes.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

std::vector<uint8_t> PeerConnection::receiveFrame(std::chrono::milliseconds timeout) const {
  auto header = receive(4, timeout);
  if (header.size() != 4) return {};
  // The header is a big-endian length: 00 00 01 02 announces 258 payload bytes. The payload read
  // then starts a timeout of its own.
  size_t length = size_t{header[0]} << 24 | size_t{header[1]} << 16 | size_t{header[2]} << 8 | header[3];
  return receive(length, timeout);
}

bool PeerConnection::closedByPeer(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(m_fd, left)) return false;
    ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Data still in flight is read and dropped until the end shows. A reset counts as closed too.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void PeerConnection::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void PeerConnection::closeWithReset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send RST.
  linger option{1, 0};
  if (m_fd >= 0) ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

LoopbackListener LoopbackListener::tcp() {
  int fd = boundTcpSocket(0);
  if (::listen(fd, 8) != 0) throw std::runtime_error("listen failed");
  return LoopbackListener(fd, portOf(fd));
}

LoopbackListener LoopbackListener::unixPath(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >= here and size() + 1 in the copy.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
    throw std::runtime_error("cannot listen on " + path);
  return LoopbackListener(fd, 0);
}

LoopbackListener::~LoopbackListener() {
  if (m_fd >= 0) ::close(m_fd);
}

PeerConnection LoopbackListener::accept(std::chrono::milliseconds timeout) const {
  if (!waitReadable(m_fd, scaled(timeout))) return PeerConnection();
  return PeerConnection(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace velmora::quillwren::testing
