/*
 * Marks descriptors close-on-exec, either within the call that creates a socket or afterwards on
 * an existing descriptor.
 */
#include "common/CloseOnExec.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmora::quillwren {

int openCloseOnExecSocket(int family, int type, int protocol, std::error_code& error) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) error = std::error_code(errno, std::system_category());
  return fd;
}

bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // Adds the mark to the flags just read and keeps the others; a descriptor already marked needs
  // no second call.
  return flags >= 0 && (flags & FD_CLOEXEC || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

}  // namespace velmora::quillwren
