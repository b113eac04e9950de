// "spotfilter-dynthresh": lets a user who was almost recognised succeed on a repeat. A spot
// whose duration score reaches the threshold passes with the threshold taken off its scores;
// a spot below it is dropped and, for "duration" ms of audio afterwards, the decoder runs on a
// more permissive operating point with a lower score offset, written through the settings the
// key settings name.

#include <cmath>
#include <cstdint>
#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

// Passes or drops spot results by comparing a phrase's duration score with a scaled threshold, and
// moves two settings, found by name, between a normal and a permissive pair of values. Settings
// arrive in dtSetting, dtInit turns the duration into samples, dtState hooks the sample event, and
// dtPush and onSamples then switch modes. These paths meet in applyMode, which does the writes and
// keeps mode and startCount in step. applyOnce holds back its write until the offset and both
// operating points have arrived.
enum : int32_t {
  kScoreOffset = 203,
  kOperatingPoint = 206,
  kPermissivePoint = 208,  // "operating-point:1"
  kThreshold = 307,
  kCallback = 309,
  kSampleRateSetting = 335,
  kSampleCountKey = 336,
  kScoreOffsetKey = 337,
  kOperatingPointKey = 338,
  kSampleEventKey = 339,
  kDuration = 386
};
constexpr uint32_t kResultFilter = 17;
constexpr char kSpotResult[] = "spot-result";
constexpr char kCallbackHandler[] = "callback";
const char* const kKeyTypes[] = {"keyed/string", nullptr};

enum Mode { kNormal = 0, kPermissive = 1 };

struct DynamicThreshold {
  static constexpr const char* kTypeName = "spotfilter-dynthresh";
  std::string sampleCountKey, sampleEventKey, scoreOffsetKey, operatingPointKey, sampleRateSetting;
  double scoreOffset = 0, threshold = 0, durationMs = 0;
  // Zero is accepted as an offset or a point, so these flags, not the values, tell whether a
  // setting has arrived.
  bool hasOffset = false, hasPoint = false, hasPermissivePoint = false;
  uint32_t durationSamples = 0;
  // Counter value when the permissive mode was last applied. With a start of 4294967290 and a
  // count now of 10, the 32-bit difference in onSamples is 16 samples.
  uint32_t startCount = 0;
  int32_t operatingPoint = 0, permissivePoint = 0;
  int32_t sampleRate = 0;
  Mode mode = kNormal;
  bool applied = false;
};

// The audio sample counter, as the 32-bit count it wraps as.
int readSampleCount(DataFlow* e, const DynamicThreshold* p, uint32_t* count) {
  double value = 0;
  if (int rc = dfGetDouble(e, p->sampleCountKey.c_str(), &value); rc != 0) return rc;
  *count = static_cast<uint32_t>(static_cast<uint64_t>(std::max(0.0, value)));
  return 0;
}

// With offset 10 and threshold 5, normal mode writes 15 and permissive mode writes 10. Applying
// the permissive mode again also restarts its window, because startCount is read afresh.
int applyMode(DataFlow* e, DynamicThreshold* p, Mode mode) {
  p->mode = mode;
  if (mode == kPermissive) {
    if (int rc = readSampleCount(e, p, &p->startCount); rc != 0) return rc;
    if (int rc = dfSetInt(e, p->operatingPointKey.c_str(), p->permissivePoint); rc != 0) return rc;
    return dfSetDouble(e, p->scoreOffsetKey.c_str(), p->scoreOffset);
  }
  if (int rc = dfSetInt(e, p->operatingPointKey.c_str(), p->operatingPoint); rc != 0) return rc;
  return dfSetDouble(e, p->scoreOffsetKey.c_str(), p->scoreOffset + p->threshold);
}

int applyOnce(DataFlow* e, DynamicThreshold* p) {
  if (p->applied || !p->hasOffset || !p->hasPoint || !p->hasPermissivePoint) return 0;
  // Set before the write, so applyOnce does not try again after a failure; from here on dtSetting
  // rewrites the pair itself when a value changes.
  p->applied = true;
  return applyMode(e, p, p->mode);
}

// Called as audio arrives: ends the permissive mode once "duration" of audio has passed.
int onSamples(DataFlow*, const char*, void* data) {
  // The element comes from the closure pointer that dtState registered, not from the first
  // argument, which is ignored.
  auto* e = static_cast<DataFlow*>(data);
  auto* p = privateOf<DynamicThreshold>(e);
  if (p->mode == kPermissive) {
    uint32_t now = 0;
    if (int rc = readSampleCount(e, p, &now); rc != 0) return rc;
    // Unsigned difference: right across a wrap of the counter.
    if (now - p->startCount >= p->durationSamples) {
      if (int rc = applyMode(e, p, kNormal); rc != 0) return rc;
    }
  }
  // Runs on each event in either mode, after the expiry check, so the application's handler finds
  // the normal values already restored.
  return dfCallHandler(e, kCallbackHandler);
}

int dtSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<DynamicThreshold>(e);
  if (!hasValue(record)) return 0;
  const int32_t id = settingId(record);
  switch (id) {
    case kSampleCountKey: p->sampleCountKey = keyedText(record); return 0;
    case kScoreOffsetKey: p->scoreOffsetKey = keyedText(record); return 0;
    case kOperatingPointKey: p->operatingPointKey = keyedText(record); return 0;
    case kSampleRateSetting: p->sampleRateSetting = keyedText(record); return 0;
    // The name is used only when the handler is installed on reaching the initialized state, hence
    // the request for a new init.
    case kSampleEventKey: p->sampleEventKey = keyedText(record); return dfRequireInit(e);
    case kCallback: return 0;
    case kThreshold:
    case kDuration:
      // The text says "> 0" although 0 is taken: it is the one applications know.
      if (record->value.d < 0) {
        dfSetDetail(e, "%s must be > 0, not %.3f.", key, record->value.d);
        return DF_RC_OUT_OF_RANGE;
      }
      if (id == kDuration) {
        p->durationMs = record->value.d;
        return dfRequireInit(e);
      }
      p->threshold = record->value.d;
      break;
    case kScoreOffset:
      p->scoreOffset = record->value.d;
      p->hasOffset = true;
      break;
    case kOperatingPoint:
      p->operatingPoint = record->value.i;
      p->hasPoint = true;
      break;
    case kPermissivePoint:
      p->permissivePoint = record->value.i;
      p->hasPermissivePoint = true;
      break;
    default:
      return DF_RC_SETTING_NOT_FOUND;
  }
  // Before the first apply a value is only stored. Afterwards it goes out at once in the current
  // mode, which in permissive mode also restarts the window.
  return p->applied ? applyMode(e, p, p->mode) : 0;
}

int dtInit(DataFlow* e) {
  auto* p = privateOf<DynamicThreshold>(e);
  if (int rc = requireConfig(e, {"score-offset", "threshold", "operating-point", "operating-point:1", "duration",
                                 "operating-point-key", "score-offset-key", "sample-count-key", "sample-rate-setting",
                                 "sample-event-key"});
      rc != 0)
    return rc;
  if (int rc = dfGetInt(e, p->sampleRateSetting.c_str(), &p->sampleRate); rc != 0) return rc;
  // 16000 Hz and 2500 ms give 40000 samples. A duration of 0 gives 0, so the first sample event
  // after a switch ends the permissive mode.
  p->durationSamples = static_cast<uint32_t>(std::floor(std::max(0.0, p->sampleRate * p->durationMs / 1000.0)));
  if (int rc = declarePort(e, DF_INPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  if (int rc = declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  p->mode = kNormal;
  return applyOnce(e, p);
}

int dtState(DataFlow* e, int state) {
  auto* p = privateOf<DynamicThreshold>(e);
  if (state == DF_STATE_INITIALIZED) {
    return dfSetHandler(e, p->sampleEventKey.c_str(), dfCallbackNew(onSamples, nullptr, e));
  }
  if (state == DF_STATE_LOADED) return applyOnce(e, p);
  if (isReset(state)) return applyMode(e, p, kNormal);
  return 0;
}

// Judges one result and forwards the same pointer, with the scores edited in place. A dropped
// result leaves the output port not done; a result without a phrase passes unchanged in normal
// mode.
int dtPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<DynamicThreshold>(e);
  auto* r = static_cast<DataFlowDecoderResult*>(static_cast<void**>(in[0].data)[0]);
  in[0].done = 1;
  bool pass = true;
  int rc = 0;
  // The first result in permissive mode passes whatever its score and ends the mode. Nothing is
  // taken off, since the threshold was not in the offset it was decoded with.
  if (p->mode == kPermissive) {
    rc = applyMode(e, p, kNormal);
  } else if (r->phrase != nullptr) {
    // Phrase scores are on a scale 32 times that of the threshold: 2.5 gives a bar of 80, so 79 is
    // dropped and 80 passes.
    const double bar = p->threshold * 32;
    if (r->phrase->durScore < bar) {
      pass = false;
      rc = applyMode(e, p, kPermissive);
    } else {
      // Only the whole part is taken. Threshold 0.33 gives a bar of 10.56 and takes 10, so a
      // duration score that passed cannot turn negative.
      const auto taken = static_cast<int32_t>(std::trunc(bar));
      r->phrase->totalScore -= taken;
      r->phrase->durScore -= taken;
    }
  }
  if (pass) {
    static_cast<void**>(out[0].data)[0] = r;
    out[0].done = 1;
  }
  return rc;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// The ids listed here need a case in dtSetting, whose default answers DF_RC_SETTING_NOT_FOUND.
extern "C" WweRC x543d(void) {
  return wwsearch::registerSearchType(
      {kResultFilter, "spotfilter-dynthresh", "phrase-spot dynamic search point selection filter", "x543d",
       createZeroed<DynamicThreshold>, dtState, dtInit, dtPush, dtSetting},
      {{kScoreOffset, nullptr}, {kThreshold, nullptr}, {kOperatingPoint, nullptr}, {kPermissivePoint, nullptr},
       {kDuration, nullptr}, {kOperatingPointKey, kKeyTypes}, {kScoreOffsetKey, kKeyTypes},
       {kSampleCountKey, kKeyTypes}, {kSampleRateSetting, kKeyTypes}, {kSampleEventKey, kKeyTypes},
       {kCallback, nullptr}});
}
