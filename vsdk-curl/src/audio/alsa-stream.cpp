// The plain capture stream: the device itself at 16 kHz, read on the voice thread without
// threads or rings; the engine gets channel 0 as 16-bit samples.

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

#include "vsdk-curl/src/audio/AudioFrontEnds.h"

namespace velmora::vsdk::afe {

namespace {

constexpr unsigned kPlainRate = 16000;
// 240 frames are 15 ms at 16 kHz, and the 16000 frames below are one second.
constexpr snd_pcm_uframes_t kPeriodFrames = 240;
constexpr snd_pcm_uframes_t kMinimumBufferFrames = 16000;
constexpr int kResourceNotFound = 4;
constexpr int kOperationFailed = 2;

// A null device means that setup failed and errorText holds the reason. A null conversion buffer
// means that the device already delivers 16-bit mono.
struct PlainCapture {
  snd_pcm_t* device = nullptr;
  char* errorText = nullptr;
  int sampleSize = 2;  // bytes: 4 for S32_LE, any other value reads S16_LE
  int channels = 1;
  unsigned char* conversion = nullptr;
  size_t conversionBytes = 0;
  snd_pcm_uframes_t bufferFrames = 0;

  int bytesPerSample() const { return sampleSize == 4 ? 4 : 2; }
  size_t frameBytes() const { return static_cast<size_t>(bytesPerSample()) * static_cast<size_t>(channels); }
};

PlainCapture* recordOf(ByteStream* stream) { return static_cast<PlainCapture*>(wweStreamGetData(stream)); }

// One ALSA step: on failure the stream keeps "ALSA error: ..." and code 2, and the later steps
// are skipped.
bool alsaStep(ByteStream* stream, int code) {
  // The ALSA call in the argument has already run when this test is made. Callers must chain steps
  // with && or test the code themselves to keep a later call from running after a failure.
  if (wweStreamRC(stream) != 0) return false;
  if (code >= 0) return true;
  wweStreamSetDetail(stream, "ALSA error: %s", snd_strerror(code));
  wweStreamSetRC(stream, kOperationFailed);
  return false;
}

int plainOpen(ByteStream* stream) {
  PlainCapture* r = recordOf(stream);
  if (!r->device) {
    wweStreamSetDetail(stream, "%s", r->errorText ? r->errorText : "Could not open ALSA device for capture.");
    return kResourceNotFound;
  }
  // Prepares the device on every open, because plainClose leaves it stopped by snd_pcm_drop.
  alsaStep(stream, snd_pcm_prepare(r->device));
  return wweStreamRC(stream);
}

int plainClose(ByteStream* stream) {
  PlainCapture* r = recordOf(stream);
  // Discards pending frames but keeps the device open, so the stream can be opened again;
  // plainRelease closes it.
  if (r->device && wweStreamRC(stream) == 0) alsaStep(stream, snd_pcm_drop(r->device));
  return wweStreamRC(stream);
}

void plainRelease(ByteStream* stream) {
  PlainCapture* r = recordOf(stream);
  if (r->device) snd_pcm_close(r->device);
  // Both buffers come from the C allocator and may be null, which free accepts; the record itself
  // was made with new.
  std::free(r->errorText);
  std::free(r->conversion);
  delete r;
}

// Reads `frames` frames into `buffer`; false (with code 2) when the device fails beyond recovery.
bool readFrames(ByteStream* stream, PlainCapture* r, unsigned char* buffer, snd_pcm_uframes_t frames) {
  snd_pcm_uframes_t done = 0;
  while (done < frames) {
    // A read may return fewer frames than asked, so the loop goes on behind the frames already
    // stored.
    snd_pcm_sframes_t n = snd_pcm_readi(r->device, buffer + done * r->frameBytes(), frames - done);
    if (n < 0) {
      // Recovery covers overruns, suspends and interrupted calls. The loop then asks for the
      // remaining frames again; frames lost in an overrun are not replaced.
      const int recovered = snd_pcm_recover(r->device, static_cast<int>(n), 0);
      if (recovered < 0) {
        wweStreamSetDetail(stream, "ALSA read error: %s", snd_strerror(recovered));
        wweStreamSetRC(stream, kOperationFailed);
        return false;
      }
      continue;
    }
    done += static_cast<snd_pcm_uframes_t>(n);
  }
  return true;
}

size_t plainRead(ByteStream* stream, void* buffer, size_t bytes) {
  PlainCapture* r = recordOf(stream);
  if (!r->device || wweStreamRC(stream) != 0) return 0;
  // The engine counts bytes of 16-bit mono, so 480 bytes ask for 240 frames whatever the device's
  // own format is.
  const snd_pcm_uframes_t wanted = bytes / 2;
  auto* out = static_cast<int16_t*>(buffer);
  if (!r->conversion) {
    if (!readFrames(stream, r, static_cast<unsigned char*>(buffer), wanted)) return 0;
    return 2 * wanted;
  }
  // The conversion buffer holds bufferFrames frames, so a larger request is answered in part: with
  // 16800 frames, a request for 40000 bytes returns 33600.
  const snd_pcm_uframes_t frames = std::min(wanted, r->bufferFrames);
  if (!readFrames(stream, r, r->conversion, frames)) return 0;
  if (r->sampleSize == 4) {
    const auto* samples = reinterpret_cast<const int32_t*>(r->conversion);
    // Stepping by the channel count picks channel 0 of each interleaved frame, and the shift keeps
    // the upper 16 bits.
    for (snd_pcm_uframes_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(samples[i * r->channels] >> 16);
  } else {
    const auto* samples = reinterpret_cast<const int16_t*>(r->conversion);
    for (snd_pcm_uframes_t i = 0; i < frames; ++i) out[i] = samples[i * r->channels];
  }
  return 2 * frames;
}

const ByteStreamOps kPlainStreamOps = {"ALSA", plainOpen, plainClose, plainRelease, plainRead, nullptr};

}  // namespace

// Returns null only when the stream object cannot be made. A device failure still gives a stream,
// whose open then reports the stored error text.
ByteStream* streamFromALSA(VsdkLite* context) {
  const VsdkConfig& config = context->config();
  const char* deviceName = config.audio_device.empty() ? "default" : config.audio_device.c_str();
  auto* r = new PlainCapture;
  r->sampleSize = config.audio_sample_size;
  r->channels = std::max(1, config.audio_num_channels);
  ByteStream* stream = wweStreamNew(&kPlainStreamOps, r, 1, 0);
  if (!stream) {
    delete r;
    return nullptr;
  }
  // alsaStep skips its work unless the code is 0, so it must be cleared before the first step.
  wweStreamSetRC(stream, 0);

  snd_pcm_t* device = nullptr;
  snd_pcm_hw_params_t* p = nullptr;
  // The chain stops at the first failure, so no call gets a device or parameter set that was not
  // made. The rate is set exactly: a device that cannot run at 16 kHz fails here instead of
  // delivering another rate.
  if (alsaStep(stream, snd_pcm_open(&device, deviceName, SND_PCM_STREAM_CAPTURE, 0)) &&
      alsaStep(stream, snd_pcm_hw_params_malloc(&p)) && alsaStep(stream, snd_pcm_hw_params_any(device, p)) &&
      alsaStep(stream, snd_pcm_hw_params_set_access(device, p, SND_PCM_ACCESS_RW_INTERLEAVED)) &&
      alsaStep(stream, snd_pcm_hw_params_set_format(device, p, r->sampleSize == 4 ? SND_PCM_FORMAT_S32_LE
                                                                                  : SND_PCM_FORMAT_S16_LE)) &&
      alsaStep(stream, snd_pcm_hw_params_set_channels(device, p, static_cast<unsigned>(r->channels))) &&
      alsaStep(stream, snd_pcm_hw_params_set_rate(device, p, kPlainRate, 0))) {
    snd_pcm_uframes_t period = kPeriodFrames;
    if (alsaStep(stream, snd_pcm_hw_params_set_period_size_near(device, p, &period, nullptr)) &&
        alsaStep(stream, snd_pcm_hw_params_get_period_size(p, &period, nullptr))) {
      snd_pcm_uframes_t buffer = 10 * period;
      // Scales to the nearest whole multiple: a period of 240 gives 2400, 16000 / 2400 + 0.5 is
      // cut to 7, and the buffer becomes 16800 frames.
      if (buffer < kMinimumBufferFrames)
        buffer *= static_cast<snd_pcm_uframes_t>(static_cast<double>(kMinimumBufferFrames) / buffer + 0.5);
      if (alsaStep(stream, snd_pcm_hw_params_set_buffer_size_near(device, p, &buffer)) &&
          alsaStep(stream, snd_pcm_hw_params(device, p)) &&
          alsaStep(stream, snd_pcm_hw_params_get_buffer_size(p, &buffer)))
        r->bufferFrames = buffer;
    }
  }
  if (p) snd_pcm_hw_params_free(p);
  if (wweStreamRC(stream) == 0 && (r->sampleSize == 4 || r->channels > 1)) {
    // For example two 32-bit channels and 16800 frames need 8 x 16800 = 134400 bytes.
    r->conversionBytes = r->frameBytes() * r->bufferFrames;
    r->conversion = static_cast<unsigned char*>(std::malloc(r->conversionBytes));
    if (!r->conversion) alsaStep(stream, -ENOMEM);
  }
  // On failure the device is closed here and r->device stays null, so plainRelease does not close
  // it a second time. The error text is copied into the record for plainOpen.
  if (wweStreamRC(stream) != 0 || r->bufferFrames == 0) {
    if (device) snd_pcm_close(device);
    r->errorText = strdup(wweStreamErrorDetail(stream));
  } else {
    r->device = device;
  }
  return stream;
}

}  // namespace velmora::vsdk::afe
