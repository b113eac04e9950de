// The SNR measures of a spotted phrase: "spotenergy-add" feeds every frame's log energy into
// an SNR estimator and writes the SNR, signal and noise energy of each spot's phrase span into
// its phrase level; "spotenergy-epq" does the same on the plain frame count and drops spots
// whose SNR is below a minimum.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/wwe_snr.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

enum : int32_t {
  kFeatureName = 173,
  kStartOffsetMs = 204,
  kSignalDecay = 286,
  kNoiseDecay = 287,
  kUnknownSnr = 288,
  kUnknownStdDev = 289,
  kWordBeginBackoff = 290,
  kEnergySubSample = 291,
  kEnergyHistoryLength = 292,
  kLogEnergyOffset = 293,
  kEnable = 294,
  kMethod = 295,
  kMinSnr = 296,
  kFeatureType = 299
};
constexpr uint32_t kResultWithEnergy = 15;
constexpr char kSpotResult[] = "spot-result";
constexpr char kLogEnergy[] = "log-energy";
const char* const kKeyTypes[] = {"keyed/string", nullptr};
constexpr const char* kFeatureTypes[] = {"mfcc", "fbank", "pmvdr", "modfeature"};
constexpr int kUnset = -1;

// The estimator parameter each setting of "spotenergy-add" stands for, in the order init
// applies them again.
struct EstimatorParam {
  int32_t id;
  int parameter;
};
constexpr EstimatorParam kParams[] = {
    {kSignalDecay, SNR_PARAM_SLOW_MS},       {kNoiseDecay, SNR_PARAM_FAST_MS},
    {kUnknownSnr, SNR_PARAM_DEFAULT_SNR},    {kUnknownStdDev, SNR_PARAM_FLOOR},
    {kWordBeginBackoff, SNR_PARAM_LEAD_MS},  {kEnergySubSample, SNR_PARAM_STEP_MS},
    {kEnergyHistoryLength, SNR_PARAM_HISTORY_MS}, {kLogEnergyOffset, SNR_PARAM_TYPE3_OFFSET}};
constexpr size_t kParamCount = sizeof kParams / sizeof kParams[0];

// What both elements keep: the estimator and how the log energies are counted.
struct SnrMeasure {
  SnrEstimator* estimator = nullptr;
  int featureType = kUnset;
  int method = kUnset;
  double framePeriodMs = 0;
  int64_t frameCount = 0;    // log energies fed since the last reset
  int64_t lastFrame = -1;    // index of the last one fed (-1: none yet)
  ~SnrMeasure() { snrFree(estimator); }
  void drop() {
    snrFree(estimator);
    estimator = nullptr;
  }
};

struct EnergyAdd : SnrMeasure {
  static constexpr const char* kTypeName = "spotenergy-add";
  std::string featureName = ".fex";
  double params[kParamCount] = {};
  bool hasParam[kParamCount] = {};
  double startOffsetMs = 0;
};

struct EnergyQualifier : SnrMeasure {
  static constexpr const char* kTypeName = "spotenergy-epq";
  int32_t enable = 0;
  double minSnr = 0;
};

// The estimator keeps frame indexes in an int: spans far outside its range are simply not in
// its history.
int frameIndex(int64_t frame) {
  constexpr int64_t kLimit = int64_t{1} << 30;
  return static_cast<int>(std::clamp(frame, -kLimit, kLimit));
}

// The rc and text for a code of the estimator's parameter setter.
int setterRefusal(DataFlow* e, int code, double value, float bound) {
  switch (code) {
    case 0: return 0;
    case -8: dfSetDetail(e, "Setting is not supported for this feature type."); return DF_RC_INVALID_ARGUMENT;
    case -5: dfSetDetail(e, "Invalid feature type"); return DF_RC_INVALID_ARGUMENT;
    case -4: dfSetDetail(e, "Value %f is above limit %f", value, static_cast<double>(bound)); return DF_RC_OUT_OF_RANGE;
    case -3: dfSetDetail(e, "Value %f is below limit %f", value, static_cast<double>(bound)); return DF_RC_OUT_OF_RANGE;
    case -2: dfSetDetail(e, "Invalid frame size %f", value); return DF_RC_OUT_OF_RANGE;
    case -7: return DF_RC_OUT_OF_RANGE;
    case -1: return DF_RC_INVALID_ARGUMENT;
    default: return DF_RC_FAILED;
  }
}

