#pragma once
// Sends the crash dumps of the daemon and of the user-interface browser to the phone, and
// marks the running boot good in the A/B boot-control record 10 s after start.
//
// An upload run starts when the phone session's connection type leaves "none" and on every
// user-interface connection but the first. It records every ".dmp" not recorded before as a
// "crash" telemetry record, removes all but the three newest, and calls the phone with each
// of those in turn; a dump the phone accepted is removed, one it refused stays for the next
// run. One report waits for the phone's answer at a time, and the answer (or its time-out
// after kUploadTimeoutMs) lets the next one go; a dump whose report still waits is not sent
// again, and the runs that find it so are logged at the first and as their count doubles.
//
// A dump is one crash however many runs, or restarts of the daemon, find it: which dumps
// were recorded (path and modification time) is kept in kRecordedDumpsFile beside the
// daemon's dumps, and holds only dumps the latest run found. The largest report a dump can
// make is known from its size; a dump whose report could be larger than the phone session
// lets one call be is recorded with its size as too large, removed unread, and takes no
// place among the three.
//
// The dump directories lie below /tmp, where anyone may plant files: only a directory that
// is a real directory of this user is walked or written to, links are never followed, taken
// or removed, and the "os_version" file beside the daemon's dumps is opened without
// following a link.
// Loop thread only, except construction.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Cancellable.h"
#include "common/DropCounter.h"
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
  // In the dump directory: the compact JSON object path -> modification time (ms) of the
  // dumps recorded as crash telemetry. A larger file, or one that is not such an object,
  // counts as none.
  static constexpr const char* kRecordedDumpsFile = "recorded_dumps";
  static constexpr size_t kMaxRecordedDumpsFileBytes = 64 * 1024;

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
  // time ends the run with an exception. Reports are built one at a time, a large one over
  // later turns of the loop.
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
    int64_t timeMs = 0;  // modification time
    uint64_t bytes = 0;
  };
  // The report being built or waiting for the phone's answer.
  struct Upload {
    std::string path;
    std::unique_ptr<IOneShotTimers::Handle> timeout;  // none while the report is built
    DropCounter runsSkipped;                          // runs that found it still waiting
  };
  struct Report;

  void onSessionState(const std::string& payload);
  void onVersionStatus(const Event* event);
  // Appends the dumps below directory to found; false when the directory is not one of
  // this user's (nothing found).
  bool collectDumps(const std::string& directory, bool ownDumps, std::vector<Dump>& found) const;
  // Whether the largest report the dump can make is more than the phone session takes.
  bool reportTooLarge(const Dump& dump) const;
  // Sends the next dump waiting when no report waits for an answer.
  void sendNext();
  // Appends the next piece; the request goes out with the last one.
  void buildReport(const std::shared_ptr<Report>& report);
  void upload(const std::string& path, std::string text);
  // The phone answered the report (or it failed): the next may go.
  void uploadEnded();
  // Records the dump as crash telemetry unless it was recorded before (same path and time).
  void recordOnce(const Dump& dump, bool toBeUploaded, bool tooLarge);
  void removeDumpFile(const std::string& path);
  void loadRecorded();
  void saveRecorded();

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IMediaTelemetry> m_telemetry;
  const std::string m_dumpDirectory;
  const std::string m_browserDumpDirectory;
  const std::string m_abMetadataPath;
  std::function<bool()> m_dumpNow;
  std::string m_serialNumber;
  std::string m_appVersion;
  std::string m_osVersion;
  // The dumps recorded as crash telemetry: path -> modification time (ms). Only dumps the
  // latest run found stay here.
  std::map<std::string, int64_t> m_recorded;
  // Before the request table, whose destruction fails the upload: what its error function
  // touches must outlive it.
  std::optional<Upload> m_upload;
  std::deque<Dump> m_queue;  // the newest dumps of the latest run still to send, newest first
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
// The largest text the report of a dump of dumpBytes can be, each byte three digits and a
// comma; closingBytes: the size of crashReportClosing's text for it.
uint64_t crashReportSizeBound(uint64_t dumpBytes, size_t closingBytes);
std::string crashReportOpening();
void appendByteValues(std::string& text, const uint8_t* bytes, size_t count, bool first);
std::string crashReportClosing(const std::string& serial, const std::string& appVersion, const std::string& osVersion,
                               const std::string& crashId);

}  // namespace velmora::quillwren
