/*
 * Builds a package from the phone's JSON object and folds the phone's later descriptions into it.
 * The helpers tell an absent member, which gets a default, from one of the wrong type, which
 * throws; parse catches those throws in one place and gives back a default package instead. Both
 * merges compare the numeric order of the states before they write anything, so a refused merge
 * leaves the package exactly as it was.
 */
#include "ota/OtaPackage.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "ota/OtaCommon.h"

namespace velmora::quillwren::ota {
namespace {
using nlohmann::json;

// The pointer leads into the object itself and holds only as long as that object lives. A member
// whose value is JSON null counts as present, so textMember and sizeMember throw on it instead of
// using the default.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string textMember(const json& object, const char* key, const char* fallback = "") {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (!value->is_string()) throw std::invalid_argument(fmt::format("\"{}\" is {}, not a string", key, value->type_name()));
  return value->get<std::string>();
}

// Numbers the way the phone link carries integers into 32 bits: saturated, fractions cut.
uint32_t sizeMember(const json& object) {
  const json* value = member(object, "size");
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // Must come before the signed test, because is_number_integer is also true for unsigned values:
  // 2^63 read as int64_t would turn negative and give 0 instead of the maximum.
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
  }
  if (value->is_number_integer()) {
    const int64_t n = value->get<int64_t>();
    if (n < 0) return 0;
    return n > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(n);
  }
  if (value->is_number_float()) {
    const double n = std::trunc(value->get<double>());
    if (!(n > 0)) return 0;  // negative and NaN
    // Checked before the cast, since converting a double outside the target's range is undefined.
    // Infinity ends here too, while 1500.9 has already been cut to 1500.
    if (n >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(n);
  }
  throw std::invalid_argument(fmt::format("\"size\" is {}, not a number", value->type_name()));
}

}  // namespace

const char* toString(OtaPackageState state) {
  switch (state) {
    case OtaPackageState::UNKNOWN:
      return "UNKNOWN";
    case OtaPackageState::PHONE_DOWNLOAD_FAILED:
      return "PHONE_DOWNLOAD_FAILED";
    case OtaPackageState::PHONE_DOWNLOAD_SUCCESS:
      return "PHONE_DOWNLOAD_SUCCESS";
    case OtaPackageState::TRANSFER_IN_PROGRESS:
      return "TRANSFER_IN_PROGRESS";
    case OtaPackageState::DOWNLOADED:
      return "DOWNLOADED";
    case OtaPackageState::UPGRADE_IN_PROGRESS:
      return "UPGRADE_IN_PROGRESS";
  }
  return "UNDEFINED";
}

// The match is exact and case-sensitive. The result is never above PHONE_DOWNLOAD_SUCCESS, even
// for "downloaded", so the later stages cannot come from the phone's text.
OtaPackageState packageStateFromPhone(const std::string& text) {
  if (text == "download_failed") return OtaPackageState::PHONE_DOWNLOAD_FAILED;
  if (text == "download_success" || text == "downloaded") return OtaPackageState::PHONE_DOWNLOAD_SUCCESS;
  return OtaPackageState::UNKNOWN;
}

OtaPackage OtaPackage::parse(const json& value) {
  try {
    if (!value.is_object()) throw std::invalid_argument(fmt::format("package is {}, not an object", value.type_name()));
    OtaPackage package;
    package.name = member(value, "name") ? textMember(value, "name") : textMember(value, "package");
    package.version = textMember(value, "version");
    package.hash = textMember(value, "hash");
    package.size = sizeMember(value);
    package.state = packageStateFromPhone(textMember(value, "state", "unknown"));
    if (const json* critical = member(value, "critical")) {
      if (!critical->is_boolean())
        throw std::invalid_argument(fmt::format("\"critical\" is {}, not a boolean", critical->type_name()));
      package.critical = critical->get<bool>();
    }
    return package;
  } catch (const std::exception& error) {
    LOGE("OtaPackage::parse ERROR %s", error.what());
    // The half-filled package was local to the try block, so one bad member also discards the
    // members already read, the name included.
    return OtaPackage{};
  }
}

std::string OtaPackage::description() const {
  return fmt::format("{} v{}{} sz {} hash {}", name, version, critical ? " critical" : "", size, hash);
}

std::string OtaPackage::fileName() const { return fmt::format("{}_{}_{}.swu", name, version, hash); }

bool OtaPackage::hasSafeFileName() const {
  return OtaCommon::isSafeNamePart(version) && OtaCommon::isSafeNamePart(hash);
}

bool OtaPackage::mergeStateUpdate(const OtaPackage& update) {
  // Equal states pass, so a repeated update still refreshes the fields. A package in
  // TRANSFER_IN_PROGRESS (3) refuses a "download_success" update (2), and an UNKNOWN update is
  // accepted only while the package itself is UNKNOWN.
  if (update.state < state) return false;
  name = update.name;
  state = update.state;
  if (!update.version.empty()) version = update.version;
  if (!update.hash.empty()) hash = update.hash;
  size = update.size;
  critical = critical || update.critical;
  return true;
}

bool OtaPackage::mergeCheckReply(const OtaPackage& reply) {
  // Past this test the whole object is copied, so unlike mergeStateUpdate a reply can clear the
  // critical flag, empty the version or hash, and bring its own receivedTime.
  if (reply.state < state) return false;
  *this = reply;
  return true;
}

}  // namespace velmora::quillwren::ota
