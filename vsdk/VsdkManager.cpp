/*
 * Joins the voice SDK context to the rest of the app: broker events and front-end actions become
 * calls on the context, and the context's callbacks become published events, calls to the phone
 * and telemetry records. The constructor builds the SDK configuration, creates the context and
 * leaves it muted; Start runs it on a separate thread, which the destructor stops and joins before
 * it lets the context go. Changes of connection, login, setup or permission lead either to a
 * forced mute or to working the mute out again from the stored settings. A wake word's audio is
 * held from OnWakeWord until OnAnalytics, which uploads it and drops it. Identity strings pass
 * between threads under m_identityMutex.
 */
#include "vsdk/VsdkManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/Uuid.h"
#include "frontend/FrontEndEvent.h"
#include "interapp/MediaTelemetry.h"
#include "storage/StorageClient.h"
#include "vsdk/VsdkIapRequest.h"
#include "vsdk/VsdkRun.h"
#include "vsdk/VsdkRunConfig.h"
#include "vsdk-curl/src/playback/FileReadThread.h"

namespace velmora::quillwren {

using nlohmann::json;
using vsdk::VsdkReasonStart;

namespace {
// Ends the process at once: the voice, capture and library threads still run, and static
// destructors racing them (a joinable std::thread among them) would abort it instead.
[[noreturn]] void endProcess(int status) {
  // std::_Exit isn't bound to write out buffered output, so pending stdio data would be lost
  // without this call; a null argument covers every open output stream.
  std::fflush(nullptr);
  std::_Exit(status);
}

constexpr ComponentId kSelf = ComponentId::VSDK;
// The fake responses come back to this component: the broker skips an event's publisher.
constexpr ComponentId kFakeResponseSource = ComponentId::VSDK_WAKEWORD;

constexpr const char* kSessionUpdatesTopic = "com.velmora.quillwren.voice.session_updates";
constexpr const char* kSessionStateTopic = "com.velmora.session_state";
constexpr const char* kTtsStateTopic = "com.velmora.quillwren.tts.state";
constexpr const char* kWakewordUpload = "com.velmora.quillwren.wakeword.upload";
constexpr const char* kMuteIntent = "MUTE_MIC";

constexpr const char* kMicMuteKey = "mic_mute";
constexpr const char* kWakewordKey = "wakewords/velmora";
constexpr const char* kSetupStateKey = "setup_state";
constexpr const char* kCanUseKey = "can_use_quillwren";
constexpr const char* kSetupFinished = "finished";

constexpr const char* kStopEnabledKey = "local_command_stop_enabled";
constexpr const char* kUploadWakewordKey = "upload_wakeword";

constexpr int kVoiceBitrateFlushMs = 100;
// Under the cache path, beside the image cache: what a tuning engineer captures on a device.
constexpr const char* kDspDiagnosticsDirectory = "dsp-diagnostics";
// The test is a strict greater-than on whole nanoseconds, so this value lets a new line through
// once a full second has passed.
constexpr int64_t kMicrophoneLogGapNs = 999'999'999;


// Steady time, so that setting the device's wall clock neither blocks the microphone log nor lets
// it flood.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The member `name` of a parsed object when it is a boolean (or a number, read as one).
std::optional<bool> flagMember(const json& object, const char* name) {
  auto found = object.find(name);
  // Absent and wrongly typed members both give nullopt, which callers take as "leave the current
  // setting alone"; only the wrong type is logged.
  if (found == object.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  LOGW("Remote configuration %s is not a boolean: ignored", name);
  return std::nullopt;
}

// Slots keep the order of the configured wake words. Entries past the third are dropped, and with
// fewer than three the remaining slots stay default-constructed.
std::array<WakewordSlot, 3> wakewordSlots(const QuillwrenConfig& config) {
  std::array<WakewordSlot, 3> slots;
  for (size_t i = 0; i < slots.size() && i < config.wakewords.size(); ++i) {
    const auto& w = config.wakewords[i];
    slots[i] = {w.file, w.sensitivity, w.hpfFrequency, w.windLevel};
  }
  return slots;
}

// The file for a front-end type wins only if the type matches and its path is set: "vod" with an
// empty afeFileVod still falls back to afeFile.
std::string afeModelFile(const QuillwrenConfig& config) {
  if (config.afeType == "vod" && !config.afeFileVod.empty()) return config.afeFileVod;
  if (config.afeType == "bolom" && !config.afeFileBolom.empty()) return config.afeFileBolom;
  return config.afeFile;
}

}  // namespace

VsdkManager::VsdkManager(std::shared_ptr<IEventBroker> broker, const QuillwrenConfig& config,
                         std::shared_ptr<storage::StorageClient> settings, std::shared_ptr<IMediaTelemetry> pitstop,
                         std::shared_ptr<RemoteConfigManager> remoteConfig, Seams seams)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_settings(std::move(settings)),
      m_pitstop(pitstop ? std::move(pitstop) : std::make_shared<NoMediaTelemetry>()),
      m_remoteConfig(std::move(remoteConfig)),
      m_timers(seams.timers ? std::move(seams.timers) : std::make_shared<LoopOneShotTimers>()),
      m_clock(seams.clock ? std::move(seams.clock) : std::make_shared<RealSystemClock>()),
      m_request(std::make_unique<VsdkIapRequest>(m_broker, config.recordRequestsDir, m_clock)),
      m_afeType(config.afeType),
      m_windLevels(wakewordSlots(config)),
      m_exitAfterPlayback(config.exitAfterPlayback),
      m_exit(seams.exit ? std::move(seams.exit) : endProcess) {
  // The first configured wake word is the main model until OnWindDetectorLevel switches to another
  // slot. With none configured, a default WakewordConfig takes its place.
  const WakewordConfig first = config.wakewords.empty() ? WakewordConfig{} : config.wakewords[0];
  m_wakewordConfig.main_wakeword = {first.file, first.sensitivity};
  m_wakewordConfig.local_commands = {config.localCommandFile, config.localCommandSensitivity};
  m_wakewordConfig.multimodel_wakeword = {};

  vsdk::VsdkConfig& c = m_vsdkConfig;
  c.wakeword_config = m_wakewordConfig;
  c.afe_type = config.afeType;
  c.afe_model_file_path = afeModelFile(config);
  LOGD("AFE model file selected = %s", c.afe_model_file_path.c_str());
  c.audio_device = config.recordDevice;
  c.num_wakeword_engines = 2;
  // Bits to bytes: 16-bit recording gives a sample size of 2.
  c.audio_sample_size = config.recordBits / 8;
  c.audio_num_channels = config.recordChannels;
  c.audio_num_inputs = config.inputChannels;
  c.asr_channel_index = -1;
  c.root_certificates_filename = config.rootCertFile;
  c.local_command_timeout_milliseconds = 1700;
  c.connect_device_id.clear();
  c.timeout_milliseconds = 28000;
  c.first_response_timeout_milliseconds = 7000;
  c.ignore_audio_after_wakeword_end_milliseconds = 125;
  c.record_request_dir = config.recordRequestsDir;
  // The two parts are joined without a separator, so cachePath has to end in a slash for this to
  // name a directory inside it.
  c.dsp_diagnostics_dir = config.cachePath + kDspDiagnosticsDirectory;
  c.dump_raw_mic_audio = config.dumpRawMicAudio;
  c.playback_raw_mic_audio = config.playbackRawMicAudio;
  c.playback_raw_mic_audio_options = config.playbackRawMicAudioOptions;
  // The configuration carries raw pointers to this object and to m_request. Both must outlive the
  // context, which is why the destructor resets m_context itself and doesn't leave it to member
  // order.
  c.callbacks = this;
  c.request = m_request.get();
  // One log entry per line: every line of a log file starts with its time and source.
  const std::string dump = formatVsdkConfig(c);
  // Each turn logs the text up to the next newline and then steps over it. "a\nb" gives two
  // entries, and "a\n" gives one with no empty entry after it. Replacing npos by the size keeps
  // end + 1 from wrapping round to 0 and starting again.
  for (size_t at = 0, end; at < dump.size(); at = end + 1) {
    end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    LOGD("%s", dump.substr(at, end - at).c_str());
  }
  // Made before the context, because the SDK callbacks use m_testResults without a null check.
  m_testResults = std::make_unique<AfeTestResults>(AfeTestResults::Setup{
      config.recordRequestsDir, m_afeType, m_windLevels, [clock = m_clock] { return clock->realtimeMs(); },
      // Stored: the process may end right after them (--exit-after-playback).
      [pitstop = m_pitstop](const json& record) { pitstop->AddPitstopLog(record, true); },
      [this] {
        // Fetched when asked for and not copied now, since VERSION_STATUS events fill in the
        // versions later, on another thread than the callbacks.
        std::lock_guard lock(m_identityMutex);
        return std::make_pair(m_osVersion, m_appVersion);
      }});
  // The capture front ends play the test directory in place of the microphones when asked to.
  vsdk::afe::setFileReadThread(velmora::playback::do_file_read);
  m_context = vsdk::createVsdkContext(c);

  for (VsdkReasonStart kind : {vsdk::HEY_VELMORA, vsdk::OK_VELMORA}) m_context->SendWakeword(kind, config.sendWakeword);
  for (VsdkReasonStart kind : {vsdk::HEY_VELMORA, vsdk::OK_VELMORA}) m_context->EnableLocalCommandDetection(kind);
  // A bitrate of 0 means raw PCM; any other value selects Ogg Opus at that rate with the flush
  // interval above.
  if (config.opusBitrate != 0) {
    m_context->SetVoiceEncoding(vsdk::kEncodingOggOpusVbr, config.opusBitrate, kVoiceBitrateFlushMs);
  } else {
    m_context->SetVoiceEncoding(vsdk::kEncodingPcm, 0, 0);
  }
  m_context->SetHPFFrequency(first.hpfFrequency);
  // Starts muted without storing it, so the user's own choice stays in the settings for
  // restoreMuteState to read when a later event calls for it.
  setMuted(true, false);
  restoreWakewordStatus();
}

// m_stop must be set before Stop(), because Stop() alone is how OnWindDetectorLevel restarts the
// engine with other models. The join comes before the context is reset, since the thread works on
// *m_context until it ends.
VsdkManager::~VsdkManager() {
  if (m_context) {
    LOGI("VsdkManager::stop is called");
    m_stop = true;
    m_context->Stop();
    if (m_thread.joinable()) m_thread.join();
    m_context.reset();
    LOGI("VsdkManager::stop is complete");
  }
  m_ttsReset.reset();
  {
    std::lock_guard lock(m_fakeMutex);
    m_fakeIntermediate.reset();
    m_fakeIntent.reset();
  }
  m_wakewordAudio.reset();
}

// Does nothing if the thread has already been started. The thread refers to m_context and m_stop
// directly, which holds because the destructor joins it before either goes away.
void VsdkManager::Start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { vsdk::runVsdkThread(*m_context, m_stop); });
}

