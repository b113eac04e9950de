/*
 * Carries tuning traffic over TCP, as a server with a binary and a text listener and as a client
 * with one outgoing connection. Each listener runs on its own thread and serves one client at a
 * time: what it receives goes into a queue under a shared mutex, then an owner callback is told
 * the queue length, and the owner pops messages when it likes. Replies to a binary client borrow
 * the connection through acquire and release, so the listener thread cannot close the socket under
 * a sender. StopListeners wakes and joins both threads; the client side is separate and works
 * through SetHost, Connect, SendText and ReceiveLine.
 */
#include "dsp-runtime/TCPServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/Log.h"
#include "common/ThreadSetup.h"

namespace velmora::dsp {

namespace {

constexpr const char* BINARY_THREAD_NAME = "TCPBinThread";
// Linux allows 15 characters in a thread name, and this one uses them all; a longer name would
// make pthread_setname_np fail and leave the thread unnamed.
constexpr const char* TEXT_THREAD_NAME = "TCPListenThread";
constexpr size_t SEND_PIECE_BYTES = 1024;
constexpr size_t FRAME_HEADER_BYTES = 8;

// Resets the caller's descriptor to -1, so a second call does nothing and cannot close a number
// that was since given to another file.
void closeSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// recv that retries on EINTR; answers what recv answers.
ssize_t receiveSome(int fd, uint8_t* into, size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, capacity, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Handles short sends by advancing through the bytes until all are taken. When it answers false,
// part of the data may already have gone out.
bool sendAll(int fd, const uint8_t* bytes, size_t length, size_t pieceBytes) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd, bytes, std::min(length, pieceBytes), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

// Copies because the bytes need not be aligned for a word; the value is read in host byte order.
uint32_t wordAt(const uint8_t* bytes) {
  uint32_t w;
  std::memcpy(&w, bytes, sizeof(w));
  return w;
}

// Removes the first line ("\n"-terminated) from the buffer into line; false when there is none.
bool takeLine(uint8_t* buffer, size_t& fill, std::string& line) {
  auto* end = static_cast<uint8_t*>(std::memchr(buffer, '\n', fill));
  if (!end) return false;
  const size_t lineBytes = size_t(end - buffer);
  line.assign(reinterpret_cast<const char*>(buffer), lineBytes);
  // Bytes behind the newline move to the front for the next call: "ab\ncd" with fill 5 yields "ab"
  // and leaves "cd" with fill 2. A carriage return before the newline stays in the line.
  std::memmove(buffer, end + 1, fill - lineBytes - 1);
  fill -= lineBytes + 1;
  return true;
}

// Runs an owner callback on a listener thread: nothing may unwind through the thread.
template <typename Fn>
void runOwnerCallback(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOGE("TCP tuning %s callback failed: %s", what, e.what());
  } catch (...) {
    LOGE("TCP tuning %s callback failed", what);
  }
}

}  // namespace

TCPServer::TCPServer() = default;

// The threads run member functions of this object, so they must be joined before its members go;
// destroying a std::thread that is still joinable would also terminate the process.
TCPServer::~TCPServer() {
  CloseClient();
  StopListeners();
}

// Function and user pointer are stored without a lock and read by the listener threads, so set
// them before starting a listener. The same holds for the other two callbacks.
void TCPServer::SetDataCallback(void* userData, DataCallback callback) {
  m_dataUser = userData;
  m_onData = callback;
}

void TCPServer::SetTextCallback(void* userData, TextCallback callback) {
  m_textUser = userData;
  m_onText = callback;
}

void TCPServer::SetDisconnectCallback(void* userData, DisconnectCallback callback) {
  m_disconnectUser = userData;
  m_onDisconnect = callback;
}

// Read when a listener starts, so listeners already running keep their priority. Zero or less
// leaves the default scheduling.
void TCPServer::SetPriority(int priority) { m_priority = priority; }

int TCPServer::StartBinaryListener(uint16_t port, const std::string& bindAddress) {
  return startListener(m_binary, port, bindAddress, &TCPServer::binaryLoop, "binary");
}

int TCPServer::StartTextListener(uint16_t port, const std::string& bindAddress) {
  return startListener(m_text, port, bindAddress, &TCPServer::textLoop, "text");
}

int TCPServer::startListener(Listener& listener, uint16_t port, const std::string& bindAddress,
                             void (TCPServer::*loop)(), const char* what) {
  // A thread that ended by itself stays joinable, so StopListeners has to run before the same
  // listener can start again.
  if (listener.socket >= 0 || listener.thread.joinable()) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Takes a dotted IPv4 address only; a host name such as "localhost" is refused because nothing
  // is resolved here.
  if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    LOGE("TCP tuning %s listener: bad bind address '%s'", what, bindAddress.c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0) {
    LOGE("TCP tuning %s listener on %s:%u: %s", what, bindAddress.c_str(), unsigned(port), std::strerror(errno));
    closeSocket(fd);
    return -1;
  }
  listener.socket = fd;
  // Cleared before the thread exists, because adopt would refuse its first client while the flag
  // is set.
  m_stop = false;
  try {
    listener.thread = std::thread(loop, this);
  } catch (const std::system_error& e) {
    LOGE("TCP tuning %s listener thread: %s", what, e.what());
    closeSocket(listener.socket);
    return -1;
  }
  if (m_priority > 0) {
    // Without CAP_SYS_NICE the request fails; the listener then runs at normal priority.
    sched_param parameter{};
    parameter.sched_priority = m_priority;
    pthread_setschedparam(listener.thread.native_handle(), SCHED_RR, &parameter);
  }
  // Asks the socket for its port, since a requested port of 0 lets the system choose one.
  LOGI("TCP tuning %s listener on %s:%u", what, bindAddress.c_str(), unsigned(boundPort(fd)));
  return 0;
}

uint16_t TCPServer::boundPort(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

uint16_t TCPServer::BinaryListenerPort() const { return boundPort(m_binary.socket); }
uint16_t TCPServer::TextListenerPort() const { return boundPort(m_text.socket); }

bool TCPServer::adopt(Connection& connection, int fd) {
  std::lock_guard lock(connection.mutex);
  // StopListeners sets the stop flag before it looks at the connection under this mutex, so a
  // connection adopted here is either seen and shut down by it, or refused.
  if (m_stop) {
    ::close(fd);
    return false;
  }
  connection.fd = fd;
  return true;
}

// Only the listener thread that adopted the connection calls this. The descriptor is closed after
// the last borrower has let go; closing earlier could let the system reuse its number while a
// sender still writes to it.
void TCPServer::closeConnection(Connection& connection) {
  std::unique_lock lock(connection.mutex);
  if (connection.fd < 0) return;
  ::shutdown(connection.fd, SHUT_RDWR);  // wakes a sender blocked on a full socket
  // The wait gives up the mutex, which release needs in order to bring the count down.
  connection.idle.wait(lock, [&] { return connection.users == 0; });
  closeSocket(connection.fd);
}

// Counts the caller as a user, so that it can send without holding the mutex. Each answer other
// than -1 needs one release.
int TCPServer::acquire(Connection& connection) {
  std::lock_guard lock(connection.mutex);
  if (connection.fd < 0) return -1;
  ++connection.users;
  return connection.fd;
}

void TCPServer::release(Connection& connection) {
  std::lock_guard lock(connection.mutex);
  if (--connection.users == 0) connection.idle.notify_all();
}

int TCPServer::acceptNext(Listener& listener) {
  for (;;) {
    const int fd = ::accept4(listener.socket, nullptr, nullptr, SOCK_CLOEXEC);
    // When stopping, a descriptor that was just accepted is returned too; adopt then refuses and
    // closes it.
    if (fd >= 0 || m_stop) return fd;
    // A client that gave up before it was accepted must not end the listener.
    if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) return fd;
  }
}

// Both listeners share this callback, which gets only the user pointer and so cannot tell whose
// client left. It runs on the listener thread before the connection is closed.
void TCPServer::announceDisconnect() {
  if (m_onDisconnect) runOwnerCallback("disconnect", [&] { m_onDisconnect(m_disconnectUser); });
}

void TCPServer::binaryLoop() {
  pthread_setname_np(pthread_self(), BINARY_THREAD_NAME);
  quillwren::prepareThreadForCrashHandling();
  // A failed accept (the listening socket shut down by StopListeners) ends the thread.
  for (int fd = acceptNext(m_binary); fd >= 0 && adopt(m_binary.connection, fd); fd = acceptNext(m_binary)) {
    const bool keepServing = serveBinaryClient(fd);
    closeConnection(m_binary.connection);
    if (!keepServing) break;
  }
}

// Answers whether the loop should wait for another client: true when this one left, false when
// stopping.
bool TCPServer::serveBinaryClient(int fd) {
  for (;;) {
    const ssize_t n = receiveSome(fd, m_binaryBuffer.bytes.get(), RECEIVE_BUFFER_BYTES);
    if (n <= 0) {
      announceDisconnect();
      return !m_stop;
    }
    size_t queued = 0;
    {
      std::lock_guard lock(m_queueMutex);
      // Each queue entry is whatever one recv returned. TCP keeps no message borders, so the
      // consumer must join or split entries itself.
      m_binaryQueue.emplace_back(m_binaryBuffer.bytes.get(), m_binaryBuffer.bytes.get() + n);
      queued = m_binaryQueue.size();
    }
    // Called with the queue mutex released, so the callback may pop messages directly.
    if (m_onData) runOwnerCallback("data", [&] { m_onData(m_dataUser, int(queued)); });
    if (m_stop) return false;
  }
}

void TCPServer::textLoop() {
  pthread_setname_np(pthread_self(), TEXT_THREAD_NAME);
  quillwren::prepareThreadForCrashHandling();
  for (int fd = acceptNext(m_text); fd >= 0 && adopt(m_text.connection, fd); fd = acceptNext(m_text)) {
    // Leftover bytes of the previous client must not be read as the start of this one's first
    // message.
    m_textBuffer.fill = 0;
    serveTextClient(fd);
    closeConnection(m_text.connection);
    if (m_stop) break;
  }
}

void TCPServer::serveTextClient(int fd) {
  while (!m_stop) {
    std::string message;
    bool framed = false;
    // An empty line ends the conversation just like a closed socket, so the text queue holds no
    // empty messages.
    if (readTextMessage(fd, message, framed) == TextRead::CLOSED || message.empty()) {
      m_textBuffer.fill = 0;
      announceDisconnect();
      return;
    }
    size_t queued = 0;
    {
      std::lock_guard lock(m_queueMutex);
      m_textQueue.push_back(message);
      queued = m_textQueue.size();
    }
    // A framed block is reported with its full size, header included; 0 tells the callback that
    // the message is a plain line.
    const int framedBytes = framed ? int(message.size()) : 0;
    if (m_onText) runOwnerCallback("text", [&] { m_onText(m_textUser, int(queued), framedBytes); });
  }
}

// Reads one message, either a line or a framed block made of a marker word, a length word and a
// payload. Bytes past its end stay in the buffer, so the next call may finish without touching the
// socket.
TCPServer::TextRead TCPServer::readTextMessage(int fd, std::string& message, bool& framed) {
  uint8_t* buffer = m_textBuffer.bytes.get();
  size_t& fill = m_textBuffer.fill;
  auto receive = [&](size_t upTo) {
    const ssize_t n = receiveSome(fd, buffer + fill, upTo - fill);
    if (n > 0) fill += size_t(n);
    return n > 0;
  };
  framed = false;
  // Up to the frame header first: a short line may come before it (but a newline byte inside a
  // block's length word is no line end).
  while (fill < FRAME_HEADER_BYTES) {
    // A line shorter than a header is returned at once: "ok\n" has only 3 bytes, and waiting for 8
    // would hold it back until the client sent more.
    const bool blockStarts = fill >= 4 && wordAt(buffer) == FRAMED_BLOCK_MARKER;
    if (!blockStarts && takeLine(buffer, fill, message)) return TextRead::MESSAGE;
    if (!receive(FRAME_HEADER_BYTES)) return TextRead::CLOSED;
  }
  if (wordAt(buffer) != FRAMED_BLOCK_MARKER) {
    while (!takeLine(buffer, fill, message)) {
      // A line with its newline has to fit the buffer; a full buffer without one closes the
      // connection, since nothing more could be received.
      if (fill == RECEIVE_BUFFER_BYTES || !receive(RECEIVE_BUFFER_BYTES)) return TextRead::CLOSED;
    }
    return TextRead::MESSAGE;
  }
  // The block's length counts its header; one that cannot fit the buffer ends the connection.
  const uint32_t total = wordAt(buffer + 4);
  if (total < FRAME_HEADER_BYTES || total > RECEIVE_BUFFER_BYTES) {
    LOGW("TCP tuning text listener: framed block of %u bytes refused", total);
    return TextRead::CLOSED;
  }
  while (fill < total) {
    if (!receive(RECEIVE_BUFFER_BYTES)) return TextRead::CLOSED;
  }
  // The header stays in the message because PopTextMessage recognises a block by its marker and
  // reads the length from it.
  message.assign(reinterpret_cast<const char*>(buffer), total);
  std::memmove(buffer, buffer + total, fill - total);  // what follows belongs to the next message
  fill -= total;
  framed = true;
  return TextRead::MESSAGE;
}

// The reference stays valid until the next call, which overwrites the same member, so there should
// be one consumer. Received entries hold at least one byte, hence an empty result means the queue
// was empty.
const std::vector<uint8_t>& TCPServer::PopBinaryMessage() {
  std::lock_guard lock(m_queueMutex);
  if (m_binaryQueue.empty()) {
    m_currentMessage.clear();
  } else {
    m_currentMessage = std::move(m_binaryQueue.front());
    m_binaryQueue.pop_front();
  }
  return m_currentMessage;
}

size_t TCPServer::BinaryMessageCount() {
  std::lock_guard lock(m_queueMutex);
  return m_binaryQueue.size();
}

// Sends to the client of the binary listener, not over the outgoing client connection. Answers -1
// without a client, even for length 0.
int TCPServer::SendBinaryMessage(const void* bytes, size_t length) {
  const int fd = acquire(m_binary.connection);
  if (fd < 0) return -1;
  const bool sent = length == 0 || sendAll(fd, static_cast<const uint8_t*>(bytes), length, length);
  release(m_binary.connection);
  return sent ? 0 : -1;
}

// Answers -1 for an empty queue, 0 for a line and 1 for a framed block. length is written only for
// a block, and data points into out, so it lasts only while out is unchanged.
int TCPServer::PopTextMessage(std::string& out, const char** data, uint32_t* length) {
  {
    std::lock_guard lock(m_queueMutex);
    if (m_textQueue.empty()) return -1;
    out = std::move(m_textQueue.front());
    m_textQueue.pop_front();
  }
  if (data) *data = out.data();
  if (out.size() >= FRAME_HEADER_BYTES && wordAt(reinterpret_cast<const uint8_t*>(out.data())) == FRAMED_BLOCK_MARKER) {
    if (length) *length = wordAt(reinterpret_cast<const uint8_t*>(out.data()) + 4);
    return 1;
  }
  return 0;
}

// Draws from the same queue as PopTextMessage, so a framed block comes out here as raw bytes with
// its header.
std::string TCPServer::PopTextLine() {
  std::lock_guard lock(m_queueMutex);
  if (m_textQueue.empty()) return {};
  std::string line = std::move(m_textQueue.front());
  m_textQueue.pop_front();
  return line;
}

size_t TCPServer::TextMessageCount() {
  std::lock_guard lock(m_queueMutex);
  return m_textQueue.size();
}

// Must not be called from an owner callback: those run on the listener threads, and a thread
// cannot join itself.
void TCPServer::StopListeners() {
  m_stop = true;
  // Both listeners are woken before either is joined, so the joins below do not wait on a thread
  // still blocked in accept or recv.
  for (Listener* listener : {&m_binary, &m_text}) {
    {
      std::lock_guard lock(listener->connection.mutex);
      if (listener->connection.fd >= 0) ::shutdown(listener->connection.fd, SHUT_RDWR);
    }
    // Wakes a blocked accept; the socket is closed only after the thread is gone.
    if (listener->socket >= 0) ::shutdown(listener->socket, SHUT_RDWR);
  }
  // Every thread that was started is joined, also one stopped before it got going.
  for (Listener* listener : {&m_binary, &m_text}) {
    if (listener->thread.joinable()) listener->thread.join();
    closeSocket(listener->socket);
  }
  m_stop = false;
}

int TCPServer::CreateClientSocket() {
  if (m_clientSocket >= 0) return 0;
  m_clientSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_clientSocket < 0) return -1;
  const int one = 1;
  ::setsockopt(m_clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return 0;
}

int TCPServer::SetHost(const std::string& host, uint16_t port) {
  // Repeating the current host and port keeps the open connection and the addresses already
  // resolved.
  if (port == m_clientPort && host == m_clientHostName) return m_clientHostAddresses.empty() ? -1 : 0;
  CloseClient();
  m_clientPort = port;
  m_clientHostName = host;
  // A host that starts with a digit is not resolved and answers -1, yet its port is kept, so
  // Connect can still be given the address directly.
  if (host.empty() || std::isdigit(static_cast<unsigned char>(host[0]))) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return -1;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    m_clientHostAddresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
  }
  ::freeaddrinfo(found);
  return m_clientHostAddresses.empty() ? -1 : 0;
}

