// "vad1-energy": the command recogniser's endpointer. One 16-bit value per frame (a frame
// energy, or a speech probability of a net) is classified against an adaptive level, a
// ten-state machine finds the utterance's begin and end, and the element reports them: the
// "begin", "end", "silence" and "limit" handlers, the utterance audio copied out of a history
// buffer, one end byte and a marker per event.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {
namespace {

// The numeric order matters in two places: evSetting treats kBeginFrame to kEndSample as one
// range, with evResult splitting it after kBeginSample, and it subtracts kBufferName from the four
// name ids to get an index into names. Keep both groups contiguous and in this order.
enum : int32_t {
  kSampleRate = 48,
  kLatency = 195,
  kStartOffsetMs = 204,
  kPassThrough = 300,
  kBeginFrame = 316,
  kBeginMs = 317,
  kBeginSample = 318,
  kEndFrame = 319,
  kEndMs = 320,
  kEndSample = 321,
  kSilenceThreshold = 352,
  kSpeechThreshold = 353,
  kBackoff = 354,
  kHoldOver = 355,
  kLeadingSilence = 356,
  kLongTermMs = 357,
  kMaxRecording = 358,
  kMinDuration = 359,
  kShortTermMs = 360,
  kTrailingSilence = 362,
  kEmitLeadingSilence = 363,
  kFrameSize = 364,
  kSkipToFrame = 365,
  kSkipToMs = 366,
  kSkipToSample = 367,
  kSpeechBeginSample = 368,
  kSpeechEndSample = 369,
  kBeginHandler = 371,
  kEndHandler = 372,
  kLimitHandler = 373,
  kSilenceHandler = 374,
  kBufferName = 375,
  kSizeName = 376,
  kEnergyName = 377,
  kFeatureBufferName = 378,
  kIgnoreThreshold = 379,
  kFloorThreshold = 380,
  kFloorBlip = 381,
  kNoiseBlip = 382,
  kSpeechBlip = 383,
  kEndpointRc = 384,
  kMode = 385,
  kUseFeatures = 421
};
constexpr uint32_t kEnergyVadCategory = 22;
// Used both by pad, which writes this many frames, and by audioFrames, which reserves room for
// them on top of the longest stretch of audio. The two have to agree or the padding is cut short.
constexpr int kPadFrames = 33;
constexpr int kQ = 4096;  // thresholds are stored in Q12

// A null-terminated list of accepted object types, given to r550t for the settings whose value is
// a string object.
const char* const kNameTypes[] = {"keyed/string", nullptr};

// The order carries meaning: machine tests state <= kOnset for "before speech", and evPush tests
// state >= kTimeout for "finished". A new state has to be placed accordingly, and the entry array
// needs a slot for it.
enum State { kSilence, kFloor, kOnset, kSpeech, kGap, kBlip, kTrailing, kTimeout, kEnd, kLimit };
// The values are ordered as well: machine tests c < kBetween to catch plain silence and
// below-floor frames together. kSkipped marks frames before skipMark, which evPush keeps away from
// the machine.
enum Class { kBelowFloor = 1, kBetween = 2, kLoud = 3, kSkipped = 4 };  // 0: silence

// Welford's running mean and squared deviations.
struct Stats {
  double count = 0, mean = 0, m2 = 0;
  // The deviation is taken before and after the mean moves, so no samples need to be stored.
  // Adding 4 and then 8 gives count 2, mean 6 and m2 = 4 * 2 = 8.
  void add(double x) {
    count += 1;
    const double d = x - mean;
    mean += d / count;
    m2 += d * (x - mean);
  }
};

// A duration setting: its value in ms (the default until set) and its frames.
struct Duration {
  int32_t ms;
  int32_t frames = 0;
};

struct EnergyVad {
  static constexpr const char* kTypeName = "vad1-energy";
  // Configuration.
  double frameSize = 0;
  int32_t sampleRate = 0;
  int32_t passThrough = 0;
  // Thresholds in Q12, except that the silence and speech thresholds of the net modes are kept as
  // raw values. In the unprimed level modes they are offsets from the adaptive level;
  // primeThresholds uses them as fractions of the distance between noise and speech.
  int32_t floorT = 0, ignoreT = 0, silenceT = 0, speechT = 0;
  int classification = 0;
  bool primedMode = false, single = false, padAtEnd = false;
  Duration leading{5000}, trailing{1500}, maxRecording{10000}, backoff{100}, holdOver{100},
      minDuration{195}, floorBlip{45}, noiseBlip{45}, speechBlip{45};
  int32_t shortMs = 60, longMs = 700;
  int32_t latency = 0, emitLeading = 0, useFeatures = 0;
  double startOffsetMs = 0;
  int32_t endpointRc = DF_RC_STOP;
  CntrObject* names[4] = {};  // buffer, size, energy and feature-buffer names (retained)
  std::string bufferName, sizeName, energyName, featureBufferName;
  // Detector.
  int64_t t = 0, skipMark = 0, marksBegin = 0, marksEnd = 0, blipMark = 0;
  int state = kSilence;
  // The frame at which the time in each state starts to count, indexed by State. It is not
  // rewritten on every transition: returning to an earlier state without touching its entry lets
  // that state's clock run on.
  int64_t entry[10] = {};
  // level is the adaptive level in classifyLevel but the short-term average in classifyLongTerm,
  // where longLevel plays the reference. rearm leaves these four alone, so what was learned
  // carries over to the next utterance.
  int32_t level = 0, longLevel = 0, primedSpeech = 0, primedSilence = 0;
  Stats noise, speech, first;
  int32_t as = 0, al = 0, shortFrames = 0, longFrames = 0;
  bool begun = false, flushing = false, primed = false, beginKnown = false, endKnown = false,
       padded = false, initialised = false;
  int64_t beginFrame = 0, endFrame = 0;
  // The element connected to "audio-pcm", held by a reference taken in evInit and released in the
  // destructor, or null when nothing is connected.
  DataFlow* peer = nullptr;
  // Bytes per element of the "audio-pcm" output, set by declareAudio. pad and emitAudio turn
  // element counts into byte offsets with it.
  size_t audioSize = 2;

