// The splitter between an interleaved 16 kHz source and the wake-word sessions.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vsdk-curl/src/audio/AudioFrontEnds.h"

namespace velmora::vsdk::afe {

namespace {

// Serves one reader from an interleaved source and feeds the other consumers on the way. Each
// multiRead is cut into parts; readPart fills the frame buffer from the source, gives channel 0 to
// the reader, runs every further session on its own channel, and last puts the speech channel into
// the voice ring. All of this happens inside the reader's call, so the reader's pace drives the
// other sessions.
constexpr uint32_t kBlockFrames = 1024;
constexpr int kEndOfStream = 1;
constexpr WweRC kPushedInputEnded = static_cast<WweRC>(56);

// The source is held by a counted reference. The session array and the voice ring are only
// borrowed and must outlive the stream; the array is read again for each part, and a null entry is
// skipped.
struct MultiChannel {
  std::vector<int16_t> frames;                     // channels x 1024
  std::vector<std::vector<int16_t>> sessionBuffers;  // one per session after the first, at least one
  ByteStream* source = nullptr;
  WweSession* sessions = nullptr;
  int channels = 1;
  int sessionCount = 1;
  int asrChannel = 0;
  LockFreeCircularAudioBuffer<int16_t>* voiceAudio = nullptr;

  // A channel index outside the frame reads channel 0: what the device heard, without reading
  // past the frame.
  int channelOrFirst(int channel) const { return channel >= 0 && channel < channels ? channel : 0; }
};

MultiChannel* recordOf(ByteStream* stream) { return static_cast<MultiChannel*>(wweStreamGetData(stream)); }

int multiOpen(ByteStream* stream) { return wweStreamOpen(recordOf(stream)->source); }
int multiClose(ByteStream* stream) { return wweStreamClose(recordOf(stream)->source); }

// Gives back the reference taken in streamFromMultiChannel, before the record that holds the
// pointer is deleted.
void multiRelease(ByteStream* stream) {
  MultiChannel* m = recordOf(stream);
  wweRelease(m->source);
  delete m;
}

// Steps through the frames by the channel count: channel 2 of 4 reads samples 2, 6, 10 and so on.
void copyChannel(const MultiChannel& m, int channel, int16_t* out, uint32_t frames) {
  const int16_t* in = m.frames.data() + channel;
  for (uint32_t k = 0; k < frames; ++k) out[k] = in[static_cast<size_t>(k) * m.channels];
}

// One part of at most 1024 frames.
bool readPart(ByteStream* stream, MultiChannel& m, int16_t* destination, uint32_t frames) {
  const size_t wanted = static_cast<size_t>(frames) * 2 * m.channels;
  auto* bytes = reinterpret_cast<unsigned char*>(m.frames.data());
  // The source may deliver less than asked, so reading goes on until the part is full. If it ends
  // first, the incomplete part reaches neither the reader nor the sessions.
  for (size_t got = 0; got < wanted;) {
    const size_t n = wweStreamRead(m.source, bytes + got, 1, wanted - got);
    if (n == 0) {
      wweStreamSetRC(stream, kEndOfStream);
      return false;
    }
    got += n;
  }
  copyChannel(m, 0, destination, frames);
  const size_t sessionBytes = static_cast<size_t>(frames) * 2;
  for (int i = 1; i < m.sessionCount; ++i) {
    std::vector<int16_t>& buffer = m.sessionBuffers[i - 1];
    copyChannel(m, m.channelOrFirst(i), buffer.data(), frames);
    WweSession session = m.sessions[i];
    if (!session) continue;
    wweSetStream(session, "->audio-pcm", wweStreamFromMemory(buffer.data(), sessionBytes, 0));
    // This code is the expected end of a pushed part, not an error; it is cleared so that the
    // session can run on the next one.
    if (wweRun(session) == kPushedInputEnded) wweClearRC(session);
  }
  // Buffer 0 is reused as scratch space once session 1 has finished its run, which is why one
  // buffer exists even with a single session.
  std::vector<int16_t>& asr = m.sessionBuffers[0];
  copyChannel(m, m.channelOrFirst(m.asrChannel), asr.data(), frames);
  if (m.voiceAudio) {
    // Producer and consumer of this ring are both on the voice thread.
    if (m.voiceAudio->available() < frames) m.voiceAudio->dropOldest(frames);
    m.voiceAudio->write(asr.data(), frames);
  }
  return true;
}

// Counts are in bytes outside and 16-bit samples inside; an odd last byte is left out. A request
// for 2500 samples is served as 1024, 1024 and 452.
size_t multiRead(ByteStream* stream, void* buffer, size_t bytes) {
  MultiChannel* m = recordOf(stream);
  auto* destination = static_cast<int16_t*>(buffer);
  const size_t frames = bytes / 2;
  // Reads above the frame buffer are served 1024 frames at a time.
  for (size_t done = 0; done < frames;) {
    const auto part = static_cast<uint32_t>(std::min<size_t>(frames - done, kBlockFrames));
    if (!readPart(stream, *m, destination + done, part)) return 0;
    done += part;
  }
  return frames * 2;
}

const ByteStreamOps kMultiChannelOps = {"Multi-channel stream from file", multiOpen, multiClose, multiRelease,
                                        multiRead, nullptr};

}  // namespace

ByteStream* streamFromMultiChannel(ByteStream* source, WweSession* sessions, int channels, int sessionCount,
                                   int asrChannel, LockFreeCircularAudioBuffer<int16_t>* voiceAudio) {
  if (!source || channels < 1) return nullptr;
  auto* m = new MultiChannel;
  m->channels = channels;
  m->sessionCount = std::max(sessionCount, 1);
  m->asrChannel = asrChannel;
  m->sessions = sessions;
  m->voiceAudio = voiceAudio;
  m->frames.resize(static_cast<size_t>(channels) * kBlockFrames);
  m->source = static_cast<ByteStream*>(wweRetain(source));
  ByteStream* stream = wweStreamNew(&kMultiChannelOps, m, 1, 0);
  if (!stream) {
    wweRelease(m->source);
    delete m;
    return nullptr;
  }
  // A count of 1 or 2 gives one buffer, 3 gives two.
  m->sessionBuffers.assign(static_cast<size_t>(std::max(m->sessionCount, 2) - 1), std::vector<int16_t>(kBlockFrames));
  return stream;
}

}  // namespace velmora::vsdk::afe
