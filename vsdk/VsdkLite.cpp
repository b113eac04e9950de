/*
 * Runs the wake-word engine on the voice thread and turns an accepted phrase or a push-to-talk
 * request into a voice session. runEngine blocks inside the engine, which calls back for phrases
 * and sample counts; a sample count goes to the sleeping or the listening branch, depending on
 * whether a session is open. API calls don't touch the session themselves: they store settings
 * under a mutex or raise flags that these callbacks pick up. Session audio is read from the
 * recorded history, passed through the local command detector, then encoded and handed to the
 * voice request. A non-zero result on that path is an end reason, and endSession closes the
 * session with it.
 */
#include "vsdk/VsdkLite.h"

#include <sndfile.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velmora::vsdk {

namespace {

constexpr int kError = 10, kWarning = 20, kInfo = 30, kDebug = 40;
constexpr int kSampleRate = 16000;
// onSilenceEvent returns this to the engine and localCommandStage looks for it afterwards, so both
// must keep using the same value.
constexpr WweRC kStoppedByCallback = static_cast<WweRC>(54);
constexpr WweRC kEndOfStreamReached = static_cast<WweRC>(56);
// Lies outside 0 to 2, so a session started by button is not mistaken for one started by an
// attached wake-word session.
constexpr int kPushToTalkIndex = -1;
// The kinds that ProvideWakeword and SetVoiceEncoding change together. SIRI and GOOGLE are not
// among them, so those two calls leave their settings alone.
constexpr int kSessionKinds[] = {HEY_VELMORA, OK_VELMORA, PUSH_TO_TALK, USER_RESTART, ENROLLED};

// 240 samples are 15 ms at 16 kHz, so 32 blocks look at no more than the first 480 ms after the
// phrase.
constexpr size_t kSeamlessBlock = 240;
constexpr size_t kSeamlessMaxBlocks = 32;
// Cancels out in estimateSeamless, which compares each block with the largest one, so changing it
// does not move the decision.
constexpr double kSeamlessEnergyScale = 7864080.0;
constexpr double kSeamlessThreshold = 0.3;

int samplesToMs(long samples) { return static_cast<int>(samples * 1000 / kSampleRate); }

// Matches the engine's phrase exactly, case included. A phrase not listed gives NONE, and the
// caller then goes by the settings kept under NONE.
VsdkReasonStart kindOfPhrase(const char* phrase) {
  static const struct {
    const char* phrase;
    VsdkReasonStart kind;
  } kPhrases[] = {{"Hey_Velmora", HEY_VELMORA}, {"Ok_Velmora", OK_VELMORA}, {"siri", SIRI}, {"hey_google", GOOGLE}};
  for (const auto& p : kPhrases)
    if (std::strcmp(phrase, p.phrase) == 0) return p.kind;
  return NONE;
}

// Local command words, matched without regard to case.
int commandOfPhrase(const char* phrase) {
  // Several words may share a command: "Pause" and "Stop" both give LC_STOP. "Play" is absent
  // because onCommandEvent deals with it before looking here.
  static const struct {
    const char* word;
    int command;
  } kWords[] = {{"Resume", LC_RESUME}, {"Stop", LC_STOP},         {"Pause", LC_STOP},
                {"Next", LC_NEXT},     {"Skip", LC_NEXT},         {"Next_song", LC_NEXT},
                {"Previous", LC_PREVIOUS}, {"Mute", LC_MUTE}};
  for (const auto& w : kWords)
    if (strcasecmp(phrase, w.word) == 0) return w.command;
  return LC_NONE;
}

// libsndfile virtual I/O over a growing byte vector.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  // May be moved back over bytes already written, so it is kept apart from the vector's size.
  sf_count_t position = 0;
};
sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  // Any whence other than SEEK_CUR and SEEK_END counts from the start. A result before the start
  // is held at 0, while one past the end is kept, and the next write fills the gap with zeros.
  const sf_count_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? memLength(user) : 0;
  f->position = std::max<sf_count_t>(0, base + offset);
  return f->position;
}
sf_count_t memRead(void* out, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  // At or past the end this clamps to 0, which the library sees as end of file.
  const sf_count_t n = std::clamp<sf_count_t>(memLength(user) - f->position, 0, count);
  std::memcpy(out, f->bytes.data() + f->position, static_cast<size_t>(n));
  f->position += n;
  return n;
}
sf_count_t memWrite(const void* in, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const size_t end = static_cast<size_t>(f->position + count);
  // Grows only when the write passes the end. Rewriting an earlier part, as for a WAV header, must
  // leave the later bytes in place.
  if (end > f->bytes.size()) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + f->position, in, static_cast<size_t>(count));
  f->position += count;
  return count;
}
sf_count_t memTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

const char* localCommandName(int command) {
  // Indexed by the enum value, so the order must follow VsdkLocalCommand: 4 gives "STOP". The name
  // also becomes the session's intent in localCommandStage.
  static const char* const kNames[] = {"NONE", "ERROR", "PLAY", "RESUME", "STOP", "NEXT", "PREVIOUS", "MUTE"};
  return command >= 0 && command <= LC_MUTE ? kNames[command] : "UNKNOWN";
}