// ---- mute and wake-word status (loop thread) ----

void VsdkManager::setMuted(bool muted, bool persist) {
  m_context->SetMuted(muted);
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_MUTE>(kSelf, muted));
  if (persist) m_settings->setBool(kMicMuteKey, muted, true, std::chrono::system_clock::now());
}

// Works the mute out afresh from four inputs. A missing setting counts as not muted by the user,
// setup not finished and use not allowed. The result isn't stored, because it is derived and not a
// choice of the user's.
void VsdkManager::restoreMuteState() {
  const bool userMuted = m_settings->getBool(kMicMuteKey).value_or(false);
  const bool setupFinished = m_settings->getString(kSetupStateKey).value_or("") == kSetupFinished;
  const bool mayUse = m_settings->getBool(kCanUseKey).value_or(false);
  const bool interapp = m_interappUp.load();
  const bool muted = microphoneMuted(mayUse, interapp, setupFinished, userMuted);
  LOGD("restored vsdk mute %d, interapp:%d user_muted:%d finished_setup:%d can_use_quillwren:%d", muted, interapp,
       userMuted, setupFinished, mayUse);
  setMuted(muted, false);
}

// One stored setting drives both phrases, and it counts as on when nothing has been stored yet.
void VsdkManager::restoreWakewordStatus() {
  const bool enabled = m_settings->getBool(kWakewordKey).value_or(true);
  LOGD("restored vsdk velmora ww status %d", enabled);
  m_context->EnableWakeword(vsdk::HEY_VELMORA, enabled);
  m_context->EnableWakeword(vsdk::OK_VELMORA, enabled);
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_VELMORA_WAKEWORD_STATUS>(kSelf, enabled));
}

