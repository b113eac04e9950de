// The simulated device behind the stand-in DLLs (test code, never shipped).
//
// A directory named by QW_UPDATE_SIM holds the device:
//   devices     one line per attached device: "burning <path>" or "msdev <path> <ms number>",
//               optionally followed by "nohandle" (the handle cannot be obtained)
//   replies     bootloader replies, one per line, taken in order by TsmUsbReadStatus
//               ("success" once they run out)
//   fail        operations that fail: "<operation>" always, "<operation> <n>" on its n-th call (from 0)
//   media/<media>-<partition>   what an upload reads
//   memory      the chip's address space as a sparse file: the byte at offset a is address a
//               (unwritten bytes read as 0); memory reads and writes of every kind go here
//   returned    "<operation> <n>": the length a read operation reports, whatever it read
//   identity    "<device path or *> <byte> <byte> ...": the identity block (bytes in hex) of
//               the device; none gives 0 0 0 10 (the bootloader's burning mode)
//   password    the password of a locked chip: identity bytes 4 and 5 say locked and whether
//               it was given (the file "unlocked" appears once the right bytes arrived)
//   chipinfo/<page>             the 64-byte chip-information pages (a missing one fails)
//   usid/<device path>          the e-fuse serial number, written by "efuse write usid"
//   msstate/<ms number>         a mass-storage device's update state, written by
//               TsmSetFileCopyCompleteEx
// and receives:
//   trace.jsonl one JSON object per DLL call
//   tsm.log     the debug log of tsm_printf
//   received/<media>-<partition>   downloaded bytes in chunk order ("raw" without a download command)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/UsbDlls.h"

namespace update::sim {

std::string dir();
std::string path_of(const std::string& name);
// Names from the tool's text (media, partition) made safe as one file name.
std::string file_name_of(const std::string& text);
void make_dir(const std::string& path);

// One trace line: {"dll":..,"call":..,<fields>,"result":..}.
class Trace {
 public:
  Trace(const char* dll, const char* call);
  Trace& text(const char* key, const std::string& value);
  Trace& number(const char* key, long long value);
  int result(int value);  // writes the line and passes the value on

 private:
  std::string line_;
};

// True when the fail file names this call (count_call counts the operation's calls).
bool should_fail(const char* operation);

struct Device {
  std::string kind;  // "burning" or "msdev"
  std::string path;
  std::string ms_number;
  bool handle_refused = false;
};
std::vector<Device> devices();
// The next scripted bootloader reply; `otherwise` once they run out.
std::string next_reply(const std::string& otherwise);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& contents);
bool exists(const std::string& path);
// A line "<operation> <n>" of the returned file: n, else `otherwise`.
long long returned_override(const char* operation, long long otherwise);
// The simulated memory; missing bytes read as 0.
bool memory_read(uint64_t address, void* bytes, std::size_t count);
bool memory_write(uint64_t address, const void* bytes, std::size_t count);
// The identity block of a device, with the password lock applied.
std::vector<unsigned char> identity_of(const std::string& device_path);
// Milliseconds of the wall clock, for traces that show waits.
long long now_ms();

// Device handles: kernel handles on an anonymous file that names the device.
TsmHandle open_handle(const std::string& device_path);
// The device a handle names; empty for anything that is not an open handle of ours.
std::string device_of(TsmHandle handle);
// Writes the handles given out and still open to the trace (at unload).
void report_open_handles(const char* dll);

}  // namespace update::sim
