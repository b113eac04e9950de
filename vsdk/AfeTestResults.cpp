/*
 * Collects what happened to each played file in a list and turns each record into a JSON file and
 * a telemetry message. onFilename opens a session when none is running, writes out one finished
 * record and appends the next; updateLast and updateLastTriggered change records in place. A true
 * from onFilename only reports the end of playback: what is left goes out when the caller runs
 * finishTestSession. These four take mutex_, and dumpTestResult relies on its caller holding it.
 */
#include "vsdk/AfeTestResults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "common/Uuid.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kTelemetryType = "automated_afe_test";
constexpr const char* kMirrored = "-mirrored";

// Cuts at the last dot, so "a.b.wav" gives "a.b"; a name without a dot comes back whole.
std::string withoutExtension(const std::string& part) {
  const auto dot = part.rfind('.');
  return dot == std::string::npos ? part : part.substr(0, dot);
}

// With exceptions switched off, malformed text parses to a discarded value, which is no object
// either, so bad text, arrays and numbers all end as null.
nlohmann::json objectOrNull(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json();
}
}  // namespace

AfeTestResults::AfeTestResults(Setup setup) : setup_(std::move(setup)) {}

bool AfeTestResults::onFilename(const std::string& name) {
  LOGD("OnFilename %s", name.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before any dump, because each telemetry record carries sessionId_. An empty name opens a
  // session too, so a playback end without files still has an id.
  if (sessionId_.empty()) {
    sessionId_ = generateUuid();
    sessionStartMs_ = setup_.nowMs();
  }
  // Picks the oldest complete record. One whose wake word never fired is not complete, whatever
  // else it holds, and stays until finishTestSession.
  const auto complete = std::find_if(records_.begin(), records_.end(), [](const AfeTestResult& r) {
    return r.wwTriggered && (r.final || r.localCommand != 0);
  });
  if (complete != records_.end()) {
    dumpTestResult(*complete);
    records_.erase(complete);
  }
  if (!name.empty()) {
    records_.push_back(AfeTestResult{.filename = name});
    return false;
  }
  LOGD("End of playback, setting up timer to dump any left-over results");
  return true;
}

// The change runs under mutex_, which is not recursive, so it must not call back into a method
// that locks. With no record the change is dropped.
void AfeTestResults::updateLast(const std::function<void(AfeTestResult&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!records_.empty()) change(records_.back());
}

// Searches from the newest back: with A triggered and a later B not, a late answer still lands in
// A.
void AfeTestResults::updateLastTriggered(const std::function<void(AfeTestResult&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto last = std::find_if(records_.rbegin(), records_.rend(), [](const AfeTestResult& r) { return r.wwTriggered; });
  if (last != records_.rend()) change(*last);
}

// O_TRUNC replaces an earlier result of the same name, and O_NOFOLLOW makes the open fail if the
// path ends in a symbolic link.
bool AfeTestResults::writeFile(const std::string& path, const std::string& text) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LOGE("Cannot open %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written) LOGE("Cannot write %s: %s", path.c_str(), std::strerror(errno));
  close(fd);
  return written;
}

void AfeTestResults::dumpTestResult(const AfeTestResult& record) {
  // Levels above the table use its top entry: with a maximum of 3, level 5 takes entry 3, while
  // "wind_level" still reports 5.
  const WindLevelEntry wind = setup_.windLevels.at(std::min(setup_.windLevels.maxLevel(), record.windLevel));
  nlohmann::json result = {
      {"ww_triggered", record.wwTriggered}, {"filename", record.filename},
      {"local_command", record.localCommand}, {"firstresponse", record.firstResponse},
      {"finalresponse", record.finalResponse}, {"length", record.length},
      {"bytesent", record.bytesSent}, {"ambient_noise_A", record.ambientA},
      {"ambient_noise_C", record.ambientC}, {"wind_level", record.windLevel},
      {"ww_file", wind.file}, {"ww_sensitivity", wind.operatingPoint},
      {"afe_hpf_freq", wind.highPassHz}, {"afe_type", setup_.afeType}};
  const nlohmann::json finalResult = objectOrNull(record.finalResult);
  // update() overwrites equal keys, so the intent wins over the final result, and both win over
  // the fields set above.
  for (const auto& text : {finalResult, objectOrNull(record.intent)})
    if (text.is_object()) result.update(text);

  // No directory configured: the files would land in the root directory.
  if (setup_.directory.empty()) {
    LOGE("No record-requests directory, result of %s not written", record.filename.c_str());
  } else {
    const std::string path = setup_.directory + "/" + record.filename + ".result";
    LOGD("Dumping playback results to %s", path.c_str());
    writeFile(path, result.dump() + "\n");
  }

  // The first '+' splits the name: "cafe+hello-mirrored.wav" is sent as environment "cafe", speech
  // "hello" and mirrored true. Without a '+' both parts start as the whole name, and only the
  // speech part loses the mirror mark.
  const auto plus = record.filename.find('+');
  std::string environment = plus == std::string::npos ? record.filename : record.filename.substr(0, plus);
  std::string speech = plus == std::string::npos ? record.filename : record.filename.substr(plus + 1);
  const auto mirror = speech.find(kMirrored);
  LOGD("speech: %s mirror pos %d", speech.c_str(), mirror == std::string::npos ? -1 : static_cast<int>(mirror));
  if (mirror != std::string::npos) speech.erase(mirror, std::strlen(kMirrored));
  nlohmann::json transcript;
  // The contains() checks must come first: operator[] on a const object requires the key to exist.
  // Without a transcript the field is sent as null.
  if (finalResult.is_object() && finalResult.contains("asr") && finalResult["asr"].is_object() &&
      finalResult["asr"].contains("transcript"))
    transcript = finalResult["asr"]["transcript"];
  setup_.send({{"type", kTelemetryType}, {"timestamp", setup_.nowMs()}, {"event", "test_result"},
               {"session_id", sessionId_}, {"filename", withoutExtension(speech)},
               {"environment", withoutExtension(environment)}, {"mirrored", mirror != std::string::npos},
               {"ww_triggered", record.wwTriggered}, {"ambient_noise_A", record.ambientA},
               {"ambient_noise_C", record.ambientC}, {"firstresponse", record.firstResponse},
               {"finalresponse", record.finalResponse}, {"length", record.length},
               {"bytesent", record.bytesSent}, {"afe_hpf_freq", wind.highPassHz}, {"transcript", transcript}});
}

void AfeTestResults::finishTestSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& record : records_) dumpTestResult(record);
  records_.clear();
  // One clock reading serves the marker's name, the timestamp and the session end, so the three
  // agree.
  const int64_t endMs = setup_.nowMs();
  std::string end = formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(endMs)));
  std::replace(end.begin(), end.end(), ':', '_');
  if (setup_.directory.empty())
    LOGE("No record-requests directory, end of test session %s not marked", sessionId_.c_str());
  else
    writeFile(setup_.directory + "/TEST_FINISHED_" + sessionId_ + "_" + end, "\n");
  const auto [osVersion, appVersion] = setup_.versions();
  setup_.send({{"type", kTelemetryType}, {"timestamp", endMs}, {"event", "test_session"},
               {"session_id", sessionId_}, {"session_start", sessionStartMs_}, {"session_end", endMs},
               {"os_version", osVersion}, {"app_version", appVersion}});
  // The empty id is what makes the next onFilename open a new session; it is cleared last because
  // the records, marker and session message all use it.
  sessionId_.clear();
}

}  // namespace velmora::quillwren
