// The coprocessor access: the request numbers against the kernel's own macros, the real
// device path (absent here), a file that is no MFi device, and the driver double.
#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <unistd.h>

#include <cerrno>

#include "common/testing/TestSupport.h"
#include "phone-iap2/MFiWrapperLibrary.h"
#include "phone-iap2/testing/FakeMfiDevice.h"

namespace velmora::quillwren {
namespace {

using testing::FakeMfiDevice;
using testing::LogCapture;

// The record the driver declares, spelled out independently of ours.
struct rec16 {
  unsigned int length;
  unsigned int reserved;
  unsigned long long buffer;
};
// The size is part of the request number, so a record of another size would change every number
// below.
static_assert(sizeof(rec16) == 16);
// Read direction 0x80000000, size 16 as 0x00100000, 'w' (0x77) as 0x7700 and number 8 add up to
// 0x80107708. A write request has 0x40000000 instead.
static_assert(_IOR('w', 8, struct rec16) == 0x80107708);
static_assert(_IOR('w', 4, struct rec16) == 0x80107704);
static_assert(_IOR('w', 5, struct rec16) == 0x80107705);
static_assert(_IOR('w', 7, struct rec16) == 0x80107707);
static_assert(_IOW('w', 6, struct rec16) == 0x40107706);
static_assert(MFiWrapperLibrary::kRequestSerial == _IOR('w', 8, struct rec16));
static_assert(MFiWrapperLibrary::kRequestWriteChallenge == _IOW('w', 6, struct rec16));

TEST(MFiWrapperLibrary, MissingDeviceLogsEnoentAndReadsNothing) {
  // With a real coprocessor the open would succeed and the expectations below would not hold.
  if (access(MFiWrapperLibrary::kDevicePath, F_OK) == 0) GTEST_SKIP() << "this machine has an MFi device";
  LogCapture log;
  MFiWrapperLibrary mfi;
  EXPECT_TRUE(mfi.read(MFiWrapperLibrary::kReadCert).empty());
  EXPECT_TRUE(log.contains("Could no read 1 - error -2")) << log.text();
  EXPECT_EQ(mfi.writeChallenge(std::vector<uint8_t>(32)), -ENOENT);
}

TEST(MFiWrapperLibrary, RegularFileAsDeviceFailsTheIoctl) {
  testing::TempDir dir;
  dir.write("apple_mfi", "not a device");
  MFiWrapperLibrary mfi(MFiDeviceCalls::libc(), dir.file("apple_mfi"));
  std::vector<uint8_t> out{1, 2, 3};
  // The open succeeds here, so the error comes from the request itself: a regular file answers an
  // unknown ioctl with ENOTTY, which is 25 in the log line below.
  EXPECT_EQ(mfi.ioctlRead(MFiWrapperLibrary::kRequestSerial, 32, out), -ENOTTY);
  // The vector started with three bytes, which shows that a failed read clears old content.
  EXPECT_TRUE(out.empty());
  LogCapture log;
  EXPECT_TRUE(mfi.read(MFiWrapperLibrary::kReadSerial).empty());
  EXPECT_TRUE(log.contains("Could no read 0 - error -25")) << log.text();
}

TEST(MFiWrapperLibrary, ReadsEachCommandFromTheDriver) {
  FakeMfiDevice device;
  MFiWrapperLibrary mfi(device.calls());
  EXPECT_EQ(mfi.read(MFiWrapperLibrary::kReadSerial), device.serial);
  // Takes two requests: the length is read first and then sizes the buffer for the certificate,
  // since the driver accepts only the exact length.
  std::vector<uint8_t> cert = mfi.read(MFiWrapperLibrary::kReadCert);
  EXPECT_EQ(cert.size(), 619u);  // length bytes 02 6B
  EXPECT_EQ(cert, device.certificate);

  std::vector<uint8_t> challenge(32);
  // Differing bytes, so that a shifted or truncated copy would not compare equal.
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(mfi.writeChallenge(challenge), 0);
  EXPECT_EQ(device.lastChallenge, challenge);
  // The expected value is computed from the device's key, independently of the stored response.
  EXPECT_EQ(mfi.read(MFiWrapperLibrary::kReadChallengeResponse), FakeMfiDevice::responseFor(device.key, challenge));
  // Opened and closed around every request: serial, cert length, cert, challenge, response.
  EXPECT_EQ(device.openCount, 5);
  EXPECT_EQ(device.openFds, 0);
}

TEST(MFiWrapperLibrary, IoctlReadKeepsATrailingZero) {
  FakeMfiDevice device;
  MFiWrapperLibrary mfi(device.calls());
  std::vector<uint8_t> out;
  ASSERT_EQ(mfi.ioctlRead(MFiWrapperLibrary::kRequestSerial, 32, out), 32);
  // The buffer is one byte longer than the 32 that the driver fills, and that extra byte stays
  // zero.
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[32], 0);
  // A length the driver does not expect is refused with EINVAL.
  EXPECT_EQ(mfi.ioctlRead(MFiWrapperLibrary::kRequestSerial, 31, out), -EINVAL);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mfi.writeChallenge(std::vector<uint8_t>(31)), -EINVAL);
}

TEST(MFiWrapperLibrary, RefusesWhatIsNoReadCommand) {
  FakeMfiDevice device;
  MFiWrapperLibrary mfi(device.calls());
  LogCapture log;
  // 2 is the write command, 4 lies past the last read command and -1 below the first. The braces
  // turn the constant into an int so that the list has one type.
  for (int command : {int{MFiWrapperLibrary::kWriteChallenge}, 4, -1}) EXPECT_TRUE(mfi.read(command).empty());
  EXPECT_TRUE(log.contains("2 not an MFI command"));
  EXPECT_EQ(log.count("not an MFI command"), 3u);
  // Refused before the device is opened, so a bad command costs no driver access.
  EXPECT_EQ(device.openCount, 0);
}

TEST(MFiWrapperLibrary, FailingDriverGivesNothing) {
  FakeMfiDevice device;
  device.failRequestErrno = EIO;
  MFiWrapperLibrary mfi(device.calls());
  LogCapture log;
  EXPECT_TRUE(mfi.read(MFiWrapperLibrary::kReadChallengeResponse).empty());
  EXPECT_TRUE(log.contains("Could no read 3 - error -5"));
  // The descriptor is closed on the failure path too.
  EXPECT_EQ(device.openFds, 0);
}

}  // namespace
}  // namespace velmora::quillwren
