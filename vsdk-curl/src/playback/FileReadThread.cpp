/*
 * Feeds a capture input ring with test audio, pairing each usable noise clip with each speech item
 * in turn. For every pair, playBlock() tops up the mixer's music fader with looping noise and,
 * after a pre-roll and once the network is up, its tts fader with speech. It then mixes as many
 * frames as all the rings allow, converts them to 32-bit integers, writes them to the input ring
 * and waits for most of their playing time. The mixer and its rings live for the whole run, while
 * positions and the played count restart with each pair. Clearing the provider's running flag ends
 * the loops at their next check.
 */
#include "FileReadThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackMixer.h"
#include "TestAudioFiles.h"
#include "common/PathUtils.h"

namespace velmora::playback {
namespace {
using vsdk::afe::afeLog;
using vsdk::afe::ALSAProviderData;
using vsdk::afe::kAfeInfo;

// Linux limits thread names to 15 characters plus the terminator; a longer name would be refused.
constexpr const char* kThreadName = "vsdk-file";
constexpr const char* kDebugMixerOutput = "debug_mixer_output";
constexpr const char* kAddMirroredSpeech = "add_mirrored_speech";
constexpr float kNoiseScale = 5.2248056e-10f;  // 2^-31 at +1 dB: noise a little above full scale
// Maps the full int32 range to [-1, 1): -2147483648 becomes -1.
constexpr float kSpeechScale = 1.0f / 2147483648.0f;
constexpr uint32_t kBufferSamples = 65536;
// Noise heard in each pair before its speech may begin; at 48000 Hz and two channels this is
// 1,440,000 samples.
constexpr uint32_t kPreRollSeconds = 15;
constexpr auto kRoomWait = std::chrono::milliseconds(10);

struct SpeechItem {
  std::string path;
  bool mirrored;
};

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using WavWriter = std::unique_ptr<SNDFILE, SndfileCloser>;

// A fresh file in /tmp only: an existing name (or a planted link) is never written through.
WavWriter openDebugWav(const std::string& path, unsigned ch, unsigned rate) {
  // On failure the caller gets a null writer, and the pair plays without a debug file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(ch);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
  // SF_TRUE hands the descriptor to libsndfile, so closing the writer closes it too.
  WavWriter writer(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE));
  if (!writer) close(fd);
  return writer;
}

// Reverses the order inside each frame and leaves the frames in place: 1 2 3 4 becomes 4 3 2 1.
void reverseChannels(TestAudio& audio) {
  const uint32_t c = audio.channels;
  for (uint32_t f = 0; f < audio.frames; ++f) std::reverse(&audio.samples[f * c], &audio.samples[f * c] + c);
}

// State of one run. The provider and its context are borrowed, not owned, and must outlive it.
class FilePlayback {
 public:
  // The mixer gets the same channel count for music and speech and an empty band list, so it adds
  // speech sample by sample and does no equalising.
  FilePlayback(ALSAProviderData* provider, unsigned rate, unsigned ch, unsigned c)
      : p_(*provider),
        context_(provider->context),
        rate_(rate),
        ch_(ch),
        c_(c),
        mixer_(ch, ch, {}, static_cast<float>(rate)),
        blockSamples_(std::min(ch * FaderStream::kBlockFrames, kBufferSamples)),
        mix_(kBufferSamples),
        out_(kBufferSamples),
        widened_(static_cast<size_t>(FaderStream::kBlockFrames) * std::max(c, ch)),
        preRoll_(static_cast<uint64_t>(rate) * ch * kPreRollSeconds),
        networkSeen_(context_->networkStatus()) {}

  void run();

