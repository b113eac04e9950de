// The front end on the DSP runtime: 4 captured channels widened to the layout's inputs, one pump
// per 768-frame block, output channels 0-2 of every third frame to the engine, the layout's
// detectors read into the context and reported, and a tuning listener on the runtime.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/DspRuntimeUtilities.h"
#include "vsdk-curl/src/audio/TuningListener.h"

namespace velmora::vsdk::afe::vod {

namespace {

// Feeds captured audio through a DSP runtime loaded from a model file. setupVodAfe builds the
// chain in order: load and verify the layout, start the tuning listener, read the pin sizes,
// create ProviderData, write the initial settings, start the threads. After that processBlock
// applies pending settings, reads the detectors, pumps one block and writes the reduced output,
// while afterBlocks sends rate-limited reports. The context's FrontEndStatus links both sides: the
// filter frequency comes in through it, detector values and the level go out. The runtime is
// shared with the listener and calls back into ProviderData, so the teardown order matters.
constexpr uint32_t kRingSamples = 131072;
constexpr snd_pcm_uframes_t kReadFrames = 768;
constexpr unsigned kEngineChannels = 3;
constexpr int32_t kDetectorReportSeconds = 5;
constexpr int32_t kAmbientReportSeconds = 30;
constexpr uint32_t kAmbientHistory = 5;
constexpr uint32_t kMicWords = 4;

// Packs an object number and a member number into one word, the member in the low 12 bits. For
// example, (30032, 9) gives 0x7550009. A member of 4096 or more would spill into the object
// number.
constexpr uint32_t address(uint32_t object, uint32_t member) { return (object << 12) | member; }
// The runtime exchanges plain 32-bit words, so each address has an implied type. Thresholds, wind,
// filter frequency and ambient levels hold float bits and go through floatWord or wordFloat;
// enables, voice activity and microphone words are integers.
constexpr uint32_t kVadThresholdA = address(30032, 9);
constexpr uint32_t kVadThresholdB = address(30034, 9);
constexpr uint32_t kAmbientEnableA = address(30009, 8);
constexpr uint32_t kAmbientEnableC = address(30010, 8);
constexpr uint32_t kAmbientEnableB = address(30013, 8);
constexpr uint32_t kAmbientEnableD = address(30014, 8);
constexpr uint32_t kVoiceActivity = address(30031, 8);
constexpr uint32_t kWind = address(30003, 9);
constexpr uint32_t kMicsInUse = address(30008, 8);
constexpr uint32_t kHpfEnable = address(30017, 8);
constexpr uint32_t kHpfFrequency = address(30016, 10);
constexpr uint32_t kAmbientA = address(30009, 9);
constexpr uint32_t kAmbientC = address(30010, 9);

// Copies the bits rather than converting the number: 100.0f becomes 0x42C80000, not 100. memcpy
// does this without breaking the aliasing rules a pointer cast would.
uint32_t floatWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  return word;
}
float wordFloat(uint32_t word) {
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

// Each band includes its lower bound and excludes its upper one, so 0.5 gives 1 and 0.85 gives 2.
// A NaN fails every comparison and ends up as 4.
int windLevel(double v) {
  if (v < 0.2) return 0;
  if (v < 0.8) return 1;
  if (v < 0.87) return 2;
  if (v < 0.9) return 3;
  return 4;
}

// A new file of the user's voice data, readable by the daemon's user only.
int createPrivateFile(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

// The samples per frame follow the layout's input pin, not the number of captured channels,
// because the blocks handed to processBlock must already have the layout's width.
CaptureProfile captureProfile(unsigned inputChannels) {
  CaptureProfile profile;
  profile.blockFrames = kReadFrames;
  profile.threadName = "vsdk-pcm";
  profile.countsElapsed = true;
  profile.overflow = CaptureProfile::Overflow::REPORT_AND_EMPTY;
  profile.samplesPerFrame = inputChannels;
  return profile;
}

// Filled by PinProps in setupVodAfe, which then doubles the channel counts of complex pins.
// ProviderData expects the doubled counts, since it derives its buffer sizes from them.
struct PinLayout {
  uint32_t inBlock = 0, inChannels = 0, inComplex = 0, inId = 0;
  uint32_t outBlock = 0, outChannels = 0, outComplex = 0, outId = 0;
};

}  // namespace

// Owns the runtime, the tuning listener and the block buffers, and plugs into the base class
// through three hooks: onCaptured sees the raw frames, processBlock handles one layout-wide block,
// afterBlocks does the reporting. The last* members and change flags carry state from one call to
// the next, so that settings are written and reports sent only on a change.
class ProviderData : public ALSAProviderData {
 public:
  ProviderData(VsdkLite* context, std::unique_ptr<dsp::CDspLib> runtime, std::unique_ptr<TuningListener> listener,
               const PinLayout& pins)
      : ALSAProviderData(context, kRingSamples, captureProfile(pins.inChannels), pins.inBlock * pins.inChannels),
        runtime(std::move(runtime)),
        inputBlockSize(pins.inBlock * pins.inChannels),
        outputBlockSize(pins.outBlock * pins.outChannels),
        engineBlockSize(outputBlockSize / 3),
        inputChannels(pins.inChannels),
        outputChannels(pins.outChannels),
        outputBlock(outputBlockSize),
        engineBlock(engineBlockSize),
        tuningListener(std::move(listener)) {}

  // The threads have to stop here and not in the base destructor: by then the overrides they call
  // and the members those use would be gone.
  ~ProviderData() override {
    stopThreads();
    // The listener's thread calls into the runtime: it goes first.
    tuningListener.reset();
    // The runtime holds this object as its callback argument, so it is released while the other
    // members still exist.
    runtime.reset();
  }

  std::unique_ptr<dsp::CDspLib> runtime;
  // The block sizes count samples over all channels, not frames. With 768 frames and 4 output
  // channels, outputBlockSize is 3072 and engineBlockSize 1024. Members are initialised in
  // declaration order, so outputBlockSize must stay above engineBlockSize, and both above the
  // vectors sized from them.
  const uint32_t inputBlockSize;
  const uint32_t outputBlockSize;
  const uint32_t engineBlockSize;
  const uint32_t inputChannels;
  const uint32_t outputChannels;
  std::vector<int32_t> outputBlock;
  std::vector<int16_t> engineBlock;
  int32_t lastVoiceRequestState = 0;
  std::unique_ptr<TuningListener> tuningListener;
  // The properties onVuiAudioStart checks again at each start notification; the default is the set
  // setupVodAfe verified after loading.
  LayoutProperties expectedProperties = kVuiLayoutProperties;
  int32_t lastWindReport = 0;
  // No real level is -1, so the first successful reading counts as a change. lastMicFlags uses the
  // same start value.
  int lastWindLevel = -1;
  int32_t lastMicReport = 0;
  int lastMicFlags = -1;
  // A ring of pairs, A in column 0 and C in column 1, indexed by ambientCount modulo 5. It starts
  // as zeros, which are what gets published until it has filled.
  float ambientHistory[kAmbientHistory][2] = {};
  uint32_t ambientCount = 0;
  int32_t lastAmbientSample = 0;
  int32_t lastAmbientReport = 0;
  int32_t lastHpf = 0;
  bool windChanged = false;
  bool micsChanged = false;

 protected:
  void onCaptured(const int32_t* frames, snd_pcm_uframes_t n) override { recordRawAudio(frames, n); }
  void processBlock(const int32_t* input) override;
  void afterBlocks() override;

 private:
  void recordRawAudio(const int32_t* frames, snd_pcm_uframes_t n);
  void applyHighPass();
  void applyVoiceRequestState();
  void readDetectors();
  // Governs both the WAV file and the .vrstate file: the dump option alone is not enough without a
  // directory.
  bool recordingEnabled() const {
    return context->config().dump_raw_mic_audio && !context->config().record_request_dir.empty();
  }
};

// Follows the listening state on every captured chunk: the first chunk while listening opens a
// file, the first one after it closes the file and is not written. If opening fails, rawRecording
// stays null and the next chunk tries again.
void ProviderData::recordRawAudio(const int32_t* frames, snd_pcm_uframes_t n) {
  if (!recordingEnabled()) return;
  const bool listening = context->state() == kVsdkStateListening;
  if (listening && !rawRecording) {
    const std::string path = context->config().record_request_dir + "/" + utcTimestamp() + ".wav";
    const int fd = createPrivateFile(path);
    if (fd >= 0) {
      SF_INFO info{};
      info.samplerate = kCaptureRate;
      info.channels = ALSA_NUM_INPUT_CHANNELS;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
      // The final 1 passes the descriptor to libsndfile, so the later sf_close closes it too.
      rawRecording = sf_open_fd(fd, SFM_WRITE, &info, 1);
      if (!rawRecording) ::close(fd);
    }
  } else if (!listening && rawRecording) {
    sf_close(rawRecording);
    rawRecording = nullptr;
  }
  if (rawRecording) sf_writef_int(rawRecording, frames, static_cast<sf_count_t>(n));
}

// Runs before each pump and touches the runtime only when the requested frequency differs from the
// last one applied. A request of 120 enables the filter and writes 120.0f; 0 or less switches it
// off. As lastHpf starts at 0, an initial request of 0 writes nothing and the layout's own setting
// stands.
void ProviderData::applyHighPass() {
  const int32_t h = context->frontEnd().hpfFrequency.load();
  if (h == lastHpf) return;
  afeLog(context, kAfeDebug, "HPF = %d", h);
  if (h < 1) {
    runtime->SetValue(kHpfEnable, 0);
  } else {
    runtime->SetValue(kHpfEnable, 1);
    runtime->SetValue(kHpfFrequency, floatWord(static_cast<float>(h)));
  }
  lastHpf = h;
}

void ProviderData::applyVoiceRequestState() {
  const bool listening = context->state() == kVsdkStateListening;
  // Only the change between listening and not listening matters while a nonzero state is set; a
  // new session index during listening is not picked up. Raw microphone playback leaves the state
  // as it is.
  if (listening == (lastVoiceRequestState > 0) || context->config().playback_raw_mic_audio) return;
  const int w = context->voiceSessionIndex();
  // Session index 0 gives state 1 and index 1 gives state 2. Any other index, or not listening,
  // gives 0.
  const int32_t v = listening && (w == 0 || w == 1) ? w + 1 : 0;
  if (v == lastVoiceRequestState) return;
  afeLog(context, kAfeInfo, "Setting VRState = %d", v);
  // Stored before the write, so a failed write is logged once and not again for every block.
  lastVoiceRequestState = v;
  const uint32_t word = static_cast<uint32_t>(v);
  const int32_t result = runtime->SetValues(VOD_VRState, 1, &word, 0);
  if (result != 0) {
    afeLog(context, kAfeError, "Could not set VR state, error = %d", result);
    return;
  }
  if (!recordingEnabled()) return;
  const int fd = createPrivateFile(context->config().record_request_dir + "/" + utcTimestamp() + ".vrstate");
  if (fd < 0) return;
  const std::string text = std::to_string(v);
  if (::write(fd, text.data(), text.size()) < 0) afeLog(context, kAfeWarning, "Could not write the VR state file");
  ::close(fd);
}

// A value is published only if its fetch succeeds; otherwise the previous one stays. The change
// flags compare with the last reported value, not the last read one, so a level that returns to
// the reported one before the interval is over clears its flag and causes no report.
void ProviderData::readDetectors() {
  FrontEndStatus& status = context->frontEnd();
  uint32_t word = 0;
  if (runtime->FetchValues(kVoiceActivity, 1, &word, 0) == 0) status.seamless = word != 0;
  if (runtime->FetchValues(kWind, 1, &word, 0) == 0) {
    const float v = wordFloat(word);
    const int level = windLevel(v);
    status.windLevel = level;
    status.windStatistic = v;
    windChanged = level != lastWindLevel;
  }
  uint32_t mics[kMicWords] = {};
  if (runtime->FetchValues(kMicsInUse, kMicWords, mics, 0) == 0) {
    unsigned flags = 0;
    // One bit per microphone word: words {1, 0, 1, 1} give flags 13.
    for (uint32_t i = 0; i < kMicWords; ++i)
      if (mics[i] != 0) flags |= 1u << i;
    status.micFlags = flags;
    micsChanged = static_cast<int>(flags) != lastMicFlags;
  }
}

void ProviderData::processBlock(const int32_t* input) {
  // A tuning client can restart the layout while capture runs. A block that arrives while it is
  // stopped is dropped and produces no output.
  if (runtime->IsStarted() == 0) {
    afeLog(context, kAfeError, "DspLib not started!");
    return;
  }
  // Settings go in before the pump so that they already apply to this block.
  applyHighPass();
  applyVoiceRequestState();
  readDetectors();
  // The sizes passed are sample counts. On failure the block is given up before anything reaches
  // the output ring, and the microphone level keeps its last value.
  const int32_t pumped = runtime->PumpAudio(input, outputBlock.data(), inputBlockSize, outputBlockSize);
  if (pumped != 0) {
    afeLog(context, kAfeError, "PumpAudio failed, error = %d", pumped);
    return;
  }
  const uint32_t frames = outputBlockSize / outputChannels;
  uint32_t n = 0;
  // Keeps frames 0, 3, 6 and so on, without any filtering here. With 4 output channels, frame 3
  // channel 2 is read from index 14 and lands in engineBlock[5]. The shift keeps the upper 16
  // bits: 0x12345678 becomes 0x1234.
  for (uint32_t f = 0; f < frames; f += 3)
    for (unsigned c = 0; c < kEngineChannels; ++c)
      engineBlock[n++] = static_cast<int16_t>(outputBlock[f * outputChannels + c] >> 16);
  // For 768 frames this is 3 * 256 = 768 samples, interleaved by three.
  n = kEngineChannels * (frames / 3);
  if (writeOutput(engineBlock.data(), n) < n) afeLog(context, kAfeError, "Processed out ringbuffer OVERFLOW");
  int peak = 0;
  // Widened to int first because the absolute value of -32768 does not fit 16 bits. That sample
  // gives 32768 / 32767, a level slightly above 1.
  for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(engineBlock[i])));
  context->frontEnd().microphoneLevel = n ? static_cast<float>(peak) / 32767.0f : 0.0f;
}

