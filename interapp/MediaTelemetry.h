#pragma once
// The media telemetry records that the phone-link sessions write about playback by other
// apps than the phone app, and the Bluetooth side's pitstop records. The log manager keeps
// and uploads them; NoMediaTelemetry, which keeps nothing, stands in for it where it is
// absent.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren {

class IMediaTelemetry {
 public:
  virtual ~IMediaTelemetry() = default;
  // An app became (state "start") or stopped being ("end") the active media service;
  // initial: it is the first app seen in this phone session. Loop thread, no result.
  virtual void LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId, bool initial) = 0;
  virtual void LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId, bool initial) = 0;
  // A track of that app ended after timePlayedMs of playback.
  virtual void LogMediaEndSong(const std::string& appId, const std::string& playSessionId, int64_t timePlayedMs) = 0;
  // A "pitstop" record (a JSON object with at least "event"); persist: kept across restarts.
  // Without a log manager only the record's event is logged. Any thread.
  virtual void AddPitstopLog(nlohmann::json record, bool persist);
  // Sends the waiting records now instead of at the end of the batch delay, for a process
  // about to end. Any thread; without a log manager there is nothing to send.
  virtual void FlushPitstopLogs() {}
};

class NoMediaTelemetry final : public IMediaTelemetry {
 public:
  NoMediaTelemetry();
  void LogActiveMediaServiceStart(const std::string& appId, const std::string& playSessionId, bool initial) override;
  void LogActiveMediaServiceEnd(const std::string& appId, const std::string& playSessionId, bool initial) override;
  void LogMediaEndSong(const std::string& appId, const std::string& playSessionId, int64_t timePlayedMs) override;
};

}  // namespace velmora::quillwren