  ~EnergyVad() {
    for (CntrObject*& o : names) rcRelease(o);
    rcRelease(peer);
  }
  // Must stay in the same order as kDurationIds in evSetting, which pairs the two by index. The
  // pointers refer to this very object, so a copied EnergyVad would point into the original.
  Duration* durations[9] = {&leading, &trailing, &maxRecording, &backoff, &holdOver,
                            &minDuration, &floorBlip, &noiseBlip, &speechBlip};
  // Rounds to the nearest frame: with 15 ms frames, 100 ms is 6.67 and becomes 7 frames. The
  // sample version below rounds down instead, so 1000 samples at 16000 Hz are 62.5 ms and become 4
  // frames.
  int64_t framesOfMs(double ms) const { return static_cast<int64_t>(std::floor(ms / frameSize + 0.5)); }
  int64_t framesOfSamples(double s) const {
    return static_cast<int64_t>(std::floor(s / sampleRate * 1000.0 / frameSize));
  }
  double samplesOfFrames(int64_t frames) const {
    return std::floor(static_cast<double>(frames) * frameSize * sampleRate / 1000.0);
  }
  void convert() {
    // Durations may arrive before the frame size; they then keep their milliseconds, and the frame
    // counts follow once the size is set.
    if (!(frameSize > 0)) return;
    for (Duration* d : durations) d->frames = static_cast<int32_t>(framesOfMs(d->ms));
  }
  bool marksValid() const { return marksBegin < marksEnd; }
};

// One-pole smoothing in Q12, where a is the weight of the old value x. With a = 3072, x = 1000 and
// v = 2000 the result is (3072000 + 2048000) >> 12 = 1250. The products are 64-bit because a
// 32-bit product could overflow.
int32_t smooth(int32_t x, int32_t a, int32_t v) {
  return static_cast<int32_t>((int64_t{a} * x + int64_t{kQ - a} * v) >> 12);
}

// Back to the armed state at frame `from`: statistics, marks and flags cleared.
void rearm(EnergyVad* p, int64_t from) {
  p->state = kSilence;
  p->noise = p->speech = p->first = Stats{};
  p->marksBegin = p->marksEnd = p->blipMark = 0;
  p->begun = p->beginKnown = p->endKnown = p->padded = false;
  // The frame at `from` becomes the anchor frame: the classifiers return silence for it.
  // beginFrame and endFrame keep their values, which endpoint still needs for its marker after
  // this call; only the known flags go.
  p->skipMark = from;
  std::fill(std::begin(p->entry), std::end(p->entry), from);
}

// --- settings ----------------------------------------------------------------------------

int refuseNegative(DataFlow* e, const char* format, const char* key, double value) {
  // The argument goes through a variadic call, so its type has to match the conversion in the
  // format: an int for %i and a double otherwise.
  if (std::strstr(format, "%i") != nullptr) {
    dfSetDetail(e, format, key, static_cast<int>(value));
  } else {
    dfSetDetail(e, format, key, value);
  }
  return DF_RC_OUT_OF_RANGE;
}

const char* const kLargerI = "%s must be larger than zero, not %i.";
const char* const kLargerF = "%s must be larger than zero, not %f.";
const char* const kLargerCount = "%s must be larger than zero, not %.0f.";

int storeMode(DataFlow* e, EnergyVad* p, DataFlowSetting* record) {
  auto* text = objectData<KeyedString>(record);
  std::string mode;
  // The length is bounded by valueLength because the text may lack a terminator. A missing string
  // leaves mode empty, which matches no entry and is refused below.
  if (text != nullptr && text->value != nullptr) mode.assign(text->value, strnlen(text->value, text->valueLength));
  // The classification picks the function in evPush: 0 is classifyLevel, 1 is classifyLongTerm and
  // 2 is classifyNet. `single` keeps the element in its terminal state after the end instead of
  // arming it again, and it also turns off the padding that otherwise follows the utterance.
  struct Mode {
    const char* name;
    int classification;
    bool primed, single;
  } const modes[] = {{"auto", 0, false, false},   {"primed", 0, true, false},
                     {"auto:1", 1, false, false}, {"primed:1", 1, true, false},
                     {"dnn:0", 2, false, false},  {"dnn:1", 2, false, true}};
  for (const Mode& m : modes) {
    if (mode != m.name) continue;
    p->classification = m.classification;
    p->primedMode = m.primed;
    p->single = m.single;
    p->padAtEnd = !m.single;
    return 0;
  }
  dfSetDetail(e, "%s must be \"auto\", \"auto:1\", \"dnn:0\", \"dnn:1\", \"primed\", or \"primed:1\", not \"%s\"",
              "mode", mode.c_str());
  return DF_RC_INVALID_ARGUMENT;
}

// Keeps the object for its lifetime and a plain copy of its text for lookups. A record without a
// value clears both, which later code reads as "not configured".
int storeName(EnergyVad* p, int index, std::string* text, DataFlowSetting* record) {
  keep(&p->names[index], hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr);
  text->clear();
  auto* s = p->names[index] != nullptr ? objectData<KeyedString>(record) : nullptr;
  if (s != nullptr && s->value != nullptr) text->assign(s->value, strnlen(s->value, s->valueLength));
  return 0;
}

int declareAudio(DataFlow* e, EnergyVad* p);

int evSetting(DataFlow* e, const char* key, DataFlowSetting* record);

double resultFrame(const EnergyVad* p, int64_t frame, int id) {
  // Worked example with 15 ms frames, an offset of 100 ms, 16000 Hz and frame 10: the frame result
  // is 10 + trunc(6.67) = 16, the time is 250 ms and the sample is 4000.
  const double ms = std::floor(p->startOffsetMs + static_cast<double>(frame) * p->frameSize);
  switch (id) {
    case kBeginFrame:
    case kEndFrame:
      return static_cast<double>(frame) + std::trunc(p->startOffsetMs / p->frameSize);
    case kBeginMs:
    case kEndMs:
      return ms;
    default:
      return std::floor((p->startOffsetMs + static_cast<double>(frame) * p->frameSize) * p->sampleRate / 1000.0);
  }
}

int evResult(DataFlow* e, EnergyVad* p, int32_t id, DataFlowSetting* record) {
  const bool begin = id <= kBeginSample;
  // The flags decide, not the stored frames, because rearm leaves old frames behind. In the modes
  // that arm again the end is therefore readable inside the end handler but not after endpoint has
  // returned.
  if (!(begin ? p->beginKnown : p->endKnown)) {
    dfSetDetail(e, "Result setting \"%s\" is not available in this context.",
                begin ? "begin" : "end");
    return DF_RC_NOT_AVAILABLE;
  }
  const double v = resultFrame(p, begin ? p->beginFrame : p->endFrame, id);
  if (id == kBeginFrame || id == kEndFrame) {
    record->value.i = static_cast<int32_t>(v);
  } else {
    // Frame results are integers while times and sample positions are doubles, so the member of
    // the value union has to follow the id.
    record->value.d = v;
  }
  return 0;
}

int evSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<EnergyVad>(e);
  const int32_t id = settingId(record);
  if (id >= kBeginFrame && id <= kEndSample) return hasValue(record) ? evResult(e, p, id, record) : 0;
  if (id == kBufferName || id == kSizeName || id == kEnergyName || id == kFeatureBufferName) {
    std::string* texts[] = {&p->bufferName, &p->sizeName, &p->energyName, &p->featureBufferName};
    const int index = id - kBufferName;
    storeName(p, index, texts[index], record);
    // The first two names, the history buffer and its size setting, determine the layout of the
    // audio port, so a change after init declares that port again. The other two are looked up
    // when they are used.
    return p->initialised && index < 2 ? declareAudio(e, p) : 0;
  }
  if (!hasValue(record)) {
    if (id == kMode) p->classification = 0, p->primedMode = p->single = p->padAtEnd = false;
    return 0;
  }
  const int32_t i = record->value.i;
  const double d = record->value.d;
  // The value is converted with the mode in force at this moment and is not converted again if the
  // mode changes later, so a net mode has to be set before its thresholds. In the other modes 0.3
  // becomes 1228 (1228.8 truncated).
  auto threshold = [&](int32_t* slot, bool raw) {
    *slot = static_cast<int32_t>(raw ? d : d * kQ);
    return 0;
  };
  switch (id) {
    case kFrameSize:
      // 0 would divide every conversion by zero.
      if (!(d > 0)) return refuseNegative(e, kLargerF, key, d);
      p->frameSize = d;
      p->convert();
      // evInit derives the smoothing factors and the port sizes from the frame size, so they are
      // stale until it runs again.
      return dfRequireInit(e);
    case kSampleRate:
      if (i <= 0) return refuseNegative(e, kLargerI, key, i);
      p->sampleRate = i;
      return dfRequireInit(e);
    case kPassThrough:
    case kEmitLeadingSilence:
      if (i != 0 && i != 1) {
        dfSetDetail(e, "%s must be a boolean value, not %i.", key, i);
        return DF_RC_OUT_OF_RANGE;
      }
      (id == kPassThrough ? p->passThrough : p->emitLeading) = i;
      return 0;
    case kUseFeatures:
      if (int rc = validate(e, Rule::kFlag, key, i); rc != 0) return rc;
      p->useFeatures = i;
      // This switches the output between counting feature frames and counting samples, which
      // changes the port capacity.
      return p->initialised ? declareAudio(e, p) : 0;
    case kFloorThreshold: return threshold(&p->floorT, false);
    case kIgnoreThreshold: return threshold(&p->ignoreT, false);
    case kSilenceThreshold: return threshold(&p->silenceT, p->classification == 2);
    case kSpeechThreshold: return threshold(&p->speechT, p->classification == 2);
    case kMode: return storeMode(e, p, record);
    case kShortTermMs:
    case kLongTermMs:
      if (i < 0) return refuseNegative(e, kLargerI, key, i);
      (id == kShortTermMs ? p->shortMs : p->longMs) = i;
      return 0;
    case kLatency:
      if (i < 0) return refuseNegative(e, "%s must be >= 0, not %i.", key, i);
      p->latency = i;
      return 0;
    case kEndpointRc:
      if (i < 0) return refuseNegative(e, kLargerI, key, i);
      p->endpointRc = i;
      return 0;
    case kStartOffsetMs:
      p->startOffsetMs = d;
      return 0;
    case kSkipToFrame:
    case kSkipToMs:
    case kSkipToSample: {
      const double v = id == kSkipToFrame ? i : d;
      if (v < 0) return refuseNegative(e, id == kSkipToFrame ? kLargerI : kLargerCount, key, v);
      // Without a frame size, or a sample rate for a sample position, there is nothing to convert
      // with; the setting is accepted without effect.
      if (!(p->frameSize > 0) || (id == kSkipToSample && p->sampleRate <= 0)) return 0;
      const int64_t frames = id == kSkipToFrame ? i : id == kSkipToMs ? p->framesOfMs(v) : p->framesOfSamples(v);
      // The distance counts from the current frame, not from the start of the stream: at t = 10
      // with 15 ms frames, 500 ms is 33 frames and gives skipMark 43.
      p->skipMark = p->t + frames;
      return 0;
    }
    case kSpeechBeginSample:
    case kSpeechEndSample: {
      if (d < 0) return refuseNegative(e, kLargerCount, key, d);
      if (!(p->frameSize > 0) || p->sampleRate <= 0) return 0;
      (id == kSpeechBeginSample ? p->marksBegin : p->marksEnd) = p->t + p->framesOfSamples(d);
      return 0;
    }
    case kBeginHandler:
    case kEndHandler:
    case kLimitHandler:
    case kSilenceHandler:
      // Nothing is stored here; handlerBound and dfCallHandler reach the handlers by their setting
      // names.
      return 0;
    default:
      break;
  }
  static const int32_t kDurationIds[9] = {kLeadingSilence, kTrailingSilence, kMaxRecording, kBackoff,
                                          kHoldOver, kMinDuration, kFloorBlip, kNoiseBlip, kSpeechBlip};
  for (int k = 0; k < 9; ++k) {
    if (kDurationIds[k] != id) continue;
    if (i < 0) return refuseNegative(e, kLargerI, key, i);
    p->durations[k]->ms = i;
    p->convert();
    // audioFrames depends on the durations, so an initialised element has to resize its output
    // port.
    return p->initialised ? declareAudio(e, p) : 0;
  }
  return DF_RC_SETTING_NOT_FOUND;
}