void ProviderData::afterBlocks() {
  FrontEndStatus& status = context->frontEnd();
  VsdkLiteCallbacks* callbacks = context->callbacks();
  const int32_t now = nowSeconds();
  // Times are whole seconds and the comparison is strict: after a report at 100 the next can come
  // at 106. The bookkeeping advances even without callbacks, so a change is used up either way.
  if (status.windValid && windChanged && now > lastWindReport + kDetectorReportSeconds) {
    if (callbacks) callbacks->OnWindDetectorLevel(status.windLevel, status.windStatistic);
    lastWindReport = now;
    lastWindLevel = status.windLevel;
    windChanged = false;
  }
  if (status.micSelectionValid && micsChanged && now > lastMicReport + kDetectorReportSeconds) {
    if (callbacks) callbacks->OnMicSelection(status.micFlags);
    lastMicReport = now;
    lastMicFlags = static_cast<int>(status.micFlags.load());
    micsChanged = false;
  }
  // Samples at most once per clock second, however many blocks pass.
  if (lastAmbientSample < now) {
    uint32_t a = 0, c = 0;
    runtime->FetchValues(kAmbientA, 1, &a, 0);
    runtime->FetchValues(kAmbientC, 1, &c, 0);
    float* slot = ambientHistory[ambientCount % kAmbientHistory];
    slot[0] = wordFloat(a);
    slot[1] = wordFloat(c);
    ++ambientCount;
    lastAmbientSample = now;
    // The oldest of the last five samples.
    const float* oldest = ambientHistory[ambientCount % kAmbientHistory];
    status.ambientA = oldest[0];
    status.ambientC = oldest[1];
  }
  // Held back while listening without moving lastAmbientReport, so a report that became due
  // meanwhile goes out on the first call after listening ends.
  if (status.ambientNoiseValid && now > lastAmbientReport + kAmbientReportSeconds &&
      context->state() != kVsdkStateListening) {
    if (callbacks) callbacks->OnAmbientNoiseLevels(status.ambientA, status.ambientC);
    lastAmbientReport = now;
  }
}