int applyParam(DataFlow* e, SnrEstimator* s, int parameter, double value) {
  float bound = 0;
  // The bound is read only once the setter has written it (an argument list has no order).
  const int code = snrSetParam(s, parameter, static_cast<float>(value), &bound);
  return setterRefusal(e, code, value, bound);
}

// "method": 0 or 1.
int storeMethod(DataFlow* e, SnrMeasure* p, const DataFlowSetting* record) {
  if (!hasValue(record)) {
    p->method = kUnset;
    return 0;
  }
  const int32_t v = record->value.i;
  if (v != 0 && v != 1) {
    dfSetDetail(e, "method should be [%i, %i], not %i", 0, 1, v);
    return DF_RC_OUT_OF_RANGE;
  }
  p->method = v;
  return 0;
}

// "feature-type": one of the first `known` names of kFeatureTypes.
int storeFeatureType(DataFlow* e, SnrMeasure* p, const DataFlowSetting* record, int known) {
  if (!hasValue(record)) {
    p->featureType = kUnset;
    return 0;
  }
  const std::string text = keyedText(record);
  if (text.empty()) {
    dfSetDetail(e, "feature type is not set");
    return DF_RC_INVALID_ARGUMENT;
  }
  for (int k = 0; k < known; ++k) {
    if (text == kFeatureTypes[k]) {
      p->featureType = k;
      return 0;
    }
  }
  dfSetDetail(e, "unknown feature type \"%s\"", text.c_str());
  return DF_RC_OUT_OF_RANGE;
}

// A new estimator for the element's type, method and frame period.
int createEstimator(DataFlow* e, SnrMeasure* p) {
  p->drop();
  if (!(p->framePeriodMs > 0)) {
    dfSetDetail(e, "Invalid frame size %f", p->framePeriodMs);
    return DF_RC_OUT_OF_RANGE;
  }
  p->estimator = snrCreate(p->featureType, p->method, static_cast<float>(p->framePeriodMs));
  if (p->estimator == nullptr) return DF_RC_NO_MEMORY;
  p->frameCount = 0;
  p->lastFrame = -1;
  return 0;
}

// The frame period of the element feeding "log-energy".
int peerFramePeriod(DataFlow* e, double* ms) {
  DataFlow* source = nullptr;
  if (int rc = dfPortPeer(e, DF_INPUT, kLogEnergy, &source, nullptr); rc != 0) return rc;
  return dfGetDouble(source, "frame-size-ms", ms);
}

void feed(SnrMeasure* p, int64_t frame, int16_t logEnergy) {
  p->lastFrame = frame;
  snrUpdateFilters(p->estimator, frameIndex(frame), logEnergy);
}

// Writes the SNR, signal and noise energy of the phrase span, shifted by `offset` frames, into
// the phrase level. A span the estimator no longer (or not yet) holds gets its default.
void measurePhrase(SnrMeasure* p, ResultSeglist* phrase, int64_t offset) {
  int64_t first = p->lastFrame + 1, last = p->lastFrame + 1;  // an empty span is never held
  if (phrase->count > 0 && phrase->begins != nullptr && phrase->ends != nullptr) {
    first = offset + phrase->begins[0];
    last = offset + phrase->ends[phrase->count - 1] - 1;
  }
  float value = 0;
  snrCompute(p->estimator, frameIndex(p->lastFrame), frameIndex(first), frameIndex(last), &value);
  phrase->SNR = value;
  snrGetValue(p->estimator, SNR_VALUE_SIGNAL_DB, &value);
  phrase->signalEnergy = value;
  snrGetValue(p->estimator, SNR_VALUE_NOISE_DB, &value);
  phrase->noiseEnergy = value;
}

DataFlowDecoderResult* waitingResult(const DataFlowPort& port) {
  if (port.data == nullptr || port.available == 0) return nullptr;
  return static_cast<DataFlowDecoderResult*>(static_cast<void**>(port.data)[0]);
}

// Consumes the waiting result and passes it on when `pass`.
void settle(DataFlowPort& in, DataFlowPort& out, DataFlowDecoderResult* r, bool pass) {
  in.done = 1;
  if (pass && out.data != nullptr && out.available > 0) {
    static_cast<void**>(out.data)[0] = r;
    out.done = 1;
  }
}

int16_t logEnergyAt(const DataFlowPort& port) { return static_cast<const int16_t*>(port.data)[0]; }

