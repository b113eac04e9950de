// "vad-efsdet": gates an audio stream with the speech detector over the frame log energies of
// a feature extractor. Audio is collected in a ring until speech is confirmed; the ring from
// the backed-off onset is then sent on and the audio passes until the speech ends.

#include <algorithm>
#include <cmath>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_sdet.h"

namespace wwe::element {
namespace {

// Implements a voice gate as one element with private state EfsdetVad and two modes, collecting
// and passing. Settings land in the private struct and are pushed into a live detector, while
// efInit reads the framing from the extractor, sizes the ring, creates the detector and declares
// the ports. Each efPush runs the detector on the log energies first, and its state then decides
// whether audio goes into the ring, leaves through release, or is copied straight to the output.
// The end of speech, a limit or the end of input goes through endOfSpeech, which resets the
// element and tells the downstream peer. Detector and ring have to be reset together, because
// frame numbers are turned into sample positions.
enum : int32_t {
  kSilenceThreshold = 352,
  kSpeechThreshold = 353,
  kBackoff = 354,
  kLeadingSilence = 356,
  kLongTermMs = 357,
  kMaxRecording = 358,
  kMinDuration = 359,
  kShortTermMs = 360,
  kTHi = 361,
  kTrailingSilence = 362
};
constexpr uint32_t kFeatureVad = 21;
constexpr int kCollecting = 0, kPassing = 1;

struct EfsdetVad {
  static constexpr const char* kTypeName = "vad-efsdet";
  SpeechDetector* detector = nullptr;
  // The element behind the audio output, held through keep since the last init; null when nothing
  // is connected, in which case the end of speech is not passed on.
  DataFlow* peer = nullptr;
  buffer* ring = nullptr;
  int mode = kCollecting;
  size_t samplesPerFrame = 0;
  int32_t rate = 0;
  float frameMs = 0;
  float silenceThreshold = 0, speechThreshold = 0;
  // Times as uint16, the type the detector takes. After pushParams they hold what the detector
  // made of them, so they can differ from the values set.
  uint16_t backoff = 0, leading = 0, longTerm = 0, maxRecording = 0, minDuration = 0,
           shortTerm = 0, tHi = 0, trailing = 0;
  ~EfsdetVad() {
    sdetFree(detector);
    rcRelease(peer);
    rcRelease(ring);
  }
  // max-recording as the detector sees it: the ring's audio comes on top of it.
  uint16_t detectorMaxRecording() const {
    // Capacity in samples becomes milliseconds: 16000 samples at 16000 per second are 1000 ms, so
    // a max-recording of 5000 reaches the detector as 4000. A ring longer than the limit gives 0
    // instead of a negative number that would not fit the unsigned result.
    const double ringMs = ring != nullptr ? bufferCapacity(ring) * 1000.0 / rate : 0;
    return static_cast<uint16_t>(std::max(0.0, maxRecording - ringMs));
  }
};

struct TimeSetting {
  int32_t id;
  uint16_t EfsdetVad::*field;
  // True for the times that enter the ring capacity in efInit. Changing one of them needs a new
  // init; the others take effect in the running detector alone.
  bool resizesRing;
};
const TimeSetting kTimes[] = {
    {kBackoff, &EfsdetVad::backoff, true},           {kLeadingSilence, &EfsdetVad::leading, false},
    {kLongTermMs, &EfsdetVad::longTerm, false},      {kMaxRecording, &EfsdetVad::maxRecording, false},
    {kMinDuration, &EfsdetVad::minDuration, false},  {kShortTermMs, &EfsdetVad::shortTerm, false},
    {kTHi, &EfsdetVad::tHi, true},                   {kTrailingSilence, &EfsdetVad::trailing, false},
};

// The settings into a live detector; the effective values come back into the private copies
// (max-recording keeps the value as set).
void pushParams(EfsdetVad* p) {
  if (p->detector == nullptr) return;
  // The detector gets a local copy because it writes back through the pointer. Passing the field
  // itself would store the reduced value, and the next push would subtract the ring a second time.
  uint16_t maxRecording = p->detectorMaxRecording();
  sdetSetParams(p->detector, &p->leading, &p->trailing, &p->backoff, &maxRecording, &p->tHi,
                &p->minDuration, &p->silenceThreshold, &p->speechThreshold, &p->shortTerm,
                &p->longTerm);
}

void reset(EfsdetVad* p) {
  // Positions restart with the ring so that detector frames and ring samples stay aligned.
  sdetReset(p->detector, 0, 1);
  if (p->ring != nullptr) bufferReset(p->ring);
  p->mode = kCollecting;
}

// The reset comes before the peer is told, so the element is already collecting again when the
// peer reacts. The peer's return code becomes the result of the push or state change that led
// here.
int endOfSpeech(DataFlow* e, EfsdetVad* p) {
  reset(p);
  return p->peer != nullptr ? dfStateChange(p->peer, DF_STATE_END_OF_INPUT) : 0;
}

int efCreate(DataFlow* e) { return createPrivate<EfsdetVad>(e); }

int efSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<EfsdetVad>(e);
  if (!hasValue(record)) return 0;
  const int32_t id = settingId(record);
  if (id == kSilenceThreshold || id == kSpeechThreshold) {
    (id == kSilenceThreshold ? p->silenceThreshold : p->speechThreshold) =
        static_cast<float>(record->value.d);
    pushParams(p);
    return 0;
  }
  for (const TimeSetting& t : kTimes) {
    if (t.id != id) continue;
    const int32_t v = record->value.i;
    // The fields are 16 bits wide, so 65536 would be stored as 0 if it were let through.
    if (v < 0 || v > 65535) {
      dfSetDetail(e, "value %i for \"%s\" is out of range, should be [0..65535]", v, key);
      return DF_RC_OUT_OF_RANGE;
    }
    p->*t.field = static_cast<uint16_t>(v);
    const uint16_t asSet = p->maxRecording;
    pushParams(p);
    p->maxRecording = asSet;
    return t.resizesRing ? dfRequireInit(e) : 0;
  }
  return DF_RC_SETTING_NOT_FOUND;
}

// Frame size and rate from the extractor feeding "log-energy".
int readFraming(DataFlow* e, EfsdetVad* p) {
  DataFlow* source = nullptr;
  if (int rc = dfPortPeer(e, DF_INPUT, "log-energy", &source, nullptr); rc != 0) return rc;
  double frameMs = 0;
  int32_t rate = 0;
  if (int rc = dfGetDouble(source, "frame-size-ms", &frameMs); rc != 0) return rc;
  if (int rc = dfGetInt(source, "samples-per-second", &rate); rc != 0) return rc;
  // Whole samples per frame, for example 16000 samples/s with 10 ms frames give 160. The test is
  // written as a negated range so that a NaN fails it as well, and a rate of 0 is refused here
  // before detectorMaxRecording divides by it.
  const double perFrame = std::trunc(rate * frameMs / 1000.0);
  if (!(perFrame >= 1 && perFrame <= 65536)) {
    dfSetDetail(e, "%.0f samples per frame (%i samples/s, %f ms) are not usable.", perFrame, rate,
                frameMs);
    return DF_RC_INCONSISTENT;
  }
  p->frameMs = static_cast<float>(frameMs);
  p->rate = rate;
  p->samplesPerFrame = static_cast<size_t>(perFrame);
  return 0;
}

int efInit(DataFlow* e) {
  auto* p = privateOf<EfsdetVad>(e);
  if (int rc = requireConfig(e, {"silence-threshold", "speech-threshold", "backoff",
                                 "leading-silence", "long-term-ms", "max-recording",
                                 "min-duration", "short-term-ms", "t-hi", "trailing-silence"});
      rc != 0) {
    return rc;
  }
  // Has to run before the capacity is worked out, which needs both frameMs and samplesPerFrame.
  if (int rc = readFraming(e, p); rc != 0) return rc;
  DataFlow* peer = nullptr;
  if (dfPortPeer(e, DF_OUTPUT, "audio-pcm", &peer, nullptr) != 0) peer = nullptr;
  keep(&p->peer, peer);
  dfClearRC(e);  // no peer is not an error
  const auto frames = [&](uint16_t ms) { return static_cast<size_t>(std::ceil(ms / p->frameMs)); };
  // Each time is rounded up to whole frames and five frames are added. With 10 ms frames of 160
  // samples, a backoff of 200 ms and a t-hi of 70 ms give 20 + 7 + 5 = 32 frames, or 5120 samples.
  const size_t capacity = (frames(p->backoff) + frames(p->tHi) + 5) * p->samplesPerFrame;
  rcRelease(p->ring);
  p->ring = bufferNew(capacity, 2, capacity, BUFFER_OVERWRITE);
  if (p->ring == nullptr) return DF_RC_NO_MEMORY;
  rcRetain(p->ring);
  sdetFree(p->detector);
  // Created after the ring because detectorMaxRecording reads the capacity of the new ring.
  p->detector = sdetCreate(p->leading, p->trailing, p->backoff, p->detectorMaxRecording(),
                           p->frameMs, p->silenceThreshold, p->speechThreshold, p->tHi,
                           p->minDuration, 1, p->shortTerm, p->longTerm, nullptr);
  if (p->detector == nullptr) {
    dfSetDetail(e, "Speech detector initialization failed.");
    return DF_RC_INVALID_ARGUMENT;
  }
  p->mode = kCollecting;
  int rc = declarePort(e, DF_INPUT, "feature", DF_USE_PEER_ELEMENT_SIZE, 0, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "log-energy", 2, 0, 1);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "audio-pcm", 2, 1, 384);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "signal", 1, 0, 0);
  // Both chunk limits are the ring capacity, so that release can send a full ring in one push.
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "audio-pcm", 2, capacity, capacity);
  return rc;
}