 private:
  bool running() const { return p_.running.load(); }
  vsdk::VsdkLiteCallbacks* callbacks() const { return context_->callbacks(); }
  void reportName(const std::string& name) {
    if (callbacks()) callbacks()->OnFilename(name.c_str());
  }
  bool playable(const TestAudio& audio, const std::string& path, const char* what);
  void playPair(const TestAudio& noise, const std::string& noisePath, const SpeechItem& item);
  // Returns false when the item ends (all played, or running cleared).
  bool playBlock(const TestAudio& noise, const TestAudio& speech, WavWriter& writer);
  uint32_t queue(FaderStream& fader, const int32_t* samples, uint32_t n, float scale);
  void writeFrames(uint32_t frames, WavWriter& writer);
  void pace(uint32_t frames);

  ALSAProviderData& p_;
  vsdk::VsdkLite* context_;
  unsigned rate_, ch_, c_;
  bool debugOutput_ = false;
  PlaybackMixer mixer_;
  // At most kBlockFrames frames, which is what widened_ is sized for; two channels give 2048
  // samples.
  uint32_t blockSamples_;
  // Shared by two steps: queue() uses it for conversion and mix() for its output, so all queueing
  // for a block must come before the mixing.
  std::vector<float> mix_;
  std::vector<int32_t> out_;
  std::vector<int32_t> widened_;
  uint64_t preRoll_;
  // Latches once the network has been seen, so the played count is reset for it at most once in a
  // run.
  bool networkSeen_;
  // Per item.
  uint64_t speechPos_ = 0, noisePos_ = 0, played_ = 0;
};

// Samples go interleaved and unconverted into rings of ch_ channels, so a file with another
// channel count would be split into the wrong frames.
bool FilePlayback::playable(const TestAudio& audio, const std::string& path, const char* what) {
  if (audio.channels != ch_) {
    afeLog(context_, kAfeInfo, "do_file_read: %s %s has %u channels, not %u, skipped", what, path.c_str(),
           audio.channels, ch_);
    return false;
  }
  return true;
}

void FilePlayback::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  afeLog(context_, kAfeInfo, "do_file_read: started");
  const auto& config = context_->config();
  const auto& options = config.playback_raw_mic_audio_options;
  // A plain substring search, so the options may be in any order and with any separator.
  debugOutput_ = options.find(kDebugMixerOutput) != std::string::npos;
  const bool mirrored = options.find(kAddMirroredSpeech) != std::string::npos;
  afeLog(context_, kAfeInfo, "do_file_read: options%s%s", debugOutput_ ? " debug_mixer_output" : "",
         mirrored ? " add_mirrored_speech" : "");

  const std::string noiseDir = config.record_request_dir + "/noise";
  const std::string speechDir = config.record_request_dir + "/speech";
  const auto noiseList = listDirectory(noiseDir);
  afeLog(context_, kAfeInfo, "do_file_read: %u files in %s", static_cast<unsigned>(noiseList.size()), noiseDir.c_str());
  std::vector<SpeechItem> speechList;
  for (const auto& path : listDirectory(speechDir)) {
    speechList.push_back({path, false});
    // The mirrored item directly follows its plain one, so three files give six items.
    if (mirrored) speechList.push_back({path, true});
  }
  afeLog(context_, kAfeInfo, "do_file_read: %u files in %s", static_cast<unsigned>(speechList.size()),
         speechDir.c_str());

  // Started once for the whole run: the music fader carries on from one pair to the next, with no
  // new fade-in at each.
  mixer_.music().start(100);
  for (size_t i = 0; i < noiseList.size() && running(); ++i) {
    // Read once and reused for every speech item. Zero channels means there is nothing to play or
    // to report below.
    const TestAudio clip = read_noise_file(callbacks(), rate_, noiseList[i]);
    if (!clip.empty() && playable(clip, noiseList[i], "noise")) {
      for (const auto& item : speechList) {
        if (!running()) break;
        playPair(clip, noiseList[i], item);
      }
    } else if (clip.channels != 0 && clip.empty()) {
      // Nothing of it would ever reach the mixer, so nothing could be played over it.
      afeLog(context_, kAfeInfo, "do_file_read: noise %s has no frames to loop, skipped", noiseList[i].c_str());
    }
    // The closing empty name is sent only if the run gets through the last noise file; a stopped
    // run or an empty noise directory sends none.
    if (i + 1 == noiseList.size() && running()) {
      reportName("");
      afeLog(context_, kAfeInfo, "do_file_read: done");
    }
  }
}

