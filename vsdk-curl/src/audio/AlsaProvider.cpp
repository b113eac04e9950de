/*
 * Carries microphone samples from an ALSA device to the engine's stream through two threads and
 * two rings. The capture loop fits each frame to the profile's width and queues it; the processing
 * loop hands whole blocks to the derived class, which returns its results through writeOutput, and
 * the stream's read drains them. Set-up comes before the threads start, because the capture loop
 * ends at once without a device. The running flag ends both loops and releases a waiting reader.
 */
#include "vsdk-curl/src/audio/AlsaProvider.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velmora::vsdk::afe {

namespace {

// Nothing here notifies a condition when the context is asked to stop, so this period also bounds
// how late readOutput notices it.
constexpr auto kWaitPeriod = std::chrono::milliseconds(100);
constexpr int32_t kOverrunWarningMs = 5000;
// The default block of 768 frames lasts 16 ms at 48000 Hz.
constexpr int32_t kMsPerCaptureRead = 16;

}  // namespace

void afeLog(VsdkLite* context, int level, const char* format, ...) {
  VsdkLiteCallbacks* callbacks = context ? context->callbacks() : nullptr;
  if (!callbacks) return;
  // Longer messages are cut to 1023 characters and the NUL.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  callbacks->OnLog(level, text);
}

int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

std::string utcTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0. The division drops the rest of the millisecond:
  // 987654321 ns prints as 987.
  std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  return text;
}

// widened_ is sized once for a full block at the wider of the two frame widths, so the capture
// loop never allocates. With 768 frames of 6 samples that is 4608 samples.
ALSAProviderData::ALSAProviderData(VsdkLite* context, uint32_t ringSamples, const CaptureProfile& profile,
                                   uint32_t inputBlockSamples)
    : context(context),
      inputRing(std::make_unique<LockFreeCircularAudioBuffer<int32_t>>(ringSamples)),
      outputRing(std::make_unique<LockFreeCircularAudioBuffer<int16_t>>(ringSamples)),
      profile_(profile),
      inputBlockSamples_(inputBlockSamples),
      processingBlock_(inputBlockSamples),
      widened_(profile.blockFrames * std::max(profile.samplesPerFrame, ALSA_NUM_INPUT_CHANNELS)) {}

// The derived part is already gone here, so a processing thread still running could call a virtual
// method that no longer exists; that is why derived destructors stop the threads themselves and
// this call then does nothing. The join must also come before the device is closed, since the
// capture thread reads from it.
ALSAProviderData::~ALSAProviderData() {
  stopThreads();
  if (in) snd_pcm_close(in);
  std::free(errorText);
  if (rawRecording) sf_close(rawRecording);
}

