// "spotfilter-nnpq": lets a spot through only when a float net accepts it. The net reads the
// spot's own summary features (phone scores and durations with their moments), two vectors
// other elements keep, how long each state lasted and the phrase's signal values, all
// standardised by stored means and deviations.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/qualify/qualify_internal.h"
#include "wakeword/search/qualify/wwe_qualify.h"

namespace {

// pow(|x|, 1/3) with the sign of x, in double precision.
double signedCbrt(double x) { return x < 0 ? -std::pow(-x, 1.0 / 3.0) : std::pow(x, 1.0 / 3.0); }

}  // namespace

// Works on two series, scores divided by 32 and durations times 15, and writes sums, means,
// deviations and averaged products of their standardised values. Scores 32 and 96 over frames 0-2
// and 2-6 give u = 1, 3 and d = 30, 60, so f[0] = 4, f[1] = 90, f[4] = 250, f[6] = 750 and f[5] =
// 5000, as both series rise together. Returns 1 with `f` untouched when there are no segments or
// an array is missing.
extern "C" int nnpqPhoneFeatures(const ResultSeglist* p, double f[11]) {
  if (p == nullptr || p->count == 0 || p->begins == nullptr || p->ends == nullptr || p->segmentScores == nullptr) {
    return 1;
  }
  const uint32_t n = p->count;
  std::vector<double> u(n), d(n);
  double sumU = 0, sumD = 0;
  for (uint32_t k = 0; k < n; ++k) {
    u[k] = p->segmentScores[k] / 32.0;
    // The cast makes the subtraction run in double, so an end before its begin gives a negative
    // duration and not a wrapped one.
    d[k] = 15.0 * (static_cast<double>(p->ends[k]) - p->begins[k]);
    sumU += u[k];
    sumD += d[k];
  }
  const double meanU = sumU / n, meanD = sumD / n;
  double varU = 0, varD = 0;
  for (uint32_t k = 0; k < n; ++k) {
    varU += (u[k] - meanU) * (u[k] - meanU);
    varD += (d[k] - meanD) * (d[k] - meanD);
  }
  // Dividing by n, not n - 1, keeps a single segment defined: its deviation is 0.
  const double sdU = std::sqrt(varU / n), sdD = std::sqrt(varD / n);
  // Equal scores (or durations) have no spread: their standardised values count as 0.
  double ef = 0, e3 = 0, fe2 = 0, ef2 = 0, f3 = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const double e = sdU > 0 ? (u[k] - meanU) / sdU : 0.0;
    const double g = sdD > 0 ? (d[k] - meanD) / sdD : 0.0;
    ef += e * g;
    e3 += e * e * e;
    fe2 += g * e * e;
    ef2 += e * g * g;
    f3 += g * g * g;
  }
  // nfPush copies these to the first feature slots in this order, and the stored means and
  // deviations are matched by position, so the order must not change.
  f[0] = sumU;
  f[1] = sumD;
  f[2] = 250 * meanU;
  f[3] = 50 * meanD;
  f[4] = 250 * sdU;
  f[5] = 5000 * (ef / n);
  f[6] = 50 * sdD;
  // The third-order averages can be negative, and std::pow gives NaN for a negative base with a
  // fractional exponent, hence the signed root.
  f[7] = 5000 * signedCbrt(e3 / n);
  f[8] = 5000 * signedCbrt(fe2 / n);
  f[9] = 5000 * signedCbrt(ef2 / n);
  f[10] = 5000 * signedCbrt(f3 / n);
  return 0;
}

// Expresses a feature as its distance from the mean in steps of 1/2048 deviation: f = 3, mu = 2,
// sigma = 0.5 gives 4096. Values saturate about 16 deviations out.
extern "C" int16_t nnpqStandardise(float f, float mu, float sigma) {
  // Written as a negation so that a NaN deviation is caught along with zero and negative ones.
  if (!(sigma > 0)) return 0;
  const double v = (static_cast<double>(f) - mu) * 2048.0 / sigma;
  // NaN must be caught before the cast, because std::clamp does not remove it and converting it to
  // an integer is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0));
}