const char* stateName(int state) {
  // Indexed by the state value; a new state needs its name at the same place here, and the upper
  // bound moved with it.
  static const char* const kNames[] = {"kVsdkStateNone",      "kVsdkStateIdle",     "kVsdkStateSleeping",
                                       "kVsdkStateListening", "kVsdkStateThinking", "kVsdkStateMuted"};
  return state >= 0 && state <= kVsdkStateMuted ? kNames[state] : "kVsdkStateUnknown";
}

// Reads the first run of digits in the file name, leaving out the directories so that digits there
// do not count. "a/voice14lb2.bin" gives 14 with followsLb set; "a/voice14lb" gives 14 without it,
// since something must follow the "lb".
ModelName checkModelName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t first = name.find_first_of("0123456789");
  if (first == std::string::npos) return {};
  ModelName result{0, false};
  size_t at = first;
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
    // Saturates: a long run of digits is simply a large number.
    result.number = std::min(result.number * 10 + (name[at] - '0'), 1000000000L);
  }
  // When the digits end the name, at equals its size, which compare still accepts and treats as no
  // match.
  result.followsLb = name.compare(at, 2, "lb") == 0 && name.size() > at + 2;
  return result;
}

const char* operatingPointKey(const std::string& path) {
  const ModelName m = checkModelName(path);
  // Model 13 takes the plain key and model 14 a prefixed one, "1.0." when "lb" follows the number
  // and "0." otherwise.
  if (m.number < 14) return "operating-point";
  return m.followsLb ? "1.0.operating-point" : "0.operating-point";
}

// Judges from the audio after the phrase whether the user went on speaking without a pause. Block
// energies are taken relative to the loudest block and weighted by a rising sine, so the phrase's
// own ending, in the first blocks, counts little. With 32 blocks and a single loud one, block 6
// weighs 0.29 and gives false, while block 7 weighs 0.34 and gives true.
bool estimateSeamless(const int16_t* after, size_t count) {
  const size_t blocks = std::min(count / kSeamlessBlock, kSeamlessMaxBlocks);
  // Fewer than 240 samples make no full block and count as not seamless.
  if (blocks == 0) return false;
  double energy[kSeamlessMaxBlocks];
  double largest = 0;
  for (size_t k = 0; k < blocks; ++k) {
    double sum = 0;
    for (size_t i = 0; i < kSeamlessBlock; ++i) {
      const double v = after[k * kSeamlessBlock + i];
      sum += v * v;
    }
    energy[k] = sum / kSeamlessEnergyScale;
    largest = std::max(largest, energy[k]);
  }
  // Pure digital silence would otherwise divide by zero below.
  if (largest == 0) return false;
  double weighted = 0;
  for (size_t k = 0; k < blocks; ++k) {
    // The first block's weight is 0, so with a single block the answer is false however loud it
    // is.
    const double w = std::sin(static_cast<double>(k) / static_cast<double>(blocks) * M_PI / 2);
    weighted = std::max(weighted, energy[k] / largest * w);
  }
  return weighted > kSeamlessThreshold;
}

// Builds a mono 16-bit WAV in memory; an empty vector means the library could not open it.
std::vector<unsigned char> wavFromSamples(const int16_t* samples, size_t count) {
  MemoryFile file;
  SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* wav = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (!wav) return {};
  sf_write_short(wav, samples, static_cast<sf_count_t>(count));
  // Closing completes the header through the virtual I/O calls, so the bytes may be moved out only
  // after it.
  sf_close(wav);
  return std::move(file.bytes);
}

VsdkLite::VsdkLite(const VsdkConfig& config) : config_(config), callbacks_(config.callbacks) {
  detector_.thresholdMs = config.local_command_timeout_milliseconds;
  // The engine is given the addresses of these entries as handler data, so this object must stay
  // where it is while sessions are attached.
  for (int i = 0; i < 3; ++i) handlerData_[i] = {this, i};
}

VsdkLite::~VsdkLite() {
  // Releases what a run did not, and logs through the client for each session still attached, so
  // the client must outlive this object. The detector is released separately because it is kept
  // from run to run.
  releaseSessions();
  if (detector_.session) wweRelease(detector_.session);
}

void VsdkLite::log(int level, const char* format, ...) {
  if (!callbacks_) return;
  // Longer text is cut to 1023 characters. The client gets it on whichever thread is logging.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  callbacks_->OnLog(level, text);
}

// Hands the result back unchanged so that an API method can log and return in one statement.
int VsdkLite::logResult(const char* name, int result) {
  log(kInfo, "%s [%d]", name, result);
  return result;
}

void VsdkLite::changeState(int to) {
  // The exchange yields the very state that was replaced, so the log stays right even if another
  // thread reads or changes it at the same time.
  const int from = state_.exchange(to);
  log(kDebug, "changed state %s -> %s ", stateName(from), stateName(to));
}

// ---- engine attachment and run (voice thread) ----

void VsdkLite::attachWakewordSession(int index, WweSession session) {
  // Sessions 0 to 2 each report phrases with their own index, but only session 0 reports sample
  // counts. It is the one that runs and whose position times the voice session. A null session
  // empties the slot.
  if (index < 0 || index > 2) return;
  if (sessions_[index]) wweRelease(sessions_[index]);
  sessions_[index] = session ? static_cast<WweSession>(wweRetain(session)) : nullptr;
  // Lets Stop see whether there is anything to stop without looking at the session pointers.
  if (index == 0) hasMaster_ = session != nullptr;
  if (!session) return;
  wweSetHandler(session, "^result", wweCallback(onResult, nullptr, &handlerData_[index]));
  if (index == 0) wweSetHandler(session, "^sample-count", wweCallback(onSampleCount, nullptr, this));
}