// --- ports -------------------------------------------------------------------------------

// The frames of audio the output must take at once: the longest stretch one step can emit.
int64_t audioFrames(const EnergyVad* p) {
  // The first sum covers a gap released together with its trailing silence, the second a begin
  // that reaches back over the leading time. With 15 ms frames and the default durations they are
  // 3 + 7 + 100 = 110 and 13 + 333 + 7 = 353, so the result is 353 + 33 = 386 frames.
  return std::max<int64_t>(int64_t{p->noiseBlip.frames} + p->holdOver.frames + p->trailing.frames,
                           int64_t{p->minDuration.frames} + p->leading.frames + p->holdOver.frames) +
         kPadFrames;
}

int declareAudio(DataFlow* e, EnergyVad* p) {
  // Without a history there is no audio to copy, but the port is still declared with a single
  // 2-byte element so that the port numbers stay the same.
  if (p->bufferName.empty()) {
    p->audioSize = 2;
    return declarePort(e, DF_OUTPUT, "audio-pcm", 2, 1, 1);
  }
  DataFlow* history = nullptr;
  if (int rc = dfFind(e, p->bufferName.c_str(), &history); rc != 0) return rc;
  int32_t elementSize = 0;
  if (int rc = dfGetInt(history, "element-size", &elementSize); rc != 0) return rc;
  const int64_t frames = audioFrames(p);
  const double g = p->useFeatures != 0 ? static_cast<double>(frames)
                                       : std::trunc(static_cast<double>(frames) * p->frameSize * p->sampleRate / 1000.0);
  // Written as a negated range test so that a NaN fails as well, and checked before the casts to
  // size_t and int32_t below.
  if (!(g >= 1 && g <= BUFFER_MAX_ELEMENTS)) {
    dfSetDetail(e, "%.0f audio elements per step are not usable.", g);
    return DF_RC_OUT_OF_RANGE;
  }
  // The history must hold what one step may take out of it.
  const char* sizeKey = p->sizeName.empty() ? "buffer-size" : p->sizeName.c_str();
  // By default the size belongs to the history element itself. A configured size name is resolved
  // through this element instead.
  DataFlow* sizeOwner = p->sizeName.empty() ? history : e;
  int32_t size = 0;
  if (int rc = dfGetInt(sizeOwner, sizeKey, &size); rc != 0) return rc;
  // The history is only ever enlarged here; a larger size chosen elsewhere is left alone.
  if (size < g) {
    if (int rc = dfSetInt(sizeOwner, sizeKey, static_cast<int32_t>(g)); rc != 0) return rc;
  }
  p->audioSize = static_cast<size_t>(elementSize);
  return declarePort(e, DF_OUTPUT, "audio-pcm", elementSize, static_cast<size_t>(g), static_cast<size_t>(g));
}

