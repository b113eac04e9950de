/*
 * Fills one DeviceIdentity from system files, the settings store and the boot loader environment.
 * readDeviceIdentity settles the serial first, then the OS version, the touch firmware text and
 * the boot values. A settings write happens only when no serial is found: a made-up one is stored,
 * so that later starts find it again. The cache of boot values and the random generator last as
 * long as the process, each behind its own mutex.
 */
#include "log/DeviceIdentity.h"

#include <map>
#include <mutex>
#include <random>

#include "common/CommandRunner.h"
#include "common/FileUtils.h"
#include "common/Log.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren::log {
namespace {

constexpr const char* kEfuseSerial = "/class/efuse/usid";
constexpr const char* kTouchVersion = "/class/touchscreen/device/tp_version";
constexpr const char* kKernelCommandLine = "/cmdline";
constexpr const char* kUbootVersionItem = "uboot_version=";
constexpr const char* kUnknownOsVersion = "0.0.0";

struct BootValues {
  std::string ubootVersion;
  std::string boardRevision;
  std::string displayStack;
};

// The boot loader's values do not change while the process runs, and "uenv" is slow.
BootValues bootValues(const SystemPaths& paths, ICommandRunner& commands) {
  // The lock is held while the commands run, so a second caller waits for the first result instead
  // of starting the same slow commands.
  static std::mutex mutex;
  static std::map<std::string, BootValues> cache;  // by proc root
  std::lock_guard lock(mutex);
  auto known = cache.find(paths.procRoot);
  if (known != cache.end()) return known->second;
  BootValues values{readKeyFromFile(paths.procRoot + kKernelCommandLine, kUbootVersionItem, ""),
                    ubootEnvGet(commands, "board_revision"), ubootEnvGet(commands, "display_stack")};
  // Empty values are cached like others and are not asked for again under the same root.
  cache.emplace(paths.procRoot, values);
  return values;
}

std::string serialNumber(const SystemPaths& paths, const std::string& serialNumberFile,
                         storage::StorageClient& settings, std::chrono::system_clock::time_point now) {
  if (!serialNumberFile.empty()) {
    std::string serial = readFileTrimmed(serialNumberFile);
    if (!serial.empty()) return serial;
    LOGW("No serial number in %s", serialNumberFile.c_str());
  }
  std::string serial = readFileTrimmed(paths.sysRoot + kEfuseSerial);
  if (!serial.empty()) return serial;
  if (auto stored = settings.getString(kFallbackSerialKey); stored && !stored->empty()) return *stored;
  serial = generateFakeSerial();
  LOGW("No serial number on this device: using %s from now on", serial.c_str());
  if (!settings.setString(kFallbackSerialKey, serial, true, now))
    LOGE("Cannot store the fallback serial %s: the next start makes another", serial.c_str());
  return serial;
}

}  // namespace

std::string generateFakeSerial() {
  static constexpr char kDigits[] = "0123456789abcdef";
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  // The twister changes its state with each draw and has no locking of its own.
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> digit(0, 15);
  std::string serial = "fake";
  // The draws 10, 3, 15, 0, 7, 12 give "fakea3f07c".
  for (int i = 0; i < 6; ++i) serial += kDigits[digit(generator)];
  return serial;
}

DeviceIdentity readDeviceIdentity(const SystemPaths& paths, const std::string& serialNumberFile,
                                  storage::StorageClient& settings, ICommandRunner& commands,
                                  std::chrono::system_clock::time_point now) {
  DeviceIdentity identity;
  identity.serial = serialNumber(paths, serialNumberFile, settings, now);

  identity.osVersion = osShortVersionFrom(paths.osVersionFile);
  if (identity.osVersion == kUnknownOsVersion) {
    if (auto fallback = settings.getString(kFallbackVersionKey)) identity.osVersion = *fallback;
  }

  identity.touchFirmwareVersion = readFileTrimmed(paths.sysRoot + kTouchVersion);
  // "1:ab:07" becomes "07"; a text without a colon stays whole, and one that ends in a colon
  // becomes empty.
  if (auto colon = identity.touchFirmwareVersion.rfind(':'); colon != std::string::npos)
    identity.touchFirmwareVersion.erase(0, colon + 1);

  BootValues boot = bootValues(paths, commands);
  // bootValues returned a copy, so moving out of it leaves the cache intact.
  identity.ubootVersion = std::move(boot.ubootVersion);
  identity.boardRevision = std::move(boot.boardRevision);
  identity.displayStack = std::move(boot.displayStack);
  return identity;
}

}  // namespace velmora::quillwren::log