void VsdkLite::attachLocalCommandDetector(WweSession session, int createRc, const std::string& createError) {
  if (detector_.session) wweRelease(detector_.session);
  // Set even when the session is null: a detector was wanted but could not be created, and
  // resetDetector then logs the kept error instead of staying quiet.
  hasDetector_ = true;
  detector_.session = session ? static_cast<WweSession>(wweRetain(session)) : nullptr;
  detector_.createRc = createRc;
  detector_.createError = createError;
  if (!session) return;
  wweSetHandler(session, "^result", wweCallback(onCommandResult, nullptr, this));
  wweSetHandler(session, "^silence", wweCallback(onSilence, nullptr, this));
}

// Blocks until a handler ends the run, then returns the engine's code, or 1 at once when session 0
// is missing. The wake-word sessions are released at the end, so they must be attached again
// before the next run.
int VsdkLite::runEngine() {
  if (!sessions_[0]) return 1;
  // The run's first sample counts must reach the sleeping branch, whatever the previous run left
  // here.
  voiceHandlerActive_ = false;
  // The engine counts samples from the start of its run, the history from its own beginning. This
  // offset joins the two and must be taken before the engine starts.
  runStart_ = history_.written();
  changeState(kVsdkStateSleeping);
  const int rc = wweRun(sessions_[0]);
  stopRequested_ = false;  // a stop applies to the run it was asked of
  changeState(kVsdkStateIdle);
  releaseSessions();
  return rc;
}

void VsdkLite::setProvider(std::unique_ptr<afe::BasicProviderData> provider) {
  // The old provider is destroyed only after the new one is in place.
  std::unique_ptr<afe::BasicProviderData> previous = std::move(provider_);
  provider_ = std::move(provider);
  previous.reset();
}

void VsdkLite::recordInput(const int16_t* samples, size_t n) {
  const uint32_t capacity = history_.capacity();
  // Of a block larger than the whole history only the newest part is kept: with room for 32768, a
  // block of 40000 loses its first 7232 samples.
  if (n > capacity) {
    samples += n - capacity;
    n = capacity;
  }
  const auto count = static_cast<uint32_t>(n);
  // Makes exactly the room needed so the write takes the whole block: with 100 places free and 240
  // samples to come, the oldest 140 go.
  if (history_.available() < count) history_.dropOldest(count - history_.available());
  history_.write(samples, count);
}

void VsdkLite::releaseSessions() {
  // Cleared before the sessions go, so a Stop arriving meanwhile does not leave a request behind
  // for the next run.
  hasMaster_ = false;
  for (int i = 0; i < 3; ++i) {
    if (!sessions_[i]) continue;
    log(kDebug, "releasing Engine session %d", i);
    wweRelease(sessions_[i]);
    // The null entry keeps the destructor from releasing the session a second time.
    sessions_[i] = nullptr;
  }
}

// ---- API ----

VsdkKindSettings VsdkLite::kindSettings(int kind) {
  // Returns a copy, so a caller works with one consistent set even when an API call changes the
  // settings a moment later.
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_[kind];
}

int VsdkLite::Stop() {
  log(kInfo, "%s ()", "Stop");
  // Only raises a flag; the run ends at the next sample count, after this has returned. Without a
  // master the flag is not raised, since it would end the next run as soon as it started.
  if (hasMaster_) stopRequested_ = true;
  return logResult("Stop", 0);
}

int VsdkLite::EnableWakeword(VsdkReasonStart kind, bool enable) {
  log(kInfo, "%s (%d, %d)", "EnableWakeword", enable ? 1 : 0, 1);
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    auto& s = settings_[kind];
    s.wakewordEnabled = enable;
    // Set when disabling too, which has no effect then, because onEngineWakeword checks
    // wakewordEnabled first.
    s.startSession = true;
  }
  return logResult("EnableWakeword", 0);
}

int VsdkLite::SendWakeword(VsdkReasonStart kind, bool include) {
  log(kInfo, "%s (%d, %d)", "SendWakeword", static_cast<int>(kind), include ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    auto& s = settings_[kind];
    s.includeWakeword = include;
    // 8000 samples are half a second before the phrase. It also moves the head of the WAV when
    // ProvideWakeword is on, even if include is false.
    s.preRoll = 8000;
  }
  return logResult("SendWakeword", 0);
}

int VsdkLite::ProvideWakeword(bool provide) {
  log(kInfo, "%s (%d)", "ProvideWakeword", provide ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    for (int kind : kSessionKinds) settings_[kind].provideWakeword = provide;
  }
  log(kInfo, "%s [%d, %d, %d, %d, %d]", "ProvideWakeword", 0, 0, 0, 0, 0);
  return 0;
}

int VsdkLite::EnableLocalCommandDetection(VsdkReasonStart kind) {
  log(kInfo, "%s", "EnableLocalCommandDetection");
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // Takes effect with the next session: startSession copies it into detectorActive_, and a
    // running session keeps its own value.
    settings_[kind].localCommands = true;
  }
  return logResult("EnableLocalCommandDetection", 0);
}

