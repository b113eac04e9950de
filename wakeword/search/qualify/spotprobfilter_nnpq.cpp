// "spotprobfilter-nnpq": lets a spot through only when the integer post-qualification model
// accepts it. Every acoustic-model frame feeds the model's running statistics; each spot is
// scored against them, by the model's own per-phrase threshold or a fixed "pq-threshold".

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/qualify/qualify_internal.h"

namespace wwe::element {
namespace {

using namespace wwqualify;

// Settings arrive first, initialisation ties them together, and pushes then do the work. A scoring
// instance exists only while both a model and the resolved names are at hand; changing either
// drops it, and a push without it reports missing configuration. Setting a model rebuilds the
// instance at once if the names are already resolved, otherwise initialisation does so. Frames and
// spots share that one instance, so what a spot scores depends on the frames pushed since the last
// reset.
enum : int32_t { kPqThreshold = 328, kReset = 329, kNamesKey = 409 };
const char* const kKeyTypes[] = {"keyed/string", nullptr};
const char* const kModelTypes[] = {"nnpq/pqiC1", "nnpq/pqiC2", "nnpq/pqiC3", nullptr};
// Lies below zero, so judgeSpot leaves the verdict to the model until a threshold is set.
constexpr int32_t kThresholdUnset = INT32_MIN;
constexpr int32_t kScoreScale = 32768;

// Port positions (the category's order).
enum { kFramesIn = 0, kSpotIn = 1 };

// The numbers are the values the "reset" setting takes; pqSetting relies on kNever and kAfterEvery
// being the lowest and highest.
enum ResetMode : int32_t { kNever = 0, kAfterAccepted = 1, kAfterEvery = 2 };

// model points into the data of config, so it is valid only as long as that reference is held. pq
// is built over model and names and must be dropped before either goes away.
struct ProbFilter {
  static constexpr const char* kTypeName = "spotprobfilter-nnpq";
  CntrObject* namesKey = nullptr;
  std::string namesKeyText;
  CntrObject* config = nullptr;
  const NnpqPqiC3* model = nullptr;
  CntrObject* namesObject = nullptr;
  const Names* names = nullptr;
  NnPQ* pq = nullptr;
  int32_t pqThreshold = kThresholdUnset;
  int32_t reset = kAfterEvery;
  uint32_t frameValues = 0;       // int16 values per acoustic-model frame
  std::vector<int16_t> frame;     // the frame as probabilities (the input stays as it is)
  // The instance is freed first because it was built over data that the references released after
  // it keep alive.
  ~ProbFilter() {
    nnPQFree(pq);
    rcRelease(namesKey);
    rcRelease(namesObject);
    rcRelease(config);
  }
  void dropInstance() {
    nnPQFree(pq);
    pq = nullptr;
  }
  bool thresholdSet() const { return pqThreshold != kThresholdUnset && pqThreshold <= kScoreScale; }
};

// Called from both settings, so the combination is refused whichever of model and threshold comes
// first. One fixed number would override the separate thresholds of all phrases.
int multiPhraseThreshold(DataFlow* e) {
  dfSetDetail(e, "Cannot use pq-threshold setting with multi-phrase PQ filters.");
  return DF_RC_INVALID_ARGUMENT;
}

// A new PQ instance over the model and names (both present); the element's rc 1 on a code.
int rebuildInstance(DataFlow* e, ProbFilter* p) {
  // The old instance goes before the new one is tried, so a failure leaves pq null rather than an
  // instance over a replaced model.
  p->dropInstance();
  int code = 0;
  p->pq = nnPQInit(p->model, p->names, &code);
  if (code != 0 || p->pq == nullptr) {
    p->dropInstance();
    return pqFailure(e, code != 0 ? code : 14);
  }
  return 0;
}

// Replaces an older stored version by the next one, set again as "config" (which lands here
// once more until the model is version 3).
int upgrade(DataFlow* e, const char* key, CntrObject* object, const char* type) {
  // An object belonging to a code model is not converted; the caller gets an error and the current
  // model stays.
  if (object->codeModel != 0) {
    dfClearRC(e);
    return DF_RC_OLD_CODE_MODEL;
  }
  const bool fromOne = std::strcmp(type, "nnpq/pqiC1") == 0;
  const char* next = fromOne ? "nnpq/pqiC2" : "nnpq/pqiC3";
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, next, &def) != 0 || def == nullptr) {
    dfSetDetail(e, "Required container definition for \"%s\" not found.", next);
    return DF_RC_FAILED;
  }
  // Each call climbs one version: a pqiC1 becomes pqiC2, is set again, comes back here and becomes
  // pqiC3, which setModel then stores.
  void* converted = fromOne ? static_cast<void*>(nnpqConvert1to2(static_cast<const NnpqPqiC1*>(object->data)))
                            : static_cast<void*>(nnpqConvert2to3Dummy(static_cast<const NnpqPqiC2*>(object->data)));
  if (converted == nullptr) return DF_RC_NO_MEMORY;
  CntrObject* wrapped = Cntr_ObjCreate(nullptr, def, converted);
  // Without a wrapper nothing else owns the converted model, so it is freed here by the function
  // for its new version, not the one it came from.
  if (wrapped == nullptr) {
    if (fromOne) nnpqFree2(static_cast<NnpqPqiC2*>(converted));
    else nnpqFree3(static_cast<NnpqPqiC3*>(converted));
    return DF_RC_NO_MEMORY;
  }
  return dfSetObject(e, key, wrapped);
}