// ---- events (loop thread) ----

void VsdkManager::onEvent(const Event* event) {
  switch (event->id) {
    case EventId::REMOTE_CONTROL_STATE_UPDATE: {
      const auto& update = *eventCast<EventId::REMOTE_CONTROL_STATE_UPDATE>(event);
      onStateUpdate(update.topic, update.payload);
      break;
    }
    case EventId::REMOTE_CONTROL_CONNECTION_STATUS: {
      const auto& status = *eventCast<EventId::REMOTE_CONTROL_CONNECTION_STATUS>(event);
      onConnectionStatus(status.connected, status.relaunch, status.phoneType);
      break;
    }
    case EventId::REMOTE_CONTROL_APP_CHANGE:
      m_request->setVelmoraActive(eventCast<EventId::REMOTE_CONTROL_APP_CHANGE>(event)->isVelmora);
      break;
    case EventId::VSDK_PUSH_TO_TALK:
      pushToTalk(eventCast<EventId::VSDK_PUSH_TO_TALK>(event)->get<0>());
      break;
    case EventId::VSDK_CANCEL_SESSION:
      m_context->PushToCancel();
      break;
    // startFakeResponses publishes this event and the next under another component's id so that
    // they arrive here, where the plain text is wrapped in the JSON that listeners of real results
    // expect.
    case EventId::VSDK_PUBLISH_FAKE_INTERMEDIATE: {
      const std::string& text = eventCast<EventId::VSDK_PUBLISH_FAKE_INTERMEDIATE>(event)->get<0>();
      json result = {{"asr", {{"isEndOfSpeech", true}, {"isFinal", true}, {"transcript", text}}}};
      m_broker->publishEvent(EventOf<EventId::VSDK_ON_INTERMEDIATE_RESULT>(kSelf, toCompactText(result)));
      break;
    }
    case EventId::VSDK_PUBLISH_FAKE_INTENT: {
      const std::string& text = eventCast<EventId::VSDK_PUBLISH_FAKE_INTENT>(event)->get<0>();
      json intent = {{"nlu",
                      {{"custom",
                        {{"intent", "PLAY"}, {"action", "PLAY_PLAYLIST"}, {"query", text}, {"connect_action_taken", false}}}}}};
      m_broker->publishEvent(EventOf<EventId::VSDK_ON_INTENT>(kSelf, toCompactText(intent)));
      break;
    }
    case EventId::FRONTEND_ACTION:
      onFrontEndAction(eventCast<EventId::FRONTEND_ACTION>(event)->get<0>());
      break;
    case EventId::SETUP_STATUS:
      // restoreMuteState reads setup_state from the settings and not from this event, so the
      // stored value must already say "finished" for it to count.
      if (eventCast<EventId::SETUP_STATUS>(event)->get<0>() == kSetupFinished) restoreMuteState();
      break;
    case EventId::PHONE_SIGNAL_STRENGTH:
      m_signalStrength = eventCast<EventId::PHONE_SIGNAL_STRENGTH>(event)->get<0>();
      break;
    case EventId::VERSION_STATUS: {
      const auto& version = *eventCast<EventId::VERSION_STATUS>(event);
      // OnAnalytics and the test results read these strings from other threads, so all three
      // change under the lock.
      std::lock_guard lock(m_identityMutex);
      m_serial = version.serialNumber;
      m_osVersion = version.osVersion;
      m_appVersion = version.appVersion;
      break;
    }
    // Leaving restricted mode works the mute out again and doesn't simply unmute, so a mute chosen
    // by the user still holds. DEVICE_PERMISSIONS below follows the same pattern with the flag's
    // sense reversed.
    case EventId::DEVICE_RESTRICTED_MODE:
      if (eventCast<EventId::DEVICE_RESTRICTED_MODE>(event)->get<0>()) setMuted(true, false);
      else restoreMuteState();
      break;
    case EventId::DEVICE_PERMISSIONS:
      if (eventCast<EventId::DEVICE_PERMISSIONS>(event)->get<0>()) restoreMuteState();
      else setMuted(true, false);
      break;
    case EventId::RCS_CONFIG_UPDATE:
      onRemoteConfig(eventCast<EventId::RCS_CONFIG_UPDATE>(event)->get<0>());
      break;
    default:
      break;
  }
}