int VsdkLite::SetVoiceEncoding(int encoding, int bitrate, int flushMs) {
  log(kInfo, "%s (%d, %d)", "SetVoiceEncoding", encoding, bitrate);
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    for (int kind : kSessionKinds) {
      auto& s = settings_[kind];
      s.encoding = encoding;
      // Encoding 0 has a fixed rate, 16000 samples of 16 bits a second, so the caller's bitrate is
      // ignored for it.
      s.bitrate = encoding != 0 ? bitrate : 256000;
      s.flushIntervalMs = flushMs;
    }
  }
  log(kInfo, "%s [%d, %d, %d, %d, %d]", "SetVoiceEncoding", 0, 0, 0, 0, 0);
  return 0;
}

int VsdkLite::SetHPFFrequency(int frequency) {
  log(kInfo, "%s (%d)", "SetHPFFrequency", frequency);
  // Without support the call returns 1 and the frequency is not stored.
  if (!frontEnd_.hpfSupported) return logResult("SetHPFFrequency", 1);
  frontEnd_.hpfFrequency = frequency;
  return logResult("SetHPFFrequency", 0);
}

int VsdkLite::NotifyTTSActive(bool active) {
  log(kInfo, "%s ()", "NotifyTTSActive");
  // While set, onEngineWakeword drops enabled phrases, the notify-only ones included. Push-to-talk
  // does not look at it.
  ttsActive_ = active;
  return logResult("NotifyTTSActive", 0);
}

int VsdkLite::PushToCancel() {
  log(kInfo, "%s ()", "PushToCancel");
  // Returns 3 unless a session is listening. Otherwise the session ends with USER_CANCEL at the
  // next sample count, not within this call.
  if (state_ != kVsdkStateListening) return logResult("PushToCancel", 3);
  cancelRequested_ = true;
  return logResult("PushToCancel", 0);
}

int VsdkLite::PushToTalk(VsdkReasonStart kind) {
  log(kInfo, "%s ()", "PushToTalk");
  if (state_ != kVsdkStateSleeping || muted_) return logResult("PushToTalk", 3);
  // The kind is stored before the flag because the voice thread reads them in the opposite order;
  // swapped, it could start with the previous kind.
  pushToTalkKind_ = kind;
  pushToTalkRequested_ = true;
  return logResult("PushToTalk", 0);
}

int VsdkLite::SetMuted(bool muted) {
  log(kInfo, "%s (%d)", "SetMuted", muted ? 1 : 0);
  muted_ = muted;
  // Muting ends a running session as a user cancel. The engine itself runs on, and
  // onEngineWakeword drops its phrases until the mute is lifted.
  if (muted && state_ == kVsdkStateListening) cancelRequested_ = true;
  return logResult("SetMuted", 0);
}

int VsdkLite::ExtendTimeout() {
  log(kInfo, "%s ()", "ExtendTimeout");
  if (state_ != kVsdkStateListening) return logResult("ExtendTimeout", 3);
  // Counted rather than flagged, so that two calls between sample counts are handled as two
  // requests, one at each count.
  pendingExtensions_.fetch_add(1);
  return logResult("ExtendTimeout", 0);
}

int VsdkLite::SetNetworkStatus(int status) {
  log(kInfo, "%s (%d)", "SetNetworkStatus", status);
  networkStatus_ = status != 0;
  return logResult("SetNetworkStatus", 0);
}

WakewordConfig VsdkLite::wakewordConfig() {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return config_.wakeword_config;
}

int VsdkLite::UpdateWakewords(const WakewordConfig& config) {
  log(kInfo, "%s", "UpdateWakewords");
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // Replaces the stored configuration only; the sessions already attached are not touched here.
    config_.wakeword_config = config;
  }
  return logResult("UpdateWakewords", 0);
}

// ---- engine handlers (voice thread) ----

WweRC VsdkLite::onResult(WweSession session, const char*, void* data) {
  // The data is the entry registered for this session's slot, which tells which of the three heard
  // the phrase.
  auto* d = static_cast<HandlerData*>(data);
  return static_cast<WweRC>(d->context->onEngineWakeword(session, d->index));
}

WweRC VsdkLite::onSampleCount(WweSession, const char*, void* data) {
  auto* self = static_cast<VsdkLite*>(data);
  // startSession and endSession flip the flag, so a session's first audio is streamed at the
  // sample count after its start.
  return static_cast<WweRC>(self->voiceHandlerActive_ ? self->onVoiceSampleCount() : self->onWakewordSampleCount());
}

WweRC VsdkLite::onCommandResult(WweSession session, const char*, void* data) {
  return static_cast<WweRC>(static_cast<VsdkLite*>(data)->onCommandEvent(session));
}

WweRC VsdkLite::onSilence(WweSession, const char*, void* data) {
  return static_cast<WweRC>(static_cast<VsdkLite*>(data)->onSilenceEvent());
}

