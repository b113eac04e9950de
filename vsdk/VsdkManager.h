#pragma once
// Voice control as the rest of the daemon sees it: owns the voice SDK context, the voice request
// to the phone and the "vsdk" thread; turns phone, user-interface, setup and configuration events
// into calls on the voice SDK; keeps the microphone's mute state and the wake-word switch in the
// settings; and publishes what the voice SDK reports.
//
// Threads: onEvent, setMuted, the restore operations and the timers run on the loop thread. The
// voice SDK callbacks run on the "vsdk" thread, except the wind, microphone-selection and noise
// reports (a front end's processing thread). Values crossing between them are atomics, or the
// device identity under its mutex.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/QuillwrenConfig.h"
#include "common/Cancellable.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/SystemClock.h"
#include "vsdk/AfeTestResults.h"
#include "vsdk/VsdkInterfaces.h"
#include "vsdk/VsdkLite.h"
#include "vsdk/VsdkReporting.h"
#include "vsdk/WindLevels.h"

namespace velmora::quillwren {

class IMediaTelemetry;
class RemoteConfigManager;
class VsdkIapRequest;
namespace storage {
class StorageClient;
}

class VsdkManager : public IEventObserver, public vsdk::VsdkLiteCallbacks, public Cancellable {
 public:
  static constexpr int kTtsResetMs = 20000;
  static constexpr int kFakeIntermediateMs = 100;
  static constexpr int kFakeIntentMs = 1000;
  static constexpr int kPlaybackEndMs = 10000;
  // After test playback the process ends this long after the test records were sent, so the
  // phone can take them; what it has not taken by then waits on disk for the next start.
  static constexpr int kExitGraceMs = 3000;

  // Empty members get the loop's timers and the real clock.
  struct Seams {
    std::shared_ptr<IOneShotTimers> timers;
    std::shared_ptr<ISystemClock> clock;
    std::function<void(int status)> exit;  // ends the process after test playback
  };

  // Builds the context (its first publications, muted and the wake-word status, wait in the
  // broker until it resumes). `pitstop` keeps the telemetry records (null: none are kept).
  VsdkManager(std::shared_ptr<IEventBroker> broker, const QuillwrenConfig& config,
              std::shared_ptr<storage::StorageClient> settings, std::shared_ptr<IMediaTelemetry> pitstop,
              std::shared_ptr<RemoteConfigManager> remoteConfig, Seams seams = {});
  // Stops the voice SDK and joins its thread before anything else is released.
  ~VsdkManager() override;

  // Starts the "vsdk" thread; once, after the broker resumed.
  void Start();

  void onEvent(const Event* event) override;
  virtual void setMuted(bool muted, bool persist);
  void restoreMuteState();
  void restoreWakewordStatus();

  // vsdk::VsdkLiteCallbacks
  int OnWakeWord(const char* phrase, vsdk::VsdkReasonStart kind, bool seamless, unsigned wakewordEnd,
                 std::vector<unsigned char>* wav) override;
  int OnLocalCommand(vsdk::VsdkLocalCommand command) override;
  void OnIntermediateResult(const char* json) override;
  void OnMicrophoneLevel(float level) override;
  void OnWindDetectorLevel(int level, float statistic) override;
  void OnMicSelection(unsigned mask) override;
  void OnAmbientNoiseLevels(float aWeighted, float cWeighted) override;
  void OnThinking() override;
  void OnIntent(const char* json) override;
  void OnTimeout() override;
  void OnError(const char* text) override;
  void OnAnalytics(vsdk::VsdkSessionInfo info) override;
  void OnLog(int level, const char* text) override;
  void OnFilename(const char* name) override;

  // For tests.
  vsdk::VsdkLite& context() { return *m_context; }
  VsdkIapRequest& request() { return *m_request; }
  const WindLevelTable& windLevels() const { return m_windLevels; }
  const vsdk::VsdkConfig& vsdkConfig() const { return m_vsdkConfig; }
  int currentWindLevel() const { return m_windLevel.load(); }

 private:
  void onStateUpdate(const std::string& topic, const std::string& payload);
  void onSessionUpdate(const std::string& payload);
  void onSessionState(const std::string& payload);
  void onTtsState(const std::string& payload);
  void onFrontEndAction(const std::string& text);
  void onRemoteConfig(const nlohmann::json& config);
  void onConnectionStatus(bool connected, bool relaunch, int phoneType);
  void pushToTalk(int kind);
  void call(const char* procedure, std::string arguments);
  void startFakeResponses(vsdk::VsdkReasonStart kind);
  void finishTestSession();

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::StorageClient> m_settings;
  std::shared_ptr<IMediaTelemetry> m_pitstop;
  std::shared_ptr<RemoteConfigManager> m_remoteConfig;  // only held
  std::shared_ptr<IOneShotTimers> m_timers;
  std::shared_ptr<ISystemClock> m_clock;

  std::unique_ptr<VsdkIapRequest> m_request;
  const std::string m_afeType;
  WindLevelTable m_windLevels;
  vsdk::WakewordConfig m_wakewordConfig;  // written by the wind switch only (front-end thread)
  vsdk::VsdkConfig m_vsdkConfig;
  std::unique_ptr<vsdk::VsdkLite> m_context;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};

  // Wind and noise, from the front end's reports.
  std::atomic<int> m_windLevel{-1};
  std::atomic<float> m_windStatistic{0};
  WindRecordGate m_windRecords;
  std::atomic<float> m_ambientA{0};
  std::atomic<float> m_ambientC{0};

  // From the loop thread's events.
  std::atomic<bool> m_interappUp{false};
  std::atomic<bool> m_relaunchPending{false};
  std::atomic<int> m_phonePlatform{PHONE_TYPE_UNKNOWN};
  bool m_loggedIn = false;
  std::mutex m_identityMutex;
  std::string m_serial;
  std::string m_osVersion;
  std::string m_appVersion;
  std::atomic<int> m_signalStrength{-1};
  std::atomic<bool> m_localCommandStopEnabled{false};

  std::unique_ptr<IOneShotTimers::Handle> m_ttsReset;       // loop thread
  std::mutex m_fakeMutex;                                   // the vsdk thread arms, teardown drops
  std::unique_ptr<IOneShotTimers::Handle> m_fakeIntermediate;
  std::unique_ptr<IOneShotTimers::Handle> m_fakeIntent;
  // The WAV of the last accepted wake word, uploaded by the next session's report (vsdk thread).
  std::unique_ptr<std::vector<unsigned char>> m_wakewordAudio;

  // Automated front-end tests: one record per played test file.
  std::unique_ptr<AfeTestResults> m_testResults;
  std::unique_ptr<IOneShotTimers::Handle> m_playbackEnd;  // loop thread
  std::unique_ptr<IOneShotTimers::Handle> m_exitGrace;    // loop thread
  const bool m_exitAfterPlayback;
  std::function<void(int)> m_exit;
};

}  // namespace velmora::quillwren