// m_interappUp is set first because restoreMuteState reads it. When the link is down but a
// relaunch is pending, the mute isn't forced, since it is a wake word that makes OnWakeWord ask
// for the app to be launched.
void VsdkManager::onConnectionStatus(bool connected, bool relaunch, int phoneType) {
  m_interappUp = connected;
  m_relaunchPending = relaunch;
  m_phonePlatform = phoneType;
  m_context->SetNetworkStatus(connected ? 1 : 0);
  if (connected || relaunch) restoreMuteState();
  else setMuted(true, false);
}

void VsdkManager::pushToTalk(int kind) {
  m_context->PushToTalk(static_cast<VsdkReasonStart>(kind));
  // Published whatever the voice SDK answered: the screen shows the attempt.
  m_broker->publishEvent(events::VsdkWakewordEvent(kSelf, "PTT", reasonStartName(kind), false, 0));
}

void VsdkManager::onStateUpdate(const std::string& topic, const std::string& payload) {
  if (topic == kSessionUpdatesTopic) onSessionUpdate(payload);
  else if (topic == kSessionStateTopic) onSessionState(payload);
  else if (topic == kTtsStateTopic) onTtsState(payload);
}

void VsdkManager::onSessionUpdate(const std::string& payload) {
  // Handed over before parsing, so the request receives every update, including those that the
  // mute check below rejects.
  m_request->queueUpdate(payload);
  json update;
  if (auto error = parseJsonText(payload, update)) {
    LOGE("ERROR parsing json VsdkManager: %s", error->c_str());
    return;
  }
  if (!update.is_object()) {
    LOGE("ERROR parsing json VsdkManager: %s", "not an object");
    return;
  }
  // Walks down one member at a time: {"nlu":{"custom":{"intent":"MUTE_MIC"}}} ends at the string
  // "MUTE_MIC". A missing member or a level that isn't an object ends the search without effect.
  // The pointer refers into update, which must not change meanwhile.
  const json* intent = &update;
  for (const char* member : {"nlu", "custom", "intent"}) {
    if (!intent->is_object()) return;
    auto found = intent->find(member);
    if (found == intent->end()) return;
    intent = &*found;
  }
  // Stored like a press of the mute key, because the user asked for it by voice.
  if (intent->is_string() && intent->get<std::string>() == kMuteIntent) setMuted(true, true);
}