// Takes a phrase from the engine, checks whether it may open a session, cuts the matching audio
// out of the history, asks the client and starts streaming. Nearly every path returns 0, because a
// phrase that is turned down must not stop the engine.
int VsdkLite::onEngineWakeword(WweSession session, int index) {
  static const char kName[] = "OnEngineWakeword";
  const char* phrase = nullptr;
  if (wweGetString(session, "text", &phrase) != WWE_RC_OK || phrase == nullptr) {
    log(kError, "%s No phrase. WTF?", kName);
    return wweRC(session);
  }
  const std::string text = phrase;  // the session owns the original
  log(kInfo, "%s Phrase: %s, ww:%d, session:%p, muted:%d", kName, text.c_str(), index,
      static_cast<void*>(session), muted_ ? 1 : 0);
  if (muted_) return 0;

  double confidence = 0, t = 0, b = 0, e = 0;
  // The confidence is only logged, so a missing value is cleared from the session and the phrase
  // goes on.
  if (wweGetDouble(session, "confidence-score", &confidence) != WWE_RC_OK) wweClearRC(session);
  wweGetDouble(session, "sample-count", &t);
  wweGetDouble(session, "begin-sample", &b);
  // Without the end position the audio after the phrase cannot be located, so the phrase is
  // dropped.
  if (const WweRC rc = wweGetDouble(session, "end-sample", &e); rc != WWE_RC_OK) {
    log(kWarning, "%s %s (%d)", kName, wweErrorDetail(session), static_cast<int>(rc));
    wweClearRC(session);
    return 0;
  }
  log(kDebug, "%s cur %6.0f beg %6.0f end %6.0f (%3.2f confidence) %s", kName, t, b, e, confidence, text.c_str());

  const VsdkReasonStart kind = kindOfPhrase(text.c_str());
  const VsdkKindSettings settings = kindSettings(kind);
  if (!settings.wakewordEnabled) {
    log(kInfo, "%s Wakeword not enabled", "OnWakeword");
    return 0;
  }
  if (ttsActive_) {
    log(kInfo, "%s Wakeword ignored as TTS is speaking", "OnWakeword");
    return 0;
  }
  if (!settings.startSession) {
    log(kInfo, "%s Wakeword only notifies, no audio", "OnWakeword");
    // Comes before the state check, so a notify-only phrase is reported even during a session. The
    // client's answer has no effect here.
    if (callbacks_) callbacks_->OnWakeWord(text.c_str(), kind, false, 0, nullptr);
    return 0;
  }
  if (state_ != kVsdkStateSleeping) {
    log(kInfo, "%s State is not sleeping but %s", "OnWakeword", stateName(state_));
    return 0;
  }
  if (settings.preRoll != 0) {
    // Held at the start of the run: a phrase beginning at 20000 moves back to 12000, one at 5000
    // to 0.
    b = std::max(0.0, b - settings.preRoll);
    log(kInfo, "begin pos adjusted back by %d to %6.0f", settings.preRoll, b);
  }

  // Tail geometry in the history's positions: the run's sample positions b, e and t counted on
  // from what the history held when the run began. The tail (L samples, from b or from e) ends at
  // the newest sample recorded rather than at t: the engine counts what its first element has
  // taken, which lags what the input has read (and recorded) by up to a block, so the stream goes
  // on from exactly there. The last N of the tail are fed, W of them wake word. A begin after
  // the end gives empty lengths, never huge ones.
  auto length = [](double from, double to) { return to > from ? static_cast<size_t>(to - from) : size_t{0}; };
  auto historyPosition = [this](double position) {
    return runStart_ + static_cast<uint64_t>(std::max(0.0, position));
  };
  const uint64_t newest = history_.written(), oldest = newest - history_.used();
  // With b 12000, e 30000, the newest sample at 31000 and the run starting at 0: including the
  // wake word gives a tail of 19000 samples, all fed, 18000 of them wake word. Only providing it
  // keeps the same tail for the WAV but feeds the last 1000. With neither, the tail is just those
  // 1000.
  uint64_t tailFrom = historyPosition(settings.includeWakeword || settings.provideWakeword ? b : e);
  uint64_t fedFrom = std::max(tailFrom, historyPosition(settings.includeWakeword ? b : e));
  size_t wakewordSamples = settings.includeWakeword ? length(b, e) : 0;
  // The history holds the newest 32768 samples: an older head is clipped, and the wake-word
  // part shrinks by what was lost.
  if (tailFrom < oldest) {
    // With 50000 samples written the oldest held is 17232. A tail from 15000 has then lost 2768,
    // and a wake-word part of 18000 shrinks to 15232. Left uncorrected, the detector would skip
    // that many samples of the command itself.
    const auto lost = static_cast<size_t>(oldest - tailFrom);
    log(kWarning, "%s tail of %zu samples clipped to the %u the history holds", "OnWakeword",
        static_cast<size_t>(newest - tailFrom), history_.used());
    tailFrom = oldest;
    fedFrom = std::max(fedFrom, oldest);
    wakewordSamples = wakewordSamples > lost ? wakewordSamples - lost : 0;
  }
  std::vector<int16_t> tail(newest > tailFrom ? static_cast<size_t>(newest - tailFrom) : 0);
  // Fewer samples than asked for may come back, and the tail is cut to what was really copied.
  const size_t tailLength = history_.peekAt(tailFrom, tail.data(), static_cast<uint32_t>(tail.size()));
  tail.resize(tailLength);
  // Counted back from the tail's end, so audio kept only for the WAV stays out of the stream.
  const size_t fed = std::min(tailLength, newest > fedFrom ? static_cast<size_t>(newest - fedFrom) : size_t{0});
  log(kDebug, "%s tail length %zu = %d ms include %d provide %d", "OnWakeword", tailLength,
      samplesToMs(static_cast<long>(tailLength)), settings.includeWakeword ? 1 : 0, settings.provideWakeword ? 1 : 0);

  bool seamless;
  if (frontEnd_.vadSupported) {
    seamless = frontEnd_.seamless;
  } else {
    log(kWarning, "VAD not supported. Trying seamless helper instead.");
    // Starts at the phrase's end, or at the tail's head if the clipping went past it, so the
    // helper does not judge the wake word itself.
    const uint64_t afterFrom = std::max(historyPosition(e), tailFrom);
    const size_t after = afterFrom < newest ? static_cast<size_t>(newest - afterFrom) : 0;
    seamless = estimateSeamless(tail.data() + (tail.size() - std::min(after, tail.size())), after);
  }
  if (frontEnd_.directionValid) log(kDebug, "direction_of_arrival: %d", frontEnd_.directionOfArrival.load());
  if (frontEnd_.windValid)
    log(kDebug, "wind detection: level %d stat %3.1f", frontEnd_.windLevel.load(),
        static_cast<double>(frontEnd_.windStatistic.load()));

  std::vector<unsigned char>* wav = nullptr;
  // Made from the whole tail, so the WAV also holds any pre-roll and what was said after the
  // phrase. It is null when not asked for.
  if (settings.provideWakeword) wav = new std::vector<unsigned char>(wavFromSamples(tail.data(), tail.size()));
  const int refused = callbacks_ ? callbacks_->OnWakeWord(text.c_str(), kind, seamless,
                                                          static_cast<unsigned>(wakewordSamples), wav)
                                 : 0;
  // Reported even when the client has just refused the session.
  if (frontEnd_.ambientNoiseValid && callbacks_)
    callbacks_->OnAmbientNoiseLevels(frontEnd_.ambientA, frontEnd_.ambientC);
  if (refused != 0) {
    log(kWarning, "%s Voice session aborted by wakeword", "OnWakeword");
    return 0;
  }

  // Must come before the tail is fed: the detector has to know how many leading samples are wake
  // word, and a command left from the last session must be gone.
  resetDetector(static_cast<unsigned>(wakewordSamples));
  // On failure the state is still sleeping, so the next phrase can try again.
  if (const int c = startSession(kind, index); c != 0) {
    log(kWarning, "%s Ignoring wakeword event (err=%d)", "OnWakeword", c);
    return 0;
  }
  // Live audio goes on after the tail (or from the fed part's head, when it is not recorded yet).
  streamed_ = std::max(fedFrom, newest);
  // Milliseconds become samples: 100 ms are 1600. If the tail feeds 1000 of them, the remaining
  // 600 are skipped in the live audio by feedRecorded.
  const size_t skip = config_.ignore_audio_after_wakeword_end_milliseconds * kSampleRate / 1000;
  if (fed < skip) samplesToSkip_ = static_cast<unsigned>(skip - fed);
  if (const int r = feed(tail.data() + (tailLength - fed), fed, skip); r != 0) {
    log(kError, "%s Failed to consume wakeword tail (reason_end=%d)", "OnWakeword", r);
    endSession(r);
  }
  return 0;
}

