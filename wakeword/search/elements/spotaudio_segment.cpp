// "spotaudio-segment": joins a wake-phrase spotter to what follows it. On a spot it rewinds a
// history buffer to the phrase (or to just after it), turns the channel switch so the audio
// flows to the downstream recogniser or detector instead of the spotter, resets and re-times
// that element and opens a listening window. When the downstream result, an end token or the
// end of the window arrives, it hands the audio back to the spotter, re-timed to the present.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

enum : int32_t {
  kStartOffsetMs = 204,
  kBinName = 263,
  kPassThrough0 = 301,
  kPassThrough1 = 302,
  kSampleRateSetting = 335,
  kBackoff = 354,
  kHoldOver = 355,
  kFrameSize = 364,
  kBeginHandler = 371,
  kEndHandler = 372,
  kBufferName = 375,
  kSwitchName = 417,
  kIncludeSpot = 418,
  kLoop = 419,
  kForceAlign = 420,
  kUseFeatures = 421,
  kRaiseStreamEnd = 422
};
constexpr uint32_t kResultAudioFilter = 19;
const char* const kKeyTypes[] = {"keyed/string", nullptr};

// Port positions (the category's order).
enum { kSpotIn = 0, kAudioIn = 1, kDownstreamIn = 2, kEndTokenIn = 3 };
enum { kSpotOut = 0, kAudioOut = 1, kDownstreamOut = 2 };

constexpr uint8_t kPartialResult = 0x04;  // decoderFlags: the downstream result is not final

struct Segmenter {
  static constexpr const char* kTypeName = "spotaudio-segment";
  std::string bufferName, switchName, binName, sampleRateSetting = ".samples-per-second";
  int32_t backoff = 0, holdOver = 0, includeSpot = 0, loop = 0, raiseStreamEnd = 0, useFeatures = 0;
  int32_t elementSize = 2, maxChunk = 240;
  bool hasHoldOver = false, forceAlign = false, passThrough0 = false, passThrough1 = false;
  double frameSize = 0, startOffsetMs = 0;

  DataFlow* spotter = nullptr;     // the element feeding "spot-result:0", retained
  DataFlow* downstream = nullptr;  // the element the audio goes to, retained
  DataFlowDecoderResult* held = nullptr;     // waiting for the aligner's verdict
  DataFlowDecoderResult* handedOn = nullptr; // on an output; released once the bin holds it
  int32_t sampleRate = 0;
  int64_t window = 0;       // samples of the listening window
  bool windowSet = false;   // a window applies (it may be 0: ends at once)
  bool noWindow = false;    // the downstream element declares no window
  int64_t spotEnd = 0;      // absolute end frame of the last spot
  int64_t passed = 0;       // audio samples passed since listening began
  bool listening = false;

  ~Segmenter() {
    rcRelease(spotter);
    rcRelease(downstream);
    rcRelease(held);
    rcRelease(handedOn);
  }
  void hold(DataFlowDecoderResult* r) {
    if (r != nullptr) rcRetain(r);
    rcRelease(held);
    held = r;
  }
  // Releases the reference to a result handed on in an earlier push: the bin holds it now.
  void settleHandedOn() {
    rcRelease(handedOn);
    handedOn = nullptr;
  }
};

int segCreate(DataFlow* e) { return createPrivate<Segmenter>(e); }

int storeName(DataFlow* e, std::string* field, const DataFlowSetting* record, bool reinit) {
  *field = hasValue(record) ? keyedText(record) : std::string();
  return reinit ? dfRequireInit(e) : 0;
}

int storeCount(DataFlow* e, const char* key, int32_t v, int32_t* field) {
  if (v < 0) return refuse(e, Rule::kPositiveCount, key, v);
  *field = v;
  return 0;
}

int storeFlag(DataFlow* e, const char* key, int32_t v, int32_t* field) {
  if (int rc = validate(e, Rule::kFlag, key, v); rc != 0) return rc;
  *field = v;
  return 0;
}

int segSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<Segmenter>(e);
  const int32_t id = settingId(record);
  switch (id) {
    case kBufferName: return storeName(e, &p->bufferName, record, true);
    case kSwitchName: return storeName(e, &p->switchName, record, true);
    case kBinName: return storeName(e, &p->binName, record, true);
    case kSampleRateSetting:
      p->sampleRateSetting = hasValue(record) ? keyedText(record) : ".samples-per-second";
      return 0;
    case kBeginHandler:
    case kEndHandler:
      return 0;
    default:
      break;
  }
  if (!hasValue(record)) {
    if (id == kHoldOver) p->hasHoldOver = false;
    return 0;
  }
  const int32_t v = record->value.i;
  switch (id) {
    case kElementSize: return storeCount(e, key, v, &p->elementSize);
    case kMaxChunk: return storeCount(e, key, v, &p->maxChunk);
    case kBackoff: return storeCount(e, key, v, &p->backoff);
    case kHoldOver:
      if (int rc = storeCount(e, key, v, &p->holdOver); rc != 0) return rc;
      p->hasHoldOver = true;
      return 0;
    case kIncludeSpot: return storeFlag(e, key, v, &p->includeSpot);
    case kLoop: return storeFlag(e, key, v, &p->loop);
    case kUseFeatures: return storeFlag(e, key, v, &p->useFeatures);
    case kRaiseStreamEnd: return storeFlag(e, key, v, &p->raiseStreamEnd);
    case kForceAlign: p->forceAlign = v != 0; return 0;
    case kPassThrough0:
    case kPassThrough1:
      (id == kPassThrough0 ? p->passThrough0 : p->passThrough1) = v != 0;
      return dfRequireInit(e);
    case kFrameSize:
      if (record->value.d < 0) return refuse(e, Rule::kPositiveRealCount, key, record->value.d);
      p->frameSize = record->value.d;
      return 0;
    case kStartOffsetMs:
      p->startOffsetMs = record->value.d;
      return 0;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
}

void replace(DataFlow** slot, DataFlow* value) {
  if (value != nullptr) rcRetain(value);
  rcRelease(*slot);
  *slot = value;
}

// The listening window the downstream element declares through "listen-window": up to 120 it
// counts seconds, above it milliseconds.
void readListenWindow(DataFlow* e, Segmenter* p) {
  p->window = 0;
  p->windowSet = false;
  p->noWindow = false;
  if (p->raiseStreamEnd != 0 || p->downstream == nullptr) return;
  int32_t value = 0;
  if (dfGetInt(p->downstream, "listen-window", &value) != 0) {
    dfClearRC(p->downstream);
    dfClearRC(e);
    p->noWindow = true;
    return;
  }
  double ms = value <= 120 ? value * 1000.0 : value;
  if (p->useFeatures != 0) ms += p->backoff;
  p->window = static_cast<int64_t>(std::trunc(ms * p->sampleRate / 1000.0));
  p->windowSet = p->window > 0;
}

int segInit(DataFlow* e) {
  auto* p = privateOf<Segmenter>(e);
  if (int rc = requireConfig(e, {"backoff", "buffer-name", "include-spot", "pass-through:0", "pass-through:1",
                                 "switch-name"});
      rc != 0)
    return rc;
  if (int rc = dfGetInt(e, p->sampleRateSetting.c_str(), &p->sampleRate); rc != 0) return rc;
  if (p->sampleRate <= 0) {
    dfSetDetail(e, "%s must be positive, not %i.", p->sampleRateSetting.c_str(), p->sampleRate);
    return DF_RC_OUT_OF_RANGE;
  }
  const size_t chunk = static_cast<size_t>(p->maxChunk);
  constexpr auto kObj = unsigned{DF_PORT_FLAG_OBJECTS}, kOpt = unsigned{DF_PORT_FLAG_OPTIONAL};
  int rc = declarePort(e, DF_INPUT, "spot-result:0", sizeof(void*), 0, 2, kObj | kOpt);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "audio-pcm", p->elementSize, 0, chunk, kOpt);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "spot-result:1", sizeof(void*), 0, 2, kObj | kOpt);
  if (rc == 0) rc = declarePort(e, DF_INPUT, "end-token", 1, 0, 1, kOpt);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "spot-result:0", sizeof(void*), 0, 2, kObj);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "audio-pcm", p->elementSize, 1, chunk);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "spot-result:1", sizeof(void*), 0, 2, kObj);
  if (rc != 0) return rc;
  p->listening = false;
  p->passed = 0;
  // An unconnected end leaves that side alone rather than failing the bin.
  DataFlow* spotter = nullptr;
  if (dfPortPeer(e, DF_INPUT, "spot-result:0", &spotter, nullptr) != 0) spotter = nullptr;
  replace(&p->spotter, spotter);
  DataFlow* down = nullptr;
  const int found = p->binName.empty() ? dfPortPeer(e, DF_OUTPUT, "audio-pcm", &down, nullptr)
                                       : dfFind(e, p->binName.c_str(), &down);
  replace(&p->downstream, found == 0 ? down : nullptr);
  dfClearRC(e);
  readListenWindow(e, p);
  return 0;
}