void VsdkManager::onSessionState(const std::string& payload) {
  json state;
  // parseJsonText returns the error, so a value here means that parsing failed.
  if (parseJsonText(payload, state) || !state.is_object()) return;
  auto found = state.find("is_logged_in");
  if (found == state.end() || !found->is_boolean()) return;
  const bool loggedIn = found->get<bool>();
  // Only a change of login acts. Working the mute out again on each repeated state would undo a
  // mute or unmute that was made without being stored.
  if (loggedIn == m_loggedIn) return;
  m_loggedIn = loggedIn;
  if (loggedIn) restoreMuteState();
  else setMuted(true, false);
}

void VsdkManager::onTtsState(const std::string& payload) {
  json state;
  if (parseJsonText(payload, state) || !state.is_object()) return;
  auto found = state.find("state");
  if (found == state.end() || !found->is_string()) return;
  const std::string& value = found->get_ref<const std::string&>();
  if (value == "STARTED") {
    m_context->NotifyTTSActive(true);
    // A repeated STARTED drops the running timer, so the new speech gets the full kTtsResetMs. The
    // timer covers a FINISHED that doesn't arrive, which would otherwise leave the SDK believing
    // that speech is still playing.
    m_ttsReset.reset();
    m_ttsReset = m_timers->start(kTtsResetMs, [this, alive = Cancellable(*this)] {
      if (alive.isCancelled()) return;
      LOGD("Resetting TTS state by timer");
      m_context->NotifyTTSActive(false);
    });
  } else if (value == "FINISHED") {
    m_context->NotifyTTSActive(false);
    m_ttsReset.reset();
  }
}

void VsdkManager::onFrontEndAction(const std::string& text) {
  using namespace FrontEndEvent;
  const ParsedAction parsed = parseEvent(text);
  // A mute is stored unless the action says otherwise: only an explicit boolean false in
  // "preserve" makes it temporary, while a missing or non-boolean value counts as true.
  auto preserve = [&text] {
    const json attributes = parseEventAttributes(text);
    auto found = attributes.find("preserve");
    return found == attributes.end() || !found->is_boolean() || found->get<bool>();
  };
  if (parsed == ParsedAction{ACTION_MUTE_MIC, CATEGORY_KEY}) {
    setMuted(true, preserve());
  } else if (parsed == ParsedAction{ACTION_UNMUTE_MIC, CATEGORY_KEY}) {
    setMuted(false, preserve());
  } else if (parsed == ParsedAction{ACTION_CANCEL, CATEGORY_VOICE}) {
    m_context->PushToCancel();
  } else if (parsed == ParsedAction{ACTION_PUSH_TO_TALK, CATEGORY_VOICE}) {
    pushToTalk(vsdk::PUSH_TO_TALK);
  } else if (parsed == ParsedAction{ACTION_VELMORA_WAKEWORD_ON, CATEGORY_VOICE} ||
             parsed == ParsedAction{ACTION_VELMORA_WAKEWORD_OFF, CATEGORY_VOICE}) {
    // The setting must be written before restoreWakewordStatus, which reads it back to switch the
    // SDK and tell the listeners.
    m_settings->setBool(kWakewordKey, parsed.action == ACTION_VELMORA_WAKEWORD_ON, true,
                        std::chrono::system_clock::now());
    restoreWakewordStatus();
  }
}