void FilePlayback::playPair(const TestAudio& noise, const std::string& noisePath, const SpeechItem& item) {
  TestAudio speech = readTestAudio(callbacks(), item.path);
  if (speech.channels == 0) return;  // cannot be opened
  if (item.mirrored && speech.frames > 0 && speech.channels >= 2) reverseChannels(speech);
  afeLog(context_, kAfeInfo, "read_speech_file: %s %d ch %llu frames, mirrored: %s", item.path.c_str(),
         static_cast<int>(speech.channels), static_cast<unsigned long long>(speech.headerFrames),
         item.mirrored ? "yes" : "no");
  if (!playable(speech, item.path, "speech")) return;

  const std::string name =
      splitPath(noisePath).second + "+" + splitPath(item.path).second + (item.mirrored ? "-mirrored" : "");
  reportName(name);
  // Local to the pair, so the debug file is closed when this method returns.
  WavWriter writer;
  if (debugOutput_) writer = openDebugWav("/tmp/" + name + "_out.wav", ch_, rate_);

  speechPos_ = noisePos_ = played_ = 0;
  while (playBlock(noise, speech, writer)) {
  }
}

// Converts and writes in chunks of at most kBufferSamples: 150000 samples go as 65536, 65536 and
// 18928. It stops when the ring takes less than offered and returns what was taken, so the
// caller's position advances by that much and the rest is offered again later.
uint32_t FilePlayback::queue(FaderStream& fader, const int32_t* samples, uint32_t n, float scale) {
  uint32_t done = 0;
  while (done < n) {
    const uint32_t chunk = std::min(n - done, kBufferSamples);
    for (uint32_t i = 0; i < chunk; ++i) mix_[i] = static_cast<float>(samples[done + i]) * scale;
    const uint32_t wrote = fader.ring().write(mix_.data(), chunk);
    done += wrote;
    if (wrote < chunk) break;
  }
  return done;
}