int setStrides(DataFlow* e, const Segmenter* p, int32_t toSpotter, int32_t toDownstream) {
  DataFlow* sw = nullptr;
  if (int rc = dfFind(e, p->switchName.c_str(), &sw); rc != 0) return rc;
  // The side turned on first: the switch refuses both strides at 0 even for a moment.
  const bool spotterFirst = toSpotter != 0;
  if (int rc = dfSetInt(sw, spotterFirst ? "stride-out:0" : "stride-out:1", spotterFirst ? toSpotter : toDownstream);
      rc != 0)
    return rc;
  return dfSetInt(sw, spotterFirst ? "stride-out:1" : "stride-out:0", spotterFirst ? toDownstream : toSpotter);
}

// Samples (or frames with "use-features") as milliseconds.
double positionMs(const Segmenter* p, double position) {
  return p->useFeatures != 0 ? position * p->frameSize : position * 1000.0 / p->sampleRate;
}

// Hands the audio back to the spotter, re-timed to the present; `expired` when the window
// ran out (with features the spotter then resumes just after the spot).
int rearm(DataFlow* e, Segmenter* p, bool expired) {
  p->passed = 0;
  p->listening = false;
  if (p->spotter != nullptr) {
    dfClearRC(p->spotter);
    if (int rc = dfStateChange(p->spotter, DF_STATE_DISCARD); rc != 0) return rc;
    DataFlow* buffer = nullptr;
    if (int rc = dfFind(e, p->bufferName.c_str(), &buffer); rc != 0) return rc;
    double last = 0;
    if (int rc = dfGetDouble(buffer, "last-index", &last); rc != 0) return rc;
    double resume = last;
    if (p->useFeatures != 0 && expired) {
      resume = static_cast<double>(p->spotEnd + 1);
      if (int rc = dfSetDouble(buffer, "read-index", std::min(resume, last)); rc != 0) return rc;
    }
    if (int rc = dfSetDouble(p->spotter, "start-offset-ms", p->startOffsetMs + positionMs(p, resume)); rc != 0) {
      return rc;
    }
  }
  return setStrides(e, p, 1, 0);
}

// Re-times and resets the downstream element for audio that starts at read position `o`;
// h and l are the phrase's begin and end samples.
int primeDownstream(Segmenter* p, double o, double h, double l) {
  DataFlow* d = p->downstream;
  if (d == nullptr) return 0;
  dfClearRC(d);
  if (int rc = dfStateChange(d, DF_STATE_DISCARD); rc != 0) return rc;
  if (p->raiseStreamEnd == 0) {
    if (int rc = dfSetDouble(d, "start-offset-ms", p->startOffsetMs + positionMs(p, o)); rc != 0) return rc;
  }
  if (p->forceAlign) {
    const double span = p->useFeatures != 0 ? (static_cast<double>(p->spotEnd) - o) * p->frameSize
                                            : (l - o) * 1000.0 / p->sampleRate;
    if (int rc = dfSetDouble(d, "speech-end-ms", p->startOffsetMs + p->holdOver + span); rc != 0) return rc;
  }
  if (p->includeSpot != 0 && p->noWindow) {
    int rc = dfSetDouble(d, "speech-begin-sample", h - o);
    if (rc == 0) rc = dfSetDouble(d, "speech-end-sample", l - o);
    if (rc == 0) rc = dfSetDouble(d, "skip-to-sample", l - o);
    if (rc != 0) return rc;
  }
  return 0;
}