namespace wwe::element {
namespace {

using namespace wwqualify;

enum : int32_t { kThreshold = 307, kNamesKey = 409, kFilterKey0 = 410, kFilterKey1 = 411, kMu = 412, kSigma = 413 };
const char* const kKeyTypes[] = {"keyed/string", nullptr};
const char* const kFloatTypes[] = {"keyed/float", nullptr};
const char* const kNetTypes[] = {"dnn/fC", nullptr};
// Must equal the number of values nnpqPhoneFeatures writes; with the three phrase values it makes
// up the 14 in featureCount.
constexpr uint32_t kSummaryCount = 11;

// The CntrObject pointers are retained through keep and released in the destructor. `names` points
// into namesObject's data, and filterElements are looked up by nfInit and not released here.
struct FloatFilter {
  static constexpr const char* kTypeName = "spotfilter-nnpq";
  CntrObject* config = nullptr;
  CntrObject* namesKey = nullptr;
  CntrObject* filterKeys[2] = {};
  CntrObject* mu = nullptr;
  CntrObject* sigma = nullptr;
  CntrObject* namesObject = nullptr;
  std::string namesKeyText, filterKeyText[2];
  DataFlow* filterElements[2] = {};
  const Names* names = nullptr;
  uint32_t stateCount = 0;    // E
  uint32_t featureCount = 0;  // 3E + 14
  std::vector<float> features;
  std::vector<int16_t> standardised;
  std::vector<float> outputs;
  double threshold = 0;
  DnnNet* net = nullptr;
  ~FloatFilter() {
    for (CntrObject* o : {config, namesKey, filterKeys[0], filterKeys[1], mu, sigma, namesObject}) rcRelease(o);
    dnnFree(net);
  }
};

const DnnFC* netOf(const FloatFilter* p) {
  return p->config != nullptr ? static_cast<const DnnFC*>(p->config->data) : nullptr;
}

int buildNet(DataFlow* e, FloatFilter* p, const char* failure) {
  dnnFree(p->net);
  p->net = netOf(p) != nullptr ? dnnInitF(netOf(p)) : nullptr;
  // nfPush reads outputs 0 and 1, so a net with fewer than two is refused. The pointer is cleared
  // after the free so that the destructor does not free the net again.
  if (p->net == nullptr || dnnNumOutputs(p->net) < 2) {
    dnnFree(p->net);
    p->net = nullptr;
    dfSetDetail(e, "%s", failure);
    return DF_RC_INIT_FAILED;
  }
  return 0;
}

// A record without a value clears an object setting, as `object` is then NULL. The keys are only
// stored here: nfInit resolves them, so changing one asks for a new init.
int nfSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<FloatFilter>(e);
  auto* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
  const int32_t id = settingId(record);
  const bool isKey = id == kNamesKey || id == kFilterKey0 || id == kFilterKey1;
  const std::string text = isKey && hasValue(record) ? keyedText(record) : std::string();
  switch (id) {
    case kConfig:
      keep(&p->config, object);
      // Before the first init there is no net and the configuration is just kept; afterwards the
      // net is rebuilt at once.
      if (p->net != nullptr) return buildNet(e, p, "Deep net model re-initialization failed.");
      return 0;
    case kNamesKey:
      keep(&p->namesKey, object);
      p->namesKeyText = text;
      return dfRequireInit(e);
    case kFilterKey0:
    case kFilterKey1: {
      const int k = settingId(record) == kFilterKey0 ? 0 : 1;
      keep(&p->filterKeys[k], object);
      p->filterKeyText[k] = text;
      return dfRequireInit(e);
    }
    case kMu:
      keep(&p->mu, object);
      return 0;
    case kSigma:
      keep(&p->sigma, object);
      return 0;
    case kThreshold:
      // A record without a value leaves the previous threshold in force.
      if (hasValue(record)) p->threshold = record->value.d;
      return 0;
    default:
      return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

const KeyedFloat* floatsOf(const CntrObject* o) {
  return o != nullptr ? static_cast<const KeyedFloat*>(o->data) : nullptr;
}

// The element a dotted setting key belongs to: the key cut at its last ".".
int keyElement(DataFlow* e, const std::string& key, DataFlow** out) {
  // "a.b.c" gives the element "a.b". A key without a dot, or with its only dot in front, gives an
  // empty name, and dfFind then gets NULL.
  const size_t dot = key.rfind('.');
  const std::string element = dot == std::string::npos ? std::string() : key.substr(0, dot);
  return dfFind(e, element.empty() ? nullptr : element.c_str(), out);
}

// The means and deviations must cover every feature: a shorter table would be read past
// its end.
int checkTable(DataFlow* e, const char* name, const CntrObject* o, uint32_t count) {
  const KeyedFloat* t = floatsOf(o);
  if (t == nullptr || t->values == nullptr || t->count < count) {
    dfSetDetail(e, "Expecting %u values for \"%s\", found %u.", count, name, t != nullptr ? t->count : 0);
    return DF_RC_INCONSISTENT;
  }
  return 0;
}

// The order matters: the names object fixes the state count, that fixes the feature count, and
// only then can the tables be checked and the buffers sized.
int nfInit(DataFlow* e) {
  auto* p = privateOf<FloatFilter>(e);
  if (int rc = requireConfig(e, {"config", "filter-key:0", "filter-key:1", "names-key", "mu", "sigma", "threshold"});
      rc != 0)
    return rc;
  if (int rc = buildNet(e, p, "Deep net model initialization failed."); rc != 0) return rc;
  for (int k = 0; k < 2; ++k) {
    if (int rc = keyElement(e, p->filterKeyText[k], &p->filterElements[k]); rc != 0) return rc;
  }
  if (int rc = namesBehindKey(e, p->namesKeyText, &p->namesObject, &p->names); rc != 0) return rc;
  // The comparison keeps the unsigned subtraction from wrapping. With 12 states, 2 of them
  // special, E is 10 and there are 44 features.
  p->stateCount = p->names->stateCount > p->names->specialStateCount
                      ? uint32_t{p->names->stateCount} - p->names->specialStateCount
                      : 0;
  p->featureCount = 3 * p->stateCount + 14;
  if (int rc = checkTable(e, "mu", p->mu, p->featureCount); rc != 0) return rc;
  if (int rc = checkTable(e, "sigma", p->sigma, p->featureCount); rc != 0) return rc;
  try {
    // The net may read more inputs than there are features: those stay 0.
    p->features.assign(p->featureCount, 0.0f);
    p->standardised.assign(std::max<size_t>(p->featureCount, dnnNumInputs(p->net)), 0);
    p->outputs.assign(dnnNumOutputs(p->net), 0.0f);
  } catch (const std::bad_alloc&) {
    return DF_RC_NO_MEMORY;
  }
  int rc = declarePort(e, DF_INPUT, "spot-result", sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "spot-result", sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS);
  return rc;
}

// E floats of the vector a filter key names (at least E floats, or the rc), then that
// element starts over.
int readVector(DataFlow* e, FloatFilter* p, int k, float* into) {
  void* vector = nullptr;
  if (int rc = dfGetRcPtr(e, p->filterKeyText[k].c_str(), &vector); rc != 0) return rc;
  const size_t bytes = p->stateCount * sizeof(float);
  // With no states a missing vector is accepted, since nothing will be copied from it.
  if (p->stateCount > 0 && (vector == nullptr || rcSize(vector) < bytes)) {
    dfSetDetail(e, "Expecting %u floats from \"%s\", found %zu bytes.", p->stateCount, p->filterKeyText[k].c_str(),
                vector != nullptr ? rcSize(vector) : size_t{0});
    return DF_RC_INCONSISTENT;
  }
  if (bytes > 0) std::memcpy(into, vector, bytes);
  // The discard comes after the copy, so the values are taken before the element starts over.
  return dfStateChange(p->filterElements[k], DF_STATE_DISCARD);
}

// Frames spent in each of the first E states, by the state level's labels.
void stateDurations(const FloatFilter* p, const ResultSeglist* states, float* slots) {
  // The feature buffer is reused from spot to spot, so old durations must be cleared before the
  // additions below.
  std::fill(slots, slots + p->stateCount, 0.0f);
  if (states == nullptr || states->labels == nullptr || states->begins == nullptr || states->ends == nullptr) return;
  for (uint32_t s = 0; s < states->count; ++s) {
    const char* label = states->labels[s];
    if (label == nullptr) continue;
    for (uint32_t k = 0; k < p->stateCount; ++k) {
      const char* name = namesStateName(p->names, static_cast<uint16_t>(k));
      if (name != nullptr && std::strcmp(name, label) == 0) {
        // Segments with the same label add up: frames 3-7 and 9-10 give 5. A label that matches
        // none of the first E names adds nothing, and for a repeated name the lowest index gets
        // the time.
        slots[k] += static_cast<float>(states->ends[s]) - static_cast<float>(states->begins[s]);
        break;
      }
    }
  }
}

// Fills the features in the order of the mu and sigma tables: summary, first vector, second
// vector, state durations, phrase values. For E = 10 these take slots 0-10, 11-20, 21-30, 31-40
// and 41-43.
int nfPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<FloatFilter>(e);
  DataFlowDecoderResult* r = waitingResult(in[0]);
  if (r == nullptr) return 0;
  double summary[kSummaryCount];
  if (nnpqPhoneFeatures(r->phone, summary) != 0) {
    settle(in[0], out[0], r, false);  // nothing to judge the spot by
    return 0;
  }
  float* f = p->features.data();
  const uint32_t E = p->stateCount;
  for (uint32_t k = 0; k < kSummaryCount; ++k) f[k] = static_cast<float>(summary[k]);
  // An error here returns before settle, so this call neither consumes the result nor hands it on.
  if (int rc = readVector(e, p, 0, f + kSummaryCount); rc != 0) return rc;
  if (int rc = readVector(e, p, 1, f + kSummaryCount + E); rc != 0) return rc;
  stateDurations(p, r->state, f + kSummaryCount + 2 * E);
  const ResultSeglist* phrase = r->phrase;
  float* tail = f + kSummaryCount + 3 * E;
  // Without a phrase level the three values count as 0 and are still standardised like the others.
  tail[0] = phrase != nullptr ? phrase->SNR : 0.0f;
  tail[1] = phrase != nullptr ? phrase->signalEnergy : 0.0f;
  tail[2] = phrase != nullptr ? phrase->noiseEnergy : 0.0f;
  const float* mu = floatsOf(p->mu)->values;
  const float* sigma = floatsOf(p->sigma)->values;
  for (uint32_t k = 0; k < p->featureCount; ++k) p->standardised[k] = nnpqStandardise(f[k], mu[k], sigma[k]);
  DnnVector input{0, p->standardised.data()}, output{3, p->outputs.data()};
  dnnThink(p->net, &input, &output, nullptr);
  const double o0 = p->outputs[0], o1 = p->outputs[1];
  // The spot passes when output 1's share of the two outputs reaches the threshold, equality
  // included: 0.9 against 0.1 gives 0.9 and passes at 0.5. If both are 0 the share is NaN, the
  // comparison is false and the spot is dropped.
  settle(in[0], out[0], r, p->threshold <= o1 / (o1 + o0));
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC k545i(void) {
  // Ties the callbacks above to the type name and each object setting to the container type it
  // accepts. The threshold has no such list, as nfSetting reads it as a plain number.
  return wwqualify::registerQualifyType(
      {wwqualify::kPhraseSpotFilter, "spotfilter-nnpq", "net-based post-spot qualification filter", "k545i",
       createZeroed<FloatFilter>, ignoreStates, nfInit, nfPush, nfSetting},
      {{kConfig, kNetTypes}, {kFilterKey0, kKeyTypes}, {kFilterKey1, kKeyTypes}, {kNamesKey, kKeyTypes},
       {kMu, kFloatTypes}, {kSigma, kFloatTypes}, {kThreshold, nullptr}});
}