// The address is in network byte order, and 0 picks the first one SetHost resolved. While
// connected, the call succeeds without looking at it.
int TCPServer::Connect(uint32_t address) {
  if (m_clientConnected) return 0;
  if (address == 0) {
    if (m_clientHostAddresses.empty()) return -1;
    address = m_clientHostAddresses.front().s_addr;
  }
  if (CreateClientSocket() != 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(m_clientPort);
  peer.sin_addr.s_addr = address;
  if (::connect(m_clientSocket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    // This also forgets host and port, so SetHost has to come before another attempt.
    CloseClient();
    return -1;
  }
  m_clientConnected = true;
  m_clientBuffer.fill = 0;
  return 0;
}

int TCPServer::SendText(const std::string& text) {
  if (m_clientSocket < 0) return -1;
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!sendAll(m_clientSocket, reinterpret_cast<const uint8_t*>(line.data()), line.size(), SEND_PIECE_BYTES)) {
    CloseClient();
    return -1;
  }
  return 0;
}

// Answers an empty string for a blank line as well as for a closed socket, an error or a full
// buffer without a newline; the caller cannot tell these apart.
std::string TCPServer::ReceiveLine() {
  std::string line;
  while (!takeLine(m_clientBuffer.bytes.get(), m_clientBuffer.fill, line)) {
    if (m_clientSocket < 0 || m_clientBuffer.fill == RECEIVE_BUFFER_BYTES) return {};
    const ssize_t n = receiveSome(m_clientSocket, m_clientBuffer.bytes.get() + m_clientBuffer.fill,
                                  RECEIVE_BUFFER_BYTES - m_clientBuffer.fill);
    if (n <= 0) return {};
    m_clientBuffer.fill += size_t(n);
  }
  return line;
}

void TCPServer::CloseClient() {
  if (m_clientSocket >= 0) ::shutdown(m_clientSocket, SHUT_RDWR);
  closeSocket(m_clientSocket);
  m_clientPort = 0;
  m_clientHostName.clear();
  m_clientHostAddresses.clear();
  m_clientConnected = false;
  m_clientBuffer.fill = 0;
}

std::string GetLocalIPv4Address(int n) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return {};
  std::vector<std::string> addresses;
  for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test has to come before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) continue;
    if (std::strcmp(text, "127.0.0.1") != 0) addresses.emplace_back(text);
  }
  ::freeifaddrs(interfaces);
  if (addresses.empty()) return {};
  return n >= 0 && size_t(n) < addresses.size() ? addresses[size_t(n)] : addresses.front();
}

}  // namespace velmora::dsp
