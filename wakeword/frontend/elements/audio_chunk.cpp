// audio-chunk: collects a whole recording from a PCM stream and, when the stream ends, emits
// it as one DataFlowAudio object (one per enrollment recording).

#include <cmath>
#include <cstring>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_audio.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

enum : int32_t { kSampleRate = 48, kMaxChunkTime = 69 };

constexpr const char* kInput = "audio-pcm";
constexpr const char* kOutput = "audio-pcm-object";
constexpr size_t kInputMaxChunk = 16000;
// The longest recording held: 2^24 samples (over 17 minutes at 16 kHz, 32 MiB). A stored
// model asking for more is refused rather than allowed to exhaust the device's memory.
constexpr double kMaxCapacity = 16777216.0;

// The zero fill leaves samples null and both counts at 0, which dfAudioNew relies on: it allocates
// no sample array for an empty recording.
void* initAudio(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}

void destroyAudio(void* payload) { memFree(static_cast<DataFlowAudio*>(payload)->samples); }

constexpr RcType kAudioType = {"DataFlowAudio", initAudio, nullptr, destroyAudio};

struct AudioChunk {
  static constexpr const char* kTypeName = "audio-chunk";
  int16_t* buffer = nullptr;
  double maxChunkTime = 0.0;
  size_t capacity = 0;
  // Counted in samples, not bytes, as is capacity; it is also the offset at which the next push
  // writes.
  size_t buffered = 0;
  int32_t sampleRate = 0;
  // Stays set from the end-of-input state until the recording is emitted or the element is reset,
  // so an init in between still declares a minimum chunk of 0.
  bool endOfInput = false;
  ~AudioChunk() { memFree(buffer); }
};

// Items are 2 bytes, one int16 sample. A minChunk of 1 makes a push wait for input; 0 lets a push
// come with none, which the final emission needs.
int declareInput(DataFlow* e, size_t minChunk) {
  return declarePort(e, DF_INPUT, kInput, 2, minChunk, kInputMaxChunk);
}

int chunkSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<AudioChunk>(e);
  if (!hasValue(record)) return 0;
  switch (settingId(record)) {
    case kSampleRate: p->sampleRate = record->value.i; break;
    case kMaxChunkTime: p->maxChunkTime = record->value.d; break;
    default: return DF_RC_SETTING_NOT_FOUND;
  }
  // Both settings determine the capacity, so either change has to go through chunkInit again.
  return dfRequireInit(e);
}

int chunkInit(DataFlow* e) {
  auto* p = privateOf<AudioChunk>(e);
  if (int rc = requireConfig(e, {"sample-rate", "max-chunk-time"}); rc != 0) return rc;
  if (int rc = validate(e, Rule::kPositive, "sample-rate", p->sampleRate); rc != 0) return rc;
  if (int rc = validate(e, Rule::kLargerThanZeroReal, "max-chunk-time", p->maxChunkTime); rc != 0) {
    return rc;
  }
  // Rounded up to whole samples: 16000 Hz for 2.5 s gives 40000.
  const double capacity = std::ceil(p->sampleRate * p->maxChunkTime);
  // Tested while still a double, before the cast to size_t; the negated form also refuses NaN. At
  // 16000 Hz the limit is 1048.576 seconds.
  if (!(capacity <= kMaxCapacity)) {
    dfSetDetail(e, "max-chunk-time must be at most %.3f seconds, not %f.",
                kMaxCapacity / p->sampleRate, p->maxChunkTime);
    return DF_RC_OUT_OF_RANGE;
  }
  p->capacity = static_cast<size_t>(capacity);
  p->buffer = static_cast<int16_t*>(memRealloc(p->buffer, p->capacity * sizeof(int16_t)));
  // An init during a recording may shrink the buffer; the count is cut to fit, losing the newest
  // samples.
  if (p->buffered > p->capacity) p->buffered = p->capacity;
  int rc = declareInput(e, p->endOfInput ? 0 : 1);
  if (rc == 0) {
    rc = declarePort(e, DF_OUTPUT, kOutput, static_cast<int32_t>(sizeof(void*)), 1, 5,
                     DF_PORT_FLAG_OBJECTS);
  }
  return rc;
}

// Forgets the samples but keeps the allocation and capacity for the next recording.
void restart(AudioChunk* p) {
  p->buffered = 0;
  p->endOfInput = false;
}

int chunkState(DataFlow* e, int state) {
  auto* p = privateOf<AudioChunk>(e);
  if (state == DF_STATE_END_OF_INPUT) {
    // One more push without input emits what is held.
    p->endOfInput = true;
    return declareInput(e, 0);
  }
  if (isReset(state)) {
    restart(p);
    return declareInput(e, 1);
  }
  return 0;
}

int chunkPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<AudioChunk>(e);
  const size_t available = in[0].available;
  // Refuses input that would reach the capacity, not just exceed it: with 40000 slots and 39000
  // held, 999 more samples fit and 1000 do not. Nothing is copied or consumed on refusal.
  if (available + p->buffered >= p->capacity) {
    dfSetDetail(e, "Audio chunk input buffer overflow: limit is %.3f seconds.", p->maxChunkTime);
    return DF_RC_BUFFER_FULL;
  }
  if (available > 0) {
    std::memcpy(p->buffer + p->buffered, in[0].data, available * sizeof(int16_t));
    p->buffered += available;
    in[0].done = available;
  }
  // Before the end of input a push only collects, leaving the output port untouched.
  if (!p->endOfInput) return 0;
  // Restores the minimum of 1 so that the next push waits for a new recording. It comes before the
  // emission, so a failure here leaves the held samples and the flag in place.
  if (int rc = declareInput(e, 1); rc != 0) return rc;
  // The object gets its own copy of the samples, so the buffer can be reused at once. This must
  // precede restart, which zeroes the count passed here.
  DataFlowAudio* audio = dfAudioNew(p->buffer, static_cast<uint32_t>(p->buffered),
                                    static_cast<uint32_t>(p->sampleRate));
  restart(p);
  static_cast<void**>(out[0].data)[0] = audio;
  out[0].done = 1;
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" DataFlowAudio* dfAudioNew(const int16_t* samples, uint32_t count, uint32_t sampleRate) {
  auto* audio = static_cast<DataFlowAudio*>(rcAlloc(sizeof(DataFlowAudio), &kAudioType));
  if (count > 0) {
    audio->samples = static_cast<int16_t*>(memAlloc(size_t{count} * sizeof(int16_t)));
    std::memcpy(audio->samples, samples, size_t{count} * sizeof(int16_t));
  }
  audio->sampleCount = count;
  audio->sampleRate = sampleRate;
  return audio;
}

extern "C" WweRC z51et(void) {
  return registerType({2, "audio-chunk", "audio stream segmentation", "z51et",
                       createZeroed<AudioChunk>, chunkState, chunkInit, chunkPush, chunkSetting},
                      {{kSampleRate, nullptr}, {kMaxChunkTime, nullptr}});
}