int setModel(DataFlow* e, const char* key, ProbFilter* p, const DataFlowSetting* record) {
  auto* object = static_cast<CntrObject*>(hasValue(record) ? record->value.p : nullptr);
  // Clearing the model is not an error. The resolved names stay, so a later model can be used
  // without a new initialisation.
  if (object == nullptr || object->data == nullptr) {
    p->dropInstance();
    keep(&p->config, static_cast<CntrObject*>(nullptr));
    p->model = nullptr;
    return 0;
  }
  const char* type = objectTypeName(record);
  if (std::strcmp(type, "nnpq/pqiC3") != 0) return upgrade(e, key, object, type);
  const auto* model = static_cast<const NnpqPqiC3*>(object->data);
  // Checked before anything changes, so a refused model leaves the previous one working.
  if (p->thresholdSet() && model->phraseCount > 1) return multiPhraseThreshold(e);
  p->dropInstance();
  keep(&p->config, object);
  p->model = model;
  if (p->names != nullptr) return rebuildInstance(e, p);
  return dfRequireInit(e);
}

int pqSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ProbFilter>(e);
  switch (settingId(record)) {
    case kConfig:
      return setModel(e, key, p, record);
    case kNamesKey:
      keep(&p->namesKey, hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr);
      p->namesKeyText = hasValue(record) ? keyedText(record) : std::string();
      // The names resolved through the old key no longer count, so the instance goes too and
      // pushes fail until pqInit resolves the new key.
      p->names = nullptr;
      p->dropInstance();
      return dfRequireInit(e);
    case kReset:
      if (!hasValue(record)) return 0;
      if (record->value.i < kNever || record->value.i > kAfterEvery) {
        dfSetDetail(e, "%s must be 0, 1, or 2, not %i.", key, record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->reset = record->value.i;
      return 0;
    case kPqThreshold:
      if (!hasValue(record)) return 0;
      if (record->value.i <= kScoreScale && p->model != nullptr && p->model->phraseCount > 1) {
        return multiPhraseThreshold(e);
      }
      p->pqThreshold = record->value.i;
      return 0;
    default:
      return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  }
}

int pqInit(DataFlow* e) {
  auto* p = privateOf<ProbFilter>(e);
  if (int rc = requireConfig(e, {"config", "names-key"}); rc != 0) return rc;
  if (int rc = namesBehindKey(e, p->namesKeyText, &p->namesObject, &p->names); rc != 0) return rc;
  if (int rc = rebuildInstance(e, p); rc != 0) return rc;
  p->frameValues = uint32_t{p->names->realStateCount} + p->names->specialStateCount;
  // Kept at one value or more so that data() has storage behind it even when the names count no
  // states.
  p->frame.assign(std::max<uint32_t>(p->frameValues, 1), 0);
  constexpr auto kObj = unsigned{DF_PORT_FLAG_OBJECTS}, kOpt = unsigned{DF_PORT_FLAG_OPTIONAL};
  int rc = declarePort(e, DF_INPUT, "spot-result", sizeof(void*), 0, 2, kObj | kOpt);
  // The size is in bytes, two per int16 value: 100 states make 200.
  if (rc == 0) rc = declarePort(e, DF_INPUT, "state-log-prob", static_cast<int32_t>(2 * p->frameValues), 0, 2, kOpt);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "spot-result", sizeof(void*), 1, 2, kObj);
  return rc;
}

