/*
 * Stands in for a telemetry service by writing a debug line for a record and then discarding it.
 * The play session id appears in the start and end lines but not in the end-of-song line, and the
 * initial and persist flags are not logged.
 */
#include "interapp/MediaTelemetry.h"

#include <nlohmann/json.hpp>

#include "common/Log.h"

namespace velmora::quillwren {

void IMediaTelemetry::AddPitstopLog(nlohmann::json record, bool /*persist*/) {
  // The object check comes first so that a record of another type is not searched. The pointer
  // refers into the by-value record, and a missing or non-text event is logged as an empty name.
  const nlohmann::json* event = record.is_object() && record.contains("event") ? &record.at("event") : nullptr;
  std::string name = event && event->is_string() ? event->get<std::string>() : "";
  LOGD("No telemetry service: pitstop record \"%s\" not kept", name.c_str());
}

NoMediaTelemetry::NoMediaTelemetry() { LOGI("No telemetry service: media telemetry records are not kept"); }

void NoMediaTelemetry::LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId,
                                                  bool initial) {
  LOGD("No telemetry service: active media service start of %s (%s) not kept", appId.c_str(), playSessionId.c_str());
}

void NoMediaTelemetry::LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId,
                                                bool initial) {
  LOGD("No telemetry service: active media service end of %s (%s) not kept", appId.c_str(), playSessionId.c_str());
}

void NoMediaTelemetry::LogMediaEndSong(const std::string& appId, const std::string& playSessionId,
                                       int64_t timePlayedMs) {
  LOGD("No telemetry service: end of song of %s after %lld ms not kept", appId.c_str(),
       static_cast<long long>(timePlayedMs));
}

}  // namespace velmora::quillwren
