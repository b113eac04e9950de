#pragma once
// Media telemetry for tests: each record as one line of text, in order:
//   "start <app> <session> <initial>", "end <app> <session> <initial>",
//   "endsong <app> <session> <ms>"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "interapp/MediaTelemetry.h"

namespace velmora::quillwren::testing {

class RecordingMediaTelemetry : public IMediaTelemetry {
 public:
  void LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId, bool initial) override {
    records.push_back(fmt::format("start {} {} {}", appId, playSessionId, initial));
  }
  void LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId, bool initial) override {
    records.push_back(fmt::format("end {} {} {}", appId, playSessionId, initial));
  }
  void LogMediaEndSong(const std::string& appId, const std::string& playSessionId, int64_t timePlayedMs) override {
    records.push_back(fmt::format("endsong {} {} {}", appId, playSessionId, timePlayedMs));
  }

  std::vector<std::string> records;
};

}  // namespace velmora::quillwren::testing
