// libFuzzer entry: the first byte chooses a reader of system text (a /proc status or meminfo
// file, "df -m" output, /proc/uptime, a thermal zone's temp, an out-of-memory report), the
// rest is its text. A reader may refuse the text with its documented exception; none may
// crash.

#include <cstdint>
#include <exception>
#include <string_view>

#include "common/Log.h"
#include "log/SystemStats.h"

// The readers log what they skip; thousands of lines per second would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogThreshold(-1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren::log;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        (void)parseStatusText(text);
        break;
      case 1:
        (void)parseDfOutput(text);
        break;
      case 2:
        (void)uptimeMinutes(text);
        break;
      case 3:
        (void)celsiusText(text);
        break;
      default:
        (void)oomReportInfo(text);
        break;
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