// Runs while no session is open. A stop wins over a waiting push-to-talk, and the exchange makes
// each request count once.
int VsdkLite::onWakewordSampleCount() {
  if (stopRequested_.exchange(false)) return 1;
  if (pushToTalkRequested_.exchange(false)) {
    // A button press has no wake word in its audio, so the detector listens from the first sample.
    resetDetector(0);
    startSession(static_cast<VsdkReasonStart>(pushToTalkKind_.load()), kPushToTalkIndex);
  }
  return 0;
}

// Opens a session, or returns non-zero with the state still sleeping: 3 when not sleeping, 1 when
// the encoder or the stream position fails, else the request's own code. The session fields are
// set before the handler switch and the state change, which make it live.
int VsdkLite::startSession(VsdkReasonStart kind, int index) {
  if (state_ != kVsdkStateSleeping) return 3;
  const VsdkKindSettings settings = kindSettings(kind);
  if (settings.encoding != 0) {
    if (const int step = encoder_.begin(settings.encoding, settings.bitrate, settings.flushIntervalMs); step != 0) {
      log(kError, "Ogg Opus encoder Reset failed (%d)", step);
      return 1;
    }
  } else {
    encoder_.begin(0, settings.bitrate, settings.flushIntervalMs);
  }
  if (config_.request) {
    if (const int r = config_.request->Start(kind, settings.encoding, callbacks_); r != 0) return r;
  }
  double position = 0;
  // The session's time is measured from this position in the audio, not from a clock.
  if (const WweRC rc = wweGetDouble(sessions_[0], "audio-stream-last", &position); rc != WWE_RC_OK) {
    log(kError, "Could not get stream position: %d - %s", static_cast<int>(rc), wweErrorDetail(sessions_[0]));
    wweClearRC(sessions_[0]);
    return 1;
  }
  info_ = VsdkSessionInfo{};
  info_.reasonStart = kind;
  info_.bitrate = settings.bitrate;
  // A cancel that came too late for the previous session must not end this one.
  cancelRequested_ = false;
  detectorActive_ = settings.localCommands;
  sessionStart_ = position;
  lastPosition_ = position;
  startIndex_ = index;
  // Push-to-talk streams from what is recorded from now on. After a wake word the caller replaces
  // this with the end of the tail.
  streamed_ = history_.written();
  samplesToSkip_ = 0;
  // The shorter limit applies first: with 20000 ms in all and 8000 ms for the first response, the
  // deadline is 8000 until it is extended.
  deadlineMs_ = static_cast<int>(std::min(config_.timeout_milliseconds, config_.first_response_timeout_milliseconds));
  pendingExtensions_ = 0;
  voiceHandlerActive_ = true;
  changeState(kVsdkStateListening);
  return 0;
}