namespace {

// The line is passed as an argument to "%s", so a percent sign in it is not taken as a format.
void logInfoLine(void* user, const char* line) { afeLog(static_cast<VsdkLite*>(user), kAfeInfo, "%s", line); }

// Reads the whole file as 32-bit words in the machine's byte order and offers them to the
// encrypted loader first, then to the plain one. Only the plain loader's error code is logged. One
// to three trailing bytes are ignored: 10 bytes give 2 words.
bool loadDLB(VsdkLite* context, dsp::CDspLib& runtime, const std::string& path) {
  afeLog(context, kAfeInfo, "loadDLB: %s", path.c_str());
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    afeLog(context, kAfeError, "loadDLB: cannot open file %s", path.c_str());
    return false;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  // tellg gives -1 on failure. The upper bound keeps the word count within the uint32_t it is cast
  // to below.
  if (size < 0 || size / 4 > UINT32_MAX) {
    afeLog(context, kAfeError, "loadDLB: error read of %s", path.c_str());
    return false;
  }
  std::vector<uint32_t> words(static_cast<size_t>(size / 4));
  if (!file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4))) {
    afeLog(context, kAfeError, "loadDLB: error read of %s", path.c_str());
    return false;
  }
  uint32_t failingOffset = 0;
  const auto count = static_cast<uint32_t>(words.size());
  if (runtime.LoadEncryptedDLBArray(words.data(), count, &failingOffset) == 0) return true;
  const int32_t plain = runtime.LoadPlainDLBArray(words.data(), count, &failingOffset);
  if (plain == 0) return true;
  afeLog(context, kAfeError, "loadDLB error: neither encrypted nor unencrypted load succeeded = %d", plain);
  return false;
}

}  // namespace

}  // namespace velmora::vsdk::afe::vod