// The collected audio from the backed-off onset goes out; the ring empties.
void release(EfsdetVad* p, DataFlowPort* out) {
  const uint32_t begin = sdetBegin(p->detector);
  const double read = bufferReadPosition(p->ring);
  double from = read;
  if (begin >= p->backoff) {
    // The onset can lie further back than the ring reaches; the start is then the oldest sample
    // still held.
    from = std::max(read, static_cast<double>(p->samplesPerFrame) * (begin - p->backoff));
  }
  const size_t available = bufferAvailable(p->ring);
  const size_t skip = std::min(available, static_cast<size_t>(from - read));
  // With 5000 samples held and 1200 to skip, 3800 go out if the port has room for them. What does
  // not fit is dropped by the clear below.
  const size_t n = std::min(available - skip, out->available);
  bufferPeek(out->data, n * 2, p->ring, skip, n);
  out->done = n;
  bufferClear(p->ring);
  p->mode = kPassing;
}

int efPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<EfsdetVad>(e);
  // Kept from before the switch, since release changes the mode within this push. A timeout ends
  // the input only if the push began in collecting mode.
  const int wasMode = p->mode;
  const int state = sdetProcess(p->detector, static_cast<const int16_t*>(in[1].data),
                                static_cast<int>(in[1].available));
  in[1].done = in[1].available;
  in[0].done = in[0].available;
  if (p->mode == kCollecting) {
    // The new audio enters the ring before release runs, so the push that confirms speech sends
    // its own samples too, and the copy in the other branch starts with the next push.
    in[2].done = bufferWrite(p->ring, in[2].data, in[2].available);
    if (state == SDET_SPEECH || state == SDET_TRAILING) release(p, &out[0]);
  } else {
    const size_t n = std::min(out[0].available, in[2].available);
    std::copy_n(static_cast<const int16_t*>(in[2].data), n, static_cast<int16_t*>(out[0].data));
    in[2].done = n;
    out[0].done = n;
  }
  if (state == SDET_ENDED || state == SDET_LIMIT || (state == SDET_TIMEOUT && wasMode == kCollecting)) {
    return endOfSpeech(e, p);
  }
  // The detector has gone back to idle while audio was passing: the gate closes and collects
  // again, without an end of input for the peer.
  if (state == SDET_IDLE && wasMode == kPassing) reset(p);
  return 0;
}

int efState(DataFlow* e, int state) {
  auto* p = privateOf<EfsdetVad>(e);
  if (isReset(state)) {
    reset(p);
  } else if (state == DF_STATE_END_OF_INPUT) {
    return endOfSpeech(e, p);
  }
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC w551j(void) {
  // A new time setting needs an id, an entry here and a row in kTimes; efSetting answers an id it
  // finds nowhere with DF_RC_SETTING_NOT_FOUND.
  return registerType({kFeatureVad, "vad-efsdet", "efsdet-based voice activity detector", "w551j",
                       efCreate, efState, efInit, efPush, efSetting},
                      {{kSilenceThreshold, nullptr},
                       {kSpeechThreshold, nullptr},
                       {kBackoff, nullptr},
                       {kLeadingSilence, nullptr},
                       {kLongTermMs, nullptr},
                       {kMaxRecording, nullptr},
                       {kMinDuration, nullptr},
                       {kShortTermMs, nullptr},
                       {kTHi, nullptr},
                       {kTrailingSilence, nullptr}});
}
