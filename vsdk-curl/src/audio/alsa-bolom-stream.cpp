// The front end on the outside DSP library: 1920-frame blocks as five float channels, reduced to
// 16 kHz and rendered by the library in five sub-blocks of 128 frames, 640 engine frames of 3
// slots per block. The library's telemetry is polled on a thread of its own.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/BolomApi.h"

namespace velmora::vsdk::afe::bolom {

namespace {

constexpr uint32_t kRingSamples = 524288;
constexpr uint32_t kBlockFrames = 1920;
constexpr uint32_t kReduction = 3;
constexpr uint32_t kChannels = 5;
// Both divisions are exact: 1920 / 3 = 640 and 640 / 128 = 5. A new block size must keep them so,
// or the frames after the last whole sub-block would not be rendered.
constexpr uint32_t kEngineFrames = kBlockFrames / kReduction;  // 640
constexpr uint32_t kSubBlocks = kEngineFrames / BOLOM_RENDER_FRAMES;
constexpr unsigned kEngineSlots = 3;
constexpr int kTelemetryPort = 8844;
constexpr auto kTelemetryPollPeriod = std::chrono::milliseconds(100);
constexpr int32_t kWindReportSeconds = 5;
// 1 / 2^31 maps the full 32-bit range to -1.0 .. 1.0.
constexpr float kInputScale = 1.0f / 2147483648.0f;

// Version text "..._v<a>.<b>.<c>..." -> 100000 a + 1000 b + c; 0 without it.
int versionNumber(const char* text) {
  // For example "x_v26.6.3" gives 2600000 + 6000 + 3 = 2606003. All three numbers must be present,
  // and a null text also gives 0, which setup treats as the oldest feature set.
  const char* v = text ? std::strstr(text, "_v") : nullptr;
  int a = 0, b = 0, c = 0;
  if (!v || std::sscanf(v, "_v%d.%d.%d", &a, &b, &c) != 3) return 0;
  return 100000 * a + 1000 * b + c;
}

// A float the library reports, as an int truncated toward zero (0 for NaN, clamped to the range).
int truncated(float v) {
  if (std::isnan(v)) return 0;
  // 2147483647 is not representable as a float and rounds up to 2^31, so the test has to be >= to
  // keep that value out of the cast.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(v);
}

// a x 32767 truncated toward zero, low 16 bits: values beyond +-1.0 wrap, they are not clipped.
int16_t engineSample(float a) {
  // For example 1.5 gives 49150.5, cut to 49150, whose low 16 bits read as -16386.
  const float scaled = a * 32767.0f;
  if (!std::isfinite(scaled)) return 0;
  // The limit lies inside the 64-bit range, because converting a larger value to int64_t would be
  // undefined.
  const double limited = std::fmax(std::fmin(static_cast<double>(scaled), 9.0e18), -9.0e18);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(limited)) & 0xFFFFu));
}

CaptureProfile captureProfile() {
  CaptureProfile profile;
  profile.blockFrames = kBlockFrames;
  profile.countsElapsed = false;  // an overrun is always an error
  profile.overflow = CaptureProfile::Overflow::REPORT_AND_EMPTY;
  return profile;
}

// One telemetry service per process, whichever provider started it.
struct Telemetry {
  // Guards start and stop; the poll thread does not take it, so joining that thread with the lock
  // held cannot deadlock.
  std::mutex mutex;
  void* handle = nullptr;
  std::atomic<bool> running{false};
  std::thread thread;
  const void* owner = nullptr;
  bolom_telemetry_poll_fn poll = nullptr;
  bolom_telemetry_uninit_fn uninit = nullptr;
};
Telemetry& telemetry() {
  static Telemetry t;
  return t;
}

// Poll function and handle come as arguments, so the loop reads nothing from the shared record but
// the atomic flag. After the flag is cleared, a stop can wait for the current poll and the rest of
// one 100 ms pause.
void pollTelemetry(bolom_telemetry_poll_fn poll, void* handle) {
  Telemetry& t = telemetry();
  while (t.running) {
    poll(handle);
    std::this_thread::sleep_for(kTelemetryPollPeriod);  // resumes after signals with the time left
  }
}

