/*
 * Formats the timing of one delivery, in nanoseconds at verbose level and, past the limit, also as
 * a warning in whole milliseconds.
 */
#include "event-broker/PerfDecorator.h"

#include <fmt/format.h>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
// Exclusive limit, and also the divisor from nanoseconds to milliseconds: 1500000 gives 1 ms.
constexpr int64_t kSlowDeliveryNs = 1000000;
}

void logDeliveryTime(ComponentId observer, const Event& event, int64_t elapsedNs) {
  bool slow = elapsedNs > kSlowDeliveryNs;
  // Skips the formatting when neither line would be written.
  if (!slow && !logEnabled(LOG_VERBOSE)) return;
  std::string text = fmt::format("{}::{}", event.source, event.id);
  LOGV("↓↓↓ \t %s->onEvent(%s), %lldns", nameOf(observer), text.c_str(), static_cast<long long>(elapsedNs));
  if (slow)
    LOGW("WARNING: SLOW %s->onEvent(%s), %u ms ↓↓↓", nameOf(observer), text.c_str(),
         static_cast<unsigned>(elapsedNs / kSlowDeliveryNs));
}

}  // namespace velmora::quillwren