int evCreate(DataFlow* e) {
  EnergyVad* p = nullptr;
  if (int rc = createPrivate<EnergyVad>(e, &p); rc != 0) return rc;
  return 0;
}

int evInit(DataFlow* e) {
  auto* p = privateOf<EnergyVad>(e);
  // Cleared first so that a failed init leaves the element marked as not ready, and setting
  // changes do not declare ports until init has succeeded.
  p->initialised = false;
  if (int rc = requireConfig(e, {"frame-size", "sample-rate", "pass-through", "floor-threshold",
                                 "ignore-threshold", "silence-threshold", "speech-threshold"});
      rc != 0) {
    return rc;
  }
  p->convert();
  // The factors are exp(-frame / time constant) in Q12. With 15 ms frames, 60 ms gives 3189 and
  // 700 ms gives 4009, so one frame moves the short average by about 22 percent and the long one
  // by about 2 percent. convert has to run before declareAudio below, which needs the frame
  // counts.
  p->as = static_cast<int32_t>(std::floor(std::exp(-p->frameSize / p->shortMs) * kQ));
  p->al = static_cast<int32_t>(std::floor(std::exp(-p->frameSize / p->longMs) * kQ));
  p->shortFrames = static_cast<int32_t>(p->framesOfMs(p->shortMs));
  p->longFrames = static_cast<int32_t>(p->framesOfMs(p->longMs));
  int rc = declarePort(e, DF_INPUT, "in:0", 2, 1, 5);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "signal", 1, 0, 0);
  if (rc == 0) rc = declareAudio(e, p);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "end-token", 1, 0, 1);
  if (rc == 0) {
    rc = declarePort(e, DF_OUTPUT, "marker", static_cast<int32_t>(sizeof(void*)), 0, 16,
                     DF_PORT_FLAG_OBJECTS);
  }
  if (rc != 0) return rc;
  p->t = 0;
  p->flushing = false;
  p->primed = p->primedMode;
  rearm(p, 0);
  DataFlow* peer = nullptr;
  // Looked up after the ports are declared. An unconnected output is not an error; it leaves peer
  // null and the notifications are skipped.
  if (dfPortPeer(e, DF_OUTPUT, "audio-pcm", &peer, nullptr) != 0) peer = nullptr;
  keep(&p->peer, peer);
  p->initialised = true;
  return 0;
}

// --- classification ----------------------------------------------------------------------

bool insideMarks(const EnergyVad* p, int64_t t) {
  return p->marksValid() && t >= p->marksBegin && t < p->marksEnd;
}

// Needs at least 7 frames of speech or noise, otherwise the old thresholds stay. With noise at
// 2000, speech at 6000 and thresholds of 0.5 and 0.25, speech starts above 4000 and silence lies
// below 3000. With one side missing, a distance of 3500 stands in for the measured one: speech
// alone at 6000 puts the noise at 2500.
void primeThresholds(EnergyVad* p) {
  const bool speech = p->speech.count >= 7, noise = p->noise.count >= 7;
  if (!speech && !noise) return;
  double mn = p->noise.mean, d = 3500;
  if (speech && noise) {
    d = p->speech.mean - mn;
  } else if (speech) {
    mn = p->speech.mean - 3500;
  }
  p->primedSpeech = static_cast<int32_t>(mn + d * p->speechT / kQ);
  p->primedSilence = static_cast<int32_t>(mn + d * p->silenceT / kQ);
}