// Runs at each sample count of an open session. Stop, cancel and deadline are checked before the
// audio, so a session that is over sends nothing more.
int VsdkLite::onVoiceSampleCount() {
  if (stopRequested_.exchange(false)) return 1;
  if (cancelRequested_) {
    endSession(static_cast<int>(VsdkReasonEnd::USER_CANCEL));
    return 0;
  }
  const double previous = lastPosition_;
  if (wweGetDouble(sessions_[0], "audio-stream-last", &lastPosition_) != WWE_RC_OK) {
    wweClearRC(sessions_[0]);
    // The failed read may have changed the field, so the last good position is put back.
    lastPosition_ = previous;
    endSession(static_cast<int>(VsdkReasonEnd::INTERNAL_ERROR));
    return 0;
  }
  // Audio time since the start: 48000 samples are 3000 ms.
  const int elapsed = static_cast<int>(lastPosition_ - sessionStart_) * 1000 / kSampleRate;

  if (pendingExtensions_.load() > 0) {
    // Counts from now, not from the old deadline: at 3000 ms with a response time of 8000 the
    // deadline becomes 11000. At 15000 ms it would be 23000, over a total of 20000, so the
    // deadline stays as it was, yet the request is still used up.
    const long candidate = static_cast<long>(elapsed) + config_.first_response_timeout_milliseconds;
    if (candidate <= static_cast<long>(config_.timeout_milliseconds)) {
      deadlineMs_ = static_cast<int>(candidate);
      log(kInfo, "Extending timeout to %d", deadlineMs_);
    }
    pendingExtensions_.fetch_sub(1);
  }
  if (deadlineMs_ < elapsed) {
    endSession(static_cast<int>(VsdkReasonEnd::CLIENT_TIMEOUT));
    return 0;
  }
  if (const int r = feedRecorded(); r != 0) endSession(r);
  if (frontEnd_.envelopeValid && callbacks_) callbacks_->OnMicrophoneLevel(frontEnd_.microphoneLevel);
  return 0;
}

int VsdkLite::endSession(int reason) {
  // Lets a session be ended only once; a second call returns 3 and reports nothing.
  if (state_ != kVsdkStateListening) return 3;
  voiceHandlerActive_ = false;
  info_.reasonEnd = static_cast<VsdkReasonEnd>(reason);
  // Cancel completes the info, so it has to run before OnAnalytics hands it to the client.
  if (config_.request) config_.request->Cancel(info_, callbacks_);
  if (callbacks_) callbacks_->OnAnalytics(info_);
  changeState(kVsdkStateSleeping);
  return 0;
}

// ---- feeding ----

int VsdkLite::feedRecorded() {
  // Streams what was recorded since the last feed. If the recording has overtaken the reader, it
  // moves up to the oldest sample held: with 100000 written and 32768 held that is 67232, so a
  // reader at 60000 loses 7232. The newest position is read once and fixes where the loop ends.
  const uint64_t newest = history_.written(), oldest = newest - history_.used();
  if (streamed_ < oldest) {
    log(kWarning, "%s %llu samples lost: the history holds %u", "ConsumeAudio",
        static_cast<unsigned long long>(oldest - streamed_), history_.used());
    streamed_ = oldest;
  }
  // One feed even without new samples: bare Opus sends a packet per feed from what waits.
  int r = 0;
  do {
    // The staging buffer bounds each step, so a longer backlog is fed in several pieces.
    const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(newest > streamed_ ? newest - streamed_ : 0,
                                                                 kStagingSamples));
    const uint32_t got = history_.peekAt(streamed_, staging_, wanted);
    streamed_ += got;
    // A skip longer than one piece is spread over the following ones: 600 samples over pieces of
    // 240 go as 240, 240 and 120.
    const unsigned skip = std::min<unsigned>(got, samplesToSkip_);
    r = feed(staging_, got, skip);
    samplesToSkip_ -= skip;
  } while (r == 0 && streamed_ < newest);
  return r;
}

int VsdkLite::feed(const int16_t* samples, size_t n, size_t skip) {
  // The detector comes first and gets the skipped samples too. A recognised command returns here,
  // before this piece is encoded or sent.
  if (const int r = localCommandStage(samples, n); r != 0) return r;
  return encoder_.feed(samples, n, skip, [this](const unsigned char* bytes, size_t length) {
    // Without a request the encoded bytes are dropped and the session goes on.
    return config_.request ? config_.request->ConsumeAudio(bytes, length, callbacks_) : 0;
  });
}