void VsdkManager::onRemoteConfig(const json& config) {
  if (!config.is_object()) return;
  if (auto enabled = flagMember(config, kStopEnabledKey)) {
    // OnLocalCommand reads the member while m_request is told separately, so both have to be
    // updated together.
    m_localCommandStopEnabled = *enabled;
    m_request->setLocalCommandStopEnabled(*enabled);
    LOGD("local_command_stop_enabled: %d", *enabled);
  }
  if (auto upload = flagMember(config, kUploadWakewordKey)) {
    m_context->ProvideWakeword(*upload);
    LOGD("upload_wakeword: %d", *upload);
  }
}

void VsdkManager::call(const char* procedure, std::string arguments) {
  m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, procedure, std::move(arguments), 0u));
}

// ---- voice SDK callbacks ----

int VsdkManager::OnWakeWord(const char* phrase, VsdkReasonStart kind, bool seamless, unsigned wakewordEnd,
                            std::vector<unsigned char>* wav) {
  // Takes ownership of the raw pointer at once, so the audio is freed on each way out, the refusal
  // below included. A null wav means that no audio was provided.
  std::unique_ptr<std::vector<unsigned char>> audio(wav);
  m_testResults->updateLast([](AfeTestResult& r) { r.wwTriggered = true; });
  const std::string text = phrase ? phrase : "";
  const std::string bytes = audio ? std::to_string(audio->size()) + " bytes wav" : "";
  LOGD("VsdkManager::OnWakeWord ww %s, ww end %d %sseamless%s%s%s", text.c_str(), wakewordEnd,
       seamless ? "" : "not ", (" " + bytes).c_str(), m_interappUp ? "" : ", no interapp",
       m_relaunchPending ? " - will relaunch" : "");
  // The refusal comes before the wake-word event and before the audio is kept, so listeners get
  // only the failure event. The test result has been marked as triggered by then.
  if (kind == vsdk::GOOGLE && m_phonePlatform != PHONE_TYPE_ANDROID) {
    m_broker->publishEvent(events::VsdkWakewordFailedEvent(kSelf, text, reasonStartName(kind), "NOT_ON_ANDROID"));
    LOGD("Ignoring Google wakeword as we're not connected to an Android");
    return 3;
  }
  if (m_relaunchPending) m_broker->publishEvent(EventOf<EventId::RECONNECT_LAUNCH_APP>(kSelf, std::string()));
  m_broker->publishEvent(events::VsdkWakewordEvent(kSelf, text, reasonStartName(kind), seamless, wakewordEnd));
  // Held for OnAnalytics, which knows the utterance id needed to name the upload.
  m_wakewordAudio = std::move(audio);
  // When publishFlag is false for one of these three, made-up responses give listeners a
  // transcript and an intent to show. For other kinds publishFlag isn't even called.
  if ((kind == vsdk::SIRI || kind == vsdk::GOOGLE || kind == vsdk::ALEXA) && !m_request->publishFlag(kind))
    startFakeResponses(kind);
  return 0;
}

void VsdkManager::startFakeResponses(VsdkReasonStart kind) {
  const std::string text = std::string("Invoking ") + reasonStartName(kind);
  // Wake words arrive on the voice thread, while the destructor resets the same two timer handles
  // from its own.
  std::lock_guard lock(m_fakeMutex);
  m_fakeIntermediate = m_timers->start(kFakeIntermediateMs, [broker = m_broker, text, alive = Cancellable(*this)] {
    if (alive.isCancelled()) return;
    broker->publishEvent(EventOf<EventId::VSDK_PUBLISH_FAKE_INTERMEDIATE>(kFakeResponseSource, text));
  });
  m_fakeIntent = m_timers->start(kFakeIntentMs, [broker = m_broker, text, alive = Cancellable(*this)] {
    if (alive.isCancelled()) return;
    broker->publishEvent(EventOf<EventId::VSDK_PUBLISH_FAKE_INTENT>(kFakeResponseSource, text));
  });
}

int VsdkManager::OnLocalCommand(vsdk::VsdkLocalCommand command) {
  // Recorded before the connection check, so a command heard without a phone link still shows in
  // the test results.
  m_testResults->updateLastTriggered([command](AfeTestResult& r) { r.localCommand = static_cast<int>(command); });
  if (!m_interappUp) {
    LOGD("Ignoring local command because interapp is not up");
    return 0;
  }
  const LocalCommandAction action = localCommandAction(command, m_localCommandStopEnabled);
  // A null procedure means there is nothing to ask of the phone, but the SDK still gets the result
  // chosen for the command.
  if (!action.procedure) {
    if (command == vsdk::LC_STOP || command == vsdk::LC_MUTE) LOGI("Ignoring local command STOP because it's not enabled in RCS");
    else LOGD("VSDK unhandled local command %d", static_cast<int>(command));
    return action.result;
  }
  call(action.procedure, action.arguments);
  if (action.eventText)
    m_broker->publishEvent(EventOf<EventId::VSDK_ON_LOCAL_COMMAND>(kSelf, std::string(action.eventText)));
  return action.result;
}