// The class is taken against the level as it was before this frame, and the level is updated
// afterwards. Loud frames pull it with the long time constant and quiet ones with the short, so by
// default speech raises it slowly and a pause brings it back quickly.
int classifyLevel(EnergyVad* p, int32_t u) {
  const int64_t t = p->t;
  int c;
  if (t < p->skipMark) {
    c = kSkipped;
  } else if (t == p->skipMark || u < p->ignoreT) {
    c = 0;
  } else if (p->primed) {
    c = u > p->primedSpeech ? kLoud : u < p->primedSilence ? 0 : kBetween;
  } else {
    c = u > p->level + p->speechT ? kLoud
        : u < p->level + p->floorT ? kBelowFloor
        : u < p->level + p->silenceT ? 0 : kBetween;
  }
  // The first frame is either skipped or the anchor frame, so the class above never depends on a
  // level that has not been set.
  if (t == 0) p->level = u;
  // Values under the ignore threshold count as that threshold, so dropouts or digital silence
  // cannot drag the level down without limit.
  const int32_t v = std::max(u, p->ignoreT);
  if (t < p->skipMark) {
    // Marked speech feeds the speech statistics and leaves the level alone; the rest before
    // skipMark teaches the noise mean and the level.
    if (insideMarks(p, t)) {
      p->speech.add(u);
    } else {
      p->noise.add(u);
      if (v > p->level + p->speechT) {
        p->level = smooth(p->level, p->al, v);
      } else if (v < p->level + p->silenceT) {
        p->level = smooth(p->level, p->as, v);
      }
    }
    return c;
  }
  if (t == p->skipMark) {
    if (p->primedMode && p->marksValid() && p->marksEnd <= t) primeThresholds(p);
    // Restarts the clock of the current state, so the skipped frames do not count towards the
    // leading-silence timeout.
    p->entry[p->state] = t;
    if (p->primed) p->level = u;
  }
  // Frames between the thresholds do not move the level; adapting on them would let an undecided
  // signal shift its own reference.
  if (c != kBetween) p->level = smooth(p->level, c == kLoud ? p->al : p->as, v);
  return c;
}

int classifyLongTerm(EnergyVad* p, int32_t u) {
  const int64_t t = p->t;
  // The first longFrames values are averaged plainly, since smoothing from an arbitrary start
  // would take long to settle: 1000 and then 2000 give 1500. rearm clears `first` but not t, so
  // the long average starts afresh for the next utterance while the short one below keeps
  // smoothing.
  if (p->first.count < p->longFrames) {
    p->first.add(u);
    p->longLevel = static_cast<int32_t>(p->first.mean);
  } else {
    p->longLevel = smooth(p->longLevel, p->al, u);
  }
  if (t < p->shortFrames) {
    p->level = static_cast<int32_t>((static_cast<double>(p->level) * static_cast<double>(t) + u) / static_cast<double>(t + 1));
  } else {
    p->level = smooth(p->level, p->as, u);
  }
  if (t < p->skipMark) {
    (insideMarks(p, t) ? p->speech : p->noise).add(u);
    return kSkipped;
  }
  if (t == p->skipMark) {
    p->entry[p->state] = t;
    if (p->marksValid() && p->marksEnd <= t) {
      p->primedSpeech = p->speech.count > 0 ? static_cast<int32_t>(p->speech.mean) : 0;
      p->primedSilence = p->noise.count > 0 ? static_cast<int32_t>(p->noise.mean) : 0;
    }
    return 0;
  }
  if (u < p->ignoreT) return 0;
  // The short average is compared with the long one, not the single frame. With M = 2000 and
  // offsets of -800 (floor), 200 (silence) and 600 (speech), L = 2700 is loud, 2300 is between,
  // 2100 is silence and 1100 is below the floor.
  const int32_t L = p->level, M = p->longLevel;
  int c;
  if (p->primed) {
    c = L > p->primedSpeech + p->speechT ? kLoud : L < p->primedSpeech + p->silenceT ? 0 : kBetween;
  } else if (L > M + p->speechT) {
    c = kLoud;
  } else if (L >= M + p->floorT && L < M + p->silenceT) {
    c = 0;
  } else if (L >= M + p->silenceT) {
    c = kBetween;
  } else {
    c = kBelowFloor;
  }
  // The primed reference follows loud frames slowly, so it adapts to the speaker without being
  // pulled down by pauses.
  if (p->primed && c == kLoud) p->primedSpeech = smooth(p->primedSpeech, p->al, u);
  return c;
}

// The speech mean over the marks from the feature history, handed to the energy element.
int handOverSpeechMean(DataFlow* e, EnergyVad* p) {
  if (p->featureBufferName.empty() || p->energyName.empty()) return 0;
  DataFlow* history = nullptr;
  if (int rc = dfFind(e, p->featureBufferName.c_str(), &history); rc != 0) return rc;
  if (int rc = dfSetDouble(history, "from-index", static_cast<double>(p->marksBegin)); rc != 0) return rc;
  if (int rc = dfSetDouble(history, "to-index", static_cast<double>(p->marksEnd)); rc != 0) return rc;
  void* stream = nullptr;
  if (int rc = dfGetRcPtr(history, "buffer-stream", &stream); rc != 0) return rc;
  int64_t sum = 0;
  int16_t v = 0;
  while (wweStreamRead(static_cast<ByteStream*>(stream), &v, sizeof v, 1) == 1) sum += v;
  int16_t mean = static_cast<int16_t>(sum / (p->marksEnd - p->marksBegin));
  KeyedS16 value{const_cast<char*>("mean"), &mean, 0, 5, 1};
  DataFlow* energy = nullptr;
  if (int rc = dfFind(e, p->energyName.c_str(), &energy); rc != 0) return rc;
  return dfSetContainer(energy, "config", "keyed/s16", &value);
}