// Stops the telemetry when `owner` started it (any owner when null).
void stopTelemetry(const void* owner) {
  Telemetry& t = telemetry();
  std::lock_guard<std::mutex> lock(t.mutex);
  // A provider whose telemetry was taken over leaves the new owner's alone. A second stop by the
  // same provider, at capture end and then in the destructor, also returns here because the owner
  // has been cleared.
  if (owner && t.owner != owner) return;
  if (t.running) {
    t.running = false;
    if (t.thread.joinable()) t.thread.join();
  }
  // The handle is released only after the join, since the thread passes it to every poll.
  if (t.handle && t.uninit) t.uninit(t.handle);
  t.handle = nullptr;
  t.owner = nullptr;
}

}  // namespace

// Owns the loaded library, its two engine objects and the buffers between them. Setup fills it
// step by step and may give up at any point, so the destructor copes with a partly filled object.
class ProviderData : public ALSAProviderData {
 public:
  explicit ProviderData(VsdkLite* context)
      : ALSAProviderData(context, kRingSamples, captureProfile(), kBlockFrames * ALSA_NUM_INPUT_CHANNELS),
        inputs(kChannels * kBlockFrames),
        outputs(kChannels * kEngineFrames),
        engineBlock(kEngineFrames * kEngineSlots) {
    // The ten pointers form the one array the downsampler takes: entries 0 to 4 are inputs of 1920
    // samples, 5 to 9 outputs of 640. They point into the vectors, which must therefore not be
    // resized.
    for (uint32_t k = 0; k < kChannels; ++k) {
      channels[k] = &inputs[k * kBlockFrames];
      channels[kChannels + k] = &outputs[k * kEngineFrames];
    }
  }

  ~ProviderData() override {
    // Block processing uses the library, the downsampler and the vectors, so the threads must end
    // before any of them is released.
    stopThreads();
    // The poll thread calls into the library: stop it before the library goes.
    stopTelemetry(this);
    // Library objects are released through the library's own functions, so dlclose has to come
    // last. Each call needs both its object and its function, as setup may have stopped between
    // the two.
    if (library && Bolom_UnInit) Bolom_UnInit(library);
    if (downsampler && downsample_uninit) downsample_uninit(downsampler);
    if (handle) dlclose(handle);
  }

  void* handle = nullptr;
  Bolom_Init_fn Bolom_Init = nullptr;
  Bolom_Version_fn Bolom_Version = nullptr;
  Bolom_UnInit_fn Bolom_UnInit = nullptr;
  // Two signatures of the same symbol. Setup fills one of them, and processBlock picks the call by
  // whether this one is set.
  Bolom_Render3_fn render3 = nullptr;
  Bolom_Render1_fn render1 = nullptr;
  Bolom_SetParam_fn Bolom_SetParam = nullptr;
  Bolom_GetInfo_fn Bolom_GetInfo = nullptr;
  bolom_downsample_init_fn downsample_init = nullptr;
  bolom_downsample_processing_fn downsample_processing = nullptr;
  bolom_downsample_uninit_fn downsample_uninit = nullptr;
  bolom_telemetry_init_fn telemetry_init = nullptr;
  bolom_telemetry_poll_fn telemetry_poll = nullptr;
  bolom_telemetry_uninit_fn telemetry_uninit = nullptr;
  unsigned outputChannels = 1;
  float* channels[2 * kChannels] = {};
  void* downsampler = nullptr;
  std::vector<float> inputs;
  std::vector<float> outputs;
  std::vector<int16_t> engineBlock;
  void* library = nullptr;
  int32_t lastWindReport = 0;
  // Starts at -1 so that a first level of 0 or more counts as a change.
  int lastWindLevel = -1;
  bool windChanged = false;

  bool startTelemetry() {
    Telemetry& t = telemetry();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A telemetry still running for another provider gives way to this one.
    if (t.running) {
      t.running = false;
      if (t.thread.joinable()) t.thread.join();
    }
    // Uses the function stored with the handle, because the former owner may have loaded a
    // different library.
    if (t.handle && t.uninit) t.uninit(t.handle);
    t.handle = telemetry_init(std::to_string(kTelemetryPort).c_str());
    if (!t.handle) return false;
    t.owner = this;
    t.poll = telemetry_poll;
    t.uninit = telemetry_uninit;
    // Set before the thread starts, or the loop could see false and end at once. The old thread
    // must have been joined by now, since assigning over a joinable std::thread terminates the
    // process.
    t.running = true;
    t.thread = std::thread(pollTelemetry, telemetry_poll, t.handle);
    return true;
  }

 protected:
  void processBlock(const int32_t* input) override;
  void afterBlocks() override;
  void onCaptureEnd() override { stopTelemetry(this); }
};

