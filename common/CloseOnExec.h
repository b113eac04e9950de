#pragma once
// Sockets marked close-on-exec. Asio opens and accepts its sockets without it; the daemon's own
// commands start with every descriptor above 2 closed (CommandRunner), whatever the marks, so
// this is the second line: anything else that execs (a library, a test helper) inherits none
// of the phone's and the pages' connections either.
// Compiled as C++17 as well (the WebSocket server).

#include <unistd.h>

#include <system_error>
#include <utility>

#include <asio/post.hpp>

namespace velmora::quillwren {

// A new socket descriptor, close-on-exec from the start; -1 with the error set on failure.
int openCloseOnExecSocket(int family, int type, int protocol, std::error_code& error);

// Sets close-on-exec on a descriptor made elsewhere (accepted, adopted); false on failure.
bool setCloseOnExec(int fd);

// Opens the socket for the protocol, close-on-exec, unless it is open already.
template <typename Socket, typename Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol, std::error_code& error) {
  error.clear();
  if (socket.is_open()) return;
  const int fd = openCloseOnExecSocket(protocol.family(), protocol.type(), protocol.protocol(), error);
  if (fd < 0) return;
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
}

// Asio's async_connect on a socket opened close-on-exec. As with Asio opening the socket
// itself, a failure to open completes the connect with that error, later, from the loop.
template <typename Socket, typename Handler>
void asyncConnectCloseOnExec(Socket& socket, const typename Socket::endpoint_type& endpoint, Handler&& handler) {
  std::error_code error;
  openCloseOnExec(socket, endpoint.protocol(), error);
  if (error) {
    asio::post(socket.get_executor(), [handler = std::forward<Handler>(handler), error]() mutable { handler(error); });
    return;
  }
  socket.async_connect(endpoint, std::forward<Handler>(handler));
}

}  // namespace velmora::quillwren