int classifyNet(DataFlow* e, EnergyVad* p, int32_t u, int* c) {
  const int64_t t = p->t;
  if (t < p->skipMark) {
    *c = kSkipped;
    return 0;
  }
  if (t == p->skipMark) {
    *c = 0;
    if (p->marksValid() && p->marksEnd <= t) {
      p->entry[p->state] = t;
      return handOverSpeechMean(e, p);
    }
    return 0;
  }
  *c = u > p->speechT ? kLoud : u < p->silenceT ? 0 : kBetween;
  return 0;
}

// --- state machine -----------------------------------------------------------------------

struct Step {
  int64_t from = -1, to = -1;  // frames to emit
  bool begin = false;          // a begin is reported at `beginAt`
  int64_t beginAt = 0;
  // Several calls in one step merge into one enclosing range: [40, 51) followed by [50, 51) stays
  // [40, 51), so the overlap is not sent twice. Empty ranges are ignored.
  void emit(int64_t a, int64_t b) {
    if (b <= a) return;
    from = from < 0 ? a : std::min(from, a);
    to = std::max(to, b);
  }
};

void go(EnergyVad* p, int state) { p->state = state; }

// Moves at most one state per frame. Quiet stretches after speech are held back, not emitted,
// until it is clear whether speech goes on; the whole stretch then goes out at once, or just its
// hold-over part.
void machine(EnergyVad* p, int c, Step* s) {
  const int64_t t = p->t;
  const int64_t e = t - p->entry[p->state];
  const bool lead = p->emitLeading != 0;
  const bool closing = p->begun && p->flushing;
  // The exclusive end of the hold-over after the last speech, limited to frames that have arrived.
  // From frame 100 with 7 frames of hold-over it is 108 at t = 120, but 104 at t = 103.
  auto holdEnd = [&](int64_t from) { return std::min(from + p->holdOver.frames, t) + 1; };
  switch (p->state) {
    case kSilence:
      if (lead && p->flushing) {
        go(p, kTimeout);
      } else if (c == kLoud) {
        go(p, kOnset);
        p->entry[kOnset] = t;
      } else if (c == kBelowFloor) {
        go(p, kFloor);
        p->entry[kFloor] = t;
      } else if (e >= p->leading.frames) {
        go(p, kTimeout);
      }
      break;
    case kFloor:
      if (lead && p->flushing) {
        go(p, kTimeout);
      } else if (c == 0) {
        go(p, kSilence);
      } else if (e >= p->floorBlip.frames) {
        go(p, kSpeech);
        // A signal that stays below the floor shows that the level had been learned from something
        // louder, so speech is taken to have started where the silence state did.
        p->entry[kSpeech] = p->entry[kOnset] = p->entry[kSilence];
      }
      break;
    case kOnset:
      if (lead && p->flushing) {
        go(p, kTimeout);
      } else if (c < kBetween) {
        go(p, kSilence);
        // A burst that dies right after the skip point moves the earliest begin past itself, so
        // that backing off does not bring it into the utterance. The entry of kSilence is
        // untouched, so the leading-silence clock runs on.
        if (t - p->skipMark <= p->speechBlip.frames) p->blipMark = t;
      } else if (e >= p->speechBlip.frames) {
        go(p, kSpeech);
        // The onset counts as speech, so both the minimum duration and the recording limit are
        // measured from the first loud frame.
        p->entry[kSpeech] = p->entry[kOnset];
      }
      break;
    case kSpeech:
      if (closing) {
        go(p, kLimit);
        s->emit(t, t + 1);
      } else if (c < kBetween) {
        go(p, kGap);
        p->entry[kGap] = t;
      } else if (!p->begun) {
        if (e >= p->maxRecording.frames) {
          go(p, kLimit);
        } else if (e >= p->minDuration.frames) {
          // The begin backs off before the first loud frame but not past frame 0, blipMark, or
          // skipMark less the latency in frames. With onset 50, a back-off of 7 and no other bound
          // it is 43; a minimum of 13 frames is reached at t = 63, and [43, 64) is emitted in one
          // piece.
          int64_t b = std::max<int64_t>(p->entry[kSpeech] - p->backoff.frames, 0);
          b = std::max(b, p->blipMark);
          if (p->skipMark >= p->latency) b = std::max(b, p->skipMark - p->latency);
          s->begin = true;
          s->beginAt = b;
          s->emit(lead ? t : b, t + 1);
          p->begun = true;
        } else if (lead) {
          s->emit(t, t + 1);
        }
      } else {
        if (e >= p->maxRecording.frames) go(p, kLimit);
        s->emit(t, t + 1);
      }
      break;
    case kGap:
      if (closing) {
        go(p, kEnd);
        p->entry[kTrailing] = p->entry[kGap];
        // Speech may have stopped just before the flush, so the gap is closed as an ending at
        // once, without waiting for the trailing silence.
        s->emit(p->entry[kGap], holdEnd(p->entry[kGap]));
      } else if (c == kLoud) {
        // Only a loud frame resumes speech; one between the thresholds leaves the gap running. The
        // held-back frames are then released along with the current one.
        go(p, kSpeech);
        if (p->begun || lead) s->emit(p->entry[kGap], t + 1);
      } else if (e >= p->noiseBlip.frames) {
        go(p, kTrailing);
        // Trailing silence is measured from the first quiet frame, not from here. With a gap at
        // frame 200 and 100 trailing frames, the end comes at t = 300, and with 7 frames of
        // hold-over [200, 208) is emitted.
        p->entry[kTrailing] = p->entry[kGap];
      }
      break;
    case kBlip:
      if (closing) {
        go(p, kEnd);
        s->emit(p->entry[kTrailing], holdEnd(p->entry[kTrailing]));
      } else if (c < kBetween) {
        // The entry of kTrailing is kept, so a short noise does not restart the trailing silence.
        go(p, kTrailing);
      } else if (e >= p->speechBlip.frames) {
        // The noise lasted long enough to be speech again. The entry of kSpeech still points to
        // the original onset, so the recording limit covers the utterance as a whole.
        go(p, kSpeech);
        if (p->begun || lead) s->emit(p->entry[kTrailing], t + 1);
      }
      break;
    case kTrailing:
      if (!closing && c == kLoud) {
        go(p, kBlip);
        p->entry[kBlip] = t;
      } else if (!closing && e < p->trailing.frames) {
        // stays
      } else if (!p->begun) {
        // The burst was too short to be reported as a begin. It is dropped, and the wait for
        // speech continues on the old kSilence clock.
        go(p, kSilence);
        if (lead) s->emit(p->entry[kTrailing], t + 1);
      } else {
        go(p, kEnd);
        s->emit(p->entry[kTrailing], holdEnd(p->entry[kTrailing]));
      }
      break;
    default:  // terminal
      // After its single utterance the element keeps passing the audio through frame by frame.
      if (p->single) s->emit(t, t + 1);
      break;
  }
  if (lead && p->state <= kOnset) s->emit(t, t + 1);
}

