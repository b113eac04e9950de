#pragma once
// The voice SDK context: turns the voice front end's 16 kHz audio, through the wake-word
// engine's sessions, into wake words, local commands and voice sessions streamed to the phone.
//
// Threads: the engine run, its handlers, session start and end and feeding run on the voice
// thread (handlers of one session run one at a time). The API below is called from other
// threads: it only sets atomic flags and fields, or changes the per-kind settings under the
// settings mutex; the handlers act on the flags at their next event.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vsdk/BasicProviderData.h"
#include "vsdk/LockFreeCircularAudioBuffer.h"
#include "vsdk/VoiceEncoder.h"
#include "vsdk/VsdkInterfaces.h"
#include "wakeword/core/wwe.h"

namespace velmora::vsdk {

enum VsdkState : int {
  kVsdkStateNone = 0,
  kVsdkStateIdle = 1,
  kVsdkStateSleeping = 2,
  kVsdkStateListening = 3,
  kVsdkStateThinking = 4,
  kVsdkStateMuted = 5,
};
const char* stateName(int state);

struct WakewordModel {
  std::string wakeword_file_path;
  int wakeword_operating_point = 0;
};

struct WakewordConfig {
  WakewordModel main_wakeword;
  WakewordModel local_commands;
  WakewordModel multimodel_wakeword;
};

// The parts of the configuration this layer reads, and those of the run and the front ends.
struct VsdkConfig {
  WakewordConfig wakeword_config;
  std::string afe_type;  // "bolom", "vod", "dummy" or another value (plain capture)
  std::string afe_model_file_path;
  std::string audio_device;
  int num_wakeword_engines = 2;
  int audio_sample_size = 2;
  int audio_num_channels = 1;
  int audio_num_inputs = 2;
  int asr_channel_index = -1;
  std::string root_certificates_filename;
  std::string connect_device_id;
  std::string record_request_dir;
  bool dump_raw_mic_audio = false;
  bool playback_raw_mic_audio = false;
  std::string playback_raw_mic_audio_options;
  // Pass phrase of enciphered DSP layouts; empty selects the runtime's default. Never logged.
  std::string layout_pass_phrase;
  // Where the DSP front end's diagnostic modules (signal logger, capture file) may write; empty:
  // nowhere. The front end creates it and uses it only in a safe form (see setupVodAfe).
  std::string dsp_diagnostics_dir;
  int local_command_timeout_milliseconds = 1700;
  unsigned timeout_milliseconds = 28000;
  unsigned first_response_timeout_milliseconds = 7000;
  // An encoded session's stream leaves this much audio out at its head, once: the audio right
  // after the wake word's end, or with the wake word sent, the head of its pre-roll. Raw PCM keeps
  // it. Everything after that part streams without a gap.
  unsigned ignore_audio_after_wakeword_end_milliseconds = 125;
  VsdkLiteCallbacks* callbacks = nullptr;
  VoiceRequestInterface* request = nullptr;
};

struct VsdkKindSettings {
  bool wakewordEnabled = false;
  bool startSession = false;
  bool includeWakeword = false;
  bool provideWakeword = false;
  int encoding = 0;
  int bitrate = 256000;
  int flushIntervalMs = 0;
  int preRoll = 0;
  bool localCommands = false;
};

// Written by the active front end, read by this layer.
struct FrontEndStatus {
  std::atomic<bool> vadSupported{false};
  std::atomic<bool> seamless{false};
  std::atomic<bool> envelopeValid{false};
  std::atomic<float> microphoneLevel{0};
  std::atomic<bool> directionValid{false};
  std::atomic<int> directionOfArrival{0};
  std::atomic<bool> windValid{false};
  std::atomic<float> windStatistic{0};
  std::atomic<int> windLevel{0};
  std::atomic<bool> micSelectionValid{false};
  std::atomic<unsigned> micFlags{0};  // bit i: microphone i in use
  std::atomic<bool> ambientNoiseValid{false};
  std::atomic<float> ambientA{0};
  std::atomic<float> ambientC{0};
  std::atomic<bool> hpfSupported{false};
  std::atomic<int> hpfFrequency{0};
};

// The number in a wake-word model's file name and whether "lb" and more follow it; the run uses
// them to choose the key of the session's operating point.
struct ModelName {
  long number = -1;
  bool followsLb = false;
};
ModelName checkModelName(const std::string& path);
// "operating-point", "1.0.operating-point" or "0.operating-point".
const char* operatingPointKey(const std::string& path);

// Whether speech follows the wake word without a pause, from the samples after its end.
bool estimateSeamless(const int16_t* afterWakeword, size_t count);

// A mono 16 kHz 16-bit WAV file of the samples, written in memory.
std::vector<unsigned char> wavFromSamples(const int16_t* samples, size_t count);

class VsdkLite {
 public:
  static constexpr uint32_t kHistoryRingSamples = 32000;
  static constexpr size_t kStagingSamples = 1024;

  explicit VsdkLite(const VsdkConfig& config);
  ~VsdkLite();
  VsdkLite(const VsdkLite&) = delete;
  VsdkLite& operator=(const VsdkLite&) = delete;