// Only a failed open leaves in null, which the capture loop and the stream's open both test. A
// failed parameter step is logged and the handle is still kept.
void ALSAProviderData::setupCapture(snd_pcm_uframes_t primeFrames) {
  auto failed = [this](const char* step, int code) { afeLog(context, kAfeError, "%s failed: %d", step, code); };
  snd_pcm_t* h = nullptr;
  int err = snd_pcm_open(&h, context->config().audio_device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (err < 0) {
    failed("open(&h, vsdk->config_.audio_device.c_str(), SND_PCM_STREAM_CAPTURE, 0)", err);
    return;
  }
  snd_pcm_hw_params_t* p = nullptr;
  if ((err = snd_pcm_hw_params_malloc(&p)) < 0) {
    failed("hw_params_malloc(&p)", err);
    p = nullptr;
  }
  if (p) {
    unsigned sampleRate = kCaptureRate;
    int dir = 0;
    // At 48 kHz a period of 6000 frames is 125 ms and the buffer of 24000 frames is 500 ms, or
    // four periods. Both are requests: the near calls write back what the device offers.
    snd_pcm_uframes_t periodSize = kCapturePeriodFrames;
    snd_pcm_uframes_t bufferSize = kCaptureBufferFrames;
    snd_pcm_uframes_t frames = 0;
    if ((err = snd_pcm_hw_params_any(h, p)) < 0) failed("hw_params_any(h, p)", err);
    if ((err = snd_pcm_hw_params_set_access(h, p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      failed("hw_params_set_access(h, p, SND_PCM_ACCESS_RW_INTERLEAVED)", err);
    if ((err = snd_pcm_hw_params_set_format(h, p, SND_PCM_FORMAT_S32_LE)) < 0)
      failed("hw_params_set_format(h, p, SND_PCM_FORMAT_S32_LE)", err);
    if ((err = snd_pcm_hw_params_set_channels(h, p, ALSA_NUM_INPUT_CHANNELS)) < 0)
      failed("hw_params_set_channels(h, p, ALSA_NUM_INPUT_CHANNELS)", err);
    if ((err = snd_pcm_hw_params_set_rate_near(h, p, &sampleRate, &dir)) < 0)
      failed("hw_params_set_rate_near(h, p, &sampleRate, &dir)", err);
    if ((err = snd_pcm_hw_params_set_period_size_near(h, p, &periodSize, nullptr)) < 0)
      failed("hw_params_set_period_size_near(h, p, &periodSize, 0)", err);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(h, p, &bufferSize)) < 0)
      failed("hw_params_set_buffer_size_near(h, p, &bufferSize)", err);
    // Until this call the choices exist only in p; here they are applied to the device.
    if ((err = snd_pcm_hw_params(h, p)) < 0) failed("hw_params(h, p)", err);
    if ((err = snd_pcm_hw_params_get_buffer_size(p, &frames)) < 0)
      failed("hw_params_get_buffer_size(p, &frames)", err);
    snd_pcm_hw_params_free(p);
  }
  in = h;

  if ((err = snd_pcm_prepare(in)) < 0) failed("prepare(d->in)", err);
  // snd_pcm_readi counts frames but the vector counts samples, hence the factor of 4.
  std::vector<int32_t> discarded(primeFrames * ALSA_NUM_INPUT_CHANNELS);
  snd_pcm_readi(in, discarded.data(), primeFrames);
}

void ALSAProviderData::setAudioThreadPriority(std::thread& thread, int offset) {
  if (std::getenv(kNoRealtimeVariable)) return;
  const int priority = sched_get_priority_max(SCHED_RR) + offset;
  sched_param wanted{};
  wanted.sched_priority = priority;
  pthread_setschedparam(thread.native_handle(), SCHED_RR, &wanted);
  // Success is judged by the policy and priority the thread really has, not by the return value of
  // the set call.
  int policy = 0;
  sched_param got{};
  if (pthread_getschedparam(thread.native_handle(), &policy, &got) == 0 && policy == SCHED_RR &&
      got.sched_priority == priority)
    return;
  afeLog(context, kAfeWarning,
         "WARNING! Could not set the audio stream thread policy to SCHED_RR. Try running the application as root.");
}

namespace {
std::atomic<FileReadThread> installedFileRead{nullptr};
}

void setFileReadThread(FileReadThread thread) { installedFileRead = thread; }

// An empty result makes startThreads fall back to the ALSA capture loop.
std::function<void(ALSAProviderData*)> fileReadReplacement(VsdkLite* context, unsigned frameSamples) {
  if (!context->config().playback_raw_mic_audio) return {};
  FileReadThread thread = installedFileRead.load();
  if (!thread) {
    afeLog(context, kAfeWarning, "Test-audio playback is not available, capturing from the device");
    return {};
  }
  // The function pointer is copied into the closure, so a later setFileReadThread does not change
  // a replacement already made.
  return [thread, frameSamples](ALSAProviderData* d) {
    thread(d, kCaptureRate, ALSA_NUM_INPUT_CHANNELS, frameSamples);
  };
}

// Call this only once the derived object is fully built, because the processing thread calls its
// virtual methods. running must be true before either thread starts, or its loop would end on the
// first test.
void ALSAProviderData::startThreads(std::function<void(ALSAProviderData*)> replacementCapture) {
  running = true;
  processingThread = std::thread(processingMain, this);
  setAudioThreadPriority(processingThread, -2);
  captureThread = replacementCapture ? std::thread(std::move(replacementCapture), this) : std::thread(captureMain, this);
  setAudioThreadPriority(captureThread, 0);
}

void ALSAProviderData::stopThreads() {
  if (stopped_) return;
  stopped_ = true;
  running = false;
  {
    // Taking the mutex after running has changed closes a gap: a waiter either sees the new value
    // in its predicate or is already asleep and gets the notification.
    std::lock_guard<std::mutex> lock(inputMutex);
    inputCondition.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    outputCondition.notify_all();
  }
  // The capture loop tests running only between reads, so this can wait for a read in progress.
  if (captureThread.joinable()) captureThread.join();
  if (processingThread.joinable()) processingThread.join();
}

void ALSAProviderData::captureMain(ALSAProviderData* self) { self->doPcmRead(); }
void ALSAProviderData::processingMain(ALSAProviderData* self) { self->doDspProcessing(); }

void ALSAProviderData::doPcmRead() {
  if (profile_.threadName) pthread_setname_np(pthread_self(), profile_.threadName);
  afeLog(context, kAfeInfo, "do_pcm_read: started");
  std::vector<int32_t> block(profile_.blockFrames * ALSA_NUM_INPUT_CHANNELS);
  int32_t elapsedMs = 0;
  // Without a device there is nothing to capture; the stream's open reports it.
  while (running && in) {
    snd_pcm_sframes_t n = snd_pcm_readi(in, block.data(), profile_.blockFrames);
    // Counting stops once the limit is passed, so the sum cannot overflow. 312 reads make 4992 ms
    // and an overrun is still a warning; read 313 makes 5008 and it becomes an error.
    if (profile_.countsElapsed && elapsedMs <= kOverrunWarningMs) elapsedMs += kMsPerCaptureRead;
    if (n == -EPIPE) {
      const bool early = profile_.countsElapsed && elapsedMs <= kOverrunWarningMs;
      afeLog(context, early ? kAfeWarning : kAfeError, "Overrun occurred: %d", static_cast<int>(n));
    }
    if (n < 0) {
      // A successful recovery returns 0, which the frames test below turns into another read. Only
      // an error that cannot be recovered ends the loop.
      n = snd_pcm_recover(in, static_cast<int>(n), 0);
      if (n < 0) {
        afeLog(context, kAfeError, "Error occured while recording: %s", snd_strerror(static_cast<int>(n)));
        break;
      }
    }
    // Only the frames read count: a short read or a recovered overrun adds no stale samples.
    const auto frames = static_cast<snd_pcm_uframes_t>(n);
    if (frames == 0) continue;
    onCaptured(block.data(), frames);
    const unsigned c = profile_.samplesPerFrame;
    if (c == ALSA_NUM_INPUT_CHANNELS) {
      writeInput(block.data(), static_cast<uint32_t>(frames * c));
      continue;
    }
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
      int32_t* out = &widened_[f * c];
      const int32_t* captured = &block[f * ALSA_NUM_INPUT_CHANNELS];
      // With 6 samples per frame, 4 are copied and 2 zeroed; with 2, only the first two channels
      // are kept and the fill does nothing.
      const unsigned kept = std::min(c, ALSA_NUM_INPUT_CHANNELS);
      std::copy(captured, captured + kept, out);
      std::fill(out + kept, out + c, 0);
    }
    writeInput(widened_.data(), static_cast<uint32_t>(frames * c));
  }
  onCaptureEnd();
  captureEnded_ = true;
  std::lock_guard<std::mutex> lock(outputMutex);
  outputCondition.notify_all();
}

// A block goes in whole or not at all, which keeps the interleaved channels aligned in the ring.
void ALSAProviderData::writeInput(const int32_t* samples, uint32_t count) {
  if (inputRing->available() < count) {
    if (profile_.overflow == CaptureProfile::Overflow::LOG_EACH_AND_DROP) {
      afeLog(context, kAfeError, "Samples input ringbuffer OVERFLOW");
      return;
    }
    reportOverflow();
    // The producer must not empty the ring itself, so it leaves a request. The notification below
    // then wakes the consumer even if less than a block is queued.
    dropInputRequested_ = true;
  } else {
    inputRing->write(samples, count);
  }
  std::lock_guard<std::mutex> lock(inputMutex);
  inputCondition.notify_all();
}

// Logs at most once per clock second. The first overflow is reported at once as 1; if 40 more
// follow in that second, they stay silent and the next one, a second later, reports 41.
void ALSAProviderData::reportOverflow() {
  ++overflowCount;
  const int32_t now = nowSeconds();
  if (now <= lastOverflowReport) return;
  afeLog(context, kAfeError, "Samples input ringbuffer OVERFLOW %d times", static_cast<int>(overflowCount));
  lastOverflowReport = now;
  overflowCount = 0;
}

void ALSAProviderData::doDspProcessing() {
  afeLog(context, kAfeInfo, "do_dsp_processing: started");
  int32_t* block = processingBlock_.data();
  while (running) {
    {
      std::unique_lock<std::mutex> lock(inputMutex);
      inputCondition.wait_for(lock, kWaitPeriod, [&] {
        return !running || dropInputRequested_ || inputRing->used() >= inputBlockSamples_;
      });
    }
    // Testing and clearing the flag in one step keeps a request that arrives during the clear for
    // the next pass.
    if (dropInputRequested_.exchange(false)) inputRing->clear();
    // One wake-up works off the whole backlog, but running is tested before each block so that a
    // stop need not wait for all of it.
    while (running && inputRing->used() >= inputBlockSamples_) {
      inputRing->read(block, inputBlockSamples_);
      processBlock(block);
    }
    // This also runs when the wait timed out with no block ready.
    if (running) afterBlocks();
  }
}

uint32_t ALSAProviderData::writeOutput(const int16_t* samples, uint32_t count) {
  const uint32_t stored = outputRing->write(samples, count);
  std::lock_guard<std::mutex> lock(outputMutex);
  outputCondition.notify_all();
  return stored;
}

// Returns as soon as there is anything to give, so the result may be smaller than the request.
size_t ALSAProviderData::readOutput(int16_t* destination, size_t samples) {
  if (samples == 0) return 0;
  while (outputRing->used() == 0) {
    if (!running || context->stopRequested()) return 0;
    // A remainder shorter than one input block is never processed, so it must not keep the reader
    // waiting after capture has ended.
    if (captureEnded_ && inputRing->used() < inputBlockSamples_ && outputRing->used() == 0) return 0;
    std::unique_lock<std::mutex> lock(outputMutex);
    outputCondition.wait_for(lock, kWaitPeriod, [&] { return !running || outputRing->used() > 0; });
  }
  // The ring counts in 32 bits, so a larger request is capped rather than cut to its low bits.
  const auto wanted = static_cast<uint32_t>(std::min<size_t>(samples, UINT32_MAX));
  return outputRing->read(destination, wanted);
}

namespace {

ALSAProviderData* providerOf(ByteStream* stream) { return static_cast<ALSAProviderData*>(wweStreamGetData(stream)); }

// A provider can exist without a device; this is where the engine learns of it, with code 4 and
// the stored text or a general one.
int providerStreamOpen(ByteStream* stream) {
  ALSAProviderData* d = providerOf(stream);
  if (d->in) return wweStreamRC(stream);
  wweStreamSetDetail(stream, "%s", d->errorText ? d->errorText : "Could not open ALSA device for capture.");
  return 4;
}

int providerStreamClose(ByteStream* stream) { return wweStreamRC(stream); }

void providerStreamRelease(ByteStream*) {}

// A request for 641 bytes asks for 320 samples and returns at most 640 bytes; a request for a
// single byte returns 0 without waiting.
size_t providerStreamRead(ByteStream* stream, void* buffer, size_t bytes) {
  // Whole 16-bit samples only.
  return 2 * providerOf(stream)->readOutput(static_cast<int16_t*>(buffer), bytes / 2);
}

}  // namespace

const ByteStreamOps kProviderStreamOps = {"ALSA", providerStreamOpen, providerStreamClose, providerStreamRelease,
                                          providerStreamRead, nullptr};

ByteStream* providerStreamNew(ALSAProviderData* provider) { return wweStreamNew(&kProviderStreamOps, provider, 1, 0); }

}  // namespace velmora::vsdk::afe