void VsdkManager::OnIntermediateResult(const char* text) {
  // The SDK may pass null, from which a std::string must not be built; the other text callbacks
  // guard against it in the same way.
  const std::string result = text ? text : "";
  LOGD("VsdkManager::OnIntermediateResult %s", result.c_str());
  // Any result, final or not, shows that the session is alive and extends its timeout; only final
  // ones are recorded and published below.
  m_context->ExtendTimeout();
  if (isFinalResult(result)) {
    m_testResults->updateLastTriggered([&result](AfeTestResult& r) {
      r.finalResult = result;
      r.final = true;
    });
  }
  if (isFinalResult(result)) m_broker->publishEvent(EventOf<EventId::VSDK_ON_INTERMEDIATE_RESULT>(kSelf, result));
}

void VsdkManager::OnMicrophoneLevel(float level) {
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_MICROPHONE_LEVEL>(kSelf, level));
  // Every level is published but few are logged. 0 stands for "not logged yet"; after that, a call
  // 500 ms after the last line stays silent and one a second after it logs. If calls race, the
  // compare-exchange lets just one of them through.
  static std::atomic<int64_t> lastLogNs{0};
  const int64_t now = steadyNs();
  int64_t last = lastLogNs.load();
  if ((last == 0 || now - last > kMicrophoneLogGapNs) && lastLogNs.compare_exchange_strong(last, now))
    LOGV("VsdkManager::OnMicrophoneLevel %f", level);
}

void VsdkManager::OnWindDetectorLevel(int level, float statistic) {
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_WIND_DETECTOR_LEVEL>(kSelf, level, statistic));
  LOGD("VsdkManager::OnWindDetectorLevel level %d stat %.2f", level, statistic);
  m_testResults->updateLast([level](AfeTestResult& r) { r.windLevel = level; });
  const int64_t nowMs = m_clock->realtimeMs();
  // take expects nanoseconds, so 1500 ms becomes 1,500,000,000. It decides whether this reading
  // gets a telemetry record.
  if (m_windRecords.take(level, nowMs * 1'000'000)) {
    m_pitstop->AddPitstopLog(
        json{{"timestamp", nowMs}, {"type", "wind_noise"}, {"wind_level", level}, {"wind_stat", static_cast<double>(statistic)}},
        false);
  }
  const int current = m_windLevel.load();
  if (auto next = m_windLevels.switchFor(current, level)) {
    m_context->SetHPFFrequency(next->highPassHz);
    // Only the main model follows the wind; the local-command model in m_wakewordConfig stays as
    // the constructor set it.
    m_wakewordConfig.main_wakeword = {next->file, next->operatingPoint};
    m_context->UpdateWakewords(m_wakewordConfig);
    LOGD("Wind level change %d -> %d, will update HPF: %d WW: %s, %d", current, level, next->highPassHz,
         next->file.c_str(), next->operatingPoint);
    LOGI("VsdkManager::Restart: vSDK Stop() is called");
    // Ends the current run with m_stop still false, so that the next one starts with the new
    // models. UpdateWakewords has to come first, because a run takes the models last set there.
    m_context->Stop();
  }
  // Written last, because switchFor above needs the previous level to compare with the new one.
  m_windLevel = level;
  m_windStatistic = statistic;
}

void VsdkManager::OnMicSelection(unsigned mask) {
  LOGD("VsdkManager::OnMicSelection using mics %s", micSelectionText(mask).c_str());
}

void VsdkManager::OnAmbientNoiseLevels(float aWeighted, float cWeighted) {
  LOGD("VsdkManager::OnAmbientNoiseLevels A %.3f C %.3f", aWeighted, cWeighted);
  m_ambientA = aWeighted;
  m_ambientC = cWeighted;
  m_testResults->updateLast([=](AfeTestResult& r) {
    r.ambientA = aWeighted;
    r.ambientC = cWeighted;
  });
}

void VsdkManager::OnThinking() {
  m_broker->publishEvent(Event(kSelf, EventId::VSDK_ON_THINKING));
  LOGD("VsdkManager::OnThinking");
}

void VsdkManager::OnIntent(const char* text) {
  const std::string intent = text ? text : "";
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_INTENT>(kSelf, intent));
  LOGD("VsdkManager::OnIntent %s", intent.c_str());
  m_testResults->updateLast([&intent](AfeTestResult& r) { r.intent = intent; });
}