namespace velmora::vsdk::afe {

namespace {

// The re-check runs inside the runtime's start notification: a failure must not unwind into the
// runtime, so it is only logged.
void onVuiAudioStart(void* user, int32_t) {
  // The pointer registered through SetCallbacks in setupVodAfe; it must be a ProviderData, as
  // nothing here can check it.
  auto* d = static_cast<vod::ProviderData*>(user);
  afeLog(d->context, kAfeInfo, "onVuiAudioStart");
  try {
    verifyLayoutProperties(*d->runtime, d->expectedProperties, vod::logInfoLine, d->context);
  } catch (const AssertionFailureException& e) {
    afeLog(d->context, kAfeError, "%s", e.what());
  }
}

void onVuiAudioStop(void* user, int32_t) { afeLog(static_cast<vod::ProviderData*>(user)->context, kAfeInfo, "onVuiAudioStop"); }

}  // namespace

// Returns an empty string if the directory can be used, otherwise the reason for refusal as text
// for the log. Only the last path component is created; a missing parent is an error.
std::string prepareDiagnosticsDirectory(const std::string& path) {
  if (path.empty()) return "no path";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path + ": " + std::strerror(errno);
  // O_NOFOLLOW: a link in its place is refused, not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return path + ": a link or not a directory";
    return path + ": " + std::strerror(errno);
  }
  struct stat status {};
  // Owner and mode are read from the open descriptor, not from the path, so they belong to the
  // directory that was opened even if the path is replaced meanwhile.
  const bool known = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!known) return path + ": cannot be checked";
  if (status.st_uid != ::geteuid()) return path + ": belongs to user " + std::to_string(status.st_uid);
  // Any group or other bit refuses the directory: 0700 passes, 0750 is reported as mode 750. One
  // created above passes, since the umask can only remove bits.
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(status.st_mode & 0777));
    return path + ": open to other users (mode " + mode + ")";
  }
  return {};
}