bool FilePlayback::playBlock(const TestAudio& noise, const TestAudio& speech, WavWriter& writer) {
  const uint64_t speechTotal = static_cast<uint64_t>(ch_) * speech.frames;
  const uint64_t noiseTotal = static_cast<uint64_t>(ch_) * noise.frames;
  FaderStream::Ring& music = mixer_.music().ring();
  FaderStream::Ring& tts = mixer_.tts().ring();
  const bool listening = context_->state() == vsdk::kVsdkStateListening;
  // An item ends only when its speech is fully queued, the tts ring is empty and the context is
  // not listening; until then noise keeps playing. Speech without frames meets the first condition
  // at once.
  if (speechPos_ == speechTotal && tts.used() == 0 && !listening) return false;
  if (!networkSeen_ && context_->networkStatus()) {
    afeLog(context_, kAfeInfo, "do_file_read: got network, resetting play count");
    // Restarts the pre-roll, so a full stretch of noise precedes the speech after the network
    // comes up.
    played_ = 0;
    networkSeen_ = true;
  }
  // Waits until the input ring has room for at least one frame, checking running between sleeps so
  // that a stalled consumer cannot hold up a stop.
  while (p_.inputRing->available() < c_) {
    if (!running()) return false;
    std::this_thread::sleep_for(kRoomWait);
  }
  if (!running()) return false;

  const bool underway = speechPos_ > 0 && speechPos_ < speechTotal;
  uint32_t t;
  // No noise is added from here on. The tts ring cannot be empty, or the item would have ended
  // above, so t is greater than zero.
  if (speechPos_ == speechTotal && music.used() >= tts.used() && !listening) {
    t = music.used();  // only the rest of the speech is mixed out
  } else {
    if (played_ == 0) afeLog(context_, kAfeInfo, "do_file_read: starting to play noise");
    if (noisePos_ != noiseTotal) {
      const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(noiseTotal - noisePos_, music.available()));
      noisePos_ += queue(mixer_.music(), noise.samples.data() + noisePos_, k, kNoiseScale);
    }
    // While speech is partly queued, the smaller fill level sets the limit; mixing more than the
    // tts ring holds would put silence into the middle of the speech.
    t = underway ? std::min(music.used(), tts.used()) : music.used();
    // Wraps round so that the noise loops. run() lets in only clips with frames, so there is
    // always something to queue.
    if (noisePos_ == noiseTotal) noisePos_ = 0;
    if (context_->networkStatus() && played_ >= preRoll_ && speechPos_ < speechTotal) {
      if (speechPos_ == 0) afeLog(context_, kAfeInfo, "do_file_read: starting to play speech");
      // Called for each block, but has an effect only when the fader has gone idle or is fading
      // out.
      mixer_.tts().start(0);
      const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(speechTotal - speechPos_, tts.available()));
      speechPos_ += queue(mixer_.tts(), speech.samples.data() + speechPos_, k, kSpeechScale);
      const bool stillUnderway = speechPos_ > 0 && speechPos_ < speechTotal;
      // Computed again because the speech just queued has changed both the fill level and possibly
      // the underway state.
      t = stillUnderway ? std::min(music.used(), tts.used()) : music.used();
    }
  }

  // The two sides count frames differently, c_ samples in the input ring and ch_ in the mixer.
  // With c_ 8, ch_ 2, room for 4000 samples and t 48000, the room allows 500 frames and the block
  // 1024, so 500 are mixed.
  const uint32_t frames = std::min(p_.inputRing->available() / c_, std::min(blockSamples_, t) / ch_);
  if (frames == 0) return true;
  mixer_.mix(mix_.data(), frames * ch_);
  PlaybackMixer::toInt32(mix_.data(), out_.data(), frames * ch_);
  played_ += static_cast<uint64_t>(frames) * ch_;
  writeFrames(frames, writer);
  pace(frames);
  return true;
}

void FilePlayback::writeFrames(uint32_t frames, WavWriter& writer) {
  const int32_t* source = out_.data();
  if (c_ == ch_) {
    p_.inputRing->write(source, frames * c_);
  } else {
    const uint32_t copied = std::min(ch_, c_);
    // Channels beyond the mixer's stay zero: with ch_ 2 and c_ 4 a frame becomes L R 0 0. If ch_
    // is the larger, the surplus channels are dropped.
    std::fill(widened_.begin(), widened_.begin() + frames * c_, 0);
    for (uint32_t f = 0; f < frames; ++f) std::copy_n(source + f * ch_, copied, widened_.data() + f * c_);
    p_.inputRing->write(widened_.data(), frames * c_);
  }
  // The debug file gets the mixer's own layout, not the widened one.
  if (writer) sf_writef_int(writer.get(), source, frames);
}

// About 0.9 of the block's playing time, so that the consumer's pace decides; a teardown
// (running cleared, the condition notified) cuts it short.
void FilePlayback::pace(uint32_t frames) {
  std::unique_lock<std::mutex> lock(p_.inputMutex);
  // Wakes a consumer waiting for the frames just written.
  p_.inputCondition.notify_one();
  const uint64_t scaled = 900ull * frames;
  // Less than a millisecond is not waited for; at 48000 Hz that is 53 frames or fewer.
  if (scaled < rate_) return;
  const auto sleep = std::chrono::milliseconds(scaled / rate_);
  // 1024 frames at 48000 Hz give 19 ms for a block lasting 21.3 ms. The predicate sends any
  // wake-up other than a stop back to waiting.
  p_.inputCondition.wait_for(lock, sleep, [this] { return !running(); });
}

}  // namespace

void do_file_read(ALSAProviderData* provider, unsigned rate, unsigned ch, unsigned c) {
  FilePlayback(provider, rate, ch, c).run();
}

}  // namespace velmora::playback
