#pragma once
// A stand-in for the MFi coprocessor driver, speaking its ioctl protocol: the request numbers
// with their direction and size bits, the 16-byte record, EINVAL for a wrong length. It holds
// a serial, a 619-byte test certificate and a test key; the challenge response is SHA-512 of
// key and challenge, which the iPhone simulator checks with the same key.

#include <cstdint>
#include <string>
#include <vector>

#include "phone-iap2/MFiWrapperLibrary.h"

namespace velmora::quillwren::testing {

class FakeMfiDevice {
 public:
  static constexpr const char* kTestKeyHex = "71776d66692d746573742d6b65792d6e6f742d666f722d70726f64756374696f6e";
  static constexpr size_t kCertLength = 619;

  FakeMfiDevice();
  // Calls that reach this device whatever path they open.
  MFiDeviceCalls calls();

  std::vector<uint8_t> serial;
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> key;
  std::vector<uint8_t> lastChallenge;
  bool present = true;  // false: open fails with ENOENT
  int failRequestErrno = 0;  // non-zero: every ioctl fails with it
  int openCount = 0;
  int openFds = 0;  // opened and not yet closed

  static std::vector<uint8_t> responseFor(const std::vector<uint8_t>& key, const std::vector<uint8_t>& challenge);

 private:
  int ioctl(unsigned long request, MFiIoctlRecord* record);
  std::vector<uint8_t> m_response;
};

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

}  // namespace velmora::quillwren::testing