// Returns false, with no provider set, if the runtime, the layout or its pins cannot be used.
// Failures of the diagnostics directory, the tuning listener or the initial settings are logged
// and setup goes on.
bool setupVodAfe(VsdkLite* context) {
  const VsdkConfig& config = context->config();
  // The runtime instance takes the class table installed when it is created.
  dsp::modules::InstallModuleClassTableUnlessChosen();
  dsp::CDspLibSettings settings;
  settings.layoutPassPhrase =
      config.layout_pass_phrase.empty() ? dsp::DEFAULT_LAYOUT_PASS_PHRASE : config.layout_pass_phrase;
  // Diagnostic modules (signal logger, capture file) write only here; without a usable
  // directory they write nothing and the front end runs on.
  if (!config.dsp_diagnostics_dir.empty()) {
    const std::string refusal = prepareDiagnosticsDirectory(config.dsp_diagnostics_dir);
    if (refusal.empty()) {
      settings.diagnosticsDirectory = config.dsp_diagnostics_dir;
      afeLog(context, kAfeInfo, "DSP diagnostics directory %s", config.dsp_diagnostics_dir.c_str());
    } else {
      afeLog(context, kAfeError, "DSP diagnostics directory refused, no diagnostic files: %s", refusal.c_str());
    }
  }
  std::unique_ptr<dsp::CDspLib> runtime(dsp::NewCDspLib(settings));
  if (!runtime || runtime->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000) < 0) {
    afeLog(context, kAfeError, "Error - VOD init");
    return false;
  }
  afeLog(context, kAfeInfo, "VOD using library '%s'", runtime->GetVersion());
  if (!vod::loadDLB(context, *runtime, config.afe_model_file_path)) return false;
  try {
    verifyLayoutProperties(*runtime, kVuiLayoutProperties, vod::logInfoLine, context);
  } catch (const AssertionFailureException& e) {
    afeLog(context, kAfeError, "%s", e.what());
    return false;
  }

  // Holds a bare pointer to the runtime. Being declared after it, the listener is destroyed first
  // on each early return below.
  auto listener = std::make_unique<TuningListener>(
      runtime.get(), [context](const std::string& report) { afeLog(context, kAfeError, "%s", report.c_str()); });
  try {
    listener->start(TuningListener::kDefaultPort);
  } catch (const AssertionFailureException& e) {
    listener.reset();
    afeLog(context, kAfeError, "%s", e.what());
  }

  vod::PinLayout pins;
  const int32_t found = runtime->PinProps(&pins.inBlock, &pins.inChannels, &pins.inComplex, &pins.inId, &pins.outBlock,
                                          &pins.outChannels, &pins.outComplex, &pins.outId);
  // A negative result is an error code, while 0 means that no layout was found.
  if (found < 0) {
    afeLog(context, kAfeError, "PinProps failed with %d", found);
    return false;
  }
  if (found == 0) {
    afeLog(context, kAfeError, "PinProps found no layout");
    return false;
  }
  // A complex sample is two numbers, so 2 complex channels take the room of 4 real ones.
  if (pins.inComplex) pins.inChannels *= 2;
  if (pins.outComplex) pins.outChannels *= 2;
  afeLog(context, kAfeInfo, "in: %u samples, %u chans ID=%u; out: %u samples, %u chans ID=%u", pins.inBlock,
         pins.inChannels, pins.inId, pins.outBlock, pins.outChannels, pins.outId);
  // The engine takes output channels 0-2 of 768-frame blocks.
  if (pins.outChannels < 3 || pins.inChannels == 0) {
    afeLog(context, kAfeError, "PinProps found an unusable layout");
    return false;
  }

  // Kept because runtime is moved into the provider on the next line; the object stays at its
  // address, so this pointer remains valid as long as the provider owns it.
  dsp::CDspLib* rt = runtime.get();
  auto d = std::make_unique<vod::ProviderData>(context, std::move(runtime), std::move(listener), pins);
  // Callbacks may run from now on (a tuning client can restart the layout).
  rt->SetCallbacks(d.get(), onVuiAudioStart, onVuiAudioStop);
  afeLog(context, kAfeInfo, "inCount:%u outCount:%u outCount1616:%u", d->inputBlockSize, d->outputBlockSize,
         d->engineBlockSize);
  rt->SetIOAddresses(pins.inId, pins.outId, 0);
  afeLog(context, kAfeInfo, "Reading %d channels at %u", static_cast<int>(ALSA_NUM_INPUT_CHANNELS), kCaptureRate);
  d->setupCapture(vod::kReadFrames);

  // Set before the threads start, since a later reset would overwrite their first readings. The
  // valid flags are what lets afterBlocks send the matching reports.
  FrontEndStatus& status = context->frontEnd();
  status.envelopeValid = true;
  status.vadSupported = true;
  status.seamless = false;
  status.windValid = true;
  status.windLevel = 0;
  status.windStatistic = 0;
  status.micSelectionValid = true;
  status.micFlags = 0;
  status.ambientNoiseValid = true;
  status.ambientA = 0;
  status.ambientC = 0;
  status.hpfSupported = true;

  // The result == 0 test skips the remaining writes after a failure, so one error is logged at
  // most. It is reset below so that a failure here does not also skip the ambient settings.
  int32_t result = 0;
  for (uint32_t a : {vod::kVadThresholdA, vod::kVadThresholdB})
    if (result == 0 && (result = rt->SetValue(a, vod::floatWord(100.0f))) != 0)
      afeLog(context, kAfeError, "Could not setup VAD, error = %d", result);
  result = 0;
  // A and C are switched on because afterBlocks samples those two; B and D are switched off.
  const std::pair<uint32_t, uint32_t> readout[] = {
      {vod::kAmbientEnableA, 1}, {vod::kAmbientEnableC, 1}, {vod::kAmbientEnableB, 0}, {vod::kAmbientEnableD, 0}};
  for (const auto& [a, v] : readout)
    if (result == 0 && (result = rt->SetValue(a, v)) != 0)
      afeLog(context, kAfeError, "Could not enable ambient noise readout, error = %d", result);

  // The threads start only after all settings are written, and before ownership passes to the
  // context, as d is empty after the move.
  d->startThreads(fileReadReplacement(context, d->inputChannels));
  context->setProvider(std::move(d));
  return true;
}

}  // namespace velmora::vsdk::afe
