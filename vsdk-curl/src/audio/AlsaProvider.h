#pragma once
// The provider shape shared by the capture front ends (dummy, vod, bolom): one ALSA capture
// device of 4 channels at 48 kHz, a capture thread filling a ring of 32-bit frames, a processing
// thread turning whole input blocks into 16 kHz 16-bit frames in a second ring, and an engine
// stream of type "ALSA" that drains the second ring.
//
// Threads: the capture thread is the only producer of the input ring, the processing thread its
// only consumer and the only producer of the output ring, the engine's reader (voice thread) the
// output ring's only consumer. The mutexes pair only with the condition variables. Waits are
// bounded, so a lost notification costs at most one wait period.
//
// A front end derives its ProviderData from ALSAProviderData, stops the threads first in its
// destructor (stopThreads) and only then frees its own members. The provider must outlive every
// engine stream made over it.

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vsdk/BasicProviderData.h"
#include "vsdk/LockFreeCircularAudioBuffer.h"
#include "vsdk/VsdkLite.h"
#include "wakeword/core/wwe_stream.h"

namespace velmora::vsdk::afe {

inline constexpr unsigned ALSA_NUM_INPUT_CHANNELS = 4;
inline constexpr unsigned kCaptureRate = 48000;
inline constexpr unsigned kEngineRate = kCaptureRate / 3;
inline constexpr snd_pcm_uframes_t kCapturePeriodFrames = 6000;
inline constexpr snd_pcm_uframes_t kCaptureBufferFrames = 24000;

// Log levels of VsdkLiteCallbacks::OnLog.
enum AfeLogLevel : int { kAfeError = 10, kAfeWarning = 20, kAfeInfo = 30, kAfeDebug = 40 };

// Tests and tools set this environment variable to keep the audio threads at the default policy:
// an unpaced capture source would otherwise turn a SCHED_RR thread into a busy loop.
inline constexpr const char* kNoRealtimeVariable = "QW_AUDIO_NO_REALTIME";

// Logs through the context's callbacks (nothing without them).
void afeLog(VsdkLite* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Whole seconds of the wall clock.
int32_t nowSeconds();
// "%d-%02d-%02dT%02d:%02d:%02d.%03ldZ" of the current UTC time.
std::string utcTimestamp();

// How a front end's capture thread behaves (the differences between the front ends).
struct CaptureProfile {
  enum class Overflow {
    LOG_EACH_AND_DROP,    // every overflow logged, block dropped
    REPORT_AND_EMPTY,     // one report a second with a count, input emptied, block dropped
  };
  snd_pcm_uframes_t blockFrames = 768;
  const char* threadName = nullptr;  // null: unnamed
  bool countsElapsed = true;         // overrun is a warning in the first 5000 ms of capture
  Overflow overflow = Overflow::LOG_EACH_AND_DROP;
  unsigned samplesPerFrame = ALSA_NUM_INPUT_CHANNELS;  // captured 4, then zeros up to this
};

class ALSAProviderData : public BasicProviderData {
 public:
  ALSAProviderData(VsdkLite* context, uint32_t ringSamples, const CaptureProfile& profile, uint32_t inputBlockSamples);
  ~ALSAProviderData() override;
  ALSAProviderData(const ALSAProviderData&) = delete;
  ALSAProviderData& operator=(const ALSAProviderData&) = delete;

  VsdkLite* context;
  snd_pcm_t* in = nullptr;     // null when the device could not be opened
  char* errorText = nullptr;   // malloc'ed; shown by the stream's open
  std::unique_ptr<LockFreeCircularAudioBuffer<int32_t>> inputRing;
  std::mutex inputMutex;
  std::condition_variable inputCondition;
  std::unique_ptr<LockFreeCircularAudioBuffer<int16_t>> outputRing;
  std::mutex outputMutex;
  std::condition_variable outputCondition;
  std::thread processingThread;
  std::thread captureThread;
  std::atomic<bool> running{false};
  SNDFILE* rawRecording = nullptr;
  int32_t lastOverflowReport = 0;
  uint32_t overflowCount = 0;

  // The ALSA set-up steps (each failure logged, later steps skipped only when they need what
  // failed), then prepare and one discarded priming read of primeFrames when the device opened.
  void setupCapture(snd_pcm_uframes_t primeFrames);
  // running := true; processing thread (priority max - 2), then capture thread (max). A non-null
  // replacement runs in the capture slot instead of the ALSA capture (test-audio playback).
  void startThreads(std::function<void(ALSAProviderData*)> replacementCapture = {});
  // running := false, wake the waiting threads, join capture then processing. Idempotent.
  void stopThreads();
  // SCHED_RR at sched_get_priority_max + offset, read back; a warning when refused.
  void setAudioThreadPriority(std::thread& thread, int offset);

  // Processing side: writes engine frames into the output ring and wakes the reader. Returns
  // the samples stored.
  uint32_t writeOutput(const int16_t* samples, uint32_t count);
  // Capture side (also the test-audio playback): writes one block of frames of
  // profile.samplesPerFrame samples, with the front end's overflow handling.
  void writeInput(const int32_t* samples, uint32_t count);

  // The engine's read: waits for samples; 0 only when the provider stops, its capture has
  // ended and nothing more can come, or the context asks the engine to stop.
  size_t readOutput(int16_t* destination, size_t samples);

  bool captureEnded() const { return captureEnded_.load(); }
  const CaptureProfile& profile() const { return profile_; }

 protected:
  // One input block of inputBlockSamples samples (processing thread).
  virtual void processBlock(const int32_t* block) = 0;
  // After the blocks of one wake-up (processing thread).
  virtual void afterBlocks() {}
  // Each captured block of n 4-channel frames before it is written (capture thread).
  virtual void onCaptured(const int32_t* frames, snd_pcm_uframes_t n) {}
  // The capture thread is about to end.
  virtual void onCaptureEnd() {}
  // The processing thread's first action.
  virtual void onProcessingStart() {}

 private:
  static void captureMain(ALSAProviderData* self);
  static void processingMain(ALSAProviderData* self);
  void doPcmRead();
  void doDspProcessing();
  void reportOverflow();

  const CaptureProfile profile_;
  const uint32_t inputBlockSamples_;
  std::vector<int32_t> processingBlock_;
  std::atomic<bool> captureEnded_{false};
  // Set by the capture side on an overflow; the processing thread, the input ring's consumer,
  // empties the ring before its next read.
  std::atomic<bool> dropInputRequested_{false};
  std::vector<int32_t> widened_;
  bool stopped_ = false;
};

// The test-audio playback thread body (rate, channels of the files, samples per frame written),
// run in the capture slot when playback_raw_mic_audio is set. Installed by the test-audio
// playback; without it the front ends capture from the device.
using FileReadThread = void (*)(ALSAProviderData* provider, unsigned rate, unsigned channels, unsigned frameSamples);
void setFileReadThread(FileReadThread thread);
// The installed playback bound to its arguments, or an empty function when playback is off or
// not installed.
std::function<void(ALSAProviderData*)> fileReadReplacement(VsdkLite* context, unsigned frameSamples);

// The engine stream of type "ALSA" over a provider (readable, not writable). Its release does
// nothing: the provider belongs to the context.
ByteStream* providerStreamNew(ALSAProviderData* provider);
extern const ByteStreamOps kProviderStreamOps;

}  // namespace velmora::vsdk::afe