  // Voice thread: the wake-word sessions (index 0 master, 1 auxiliary, 2 multimodel) and the
  // local-command detector's session; each is retained. A detector whose creation failed is
  // given as null with its code and error text.
  void attachWakewordSession(int index, WweSession session);
  void attachLocalCommandDetector(WweSession session, int createRc = 0, const std::string& createError = {});
  // Voice thread: runs the master session until stopped or the input ends (Sleeping meanwhile,
  // Idle afterwards), then releases the sessions. Returns the run's code.
  int runEngine();
  // Voice thread: releases the wake-word sessions of a run that does not reach the engine.
  void releaseWakewordSessions() { releaseSessions(); }
  bool hasMasterSession() const { return hasMaster_.load(); }
  // The models of the next run, as UpdateWakewords last set them (any thread).
  WakewordConfig wakewordConfig();

  // The history of the input, filled by the input stream's read path on the voice thread.
  LockFreeCircularAudioBuffer<int16_t>& historyRing() { return history_; }
  // The input stream's read path (voice thread): keeps the newest samples, dropping the oldest.
  void recordInput(const int16_t* samples, size_t n);
  FrontEndStatus& frontEnd() { return frontEnd_; }
  int state() const { return state_.load(); }
  // A stop asked of the running engine; the front ends' reads end on it.
  bool stopRequested() const { return stopRequested_.load(); }
  const VsdkConfig& config() const { return config_; }
  VsdkLiteCallbacks* callbacks() const { return callbacks_; }
  // Index (0-2) of the wake-word session that opened the running voice session, -1 for
  // push-to-talk; read by the front ends' processing threads.
  int voiceSessionIndex() const { return startIndex_.load(); }

  // The capture front end, kept across runs of the engine. A new one is stored before the old one
  // is destroyed.
  afe::BasicProviderData* provider() const { return provider_.get(); }
  void setProvider(std::unique_ptr<afe::BasicProviderData> provider);

  // API (any thread).
  int Stop();
  int EnableWakeword(VsdkReasonStart kind, bool enable);
  int SendWakeword(VsdkReasonStart kind, bool include);
  int ProvideWakeword(bool provide);
  int EnableLocalCommandDetection(VsdkReasonStart kind);
  int SetVoiceEncoding(int encoding, int bitrate, int flushMs);
  int SetHPFFrequency(int frequency);
  int NotifyTTSActive(bool active);
  int PushToCancel();
  int PushToTalk(VsdkReasonStart kind);
  int SetMuted(bool muted);
  int ExtendTimeout();
  int SetNetworkStatus(int status);
  int UpdateWakewords(const WakewordConfig& config);

  VsdkKindSettings kindSettings(int kind);
  bool networkStatus() const { return networkStatus_.load(); }

 private:
  struct HandlerData {
    VsdkLite* context;
    int index;
  };
  struct LocalCommandDetector {
    WweSession session = nullptr;
    int createRc = 0;
    std::string createError;
    unsigned wakewordSamplesLeft = 0;
    int thresholdMs = 0;
    int command = LC_NONE;
  };

  static WweRC onResult(WweSession session, const char* key, void* data);
  static WweRC onSampleCount(WweSession session, const char* key, void* data);
  static WweRC onCommandResult(WweSession session, const char* key, void* data);
  static WweRC onSilence(WweSession session, const char* key, void* data);

  int onEngineWakeword(WweSession session, int index);
  int onWakewordSampleCount();
  int onVoiceSampleCount();
  int onCommandEvent(WweSession session);
  int onSilenceEvent();
  int startSession(VsdkReasonStart kind, int index);
  int endSession(int reason);
  int feed(const int16_t* samples, size_t n, size_t skip);
  // Feeds what the history recorded after the samples already streamed.
  int feedRecorded();
  int localCommandStage(const int16_t* samples, size_t n);
  void resetDetector(unsigned wakewordSamples);
  void releaseSessions();
  void changeState(int to);
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int logResult(const char* name, int result);

  VsdkConfig config_;
  VsdkLiteCallbacks* callbacks_;
  std::atomic<int> state_{kVsdkStateIdle};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> pushToTalkRequested_{false};
  std::atomic<int> pushToTalkKind_{0};
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> ttsActive_{false};
  std::atomic<bool> muted_{false};
  std::atomic<bool> networkStatus_{false};
  FrontEndStatus frontEnd_;

  std::mutex settingsMutex_;
  std::map<int, VsdkKindSettings> settings_;

  WweSession sessions_[3] = {nullptr, nullptr, nullptr};
  std::atomic<bool> hasMaster_{false};  // read by Stop on other threads
  HandlerData handlerData_[3];
  LocalCommandDetector detector_;
  bool hasDetector_ = false;
  LockFreeCircularAudioBuffer<int16_t> history_{kHistoryRingSamples};

  // The running voice session.
  bool voiceHandlerActive_ = false;
  bool detectorActive_ = false;
  double sessionStart_ = 0;
  double lastPosition_ = 0;
  std::atomic<int> startIndex_{-1};
  unsigned samplesToSkip_ = 0;
  // History positions (LockFreeCircularAudioBuffer::written): where the engine's run began, and
  // the next sample of the running session's stream.
  uint64_t runStart_ = 0;
  uint64_t streamed_ = 0;
  int deadlineMs_ = 0;
  std::atomic<int> pendingExtensions_{0};
  VsdkSessionInfo info_;

  VoiceEncoder encoder_;
  int16_t staging_[kStagingSamples] = {};

  // Last: its threads use the members above until it is gone.
  std::unique_ptr<afe::BasicProviderData> provider_;
};

}  // namespace velmora::vsdk
