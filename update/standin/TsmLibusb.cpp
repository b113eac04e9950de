// Stand-in of the maker's control-transfer DLL: traces each call against an open device handle.
#include <cstring>
#include <string>

#include "update/standin/SimDevice.h"

namespace sim = update::sim;

namespace {

// Shared end of the calls here. The handle is tested before should_fail, so a call with a bad
// handle does not use up a number of the fail script. The success value need not be 0: the chip
// information call passes its length.
int finish(sim::Trace& trace, TsmHandle handle, const char* operation, int success) {
  if (sim::device_of(handle).empty()) return trace.text("error", "bad handle").result(-1);
  return trace.result(sim::should_fail(operation) ? -1 : success);
}

// Joins the arguments with single spaces, so "a" and "b c" trace as "a b c". The separate argc
// field still shows that there were two.
int boot_stage_call(const char* call, TsmHandle handle, uint32_t timeout_ms, int argc, char** argv) {
  sim::Trace trace("TsmLibusb", call);
  std::string words;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) words += ' ';
    words += argv[i];
  }
  trace.number("timeout", timeout_ms).number("argc", argc).text("args", words);
  return finish(trace, handle, call, 0);
}

}  // namespace

extern "C" {

int TSM_CALL Tsm_Libusb_Ctrl_RdWr(TsmHandle handle, uint32_t address, void* buffer, uint32_t length, int read,
                                  uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_Ctrl_RdWr");
  trace.number("address", address).number("length", length).number("read", read).number("timeout", timeout_ms);
  // Only four-byte writes have their value traced, read as little-endian: the bytes 78 56 34 12
  // give 0x12345678. The top byte is widened to unsigned before the shift so that values from
  // 0x80000000 up stay positive in the trace.
  if (read == 0 && length == 4) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    trace.number("value", static_cast<long long>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24));
  }
  const int result = finish(trace, handle, "Tsm_Libusb_Ctrl_RdWr", 0);
  // A bad handle or a scripted failure returns here, before the simulated memory is read or
  // changed.
  if (result != 0) return result;
  return (read != 0 ? sim::memory_read(address, buffer, length) : sim::memory_write(address, buffer, length)) ? 0 : -1;
}

// A locked chip opens for the bytes of the password file; the bytes are compared, never kept.
int TSM_CALL Tsm_Libusb_Password(TsmHandle handle, const void* bytes, uint32_t length, uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_Password");
  trace.number("length", length).number("timeout", timeout_ms).number("ms", sim::now_ms());
  const std::string password = sim::read_file(sim::path_of("password"));
  // The sizes are compared first, so memcmp never reads past the end of the stored password.
  const bool right = password.size() == length && std::memcmp(password.data(), bytes, length) == 0;
  // identity_of looks only at whether this file exists, so it needs no contents.
  if (right) sim::write_file(sim::path_of("unlocked"), "");
  // Wrong bytes give -3, distinct from the -1 of a bad handle or a scripted failure. With no
  // password stored, any bytes are accepted.
  return finish(trace, handle, "Tsm_Libusb_Password", right || password.empty() ? 0 : -3);
}

int TSM_CALL Tsm_Libusb_get_chipinfo(TsmHandle handle, void* buffer, uint32_t length, uint32_t page,
                                     uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_get_chipinfo");
  trace.number("length", length).number("page", page).number("timeout", timeout_ms);
  // A page file shorter than the buffer leaves zeros behind its bytes, while one that is longer is
  // cut: a length of 32 receives the first half of a 64-byte page.
  std::memset(buffer, 0, length);
  const std::string contents = sim::read_file(sim::path_of("chipinfo/" + std::to_string(page)));
  if (contents.empty()) return trace.text("error", "no such page").result(-1);
  std::memcpy(buffer, contents.data(), contents.size() < length ? contents.size() : length);
  // Success is the requested length and not 0, even when the page file held fewer bytes.
  return finish(trace, handle, "Tsm_Libusb_get_chipinfo", static_cast<int>(length));
}

int TSM_CALL Tsm_Libusb_bl2_test(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv) {
  return boot_stage_call("Tsm_Libusb_bl2_test", handle, timeout_ms, argc, argv);
}

int TSM_CALL Tsm_Libusb_bl2_boot(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv) {
  return boot_stage_call("Tsm_Libusb_bl2_boot", handle, timeout_ms, argc, argv);
}

}  // extern "C"