// Splits the interleaved block into float channels, has them downsampled in one call, then renders
// 128 frames at a time into engineBlock, which is written out once as 640 x 3 = 1920 samples.
void ProviderData::processBlock(const int32_t* input) {
  constexpr uint32_t c = ALSA_NUM_INPUT_CHANNELS;
  for (uint32_t i = 0; i < kBlockFrames; ++i)
    for (uint32_t k = 0; k < c; ++k) channels[k][i] = static_cast<float>(input[i * c + k]) * kInputScale;
  // The fifth channel is channel 0 two frames ahead; the block's last two frames repeat its last
  // frame.
  for (uint32_t i = 0; i < kBlockFrames; ++i) {
    // Frame 0 takes frame 2, and frames 1917, 1918 and 1919 all take frame 1919. A loop of its own
    // is needed, because channel 0 must be filled beyond the current frame.
    const uint32_t ahead = std::min(i + 2, kBlockFrames - 1);
    channels[4][i] = channels[0][ahead];
  }
  const float r = downsample_processing(downsampler, channels);
  const int w = context->voiceSessionIndex();
  // Sessions 0 and 1 give modes 1 and 2 while listening; any other state or index gives 0.
  const int mode = context->state() == kVsdkStateListening && (w == 0 || w == 1) ? w + 1 : 0;
  float a[BOLOM_RENDER_FRAMES], b[BOLOM_RENDER_FRAMES], third[BOLOM_RENDER_FRAMES];
  FrontEndStatus& status = context->frontEnd();
  for (uint32_t s = 0; s < kSubBlocks; ++s) {
    const uint32_t at = s * BOLOM_RENDER_FRAMES;
    // Outputs begin at entry 5, so out[4] is the reduced fifth channel, which the library takes
    // first.
    float* const* out = &channels[kChannels];
    if (render3)
      render3(library, mode, out[4] + at, out[0] + at, out[1] + at, out[2] + at, out[3] + at, a, b, third, r);
    else
      render1(library, mode, out[4] + at, out[0] + at, out[1] + at, out[2] + at, out[3] + at, a, b, r);
    // The status is overwritten in each sub-block, so after the block it describes the last 128
    // frames.
    status.seamless = b[BOLOM_RENDER_FRAMES - 1] != 0;
    status.directionOfArrival = truncated(Bolom_GetInfo(library, BOLOM_INFO_DOA));
    status.windStatistic = Bolom_GetInfo(library, BOLOM_INFO_WIND_STATISTIC);
    status.windLevel = truncated(Bolom_GetInfo(library, BOLOM_INFO_WIND_LEVEL));
    // With one output channel the rendered signal fills all three slots as well.
    for (uint32_t i = 0; i < BOLOM_RENDER_FRAMES; ++i) {
      const int16_t v = engineSample(a[i]);
      int16_t* frame = &engineBlock[(at + i) * kEngineSlots];
      for (unsigned slot = 0; slot < kEngineSlots; ++slot) frame[slot] = v;
    }
  }
  writeOutput(engineBlock.data(), kEngineFrames * kEngineSlots);  // what does not fit is dropped
  // Compared with the last reported level, not the previous block's, so a change stays pending
  // while reports are held back and lapses if the level returns.
  windChanged = status.windLevel != lastWindLevel;
}

void ProviderData::afterBlocks() {
  FrontEndStatus& status = context->frontEnd();
  const int32_t now = nowSeconds();
  // The comparison is strict in whole seconds: after a report at 100, the next can go out at 106,
  // not at 105.
  if (!status.windValid || !windChanged || now <= lastWindReport + kWindReportSeconds) return;
  if (VsdkLiteCallbacks* callbacks = context->callbacks())
    callbacks->OnWindDetectorLevel(status.windLevel, status.windStatistic);
  // Updated even when no callbacks are set, so the level counts as reported either way.
  lastWindReport = now;
  lastWindLevel = status.windLevel;
  windChanged = false;
}

}  // namespace velmora::vsdk::afe::bolom

