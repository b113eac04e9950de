#include "interapp/MediaTelemetry.h"

#include "common/Log.h"

namespace velmora::quillwren {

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