DataFlowDecoderResult* waiting(const DataFlowPort& port) {
  if (port.data == nullptr || port.available == 0) return nullptr;
  return static_cast<DataFlowDecoderResult*>(static_cast<void**>(port.data)[0]);
}

bool put(DataFlowPort& out, DataFlowDecoderResult* r) {
  if (out.data == nullptr || out.available == 0) return false;
  static_cast<void**>(out.data)[0] = r;
  out.done = 1;
  return true;
}

// Step 1: a spot starts listening from the rewound buffer.
int startListening(DataFlow* e, Segmenter* p, DataFlowPort* in, DataFlowPort* out, DataFlowDecoderResult* r) {
  const ResultSeglist* phrase = r->phrase;
  if (phrase == nullptr || phrase->count == 0 || phrase->begins == nullptr || phrase->ends == nullptr ||
      !(r->framePeriodMs > 0 && std::isfinite(r->framePeriodMs))) {
    in[kSpotIn].done = 1;  // nothing to rewind to: dropped
    return 0;
  }
  const double T = r->framePeriodMs, rate = p->sampleRate;
  const double beginFrame = static_cast<double>(r->frameOffset) + phrase->begins[0];
  const double endFrame = static_cast<double>(r->frameOffset) + phrase->ends[0];
  const double h = std::floor(T * beginFrame * rate / 1000.0);
  const double l = std::floor(rate * endFrame * T / 1000.0);
  p->spotEnd = static_cast<int64_t>(endFrame);
  double rewind = 0;
  if (p->useFeatures != 0) {
    const double back = p->frameSize > 0 ? std::floor(p->backoff / p->frameSize) : 0;
    rewind = (p->includeSpot != 0 ? beginFrame : endFrame) - back;
  } else {
    const double backFrames = T > 0 ? std::floor(p->backoff / T) : 0;
    rewind = (p->includeSpot != 0 ? h : l) - std::floor(backFrames * T * rate / 1000.0);
  }
  DataFlow* buffer = nullptr;
  if (int rc = dfFind(e, p->bufferName.c_str(), &buffer); rc != 0) return rc;
  double first = 0, last = 0;
  if (int rc = dfGetDouble(buffer, "first-index", &first); rc != 0) return rc;
  if (int rc = dfGetDouble(buffer, "last-index", &last); rc != 0) return rc;
  // Never before what the buffer still holds, never after what it has seen.
  const double o = std::min(std::max(rewind, first), last);
  if (int rc = dfSetDouble(buffer, "read-index", o); rc != 0) return rc;
  p->passed = 0;
  if (p->hasHoldOver && !p->forceAlign && !p->noWindow) {
    const double held = T > 0 ? T * std::floor(p->holdOver / T) : 0;
    // A read position already past the spot's end leaves no window: it ends at once.
    p->window = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(held * rate / 1000.0 + l - o)));
    p->windowSet = true;
  }
  p->listening = true;
  if (int rc = setStrides(e, p, 0, 1); rc != 0) return rc;
  if (int rc = dfCallHandler(e, "begin"); rc != 0) return rc;
  if (int rc = primeDownstream(p, o, h, l); rc != 0) return rc;
  if (p->forceAlign) {
    p->hold(r);
  } else if (p->passThrough0) {
    put(out[kSpotOut], r);
  }
  in[kSpotIn].done = 1;
  return 0;
}

