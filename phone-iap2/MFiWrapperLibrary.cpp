/*
 * Talks to the authentication coprocessor with single ioctl requests. Both reads and the challenge
 * write end in transfer(), which opens the device, issues one request and closes it again, so no
 * state is kept between calls. Failures travel up as minus errno, and read() turns them into an
 * empty vector and a log line.
 */
#include "phone-iap2/MFiWrapperLibrary.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Log.h"

namespace velmora::quillwren {

// The request numbers are the kernel's own encoding of the driver's commands.
static_assert(_IOR('w', 4, MFiIoctlRecord) == MFiWrapperLibrary::kRequestCertLength);
static_assert(_IOR('w', 5, MFiIoctlRecord) == MFiWrapperLibrary::kRequestCert);
static_assert(_IOW('w', 6, MFiIoctlRecord) == MFiWrapperLibrary::kRequestWriteChallenge);
static_assert(_IOR('w', 7, MFiIoctlRecord) == MFiWrapperLibrary::kRequestChallengeResponse);
static_assert(_IOR('w', 8, MFiIoctlRecord) == MFiWrapperLibrary::kRequestSerial);

MFiDeviceCalls MFiDeviceCalls::libc() {
  return {[](const char* path, int flags) { return ::open(path, flags); },
          [](int fd, unsigned long request, MFiIoctlRecord* record) { return ::ioctl(fd, request, record); },
          [](int fd) { return ::close(fd); }};
}

MFiWrapperLibrary::MFiWrapperLibrary(MFiDeviceCalls calls, std::string devicePath)
    : m_calls(std::move(calls)), m_devicePath(std::move(devicePath)) {}

int MFiWrapperLibrary::transfer(unsigned long request, uint8_t* buffer, uint32_t length) {
  // Close-on-exec keeps the descriptor out of a process started by another thread meanwhile.
  int fd = m_calls.open(m_devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  MFiIoctlRecord record{length, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer))};
  // errno is saved before close(), which could overwrite it.
  int result = m_calls.ioctl(fd, request, &record) < 0 ? -errno : 0;
  m_calls.close(fd);
  return result;
}

int MFiWrapperLibrary::ioctlRead(unsigned long request, uint32_t length, std::vector<uint8_t>& out) {
  out.assign(static_cast<size_t>(length) + 1, 0);
  int result = transfer(request, out.data(), length);
  if (result < 0) {
    out.clear();
    return result;
  }
  // Set again because the driver has written to the buffer since it was zeroed.
  out[length] = 0;
  return static_cast<int>(length);
}

std::vector<uint8_t> MFiWrapperLibrary::read(int command) {
  std::vector<uint8_t> buffer;
  int result;
  switch (command) {
    case kReadSerial:
      result = ioctlRead(kRequestSerial, kSerialLength, buffer);
      break;
    case kReadCert:
      result = ioctlRead(kRequestCertLength, kCertLengthLength, buffer);
      if (result > 0) {
        // The length comes high byte first: 0x03 0x8A gives 906. It is taken out before the next
        // read, which overwrites the buffer. A length of 0 makes the result 0, which counts as a
        // failed read below.
        uint32_t certLength = static_cast<uint32_t>(buffer[0] << 8 | buffer[1]);
        result = ioctlRead(kRequestCert, certLength, buffer);
      }
      break;
    case kReadChallengeResponse:
      result = ioctlRead(kRequestChallengeResponse, kChallengeResponseLength, buffer);
      break;
    default:
      LOGE("%d not an MFI command", command);
      return {};
  }
  if (result <= 0) {
    LOGE("Could no read %d - error %d", command, result);
    return {};
  }
  LOGD("read %d bytes for %d", result, command);
  buffer.resize(static_cast<size_t>(result));  // without the zero byte
  return buffer;
}

int MFiWrapperLibrary::writeChallenge(const std::vector<uint8_t>& challenge) {
  std::vector<uint8_t> copy(challenge);
  // The extra zero byte is not part of the challenge: the length passed on is that of the
  // original, 32 for a 32-byte challenge.
  copy.push_back(0);
  return transfer(kRequestWriteChallenge, copy.data(), static_cast<uint32_t>(challenge.size()));
}

}  // namespace velmora::quillwren