// --- output ------------------------------------------------------------------------------

void* markerInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}
const RcType kMarkerType = {"marker", markerInit, nullptr, nullptr};

void writeMarker(EnergyVad* p, DataFlowPort* out, int kind, int64_t eventFrame) {
  // Markers are best effort: with a full port, or when the allocation fails, the event is dropped
  // without an error. A marker that is created passes its reference to the port.
  if (out->done >= out->available) return;
  auto* m = static_cast<DataFlowMarker*>(rcAlloc(sizeof(DataFlowMarker), &kMarkerType));
  if (m == nullptr) return;
  m->frameSize = p->frameSize;
  // beginTime is the utterance's begin in milliseconds for whichever kind of event this is; the
  // position of the event itself goes into sample. Frame 43 of 15 ms at 16000 Hz without an offset
  // is sample 10320.
  m->beginTime = p->startOffsetMs + static_cast<double>(p->beginFrame) * p->frameSize;
  const double eventMs = p->startOffsetMs + static_cast<double>(eventFrame) * p->frameSize;
  m->sample = static_cast<uint32_t>(std::floor(eventMs * p->sampleRate / 1000.0));
  m->sampleRate = p->sampleRate;
  m->kind = kind;
  static_cast<void**>(out->data)[out->done++] = m;
}

// 33 frames of silence after the utterance, as far as the output takes them.
void pad(EnergyVad* p, DataFlowPort* audio) {
  const size_t want = p->useFeatures != 0 ? kPadFrames : static_cast<size_t>(p->samplesOfFrames(kPadFrames));
  // Cut to the room left after the audio of this step. padded is set even if less fits, so the
  // rest is not made up later.
  const size_t n = std::min(want, audio->available - audio->done);
  std::memset(static_cast<uint8_t*>(audio->data) + audio->done * p->audioSize, 0, n * p->audioSize);
  audio->done += n;
  p->padded = true;
}

// Frames [from, to) of the history out onto "audio-pcm".
int emitAudio(DataFlow* e, EnergyVad* p, const Step& s, DataFlowPort* audio) {
  if (p->passThrough == 0 || p->bufferName.empty()) return 0;
  DataFlow* history = nullptr;
  if (int rc = dfFind(e, p->bufferName.c_str(), &history); rc != 0) return rc;
  double from = static_cast<double>(s.from), to = static_cast<double>(s.to);
  if (p->useFeatures == 0) {
    from = p->samplesOfFrames(s.from);
    to = p->samplesOfFrames(s.to);
  }
  double last = 0;
  if (int rc = dfGetDouble(history, "last-index", &last); rc != 0) return rc;
  // The range may run past what the history has received so far; reading stops at its last
  // element, and a range that lies wholly beyond it yields no audio.
  to = std::min(to, last);
  if (to <= from) return 0;
  if (int rc = dfSetDouble(history, "from-index", from); rc != 0) return rc;
  if (int rc = dfSetDouble(history, "to-index", to); rc != 0) return rc;
  void* stream = nullptr;
  if (int rc = dfGetRcPtr(history, "buffer-stream", &stream); rc != 0) return rc;
  // The read is limited to the free part of the output, and done grows by what was really read, so
  // later padding follows directly after the audio.
  audio->done += wweStreamRead(static_cast<ByteStream*>(stream),
                               static_cast<uint8_t*>(audio->data) + audio->done * p->audioSize,
                               p->audioSize, audio->available - audio->done);
  return 0;
}

bool handlerBound(DataFlow* e, const char* key) {
  void* value = nullptr;
  const bool bound = dfGetRcPtr(e, key, &value) == 0 && value != nullptr;
  // A failed lookup leaves an error on the element, which would otherwise look like a failure of
  // the current push.
  if (!bound) dfClearRC(e);
  return bound;
}

int reportBegin(DataFlow* e, EnergyVad* p, int64_t frame, DataFlowPort* out) {
  // Stored before the handler runs, so that the handler can read the begin results.
  p->beginFrame = frame;
  p->beginKnown = true;
  if (p->peer != nullptr) {
    dfSetDouble(p->peer, "start-offset-ms", p->startOffsetMs + static_cast<double>(frame) * p->frameSize);
    // The peer need not know this setting, so a refusal is cleared and not passed on.
    dfClearRC(p->peer);
  }
  if (int rc = dfCallHandler(e, "begin"); rc != 0) return rc;
  if (out[2].done < out[2].available) {
    writeMarker(p, &out[2], 0, frame);
    if (p->peer != nullptr) return dfStateChange(p->peer, DF_STATE_RESET);
  }
  return 0;
}

