#pragma once
// The device's identity and versions, as the log manager establishes them at start-up.

#include <chrono>
#include <string>

#include "log/SystemStats.h"

namespace velmora::quillwren {
class ICommandRunner;
namespace storage {
class StorageClient;
}
}  // namespace velmora::quillwren

namespace velmora::quillwren::log {

struct DeviceIdentity {
  std::string serial;
  std::string osVersion;
  std::string touchFirmwareVersion;
  std::string ubootVersion;
  std::string boardRevision;
  std::string displayStack;
};

// Settings read and written here.
inline constexpr const char* kFallbackSerialKey = "fallback_serial";
inline constexpr const char* kFallbackVersionKey = "fallback_version";

// serial: the first non-empty of the serial-number file (when named), the efuse serial
// under sysRoot, the setting "fallback_serial", and a new "fake" + 6 hex digits that is
// stored there (at `now`) for the next start.
// osVersion: the OS version file's short version; "0.0.0" is replaced by the setting
// "fallback_version" when there is one.
// touchFirmwareVersion: the touch controller's version text after its last ':'.
// ubootVersion, boardRevision, displayStack: from the kernel command line and "uenv get";
// read once per process (per proc root) and reused by any later call.
DeviceIdentity readDeviceIdentity(const SystemPaths& paths, const std::string& serialNumberFile,
                                  storage::StorageClient& settings, ICommandRunner& commands,
                                  std::chrono::system_clock::time_point now);

// "fake" followed by 6 lowercase hex digits from a Mersenne twister seeded once per process.
std::string generateFakeSerial();

}  // namespace velmora::quillwren::log
