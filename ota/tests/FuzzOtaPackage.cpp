// libFuzzer entry: the input is a series of package-state texts, one per line, as the phone
// publishes them; each is parsed and merged into one package entry, as a state update or,
// every third line, as an update-check reply. A state update never moves the entry back or
// clears its critical flag, and a file name passes only when it stays one plain name.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "ota/OtaCommon.h"
#include "ota/OtaPackage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren;
  using namespace velmora::quillwren::ota;
  static const bool quiet = [] {
    setLogThreshold(LOG_ERROR - 1);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  OtaPackage entry;
  size_t line = 0;
  for (size_t start = 0; start <= input.size(); ++line) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    nlohmann::json value;
    if (!parseJsonText(input.substr(start, end - start), value)) {
      const OtaPackage parsed = OtaPackage::parse(value);
      const OtaPackage before = entry;
      if (line % 3 == 2) {
        entry.mergeCheckReply(parsed);
        if (entry.state < before.state) std::abort();
      } else {
        const bool taken = entry.mergeStateUpdate(parsed);
        if (entry.state < before.state || (before.critical && !entry.critical)) std::abort();
        if (!taken && (entry.version != before.version || entry.hash != before.hash)) std::abort();
      }
      // The manager builds paths only for its own package name, a plain one.
      if (entry.hasSafeFileName() && OtaCommon::isSafeNamePart(entry.name)) {
        if (!OtaCommon::isSafeNamePart(entry.fileName())) std::abort();
      }
      (void)entry.description();
      (void)toString(entry.state);
    }
    start = end + 1;
  }
  return 0;
}