void VsdkManager::OnTimeout() {
  m_broker->publishEvent(Event(kSelf, EventId::VSDK_ON_TIMEOUT));
  LOGD("VsdkManager::OnTimeout");
}

void VsdkManager::OnError(const char* text) {
  const std::string error = text ? text : "";
  m_broker->publishEvent(EventOf<EventId::VSDK_ON_ERROR>(kSelf, error));
  LOGD("VsdkManager::OnError %s", error.c_str());
}

void VsdkManager::OnAnalytics(vsdk::VsdkSessionInfo info) {
  LOGD("VsdkManager::OnAnalytics");
  VoiceRecordState state;
  state.utteranceId = info.utteranceId;
  // Another assistant's session may come without an id. The one generated here goes into both the
  // telemetry record and the upload name, so the two can be matched; a Velmora session keeps an
  // empty id.
  if (state.utteranceId.empty() && isOtherAssistant(info.reasonStart)) {
    state.utteranceId = generateUuid();
    LOGD("OnAnalytics: utterance_id empty for non-Velmora session, generated %s", state.utteranceId.c_str());
  }
  state.bytesSent = m_request->bytesSent();
  m_testResults->updateLast([&](AfeTestResult& r) {
    r.firstResponse = static_cast<float>(info.firstResponseTime);
    r.finalResponse = static_cast<float>(info.finalResponseTime);
    r.length = static_cast<float>(info.sessionLength);
    r.bytesSent = static_cast<unsigned>(state.bytesSent);
  });
  // Copied out so that the lock is released before the telemetry and broker calls below.
  std::string serial;
  {
    std::lock_guard lock(m_identityMutex);
    state.osVersion = m_osVersion;
    serial = m_serial;
  }
  state.windLevel = m_windLevel;
  state.ambientA = m_ambientA;
  state.ambientC = m_ambientC;
  state.phoneSignalStrength = m_signalStrength;
  state.afeType = m_afeType;
  const int64_t nowMs = m_clock->realtimeMs();
  // A failure to build or add the record is only logged, so it neither reaches the SDK thread nor
  // stops the upload below.
  try {
    m_pitstop->AddPitstopLog(voiceRequestRecord(info, state, nowMs), false);
  } catch (const std::exception& e) {
    LOGE("VsdkManager::OnAnalytics Exception %s", e.what());
  }
  // The name uses the same nowMs as the record above, converted to a UTC time.
  if (m_wakewordAudio && !m_wakewordAudio->empty()) {
    const std::string time =
        formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs)));
    const std::string name = wakewordUploadName(time, state.utteranceId, info.reasonStart);
    LOGD("Uploading wakeword audio as %s", name.c_str());
    call(kWakewordUpload, wakewordUploadArguments(state.osVersion, serial, name, m_afeType, *m_wakewordAudio));
  }
  // Dropped whether or not it was uploaded. A push-to-talk session doesn't pass through
  // OnWakeWord, so audio left here would be sent under that session's id.
  m_wakewordAudio.reset();
}

void VsdkManager::OnLog(int level, const char* text) { writeVsdkLog(level, text); }

// Playback thread. Late answers get 10 s after the last file before the session is closed.
void VsdkManager::OnFilename(const char* name) {
  if (!m_testResults->onFilename(name ? name : "")) return;
  // Moves from the playback thread to the main loop, where the timer is started. The manager may
  // be gone by the time either the task or the timer runs, so each checks its own Cancellable
  // before touching this.
  MainEventLoop::instance().dispatch([this, alive = Cancellable(*this)] {
    if (alive.isCancelled()) return;
    m_playbackEnd = m_timers->start(kPlaybackEndMs, [this, alive = Cancellable(*this)] {
      if (!alive.isCancelled()) finishTestSession();
    });
  });
}

void VsdkManager::finishTestSession() {
  m_testResults->finishTestSession();
  if (!m_exitAfterPlayback) return;
  // The records would otherwise wait for the batch delay, and the exit skips every teardown.
  m_pitstop->FlushPitstopLogs();
  LOGD("Exiting due to playback finished in %d ms", kExitGraceMs);
  // The exit is put off by kExitGraceMs and not made here, which leaves that long for work still
  // under way, such as the flush just asked for.
  m_exitGrace = m_timers->start(kExitGraceMs, [this, alive = Cancellable(*this)] {
    if (!alive.isCancelled()) m_exit(0);
  });
}

}  // namespace velmora::quillwren
