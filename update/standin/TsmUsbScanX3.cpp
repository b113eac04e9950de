// Stand-in of the maker's device-scan DLL over the simulated device's list of devices.
#include <cstdio>
#include <cstring>
#include <string>

#include "update/standin/SimDevice.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sim = update::sim;

namespace {

// Translates a class name into the first word of a line in the devices file. A null or unknown
// class gives an empty kind, which matches no device, since devices returns only entries that have
// a kind and a path.
const char* kind_of(const char* class_name) {
  if (class_name != nullptr && std::strcmp(class_name, TSM_CLASS_BURNING) == 0) return "burning";
  if (class_name != nullptr && std::strcmp(class_name, TSM_CLASS_MASS_STORAGE) == 0) return "msdev";
  return "";
}

// Cuts text that is too long and always ends it with a NUL, so a slot of n bytes holds at most n -
// 1 characters.
void copy_bounded(char* out, std::size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

int TSM_CALL TsmScanUsbX3Devices(const char* class_name, char** paths) {
  sim::Trace trace("TsmUsbScanX3", "TsmScanUsbX3Devices");
  trace.text("class", class_name != nullptr ? class_name : "");
  if (sim::should_fail("TsmScanUsbX3Devices")) return trace.result(-1);
  int count = 0;
  for (const sim::Device& device : sim::devices()) {
    if (device.kind != kind_of(class_name)) continue;
    // Devices beyond the last slot are counted but not copied. The result may therefore exceed
    // TSM_SCAN_SLOTS, and the caller must limit its reads of paths to the slots.
    if (count < TSM_SCAN_SLOTS) copy_bounded(paths[count], TSM_SCAN_SLOT_SIZE, device.path);
    ++count;
  }
  return trace.result(count);
}

TsmHandle TSM_CALL TsmGetDeviceHandle(const char* class_name, const char* path) {
  sim::Trace trace("TsmUsbScanX3", "TsmGetDeviceHandle");
  trace.text("class", class_name).text("path", path);
  for (const sim::Device& device : sim::devices()) {
    // should_fail stands last in the condition, so its counter advances only for a listed device
    // whose handle is not refused. Asking earlier would shift the numbers used in the fail file.
    if (device.kind == kind_of(class_name) && device.path == path && !device.handle_refused &&
        !sim::should_fail("TsmGetDeviceHandle")) {
      TsmHandle handle = sim::open_handle(device.path);
      trace.result(handle != nullptr ? 1 : 0);
      return handle;
    }
  }
  trace.result(0);
  return nullptr;
}

// Only mass-storage entries have a number to give. A device listed without one yields an empty
// string and 0, while an unknown path returns -1 and leaves number_out untouched.
int TSM_CALL TsmGetMsNumber(const char* path, int flag, char* number_out) {
  sim::Trace trace("TsmUsbScanX3", "TsmGetMsNumber");
  trace.text("path", path).number("flag", flag);
  for (const sim::Device& device : sim::devices()) {
    if (device.kind == "msdev" && device.path == path) {
      copy_bounded(number_out, TSM_MS_NUMBER_SIZE, device.ms_number);
      return trace.result(0);
    }
  }
  return trace.result(-1);
}

int TSM_CALL TsmGetUpdateComplete(const char* ms_number, char* text_out, uint32_t* value_out) {
  sim::Trace trace("TsmUsbScanX3", "TsmGetUpdateComplete");
  trace.text("number", ms_number);
  if (sim::should_fail("TsmGetUpdateComplete")) return trace.result(-1);
  const std::string state = sim::path_of("msstate/" + sim::file_name_of(ms_number));
  // The text comes from the contents and the value from the mere existence of the file. After an
  // empty text was stored the caller gets "" and 1; before any store it gets "" and 0.
  copy_bounded(text_out, 128, sim::read_file(state));
  *value_out = sim::exists(state) ? 1 : 0;
  return trace.result(0);
}

int TSM_CALL TsmSetFileCopyCompleteEx(const char* ms_number, const char* text, int length) {
  sim::Trace trace("TsmUsbScanX3", "TsmSetFileCopyCompleteEx");
  // The text is taken by length and needs no NUL; a zero or negative length stores an empty text.
  const std::string copied(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  trace.text("number", ms_number).text("text", copied);
  if (sim::should_fail("TsmSetFileCopyCompleteEx")) return trace.result(-1);
  sim::make_dir(sim::path_of("msstate"));
  // Replaces any earlier state. The name must be built as in TsmGetUpdateComplete, or that call
  // would not find the file.
  return trace.result(sim::write_file(sim::path_of("msstate/" + sim::file_name_of(ms_number)), copied) ? 0 : -1);
}

}  // extern "C"

// The handles this DLL gave out and the tool left open, written to the trace when it goes.
#ifdef _WIN32
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // The reason is checked because DllMain also runs on attach and for threads, and the report
  // belongs only at the end.
  if (reason == DLL_PROCESS_DETACH) sim::report_open_handles("TsmUsbScanX3");
  return TRUE;
}
#else
// Runs when the library is unloaded or the process exits normally.
__attribute__((destructor)) static void report_at_unload() { sim::report_open_handles("TsmUsbScanX3"); }
#endif