// Step 3: the downstream result. Sets *ended when it ends listening.
int takeDownstream(DataFlow* e, Segmenter* p, DataFlowPort* in, DataFlowPort* out, bool* ended) {
  DataFlowDecoderResult* r = waiting(in[kDownstreamIn]);
  if (r == nullptr) return 0;
  in[kDownstreamIn].done = 1;
  if (!p->listening) return 0;
  if (p->forceAlign) {
    bool accepted = false;
    const ResultSeglist* words = r->word;
    for (uint32_t k = 0; words != nullptr && words->labels != nullptr && k < words->count; ++k) {
      const char* label = words->labels[k];
      if (label == nullptr || label[0] == '\0') continue;
      if (std::strcmp(label, "accept") == 0) {
        accepted = true;
      } else if (std::strcmp(label, "reject") != 0) {
        dfSetDetail(e, "Expecting \"accept\" or \"reject\" from aligner. Found \"%s\" instead.", label);
        return DF_RC_FAILED;
      }
    }
    if (accepted && p->passThrough1 && p->held != nullptr && put(out[kDownstreamOut], p->held)) {
      p->settleHandedOn();
      p->handedOn = p->held;  // the bin takes its own reference after this push
      p->held = nullptr;
    } else {
      p->hold(nullptr);
    }
  } else if (p->passThrough1) {
    put(out[kDownstreamOut], r);
  }
  if (p->loop != 0) p->passed = 0;
  *ended = (r->decoderFlags & kPartialResult) == 0 && p->loop == 0;
  return 0;
}

int segPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Segmenter>(e);
  p->settleHandedOn();
  if (DataFlowDecoderResult* r = waiting(in[kSpotIn]); r != nullptr) {
    if (p->listening) {
      in[kSpotIn].done = 1;
    } else if (int rc = startListening(e, p, in, out, r); rc != 0) {
      return rc;
    }
  }
  bool ended = false;
  if (int rc = takeDownstream(e, p, in, out, &ended); rc != 0) return rc;
  if (in[kEndTokenIn].data != nullptr && in[kEndTokenIn].available > 0) {
    in[kEndTokenIn].done = 1;
    ended = true;
  }
  const bool expired = p->listening && p->windowSet && p->passed >= p->window;
  if (p->listening && (ended || expired)) {
    // What is still queued belongs to the session that ends here.
    in[kAudioIn].done = 0;
    out[kAudioOut].done = 0;
    if (int rc = rearm(e, p, expired); rc != 0) return rc;
    if (int rc = dfCallHandler(e, "end"); rc != 0) return rc;
    if (p->raiseStreamEnd != 0 && p->downstream != nullptr) {
      if (int rc = dfStateChange(p->downstream, DF_STATE_END_OF_INPUT); rc != 0) return rc;
    }
    dfPortClear(e, DF_OUTPUT, "audio-pcm");
    dfPortClear(e, DF_INPUT, "audio-pcm");
    return 0;
  }
  const size_t n = std::min(in[kAudioIn].data != nullptr ? in[kAudioIn].available : 0, out[kAudioOut].available);
  if (n > 0) std::memcpy(out[kAudioOut].data, in[kAudioIn].data, n * static_cast<size_t>(p->elementSize));
  in[kAudioIn].done = n;
  out[kAudioOut].done = n;
  if (p->useFeatures != 0) {
    p->passed += static_cast<int64_t>(std::trunc(static_cast<double>(n) * p->frameSize * p->sampleRate / 1000.0));
  } else {
    p->passed += static_cast<int64_t>(n);
  }
  return 0;
}

int segState(DataFlow* e, int state) {
  auto* p = privateOf<Segmenter>(e);
  if (isReset(state) && p->sampleRate > 0) return rearm(e, p, false);  // once initialised
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC d53dv(void) {
  return wwsearch::registerSearchType(
      {kResultAudioFilter, "spotaudio-segment", "segment trigger audio for trigger-to-{search, vad}", "d53dv",
       segCreate, segState, segInit, segPush, segSetting},
      {{kBufferName, kKeyTypes}, {kSwitchName, kKeyTypes}, {kBinName, kKeyTypes}, {kSampleRateSetting, kKeyTypes},
       {kBackoff, nullptr}, {kHoldOver, nullptr}, {kIncludeSpot, nullptr}, {kPassThrough0, nullptr},
       {kPassThrough1, nullptr}, {kForceAlign, nullptr}, {kLoop, nullptr}, {kRaiseStreamEnd, nullptr},
       {kUseFeatures, nullptr}, {kFrameSize, nullptr}, {kStartOffsetMs, nullptr}, {kElementSize, nullptr},
       {kMaxChunk, nullptr}, {kBeginHandler, nullptr}, {kEndHandler, nullptr}});
}
