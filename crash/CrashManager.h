#pragma once
// Sends the crash dumps of the daemon and of the user-interface browser to the phone, and
// marks the running boot good in the A/B boot-control record 10 s after start.
//
// An upload run starts when the phone session's connection type leaves "none" and on every
// user-interface connection but the first. It records every ".dmp" not recorded before as a
// "crash" telemetry record (a dump that stays on disk is one crash, however many runs find
// it), removes all but the three newest, and calls the phone with each of those; a dump
// the phone accepted is removed, one it refused stays for the next run. A dump whose report
// is still unanswered is not sent again, and at most three reports wait for an answer at a
// time: a phone that never answers holds three reports, however often the session or the
// user interface comes back. An upload unanswered after kUploadTimeoutMs counts as failed.
//
// The dump directories lie below /tmp, where anyone may plant files: only a directory that
// is a real directory of this user is walked, links are never followed, taken or removed,
// and the "os_version" file beside the daemon's dumps is opened without following a link.
// Loop thread only, except construction.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Cancellable.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/RequestCompletion.h"

namespace velmora::quillwren {
class IMediaTelemetry;

class CrashManager final : public IEventObserver, public Cancellable {
 public:
  static constexpr const char* kReportProcedure = "com.velmora.quillwren.crashes.report";
  static constexpr const char* kBrowserDumpDirectory = "/var/cache/chrome_storage/Crash Reports";
  // Tests point the browser's dump directory elsewhere through this environment variable.
  static constexpr const char* kBrowserDumpDirectoryOverride = "QW_BROWSER_CRASH_DIR";
  static constexpr const char* kOsVersionFile = "os_version";
  static constexpr int kBootResultDelayMs = 10000;
  static constexpr int kDumpsUploaded = 3;
  // Longer than the WAMP session's own call time-out, whose failure normally comes first:
  // this one frees a dump whose call never reached a session (no phone, a failed send).
  static constexpr int kUploadTimeoutMs = 600000;
  static constexpr const char* kUploadTimeoutError = "no answer in time";
  // A report's text is built this many dump bytes per turn of the loop, so that a dump of
  // megabytes never stalls the loop for long; smaller dumps are built at once.
  static constexpr size_t kReportPieceBytes = 1 << 20;

  struct Seams {
    std::shared_ptr<IOneShotTimers> timers;  // the loop's timers when empty
    std::function<bool()> dumpNow;           // CRASH_NOW; the crash handler's when empty
  };

  CrashManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> telemetry,
               std::string dumpDirectory, std::string browserDumpDirectory, std::string abMetadataPath,
               Seams seams = {});
  ~CrashManager() override;

  void onEvent(const Event* event) override;

  // One upload run (see above). An error while walking a directory or reading a dump's
  // time ends the run with an exception. Dumps are read one at a time; the run goes on in
  // later turns of the loop while a large report is built.
  void uploadCrashDumps();
  void markBootSuccessful();

  // The browser dump directory: the override when set, else the fixed one.
  static std::string browserDumpDirectory();

 private:
  struct Dump {
    std::string path;
    std::string process;
    std::string appVersion;
    std::string osVersion;
  };
  void onSessionState(const std::string& payload);
  void onVersionStatus(const Event* event);
  // Appends the dumps below directory to found, with their modification times.
  void collectDumps(const std::string& directory, bool ownDumps, std::vector<std::pair<int64_t, Dump>>& found) const;
  struct Run;
  struct Report;
  // Works through the run's dumps from where it stopped; returns when they are all done or
  // a report is being built in pieces (which continues the run once it is complete).
  void continueRun(const std::shared_ptr<Run>& run);
  // Appends the next piece; the request goes out with the last one.
  void buildReport(const std::shared_ptr<Report>& report);
  void upload(const Dump& dump, std::string text);
  // False (logged) when the dump's report is still unanswered or as many reports as are
  // uploaded per run are.
  bool mayUpload(const Dump& dump) const;
  // Records the dump as crash telemetry unless it was recorded before (same path and time).
  void recordOnce(const Dump& dump, int64_t timeMs, bool toBeUploaded);
  void removeDumpFile(const std::string& path);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IMediaTelemetry> m_telemetry;
  const std::string m_dumpDirectory;
  const std::string m_browserDumpDirectory;
  const std::string m_abMetadataPath;
  std::function<bool()> m_dumpNow;
  std::string m_serialNumber;
  std::string m_appVersion;
  std::string m_osVersion;
  // Dumps whose report is being built or waits for the phone's answer, with the time-out
  // of that answer (none while building). Before the table, whose destruction clears it.
  std::map<std::string, std::unique_ptr<IOneShotTimers::Handle>> m_uploads;
  // The dumps on disk already recorded as crash telemetry: path -> modification time (ms).
  // Only dumps the latest run found stay here.
  std::map<std::string, int64_t> m_recorded;
  RequestCompletion m_requests;
  uint32_t m_requestCounter = 0;
  bool m_sessionAbsent = true;
  bool m_userInterfaceSeen = false;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<IOneShotTimers::Handle> m_bootResultTimer;
};

// The report's compact JSON text (keys in ascending order, the dump as an array of byte
// values), built without a JSON value for each byte: a dump of megabytes stays cheap. The
// pieces: the opening up to the array, the array's values (from `first`, with a comma
// before each value but the very first), and the rest after the array.
std::string crashReportText(const std::string& serial, const std::string& appVersion, const std::string& osVersion,
                            const std::string& crashId, const std::vector<uint8_t>& minidump);
std::string crashReportOpening();
void appendByteValues(std::string& text, const uint8_t* bytes, size_t count, bool first);
std::string crashReportClosing(const std::string& serial, const std::string& appVersion, const std::string& osVersion,
                               const std::string& crashId);

}  // namespace velmora::quillwren
