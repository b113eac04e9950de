// The tool's readers of outside bytes: the sparse-image header of an image file, the e-fuse reply
// of the bootloader, and the numbers of the command line, which must agree with glibc's
// strtoull where it refuses nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update/UpdateTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  update::is_sparse_header(data, size);
  // The reply arrives in a 64-byte buffer that need not hold a NUL.
  {
    char reply[64];
    const std::size_t length = size < sizeof reply ? size : sizeof reply;
    std::memcpy(reply, data, length);
    std::string status, value;
    if (update::parse_usid_reply(reply, length, status, value) &&
        (status.empty() || value.empty() || status.size() + value.size() + 3 > length))
      std::abort();
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* end = nullptr;
  const uint64_t value = update::parse_number(text.c_str(), &end, 0);
  if (end < text.c_str() || end > text.c_str() + text.size()) std::abort();
  // Short texts of digits, letters a-f and x only: the two must agree exactly.
  if (text.size() < 16 && text.find_first_not_of("0123456789abcdefx") == std::string::npos) {
    char* glibc_end = nullptr;
    if (std::strtoull(text.c_str(), &glibc_end, 0) != value || glibc_end != end) std::abort();
  }
  update::parse_number(text.c_str(), nullptr, 16);
  update::to_lower_copy(text);
  return 0;
}
