/*
 * Stands in for the MFi driver in memory. calls() returns open, ioctl and close functions that
 * capture this object, so the device must outlive whoever holds them. The private ioctl() returns
 * zero or a negative errno, which the wrapper function turns into -1 with errno set, as libc
 * would. Writing a challenge computes the response at once and keeps it for the next response
 * read.
 */
#include "phone-iap2/testing/FakeMfiDevice.h"

#include <nettle/sha2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace velmora::quillwren::testing {
namespace {

// No kernel descriptor stands behind this number; it only has to match between open and ioctl.
constexpr int kFakeFd = 1000;

}  // namespace

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // A last odd digit is dropped, so "abc" gives the single byte AB; a pair like "zz" makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string toHex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  return hex;
}

FakeMfiDevice::FakeMfiDevice() : key(fromHex(kTestKeyHex)) {
  std::string text = "QWTESTMFI0000000000000000000001";
  serial.assign(text.begin(), text.end());
  serial.resize(MFiWrapperLibrary::kSerialLength, 0);
  // A DER-looking test blob (SEQUENCE of 615 bytes); nobody parses it.
  certificate = {0x30, 0x82, 0x02, 0x67};
  // The cast wraps at 256: index 4 gives 31, index 37 gives 262, stored as 6.
  for (size_t i = certificate.size(); i < kCertLength; ++i) certificate.push_back(static_cast<uint8_t>(i * 7 + 3));
}

std::vector<uint8_t> FakeMfiDevice::responseFor(const std::vector<uint8_t>& key, const std::vector<uint8_t>& challenge) {
  // The key is hashed before the challenge; a checker must use the same order to get the same 64
  // bytes.
  sha512_ctx context;
  sha512_init(&context);
  sha512_update(&context, key.size(), key.data());
  sha512_update(&context, challenge.size(), challenge.data());
  std::vector<uint8_t> digest(SHA512_DIGEST_SIZE);
  sha512_digest(&context, digest.size(), digest.data());
  return digest;
}

MFiDeviceCalls FakeMfiDevice::calls() {
  return {[this](const char*, int) {
            if (!present) {
              errno = ENOENT;
              return -1;
            }
            ++openCount;
            ++openFds;
            return kFakeFd;
          },
          [this](int fd, unsigned long request, MFiIoctlRecord* record) {
            if (fd != kFakeFd) {
              errno = EBADF;
              return -1;
            }
            int result = ioctl(request, record);
            if (result < 0) {
              errno = -result;
              return -1;
            }
            return 0;
          },
          [this](int) {
            --openFds;
            return 0;
          }};
}

int FakeMfiDevice::ioctl(unsigned long request, MFiIoctlRecord* record) {
  // Checked before failRequestErrno, so a malformed request gives ENOTTY even when a failure is
  // set.
  if (_IOC_TYPE(request) != 'w' || _IOC_SIZE(request) != sizeof(MFiIoctlRecord) || record->reserved != 0)
    return -ENOTTY;
  if (failRequestErrno != 0) return -failRequestErrno;
  auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(record->buffer));
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    // Direction first, then an exact length: a shorter or longer buffer is refused, not partly
    // filled.
    if (_IOC_DIR(request) != _IOC_READ) return -ENOTTY;
    if (record->length != bytes.size()) return -EINVAL;
    memcpy(buffer, bytes.data(), bytes.size());
    return 0;
  };
  switch (_IOC_NR(request)) {
    case 4:
      // Big-endian length: 619 is 0x026B, so the bytes are 02 6B.
      return answer({static_cast<uint8_t>(certificate.size() >> 8), static_cast<uint8_t>(certificate.size())});
    case 5:
      return answer(certificate);
    case 6:
      if (_IOC_DIR(request) != _IOC_WRITE) return -ENOTTY;
      if (record->length != MFiWrapperLibrary::kChallengeLength) return -EINVAL;
      lastChallenge.assign(buffer, buffer + record->length);
      m_response = responseFor(key, lastChallenge);
      return 0;
    case 7:
      // Before any challenge the coprocessor answers with whatever it holds: zeros.
      if (m_response.empty()) m_response.assign(MFiWrapperLibrary::kChallengeResponseLength, 0);
      return answer(m_response);
    case 8:
      return answer(serial);
    default:
      return -ENOTTY;
  }
}

}  // namespace velmora::quillwren::testing
