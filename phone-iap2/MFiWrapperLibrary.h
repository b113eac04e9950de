#pragma once
// Access to the MFi authentication coprocessor through its kernel driver at "/dev/apple_mfi".
//
// Every request is one ioctl whose argument is a 16-byte record {u32 length, u32 0, u64
// buffer address}; the device is opened and closed around each call, so no handle stays
// open. The driver is reached through a small table of system calls, libc by default, so
// that tests put a device double behind the same protocol.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::quillwren {

// The driver's ioctl argument. The address sits in a 64-bit field so that the record has the
// same size and layout on 32-bit ARM and on x86_64.
struct MFiIoctlRecord {
  uint32_t length;
  uint32_t reserved;
  uint64_t buffer;
};
static_assert(sizeof(MFiIoctlRecord) == 16);

// The system calls the wrapper makes; each returns what libc returns (-1 with errno set).
struct MFiDeviceCalls {
  std::function<int(const char* path, int flags)> open;
  std::function<int(int fd, unsigned long request, MFiIoctlRecord* record)> ioctl;
  std::function<int(int fd)> close;
  static MFiDeviceCalls libc();
};

class MFiWrapperLibrary {
 public:
  static constexpr const char* kDevicePath = "/dev/apple_mfi";

  // The commands, numbered as the authentication log lines number them.
  enum Command : int { kReadSerial = 0, kReadCert = 1, kWriteChallenge = 2, kReadChallengeResponse = 3 };

  // _IOR('w', n, MFiIoctlRecord) and _IOW('w', 6, MFiIoctlRecord).
  static constexpr unsigned long kRequestCertLength = 0x80107704;
  static constexpr unsigned long kRequestCert = 0x80107705;
  static constexpr unsigned long kRequestWriteChallenge = 0x40107706;
  static constexpr unsigned long kRequestChallengeResponse = 0x80107707;
  static constexpr unsigned long kRequestSerial = 0x80107708;

  static constexpr uint32_t kSerialLength = 32;
  static constexpr uint32_t kCertLengthLength = 2;
  static constexpr uint32_t kChallengeLength = 32;
  static constexpr uint32_t kChallengeResponseLength = 64;

  explicit MFiWrapperLibrary(MFiDeviceCalls calls = MFiDeviceCalls::libc(), std::string devicePath = kDevicePath);

  // Reads `length` bytes with one ioctl. Returns the length, with the bytes in `out` followed
  // by one zero byte (the buffer is length + 1 bytes), or minus errno with `out` empty.
  int ioctlRead(unsigned long request, uint32_t length, std::vector<uint8_t>& out);
  // Commands 0, 1 and 3; anything else, or a failed read, gives no bytes (and a log line).
  std::vector<uint8_t> read(int command);
  // Command 2: hands the challenge to the coprocessor. 0, or minus errno.
  int writeChallenge(const std::vector<uint8_t>& challenge);

 private:
  // Opens the device, issues one request over `buffer`, closes; 0 or minus errno.
  int transfer(unsigned long request, uint8_t* buffer, uint32_t length);

  MFiDeviceCalls m_calls;
  std::string m_devicePath;
};

}  // namespace velmora::quillwren