int VsdkLite::localCommandStage(const int16_t* samples, size_t n) {
  if (!hasDetector_ || !detector_.session || !detectorActive_ || n == 0) return 0;
  size_t m = 0;
  // The wake word at the head of the stream must not be taken for a command. With 18000 samples
  // left and a piece of 19000, the detector hears only the last 1000; a piece that is all wake
  // word is passed over.
  if (detector_.wakewordSamplesLeft > 0) {
    m = std::min<size_t>(detector_.wakewordSamplesLeft, n);
    log(kDebug, "ConsumeAudio wakeword_samples %d num_samples %d skip %d", detector_.wakewordSamplesLeft,
        static_cast<int>(n), static_cast<int>(m));
    detector_.wakewordSamplesLeft -= static_cast<unsigned>(m);
    if (m == n) return 0;
  }
  WweSession s = detector_.session;
  wweSetStream(s, "->audio-pcm",
               wweStreamFromMemory(const_cast<int16_t*>(samples + m), (n - m) * sizeof(int16_t), 0));
  // Running out of samples is how each piece normally ends. The code is cleared so that it is not
  // taken for a failure below and the next piece can run.
  if (wweRun(s) == kEndOfStreamReached) wweClearRC(s);
  const int c = wweRC(s);
  if (c == kStoppedByCallback) {
    log(kInfo, "ConsumeAudio detected stopped stream, returning command %d", detector_.command);
    if (detector_.command == LC_ERROR) {
      detectorActive_ = false;
    } else if (detector_.command != LC_NONE) {
      // Becomes the intent in the analytics, while the return value ends the session as a local
      // command.
      info_.intent = localCommandName(detector_.command);
      return static_cast<int>(VsdkReasonEnd::LOCAL_COMMAND);
    }
  } else if (c != 0 && c != 1) {
    // A failing detector only costs the local commands: it is off until the next session, and the
    // audio still goes to the phone.
    log(kWarning, "Local command detector failed - %s (%d)", wweErrorDetail(s), c);
    detectorActive_ = false;
  }
  return 0;
}

void VsdkLite::resetDetector(unsigned wakewordSamples) {
  // Quiet when no detector was ever attached; one that was attached without a session has its
  // creation error logged at each session start.
  if (!hasDetector_) return;
  if (!detector_.session) {
    log(kWarning, "Local detector was not created correctly - %s (%d)", detector_.createError.c_str(),
        detector_.createRc);
    return;
  }
  detector_.wakewordSamplesLeft = wakewordSamples;
  detector_.command = LC_NONE;
  if (const WweRC rc = wweReset(detector_.session); rc != WWE_RC_OK)
    log(kWarning, "Could not reset local command detector - %s (%d)", wweErrorDetail(detector_.session),
        static_cast<int>(rc));
}

// Only remembers the command. It is acted on in onSilenceEvent, so a word followed directly by
// more speech does not end the session at once.
int VsdkLite::onCommandEvent(WweSession session) {
  const char* phrase = nullptr;
  if (wweGetString(session, "text", &phrase) != WWE_RC_OK || phrase == nullptr) {
    log(kWarning, "%s No phrase. Ignoring.", "OnCommandEvent");
    wweClearRC(session);
    return 0;
  }
  const std::string text = phrase;
  double beginMs = 0;
  // Stays 0 when the engine has no value, and such a command counts as in time.
  wweGetDouble(session, "begin-ms", &beginMs);
  // With a threshold of 2000 ms a command beginning at 2500 is ignored, one at exactly 2000 still
  // counts.
  if (detector_.thresholdMs < beginMs) {
    log(kWarning, "Ignoring local command \"%s\" because it came %dms after wakeword. Threshold is %dms.",
        text.c_str(), static_cast<int>(beginMs), detector_.thresholdMs);
    return 0;
  }
  log(kInfo, "OnCommandEvent Local command \"%s\"", text.c_str());
  if (strcasecmp(text.c_str(), "Play") == 0) {
    log(kWarning,
        "Ignoring \"%s\" command because we don't know how to handle it. Stopping local command detector anyway.",
        text.c_str());
    // localCommandStage does not treat 1 as a failure, so no detector warning follows.
    return 1;
  }
  // An unknown word leaves an earlier command standing, while a known one replaces it.
  if (const int command = commandOfPhrase(text.c_str()); command != LC_NONE) detector_.command = command;
  return 0;
}

// The client decides here: 0 from OnLocalCommand accepts, and the returned code makes
// localCommandStage end the session. On any other answer, or without a client, the command is
// forgotten and the session goes on.
int VsdkLite::onSilenceEvent() {
  if (detector_.command != LC_NONE && callbacks_ &&
      callbacks_->OnLocalCommand(static_cast<VsdkLocalCommand>(detector_.command)) == 0) {
    log(kInfo, "OnSilenceEvent, detected command = %d", detector_.command);
    return kStoppedByCallback;
  }
  log(kInfo, "OnSilenceEvent, ignored detected command = %d", detector_.command);
  detector_.command = LC_NONE;
  return 0;
}

}  // namespace velmora::vsdk