namespace velmora::vsdk::afe {

namespace {

template <typename Fn>
bool lookUp(void* handle, const char* name, Fn& out) {
  // The cast takes the pointer type of the variable passed in; dlsym cannot check that the
  // signature matches.
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

// Loads the library, creates its objects and starts telemetry and capture. The provider stays in a
// local unique_ptr until the end, so each early return runs its destructor and releases what was
// set up so far.
bool setupBolomAfe(VsdkLite* context) {
  const std::string& path = context->config().afe_model_file_path;
  auto d = std::make_unique<bolom::ProviderData>(context);
  // RTLD_NOW resolves the library's own references here, so an unresolved one fails the load
  // rather than a later call.
  d->handle = dlopen(path.c_str(), RTLD_NOW);
  if (!d->handle) {
    afeLog(context, kAfeError, "Cannot find dynamic library %s", path.c_str());
    return false;
  }
  // Only what is needed to read the version is looked up first, as the version decides which form
  // of Bolom_Render applies.
  if (!lookUp(d->handle, "Bolom_Init", d->Bolom_Init) || !lookUp(d->handle, "bolom_downsample_init", d->downsample_init) ||
      !lookUp(d->handle, "Bolom_Version", d->Bolom_Version)) {
    afeLog(context, kAfeError, "Cannot find Bolom_Version in %s", path.c_str());
    return false;
  }
  d->downsampler = d->downsample_init(bolom::kBlockFrames, bolom::kReduction, bolom::kChannels);
  if (!d->downsampler) {
    afeLog(context, kAfeError, "Error - bolom_downsample_init()");
    return false;
  }
  d->library = d->Bolom_Init(-3.0f);
  if (!d->library) {
    afeLog(context, kAfeError, "Error - Bolom_Init()");
    return false;
  }
  const int version = bolom::versionNumber(d->Bolom_Version());
  afeLog(context, kAfeInfo, "Bolom version: %d", version);
  FrontEndStatus& status = context->frontEnd();
  status.vadSupported = true;
  // The encoded limits are 26.5.0 for direction, 26.6.3 for wind and 27.0.0 for three outputs.
  if (version >= 2605000) status.directionValid = true;
  const bool wind = version >= 2606003;
  if (wind) status.windValid = true;
  d->outputChannels = version >= 2700000 ? 3 : 1;
  afeLog(context, kAfeInfo, "Reading %d channels at %u", static_cast<int>(ALSA_NUM_INPUT_CHANNELS), kCaptureRate);
  afeLog(context, kAfeInfo, "Bolom num output channels: %u", d->outputChannels);

  // The symbol has the same name in both forms, so a wrong choice would not fail here but would
  // pass mismatched arguments on every call.
  const bool render = d->outputChannels == 3 ? lookUp(d->handle, "Bolom_Render", d->render3)
                                             : lookUp(d->handle, "Bolom_Render", d->render1);
  const bool found = lookUp(d->handle, "Bolom_UnInit", d->Bolom_UnInit) && render &&
                     lookUp(d->handle, "Bolom_SetParam", d->Bolom_SetParam) &&
                     lookUp(d->handle, "bolom_downsample_uninit", d->downsample_uninit) &&
                     lookUp(d->handle, "bolom_downsample_processing", d->downsample_processing) &&
                     lookUp(d->handle, "Bolom_GetInfo", d->Bolom_GetInfo) &&
                     lookUp(d->handle, "bolom_telemetry_init", d->telemetry_init) &&
                     lookUp(d->handle, "bolom_telemetry_uninit", d->telemetry_uninit) &&
                     lookUp(d->handle, "bolom_telemetry_poll", d->telemetry_poll);
  if (!found) {
    afeLog(context, kAfeError, "Cannot find required symbol(s) in %s", path.c_str());
    return false;
  }
  afeLog(context, kAfeInfo, "alsa-bolom-stream loaded functions from %s", path.c_str());

  // Comes after the lookups because it uses all three telemetry functions.
  if (!d->startTelemetry()) {
    afeLog(context, kAfeError, "Error- bolom_telemetry_init() failed");
    return false;
  }
  d->setupCapture(bolom::kBlockFrames);
  d->startThreads(fileReadReplacement(context, ALSA_NUM_INPUT_CHANNELS));
  d->Bolom_SetParam(d->library, "mic_pre_gain", 2.0f);
  d->Bolom_SetParam(d->library, "ref_pre_gain", 0.2f);
  if (wind) {
    d->Bolom_SetParam(d->library, "enable_wd", 1.0f);
    d->Bolom_SetParam(d->library, "wd_th_0", 2.3f);
    d->Bolom_SetParam(d->library, "wd_th_1", 18.3f);
    d->Bolom_SetParam(d->library, "wd_th_2", 56.6f);
    d->Bolom_SetParam(d->library, "wd_th_3", 250.1f);
  }
  context->setProvider(std::move(d));
  return true;
}

}  // namespace velmora::vsdk::afe