int missingInstance(DataFlow* e) {
  dfSetDetail(e, "Element configuration is missing.");
  return DF_RC_CONFIG_MISSING;
}

// One acoustic-model frame into the running statistics, as Q12 probabilities.
int takeFrame(DataFlow* e, ProbFilter* p, DataFlowPort& in) {
  if (p->pq == nullptr) return missingInstance(e);
  const auto* values = static_cast<const int16_t*>(in.data);
  // Only values that both the model and the frame have are converted; the rest of the buffer stays
  // zero from the fill.
  const uint32_t n = std::min<uint32_t>(p->model->vectorLength, p->frameValues);
  std::fill(p->frame.begin(), p->frame.end(), 0);
  // The cap matters at the top: a log score of 0 gives 4096 x 8 = 32768, which would wrap to
  // -32768 as int16, so it becomes 32767.
  for (uint32_t k = 0; k < n; ++k) p->frame[k] = static_cast<int16_t>(std::min(expQ(values[k]) * 8, 32767));
  nnPQUpdate(p->pq, p->frame.data());
  in.done = 1;
  return 0;
}

// Rounds to the nearest 1/128: 1.5 becomes 192 and 2.3 (294.4) becomes 294.
int32_t q7(float value) { return static_cast<int32_t>(std::lround(static_cast<double>(value) * 128.0)); }

int judgeSpot(DataFlow* e, ProbFilter* p, DataFlowPort& in, DataFlowPort& out, DataFlowDecoderResult* r) {
  if (p->pq == nullptr) return missingInstance(e);
  const ResultSeglist* phrase = r->phrase;
  int code = 0;
  int32_t score = 0;
  const int decision = nnPQDecide(p->pq, r->word, r->phone, r->state, phrase != nullptr ? q7(phrase->SNR) : 0,
                                  phrase != nullptr ? q7(phrase->signalEnergy) : 0,
                                  phrase != nullptr ? q7(phrase->noiseEnergy) : 0, &code, &score, nullptr);
  // A failed decision returns before settle and the reset, so the spot is not settled and the
  // statistics are kept.
  if (decision == 2) return pqFailure(e, code);
  // A fixed threshold must be exceeded, not just reached: at 20000 a score of 20000 is dropped,
  // while 20001 passes with a pqScore of about 0.61. Outside 0 to 32768 the model's own decision
  // counts.
  const bool accepted = p->pqThreshold >= 0 && p->pqThreshold <= kScoreScale ? score > p->pqThreshold : decision == 1;
  if (accepted) {
    r->pqScore = static_cast<double>(score) / kScoreScale;
    r->pqRawScore = score;
  }
  settle(in, out, r, accepted);
  // Comes after scoring, so the spot is judged on the frames before it and the next one starts
  // afresh. Under kNever the statistics run on until pqState resets them.
  if (p->reset == kAfterEvery || (p->reset == kAfterAccepted && accepted)) nnPQReset(p->pq);
  return 0;
}

// The frame is taken before the spot, so a spot arriving in the same push is scored with that
// frame included. If the frame fails, the spot is not judged in that push.
int pqPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<ProbFilter>(e);
  if (in[kFramesIn].data != nullptr && in[kFramesIn].available > 0) {
    if (int rc = takeFrame(e, p, in[kFramesIn]); rc != 0) return rc;
  }
  if (DataFlowDecoderResult* r = waitingResult(in[kSpotIn]); r != nullptr) {
    return judgeSpot(e, p, in[kSpotIn], out[0], r);
  }
  return 0;
}

// A reset may come while no instance exists, for example before initialisation, and then there is
// nothing to clear.
int pqState(DataFlow* e, int state) {
  auto* p = privateOf<ProbFilter>(e);
  if (isReset(state) && p->pq != nullptr) nnPQReset(p->pq);
  return 0;
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

// All three model versions are registered for "config" because setModel upgrades the older two
// itself.
extern "C" WweRC n549w(void) {
  return wwqualify::registerQualifyType(
      {wwqualify::kPhraseSpotFilterWithProbs, "spotprobfilter-nnpq", "integer dnn-based post-spot qualification filter",
       "n549w", createZeroed<ProbFilter>, pqState, pqInit, pqPush, pqSetting},
      {{kConfig, kModelTypes}, {kNamesKey, kKeyTypes}, {kReset, nullptr}, {kPqThreshold, nullptr}});
}
