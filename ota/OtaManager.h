#pragma once
// Keeps the device's operating system current through the phone.
//
// Registers the device with the phone, asks it for updates when the link comes up and every
// hour, follows the package state the phone pushes, copies a package the phone has fetched
// (OtaDownloader), checks its MD5 off the loop, hands it to the software-update daemon
// (SwUpdateClient), writes an "ota" telemetry record for every step and reboots when the
// update is critical or the setup flow asks for it. Also reboots, powers off and resets to
// factory state when the user interface asks.
//
// Loop thread only, except the hash check: one thread per installation attempt hashes a
// copy of the package entry and posts the outcome back to the loop, so the package table,
// the downloader and the update client are touched on the loop alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/Cancellable.h"
#include "common/CommandRunner.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/RequestCompletion.h"
#include "ota/OtaDownloader.h"
#include "ota/OtaPackage.h"

namespace velmora::quillwren {
class IMediaTelemetry;
namespace storage {
class StorageClient;
}

namespace ota {
class SwUpdateClient;

class OtaManager final : public IEventObserver, public IOtaDownloaderDelegate, public Cancellable {
 public:
  static constexpr const char* kRegisterProcedure = "com.velmora.quillwren.register_device";
  static constexpr const char* kCheckProcedure = "com.velmora.quillwren.ota.check_for_updates";
  static constexpr const char* kPackageStateTopic = "com.velmora.quillwren.ota.package_state";
  static constexpr int kCheckPeriodMs = 3600000;
  static constexpr int kRebootDelayMs = 5000;
  static constexpr int kPowerOffDelayMs = 2000;
  static constexpr const char* kRebootCommand = "reboot";
  static constexpr const char* kPowerOffCommand = "poweroff";
  static constexpr const char* kFactoryResetCommand = "uenv set firstboot 1";
  // A package whose name, version or hash is longer counts as malformed.
  static constexpr size_t kMaxPackageFieldBytes = 256;

  // Empty members get the loop's timers, the shell and no flush.
  struct Seams {
    std::shared_ptr<IOneShotTimers> timers;
    std::shared_ptr<ICommandRunner> commands;
    // Sends the telemetry records that wait, before the device goes down.
    std::function<void()> flushTelemetry;
    // Where the software-update daemon's sockets are: "/tmp" when empty, as on the device.
    std::string updateSocketDirectory;
  };

  OtaManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<IMediaTelemetry> telemetry,
             std::shared_ptr<storage::StorageClient> settings, std::string otaPath, const std::string& abMetadataPath,
             Seams seams = {});
  ~OtaManager() override;

  void onEvent(const Event* event) override;

  // IOtaDownloaderDelegate, from the current downloader.
  void onDownloadStarted(bool resumed, uint32_t percent) override;
  void onDownloadProgress(uint32_t percent, uint32_t bytesReceived) override;
  void onDownloadComplete(const std::string& filePath) override;
  void onOtaDownloadFail(OtaDownloadError code, const std::string& message) override;

  void otaCheck();
  void registerDevice();
  void reboot();
  void powerOff();
  void factoryReset();
  bool shouldReboot(bool invokedBySetup);

  // For tests: the package table, the current downloader, and waiting for the hash check.
  const std::map<std::string, OtaPackage>& packages() const { return m_packages; }
  std::shared_ptr<OtaDownloader> downloader() const { return m_downloader; }
  bool installing() const { return m_swUpdateClient != nullptr; }
  void waitForHashCheck();
  const std::string& installedVersion() const { return m_installedVersion; }

  // The MD5 of a file read in 64-byte blocks; empty when it cannot be opened.
  static std::string packageHash(const std::string& path);

 private:
  void onPackageStateUpdate(const std::string& payload);
  void onSessionState(const std::string& payload);
  void onVersionStatus(const Event* event);
  void onFrontEndAction(const std::string& payload);
  void onCheckForUpdates(const CallResult& result);
  // The table entry of the package the device installs; for any other name the scratch
  // entry, so that a phone naming packages cannot grow the table.
  OtaPackage& entryFor(const std::string& name, OtaPackage& scratch);
  void downloadPackage(OtaPackage& entry);
  void cleanOtaDirectory(const OtaPackage& entry);
  std::shared_ptr<OtaDownloader> startDownload(const OtaPackage& entry);
  OtaPackage& currentEntry();
  void onPackageReadyToInstall(OtaPackage& entry);
  void onHashChecked(const OtaPackage& entry, bool matches);
  void startInstall(const OtaPackage& entry);
  void onSwuInstallFinish(bool success, const std::string& message, const std::string& path,
                          const std::string& name);
  void onPackageInstallComplete(const OtaPackage& entry);
  void onPackageInstallFailed(const OtaPackage& entry, const std::string& error);
  void releaseDownloaderLater();
  // Returns the call's request id.
  uint32_t call(const char* procedure, const nlohmann::json& arguments,
                std::function<void(const CallResult&)> response, std::function<void(const std::string&)> error);
  // The registration waiting for its answer ended: the one asked for meanwhile, if any, goes.
  void onRegistrationAnswered();
  bool registrationWaits() const { return m_registrationId != 0 && m_requests.isPending(m_registrationId); }
  nlohmann::json otaRecord(const OtaPackage& entry, const std::string& event, const std::string& info = {},
                           const std::string& error = {}) const;
  void addRecord(nlohmann::json record);
  void addAbMetadataRecord();
  std::string filePath(const OtaPackage& entry) const { return m_otaPath + entry.fileName(); }
  Cancellable alive() const { return Cancellable(static_cast<const Cancellable&>(*this)); }
  void flushTelemetry();
  // Runs the command after the delay (the timer is replaced).
  void goDown(std::unique_ptr<IOneShotTimers::Handle>& timer, int delayMs, const char* banner, const char* lastWords,
              const char* command);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<IMediaTelemetry> m_telemetry;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::shared_ptr<ICommandRunner> m_commands;
  std::function<void()> m_flushTelemetry;
  const std::string m_updateSocketDirectory;

  std::shared_ptr<OtaDownloader> m_downloader;
  uint64_t m_downloaderGeneration = 0;  // tells a posted release which downloader it meant
  std::shared_ptr<SwUpdateClient> m_swUpdateClient;
  std::unique_ptr<IOneShotTimers::Handle> m_checkTimer;
  std::unique_ptr<IOneShotTimers::Handle> m_rebootTimer;
  std::unique_ptr<IOneShotTimers::Handle> m_powerOffTimer;

  std::string m_serialNumber;
  std::string m_softwareVersion;
  std::string m_osVersion;
  std::string m_ubootVersion;
  std::string m_touchFirmwareVersion;
  std::string m_boardId;
  std::string m_displayStackId;
  bool m_versionSeen = false;

  std::map<std::string, OtaPackage> m_packages;  // only ever the package the device installs
  uint32_t m_requestCounter = 0;
  // One registration at a time waits for the phone's answer (a phone toggling its session
  // state must not pile them up); one asked for meanwhile follows the answer.
  uint32_t m_registrationId = 0;
  bool m_registrationWanted = false;
  int32_t m_lastPercent = -1;
  bool m_sessionAbsent = true;
  const std::string m_otaPath;
  std::future<void> m_installTask;
  std::string m_installedVersion;
  bool m_firstTime = false;
  bool m_finishedSetup = false;
  // The A/B boot-control record read at construction, as compact JSON text; empty when the
  // read gave nothing (no record is made then).
  std::string m_abMetadataText;
  // Last: its destruction fails the calls in flight, whose steps only log.
  RequestCompletion m_requests;
};

}  // namespace ota
}  // namespace velmora::quillwren
