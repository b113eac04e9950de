// Stand-in of the maker's control-transfer DLL: traces each call against an open device handle.
#include <cstring>

#include "update/standin/SimDevice.h"

namespace sim = update::sim;

namespace {

int finish(sim::Trace& trace, TsmHandle handle, const char* operation, int success) {
  if (sim::device_of(handle).empty()) return trace.text("error", "bad handle").result(-1);
  return trace.result(sim::should_fail(operation) ? -1 : success);
}

}  // namespace

extern "C" {

int TSM_CALL Tsm_Libusb_Ctrl_RdWr(TsmHandle handle, uint32_t address, void* buffer, uint32_t length, int read,
                                  uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_Ctrl_RdWr");
  trace.number("address", address).number("length", length).number("read", read).number("timeout", timeout_ms);
  if (read != 0 && buffer != nullptr) std::memset(buffer, 0, length);
  return finish(trace, handle, "Tsm_Libusb_Ctrl_RdWr", 0);
}

int TSM_CALL Tsm_Libusb_Password(TsmHandle handle, const void* bytes, uint32_t length, uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_Password");
  trace.number("length", length).number("timeout", timeout_ms);
  return finish(trace, handle, "Tsm_Libusb_Password", 0);
}

int TSM_CALL Tsm_Libusb_get_chipinfo(TsmHandle handle, void* buffer, uint32_t length, uint32_t page,
                                     uint32_t timeout_ms) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_get_chipinfo");
  trace.number("length", length).number("page", page).number("timeout", timeout_ms);
  std::memset(buffer, 0, length);
  return finish(trace, handle, "Tsm_Libusb_get_chipinfo", static_cast<int>(length));
}

int TSM_CALL Tsm_Libusb_bl2_test(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_bl2_test");
  trace.number("argc", argc);
  return finish(trace, handle, "Tsm_Libusb_bl2_test", 0);
}

int TSM_CALL Tsm_Libusb_bl2_boot(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv) {
  sim::Trace trace("TsmLibusb", "Tsm_Libusb_bl2_boot");
  trace.number("argc", argc);
  return finish(trace, handle, "Tsm_Libusb_bl2_boot", 0);
}

}  // extern "C"