int endpoint(DataFlow* e, EnergyVad* p, const Step& s, DataFlowPort* out) {
  if (s.to >= 0) {
    // The end is the exclusive end of what this step emits. A timeout that emits nothing leaves
    // endKnown unset, and the end results stay unavailable.
    p->endFrame = s.to;
    p->endKnown = true;
  }
  const int state = p->state;
  if (p->peer != nullptr && out[2].done >= out[2].available) {
    if (int rc = dfStateChange(p->peer, DF_STATE_END_OF_INPUT); rc != 0) return rc;
  }
  const char* handler = state == kTimeout ? "silence" : state == kEnd ? "end" : "limit";
  // A bound handler decides the return code of this push; without one, endpointRc is returned,
  // which by default stops the caller.
  int result = handlerBound(e, handler) ? dfCallHandler(e, handler) : p->endpointRc;
  // This follows the handler because it clears the results the handler may read. evPush still
  // increments t after this call, so the next frame is exactly the new skipMark.
  if (!p->single) rearm(p, p->t + 1);
  // With `single`, a byte is written just for a silence timeout without leading output, since the
  // audio otherwise continues after the end.
  const bool token = !(p->single && (state != kTimeout || p->emitLeading != 0));
  if (token && out[1].available > 0) {
    *static_cast<char*>(out[1].data) = state == kTimeout ? 's' : state == kEnd ? 't' : 'l';
    out[1].done = 1;
  }
  // A plain silence timeout has no utterance, so it gets neither a marker nor padding.
  if (state != kTimeout || p->emitLeading != 0) {
    writeMarker(p, &out[2], state == kEnd ? 1 : state == kLimit ? 2 : 3, p->endFrame);
    if (p->padAtEnd || p->flushing) pad(p, &out[0]);
  }
  return result;
}

int evPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<EnergyVad>(e);
  const int32_t u = *static_cast<const int16_t*>(in[0].data);
  int c = 0;
  if (p->classification == 0) {
    c = classifyLevel(p, u);
  } else if (p->classification == 1) {
    c = classifyLongTerm(p, u);
  } else if (int rc = classifyNet(e, p, u, &c); rc != 0) {
    return rc;
  }
  Step s;
  // Skipped frames do not advance the machine, but with leading output they are still passed on.
  if (c == kSkipped) {
    if (p->emitLeading != 0) s.emit(p->t, p->t + 1);
  } else {
    machine(p, c, &s);
  }
  // With leading output the audio starts before any speech is found, so the first emission reports
  // a begin at frame 0. beginKnown then suppresses the report when speech really begins.
  if (!p->beginKnown && p->emitLeading != 0 && !s.begin && s.to >= 0) {
    s.begin = true;
    s.beginAt = 0;
  }
  if (s.to >= 0) {
    // A failure here returns before the input is marked as done and before t advances, so the
    // frame is not counted as processed.
    if (int rc = emitAudio(e, p, s, &out[0]); rc != 0) return rc;
  }
  if (s.begin && !p->beginKnown) {
    if (int rc = reportBegin(e, p, s.beginAt, out); rc != 0) return rc;
  }
  const bool terminal = p->state >= kTimeout;
  // Covers the mode that does not pad at the end itself: during a flush the silence is added once,
  // on a push after the end is known. It comes before endpoint, which pads an utterance that ends
  // in this very step.
  if (p->flushing && p->endKnown && !p->padded && !p->padAtEnd) pad(p, &out[0]);
  int rc = 0;
  if (terminal && !p->endKnown) rc = endpoint(e, p, s, out);
  // The frame counts as consumed even when endpoint returns a stop code, so that processing
  // resumes with the next one.
  in[0].done = 1;
  ++p->t;
  return rc;
}

int evState(DataFlow* e, int state) {
  auto* p = privateOf<EnergyVad>(e);
  switch (state) {
    case DF_STATE_FLUSH:
      // Just a flag: the machine acts on it with the next frame, closing an utterance that has
      // begun.
      p->flushing = true;
      return 0;
    case DF_STATE_FLUSH_END:
      p->flushing = false;
      // An utterance that never began has no end to report.
      if (p->begun && !p->endKnown && (p->state == kBlip || p->state == kTrailing)) {
        p->endFrame = p->entry[kTrailing] + p->holdOver.frames;
        p->endKnown = true;
        return dfCallHandler(e, "end");
      }
      return 0;
    case DF_STATE_DISCARD:
    case DF_STATE_RESET:
      // The adaptive level need not be cleared, since classifyLevel takes it over from the first
      // frame at t = 0. The flush flag and the primed thresholds stay as they are.
      p->t = 0;
      rearm(p, 0);
      return 0;
    case DF_STATE_END_OF_INPUT:
      return p->peer != nullptr ? dfStateChange(p->peer, DF_STATE_END_OF_INPUT) : 0;
    default:
      return 0;
  }
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// A new setting needs an id in the enum, an entry in this list and a branch in evSetting, which
// answers ids it does not know with DF_RC_SETTING_NOT_FOUND.
extern "C" WweRC r550t(void) {
  std::initializer_list<DataFlowSettingEntry> settings = {
      {kFrameSize, nullptr},        {kSampleRate, nullptr},         {kPassThrough, nullptr},
      {kFloorThreshold, nullptr},   {kIgnoreThreshold, nullptr},    {kSilenceThreshold, nullptr},
      {kSpeechThreshold, nullptr},  {kMode, kNameTypes},            {kLeadingSilence, nullptr},
      {kTrailingSilence, nullptr},  {kMaxRecording, nullptr},       {kBackoff, nullptr},
      {kHoldOver, nullptr},         {kMinDuration, nullptr},        {kFloorBlip, nullptr},
      {kNoiseBlip, nullptr},        {kSpeechBlip, nullptr},         {kShortTermMs, nullptr},
      {kLongTermMs, nullptr},       {kLatency, nullptr},            {kEmitLeadingSilence, nullptr},
      {kUseFeatures, nullptr},      {kStartOffsetMs, nullptr},      {kEndpointRc, nullptr},
      {kBufferName, kNameTypes},    {kSizeName, kNameTypes},        {kEnergyName, kNameTypes},
      {kFeatureBufferName, kNameTypes}, {kSkipToFrame, nullptr},    {kSkipToMs, nullptr},
      {kSkipToSample, nullptr},     {kSpeechBeginSample, nullptr},  {kSpeechEndSample, nullptr},
      {kBeginHandler, nullptr},     {kEndHandler, nullptr},         {kSilenceHandler, nullptr},
      {kLimitHandler, nullptr},     {kBeginFrame, nullptr},         {kBeginMs, nullptr},
      {kBeginSample, nullptr},      {kEndFrame, nullptr},           {kEndMs, nullptr},
      {kEndSample, nullptr}};
  return registerType({kEnergyVadCategory, "vad1-energy", "energy-based voice activity detector", "r550t",
                       evCreate, evState, evInit, evPush, evSetting},
                      settings);
}