// ---------------------------------------------------------------------------------------
// spotenergy-add

size_t paramIndex(int32_t id) {
  for (size_t k = 0; k < kParamCount; ++k)
    if (kParams[k].id == id) return k;
  return kParamCount;
}

int addSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<EnergyAdd>(e);
  const int32_t id = settingId(record);
  if (const size_t k = paramIndex(id); k < kParamCount) {
    if (!hasValue(record)) {
      p->hasParam[k] = false;
      return 0;
    }
    if (p->estimator != nullptr) {
      if (int rc = applyParam(e, p->estimator, kParams[k].parameter, record->value.d); rc != 0) return rc;
    }
    p->params[k] = record->value.d;
    p->hasParam[k] = true;
    return 0;
  }
  switch (id) {
    case kMethod:
    case kFeatureType: {
      const int rc = id == kMethod ? storeMethod(e, p, record) : storeFeatureType(e, p, record, 4);
      if (rc != 0) return rc;
      p->drop();
      return dfRequireInit(e);
    }
    case kFeatureName:
      p->featureName = hasValue(record) ? keyedText(record) : ".fex";
      return 0;
    case kStartOffsetMs:
      p->startOffsetMs = hasValue(record) ? record->value.d : 0;
      return 0;
    default:
      return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

// The frame period: the "frame-size-ms" of the element "feature-name" names, else that of the
// element feeding "log-energy".
int addFramePeriod(DataFlow* e, EnergyAdd* p) {
  char key[256];
  if (keyJoin(p->featureName.c_str(), "frame-size-ms", key, sizeof key) == 0 &&
      dfGetDouble(e, key, &p->framePeriodMs) == 0) {
    return 0;
  }
  dfClearRC(e);
  return peerFramePeriod(e, &p->framePeriodMs);
}

int addInit(DataFlow* e) {
  auto* p = privateOf<EnergyAdd>(e);
  if (int rc = requireConfig(e, {"feature-type", "method"}); rc != 0) return rc;
  if (p->estimator == nullptr) {
    if (int rc = addFramePeriod(e, p); rc != 0) return rc;
    if (int rc = createEstimator(e, p); rc != 0) return rc;
    p->startOffsetMs = 0;
    snrConfigure(p->estimator);
  }
  for (size_t k = 0; k < kParamCount; ++k) {
    if (!p->hasParam[k]) continue;
    if (int rc = applyParam(e, p->estimator, kParams[k].parameter, p->params[k]); rc != 0) return rc;
  }
  if (int rc = declarePort(e, DF_INPUT, kSpotResult, sizeof(void*), 0, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  if (int rc = declarePort(e, DF_INPUT, kLogEnergy, 2, 1, 2); rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS);
}

// A spotting bin without a "start-offset-ms" of its own hands the one it is given to this
// element, which then counts its frames from the same time as the decoder.
int mapParentStartOffset(DataFlow* e) {
  DataFlow* parent = nullptr;
  if (dfFind(e, nullptr, &parent) != 0 || parent == nullptr) {
    dfClearRC(e);
    return 0;
  }
  if (dfSettingInfo(parent, "start-offset-ms", nullptr, nullptr) == 0) return 0;
  dfSetRC(parent, 0);
  dfClearRC(e);
  size_t count = 0;
  const char** names = nullptr;
  if (int rc = dfQuery(e, DF_QUERY_NAME, &count, &names); rc != 0) return rc;
  char target[256];
  int rc = count > 0 ? keyJoin(names[0], "start-offset-ms", target, sizeof target) : DF_RC_FAILED;
  rcRelease(names);
  if (rc != 0) return rc;
  return dfSettingMap(parent, "start-offset-ms", "start-offset-ms", target);
}

int addState(DataFlow* e, int state) {
  auto* p = privateOf<EnergyAdd>(e);
  if (state == DF_STATE_LOADED) return mapParentStartOffset(e);
  if (!isReset(state)) return 0;
  p->frameCount = 0;
  p->lastFrame = -1;
  p->startOffsetMs = 0;
  if (p->estimator != nullptr) snrConfigure(p->estimator);
  return 0;
}

int addPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<EnergyAdd>(e);
  if (p->estimator == nullptr) return DF_RC_NOT_INITIALIZED;
  if (in[1].data != nullptr && in[1].available > 0) {
    // A negative start offset would count frames before the stream began.
    const double offsetFrames = std::round(std::max(0.0, p->startOffsetMs) / p->framePeriodMs);
    const int64_t offset = static_cast<int64_t>(std::min(offsetFrames, 1e15));
    feed(p, p->frameCount++ + offset, logEnergyAt(in[1]));
    in[1].done = 1;
  }
  if (DataFlowDecoderResult* r = waitingResult(in[0])) {
    if (r->phrase != nullptr) measurePhrase(p, r->phrase, r->frameOffset);
    settle(in[0], out[0], r, true);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// spotenergy-epq

int epqSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<EnergyQualifier>(e);
  int rc = 0;
  switch (settingId(record)) {
    case kEnable: p->enable = hasValue(record) ? record->value.i : 0; break;
    case kMinSnr:
      // Only the bar moves: the measured history stays, so the bar may change while spotting.
      p->minSnr = hasValue(record) ? record->value.d : 0;
      return 0;
    case kMethod: rc = storeMethod(e, p, record); break;
    case kFeatureType: rc = storeFeatureType(e, p, record, 3); break;
    default: return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  }
  if (rc != 0) return rc;
  p->drop();
  return dfRequireInit(e);
}

int epqInit(DataFlow* e) {
  auto* p = privateOf<EnergyQualifier>(e);
  if (int rc = requireConfig(e, {"enable", "min-snr"}); rc != 0) return rc;
  if (p->method == kUnset) p->method = 0;
  if (p->featureType == kUnset) p->featureType = 0;
  const bool enabled = p->enable != 0;
  if (enabled && p->estimator == nullptr) {
    if (int rc = peerFramePeriod(e, &p->framePeriodMs); rc != 0) return rc;
    if (int rc = createEstimator(e, p); rc != 0) return rc;
  }
  if (int rc = declarePort(e, DF_INPUT, kSpotResult, sizeof(void*), enabled ? 0 : 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0)
    return rc;
  if (int rc = declarePort(e, DF_INPUT, kLogEnergy, 2, enabled ? 1 : 0, 2); rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS);
}

int epqState(DataFlow* e, int state) {
  auto* p = privateOf<EnergyQualifier>(e);
  if (!isReset(state)) return 0;
  p->frameCount = 0;
  p->lastFrame = -1;
  if (p->estimator != nullptr) snrConfigure(p->estimator);
  return 0;
}

int epqPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<EnergyQualifier>(e);
  const bool enabled = p->enable != 0;
  if (enabled && p->estimator == nullptr) return DF_RC_NOT_INITIALIZED;
  if (in[1].data != nullptr && in[1].available > 0) {
    if (enabled) {
      feed(p, p->frameCount++, logEnergyAt(in[1]));
      in[1].done = 1;
    } else {
      in[1].done = in[1].available;  // unused, but never left to block the extractor
    }
  }
  DataFlowDecoderResult* r = waitingResult(in[0]);
  if (r == nullptr) return 0;
  bool pass = !enabled;
  if (enabled && r->phrase != nullptr) {
    measurePhrase(p, r->phrase, 0);
    pass = p->minSnr <= r->phrase->SNR;
  }
  settle(in[0], out[0], r, pass);
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC n53eu(void) {
  return wwsearch::registerSearchType(
      {kResultWithEnergy, "spotenergy-add", "add SNR measures to phrase seglist", "n53eu", createZeroed<EnergyAdd>,
       addState, addInit, addPush, addSetting},
      {{kSignalDecay, nullptr}, {kNoiseDecay, nullptr}, {kUnknownSnr, nullptr}, {kWordBeginBackoff, nullptr},
       {kEnergySubSample, nullptr}, {kEnergyHistoryLength, nullptr}, {kUnknownStdDev, nullptr},
       {kLogEnergyOffset, nullptr}, {kFeatureType, kKeyTypes}, {kMethod, nullptr}, {kFeatureName, kKeyTypes},
       {kStartOffsetMs, nullptr}});
}

extern "C" WweRC e53fi(void) {
  return wwsearch::registerSearchType(
      {kResultWithEnergy, "spotenergy-epq", "phrase-spot result SNR post-qualification", "e53fi",
       createZeroed<EnergyQualifier>, epqState, epqInit, epqPush, epqSetting},
      {{kEnable, nullptr}, {kMinSnr, nullptr}, {kMethod, nullptr}, {kFeatureType, kKeyTypes}});
}
