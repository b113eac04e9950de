#pragma once
// One update package as the phone describes it, and the rules by which the phone's later
// descriptions of it are merged into what the device already knows.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren::ota {

// Ordered: a larger value is a later stage, and no merge moves a package back.
enum class OtaPackageState : int32_t {
  UNKNOWN = 0,
  PHONE_DOWNLOAD_FAILED = 1,
  PHONE_DOWNLOAD_SUCCESS = 2,
  TRANSFER_IN_PROGRESS = 3,
  DOWNLOADED = 4,
  UPGRADE_IN_PROGRESS = 5,
};
// The printed name; "UNDEFINED" outside 0-5.
const char* toString(OtaPackageState state);
// The phone's state text: "download_failed", "download_success" and "downloaded"; any other
// text is UNKNOWN.
OtaPackageState packageStateFromPhone(const std::string& text);

struct OtaPackage {
  static constexpr const char* kOsPackageName = "quillwren-os";

  std::string name;
  std::string version;
  std::string hash;  // expected MD5 of the package file, lowercase hex
  bool critical = false;
  OtaPackageState state = OtaPackageState::UNKNOWN;
  uint32_t size = 0;
  std::chrono::system_clock::time_point receivedTime = std::chrono::system_clock::now();

  // The phone's package object: "name" (else "package"), "version", "hash", "size" (a number
  // or boolean, truncated and saturated to 32 bits), "state" and "critical"; absent members
  // take their defaults. Anything but an object, or a member of the wrong type, logs
  // "OtaPackage::parse ERROR ..." and gives an empty package. Never throws.
  static OtaPackage parse(const nlohmann::json& value);

  // "<name> v<version>[ critical] sz <size> hash <hash>", for log lines.
  std::string description() const;
  // "<name>_<version>_<hash>.swu".
  std::string fileName() const;
  // Version and hash are fit to build a file name from (see OtaCommon::isSafeNamePart).
  bool hasSafeFileName() const;

  // A package-state update from the phone: false (and nothing changes) when it would move
  // the package back. Otherwise name, state and size are taken, version and hash when not
  // empty, and a critical flag once set stays set.
  bool mergeStateUpdate(const OtaPackage& update);
  // An update-check reply: replaces everything, unless it would move the package back.
  bool mergeCheckReply(const OtaPackage& reply);
};

}  // namespace velmora::quillwren::ota
